// The asynchronous writer: turns the small unaligned appends of the write sessions into large
// sector-aligned unbuffered overlapped writes that complete on one completion port.
//
// Each open record file has a WRITE_CONTEXT that stages its four regions in pooled buffers.
// A full buffer, a hand-over 30 s or more after the oldest staged byte, a flush or a close
// queues the context's buffers as one write task. One list thread issues the writes, the
// completion threads return the buffers and count completions, and five close threads close
// the file handles once the last write of a closed file is done.
//
// Writes of one region of one file are carried out one after another (the partial sector at a
// region's frontier is written again with the next buffer, so two writes of it must not race),
// and a file reopened while an earlier context of it is still closing waits for that context.
//
// The index follows the data: every hand-over may carry the file's index record as it stands
// after the hand-over (the mirror). Each queued task keeps a copy of the mirror as it was when
// the task was queued, which describes only bytes in that task or in earlier ones; once every
// task up to it has completed without error, that copy is what the index may say about the
// file. Such records go out as index notes, in order, from one notify thread.
//
// A hand-over (WriteBatch) is all or nothing: the buffers it needs are taken from the pools
// before a byte is staged, and when they cannot all be had nothing is staged.
//
// The writer's code is in four units: WriteWrap.cpp (start, stop, open, index binding),
// WriteStaging.cpp (hand-overs into the staging buffers), WriteOrder.cpp (queueing, write order,
// completions and the index ledger) and WriteThreads.cpp (the list, completion, close and notify
// threads).
//
// Locks, in the order they may be taken: data lock (per context) -> context lock, write-list
// lock, slot lock, pool lock; context lock (per context) -> pool lock, slot lock, close-list
// lock, note lock, a catalogue package lock (a change decided by ApplyRecordChange). A write
// session's lock comes before all of them. The note lock, the write-list lock and the pool
// locks are leaves. Callbacks are called with none of these locks held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dravo/dravo.h"
#include "platform/async_io.h"
#include "platform/zul.h"
#include "catalogue/record_change.h"
#include "catalogue/storage_layout.h"
#include "record/IdxBufferManage.h"
#include "record/memPool.h"

// Regions of a record file (the datatype of every call). VIDEO_DATA, IFRAME_INFO and
// INTELL_INFO grow upwards, SOURCE_DATA downwards.
enum { VIDEO_DATA = 0, SOURCE_DATA = 1, IFRAME_INFO = 2, INTELL_INFO = 3, WRITE_REGION_NUM = 4 };

constexpr uint32_t MAX_SECTOR_SIZE = 4096;
constexpr uint32_t MAX_STREAM_HEADER_LEN = 4096;
constexpr int64_t WRITE_STAGING_SECONDS = 30;
// An open file's index is refreshed at least this often while its writes complete.
constexpr int64_t WRITE_INDEX_NOTE_SECONDS = 30;

// One piece of a hand-over: len bytes for a region. Source pieces are placed one below the other
// in the order given, each in natural byte order.
struct WRITE_PIECE {
    int region;
    const void* data;
    uint32_t len;
};

// The index record after a hand-over: the file record and the segments [segFrom, segTo] changed.
struct WRITE_MIRROR_UPDATE {
    const IDX_RECORD* record;
    uint16_t segFrom;
    uint16_t segTo;
};

// One queued task of a file, until it and every earlier one have completed.
struct WRITE_LEDGER_ENTRY {
    uint64_t seq = 0;
    int pending = 0;     // buffers of the task not finished yet
    bool failed = false;  // one of them was not written
    std::unique_ptr<IDX_RECORD> snapshot;  // the mirror when the task was queued (null: none)
    bool urgent = false;
    bool release = false;
    std::vector<IDX_WRITE_SIGNAL> signals;
};

