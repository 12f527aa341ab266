// Write management: the registry of write sessions (normal and extended) with their handles,
// and the machinery under them: the asynchronous writer, the record file allocation, the index
// update queue with its index thread, and the disk check thread that takes failing disks out
// of recording and puts them back when they pass again.
//
// A session closed while its file still has room becomes an "old" session under the same
// handle, so that its camera continues the file when it opens again.
//
// A file's index entry is refreshed from the writer's index notes, which describe only bytes
// whose writes have completed (on the writer's notify thread, with no session lock held).
//
// Locks: one registry lock over the six maps and the opens in progress (an open checks, reserves
// and registers under it in one step, and runs the session's Open without it). No registry lock
// is held while a session opens, writes, flushes, closes or is released; sessions are taken out
// of the maps before they are released. Order: session lock -> registry lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "dravo/dravo.h"
#include "platform/thread_annotations.h"
#include "platform/zul.h"
#include "record/IdxBufferManage.h"
#include "record/ValidFilesManagement.h"
#include "record/WriteSession.h"
#include "record/WriteSessionEx.h"
#include "record/WriteWrap.h"

class CDravoRuntimeHelper;

// The handle of the write session opened as number `count` (from 0). Handles are never 0 and
// come back unchanged from their "%llu" text through ZUL_Atoi64 (below 2^63). 64-bit builds
// count from 2^32, clear of small numeric camera ids. 32-bit builds keep handles in 32 bits, as
// a host that holds them in a 32-bit value needs: 2^30 to 2^31 - 1, round and round, so that
// the high half is the sign extension of the low half.
uint64_t write_session_handle_of_count(uint64_t count);

class CWriteManagement {
public:
    CWriteManagement() = default;
    ~CWriteManagement();
    CWriteManagement(const CWriteManagement&) = delete;
    CWriteManagement& operator=(const CWriteManagement&) = delete;

    // Starts the write machinery over the catalogue; true on success. On an initialized object
    // everything is released and the result is false.
    bool Init(CDravoRuntimeHelper* pRuntimeHelper, int recordOverQuote, int onlyBackupService,
              uint32_t backupRetentionDays);
    // Releases every session, stops the threads (queued index updates are written first).
    ZUL_BOOL Release();

    // ---- normal sessions --------------------------------------------------------------------
    DRAVO_HANDLE OpenWriteSession(const char* cameraId, const uint8_t* pFileHeader, uint32_t headerLen,
                                  uint32_t dayQuote);
    int WriteMediaData(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf, uint32_t uBufLen, int iDataType,
                       uint16_t uRecType, const PIC_WRITE_PARAM* pPicInfo, PIC_LOCATION* retUrl, uint32_t uIntellType);
    // Returns once the session's index entry has been written to both index files.
    ZUL_BOOL FlushData(DRAVO_HANDLE hWriteSession);
    ZUL_BOOL CloseWriteSession(DRAVO_HANDLE hWriteSession, int bAddtoOldSession);

    // ---- extended sessions ------------------------------------------------------------------
    DRAVO_HANDLE OpenWriteSessionEx(const char* cameraId, const uint8_t* pFileHeader, uint32_t headerLen);
    int WriteMediaDataEx(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf, uint32_t uBufLen, int iDataType,
                         uint16_t uRecType, int64_t tFrame, uint32_t uIntellType);
    ZUL_BOOL FlushDataEx(DRAVO_HANDLE hWriteSession);
    ZUL_BOOL CloseWriteSessionEx(DRAVO_HANDLE hWriteSession, int bAddtoOldSession);
    int SwitchSegmentEx(DRAVO_HANDLE hWriteSession, int64_t tPreTime, int64_t tCurTime);

