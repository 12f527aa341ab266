// Record file allocation: per session type, a ranked list of record files that write sessions
// may record into next (empty files first, then files whose recordings have outlived their
// retention, and under quota pressure files still within retention: the loop overwrite).
//
// The search thread keeps the lists filled ahead of need and opens their files in advance, one
// at a time in list order. A session taking a file takes the front of the list, opened or not
// (the writer opens it on its own thread), and never searches or opens a file itself; a list
// that runs below maxRecordTasks wakes the thread to refill it, and a take from an empty list
// waits for a search that lists files, bounded (five rounds of 200 ms at most), before it is
// refused. A search that finds nothing does not end a wait: a file let go by its owner wakes
// the search while takes wait, and that search lists it. Once a take has waited in vain, the
// takes after it are refused without waiting until a file is let go or a search lists files,
// so that a camera without a usable file is not held up at every frame.
//
// Who owns a record file's index record: exactly one owner at a time, which alone decides
// what the record says and publishes it through the index queue.
//   - The write session that records the file (from the take, or a reopen's continuation, to
//     its file switch or close): its record, and the writer's copies of it (mirror, durable
//     record, queued tasks' snapshots), which follow it.
//   - Then the writer, until the file's last note (a file left at a switch or a close whose
//     last writes are on their way): its mirror is the newest record.
//   - Otherwise the index queue: the record at rest, as the queue writes it.
//   Everyone else (lock, unlock, deletion, the search's exclusion of a locked file's unlocked
//   segments) sends the owner a change (CWriteManagement::SendRecordChange). The owner decides
//   it against the record as it stands and applies it, in memory and then on disk through the
//   index queue, in order with its own updates; the catalogue keeps the file's changes until
//   the owner lets the file go, and every record the queue publishes or writes for the file
//   meanwhile carries them, so that no record made before a change (a note on its way) undoes
//   it. The release (the close's last entry written) settles them in the same step under the
//   package lock: what came after the released record is written to the stored record next.
//   No record copied earlier is ever written back.
// The order of a take: the take resets the file's memory record (the new owner's, holding
//   nothing) and marks it in use, under the package lock, and only for a file with no change
//   waiting to be settled; the session's writer binds the file with that entry and makes no
//   write of the file before the entry is in both index copies, so that no crash leaves the old
//   owner's entry over the new owner's bytes; only then its first write (the stream header)
//   goes out. A kept session that continues its file takes over, from the index, what the
//   changes sent while it was away made of the file.
//
// Lock order: m_oListLock -> a catalogue package lock. The in-use flags of a package are
// changed under that package's lock only, so that the index thread never waits for a search.
// Files are opened in advance without the list lock. The error callback is never called with a
// lock of this class held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "catalogue/storage_layout.h"
#include "platform/async_io.h"
#include "platform/zul.h"

class CDravoRuntimeHelper;
class CIdxBufferManage;

enum : uint32_t {
    VALID_FILE_EMPTY = 0,     // holds no recording
    VALID_FILE_REUSABLE = 1,  // its recordings may be overwritten
    VALID_FILE_RETAINED = 2,  // holds recordings still within retention
};

// One candidate record file.
struct VALID_FILE_ELEMENT {
    std::string package;                      // package path
    FILE_IDX_RECORD record;                   // the index record as it was when considered
    ZUL_AIO_FILE hFile = ZUL_AIO_INVALID_FILE;  // write handle opened in advance, or invalid
    uint32_t sectorSize = 0;                    // of the file's volume, found in advance (0: unknown)
    uint32_t kind = VALID_FILE_EMPTY;
    // Set by a take: the index may still describe an earlier recording of the file, so its
    // first write waits until the take is in the index.
    bool reused = false;

    std::string FilePath() const { return record_file_path(package, record.fileNo); }
};

// weight, then kind, then fileEndTime: the order of every candidate list.
bool valid_file_ranks_before(const VALID_FILE_ELEMENT& a, const VALID_FILE_ELEMENT& b);