// What the index may now say about one file: every byte the record describes is on the disk.
struct WRITE_INDEX_NOTE {
    std::string package;
    uint32_t fileNo = 0;
    std::string cameraId;                 // the writer's camera text of the file
    std::unique_ptr<IDX_RECORD> record;   // null when no write of the file has completed yet
    bool urgent = false;                  // a segment ended, a flush or a close asked for it
    bool release = false;                 // the file was closed: its last note
    std::vector<IDX_WRITE_SIGNAL> signals;  // flushes and closes waiting for this note's write
};
// Index notes, delivered on the writer's notify thread in the order of each file's writes.
typedef void (*WRITE_INDEX_CALLBACK)(WRITE_INDEX_NOTE& note, void* user);
// Write errors: (cameraId, filePath, errorCode, user); errorCode 0 open failed, 1 write failed.
typedef void (*WRITE_ERROR_CALLBACK)(const char* cameraId, const char* filePath, int errorCode, void* user);

// What is staged for one region. Upward regions: bytes [0, nFill) of the buffer belong at
// file offsets [nPos, nPos + nFill), nPos sector aligned. The downward source region: the
// buffer covers [nPos, nPos + buffer size) and the staged bytes are its top nFill bytes; the
// window's top is sector aligned (nPos itself may lie below 0 near the start of the file).
struct WRITE_SLOT {
    IOCP_STRUCT_PARAM* pParam = nullptr;
    int64_t nPos = 0;
    uint32_t nFill = 0;
    uint32_t nBase = 0;  // of nFill, the bytes already on the disk (a carried sector) or the header
};

// The I-frame and smart-data tables. Their new entries stay staged until an index refresh is to
// publish them (a flush, a close, the refresh period, a full table buffer or 30 s of age), so
// that the frontier sector of a table is not written again with every buffer of video.
inline bool is_table_region(int region) { return region == IFRAME_INFO || region == INTELL_INFO; }

struct WRITE_CONTEXT {
    std::atomic<bool> bInUse{false};  // written under the slot lock
    char szFileName[260] = {};
    int64_t tFirstData = 0;   // when the oldest staged byte was accepted, or the last queueing
    int64_t tTablesFirst = 0;  // when a table buffer was attached while no table held one
    int64_t tTablesSent = 0;   // when the table buffers last went into a task (or the open)
    bool bFirstTask = false;  // the next task is the file's first
    ZUL_AIO_FILE hFile = ZUL_AIO_INVALID_FILE;
    WRITE_SLOT fileObj[WRITE_REGION_NUM];
    ZUL_Mutex dataLock;  // the staging slots, carries and header
    uint32_t nIssued = 0;     // writes handed on for this file (context lock)
    uint32_t nCompleted = 0;  // of those, done (context lock)
    ZUL_Mutex ctxLock;        // counting, the waiting writes and the close decision
    bool bClosing = false;    // the close task has been issued
    uint32_t nSectorSize = 512;
    char cameraID[64] = {};
    // The partial last sector of each region, waiting to be staged again at the start of the
    // region's next buffer (nCarryLen bytes; 0 when none).
    uint8_t* pRedundancyBuffer[WRITE_REGION_NUM] = {};
    uint32_t nCarryLen[WRITE_REGION_NUM] = {};
    uint8_t header[MAX_STREAM_HEADER_LEN] = {};
    uint32_t nHeaderLen = 40;
    int bHeaderStaged = 1;  // 0 while a header given at open still waits for a video buffer

    // Ordering of writes (context lock).
    std::atomic<bool> bCloseQueued{false};  // WriteClose was called (written under the slot lock)
    std::atomic<uint32_t> nOpenSeq{0};      // order of WriteOpen calls, 0 while free (slot lock)
    std::atomic<bool> bGated{false};        // an earlier context of the same file is still closing (slot lock)
    // Writes also wait while the file is being opened on a writer thread, and while the record
    // of a file just taken over has not reached the index (context lock).
    bool bOpenPending = false;
    bool bIndexPending = false;
    std::atomic<bool> bFailWrites{false};  // the open or that index write failed: no write of the file is made
    // How far the video region is on the disk, for readers of bytes just handed over (see
    // VideoRangeState): every video byte below both nVideoDone and nVideoFailedFrom (where the
    // first failed video write of the file began, INT64_MAX when none did) is written (context
    // lock). nRangeSeq is the open sequence number once WriteOpen has set the context up (data
    // lock).
    int64_t nVideoDone = 0;
    int64_t nVideoFailedFrom = INT64_MAX;
    uint32_t nRangeSeq = 0;
    bool bInFlight[WRITE_REGION_NUM] = {};
    IOCP_STRUCT_PARAM* pWaitHead[WRITE_REGION_NUM] = {};
    IOCP_STRUCT_PARAM* pWaitTail[WRITE_REGION_NUM] = {};