    // ---- index, lookups ---------------------------------------------------------------------
    // Queues an index update (the lock and deletion managers pass no signal).
    ZUL_BOOL UpdateOneRecFileIdx(const std::string& package, uint32_t fileID, const IDX_RECORD* record,
                                 const IDX_WRITE_SIGNAL& signal, ZUL_BOOL bReleaseFile);
    // Sends a change of a record file to the file's owner: the live session that records it,
    // else the writer that holds it, else the index queue (the file at rest, or on its way
    // there). The owner applies it to the record as it stands and every record written for the
    // file carries it; the entry's written signal is posted once one is in both index files.
    // Null when out of memory.
    RECORD_CHANGE_REF SendRecordChange(const std::string& package, uint32_t fileNo, const RECORD_CHANGE& c);
    // The same for the file the session records now, for the recording it holds (null when it
    // records none). *path: that file.
    RECORD_CHANGE_REF SendChangeToSession(CWriteSessionBase* s, const RECORD_CHANGE& c, std::string* path);
    // Waits (bounded, as a reopen does) until the camera's files that a close or a file switch
    // has left are in the index and released: the last close of its kept sessions, the closes
    // of sessions closed for good a moment ago, the files its live sessions switched away from.
    void WaitKeptSessionsSettled(const char* cameraId);
    // Waits until the index update queued for the file, if any, has been written.
    void WaitQueuedUpdate(const std::string& package, uint32_t fileID) {
        m_oDataBufManage.WaitQueuedUpdate(package, fileID);
    }
    // 1 when a live session of the camera writes segment segIndex of the file that started at
    // fileStartTime.
    int CheckSegmentState(const char* cameraId, int64_t fileStartTime, int segIndex);
    std::shared_ptr<CWriteSession> GetWriteSession(const char* cameraId);
    DRAVO_HANDLE GetWriteSessionIDEx(const char* cameraId);
    std::shared_ptr<CWriteSessionEx> GetWriteSessionEx(DRAVO_HANDLE hWriteSession);
    std::shared_ptr<CWriteSession> GetWriteSessionByHandle(DRAVO_HANDLE hWriteSession);
    DRAVO_HANDLE GetWriteSessionHandle(const char* cameraId);

    // Write tasks the writer has issued and not yet completed (read without a lock).
    int PendingWriteTasks() const { return m_oWriteWrap.PendingTasks(); }

    // Tests every configured disk once (what the disk check thread does every minute).
    void CheckAssignedDisk();

    // How long a frame may wait for the writer's buffers before it is refused (0, the default:
    // refused at once). Applies to sessions opened afterwards.
    void SetPoolWait(uint32_t ms) { m_uPoolWaitMs.store(ms); }

    // Test seam: called on the opening thread by a reopen that continues its kept session's
    // file, once the session has the file again (step 0) and once it has taken over the
    // changes sent while it was away (step 1), both before the session is live again.
    void SetReopenHook(std::function<void(int step)> hook) { m_fnReopenHook = std::move(hook); }
    // Test seam: called on the sender's thread by a change sent to a file no reachable session
    // or writer notes, right before the change is registered with the index.
    void SetSendHook(std::function<void()> hook) { m_fnSendHook = std::move(hook); }

    // White-box access for the tests and the benchmark.
    CWriteWrap& Writer() { return m_oWriteWrap; }
    CValidFilesManagement& ValidFiles() { return m_oValidFilesMgr; }
    size_t LiveSessionCount(bool extended);
    size_t OldSessionCount(bool extended);
    bool IsInited() const { return m_bInited.load(); }

private:
    // The maps of one kind of session.
    template <typename S>
    struct REGISTRY {
        std::map<uint64_t, std::shared_ptr<S>> live;     // handle -> live session
        std::map<uint64_t, std::shared_ptr<S>> old;      // handle -> closed session kept for reuse
        std::map<std::string, uint64_t> cameraToHandle;  // camera -> handle, live or old
        std::set<std::string> opening;                   // cameras whose open is under way
    };

    static void IndexNoteCallBack(WRITE_INDEX_NOTE& note, void* user);
    static void WriteErrorCallBackThunk(const char* cameraId, const char* fileName, int errorCode, void* user);
    // The writer's host reports (user: the catalogue), queued to the catalogue's notifier.
    static int DRAVO_CALL WriterReportThunk(DravoManager* manager, void* user, int kind, int code, void* info);
    void OnIndexNote(WRITE_INDEX_NOTE& note);
    void WriteErrorCallBack(const char* cameraId, const char* fileName, int errorCode);
    ZUL_BOOL FlushSession(CWriteSessionBase* s);
    // After a reopen that continued the old file: the session takes over what a deletion
    // changed while it was closed.
    void SettleContinuedFile(CWriteSessionBase* s);

    static unsigned int CheckDiskThread(void* arg);
    void RunCheckDisk();
    void CloseCheckDiskHandles();
    uint64_t NextHandle();

    // The registry of session kind S.
    template <typename S>
    REGISTRY<S>& Registry() REQUIRES_SHARED(m_oRegistryLock) {
        if constexpr (std::is_same_v<S, CWriteSession>)
            return m_oNormal;
        else
            return m_oExtended;
    }
    // The live session h of kind S.
    template <typename S>
    std::shared_ptr<S> FindLive(uint64_t h) EXCLUDES(m_oRegistryLock);