class CValidFilesManagement {
public:
    CValidFilesManagement();
    ~CValidFilesManagement();
    CValidFilesManagement(const CValidFilesManagement&) = delete;
    CValidFilesManagement& operator=(const CValidFilesManagement&) = delete;

    // 1, 0 (no catalogue or already initialized) or DRAVO_E_CREATE_THREAD_FAIL.
    int Init(CDravoRuntimeHelper* pRuntimeHelper, int recordOverQuote, int onlyBackupService,
             uint32_t backupRetentionDays);
    void Release();
    bool IsInit() const { return m_bIsInited.load(); }

    // Hands out the next file of the session type; the caller owns out->hFile afterwards.
    bool GetValidFile(uint32_t sessionType, VALID_FILE_ELEMENT* out);
    // May a closed session continue in its old file? Marks the file in use when it may. When
    // the file was a candidate opened in advance and handle is given (and invalid), the handle
    // is handed over in *handle.
    bool CheckFileNotChangedAndSignedUsed(const std::string& packagePath, uint32_t fileNo,
                                          const FILE_IDX_RECORD* sessionRecord, ZUL_AIO_FILE* handle = nullptr);
    void SetFileUsed(const std::string& packagePath, uint32_t fileNo);
    void ClearFileUsed(const std::string& packagePath, uint32_t fileNo);
    // A file was let go (its in-use flag cleared): takes waiting for files look again.
    void NoteFileReleased();
    // Drops every candidate of the disk, closing pre-opened handles.
    void RemoveAllThisDiskValidFile(const std::string& disk);
    // Drops one file from every list (a file that has just been locked); true when it was there.
    bool RemoveValidFile(const std::string& packagePath, uint32_t fileNo);

    // The index update queue: from here on the search's exclusion of a locked file's unlocked
    // segments is a change sent to the file through it, which the queue applies to the record
    // as it stands when it writes it. Without it (while starting) the search writes directly.
    void SetIndexQueue(CIdxBufferManage* queue) { m_pIndexQueue.store(queue); }

    // Refills the list of one type; false when the type has no list.
    bool SearchValidFileByQuotaInfo(uint32_t sessionType);

    // Test seam: called on the taking thread before each bounded wait of a take from an empty
    // list (last: the last wait); set before any take.
    void SetTakeWaitHook(std::function<void(bool last)> hook) { m_fnTakeWaitHook = std::move(hook); }
    // Test seam: the length of each of a take's waits (200 ms unless set); set before any take.
    void SetTakeWaitRoundMs(uint32_t ms) { m_uTakeWaitRoundMs = ms; }

    // Copies of a list's elements, front first (for statistics and tests); the handles in
    // them stay owned by the list.
    std::vector<VALID_FILE_ELEMENT> GetValidFilesSnapshot(uint32_t sessionType);

private:
    struct PENDING_REPORT {
        int kind;
        int code;
        std::string info;
        bool hasInfo;
    };
    typedef std::list<VALID_FILE_ELEMENT> VALID_FILE_LIST;
    // A locked file whose unlocked segments the overwrite cycle has passed; or (settle) a file
    // no one holds whose changes still wait for the index queue to write them (their write
    // could not be queued when they were sent), which no take hands out until they are.
    struct LOCKED_FILE_REF {
        std::string package;
        uint32_t fileNo;
        uint32_t fileStartTime;
        uint64_t lastCoverTime;
        bool settle = false;
    };
    // State of one search of one type.
    struct SEARCH_STATE;