    // Index bookkeeping. Bound by BindIndex (data lock and context lock); the mirror is the
    // record as of the last hand-over (data lock). nIndexSeq is the open sequence number the
    // binding was made for: a slot just taken still holds its earlier use's binding until
    // WriteOpen has set it up, and those who look at contexts from outside (the newest records,
    // a change sent to the file) count a binding only when it is the current open's.
    bool bIndexBound = false;
    uint32_t nIndexSeq = 0;
    std::string sPackage;
    uint32_t nFileNo = 0;
    std::unique_ptr<IDX_RECORD> pMirror;
    // Tasks queued and not yet durable, oldest first, and what the completed ones gave (context lock).
    std::deque<WRITE_LEDGER_ENTRY> ledger;
    uint64_t nLedgerSeq = 0;
    std::unique_ptr<IDX_RECORD> pDurable;  // the newest record whose bytes are all on the disk
    // Records no longer needed, kept for the next tasks' copies of the mirror: a queueing
    // camera then copies instead of allocating (context lock).
    std::vector<std::unique_ptr<IDX_RECORD>> spareRecords;
    bool bDurableUnnoted = false;          // pDurable has not been noted yet
    bool bReleaseNoted = false;            // the file's last note is on its way: no note follows
    // The file is the current file of a write session, whose record is the newest: a change of
    // it goes through the session (data lock).
    bool bSessionOwned = false;
    bool bLedgerBroken = false;            // a write failed: later records are never durable
    std::atomic<int64_t> tLastNote{0};  // written under the context lock, read under the data lock
    // What waits for the next note: flags and signals of entries already durable.
    bool bNoteUrgent = false;
    bool bNoteRelease = false;
    std::vector<IDX_WRITE_SIGNAL> noteSignals;
};

// What the writer has done so far, for benchmarks: its disk writes by size, and how often the
// pool locks were taken. Counted with relaxed atomic increments.
struct WRITE_STATS {
    static constexpr int kSizeClasses = 6;  // up to 4, 16, 64, 256, 512 KiB, and larger
    uint64_t writes = 0;
    uint64_t bytes = 0;
    uint64_t bySize[kSizeClasses] = {};
    uint64_t completed = 0;       // writes completed
    uint64_t completedBytes = 0;  // bytes of them
    uint64_t poolLockTakes = 0;
    uint64_t listBusyNs = 0;       // time the list thread spent issuing tasks
    uint64_t poolMadeBytes = 0;    // buffers the pools have made
    uint64_t poolDesignBytes = 0;  // and what their maximum counts allow
};

class CWriteWrap {
public:
    CWriteWrap() = default;
    ~CWriteWrap();
    CWriteWrap(const CWriteWrap&) = delete;
    CWriteWrap& operator=(const CWriteWrap&) = delete;

    // Pool buffer sizes are rounded up to whole 4096-byte pages so that any sector size fits.
    bool InitializeWrite(uint32_t dataBufSize, DRAVO_ERROR_CALLBACK errorCallBack, DravoManager* user1, void* user2,
                         uint32_t srcBufSize, uint32_t intellBufSize, uint32_t keyBufSize, uint32_t maxRecordTasks);
    // Waits for every queued write, stops the threads and frees everything.
    void Destroy();

    void SetIndexCallBack(WRITE_INDEX_CALLBACK cb, void* user);
    void SetWriteErrorCallBack(WRITE_ERROR_CALLBACK cb, void* user);