    // What an open or a close through a registry came to; the caller words its own messages.
    enum class OPEN_OUTCOME {
        NOT_INITED,     // not initialized, or no camera id
        GAVE_UP,        // released meanwhile, or no memory for the reservation (no message)
        EXISTS,         // the camera has a live session or an open under way
        LIMIT,          // maxRecordTasks reached (count)
        NO_OLD,         // the camera's handle names no kept session (handle, 0 when none)
        NO_MEMORY,      // the session could not be allocated
        INIT_FAILED,    // the session's Init failed
        OPEN_FAILED,    // a new session's Open failed (nRet)
        REOPEN_FAILED,  // a kept session's Open failed (nRet); it stays kept
        REOPENED,       // a kept session was opened again (handle, session)
        OPENED,         // a new session was opened (handle, session)
    };
    template <typename S>
    struct OPEN_RESULT {
        OPEN_OUTCOME outcome = OPEN_OUTCOME::NOT_INITED;
        uint64_t handle = 0;
        int nRet = 0;
        size_t count = 0;
        std::shared_ptr<S> session;
    };
    enum class CLOSE_OUTCOME { NOT_FOUND, CLOSE_FAILED, KEPT, RELEASED };
    struct CLOSE_RESULT {
        CLOSE_OUTCOME outcome = CLOSE_OUTCOME::NOT_FOUND;
        uint32_t leftSpace = 0;
        uint32_t segments = 0;
        const void* session = nullptr;
    };
    // Opens the camera's session of kind S: a kept session is opened again (once its last
    // close settled), else a new one is made, inited and opened. The camera is checked and
    // reserved in one step under the registry lock. countAllKinds: the task limit counts the
    // sessions of both kinds, not only those of kind S. onReserved runs once the camera is reserved,
    // before any session opens.
    template <typename S, typename F>
    OPEN_RESULT<S> OpenInRegistry(const char* cameraId, const uint8_t* pFileHeader, uint32_t headerLen,
                                  bool countAllKinds, F onReserved) EXCLUDES(m_oRegistryLock);
    // Closes the live session h of kind S; it is kept for a reopen when its file has room and the
    // caller asks, else released and its camera forgotten.
    template <typename S>
    CLOSE_RESULT CloseInRegistry(uint64_t h, int bAddtoOldSession) EXCLUDES(m_oRegistryLock);
    // Takes every session of kind S out of its maps.
    template <typename S>
    void TakeAll(std::vector<std::shared_ptr<S>>* out) REQUIRES(m_oRegistryLock);

    CIdxBufferManage m_oDataBufManage;
    std::atomic<bool> m_bInited{false};
    CDravoRuntimeHelper* m_pRuntimeHelper = nullptr;
    CWriteWrap m_oWriteWrap;
    CValidFilesManagement m_oValidFilesMgr;

    // Closes of sessions released for good whose last entries may not be written yet, by camera.
    std::mutex m_oRecentCloseLock;  // a leaf
    std::map<std::string, std::vector<IDX_WRITE_SIGNAL>> m_mRecentCloses;
    void NoteRecentClose(const std::string& cameraId, const IDX_WRITE_SIGNAL& settled);
    CSharedMutex m_oRegistryLock;
    REGISTRY<CWriteSession> m_oNormal GUARDED_BY(m_oRegistryLock);
    REGISTRY<CWriteSessionEx> m_oExtended GUARDED_BY(m_oRegistryLock);

    ZUL_THREAD hDiskCheckThread = ZUL_INVALID_THREAD;
    ZUL_EVENT m_hDiskCheckWake = nullptr;  // set by Release to end the check thread's wait
    ZUL_Mutex m_oCheckLock;                // one disk check at a time: the handles and the block
    uint8_t m_testBlock[ACCESS_TEST_FILE_SIZE] GUARDED_BY(m_oCheckLock) = {};
    std::map<std::string, ZUL_FILE> m_mCheckDiskHandle GUARDED_BY(m_oCheckLock);
    std::atomic<uint32_t> m_bWriteError{0};

    bool m_bValidFilesStarted = false;
    bool m_bWriterStarted = false;
    bool m_bQueueStarted = false;
    std::atomic<uint64_t> m_nNextHandle{0};  // write sessions opened so far
    uint32_t m_uMaxRecordTasks = 0;
    std::atomic<uint32_t> m_uPoolWaitMs{0};
    std::function<void(int step)> m_fnReopenHook;
    std::function<void()> m_fnSendHook;
};
