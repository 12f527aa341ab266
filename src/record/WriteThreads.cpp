// The writer's threads: the list thread, the completion threads, the close threads and the
// notify thread.
#include "record/WriteWrap.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/plat.h"
#include "platform/zulcounter.h"
#include "platform/zullog.h"
#include "record/WriteWrapDetail.h"

using namespace write_detail;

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
        if (m_listCount == 0) {
            g.Release();
            ZUL_SetEvent(m_hProgressWake);
            ZUL_WaitEvent(m_hListWake, kListWaitMs);
            continue;
        }
        const int n = int(m_listCount);
        WRITE_TASK task = m_listRing[m_listHead];
        m_listHead = (m_listHead + 1) % m_listRing.size();
        --m_listCount;
        g.Release();
        if (n > m_iMaxWrite) {
            LOG_WARN(
                "<%s [%d] %s>,ExecuteWriteList Task Too Large DRAVO_GENERAL_ERROR DRAVO_BUFFER_FULL inTask=%d "
                "outTask=%d nTaskLen=(%d) > m_iMaxWrite=(%d)",
                int(m_iWriteTaskNum.load()), int(m_oWriteTaskNum.load()), n, m_iMaxWrite);
            CallError(DRAVO_GENERAL_ERROR, DRAVO_BUFFER_FULL, nullptr);
        }
        const auto b0 = std::chrono::steady_clock::now();
        ProcessTask(task);
        m_statListBusyNs.fetch_add(
            uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - b0).count()),
            std::memory_order_relaxed);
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
            if (ctx->bInUse.load() && !ctx->bCloseQueued.load() && Aged(ctx, now))
                QueueStaged(ctx, 0, 0, now);
        }
        ZUL_Guard c(&ctx->ctxLock);
        if (ctx->bInUse.load() && ctx->bDurableUnnoted) MaybeNote(ctx, false);
    }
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
                // Still to be found by NewestRecords until the index queue has it.
                m_bDelivering = note.record != nullptr && note.release;
                if (note.record) {
                    m_deliveringPath = record_file_path(note.package, note.fileNo);
                    m_deliveringRec = note.record->fileRec;
                }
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
        {
            ZUL_Guard g(&m_noteLock);
            m_bDelivering = false;
        }
        post_all(note.signals, false);  // whatever the receiver did not take
        --m_nNotesBusy;
        ZUL_SetEvent(m_hProgressWake);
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
        uint32_t want = 0;
        for (const IOCP_STRUCT_PARAM* q = p; q; q = q->pGather) want += q->nWriteLen;
        // A gathered write cut short fails as a whole: none of its buffers counts as stored.
        const bool failed = pkt.status != 0 || pkt.bytes != want;
        const bool aborted = pkt.status == ZUL_AIO_ERROR_ABORTED;
        FAILURE_NOTE fail;
        WRITE_CONTEXT* next = nullptr;
        uint32_t seq = 0;
        char camera[sizeof(ctx->cameraID)];
        {
            ZUL_Guard c(&ctx->ctxLock);
            if (!failed) copy_text(camera, sizeof(camera), ctx->cameraID);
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
            CountChainCompleted(ctx, p, !failed);
            ctx->bInFlight[r] = false;
            StartNextWaiting(ctx, r, &fail);
            if (ctx->bClosing && ctx->nIssued == ctx->nCompleted) {
                LOG_TRACE("<%s [%d] %s>,IOCPCheckStatusThread CloseFile filepath=%s Handle=%p", ctx->szFileName,
                          static_cast<void*>(ctx->hFile));
                next = FinishClose(ctx, &seq);
            }
        }
        if (!failed) ZulCounter_SetCounterStateByName("StoredCallBack", camera, int64_t(want), 0);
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

// ---- the pool thread -----------------------------------------------------------------------

int CWriteWrap::AheadTarget(int region) const {
    const int open = m_nOpenFiles.load(std::memory_order_relaxed);
    const int inUse = m_pool[region].InUse();
    if (region == VIDEO_DATA || region == IFRAME_INFO) {
        // Two per open file (one staging, one being written), then a quarter of the open files
        // ahead of use: cameras that start together fill their buffers together.
        const int toTwo = 2 * open - inUse;
        return toTwo > open / 4 ? toTwo : open / 4;
    }
    const int step = 2 + inUse / 2;
    return step < open ? step : open;
}

void CWriteWrap::StartPoolThread() {
    m_bStopPool = false;
    m_bPoolWakeAsked = false;
    if (!m_hPoolWake) m_hPoolWake = ZUL_CreateEvent(ZUL_FALSE, ZUL_FALSE);
    if (m_hPoolWake) m_hPoolThread = ZUL_Thread_Create(&CWriteWrap::PoolThread, this);
    // Without it the takers make the buffers they need themselves.
    if (m_hPoolThread == ZUL_INVALID_THREAD)
        LOG_WARN("<%s [%d] %s>,InitializeWrite obj=%p no pool thread, buffers are made on demand ZUL_GetSystemLastError=%u",
                 static_cast<void*>(this), ZUL_GetSystemLastError());
}

void CWriteWrap::StopPoolThread() {
    if (m_hPoolThread == ZUL_INVALID_THREAD) return;
    m_bStopPool = true;
    ZUL_SetEvent(m_hPoolWake);
    ZUL_Thread_Wait(m_hPoolThread);
    m_hPoolThread = ZUL_INVALID_THREAD;
}

unsigned int CWriteWrap::PoolThread(void* arg) {
    static_cast<CWriteWrap*>(arg)->RunPool();
    return 0;
}

void CWriteWrap::RunPool() {
    constexpr int kMakeStep = 64;  // buffers made between looks at the stop flag
    bool behind = false;
    while (!m_bStopPool.load()) {
        if (!behind) ZUL_WaitEvent(m_hPoolWake, kListWaitMs);
        m_bPoolWakeAsked = false;
        behind = false;
        // The video pool first: every hand-over needs its buffers.
        for (int r : {VIDEO_DATA, IFRAME_INFO, SOURCE_DATA, INTELL_INFO}) {
            if (m_bStopPool.load()) break;
            if (m_pool[r].MakeAhead(AheadTarget(r), kMakeStep) == kMakeStep) behind = true;
        }
    }
}