    // Opens the file for writing from the frontiers frontier[region], with the carried partial
    // sectors tailBuf/tailLen (WriteClose's close data); a tail must hold exactly the bytes
    // between its frontier and the sector boundary. preOpened, when valid, is used instead of
    // opening; the writer owns it from here and closes it even when the open fails. Without it
    // the file is opened on a writer thread, never the caller's: its writes wait for the open,
    // and a failed open is reported (error callbacks with code 0) and fails them. With
    // writeHeader and tailLen[VIDEO_DATA] != 0, tailBuf[VIDEO_DATA] is the stream header,
    // written at offset 0. Null on failure.
    WRITE_CONTEXT* WriteOpen(const char* path, const uint32_t frontier[WRITE_REGION_NUM],
                             const uint8_t* const tailBuf[WRITE_REGION_NUM], const uint32_t tailLen[WRITE_REGION_NUM],
                             int sectorSize, ZUL_AIO_FILE preOpened, bool writeHeader, const char* cameraId);
    // Names the file's index entry and its record as it stands now; from here on the file's
    // completed writes are reported as index notes. With holdUntilIndexed the record goes to
    // the index at once and no write of the file is made before it is there (when that index
    // write fails, none is made at all and a write failure is reported).
    // sessionOwned: the file is a write session's current file (SetSessionOwned).
    bool BindIndex(WRITE_CONTEXT* hWrite, const std::string& package, uint32_t fileNo, const IDX_RECORD& record,
                   bool holdUntilIndexed = false, bool sessionOwned = false);
    // The session lets go of the file (a switch or a close): changes of it are the writer's
    // from here on, until its last note.
    void SetSessionOwned(WRITE_CONTEXT* hWrite, bool owned);
    // A change sent to a file the writer holds: decided (by decide, under the file's locks,
    // against the newest record the writer has of it; or already, by the session through own),
    // applied to the mirror, the durable record and every queued task's snapshot, so that every
    // record the writer publishes afterwards carries it, and noted at once. Without own, the
    // file's newest context is found by its path.
    enum { RECORD_CHANGE_TAKEN = 0, RECORD_CHANGE_NOT_HELD = 1, RECORD_CHANGE_SESSION_OWNED = 2 };
    int ApplyRecordChange(WRITE_CONTEXT* own, const std::string& package, uint32_t fileNo, RECORD_CHANGE_ENTRY* e,
                          const std::function<void(IDX_RECORD* newest)>& decide);
    // The newest file record the writer has of each file a session has let go and whose last
    // note has not reached the index queue yet (a file left at a switch or a close, its last
    // writes or its last entry on their way), by record file path: what the index is about to
    // hold. A session's current file is not listed: its entry is the index's until the session
    // lets it go.
    void NewestRecords(std::map<std::string, FILE_IDX_RECORD>* out);
    // Updates the mirror without handing over data (a segment ended, the file is closing).
    bool UpdateIndex(WRITE_CONTEXT* hWrite, const WRITE_MIRROR_UPDATE& update);
    // Stages every piece, or none: false with nothing staged when the buffers are not to be had
    // (after waiting at most waitMs for buffers to come back) or an argument is bad. The mirror
    // update, when given, is applied with the pieces.
    bool WriteBatch(WRITE_CONTEXT* hWrite, const WRITE_PIECE* pieces, int count, const WRITE_MIRROR_UPDATE* update,
                    uint32_t waitMs = 0);
    // Stages len bytes of region datatype, all or nothing. *accepted: len on success, else 0.
    bool WriteData(WRITE_CONTEXT* hWrite, int datatype, const void* buf, uint32_t len, uint32_t* accepted);
    // Queues what is staged now. bNeedFlush asks for an index note as soon as it is on disk;
    // signal, when given, is posted once that note's index write is done.
    bool FlushDataBuffer(WRITE_CONTEXT* hWrite, int bNeedFlush, const IDX_WRITE_SIGNAL& signal = nullptr);
    // Queues the last bytes and the close. With bGetCloseData each region's partial last sector
    // is copied to tailBuf[region] (at least a sector each) and its length to tailLen[region].
    // The file's last index note (release set) follows once every write is done; signal, when
    // given, travels with it.
    void WriteClose(WRITE_CONTEXT* hWrite, bool bGetCloseData, uint8_t* const tailBuf[WRITE_REGION_NUM],
                    uint32_t tailLen[WRITE_REGION_NUM], const IDX_WRITE_SIGNAL& signal = nullptr);
    // True once the file's open (made on a writer thread) or the index write its first write
    // waits for has failed: nothing handed over for it is ever written.
    bool WritesFailed(WRITE_CONTEXT* hWrite) {
        WRITE_CONTEXT* ctx = FindContext(hWrite);
        return ctx && ctx->bFailWrites.load();
    }
    // How the bytes [begin, end) of the video region of the file at path stand with this
    // writer, for readers of bytes that were just handed over (pictures):
    // WRITE_RANGE_PENDING while a context of the file was handed bytes of the range that are not
    // all on the disk yet (staged, queued or being written, or at or after a failed write of the
    // file); WRITE_RANGE_SETTLED otherwise, when every byte of the range that a context of the
    // file was handed is on the disk and the rest is as earlier writers left it.
    // With push, bytes of the range still staged are queued for writing now, as a flush would.
    // *growFrom (when given): the offset from which a context of the file may still hand over
    // video bytes (INT64_MAX when none can). Takes the slot lock, then each context's data and
    // context lock, briefly; never waits for a write. Relies on the writes of one region of a
    // file completing in the order they were queued. Paths compare without regard to case or
    // the kind of slash.
    int VideoRangeState(const char* path, uint64_t begin, uint64_t end, bool push, int64_t* growFrom = nullptr);
    // Cancels the file's writes that have not been carried out yet.
    void CancelWriteIO(WRITE_CONTEXT* hWrite);
    // Closes a file handle on the close threads (at once when the writer is not running).
    void CloseHandleLater(ZUL_AIO_FILE h) {
        if (m_bInited)
            HandToCloseList(h);
        else if (h != ZUL_AIO_INVALID_FILE)
            ZUL_AIOCloseFile(h);
    }

