// What the lock manager and the deletion manager share: finding a camera's record files that
// meet a time range, and writing a changed index entry back only while the file still holds
// the recording it was read with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/storage_layout.h"
#include "record/IdxBufferManage.h"

class CDravoRuntimeHelper;
class CWriteManagement;

// One record file found by a search: its package and a copy of its FILE_IDX_RECORD.
struct RETENTION_FILE {
    std::string package;
    FILE_IDX_RECORD record;
    std::string Path() const { return record_file_path(package, record.fileNo); }
};

// Called between reading a file's index and writing it back (a seam for the tests).
typedef std::function<void(const std::string& package, uint32_t fileNo)> WRITE_BACK_HOOK;

// Files of the camera (any camera when null) whose span overlaps [beginTime, endTime], from
// copies of every package index in catalogue order; packages of disks in the error set are
// skipped. Files with fileStatus 2 are left out when skipUnused is set. False when memory ran
// out (out is then incomplete).
bool find_retention_files(CDravoRuntimeHelper* helper, const char* cameraId, int64_t beginTime, int64_t endTime,
                          bool skipUnused, const char* who, std::vector<RETENTION_FILE>* out);

// 2 for a file holding video or picture data of its own type, 1 for such data of the other
// type, 0 otherwise: the first key of the lock candidate order (then fileEndTime).
int lock_candidate_priority(const FILE_IDX_RECORD& r);
void sort_lock_candidates(std::vector<RETENTION_FILE>* files, bool byCameraFirst);

// Drops the files at the given paths (the live sessions' files, handled by the sessions).
void drop_files_at(std::vector<RETENTION_FILE>* files, const std::string& pathA, const std::string& pathB);

// Index changes of one operation: the file's record read from the search's copy and its
// segments from the index, each change queued only while the file is unchanged, and all of
// them waited for together, so that the operation's changes are on disk when it returns.
//
// From Read to Write (or to the next Read) the write management's retention write lock is
// held, so that a lock and a deletion never change the same file from the same stale copy.
class CRetentionWriteBack {
public:
    CRetentionWriteBack(CDravoRuntimeHelper* helper, CWriteManagement* writeMgr, const WRITE_BACK_HOOK* hook);
    // Once the file's queued index update is written: f.record = the file's record now, rec =
    // that record and its first segRecNums segments from the index. *reused (false = the
    // segments could not be read) when the file no longer holds the recording the search
    // found.
    bool Read(RETENTION_FILE& f, IDX_RECORD* rec, bool* reused);
    // CDravoRuntimeHelper::WRITE_BACK_DONE, _STALE, _CHANGED (read again and redo) or _FAILED.
    int Write(const RETENTION_FILE& f, const IDX_RECORD* record);
    // True when every queued write reached both index files.
    bool WaitAll();
    // Lets go of the retention write lock (after a file that needs no change).
    void Done() {
        if (m_hold.owns_lock()) m_hold.unlock();
    }

private:
    CDravoRuntimeHelper* m_pHelper;
    CWriteManagement* m_pWriteMgr;
    const WRITE_BACK_HOOK* m_pHook;
    std::unique_lock<std::mutex> m_hold;
    std::vector<IDX_WRITE_SIGNAL> m_vSignals;
};