    // With m_oListLock held. Locked files whose segment records need rewriting are collected in
    // *locked, for the caller to pass to SetLockFileSegmentStatus after releasing the list lock.
    bool SearchLocked(uint32_t sessionType, std::vector<PENDING_REPORT>* reports,
                      std::vector<LOCKED_FILE_REF>* locked) REQUIRES(m_oListLock);
    bool SearchFilesInPack(uint32_t sessionType, const std::string& packagePath, VALID_FILE_LIST* list,
                           SEARCH_STATE* st) REQUIRES(m_oListLock);
    void DeleteLastValidFile(VALID_FILE_LIST* list);
    void SetLockFileSegmentStatus(const LOCKED_FILE_REF& ref) EXCLUDES(m_oListLock);
    // SetLockFileSegmentStatus, or for a settle a write of the file's changes queued.
    void WriteSearchedFile(const LOCKED_FILE_REF& ref) EXCLUDES(m_oListLock);
    // Opens the files of the type's list that have no handle yet, one at a time in list order,
    // without the list lock; a file that cannot be opened leaves the list.
    void PreOpenFiles(uint32_t sessionType) EXCLUDES(m_oListLock);
    // Asks the search thread to refill the lists now.
    void WakeSearch();
    void LoopCoverAlarm(uint32_t sessionType, const VALID_FILE_LIST& list, std::vector<PENDING_REPORT>* reports)
        REQUIRES(m_oListLock);
    bool RetentionDaysMode(uint32_t sessionType) const;
    uint32_t RetentionDays(uint32_t sessionType) const;
    bool TakeUsableFront(uint32_t sessionType, VALID_FILE_LIST* list, VALID_FILE_ELEMENT* out) REQUIRES(m_oListLock);
    // What a take from an empty list waits for: searches of its type that listed files, and
    // files let go by their owners (of any type), counted.
    struct TAKE_EVENTS {
        uint64_t listed = 0;
        uint64_t released = 0;
        bool operator==(const TAKE_EVENTS& o) const { return listed == o.listed && released == o.released; }
    };
    TAKE_EVENTS TakeEvents(uint32_t sessionType);
    // After a search of the type: listed, its list holds files.
    void NoteSearched(uint32_t sessionType, bool listed);
    // Until a search of the type lists files after the events seen, at most ms (or until
    // Release). A file let go meanwhile wakes the search.
    void WaitSearched(uint32_t sessionType, const TAKE_EVENTS& seen, uint32_t ms);
    static void CloseHandle(VALID_FILE_ELEMENT* e);
    void EmitReports(const std::vector<PENDING_REPORT>& reports);

    static unsigned int FindValidFilesThread(void* arg);

    std::atomic<bool> m_bIsInited{false};
    CDravoRuntimeHelper* m_pRuntimeHelper = nullptr;
    uint32_t m_uMinValidFiles = 0;
    uint32_t m_uListCapacity = 0;
    bool m_bSupportRecordOutQuote = false;
    bool m_bOnlyBackupService = false;
    uint32_t m_uBackupRetentionDays = 0;

    ZUL_Mutex m_oListLock;  // every list, its elements' handles
    std::map<uint32_t, VALID_FILE_LIST> m_lsValidFiles GUARDED_BY(m_oListLock);

    ZUL_THREAD m_hSearchThread = ZUL_INVALID_THREAD;
    ZUL_EVENT m_hStopEvent = nullptr;  // set by Release, or to wake the search thread early
    std::atomic<bool> m_bRefillAsked{false};
    std::atomic<CIdxBufferManage*> m_pIndexQueue{nullptr};
    std::mutex m_oSearchedLock;  // a leaf
    std::condition_variable m_cvSearched;
    std::map<uint32_t, uint64_t> m_mListings;  // per type, searches that listed files
    uint64_t m_uReleases = 0;                   // files let go
    // Per type, the events as they were when a take last waited in vain.
    std::map<uint32_t, TAKE_EVENTS> m_mRefusedAt;
    uint32_t m_nWaitingTakes = 0;
    std::function<void(bool)> m_fnTakeWaitHook;
    uint32_t m_uTakeWaitRoundMs = 200;  // each of a take's five waits
};