    // True when the region's pool could hand out n more buffers now (one atomic read).
    bool CanSupply(int datatype, uint32_t n);
    // True when len bytes of the region could be staged with every buffer of its pool free.
    bool CouldEverHold(int datatype, uint32_t len) const {
        if (datatype < 0 || datatype >= WRITE_REGION_NUM || m_pool[datatype].ChunkSize() == 0) return false;
        return uint64_t(len) / m_pool[datatype].ChunkSize() + 2 <= uint64_t(m_pool[datatype].MaxCount());
    }
    // Buffer size of a region's pool: the largest single hand-over WriteData takes.
    uint32_t GetBufferSize(int datatype) const;
    // Buffers of a region's pool handed out now.
    int BuffersInUse(int datatype);

    // Writes issued and not yet completed (the manager refuses video reads while there are many).
    int PendingTasks() const { return int(m_iWriteTaskNum.load() - m_oWriteTaskNum.load()); }
    uint32_t InTaskNum() const { return m_iWriteTaskNum.load(); }
    uint32_t OutTaskNum() const { return m_oWriteTaskNum.load(); }
    bool IsInited() const { return m_bInited; }
    WRITE_STATS Stats() const;
    int MaxWrite() const { return m_iMaxWrite; }

    // Slots in use now (tests).
    int SlotsInUse() const { return m_nOpenFiles.load(); }
    // Tests: called by WriteOpen once it has taken a slot for path, before the slot's index
    // binding is set up. Set while no file is being opened.
    void SetSlotTakenHook(std::function<void(const char* path)> hook) { m_fnSlotTakenHook = std::move(hook); }

