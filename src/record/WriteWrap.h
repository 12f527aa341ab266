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
// Locks, in the order they may be taken: data lock (per context) -> write-list lock;
// data lock -> slot lock; context lock (per context) -> counter lock, pool lock, slot lock,
// close-list lock. The callbacks are called without the context lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "dravo/dravo.h"
#include "platform/async_io.h"
#include "platform/zul.h"
#include "record/memPool.h"

// Regions of a record file (the datatype of every call). VIDEO_DATA, IFRAME_INFO and
// INTELL_INFO grow upwards, SOURCE_DATA downwards.
enum { VIDEO_DATA = 0, SOURCE_DATA = 1, IFRAME_INFO = 2, INTELL_INFO = 3, WRITE_REGION_NUM = 4 };

constexpr uint32_t MAX_SECTOR_SIZE = 4096;
constexpr uint32_t MAX_STREAM_HEADER_LEN = 4096;
constexpr int64_t WRITE_STAGING_SECONDS = 30;

// Progress: (cameraId, bNeedFlush, bClose, user), called when a write task is queued.
typedef void (*WRITE_PROGRESS_CALLBACK)(const char* cameraId, int bNeedFlush, int bClose, void* user);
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
};

struct WRITE_CONTEXT {
    std::atomic<bool> bInUse{false};  // written under the slot lock
    char szFileName[260] = {};
    int64_t tFirstData = 0;   // when the oldest staged byte was accepted, or the last queueing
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
    bool bInFlight[WRITE_REGION_NUM] = {};
    IOCP_STRUCT_PARAM* pWaitHead[WRITE_REGION_NUM] = {};
    IOCP_STRUCT_PARAM* pWaitTail[WRITE_REGION_NUM] = {};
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

    void SetProgressCallBack(WRITE_PROGRESS_CALLBACK cb, void* user);
    void SetWriteErrorCallBack(WRITE_ERROR_CALLBACK cb, void* user);

    // Opens the file for writing from the frontiers frontier[region], with the carried partial
    // sectors tailBuf/tailLen (WriteClose's close data); a tail must hold exactly the bytes
    // between its frontier and the sector boundary. preOpened, when valid, is used instead of
    // opening; the writer owns it from here and closes it even when the open fails. With
    // writeHeader and tailLen[VIDEO_DATA] != 0, tailBuf[VIDEO_DATA] is the stream header,
    // written at offset 0. Null on failure.
    WRITE_CONTEXT* WriteOpen(const char* path, const uint32_t frontier[WRITE_REGION_NUM],
                             const uint8_t* const tailBuf[WRITE_REGION_NUM], const uint32_t tailLen[WRITE_REGION_NUM],
                             int sectorSize, ZUL_AIO_FILE preOpened, bool writeHeader, const char* cameraId);
    // Stages len bytes of region datatype. *accepted: bytes taken (all of them on success).
    bool WriteData(WRITE_CONTEXT* hWrite, int datatype, const void* buf, uint32_t len, uint32_t* accepted);
    // Queues what is staged now.
    bool FlushDataBuffer(WRITE_CONTEXT* hWrite, int bNeedFlush);
    // Queues the last bytes and the close. With bGetCloseData each region's partial last sector
    // is copied to tailBuf[region] (at least a sector each) and its length to tailLen[region].
    void WriteClose(WRITE_CONTEXT* hWrite, bool bGetCloseData, uint8_t* const tailBuf[WRITE_REGION_NUM],
                    uint32_t tailLen[WRITE_REGION_NUM]);
    // Cancels the file's writes that have not been carried out yet.
    void CancelWriteIO(WRITE_CONTEXT* hWrite);

    // True when the region's pool could hand out n more buffers now.
    bool CanSupply(int datatype, uint32_t n);
    // Buffer size of a region's pool: the largest single hand-over WriteData takes.
    uint32_t GetBufferSize(int datatype) const;
    // Buffers of a region's pool handed out now.
    int BuffersInUse(int datatype);

    // Writes issued and not yet completed (the manager refuses video reads while there are many).
    int PendingTasks() const { return int(m_iWriteTaskNum.load() - m_oWriteTaskNum.load()); }
    uint32_t InTaskNum() const { return m_iWriteTaskNum.load(); }
    uint32_t OutTaskNum() const { return m_oWriteTaskNum.load(); }
    bool IsInited() const { return m_bInited; }
    int MaxWrite() const { return m_iMaxWrite; }

    // Maintenance and tests: while held, queued tasks stay in the write list.
    void HoldIssuing(bool hold) { m_bHoldIssuing.store(hold); }

private:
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
    void ExecuteWriteList();
    void IOCPCheckStatus();
    void ExecuteCloseHandleList();

    bool InitIOCPWriteParam();
    void StopCompletionThreads(int count);
    void StopCloseThreads(int count);
    void FreeContexts();

    WRITE_CONTEXT* FindContext(WRITE_CONTEXT* hWrite);
    IOCP_STRUCT_PARAM* AllocWithRetry(int datatype);
    // Gives the region an empty buffer and stages its pending header or carry in it.
    bool AttachBuffer(WRITE_CONTEXT* ctx, int datatype, int64_t now);
    bool AnyStaged(const WRITE_CONTEXT* ctx) const;
    // Moves the staged buffers into a task of the mode (keeping the partial sectors as
    // carries) and appends it to the write list. Data lock held.
    void QueueStaged(WRITE_CONTEXT* ctx, int bNeedFlush, int bClose, int64_t now);
    void StageBytes(WRITE_CONTEXT* ctx, int datatype, const uint8_t* src, uint32_t n);

    // Context lock held for the following.
    void IssueTask(WRITE_TASK& task, FAILURE_NOTE* fail);
    void StartWrite(WRITE_CONTEXT* ctx, IOCP_STRUCT_PARAM* p, FAILURE_NOTE* fail);
    void StartNextWaiting(WRITE_CONTEXT* ctx, int region, FAILURE_NOTE* fail);
    void CountCompleted(WRITE_CONTEXT* ctx, IOCP_STRUCT_PARAM* p, bool stored, uint32_t bytes);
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
    void CallProgress(const char* cameraId, int bNeedFlush, int bClose);
    void HandToCloseList(ZUL_AIO_FILE h);

    bool m_bInited = false;
    Pool m_pool[WRITE_REGION_NUM];
    WRITE_CONTEXT* m_writeCtx = nullptr;
    int m_iMaxWrite = 0;
    uint32_t m_nNextOpenSeq = 0;
    ZUL_Mutex m_slotLock;

    std::deque<WRITE_TASK> m_listWriteTask;
    ZUL_Mutex m_listLock;
    std::deque<ZUL_AIO_FILE> m_closeHandleList;
    ZUL_Mutex m_closeLock;
    ZUL_Mutex m_counterLock;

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

    DRAVO_ERROR_CALLBACK m_pErrorCallBack = nullptr;
    DravoManager* m_pUser1 = nullptr;
    void* m_pUser2 = nullptr;
    ZUL_Mutex m_cbLock;
    WRITE_PROGRESS_CALLBACK m_pProgress = nullptr;
    void* m_pProgressUser = nullptr;
    WRITE_ERROR_CALLBACK m_pWriteError = nullptr;
    void* m_pWriteErrorUser = nullptr;
};
