#include "record/WriteWrap.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/plat.h"
#include "platform/zulcounter.h"
#include "platform/zullog.h"

namespace {

constexpr uint32_t kPageSize = 4096;
constexpr int kCloseThreadNum = 5;
constexpr int kMaxCompletionThreads = 64;

uint32_t round_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

void copy_text(char* dst, size_t cap, const char* src) {
    if (!src) src = "";
    size_t n = std::strlen(src);
    if (n >= cap) n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

bool upward(int region) { return region != SOURCE_DATA; }

constexpr uint32_t kListWaitMs = 1000;    // the list thread looks at aged data at least this often
constexpr int64_t kSweepPeriodMs = 500;   // and at most this often
constexpr uint32_t kShutdownWaitMs = 100;  // upper bound of one shutdown wait between checks

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void post_all(std::vector<IDX_WRITE_SIGNAL>& signals, bool written) {
    for (IDX_WRITE_SIGNAL& s : signals)
        if (s) s->Post(written);
    signals.clear();
}

// A copy of the file record and the first segRecNums segments (the rest stays zero).
std::unique_ptr<IDX_RECORD> copy_record(const IDX_RECORD& r) {
    std::unique_ptr<IDX_RECORD> c(new (std::nothrow) IDX_RECORD);
    if (!c) return c;
    std::memcpy(&c->fileRec, &r.fileRec, sizeof(r.fileRec));
    uint32_t n = r.fileRec.segRecNums;
    if (n > MAX_SEGMENTS_PER_FILE) n = MAX_SEGMENTS_PER_FILE;
    if (n) std::memcpy(c->segRec, r.segRec, sizeof(SEGMENT_IDX_RECORD) * n);
    if (n < MAX_SEGMENTS_PER_FILE) std::memset(c->segRec + n, 0, sizeof(SEGMENT_IDX_RECORD) * (MAX_SEGMENTS_PER_FILE - n));
    return c;
}

}  // namespace

CWriteWrap::~CWriteWrap() {
    Destroy();
    for (ZUL_EVENT* e : {&m_hListWake, &m_hCloseWake, &m_hNoteWake, &m_hProgressWake})
        if (*e) {
            ZUL_CloseEvent(*e);
            *e = nullptr;
        }
}

// ---- start and stop ------------------------------------------------------------------------

bool CWriteWrap::InitializeWrite(uint32_t dataBufSize, DRAVO_ERROR_CALLBACK errorCallBack, DravoManager* user1,
                                 void* user2, uint32_t srcBufSize, uint32_t intellBufSize, uint32_t keyBufSize,
                                 uint32_t maxRecordTasks) {
    LOG_TRACE("<%s [%d] %s>,InitializeWrite Enter obj=%p", static_cast<void*>(this));
    if (m_bInited) {
        LOG_ERROR("<%s [%d] %s>,InitializeWrite Fail, obj=%p already initialized", static_cast<void*>(this));
        return false;
    }
    if (maxRecordTasks == 0 || maxRecordTasks > 65536 || dataBufSize < 4 || srcBufSize < 4 || intellBufSize < 4 ||
        keyBufSize < 4 || dataBufSize > (1u << 30) || srcBufSize > (1u << 30) || intellBufSize > (1u << 30) ||
        keyBufSize > (1u << 30)) {
        LOG_ERROR(
            "<%s [%d] %s>,InitializeWrite Fail, obj=%p bad argument dataBufSize=%u srcBufSize=%u intellBufSize=%u "
            "keyBufSize=%u maxRecordTasks=%u",
            static_cast<void*>(this), dataBufSize, srcBufSize, intellBufSize, keyBufSize, maxRecordTasks);
        return false;
    }
    // Whole pages, so that a write rounded up to any sector size stays inside its buffer.
    const uint32_t sizes[WRITE_REGION_NUM] = {round_up(dataBufSize, kPageSize), round_up(srcBufSize, kPageSize),
                                              round_up(keyBufSize, kPageSize), round_up(intellBufSize, kPageSize)};
    const int counts[WRITE_REGION_NUM] = {int(3 * maxRecordTasks), int(3 * maxRecordTasks), int(6 * maxRecordTasks),
                                          int(6 * maxRecordTasks)};
    for (int t = 0; t < WRITE_REGION_NUM; ++t) {
        m_pool[t].Init(t, sizes[t], counts[t]);
        LOG_TRACE("<%s [%d] %s>,initPool, type=%d( 0 video, 1 addition, 2 ifram_info), max_buf_num=%d, buf_size=%d", t,
                  counts[t], int(sizes[t]));
    }

    m_iMaxWrite = int(2 * maxRecordTasks);
    m_writeCtx = new (std::nothrow) WRITE_CONTEXT[size_t(m_iMaxWrite)];
    if (!m_writeCtx) {
        LOG_ERROR(
            "<%s [%d] %s>,InitializeWrite Fail, NEW WRITE_CONTEXT[m_iMaxWrite] return NULL, m_iMaxWrite=%d",
            m_iMaxWrite);
        for (auto& p : m_pool) p.Release();
        return false;
    }
    for (int i = 0; i < m_iMaxWrite; ++i) {
        uint8_t* block = new (std::nothrow) uint8_t[size_t(WRITE_REGION_NUM) * MAX_SECTOR_SIZE];
        if (!block) {
            LOG_ERROR(
                "<%s [%d] %s>,InitializeWrite Fail, New redundancy Buffer Error! pRedundancyBuffer=%d buffer size=%d "
                "return NULL ZUL_GetSystemLastError=%u",
                i, int(MAX_SECTOR_SIZE), ZUL_GetSystemLastError());
            FreeContexts();
            for (auto& p : m_pool) p.Release();
            return false;
        }
        for (int r = 0; r < WRITE_REGION_NUM; ++r) m_writeCtx[i].pRedundancyBuffer[r] = block + size_t(r) * MAX_SECTOR_SIZE;
    }

    m_iWriteTaskNum = 0;
    m_oWriteTaskNum = 0;
    m_nNextOpenSeq = 0;
    m_bStopList = false;
    m_bStopIOCP = false;
    m_bStopClose = false;
    m_bStopNotify = false;
    m_bHoldIssuing = false;
    m_nNotesBusy = 0;
    if (!m_hListWake) m_hListWake = ZUL_CreateEvent(ZUL_FALSE, ZUL_FALSE);
    if (!m_hCloseWake) m_hCloseWake = ZUL_CreateEvent(ZUL_FALSE, ZUL_FALSE);
    if (!m_hNoteWake) m_hNoteWake = ZUL_CreateEvent(ZUL_FALSE, ZUL_FALSE);
    if (!m_hProgressWake) m_hProgressWake = ZUL_CreateEvent(ZUL_FALSE, ZUL_FALSE);
    if (!m_hListWake || !m_hCloseWake || !m_hNoteWake || !m_hProgressWake) {
        LOG_ERROR("<%s [%d] %s>,InitializeWrite Fail, obj=%p no events ZUL_GetSystemLastError=%u",
                  static_cast<void*>(this), ZUL_GetSystemLastError());
        FreeContexts();
        for (auto& p : m_pool) p.Release();
        return false;
    }

    m_hNotifyThread = ZUL_Thread_Create(&CWriteWrap::NotifyThread, this);
    if (m_hNotifyThread == ZUL_INVALID_THREAD) {
        LOG_ERROR("<%s [%d] %s>,InitializeWrite Fail, Create NotifyThread Fail! ZUL_GetSystemLastError=%u",
                  ZUL_GetSystemLastError());
        FreeContexts();
        for (auto& p : m_pool) p.Release();
        return false;
    }
    auto stopNotify = [this]() {
        m_bStopNotify = true;
        ZUL_SetEvent(m_hNoteWake);
        ZUL_Thread_Wait(m_hNotifyThread);
        m_hNotifyThread = ZUL_INVALID_THREAD;
    };

    m_hListThread = ZUL_Thread_Create(&CWriteWrap::ExecuteWriteListThread, this);
    if (m_hListThread == ZUL_INVALID_THREAD) {
        stopNotify();
        LOG_ERROR("<%s [%d] %s>,InitializeWrite Fail, Create IOWriteThread Fail! ZUL_GetSystemLastError=%u",
                  ZUL_GetSystemLastError());
        FreeContexts();
        for (auto& p : m_pool) p.Release();
        return false;
    }
    m_pErrorCallBack = errorCallBack;
    m_pUser1 = user1;
    m_pUser2 = user2;

    if (!InitIOCPWriteParam()) {
        m_bStopList = true;
        ZUL_SetEvent(m_hListWake);
        ZUL_Thread_Wait(m_hListThread);
        stopNotify();
        m_hListThread = ZUL_INVALID_THREAD;
        FreeContexts();
        for (auto& p : m_pool) p.Release();
        LOG_ERROR("<%s [%d] %s>,InitializeWrite Leave Fail, obj=%p InitIOCPWriteParam return false.",
                  static_cast<void*>(this));
        return false;
    }
    m_bInited = true;
    LOG_NOTICE("<%s [%d] %s>,InitializeWrite obj=%p, pool buffer size data=%d, src=%d, key=%d, MaxRecordTasks=%d.",
               static_cast<void*>(this), int(sizes[VIDEO_DATA]), int(sizes[SOURCE_DATA]), int(sizes[IFRAME_INFO]),
               int(maxRecordTasks));
    LOG_TRACE("<%s [%d] %s>,InitializeWrite Leave success obj=%p", static_cast<void*>(this));
    return true;
}

bool CWriteWrap::InitIOCPWriteParam() {
    int n = 2 * ZUL_GetCPUNumber();
    if (n < 2) n = 2;
    if (n > kMaxCompletionThreads) n = kMaxCompletionThreads;
    m_getIOCPCompletionThreadNums = n;
    LOG_NOTICE("<%s [%d] %s>,InitIOCPWriteParam obj=%p m_getIOCPCompletionThreadNums=%d", static_cast<void*>(this), n);

    m_hIOCP = ZUL_AIOCreateIoCompletionPort();
    if (!m_hIOCP) {
        LOG_ERROR(
            "<%s [%d] %s>,InitIOCPWriteParam Fail, obj=%p ZUL_AIOCreateIoCompletionPort return false "
            "ZUL_GetSystemLastError=%u",
            static_cast<void*>(this), ZUL_GetSystemLastError());
        return false;
    }
    for (int i = 0; i < kCloseThreadNum; ++i) {
        m_hCloseThread[i] = ZUL_Thread_Create(&CWriteWrap::ExecuteCloseHandleListThread, this);
        if (m_hCloseThread[i] == ZUL_INVALID_THREAD) {
            uint32_t err = ZUL_GetSystemLastError();
            StopCloseThreads(i);
            ZUL_AIOClosePort(m_hIOCP);
            m_hIOCP = nullptr;
            LOG_ERROR(
                "<%s [%d] %s>,InitIOCPWriteParam Fail, obj=%p ZUL_Thread_Create CloseHandleThread Fail, i=%d, "
                "ZUL_GetSystemLastError=%u",
                static_cast<void*>(this), i, err);
            return false;
        }
        LOG_TRACE("<%s [%d] %s>,ZUL_Thread_Create CloseHandleThread success i=%d", i);
    }
    m_hIOCPThread = new (std::nothrow) ZUL_THREAD[size_t(n)];
    int started = 0;
    if (m_hIOCPThread) {
        for (; started < n; ++started) {
            m_hIOCPThread[started] = ZUL_Thread_Create(&CWriteWrap::IOCPCheckStatusThread, this);
            if (m_hIOCPThread[started] == ZUL_INVALID_THREAD) break;
        }
    }
    if (started < n) {
        uint32_t err = ZUL_GetSystemLastError();
        StopCompletionThreads(started);
        StopCloseThreads(kCloseThreadNum);
        ZUL_AIOClosePort(m_hIOCP);
        m_hIOCP = nullptr;
        LOG_ERROR(
            "<%s [%d] %s>,InitIOCPWriteParam Fail, obj=%p Create IOCPCheckThread thread i=%d Fail, "
            "ZUL_GetSystemLastError=%u",
            static_cast<void*>(this), started, err);
        return false;
    }
    return true;
}

void CWriteWrap::StopCompletionThreads(int count) {
    m_bStopIOCP = true;
    for (int i = 0; i < count; ++i) ZUL_AIOPostQueuedCompletionStatus(m_hIOCP, 0, 0, nullptr);
    for (int i = 0; i < count; ++i) ZUL_Thread_Wait(m_hIOCPThread[i]);
    delete[] m_hIOCPThread;
    m_hIOCPThread = nullptr;
}

void CWriteWrap::StopCloseThreads(int count) {
    m_bStopClose = true;
    for (int i = 0; i < count; ++i) ZUL_SetEvent(m_hCloseWake);
    for (int i = 0; i < count; ++i) {
        ZUL_Thread_Wait(m_hCloseThread[i]);
        m_hCloseThread[i] = ZUL_INVALID_THREAD;
    }
}

void CWriteWrap::FreeContexts() {
    if (!m_writeCtx) return;
    for (int i = 0; i < m_iMaxWrite; ++i) {
        WRITE_CONTEXT& c = m_writeCtx[i];
        // A file its caller never closed: what is staged is lost, the handle is closed here.
        if (c.hFile != ZUL_AIO_INVALID_FILE) {
            ZUL_AIOCloseFile(c.hFile);
            c.hFile = ZUL_AIO_INVALID_FILE;
        }
        delete[] c.pRedundancyBuffer[0];
    }
    delete[] m_writeCtx;
    m_writeCtx = nullptr;
}

void CWriteWrap::Destroy() {
    if (!m_bInited) return;
    LOG_TRACE("<%s [%d] %s>,Destroy Enter obj=%p", static_cast<void*>(this));
    m_bHoldIssuing = false;
    ZUL_SetEvent(m_hListWake);
    // Each wait below wakes as soon as the list, a write or a note moves on.
    auto wait_until = [this](auto done) {
        while (!done()) ZUL_WaitEvent(m_hProgressWake, kShutdownWaitMs);
    };
    // 1. Everything queued is issued.
    wait_until([this] {
        ZUL_Guard g(&m_listLock);
        return m_listWriteTask.empty();
    });
    // 2. The list thread ends.
    m_bStopList = true;
    ZUL_SetEvent(m_hListWake);
    ZUL_Thread_Wait(m_hListThread);
    m_hListThread = ZUL_INVALID_THREAD;
    // 3. Every issued write completes; then the completion threads end and the port closes.
    LOG_TRACE("<%s [%d] %s>,Destroy obj=%p wait IOCP threads, m_iWriteTaskNum=%u, m_oWriteTaskNum=%u",
              static_cast<void*>(this), m_iWriteTaskNum.load(), m_oWriteTaskNum.load());
    wait_until([this] { return m_iWriteTaskNum.load() == m_oWriteTaskNum.load(); });
    LOG_TRACE("<%s [%d] %s>,Destroy obj=%p all writes done, m_iWriteTaskNum=%u, m_oWriteTaskNum=%u",
              static_cast<void*>(this), m_iWriteTaskNum.load(), m_oWriteTaskNum.load());
    StopCompletionThreads(m_getIOCPCompletionThreadNums);
    ZUL_AIOClosePort(m_hIOCP);
    m_hIOCP = nullptr;
    LOG_TRACE("<%s [%d] %s>,Destroy obj=%p IOCP threads stopped", static_cast<void*>(this));
    // 4. Every handed-on handle is closed; then the close threads end.
    wait_until([this] {
        ZUL_Guard g(&m_closeLock);
        return m_closeHandleList.empty();
    });
    StopCloseThreads(kCloseThreadNum);
    // 5. Every index note is delivered; then the notify thread ends.
    wait_until([this] { return m_nNotesBusy.load() == 0; });
    m_bStopNotify = true;
    ZUL_SetEvent(m_hNoteWake);
    ZUL_Thread_Wait(m_hNotifyThread);
    m_hNotifyThread = ZUL_INVALID_THREAD;
    // 6. Free everything.
    m_bInited = false;
    FreeContexts();
    for (auto& p : m_pool) p.Release();
    LOG_TRACE("<%s [%d] %s>,Destroy success obj=%p", static_cast<void*>(this));
}

void CWriteWrap::SetIndexCallBack(WRITE_INDEX_CALLBACK cb, void* user) {
    ZUL_Guard g(&m_cbLock);
    m_pIndexCb = cb;
    m_pIndexUser = user;
}

void CWriteWrap::SetWriteErrorCallBack(WRITE_ERROR_CALLBACK cb, void* user) {
    ZUL_Guard g(&m_cbLock);
    m_pWriteError = cb;
    m_pWriteErrorUser = user;
}

// ---- helpers -------------------------------------------------------------------------------

WRITE_CONTEXT* CWriteWrap::FindContext(WRITE_CONTEXT* hWrite) {
    if (!hWrite || !m_writeCtx) return nullptr;
    const uintptr_t base = reinterpret_cast<uintptr_t>(m_writeCtx);
    const uintptr_t at = reinterpret_cast<uintptr_t>(hWrite);
    if (at < base || at >= base + sizeof(WRITE_CONTEXT) * size_t(m_iMaxWrite)) return nullptr;
    if ((at - base) % sizeof(WRITE_CONTEXT) != 0) return nullptr;
    if (!hWrite->bInUse.load()) return nullptr;
    return hWrite;
}

bool CWriteWrap::CanSupply(int datatype, uint32_t n) {
    if (datatype < 0 || datatype >= WRITE_REGION_NUM) return false;
    return m_pool[datatype].CanSupply(n);
}

uint32_t CWriteWrap::GetBufferSize(int datatype) const {
    if (datatype < 0 || datatype >= WRITE_REGION_NUM) return 0;
    return m_pool[datatype].ChunkSize();
}

int CWriteWrap::BuffersInUse(int datatype) {
    if (datatype < 0 || datatype >= WRITE_REGION_NUM) return 0;
    return m_pool[datatype].UsedNum();
}

bool CWriteWrap::AnyStaged(const WRITE_CONTEXT* ctx) const {
    for (const auto& s : ctx->fileObj)
        if (s.pParam) return true;
    return false;
}

void CWriteWrap::StageBytes(WRITE_CONTEXT* ctx, int datatype, const uint8_t* src, uint32_t n) {
    if (n == 0) return;
    WRITE_SLOT& s = ctx->fileObj[datatype];
    uint8_t* buf = s.pParam->pBuf;
    if (upward(datatype))
        std::memcpy(buf + s.nFill, src, n);
    else
        std::memcpy(buf + (s.pParam->nBufSize - s.nFill - n), src, n);
    s.nFill += n;
}

bool CWriteWrap::AttachBuffer(WRITE_CONTEXT* ctx, int datatype, int64_t now, IOCP_STRUCT_PARAM* reserved) {
    IOCP_STRUCT_PARAM* p = reserved ? reserved : m_pool[datatype].alloc();
    if (!p) return false;
    const bool wasEmpty = !AnyStaged(ctx);
    p->pWriteContext = ctx;
    p->iDataType = datatype;
    WRITE_SLOT& s = ctx->fileObj[datatype];
    s.pParam = p;
    s.nFill = 0;
    if (datatype == VIDEO_DATA && !ctx->bHeaderStaged) {
        StageBytes(ctx, datatype, ctx->header, ctx->nHeaderLen);
        ctx->bHeaderStaged = 1;
    } else if (ctx->nCarryLen[datatype]) {
        // The partial sector written with the previous buffer is written again, completed.
        StageBytes(ctx, datatype, ctx->pRedundancyBuffer[datatype], ctx->nCarryLen[datatype]);
        ctx->nCarryLen[datatype] = 0;
    }
    if (wasEmpty) ctx->tFirstData = now;
    return true;
}

void CWriteWrap::CallError(int kind, int code, const char* path) {
    if (!m_pErrorCallBack) return;
    char info[260] = {};
    if (path) copy_text(info, sizeof(info), path);
    m_pErrorCallBack(m_pUser1, m_pUser2, kind, code, path ? info : nullptr);
}

void CWriteWrap::ReportFailures(const FAILURE_NOTE& fail) {
    if (fail.count == 0) return;
    WRITE_ERROR_CALLBACK cb;
    void* user;
    {
        ZUL_Guard g(&m_cbLock);
        cb = m_pWriteError;
        user = m_pWriteErrorUser;
    }
    for (int i = 0; i < fail.count; ++i) {
        CallError(DRAVO_DISK_FILE_ERROR, DRAVO_ERR_WRITE_FAILED, fail.path);
        if (cb) cb(fail.camera, fail.path, 1, user);
    }
}

bool CWriteWrap::PushJob(const HANDLE_JOB& job) {
    {
        ZUL_Guard g(&m_closeLock);
        // Once the close threads are stopped nothing is left to do: every context is gone.
        if (m_bStopClose.load()) return false;
        try {
            m_closeHandleList.push_back(job);
        } catch (...) {
            return false;
        }
    }
    ZUL_SetEvent(m_hCloseWake);
    return true;
}

void CWriteWrap::HandToCloseList(ZUL_AIO_FILE h) {
    if (h == ZUL_AIO_INVALID_FILE) return;
    HANDLE_JOB job;
    job.h = h;
    if (!PushJob(job)) ZUL_AIOCloseFile(h);  // no room in the list: closed here instead
}

// ---- open ----------------------------------------------------------------------------------

WRITE_CONTEXT* CWriteWrap::WriteOpen(const char* path, const uint32_t frontier[WRITE_REGION_NUM],
                                     const uint8_t* const tailBuf[WRITE_REGION_NUM],
                                     const uint32_t tailLen[WRITE_REGION_NUM], int sectorSize, ZUL_AIO_FILE preOpened,
                                     bool writeHeader, const char* cameraId) {
    const uint64_t t0 = ZUL_GetTimeTick();
    auto refuse = [&]() -> WRITE_CONTEXT* {
        CloseHandleLater(preOpened);
        return nullptr;
    };
    if (!m_bInited || !path || !frontier || !tailBuf || !tailLen) {
        LOG_ERROR("<%s [%d] %s>,WriteOpen Fail, obj=%p not initialized or null argument", static_cast<void*>(this));
        return refuse();
    }
    if (sectorSize > int(MAX_SECTOR_SIZE)) {
        LOG_ERROR("<%s [%d] %s>,WriteOpen Fail, FileName=%s, MAX_SECTOR_SZIE=%d < SectorsSize=%d", path,
                  int(MAX_SECTOR_SIZE), sectorSize);
        return refuse();
    }
    if (sectorSize < 512 || (sectorSize & (sectorSize - 1)) != 0 || std::strlen(path) >= sizeof(WRITE_CONTEXT::szFileName)) {
        LOG_ERROR("<%s [%d] %s>,WriteOpen Fail, FileName=%s, bad sector size %d or path", path, sectorSize);
        return refuse();
    }
    const uint32_t sector = uint32_t(sectorSize);
    const bool header = writeHeader && tailLen[VIDEO_DATA] != 0;
    // The carried partial sectors must be exactly the bytes between each frontier and its
    // sector boundary, or the continued file would be laid out wrongly.
    for (int r = 0; r < WRITE_REGION_NUM; ++r) {
        if (r == VIDEO_DATA && header) {
            if (tailLen[r] > MAX_STREAM_HEADER_LEN || !tailBuf[r]) {
                LOG_ERROR("<%s [%d] %s>,WriteOpen Fail, FileName=%s, header length %u", path, tailLen[r]);
                return refuse();
            }
            continue;
        }
        const uint32_t part = frontier[r] % sector;
        if (part == 0) continue;
        const uint32_t want = upward(r) ? part : sector - part;
        if (tailLen[r] != want || !tailBuf[r]) {
            LOG_ERROR(
                "<%s [%d] %s>,WriteOpen Fail, FileName=%s, type=%d frontier=%u needs %u carried bytes, given %u",
                path, r, frontier[r], want, tailLen[r]);
            return refuse();
        }
    }

    // Take a slot; a file whose earlier context is still closing waits for it.
    WRITE_CONTEXT* ctx = nullptr;
    bool gated = false;
    {
        ZUL_Guard g(&m_slotLock);
        int i = 0;
        for (; i < m_iMaxWrite; ++i)
            if (!m_writeCtx[i].bInUse.load()) break;
        if (i == m_iMaxWrite) {
            g.Release();
            LOG_ERROR(
                "<%s [%d] %s>,WriteOpen Fail, return NULL m_iMaxWrite=%d Get m_writeCtx is NULL, do not have enough "
                "writer.",
                m_iMaxWrite);
            return refuse();
        }
        LOG_DEBUG("<%s [%d] %s>,WriteOpen m_iMaxWrite=%d Get m_writeCtx i=%d", m_iMaxWrite, i);
        ctx = &m_writeCtx[i];
        for (int j = 0; j < m_iMaxWrite; ++j) {
            WRITE_CONTEXT& o = m_writeCtx[j];
            if (j == i || !o.bInUse.load() || std::strcmp(o.szFileName, path) != 0) continue;
            if (o.bCloseQueued.load())
                gated = true;
            else
                LOG_WARN("<%s [%d] %s>,WriteOpen FileName=%s is also open in pWriteCtx=%p", path,
                         static_cast<void*>(&o));
        }
        ctx->bInUse = true;
        ctx->bCloseQueued = false;
        ctx->bGated = gated;
        if (++m_nNextOpenSeq == 0) ++m_nNextOpenSeq;
        ctx->nOpenSeq = m_nNextOpenSeq;
        copy_text(ctx->szFileName, sizeof(ctx->szFileName), path);
    }
    auto free_slot = [&]() {
        uint32_t seq = 0;
        WRITE_CONTEXT* next = nullptr;
        {
            ZUL_Guard g(&m_slotLock);
            next = ReleaseSlot(ctx, &seq);
        }
        if (next) Ungate(next, seq);
    };

    if (ctx->hFile != ZUL_AIO_INVALID_FILE) {
        HandToCloseList(ctx->hFile);
        ctx->hFile = ZUL_AIO_INVALID_FILE;
    }
    // Without a handle opened in advance the file is opened on a close thread: the caller never
    // waits for the disk. Its writes wait for the open.
    const bool openLater = preOpened == ZUL_AIO_INVALID_FILE;
    ZUL_AIO_FILE h = preOpened;
    if (!openLater && ZUL_AIOBindFile(m_hIOCP, h, 0) != 0) {
        const uint32_t err = ZUL_GetSystemLastError();
        HandToCloseList(h);
        free_slot();
        CallError(DRAVO_DISK_FILE_ERROR, DRAVO_ERR_OPEN_FAILED, path);
        WRITE_ERROR_CALLBACK cb;
        void* user;
        {
            ZUL_Guard g(&m_cbLock);
            cb = m_pWriteError;
            user = m_pWriteErrorUser;
        }
        if (cb) cb(cameraId ? cameraId : "", path, 0, user);
        LOG_ERROR("<%s [%d] %s>,WriteOpen Fail,cameraid=%s ZUL_AIOOpenFile filename=%s, ZUL_GetSystemLastError=%u",
                  cameraId ? cameraId : "", path, err);
        return nullptr;
    }
    LOG_DEBUG("<%s [%d] %s>,WriteOpen cameraid=%s fileName=%s ZUL_AIOOpenFile ZUL_AIOCreateIoCompletionPort Cost Time=%d ms",
              cameraId ? cameraId : "", path, int(ZUL_GetTimeTick() - t0));

    const int64_t now = ZUL_Time();
    {
        ZUL_Guard c(&ctx->ctxLock);
        ctx->hFile = h;
        ctx->bOpenPending = openLater;
        ctx->bIndexPending = false;
        ctx->bFailWrites = false;
        ctx->bClosing = false;
        ctx->nIssued = 0;
        ctx->nCompleted = 0;
        ctx->ledger.clear();
        ctx->pDurable.reset();
        ctx->bDurableUnnoted = false;
        ctx->bLedgerBroken = false;
        ctx->tLastNote = 0;
        ctx->bNoteUrgent = false;
        ctx->bNoteRelease = false;
        ctx->noteSignals.clear();
        for (int r = 0; r < WRITE_REGION_NUM; ++r) {
            ctx->bInFlight[r] = false;
            ctx->pWaitHead[r] = ctx->pWaitTail[r] = nullptr;
        }
    }
    {
        ZUL_Guard d(&ctx->dataLock);
        for (auto& s : ctx->fileObj) s = WRITE_SLOT{};
        ctx->bIndexBound = false;
        ctx->sPackage.clear();
        ctx->nFileNo = 0;
        ctx->nSectorSize = sector;
        copy_text(ctx->cameraID, sizeof(ctx->cameraID), cameraId);
        ctx->tFirstData = now;
        ctx->bFirstTask = true;
        ctx->bHeaderStaged = 1;
        for (int r = 0; r < WRITE_REGION_NUM; ++r) {
            ctx->nCarryLen[r] = 0;
            const uint32_t bs = m_pool[r].ChunkSize();
            const uint32_t f = frontier[r];
            const uint32_t part = f % sector;
            WRITE_SLOT& s = ctx->fileObj[r];
            if (r == VIDEO_DATA && header) {
                std::memcpy(ctx->header, tailBuf[r], tailLen[r]);
                ctx->nHeaderLen = tailLen[r];
                ctx->bHeaderStaged = 0;
                s.nPos = 0;
            } else if (upward(r)) {
                s.nPos = int64_t(f) - part;
            } else {
                s.nPos = (part ? int64_t(f) - part + sector : int64_t(f)) - int64_t(bs);
            }
            if (part && !(r == VIDEO_DATA && header)) {
                std::memcpy(ctx->pRedundancyBuffer[r], tailBuf[r], tailLen[r]);
                ctx->nCarryLen[r] = tailLen[r];
            }
            // Staged now where a buffer is to be had; otherwise with the region's next data.
            if (ctx->nCarryLen[r] || (r == VIDEO_DATA && !ctx->bHeaderStaged)) AttachBuffer(ctx, r, now);
        }
    }
    if (openLater) {
        HANDLE_JOB job;
        job.kind = JOB_OPEN;
        job.ctx = ctx;
        job.seq = ctx->nOpenSeq.load();
        if (!PushJob(job)) {
            LOG_ERROR("<%s [%d] %s>,WriteOpen Fail, FileName=%s no room to ask for the open", path);
            {
                ZUL_Guard d(&ctx->dataLock);
                for (int r = 0; r < WRITE_REGION_NUM; ++r)
                    if (ctx->fileObj[r].pParam) {
                        m_pool[r].free(ctx->fileObj[r].pParam);
                        ctx->fileObj[r] = WRITE_SLOT{};
                    }
            }
            free_slot();
            return nullptr;
        }
    }
    LOG_TRACE("<%s [%d] %s>,WriteOpen Success, writewrap obj=%p pWriteCtx=%p filename=%s", static_cast<void*>(this),
              static_cast<void*>(ctx), path);
    return ctx;
}

// ---- staging -------------------------------------------------------------------------------

void CWriteWrap::QueueStaged(WRITE_CONTEXT* ctx, int bNeedFlush, int bClose, int64_t now,
                             const IDX_WRITE_SIGNAL& signal) {
    WRITE_TASK task;
    task.pCtx = ctx;
    task.mode = bClose ? 3 : (ctx->bFirstTask ? 1 : 2);
    int buffers = 0;
    const uint32_t sector = ctx->nSectorSize;
    for (int r = 0; r < WRITE_REGION_NUM; ++r) {
        WRITE_SLOT& s = ctx->fileObj[r];
        task.slot[r] = s;
        if (!s.pParam) continue;
        ++buffers;
        // The partial last sector is written with this buffer and again, completed, with the
        // region's next one.
        const uint32_t carry = s.nFill % sector;
        const uint8_t* buf = s.pParam->pBuf;
        if (upward(r)) {
            std::memcpy(ctx->pRedundancyBuffer[r], buf + (s.nFill - carry), carry);
            s.nPos += int64_t(s.nFill - carry);
        } else {
            std::memcpy(ctx->pRedundancyBuffer[r], buf + (s.pParam->nBufSize - s.nFill), carry);
            s.nPos -= int64_t(s.nFill - carry);
        }
        ctx->nCarryLen[r] = carry;
        s.pParam = nullptr;
        s.nFill = 0;
    }
    if (!bClose && buffers) ctx->bFirstTask = false;

    // The ledger entry: the mirror as it is now describes only bytes of this task or of earlier
    // ones, so it becomes the durable record once they have all completed.
    WRITE_LEDGER_ENTRY entry;
    entry.pending = buffers;
    entry.urgent = bNeedFlush != 0 || bClose != 0;
    entry.release = bClose != 0;
    if (ctx->bIndexBound && ctx->pMirror) entry.snapshot = copy_record(*ctx->pMirror);
    bool entered = false;
    {
        ZUL_Guard c(&ctx->ctxLock);
        try {
            if (signal) entry.signals.push_back(signal);
            entry.seq = ++ctx->nLedgerSeq;
            ctx->ledger.push_back(std::move(entry));
            entered = true;
        } catch (...) {
        }
        if (!entered) {
            // No memory for the entry: the bytes still go out, but nothing after them may be
            // described as durable, and a waiting flush learns that it failed.
            ctx->bLedgerBroken = true;
            if (signal) signal->Post(false);
        }
        const uint64_t seq = entered ? ctx->nLedgerSeq : 0;
        for (int r = 0; r < WRITE_REGION_NUM; ++r)
            if (task.slot[r].pParam) task.slot[r].pParam->nLedgerSeq = seq;
        if (entered && buffers == 0) AdvanceLedger(ctx);
    }

    if (buffers || bClose) {
        bool queued = false;
        {
            ZUL_Guard g(&m_listLock);
            try {
                m_listWriteTask.push_back(task);
                queued = true;
            } catch (...) {
            }
        }
        if (queued) {
            ZUL_SetEvent(m_hListWake);
        } else {
            // No memory for the list entry: the task runs here instead of being lost.
            LOG_ERROR("<%s [%d] %s>,QueueStaged cameraid=%s no memory for the write list, issuing in place",
                      ctx->cameraID);
            ProcessTask(task);
        }
    }
    ctx->tFirstData = now;
}

void CWriteWrap::CountNeeds(const WRITE_CONTEXT* ctx, const WRITE_PIECE* pieces, int count, bool aged,
                            uint32_t need[WRITE_REGION_NUM]) const {
    // The staging below, with fills only: which buffers it will ask for.
    bool has[WRITE_REGION_NUM];
    uint32_t fill[WRITE_REGION_NUM], carry[WRITE_REGION_NUM];
    bool headerPending = !ctx->bHeaderStaged;
    bool any = false;
    for (int r = 0; r < WRITE_REGION_NUM; ++r) {
        need[r] = 0;
        has[r] = ctx->fileObj[r].pParam != nullptr;
        fill[r] = ctx->fileObj[r].nFill;
        carry[r] = ctx->nCarryLen[r];
        any = any || has[r];
    }
    auto queue_all = [&]() {
        for (int r = 0; r < WRITE_REGION_NUM; ++r)
            if (has[r]) {
                carry[r] = fill[r] % ctx->nSectorSize;
                has[r] = false;
                fill[r] = 0;
            }
    };
    auto attach = [&](int r) {
        ++need[r];
        has[r] = true;
        if (r == VIDEO_DATA && headerPending) {
            fill[r] = ctx->nHeaderLen;
            headerPending = false;
        } else {
            fill[r] = carry[r];
            carry[r] = 0;
        }
    };
    if (aged && any) queue_all();
    for (int i = 0; i < count; ++i) {
        const int r = pieces[i].region;
        uint32_t left = pieces[i].len;
        if (left == 0) continue;
        const uint32_t bs = m_pool[r].ChunkSize();
        if (!has[r]) attach(r);
        while (fill[r] + left > bs) {
            left -= bs - fill[r];
            fill[r] = bs;
            queue_all();
            attach(r);
        }
        fill[r] += left;
    }
}

void CWriteWrap::ApplyMirror(WRITE_CONTEXT* ctx, const WRITE_MIRROR_UPDATE& u) {
    if (!ctx->bIndexBound || !ctx->pMirror || !u.record) return;
    IDX_RECORD& m = *ctx->pMirror;
    std::memcpy(&m.fileRec, &u.record->fileRec, sizeof(m.fileRec));
    uint32_t to = u.segTo < MAX_SEGMENTS_PER_FILE ? u.segTo : MAX_SEGMENTS_PER_FILE - 1;
    for (uint32_t i = u.segFrom; i <= to; ++i) m.segRec[i] = u.record->segRec[i];
}

bool CWriteWrap::BindIndex(WRITE_CONTEXT* hWrite, const std::string& package, uint32_t fileNo,
                           const IDX_RECORD& record, bool holdUntilIndexed) {
    WRITE_CONTEXT* ctx = FindContext(hWrite);
    if (!ctx) return false;
    std::unique_ptr<IDX_RECORD> mirror(new (std::nothrow) IDX_RECORD);
    std::unique_ptr<IDX_RECORD> durable = copy_record(record);
    if (!mirror || !durable) return false;
    IDX_WRITE_SIGNAL indexed;
    if (holdUntilIndexed) {
        // Posted by the index thread (or whoever gives the update up): the close threads let the
        // writes go, so that the poster's locks never meet the writer's.
        const uint32_t seq = ctx->nOpenSeq.load();
        indexed = CIdxWriteSignal::Create([this, ctx, seq](bool written) {
            HANDLE_JOB job;
            job.kind = JOB_INDEXED;
            job.ctx = ctx;
            job.seq = seq;
            job.written = written;
            // Not queued while the writer stops (the context is gone then) or out of memory.
            if (!PushJob(job) && !m_bStopClose.load()) IndexedForContext(ctx, seq, false);
        });
        if (!indexed) return false;
    }
    std::memcpy(mirror.get(), &record, sizeof(record));
    ZUL_Guard d(&ctx->dataLock);
    ZUL_Guard c(&ctx->ctxLock);
    try {
        ctx->sPackage = package;
    } catch (...) {
        return false;
    }
    ctx->nFileNo = fileNo;
    ctx->pMirror = std::move(mirror);
    // What the file holds when it is bound is on the disk already (or describes nothing).
    ctx->pDurable = std::move(durable);
    ctx->bDurableUnnoted = false;
    ctx->bIndexBound = true;
    if (indexed) {
        try {
            ctx->noteSignals.push_back(indexed);
        } catch (...) {
            ctx->bIndexBound = false;
            return false;
        }
        ctx->bIndexPending = true;
        ctx->bNoteUrgent = true;
        MaybeNote(ctx, true);
    }
    return true;
}

bool CWriteWrap::UpdateIndex(WRITE_CONTEXT* hWrite, const WRITE_MIRROR_UPDATE& update) {
    WRITE_CONTEXT* ctx = FindContext(hWrite);
    if (!ctx) return false;
    ZUL_Guard d(&ctx->dataLock);
    ApplyMirror(ctx, update);
    return true;
}

bool CWriteWrap::WriteBatch(WRITE_CONTEXT* hWrite, const WRITE_PIECE* pieces, int count,
                            const WRITE_MIRROR_UPDATE* update, uint32_t waitMs) {
    WRITE_CONTEXT* ctx = FindContext(hWrite);
    if (!ctx || count < 0 || (count > 0 && !pieces)) {
        LOG_ERROR("<%s [%d] %s>,WriteData Fail, hWrite=%p pieces=%p count=%d bad argument", static_cast<void*>(hWrite),
                  static_cast<const void*>(pieces), count);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const int r = pieces[i].region;
        if (r < 0 || r >= WRITE_REGION_NUM || (!pieces[i].data && pieces[i].len)) {
            LOG_ERROR("<%s [%d] %s>,WriteData Fail, hWrite=%p datatype=%d buf=%p len=%u bad argument",
                      static_cast<void*>(hWrite), r, pieces[i].data, pieces[i].len);
            return false;
        }
    }
    const uint64_t deadline = waitMs ? uint64_t(steady_ms()) + waitMs : 0;
    for (;;) {
        const int64_t now = ZUL_Time();
        ZUL_Guard d(&ctx->dataLock);
        if (ctx->bCloseQueued.load()) {
            LOG_ERROR("<%s [%d] %s>,WriteData Fail, hWrite=%p cameraid=%s already closed", static_cast<void*>(hWrite),
                      ctx->cameraID);
            return false;
        }
        const bool aged = now - ctx->tFirstData >= WRITE_STAGING_SECONDS;
        uint32_t need[WRITE_REGION_NUM];
        CountNeeds(ctx, pieces, count, aged, need);
        // Every buffer the hand-over needs is taken before a byte is staged.
        IOCP_STRUCT_PARAM* taken[WRITE_REGION_NUM][8];
        std::vector<IOCP_STRUCT_PARAM*> many[WRITE_REGION_NUM];
        IOCP_STRUCT_PARAM** got[WRITE_REGION_NUM];
        int short_region = -1;
        for (int r = 0; r < WRITE_REGION_NUM && short_region < 0; ++r) {
            got[r] = taken[r];
            if (need[r] > 8) {
                try {
                    many[r].resize(need[r]);
                } catch (...) {
                    short_region = r;
                    break;
                }
                got[r] = many[r].data();
            }
            if (!m_pool[r].TakeN(need[r], got[r])) short_region = r;
        }
        if (short_region >= 0) {
            for (int r = 0; r < short_region; ++r)
                for (uint32_t i = 0; i < need[r]; ++i) m_pool[r].free(got[r][i]);
            const int64_t left = deadline ? int64_t(deadline) - steady_ms() : 0;
            if (left <= 0) {
                d.Release();
                CallError(DRAVO_GENERAL_ERROR, DRAVO_BUFFER_FULL, nullptr);
                LOG_ERROR(
                    "<%s [%d] %s>,WriteData Fail, Buffer Not Enough--1111--alloc buff fail cameraid=%s Datatype=%d, "
                    "nDataLen=%d, m_listWriteTask.size=%d, CurTask=%d, m_pool[%d] allocNo=%d freeNo=%d.",
                    ctx->cameraID, short_region, int(need[short_region]), 0, PendingTasks(), short_region,
                    m_pool[short_region].AllocNo(), m_pool[short_region].FreeNo());
                return false;
            }
            d.Release();
            m_pool[short_region].WaitFor(need[short_region], uint32_t(left));
            continue;
        }

        uint32_t used[WRITE_REGION_NUM] = {};
        auto take = [&](int r) -> IOCP_STRUCT_PARAM* { return used[r] < need[r] ? got[r][used[r]++] : nullptr; };
        if (aged && AnyStaged(ctx)) QueueStaged(ctx, 0, 0, now);
        bool ok = true;
        for (int i = 0; i < count && ok; ++i) {
            const int r = pieces[i].region;
            const uint8_t* data = static_cast<const uint8_t*>(pieces[i].data);
            const uint32_t len = pieces[i].len;
            if (len == 0) continue;
            const uint32_t bs = m_pool[r].ChunkSize();
            WRITE_SLOT& s = ctx->fileObj[r];
            if (!s.pParam && !AttachBuffer(ctx, r, now, take(r))) {
                ok = false;
                break;
            }
            uint32_t left = len;  // upward: data[len - left, len) still to place; source: data[0, left)
            while (s.nFill + left > bs) {
                const uint32_t k = bs - s.nFill;
                if (upward(r))
                    StageBytes(ctx, r, data + (len - left), k);
                else
                    StageBytes(ctx, r, data + (left - k), k);
                left -= k;
                QueueStaged(ctx, 0, 0, now);
                if (!AttachBuffer(ctx, r, now, take(r))) {
                    ok = false;
                    break;
                }
            }
            if (!ok) break;
            if (upward(r))
                StageBytes(ctx, r, data + (len - left), left);
            else
                StageBytes(ctx, r, data, left);
        }
        for (int r = 0; r < WRITE_REGION_NUM; ++r)
            while (used[r] < need[r]) m_pool[r].free(got[r][used[r]++]);
        if (!ok) {
            // The count of buffers follows the staging step by step; reaching here is a fault.
            LOG_ERROR("<%s [%d] %s>,WriteData Fail, cameraid=%s the staging asked for more buffers than it counted",
                      ctx->cameraID);
            return false;
        }
        if (update) ApplyMirror(ctx, *update);
        return true;
    }
}

bool CWriteWrap::WriteData(WRITE_CONTEXT* hWrite, int datatype, const void* buf, uint32_t len, uint32_t* accepted) {
    if (accepted) *accepted = 0;
    if (!FindContext(hWrite) || datatype < 0 || datatype >= WRITE_REGION_NUM || (!buf && len)) {
        LOG_ERROR("<%s [%d] %s>,WriteData Fail, hWrite=%p datatype=%d buf=%p len=%u bad argument",
                  static_cast<void*>(hWrite), datatype, buf, len);
        return false;
    }
    const uint32_t bs = m_pool[datatype].ChunkSize();
    if (len > bs) {
        LOG_ERROR("<%s [%d] %s>,WriteData Fail, datatype=%d MaxBuffer=(%d) < nDataLen=(%d) Data Buffer too large!!!",
                  datatype, int(bs), int(len));
        return false;
    }
    if (len == 0) return true;
    const WRITE_PIECE piece{datatype, buf, len};
    if (!WriteBatch(hWrite, &piece, 1, nullptr)) return false;
    if (accepted) *accepted = len;
    return true;
}

bool CWriteWrap::FlushDataBuffer(WRITE_CONTEXT* hWrite, int bNeedFlush, const IDX_WRITE_SIGNAL& signal) {
    LOG_DEBUG("<%s [%d] %s>,FlushDataBuffer pWriteCtx=%p bNeedFlush=%d", static_cast<void*>(hWrite), bNeedFlush);
    WRITE_CONTEXT* ctx = FindContext(hWrite);
    if (!ctx) {
        LOG_ERROR("<%s [%d] %s>,FlushDataBuffer Fail, hWrite=%p No Found In List!", static_cast<void*>(hWrite));
        if (signal) signal->Post(false);
        return false;
    }
    const int64_t now = ZUL_Time();
    ZUL_Guard d(&ctx->dataLock);
    if (ctx->bCloseQueued.load()) {
        if (signal) signal->Post(false);
        return false;
    }
    if (!ctx->bHeaderStaged && !ctx->fileObj[VIDEO_DATA].pParam) AttachBuffer(ctx, VIDEO_DATA, now);
    // Partial sectors stay carried and are staged again with their region's next data.
    QueueStaged(ctx, bNeedFlush, 0, now, signal);
    return true;
}

void CWriteWrap::WriteClose(WRITE_CONTEXT* hWrite, bool bGetCloseData, uint8_t* const tailBuf[WRITE_REGION_NUM],
                            uint32_t tailLen[WRITE_REGION_NUM], const IDX_WRITE_SIGNAL& signal) {
    LOG_TRACE("<%s [%d] %s>,WriteClos Enter hWrite=%p", static_cast<void*>(hWrite));
    WRITE_CONTEXT* ctx = FindContext(hWrite);
    if (!ctx || ctx->bCloseQueued.load()) {
        LOG_ERROR("<%s [%d] %s>,WriteClose Fail,hWrite=%p No Found In List!", static_cast<void*>(hWrite));
        if (signal) signal->Post(false);
        return;
    }
    const int64_t now = ZUL_Time();
    {
        ZUL_Guard d(&ctx->dataLock);
        if (!ctx->bHeaderStaged && !ctx->fileObj[VIDEO_DATA].pParam && !AttachBuffer(ctx, VIDEO_DATA, now))
            LOG_ERROR("<%s [%d] %s>,WriteClose cameraid=%s file=%s, no buffer for the stream header, it is not written",
                      ctx->cameraID, ctx->szFileName);
        uint32_t fills[WRITE_REGION_NUM];
        for (int r = 0; r < WRITE_REGION_NUM; ++r) fills[r] = ctx->fileObj[r].nFill;
        // Once the close task is queued the slot may be freed and taken by another open.
        char path[sizeof(ctx->szFileName)];
        copy_text(path, sizeof(path), ctx->szFileName);
        {
            ZUL_Guard g(&m_slotLock);
            ctx->bCloseQueued = true;
        }
        // Close data: each region's partial last sector, as it is carried after this task.
        uint32_t carries[WRITE_REGION_NUM] = {};
        uint8_t closeData[WRITE_REGION_NUM][MAX_SECTOR_SIZE];
        for (int r = 0; r < WRITE_REGION_NUM; ++r) {
            const WRITE_SLOT& sl = ctx->fileObj[r];
            if (sl.pParam) {
                const uint32_t c = sl.nFill % ctx->nSectorSize;
                carries[r] = c;
                const uint8_t* b = sl.pParam->pBuf;
                std::memcpy(closeData[r], upward(r) ? b + (sl.nFill - c) : b + (sl.pParam->nBufSize - sl.nFill), c);
            } else {
                carries[r] = ctx->nCarryLen[r];
                std::memcpy(closeData[r], ctx->pRedundancyBuffer[r], carries[r]);
            }
        }
        QueueStaged(ctx, 1, 1, now, signal);
        if (bGetCloseData && tailBuf && tailLen) {
            for (int r = 0; r < WRITE_REGION_NUM; ++r) {
                tailLen[r] = carries[r];
                if (tailBuf[r] && carries[r]) std::memcpy(tailBuf[r], closeData[r], carries[r]);
            }
            LOG_TRACE(
                "<%s [%d] %s>,---11---bGetCloseData--20120627 writeclose cameraid=%s, file=%s,--video-- videoLen=%d, "
                "fileObj[0].lDataLen=%d, m=%d, --key-- keyLen=%d, fileObj[2].lDataLen=%d, n=%d.",
                ctx->cameraID, path, int(tailLen[VIDEO_DATA]), int(fills[VIDEO_DATA]),
                int(tailLen[VIDEO_DATA]), int(tailLen[IFRAME_INFO]), int(fills[IFRAME_INFO]),
                int(tailLen[IFRAME_INFO]));
        } else {
            LOG_TRACE("<%s [%d] %s>,---22---20120627 writeclose cameraid=%s, file=%s.", ctx->cameraID, path);
        }
    }
    LOG_TRACE("<%s [%d] %s>,WriteClose Success Leave hWrite=%p", static_cast<void*>(hWrite));
}

void CWriteWrap::CancelWriteIO(WRITE_CONTEXT* hWrite) {
    WRITE_CONTEXT* ctx = FindContext(hWrite);
    if (!ctx) return;
    WRITE_CONTEXT* next = nullptr;
    uint32_t seq = 0;
    {
        ZUL_Guard c(&ctx->ctxLock);
        if (ctx->hFile != ZUL_AIO_INVALID_FILE) ZUL_AIOCancelIo(ctx->hFile);
        // Writes still waiting their turn are dropped as well.
        for (int r = 0; r < WRITE_REGION_NUM; ++r) {
            while (IOCP_STRUCT_PARAM* p = ctx->pWaitHead[r]) {
                ctx->pWaitHead[r] = p->pNext;
                CountCompleted(ctx, p, false, 0);
            }
            ctx->pWaitTail[r] = nullptr;
        }
        if (ctx->bClosing && ctx->nIssued == ctx->nCompleted) next = FinishClose(ctx, &seq);
    }
    if (next) Ungate(next, seq);
}

// ---- the list thread -----------------------------------------------------------------------

unsigned int CWriteWrap::ExecuteWriteListThread(void* arg) {
    static_cast<CWriteWrap*>(arg)->ExecuteWriteList();
    return 0;
}

void CWriteWrap::ExecuteWriteList() {
    int64_t lastSweep = steady_ms();
    while (!m_bStopList.load()) {
        const int64_t t = steady_ms();
        if (t - lastSweep >= kSweepPeriodMs) {
            SweepAged(ZUL_Time());
            lastSweep = t;
        }
        if (m_bHoldIssuing.load()) {
            ZUL_WaitEvent(m_hListWake, kListWaitMs);
            continue;
        }
        ZUL_Guard g(&m_listLock);
        if (m_listWriteTask.empty()) {
            g.Release();
            ZUL_SetEvent(m_hProgressWake);
            ZUL_WaitEvent(m_hListWake, kListWaitMs);
            continue;
        }
        const int n = int(m_listWriteTask.size());
        WRITE_TASK task = m_listWriteTask.front();
        m_listWriteTask.pop_front();
        g.Release();
        if (n > m_iMaxWrite) {
            LOG_WARN(
                "<%s [%d] %s>,ExecuteWriteList Task Too Large DRAVO_GENERAL_ERROR DRAVO_BUFFER_FULL inTask=%d "
                "outTask=%d nTaskLen=(%d) > m_iMaxWrite=(%d)",
                int(m_iWriteTaskNum.load()), int(m_oWriteTaskNum.load()), n, m_iMaxWrite);
            CallError(DRAVO_GENERAL_ERROR, DRAVO_BUFFER_FULL, nullptr);
        }
        ProcessTask(task);
    }
}

void CWriteWrap::SweepAged(int64_t now) {
    if (!m_writeCtx) return;
    for (int i = 0; i < m_iMaxWrite; ++i) {
        WRITE_CONTEXT* ctx = &m_writeCtx[i];
        if (!ctx->bInUse.load() || ctx->bCloseQueued.load()) continue;
        {
            // Staged bytes of a camera that stopped sending go out once they are old enough.
            ZUL_Guard d(&ctx->dataLock);
            if (ctx->bInUse.load() && !ctx->bCloseQueued.load() && AnyStaged(ctx) &&
                now - ctx->tFirstData >= WRITE_STAGING_SECONDS)
                QueueStaged(ctx, 0, 0, now);
        }
        ZUL_Guard c(&ctx->ctxLock);
        if (ctx->bInUse.load() && ctx->bDurableUnnoted) MaybeNote(ctx, false);
    }
}

void CWriteWrap::ProcessTask(WRITE_TASK& task) {
    WRITE_CONTEXT* ctx = task.pCtx;
    FAILURE_NOTE fail;
    WRITE_CONTEXT* next = nullptr;
    uint32_t seq = 0;
    {
        ZUL_Guard c(&ctx->ctxLock);
        IssueTask(task, &fail);
        if (task.mode == 3) {
            ctx->bClosing = true;
            if (ctx->nIssued == ctx->nCompleted) {
                LOG_TRACE(
                    "<%s [%d] %s>,ExecuteWriteList writewrap obj=%p pWriteCtx=%p szFileName=%s WriteClose in "
                    "ExecuteWriteList",
                    static_cast<void*>(this), static_cast<void*>(ctx), ctx->szFileName);
                next = FinishClose(ctx, &seq);
            }
        }
    }
    ReportFailures(fail);
    if (next) Ungate(next, seq);
}

void CWriteWrap::IssueTask(WRITE_TASK& task, FAILURE_NOTE* fail) {
    WRITE_CONTEXT* ctx = task.pCtx;
    if (ctx->hFile == ZUL_AIO_INVALID_FILE && !ctx->bOpenPending) {
        for (int r = 0; r < WRITE_REGION_NUM; ++r)
            if (IOCP_STRUCT_PARAM* p = task.slot[r].pParam) {
                if (ctx->bFailWrites.load() && fail->count++ == 0) {
                    copy_text(fail->path, sizeof(fail->path), ctx->szFileName);
                    copy_text(fail->camera, sizeof(fail->camera), ctx->cameraID);
                }
                const uint64_t seq = p->nLedgerSeq;
                m_pool[r].free(p);
                LedgerDone(ctx, seq, false);
            }
        LOG_TRACE("<%s [%d] %s>,Write pWriteCtx=%p cameraid=%s, hFile is ZUL_INVALID_FILE maybe something wrong.",
                  static_cast<void*>(ctx), ctx->cameraID);
        return;
    }
    const uint32_t sector = ctx->nSectorSize;
    for (int r = 0; r < WRITE_REGION_NUM; ++r) {
        IOCP_STRUCT_PARAM* p = task.slot[r].pParam;
        if (!p) continue;
        const uint32_t fill = task.slot[r].nFill;
        if (fill == 0) {
            LOG_TRACE("<%s [%d] %s>,Write cameraid=%s type=%d obj.lDataLen=%d", ctx->cameraID, r, 0);
            const uint64_t seq = p->nLedgerSeq;
            m_pool[r].free(p);
            LedgerDone(ctx, seq, true);
            continue;
        }
        // Whole sectors; the bytes past the staged ones are zeroed rather than left from the
        // buffer's earlier use.
        const uint32_t wlen = round_up(fill, sector);
        const uint32_t bs = p->nBufSize;
        int64_t offset;
        if (upward(r)) {
            std::memset(p->pBuf + fill, 0, wlen - fill);
            offset = task.slot[r].nPos;
            p->nBufOffset = 0;
        } else {
            std::memset(p->pBuf + (bs - wlen), 0, wlen - fill);
            offset = task.slot[r].nPos + int64_t(bs) - int64_t(wlen);
            p->nBufOffset = bs - wlen;
        }
        p->pWriteContext = ctx;
        p->iDataType = r;
        p->nDataLen = fill;
        p->nWriteLen = wlen;
        p->ov.offset = uint64_t(offset);
        p->ov.user = p;
        p->pNext = nullptr;
        ctx->nIssued++;
        m_iWriteTaskNum++;
        if (offset < 0) {
            LOG_ERROR("<%s [%d] %s>,Write cameraid=%s type=%d offset=%lld below the start of the file", ctx->cameraID,
                      r, static_cast<long long>(offset));
            if (fail->count++ == 0) {
                copy_text(fail->path, sizeof(fail->path), ctx->szFileName);
                copy_text(fail->camera, sizeof(fail->camera), ctx->cameraID);
            }
            CountCompleted(ctx, p, false, 0);
            continue;
        }
        // In order: behind a write of the region under way or already waiting (a context just
        // let go by an earlier one still has its waiting writes to start).
        if (Held(ctx) || ctx->bInFlight[r] || ctx->pWaitHead[r]) {
            if (ctx->pWaitTail[r])
                ctx->pWaitTail[r]->pNext = p;
            else
                ctx->pWaitHead[r] = p;
            ctx->pWaitTail[r] = p;
        } else {
            StartWrite(ctx, p, fail);
        }
    }
}

void CWriteWrap::StartWrite(WRITE_CONTEXT* ctx, IOCP_STRUCT_PARAM* p, FAILURE_NOTE* fail) {
    const int r = p->iDataType;
    const bool rounded = p->nWriteLen != p->nDataLen;
    if (ctx->bFailWrites) {
        // The file could not be opened, or its take did not reach the index: nothing is written.
        if (fail->count++ == 0) {
            copy_text(fail->path, sizeof(fail->path), ctx->szFileName);
            copy_text(fail->camera, sizeof(fail->camera), ctx->cameraID);
        }
        CountCompleted(ctx, p, false, 0);
        return;
    }
    if (ctx->hFile == ZUL_AIO_INVALID_FILE) {
        LOG_TRACE("<%s [%d] %s>,Write pWriteCtx=%p cameraid=%s, hFile is ZUL_INVALID_FILE maybe something wrong.",
                  static_cast<void*>(ctx), ctx->cameraID);
        CountCompleted(ctx, p, false, 0);
        return;
    }
    if (ZUL_AIOWriteFile(ctx->hFile, p->pBuf + p->nBufOffset, p->nWriteLen, &p->ov) == 0) {
        if (rounded)
            LOG_DEBUG("<%s [%d] %s>,Write cameraid=%s type=%d 111 write direct sync.", ctx->cameraID, r);
        else
            LOG_DEBUG("<%s [%d] %s>,Write cameraid=%s type=%d 2222 write direct sync.", ctx->cameraID, r);
        ctx->bInFlight[r] = true;  // the completion still arrives at the port
        return;
    }
    const uint32_t err = ZUL_GetSystemLastError();
    if (err == ZUL_AIO_ERROR_IO_PENDING) {
        ctx->bInFlight[r] = true;
        return;
    }
    LOG_WARN("<%s [%d] %s>,Write ErrorCallBack cameraid=%s filepath=%s, write file fail.", ctx->cameraID,
             ctx->szFileName);
    if (rounded)
        LOG_ERROR(
            "<%s [%d] %s>,Write ZUL_AIOWriteFile Fail 111 camearid=%s datatype=%d offset=%d needWriteLen=%d, "
            "ZUL_GetSystemLastError=%u",
            ctx->cameraID, r, int(p->ov.offset), int(p->nWriteLen), err);
    else
        LOG_ERROR(
            "<%s [%d] %s>,Write ZUL_AIOWriteFile 2222 Fail! camearid=%s datatype=%d, offset=%d obj.lDataLen=%d, "
            "ZUL_GetSystemLastError=%u",
            ctx->cameraID, r, int(p->ov.offset), int(p->nDataLen), err);
    if (fail->count++ == 0) {
        copy_text(fail->path, sizeof(fail->path), ctx->szFileName);
        copy_text(fail->camera, sizeof(fail->camera), ctx->cameraID);
    }
    CountCompleted(ctx, p, false, 0);
}

void CWriteWrap::StartNextWaiting(WRITE_CONTEXT* ctx, int region, FAILURE_NOTE* fail) {
    while (!Held(ctx) && !ctx->bInFlight[region] && ctx->pWaitHead[region]) {
        IOCP_STRUCT_PARAM* p = ctx->pWaitHead[region];
        ctx->pWaitHead[region] = p->pNext;
        if (!ctx->pWaitHead[region]) ctx->pWaitTail[region] = nullptr;
        p->pNext = nullptr;
        StartWrite(ctx, p, fail);
    }
}

void CWriteWrap::CountCompleted(WRITE_CONTEXT* ctx, IOCP_STRUCT_PARAM* p, bool stored, uint32_t bytes) {
    ctx->nCompleted++;
    {
        ZUL_Guard g(&m_counterLock);
        m_oWriteTaskNum++;
        if (stored) ZulCounter_SetCounterStateByName("StoredCallBack", ctx->cameraID, int64_t(bytes), 0);
    }
    const uint64_t seq = p->nLedgerSeq;
    m_pool[p->iDataType].free(p);
    LedgerDone(ctx, seq, stored);
    ZUL_SetEvent(m_hProgressWake);
}

void CWriteWrap::LedgerDone(WRITE_CONTEXT* ctx, uint64_t seq, bool written) {
    if (seq == 0 || ctx->ledger.empty()) return;
    const uint64_t first = ctx->ledger.front().seq;
    if (seq < first || seq - first >= ctx->ledger.size()) return;
    WRITE_LEDGER_ENTRY& e = ctx->ledger[size_t(seq - first)];
    if (!written) e.failed = true;
    if (e.pending > 0) --e.pending;
    AdvanceLedger(ctx);
}

void CWriteWrap::AdvanceLedger(WRITE_CONTEXT* ctx) {
    bool moved = false;
    while (!ctx->ledger.empty() && ctx->ledger.front().pending == 0) {
        WRITE_LEDGER_ENTRY& e = ctx->ledger.front();
        if (e.failed) ctx->bLedgerBroken = true;
        if (!ctx->bLedgerBroken && e.snapshot) {
            ctx->pDurable = std::move(e.snapshot);
            ctx->bDurableUnnoted = true;
        }
        ctx->bNoteUrgent = ctx->bNoteUrgent || e.urgent;
        ctx->bNoteRelease = ctx->bNoteRelease || e.release;
        for (IDX_WRITE_SIGNAL& sg : e.signals) {
            try {
                ctx->noteSignals.push_back(std::move(sg));
            } catch (...) {
                if (sg) sg->Post(false);
            }
        }
        ctx->ledger.pop_front();
        moved = true;
    }
    if (moved) MaybeNote(ctx, false);
}

void CWriteWrap::MaybeNote(WRITE_CONTEXT* ctx, bool force) {
    const int64_t now = ZUL_Time();
    const bool due = force || ctx->bNoteUrgent || ctx->bNoteRelease || !ctx->noteSignals.empty() ||
                     (ctx->bDurableUnnoted && (now - ctx->tLastNote >= WRITE_INDEX_NOTE_SECONDS || now < ctx->tLastNote));
    if (!due) return;
    if (!ctx->bIndexBound) {
        // A file nobody described to the index: its waiters learn that no note follows.
        post_all(ctx->noteSignals, false);
        ctx->bNoteUrgent = ctx->bNoteRelease = ctx->bDurableUnnoted = false;
        return;
    }
    bool queued = false;
    try {
        WRITE_INDEX_NOTE note;
        note.package = ctx->sPackage;
        note.fileNo = ctx->nFileNo;
        note.cameraId = ctx->cameraID;
        if (ctx->pDurable) note.record = copy_record(*ctx->pDurable);
        note.urgent = ctx->bNoteUrgent;
        note.release = ctx->bNoteRelease;
        note.signals.swap(ctx->noteSignals);
        if (!ctx->pDurable || note.record) {
            ZUL_Guard g(&m_noteLock);
            m_notes.push_back(std::move(note));
            ++m_nNotesBusy;
            queued = true;
        } else {
            ctx->noteSignals.swap(note.signals);
        }
    } catch (...) {
    }
    if (!queued) {
        // Out of memory: the note is tried again with the next completion (or the sweep).
        LOG_ERROR("<%s [%d] %s>,MaybeNote cameraid=%s file=%s no memory for the index note", ctx->cameraID,
                  ctx->szFileName);
        return;
    }
    ctx->bNoteUrgent = ctx->bNoteRelease = ctx->bDurableUnnoted = false;
    ctx->tLastNote = now;
    ZUL_SetEvent(m_hNoteWake);
}

unsigned int CWriteWrap::NotifyThread(void* arg) {
    static_cast<CWriteWrap*>(arg)->RunNotify();
    return 0;
}

void CWriteWrap::RunNotify() {
    for (;;) {
        WRITE_INDEX_NOTE note;
        bool have = false;
        {
            ZUL_Guard g(&m_noteLock);
            if (!m_notes.empty()) {
                note = std::move(m_notes.front());
                m_notes.pop_front();
                have = true;
            }
        }
        if (!have) {
            if (m_bStopNotify.load()) break;
            ZUL_WaitEvent(m_hNoteWake, kListWaitMs);
            continue;
        }
        WRITE_INDEX_CALLBACK cb;
        void* user;
        {
            ZUL_Guard g(&m_cbLock);
            cb = m_pIndexCb;
            user = m_pIndexUser;
        }
        if (cb)
            cb(note, user);
        else
            post_all(note.signals, false);
        post_all(note.signals, false);  // whatever the receiver did not take
        --m_nNotesBusy;
        ZUL_SetEvent(m_hProgressWake);
    }
}

WRITE_CONTEXT* CWriteWrap::FinishClose(WRITE_CONTEXT* ctx, uint32_t* ungateSeq) {
    HandToCloseList(ctx->hFile);
    ctx->hFile = ZUL_AIO_INVALID_FILE;
    ctx->bClosing = false;
    ctx->nIssued = 0;
    ctx->nCompleted = 0;
    ZUL_Guard g(&m_slotLock);
    return ReleaseSlot(ctx, ungateSeq);
}

WRITE_CONTEXT* CWriteWrap::ReleaseSlot(WRITE_CONTEXT* ctx, uint32_t* ungateSeq) {
    // The oldest other context of the same file goes on once it no longer waits.
    WRITE_CONTEXT* next = nullptr;
    for (int j = 0; j < m_iMaxWrite; ++j) {
        WRITE_CONTEXT& o = m_writeCtx[j];
        if (&o == ctx || !o.bInUse.load() || std::strcmp(o.szFileName, ctx->szFileName) != 0) continue;
        if (!next || o.nOpenSeq.load() < next->nOpenSeq.load()) next = &o;
    }
    ctx->nOpenSeq = 0;
    ctx->bGated = false;
    ctx->bCloseQueued = false;
    ctx->szFileName[0] = '\0';
    ctx->bInUse = false;
    if (next && next->bGated.load()) {
        next->bGated = false;
        *ungateSeq = next->nOpenSeq.load();
        return next;
    }
    return nullptr;
}

WRITE_CONTEXT* CWriteWrap::ResumeContext(WRITE_CONTEXT* ctx, FAILURE_NOTE* fail, uint32_t* ungateSeq) {
    for (int r = 0; r < WRITE_REGION_NUM; ++r) StartNextWaiting(ctx, r, fail);
    if (ctx->bClosing && ctx->nIssued == ctx->nCompleted) return FinishClose(ctx, ungateSeq);
    return nullptr;
}

void CWriteWrap::OpenForContext(WRITE_CONTEXT* ctx, uint32_t seq) {
    char path[sizeof(WRITE_CONTEXT::szFileName)];
    char camera[sizeof(WRITE_CONTEXT::cameraID)];
    {
        ZUL_Guard c(&ctx->ctxLock);
        if (ctx->nOpenSeq.load() != seq || !ctx->bOpenPending) return;  // closed meanwhile
        copy_text(path, sizeof(path), ctx->szFileName);
        copy_text(camera, sizeof(camera), ctx->cameraID);
    }
    const uint64_t t0 = ZUL_GetTimeTick();
    ZUL_AIO_FILE h = ZUL_AIOOpenFile(path);
    uint32_t err = h == ZUL_AIO_INVALID_FILE ? ZUL_GetSystemLastError() : 0;
    if (h != ZUL_AIO_INVALID_FILE && ZUL_AIOBindFile(m_hIOCP, h, 0) != 0) {
        err = ZUL_GetSystemLastError();
        ZUL_AIOCloseFile(h);
        h = ZUL_AIO_INVALID_FILE;
    }
    LOG_DEBUG("<%s [%d] %s>,WriteOpen ZUL_AIOOpenFile FileName=%s, filehandle=%p Cost Time=%d ms", path,
              static_cast<void*>(h), int(ZUL_GetTimeTick() - t0));
    FAILURE_NOTE fail;
    WRITE_CONTEXT* next = nullptr;
    uint32_t nextSeq = 0;
    bool current = false;
    {
        ZUL_Guard c(&ctx->ctxLock);
        if (ctx->nOpenSeq.load() == seq && ctx->bOpenPending) {
            current = true;
            ctx->bOpenPending = false;
            ctx->hFile = h;
            if (h == ZUL_AIO_INVALID_FILE) ctx->bFailWrites = true;
            next = ResumeContext(ctx, &fail, &nextSeq);
        }
    }
    if (!current) {
        // Closed before the open was done: the handle is not needed.
        if (h != ZUL_AIO_INVALID_FILE) ZUL_AIOCloseFile(h);
        return;
    }
    if (h == ZUL_AIO_INVALID_FILE) {
        LOG_ERROR("<%s [%d] %s>,WriteOpen Fail,cameraid=%s ZUL_AIOOpenFile filename=%s, ZUL_GetSystemLastError=%u",
                  camera, path, err);
        // The session learns first, so that it has moved on by the time the host hears of it.
        WRITE_ERROR_CALLBACK cb;
        void* user;
        {
            ZUL_Guard g(&m_cbLock);
            cb = m_pWriteError;
            user = m_pWriteErrorUser;
        }
        if (cb) cb(camera, path, 0, user);
        CallError(DRAVO_DISK_FILE_ERROR, DRAVO_ERR_OPEN_FAILED, path);
    }
    ReportFailures(fail);
    if (next) Ungate(next, nextSeq);
}

void CWriteWrap::IndexedForContext(WRITE_CONTEXT* ctx, uint32_t seq, bool written) {
    FAILURE_NOTE fail;
    WRITE_CONTEXT* next = nullptr;
    uint32_t nextSeq = 0;
    char path[sizeof(WRITE_CONTEXT::szFileName)] = {};
    char camera[sizeof(WRITE_CONTEXT::cameraID)] = {};
    {
        ZUL_Guard c(&ctx->ctxLock);
        if (ctx->nOpenSeq.load() != seq || !ctx->bIndexPending) return;  // closed meanwhile
        ctx->bIndexPending = false;
        if (!written) {
            // The index may still describe the earlier recording: writing over it is refused.
            ctx->bFailWrites = true;
            copy_text(path, sizeof(path), ctx->szFileName);
            copy_text(camera, sizeof(camera), ctx->cameraID);
        }
        next = ResumeContext(ctx, &fail, &nextSeq);
    }
    if (!written) {
        LOG_ERROR("<%s [%d] %s>,BindIndex cameraid=%s file=%s, the take did not reach the index, no write is made",
                  camera, path);
        if (fail.count == 0) {
            // Nothing was waiting: the session still learns now that the file is unusable.
            fail.count = 1;
            copy_text(fail.path, sizeof(fail.path), path);
            copy_text(fail.camera, sizeof(fail.camera), camera);
        }
    }
    ReportFailures(fail);
    if (next) Ungate(next, nextSeq);
}

void CWriteWrap::Ungate(WRITE_CONTEXT* ctx, uint32_t seq) {
    while (ctx) {
        FAILURE_NOTE fail;
        WRITE_CONTEXT* next = nullptr;
        uint32_t nextSeq = 0;
        {
            ZUL_Guard c(&ctx->ctxLock);
            if (ctx->nOpenSeq.load() != seq) return;  // closed and reused meanwhile
            next = ResumeContext(ctx, &fail, &nextSeq);
        }
        ReportFailures(fail);
        ctx = next;
        seq = nextSeq;
    }
}

// ---- completion threads --------------------------------------------------------------------

unsigned int CWriteWrap::IOCPCheckStatusThread(void* arg) {
    static_cast<CWriteWrap*>(arg)->IOCPCheckStatus();
    return 0;
}

void CWriteWrap::IOCPCheckStatus() {
    LOG_NOTICE("<%s [%d] %s>,====Enter IOCPCheckStatusThread ZUL_Thread_GetSelfId=%p ======",
               reinterpret_cast<void*>(uintptr_t(ZUL_Thread_GetSelfId())));
    for (;;) {
        ZUL_AIO_PACKET pkt{};
        if (ZUL_AIOGetQueuedCompletionStatus(m_hIOCP, &pkt, ZUL_AIO_INFINITE) != 0) {
            const uint32_t err = ZUL_GetSystemLastError();
            LOG_ERROR("<%s [%d] %s>,IOCPCheckStatusThread GetQueuedCompletionStatus false result ZUL_GetSystemLastError=%u.",
                      err);
            if (err == ZUL_AIO_ERROR_ABANDONED_WAIT || err == ZUL_AIO_ERROR_INVALID_HANDLE) break;
            ZUL_Sleep(1);
            continue;
        }
        if (!pkt.ov) {
            // The shutdown signal; it is passed on while writes are still outstanding.
            const uint32_t in = m_iWriteTaskNum.load(), out = m_oWriteTaskNum.load();
            LOG_TRACE("<%s [%d] %s>,IOCPCheckStatusThread wWrap->m_iWriteTaskNum=%d, wWrap->m_oWriteTaskNum=%d", int(in),
                      int(out));
            if (in != out || !m_bStopIOCP.load()) {
                ZUL_Sleep(1);
                ZUL_AIOPostQueuedCompletionStatus(m_hIOCP, 0, 0, nullptr);
                continue;
            }
            break;
        }
        IOCP_STRUCT_PARAM* p = static_cast<IOCP_STRUCT_PARAM*>(pkt.ov->user);
        WRITE_CONTEXT* ctx = p->pWriteContext;
        const int r = p->iDataType;
        const bool failed = pkt.status != 0 || pkt.bytes != p->nWriteLen;
        const bool aborted = pkt.status == ZUL_AIO_ERROR_ABORTED;
        FAILURE_NOTE fail;
        WRITE_CONTEXT* next = nullptr;
        uint32_t seq = 0;
        {
            ZUL_Guard c(&ctx->ctxLock);
            if (failed) {
                if (ctx->bClosing)
                    LOG_TRACE("<%s [%d] %s>,IOCPCheckStatusThread GetQueuedCompletionStatus 222 return false DataType=%d, "
                              "CurWriteTaskNum=%d",
                              r, PendingTasks());
                else
                    LOG_TRACE("<%s [%d] %s>,IOCPCheckStatusThread GetQueuedCompletionStatus 111 return false DataType=%d, "
                              "CurWriteTaskNum=%d",
                              r, PendingTasks());
                if (!aborted) {
                    // A cancelled write was dropped on purpose; anything else is a disk error.
                    fail.count = 1;
                    copy_text(fail.path, sizeof(fail.path), ctx->szFileName);
                    copy_text(fail.camera, sizeof(fail.camera), ctx->cameraID);
                    LOG_TRACE("<%s [%d] %s>,IOCPCheckStatusThread GetQueuedCompletionStatus errorCallBack! "
                              "pWriteContext->cameraID=%s",
                              ctx->cameraID);
                }
                LOG_ERROR(
                    "<%s [%d] %s>,IOCPCheckStatusThread GetQueuedCompletionStatus false result "
                    "ZUL_GetSystemLastError=%u.",
                    pkt.status ? pkt.status : uint32_t(ZUL_AIO_ERROR_INVALID_PARAMETER));
            }
            CountCompleted(ctx, p, !failed, pkt.bytes);
            ctx->bInFlight[r] = false;
            StartNextWaiting(ctx, r, &fail);
            if (ctx->bClosing && ctx->nIssued == ctx->nCompleted) {
                LOG_TRACE("<%s [%d] %s>,IOCPCheckStatusThread CloseFile filepath=%s Handle=%p", ctx->szFileName,
                          static_cast<void*>(ctx->hFile));
                next = FinishClose(ctx, &seq);
            }
        }
        ReportFailures(fail);
        if (next) Ungate(next, seq);
    }
    LOG_NOTICE("<%s [%d] %s>,====Leave IOCPCheckStatusThread ZUL_Thread_GetSelfId=%p ======",
               reinterpret_cast<void*>(uintptr_t(ZUL_Thread_GetSelfId())));
}

// ---- close threads -------------------------------------------------------------------------

unsigned int CWriteWrap::ExecuteCloseHandleListThread(void* arg) {
    static_cast<CWriteWrap*>(arg)->ExecuteCloseHandleList();
    return 0;
}

void CWriteWrap::ExecuteCloseHandleList() {
    while (!m_bStopClose.load()) {
        HANDLE_JOB job;
        int n = 0;
        {
            ZUL_Guard g(&m_closeLock);
            n = int(m_closeHandleList.size());
            if (n) {
                job = m_closeHandleList.front();
                m_closeHandleList.pop_front();
            }
        }
        if (n == 0) {
            ZUL_SetEvent(m_hProgressWake);
            ZUL_WaitEvent(m_hCloseWake, kListWaitMs);
            continue;
        }
        if (job.kind == JOB_OPEN) {
            OpenForContext(job.ctx, job.seq);
            continue;
        }
        if (job.kind == JOB_INDEXED) {
            IndexedForContext(job.ctx, job.seq, job.written);
            continue;
        }
        const ZUL_AIO_FILE h = job.h;
        if (n > m_iMaxWrite) {
            LOG_ERROR(
                "<%s [%d] %s>,ExecuteCloseHandleList Task Too Large DRAVO_GENERAL_ERROR DRAVO_BUFFER_FULL "
                "m_closeHandleList inTask=%d outTask=%d nTaskLen=(%d) > m_iMaxWrite=(%d)",
                int(m_iWriteTaskNum.load()), int(m_oWriteTaskNum.load()), n, m_iMaxWrite);
            CallError(DRAVO_GENERAL_ERROR, DRAVO_BUFFER_FULL, nullptr);
        }
        const uint64_t t0 = ZUL_GetTimeTick();
        ZUL_AIOCloseFile(h);
        LOG_DEBUG("<%s [%d] %s>,ExecuteCloseHandleList filehandle=%p CloseHandle Cost times=%u ms", static_cast<void*>(h),
                  unsigned(ZUL_GetTimeTick() - t0));
    }
    // The wake event lets one waiter go at a time: the stop is passed on to the next thread.
    ZUL_SetEvent(m_hCloseWake);
}