    // Maintenance and tests: while held, queued tasks stay in the write list.
    void HoldIssuing(bool hold) {
        m_bHoldIssuing.store(hold);
        if (!hold && m_hListWake) ZUL_SetEvent(m_hListWake);
    }
    // Tasks in the write list now (tests).
    size_t QueuedTaskCount() {
        ZUL_Guard g(&m_listLock);
        return m_listCount;
    }

private:
    // Work of the close threads: closing a handle, opening a context's file, letting a context's
    // writes go once its record is in the index.
    enum { JOB_CLOSE = 0, JOB_OPEN = 1, JOB_INDEXED = 2 };
    struct HANDLE_JOB {
        int kind = JOB_CLOSE;
        ZUL_AIO_FILE h = ZUL_AIO_INVALID_FILE;
        WRITE_CONTEXT* ctx = nullptr;
        uint32_t seq = 0;  // the context's open sequence number when the job was made
        bool written = false;
    };
    struct WRITE_TASK {
        WRITE_CONTEXT* pCtx;
        int mode;  // 1 first write of the file, 2 normal, 3 close
        WRITE_SLOT slot[WRITE_REGION_NUM];
    };
    // A failure to be reported once the locks are released.
    struct FAILURE_NOTE {
        int count = 0;
        char path[260] = {};
        char camera[64] = {};
    };

    static unsigned int ExecuteWriteListThread(void* arg);
    static unsigned int IOCPCheckStatusThread(void* arg);
    static unsigned int ExecuteCloseHandleListThread(void* arg);
    static unsigned int NotifyThread(void* arg);
    static unsigned int PoolThread(void* arg);
    void RunPool();
    // Free buffers the pool of a region keeps made ahead: for the video and I-frame regions,
    // which every file uses, up to two per open file and then a quarter of the open files; for
    // the others, in step with their use.
    int AheadTarget(int region) const;
    // Wakes the pool thread when the region's pool runs short of made buffers.
    void MaybeMakeAhead(int region) {
        if (m_hPoolThread != ZUL_INVALID_THREAD && m_pool[region].WantsMaking(AheadTarget(region)) &&
            !m_bPoolWakeAsked.exchange(true))
            ZUL_SetEvent(m_hPoolWake);
    }
    void StartPoolThread();
    void StopPoolThread();
    // At shutdown: gives the pages of a few free buffers back to the system; false when none
    // was left.
    bool DiscardFreeBuffers();
    void ExecuteWriteList();
    void IOCPCheckStatus();
    void ExecuteCloseHandleList();
    void RunNotify();
    // Queues staged data older than the staging time and notes durable records that are due.
    void SweepAged(int64_t now);

    bool InitIOCPWriteParam();
    void StopCompletionThreads(int count);
    void StopCloseThreads(int count);
    void FreeContexts();

    WRITE_CONTEXT* FindContext(WRITE_CONTEXT* hWrite);
    // Gives the region an empty buffer (taken from reserved, else from the pool) and stages its
    // pending header or carry in it.
    bool AttachBuffer(WRITE_CONTEXT* ctx, int datatype, int64_t now, IOCP_STRUCT_PARAM* reserved = nullptr);
    // Buffers each region needs for the pieces (data lock held), as the staging will take them.
    void CountNeeds(const WRITE_CONTEXT* ctx, const WRITE_PIECE* pieces, int count, bool aged, bool tablesDue,
                    uint32_t need[WRITE_REGION_NUM]) const;
    void ApplyMirror(WRITE_CONTEXT* ctx, const WRITE_MIRROR_UPDATE& update);
    bool AnyStaged(const WRITE_CONTEXT* ctx) const;
    // Data lock held for the following three.
    // A table buffer holds entries not yet queued.
    bool TablesFresh(const WRITE_CONTEXT* ctx) const;
    // The tables' new entries are to go with the next task: they are 30 s old, or the file's
    // index refresh is due.
    bool TablesDue(const WRITE_CONTEXT* ctx, int64_t now) const;
    // Everything staged is to be queued now (the oldest staged byte is 30 s old).
    bool Aged(const WRITE_CONTEXT* ctx, int64_t now) const;
    // Moves the staged buffers into a task of the mode (keeping the partial sectors as
    // carries) and appends it to the write list; the table buffers only with tables (they stay
    // staged otherwise). Data lock held.
    void QueueStaged(WRITE_CONTEXT* ctx, int bNeedFlush, int bClose, int64_t now,
                     const IDX_WRITE_SIGNAL& signal = nullptr, bool tables = true);
    void StageBytes(WRITE_CONTEXT* ctx, int datatype, const uint8_t* src, uint32_t n);

