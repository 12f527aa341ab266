// The writer's start, stop and open, and the calls that name a file's index entry.
#include "record/WriteWrap.h"

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/plat.h"
#include "platform/zulcounter.h"
#include "platform/zullog.h"
#include "record/WriteRangeState.h"
#include "record/WriteWrapDetail.h"

using namespace write_detail;

CWriteWrap::~CWriteWrap() {
    Destroy();
    for (ZUL_EVENT* e : {&m_hListWake, &m_hCloseWake, &m_hNoteWake, &m_hProgressWake, &m_hPoolWake})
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

    size_t ringSize = size_t(m_iMaxWrite);
    for (int t = 0; t < WRITE_REGION_NUM; ++t) ringSize += size_t(counts[t]);
    try {
        m_listRing.assign(ringSize, WRITE_TASK{});
    } catch (...) {
        LOG_ERROR("<%s [%d] %s>,InitializeWrite Fail, no memory for a write list of %u tasks", unsigned(ringSize));
        FreeContexts();
        for (auto& p : m_pool) p.Release();
        return false;
    }
    {
        ZUL_Guard g(&m_listLock);
        m_listHead = 0;
        m_listCount = 0;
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
    m_nOpenFiles = 0;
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
    write_range_register(this);
    StartPoolThread();
    LOG_NOTICE("<%s [%d] %s>,InitializeWrite obj=%p, pool buffer size data=%d, src=%d, key=%d, MaxRecordTasks=%d.",
               static_cast<void*>(this), int(sizes[VIDEO_DATA]), int(sizes[SOURCE_DATA]), int(sizes[IFRAME_INFO]),
               int(maxRecordTasks));
    LOG_TRACE("<%s [%d] %s>,InitializeWrite Leave success obj=%p", static_cast<void*>(this));
    return true;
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
    ZUL_Guard g(&m_listLock);
    std::vector<WRITE_TASK>().swap(m_listRing);
    m_listHead = m_listCount = 0;
}

void CWriteWrap::Destroy() {
    if (!m_bInited) return;
    LOG_TRACE("<%s [%d] %s>,Destroy Enter obj=%p", static_cast<void*>(this));
    write_range_unregister(this);
    StopPoolThread();
    m_bHoldIssuing = false;
    ZUL_SetEvent(m_hListWake);
    // Each wait below wakes as soon as the list, a write or a note moves on. While the last
    // writes are on their way, the free buffers' pages are given back, a few at a time.
    auto wait_until = [this](auto done) {
        while (!done())
            if (!DiscardFreeBuffers()) ZUL_WaitEvent(m_hProgressWake, kShutdownWaitMs);
    };
    // 1. Everything queued is issued.
    wait_until([this] {
        ZUL_Guard g(&m_listLock);
        return m_listCount == 0;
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

bool CWriteWrap::DiscardFreeBuffers() {
    constexpr int kStep = 64;  // buffers of a pool at a time, so that the waits look at their ends often
    bool any = false;
    for (auto& p : m_pool)
        if (p.DiscardFree(kStep) > 0) any = true;
    return any;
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
        ++m_nOpenFiles;
        ctx->bCloseQueued = false;
        ctx->bGated = gated;
        if (++m_nNextOpenSeq == 0) ++m_nNextOpenSeq;
        ctx->nOpenSeq = m_nNextOpenSeq;
        copy_text(ctx->szFileName, sizeof(ctx->szFileName), path);
    }
    MaybeMakeAhead(VIDEO_DATA);
    MaybeMakeAhead(IFRAME_INFO);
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
        ctx->bReleaseNoted = false;
        ctx->bLedgerBroken = false;
        ctx->tLastNote = 0;
        ctx->bNoteUrgent = false;
        ctx->bNoteRelease = false;
        ctx->noteSignals.clear();
        for (int r = 0; r < WRITE_REGION_NUM; ++r) {
            ctx->bInFlight[r] = false;
            ctx->pWaitHead[r] = ctx->pWaitTail[r] = nullptr;
        }
        // Video bytes below the frontier are an earlier writer's, on the disk; a header is
        // written from offset 0.
        ctx->nVideoDone = header ? 0 : int64_t(frontier[VIDEO_DATA]);
        ctx->nVideoFailedFrom = INT64_MAX;
    }
    if (m_fnSlotTakenHook) m_fnSlotTakenHook(path);
    {
        ZUL_Guard d(&ctx->dataLock);
        for (auto& s : ctx->fileObj) s = WRITE_SLOT{};
        ctx->bIndexBound = false;
        ctx->nIndexSeq = 0;
        ctx->bSessionOwned = false;
        ctx->sPackage.clear();
        ctx->nFileNo = 0;
        ctx->nSectorSize = sector;
        copy_text(ctx->cameraID, sizeof(ctx->cameraID), cameraId);
        ctx->tFirstData = now;
        ctx->tTablesFirst = now;
        ctx->tTablesSent = now;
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
        ctx->nRangeSeq = ctx->nOpenSeq.load();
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

bool CWriteWrap::BindIndex(WRITE_CONTEXT* hWrite, const std::string& package, uint32_t fileNo,
                           const IDX_RECORD& record, bool holdUntilIndexed, bool sessionOwned) {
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
    ctx->nIndexSeq = ctx->nOpenSeq.load();
    ctx->bSessionOwned = sessionOwned;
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

void CWriteWrap::SetSessionOwned(WRITE_CONTEXT* hWrite, bool owned) {
    WRITE_CONTEXT* ctx = FindContext(hWrite);
    if (!ctx) return;
    ZUL_Guard d(&ctx->dataLock);
    ctx->bSessionOwned = owned;
}

int CWriteWrap::ApplyRecordChange(WRITE_CONTEXT* own, const std::string& package, uint32_t fileNo,
                                  RECORD_CHANGE_ENTRY* e, const std::function<void(IDX_RECORD* newest)>& decide) {
    WRITE_CONTEXT* ctx = own ? FindContext(own) : nullptr;
    uint32_t seq = 0;
    if (own) {
        if (!ctx) return RECORD_CHANGE_NOT_HELD;
        seq = ctx->nOpenSeq.load();
    } else {
        // The newest context of the file: an earlier one is closing and has noted its last.
        const std::string path = record_file_path(package, fileNo);
        ZUL_Guard g(&m_slotLock);
        for (int j = 0; j < m_iMaxWrite; ++j) {
            WRITE_CONTEXT& o = m_writeCtx[j];
            if (!o.bInUse.load() || path != o.szFileName) continue;
            if (!ctx || o.nOpenSeq.load() > ctx->nOpenSeq.load()) ctx = &o;
        }
        if (!ctx) return RECORD_CHANGE_NOT_HELD;
        seq = ctx->nOpenSeq.load();
    }
    ZUL_Guard d(&ctx->dataLock);
    ZUL_Guard c(&ctx->ctxLock);
    if (ctx->nOpenSeq.load() != seq || !ctx->bInUse.load() || !ctx->bIndexBound || ctx->nIndexSeq != seq ||
        ctx->bReleaseNoted || ctx->nFileNo != fileNo || ctx->sPackage != package || !ctx->pMirror)
        return RECORD_CHANGE_NOT_HELD;
    if (!own && ctx->bSessionOwned) return RECORD_CHANGE_SESSION_OWNED;
    // The mirror is the newest record the writer has (the session's, for its own file).
    if (own || !decide)
        apply_record_change(*e, ctx->pMirror.get());
    else
        decide(ctx->pMirror.get());
    // Nothing of the file changes: nothing to note (the caller learns it from e).
    if (e->assigned == 0) return RECORD_CHANGE_TAKEN;
    if (ctx->pDurable) apply_record_change(*e, ctx->pDurable.get());
    for (WRITE_LEDGER_ENTRY& l : ctx->ledger)
        if (l.snapshot) apply_record_change(*e, l.snapshot.get());
    ctx->bNoteUrgent = true;
    MaybeNote(ctx, true);
    return RECORD_CHANGE_TAKEN;
}

void CWriteWrap::NewestRecords(std::map<std::string, FILE_IDX_RECORD>* out) {
    if (!m_bInited) return;
    // Oldest first, so that a newer record of a file replaces an older one.
    try {
        {
            ZUL_Guard g(&m_noteLock);
            if (m_bDelivering) (*out)[m_deliveringPath] = m_deliveringRec;
            for (const WRITE_INDEX_NOTE& n : m_notes)
                if (n.record && n.release) (*out)[record_file_path(n.package, n.fileNo)] = n.record->fileRec;
        }
        std::vector<std::pair<WRITE_CONTEXT*, uint32_t>> held;
        {
            ZUL_Guard g(&m_slotLock);
            for (int j = 0; j < m_iMaxWrite; ++j)
                if (m_writeCtx[j].bInUse.load()) held.emplace_back(&m_writeCtx[j], m_writeCtx[j].nOpenSeq.load());
        }
        std::sort(held.begin(), held.end(),
                  [](const std::pair<WRITE_CONTEXT*, uint32_t>& a, const std::pair<WRITE_CONTEXT*, uint32_t>& b) {
                      return a.second < b.second;
                  });
        for (auto& h : held) {
            WRITE_CONTEXT* ctx = h.first;
            ZUL_Guard d(&ctx->dataLock);
            if (ctx->nOpenSeq.load() != h.second || !ctx->bIndexBound || ctx->nIndexSeq != h.second || !ctx->pMirror ||
                ctx->bSessionOwned)
                continue;
            (*out)[record_file_path(ctx->sPackage, ctx->nFileNo)] = ctx->pMirror->fileRec;
        }
    } catch (const std::bad_alloc&) {
        // What could be listed is.
    }
}
