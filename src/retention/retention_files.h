// What the lock manager and the deletion manager share: finding a camera's record files that
// meet a time range, and sending each file's owner the change, then waiting for them together.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/storage_layout.h"
#include "record/IdxBufferManage.h"

class CDravoRuntimeHelper;
class CWriteManagement;
class CWriteSessionBase;

// One record file found by a search: its package and a copy of its FILE_IDX_RECORD.
struct RETENTION_FILE {
    std::string package;
    FILE_IDX_RECORD record;
    std::string Path() const { return record_file_path(package, record.fileNo); }
};

// Called for each file found, before its change is sent (a seam for the tests).
typedef std::function<void(const std::string& package, uint32_t fileNo)> RECORD_CHANGE_HOOK;

// Files of the camera (any camera when null) whose span overlaps [beginTime, endTime], from
// copies of every package index in catalogue order; packages of disks in the error set are
// skipped. A file a session has let go while the writer still holds it (writeMgr given) is
// judged by the newest record the writer has of it: a file left by a close or a switch a
// moment ago is found with its last entry still on its way. Files with fileStatus 2 are left out when skipUnused is set. False when
// memory ran out (out is then incomplete).
bool find_retention_files(CDravoRuntimeHelper* helper, CWriteManagement* writeMgr, const char* cameraId,
                          int64_t beginTime, int64_t endTime, bool skipUnused, const char* who,
                          std::vector<RETENTION_FILE>* out);

// 2 for a file holding video or picture data of its own type, 1 for such data of the other
// type, 0 otherwise: the first key of the lock candidate order (then fileEndTime).
int lock_candidate_priority(const FILE_IDX_RECORD& r);
void sort_lock_candidates(std::vector<RETENTION_FILE>* files, bool byCameraFirst);

// Drops the files at the given paths (the live sessions' files, handled by the sessions).
void drop_files_at(std::vector<RETENTION_FILE>* files, const std::string& pathA, const std::string& pathB);

// The changes one operation sends: to the files a live session of the camera records now
// (through the session) and to the files found (to whoever owns each), all waited for together
// (bounded), so that the operation answers once its changes are written, from what the owners
// decided.
class CRetentionChanges {
public:
    struct SENT {
        RECORD_CHANGE_REF entry;  // null when out of memory
        std::string path;         // the record file
        bool live = false;        // sent to a live session's file
    };
    CRetentionChanges(CWriteManagement* writeMgr, const RECORD_CHANGE_HOOK* hook) : m_pWriteMgr(writeMgr), m_pHook(hook) {}
    // To the file the session records now; *path is that file (empty when none).
    void ToSession(CWriteSessionBase* s, const RECORD_CHANGE& c, std::string* path);
    // To a file found: the change means the recording the search saw in it.
    void ToFile(const RETENTION_FILE& f, RECORD_CHANGE c);
    // Waits until every change sent is written (at most `ms` in all). False when one of them
    // could not be sent, its write failed, or its owner had not decided it in time; one decided
    // but not written in time counts by its decision (it is in force, and written with the
    // file's next index write).
    bool WaitAll(uint32_t ms);
    std::vector<SENT>& Sent() { return m_vSent; }

private:
    CWriteManagement* m_pWriteMgr;
    const RECORD_CHANGE_HOOK* m_pHook;
    std::vector<SENT> m_vSent;
};

// The outcome of a change once decided (false when it was not, or meant another recording).
bool change_took_effect(RECORD_CHANGE_ENTRY* e);