    // Context lock held for the following.
    void IssueTask(WRITE_TASK& task, FAILURE_NOTE* fail);
    void StartWrite(WRITE_CONTEXT* ctx, IOCP_STRUCT_PARAM* p, FAILURE_NOTE* fail);
    void StartNextWaiting(WRITE_CONTEXT* ctx, int region, FAILURE_NOTE* fail);
    void CountCompleted(WRITE_CONTEXT* ctx, IOCP_STRUCT_PARAM* p, bool stored, uint32_t bytes);
    // CountCompleted for p and every buffer gathered into its write.
    void CountChainCompleted(WRITE_CONTEXT* ctx, IOCP_STRUCT_PARAM* p, bool stored);
    void CountWrite(uint32_t len);
    // A buffer of ledger entry seq is finished (written or not); advances the durable record
    // and queues the note that is due.
    void LedgerDone(WRITE_CONTEXT* ctx, uint64_t seq, bool written);
    void AdvanceLedger(WRITE_CONTEXT* ctx);
    // A copy of the mirror for a task, in a spare record when there is one (data lock held;
    // takes the context lock).
    std::unique_ptr<IDX_RECORD> CopyMirror(WRITE_CONTEXT* ctx);
    // Keeps a record no longer needed for a later copy (context lock held).
    void KeepSpare(WRITE_CONTEXT* ctx, std::unique_ptr<IDX_RECORD> r);
    static constexpr size_t kSpareRecords = 2;
    // Queues a note of the durable record when one is asked for or due (context lock held).
    void MaybeNote(WRITE_CONTEXT* ctx, bool force);
    // The closing context's last write is done: hand the handle to the close threads and free
    // the slot. Returns the context of the same file that may now go on (null when none) and
    // its open sequence number.
    WRITE_CONTEXT* FinishClose(WRITE_CONTEXT* ctx, uint32_t* ungateSeq);
    // Frees the slot (slot lock held); returns the context of the same file to let go, as above.
    WRITE_CONTEXT* ReleaseSlot(WRITE_CONTEXT* ctx, uint32_t* ungateSeq);
    // Starts the waiting writes of a context that no longer waits for an earlier one.
    void Ungate(WRITE_CONTEXT* ctx, uint32_t seq);
    // Runs a task popped from the write list (or one that could not be queued).
    void ProcessTask(WRITE_TASK& task);
    void ReportFailures(const FAILURE_NOTE& fail);
    void CallError(int kind, int code, const char* path);
    void HandToCloseList(ZUL_AIO_FILE h);
    bool PushJob(const HANDLE_JOB& job);
    // A context's writes wait while it is held (context lock held).
    static bool Held(const WRITE_CONTEXT* ctx) { return ctx->bGated.load() || ctx->bOpenPending || ctx->bIndexPending; }
    // Close-thread jobs: the file opened (or not), the take's record written (or not).
    void OpenForContext(WRITE_CONTEXT* ctx, uint32_t seq);
    void IndexedForContext(WRITE_CONTEXT* ctx, uint32_t seq, bool written);
    // Starts what a context no longer held has waiting, and finishes its close when due
    // (context lock held); returns the context of the same file to let go, as FinishClose.
    WRITE_CONTEXT* ResumeContext(WRITE_CONTEXT* ctx, FAILURE_NOTE* fail, uint32_t* ungateSeq);

    bool m_bInited = false;
    Pool m_pool[WRITE_REGION_NUM];
    WRITE_CONTEXT* m_writeCtx = nullptr;
    int m_iMaxWrite = 0;
    uint32_t m_nNextOpenSeq = 0;
    ZUL_Mutex m_slotLock;

    // The write list: a ring made at start with room for every task that can be queued at once
    // (each holds a buffer, or is a file's one close), so that queueing never allocates while
    // the list lock is held. The ring's size is fixed while the writer runs.
    std::vector<WRITE_TASK> m_listRing;
    size_t m_listHead GUARDED_BY(m_listLock) = 0;
    size_t m_listCount GUARDED_BY(m_listLock) = 0;
    ZUL_Mutex m_listLock;
    ZUL_EVENT m_hListWake = nullptr;  // a task was queued, or the list thread is to stop
    std::deque<HANDLE_JOB> m_closeHandleList GUARDED_BY(m_closeLock);
    ZUL_Mutex m_closeLock;
    ZUL_EVENT m_hCloseWake = nullptr;
    std::deque<WRITE_INDEX_NOTE> m_notes GUARDED_BY(m_noteLock);
    // The last note of a file that the notify thread hands to the index queue now.
    bool m_bDelivering GUARDED_BY(m_noteLock) = false;
    std::string m_deliveringPath GUARDED_BY(m_noteLock);
    FILE_IDX_RECORD m_deliveringRec GUARDED_BY(m_noteLock) = {};
    ZUL_Mutex m_noteLock;
    ZUL_EVENT m_hNoteWake = nullptr;
    ZUL_EVENT m_hProgressWake = nullptr;  // a task issued, a write completed or a note delivered
    ZUL_THREAD m_hNotifyThread = ZUL_INVALID_THREAD;
    ZUL_THREAD m_hPoolThread = ZUL_INVALID_THREAD;  // makes pool buffers ahead of demand
    ZUL_EVENT m_hPoolWake = nullptr;
    std::atomic<bool> m_bPoolWakeAsked{false};
    std::atomic<bool> m_bStopPool{false};
    std::atomic<int> m_nOpenFiles{0};  // slots in use (slot lock)
    std::atomic<bool> m_bStopNotify{false};
    std::atomic<int> m_nNotesBusy{0};  // notes queued or being delivered

    std::atomic<uint64_t> m_statWrites{0};
    std::atomic<uint64_t> m_statBytes{0};
    std::atomic<uint64_t> m_statBySize[WRITE_STATS::kSizeClasses] = {};
    std::atomic<uint64_t> m_statCompleted{0};
    std::atomic<uint64_t> m_statCompletedBytes{0};
    std::atomic<uint64_t> m_statListBusyNs{0};
    std::atomic<uint32_t> m_iWriteTaskNum{0};  // writes issued (in-task)
    std::atomic<uint32_t> m_oWriteTaskNum{0};  // writes completed (out-task)

    ZUL_AIO_PORT m_hIOCP = nullptr;
    ZUL_THREAD m_hListThread = ZUL_INVALID_THREAD;
    ZUL_THREAD m_hCloseThread[5] = {};
    ZUL_THREAD* m_hIOCPThread = nullptr;
    int m_getIOCPCompletionThreadNums = 0;
    std::atomic<bool> m_bStopList{false};
    std::atomic<bool> m_bStopIOCP{false};
    std::atomic<bool> m_bStopClose{false};
    std::atomic<bool> m_bHoldIssuing{false};
    std::function<void(const char* path)> m_fnSlotTakenHook;

    DRAVO_ERROR_CALLBACK m_pErrorCallBack = nullptr;
    DravoManager* m_pUser1 = nullptr;
    void* m_pUser2 = nullptr;
    ZUL_Mutex m_cbLock;
    WRITE_INDEX_CALLBACK m_pIndexCb GUARDED_BY(m_cbLock) = nullptr;
    void* m_pIndexUser GUARDED_BY(m_cbLock) = nullptr;
    WRITE_ERROR_CALLBACK m_pWriteError GUARDED_BY(m_cbLock) = nullptr;
    void* m_pWriteErrorUser GUARDED_BY(m_cbLock) = nullptr;
};
