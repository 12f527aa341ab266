// The writer's ordering: tasks queued and issued in order per region, completions counted, and
// the ledger that lets a file's index record follow its completed writes.
#include "record/WriteWrap.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/plat.h"
#include "platform/zulcounter.h"
#include "platform/zullog.h"
#include "record/WriteWrapDetail.h"

using namespace write_detail;

// ---- queueing ------------------------------------------------------------------------------

void CWriteWrap::QueueStaged(WRITE_CONTEXT* ctx, int bNeedFlush, int bClose, int64_t now,
                             const IDX_WRITE_SIGNAL& signal, bool tables) {
    WRITE_TASK task;
    task.pCtx = ctx;
    task.mode = bClose ? 3 : (ctx->bFirstTask ? 1 : 2);
    int buffers = 0;
    const uint32_t sector = ctx->nSectorSize;
    if (bClose || bNeedFlush || signal) tables = true;
    if (tables) ctx->tTablesSent = now;
    for (int r = 0; r < WRITE_REGION_NUM; ++r) {
        WRITE_SLOT& s = ctx->fileObj[r];
        if (!tables && is_table_region(r)) {
            task.slot[r] = WRITE_SLOT{};
            continue;
        }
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
        s.nBase = 0;
    }
    if (!bClose && buffers) ctx->bFirstTask = false;

    // The ledger entry: the mirror as it is now describes only bytes of this task or of earlier
    // ones, so it becomes the durable record once they have all completed.
    WRITE_LEDGER_ENTRY entry;
    entry.pending = buffers;
    entry.urgent = bNeedFlush != 0 || bClose != 0;
    entry.release = bClose != 0;
    // With table entries still staged the mirror describes bytes not in any task: it must not
    // become the durable record (a later task with the tables will carry a copy that may).
    if (ctx->bIndexBound && ctx->pMirror && !TablesFresh(ctx)) entry.snapshot = CopyMirror(ctx);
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
        bool queued = false, wasEmpty = false;
        {
            ZUL_Guard g(&m_listLock);
            if (m_listCount < m_listRing.size()) {
                m_listRing[(m_listHead + m_listCount) % m_listRing.size()] = task;
                wasEmpty = m_listCount++ == 0;
                queued = true;
            }
        }
        // The list thread sleeps only after finding the list empty: a push onto a list that was
        // not empty will be found without waking it.
        if (wasEmpty) {
            ZUL_SetEvent(m_hListWake);
        } else if (!queued) {
            // No room in the list (it holds every task that can be outstanding): the task runs
            // here instead of being lost.
            LOG_ERROR("<%s [%d] %s>,QueueStaged cameraid=%s the write list is full, issuing in place", ctx->cameraID);
            ProcessTask(task);
        }
    }
    ctx->tFirstData = now;
}

// Fills a spare record when one is left, which saves an allocation for the snapshot. The lock
// covers the spare list alone; the copying from the mirror runs outside it.
std::unique_ptr<IDX_RECORD> CWriteWrap::CopyMirror(WRITE_CONTEXT* ctx) {
    std::unique_ptr<IDX_RECORD> c;
    {
        ZUL_Guard g(&ctx->ctxLock);
        if (!ctx->spareRecords.empty()) {
            c = std::move(ctx->spareRecords.back());
            ctx->spareRecords.pop_back();
        }
    }
    if (!c) return copy_record(*ctx->pMirror);
    copy_record_into(c.get(), *ctx->pMirror);
    return c;
}

// The caller holds ctxLock. A record that finds the list full, or no memory to join it, is simply
// destroyed; the cost is a new allocation in a later CopyMirror.
void CWriteWrap::KeepSpare(WRITE_CONTEXT* ctx, std::unique_ptr<IDX_RECORD> r) {
    if (!r || ctx->spareRecords.size() >= kSpareRecords) return;
    try {
        ctx->spareRecords.push_back(std::move(r));
    } catch (...) {
    }
}

// Writes already started are asked to cancel and are not counted here. The waiting ones are
// counted as failed at once, since a closing context can finish only when nCompleted has caught up
// with nIssued.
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
                // The list moves on first: CountCompleted gives p back to its pool, after which
                // p->pNext must not be read.
                ctx->pWaitHead[r] = p->pNext;
                CountCompleted(ctx, p, false, 0);
            }
            ctx->pWaitTail[r] = nullptr;
        }
        if (ctx->bClosing && ctx->nIssued == ctx->nCompleted) next = FinishClose(ctx, &seq);
    }
    // Ungate locks the next context, so it runs after this context's lock is dropped; the two are
    // not held together.
    if (next) Ungate(next, seq);
}

// Issues the task's data and, for a close, finishes the context if nothing is outstanding. Writes
// that wait their turn are already in nIssued, so equal counts mean that none is waiting or in
// flight.
void CWriteWrap::ProcessTask(WRITE_TASK& task) {
    WRITE_CONTEXT* ctx = task.pCtx;
    FAILURE_NOTE fail;
    WRITE_CONTEXT* next = nullptr;
    uint32_t seq = 0;
    {
        ZUL_Guard c(&ctx->ctxLock);
        // The data goes before the closing test, so that the last buffers of a closing task are
        // counted as issued when the test is made.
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
    // Failures are gathered under ctxLock and reported after it is released, so that whatever the
    // report calls does not run inside the lock.
    ReportFailures(fail);
    if (next) Ungate(next, seq);
}

// Turns each staged buffer into a write of whole sectors and starts it or puts it in its region's
// wait list. The caller holds ctxLock, which keeps the counts, the lists and the ledger in step.
void CWriteWrap::IssueTask(WRITE_TASK& task, FAILURE_NOTE* fail) {
    WRITE_CONTEXT* ctx = task.pCtx;
    // With no handle and no open under way, nothing would ever start these writes. The buffers are
    // freed and their ledger entry is marked failed; nIssued and nCompleted are both left alone,
    // so they stay balanced. While an open is pending, the writes go on to the wait lists instead.
    if (ctx->hFile == ZUL_AIO_INVALID_FILE && !ctx->bOpenPending) {
        for (int r = 0; r < WRITE_REGION_NUM; ++r)
            if (IOCP_STRUCT_PARAM* p = task.slot[r].pParam) {
                // The note keeps the path and camera of the first failure and merely counts the
                // later ones.
                if (ctx->bFailWrites.load() && fail->count++ == 0) {
                    copy_text(fail->path, sizeof(fail->path), ctx->szFileName);
                    copy_text(fail->camera, sizeof(fail->camera), ctx->cameraID);
                }
                // Read before the free, as the buffer may be handed out again at once.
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
        // An empty buffer has nothing to lose, so it counts as written and does not break the
        // ledger.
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
        // With 512-byte sectors, 1300 bytes make a write of 1536. Upward, bytes 1300 to 1535 are
        // zeroed and the write starts at nPos. Downward in a 4096-byte buffer, the data lies at
        // 2796 to 4095, bytes 2560 to 2795 are zeroed, and the write takes the buffer from 2560 to
        // file offset nPos + 2560.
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
        // Counted before the write is tried: a write that fails at once is counted as completed
        // inside StartWrite, and nCompleted must not run ahead of nIssued.
        ctx->nIssued++;
        m_iWriteTaskNum++;
        // A downward region that has grown past the start of the file ends here. The write is
        // counted as failed, so the index record stops at what was durable before it.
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

void CWriteWrap::CountChainCompleted(WRITE_CONTEXT* ctx, IOCP_STRUCT_PARAM* p, bool stored) {
    while (p) {
        IOCP_STRUCT_PARAM* next = p->pGather;
        p->pGather = nullptr;
        CountCompleted(ctx, p, stored, stored ? p->nWriteLen : 0);
        p = next;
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
        CountChainCompleted(ctx, p, false);
        return;
    }
    if (ctx->hFile == ZUL_AIO_INVALID_FILE) {
        LOG_TRACE("<%s [%d] %s>,Write pWriteCtx=%p cameraid=%s, hFile is ZUL_INVALID_FILE maybe something wrong.",
                  static_cast<void*>(ctx), ctx->cameraID);
        CountChainCompleted(ctx, p, false);
        return;
    }
    // A gathered write: the buffers chained on p, one transfer (its packet comes for p).
    ZUL_AIO_SEGMENT segs[ZUL_AIO_MAX_SEGMENTS];
    int nseg = 0;
    uint32_t total = 0;
    for (IOCP_STRUCT_PARAM* q = p; q && nseg < ZUL_AIO_MAX_SEGMENTS; q = q->pGather) {
        segs[nseg++] = ZUL_AIO_SEGMENT{q->pBuf + q->nBufOffset, q->nWriteLen};
        total += q->nWriteLen;
    }
    CountWrite(total);
    p->ov.gather = nullptr;
    const int rc = nseg == 1 ? ZUL_AIOWriteFile(ctx->hFile, segs[0].buf, segs[0].len, &p->ov)
                             : ZUL_AIOWriteFileGather(ctx->hFile, segs, nseg, &p->ov);
    if (rc == 0) {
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
    CountChainCompleted(ctx, p, false);
}

namespace {
// b may go out in the same transfer as a, directly after it: a ends on a whole page with no
// partial sector to be written again, b starts where a ends, and both are whole pages (as a
// gathered write needs on Windows).
bool gatherable(const IOCP_STRUCT_PARAM* a, const IOCP_STRUCT_PARAM* b) {
    return upward(a->iDataType) && a->nWriteLen == a->nDataLen && a->nWriteLen % kPageSize == 0 &&
           b->nWriteLen % kPageSize == 0 && b->nBufOffset == 0 && b->ov.offset == a->ov.offset + a->nWriteLen;
}
constexpr uint32_t kMaxGatherBytes = 4u << 20;
}  // namespace

void CWriteWrap::StartNextWaiting(WRITE_CONTEXT* ctx, int region, FAILURE_NOTE* fail) {
    while (!Held(ctx) && !ctx->bInFlight[region] && ctx->pWaitHead[region]) {
        IOCP_STRUCT_PARAM* p = ctx->pWaitHead[region];
        ctx->pWaitHead[region] = p->pNext;
        p->pNext = nullptr;
        // Consecutive waiting buffers of the region go out as one write.
        IOCP_STRUCT_PARAM* last = p;
        uint32_t bytes = p->nWriteLen;
        int n = 1;
        while (IOCP_STRUCT_PARAM* q = ctx->pWaitHead[region]) {
            if (n == ZUL_AIO_MAX_SEGMENTS || bytes + q->nWriteLen > kMaxGatherBytes || !gatherable(last, q)) break;
            ctx->pWaitHead[region] = q->pNext;
            q->pNext = nullptr;
            last->pGather = q;
            last = q;
            bytes += q->nWriteLen;
            ++n;
        }
        if (!ctx->pWaitHead[region]) ctx->pWaitTail[region] = nullptr;
        StartWrite(ctx, p, fail);
    }
}

void CWriteWrap::CountWrite(uint32_t len) {
    m_statWrites.fetch_add(1, std::memory_order_relaxed);
    m_statBytes.fetch_add(len, std::memory_order_relaxed);
    // Inclusive upper bounds in bytes: a write of 4096 falls in class 0 and one of 4097 in class
    // 1.
    static const uint32_t tops[WRITE_STATS::kSizeClasses - 1] = {4u << 10, 16u << 10, 64u << 10, 256u << 10, 512u << 10};
    int k = 0;
    while (k < WRITE_STATS::kSizeClasses - 1 && len > tops[k]) ++k;
    m_statBySize[k].fetch_add(1, std::memory_order_relaxed);
}

WRITE_STATS CWriteWrap::Stats() const {
    WRITE_STATS s;
    s.writes = m_statWrites.load(std::memory_order_relaxed);
    s.bytes = m_statBytes.load(std::memory_order_relaxed);
    for (int k = 0; k < WRITE_STATS::kSizeClasses; ++k) s.bySize[k] = m_statBySize[k].load(std::memory_order_relaxed);
    s.completed = m_statCompleted.load(std::memory_order_relaxed);
    s.completedBytes = m_statCompletedBytes.load(std::memory_order_relaxed);
    s.listBusyNs = m_statListBusyNs.load(std::memory_order_relaxed);
    for (const Pool& p : m_pool) {
        s.poolLockTakes += p.LockTakes();
        s.poolMadeBytes += uint64_t(p.MadeNum()) * p.ChunkSize();
        s.poolDesignBytes += uint64_t(p.MaxCount()) * p.ChunkSize();
    }
    return s;
}

void CWriteWrap::CountCompleted(WRITE_CONTEXT* ctx, IOCP_STRUCT_PARAM* p, bool stored, uint32_t bytes) {
    if (stored) {
        m_statCompleted.fetch_add(1, std::memory_order_relaxed);
        m_statCompletedBytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    ctx->nCompleted++;
    if (p->iDataType == VIDEO_DATA) {
        // The video region's writes complete in order: its bytes are on the disk up to here.
        if (!stored) {
            if (int64_t(p->ov.offset) < ctx->nVideoFailedFrom) ctx->nVideoFailedFrom = int64_t(p->ov.offset);
        } else if (int64_t(p->ov.offset) + p->nDataLen > ctx->nVideoDone)
            ctx->nVideoDone = int64_t(p->ov.offset) + p->nDataLen;
    }
    // The stored bytes go to the counter library from the completion thread, once per write and
    // outside the context lock (its table lock is one for the whole process).
    m_oWriteTaskNum++;
    const uint64_t seq = p->nLedgerSeq;
    m_pool[p->iDataType].free(p);
    LedgerDone(ctx, seq, stored);
    ZUL_SetEvent(m_hProgressWake);
}

void CWriteWrap::LedgerDone(WRITE_CONTEXT* ctx, uint64_t seq, bool written) {
    if (seq == 0 || ctx->ledger.empty()) return;
    const uint64_t first = ctx->ledger.front().seq;
    // The distance from the front entry's number is the index: with 7 in front and 3 entries,
    // number 9 is at index 2, while 6 and 10 are outside the ledger and are ignored.
    if (seq < first || seq - first >= ctx->ledger.size()) return;
    WRITE_LEDGER_ENTRY& e = ctx->ledger[size_t(seq - first)];
    // A failed write still counts down; otherwise the entry would block the ones behind it and
    // their waiters for good.
    if (!written) e.failed = true;
    if (e.pending > 0) --e.pending;
    AdvanceLedger(ctx);
}

// Entries leave from the front only, because a snapshot also describes the bytes of earlier tasks.
// If entry 6 completes while 5 has a write pending, nothing moves; when 5 completes both leave,
// and the snapshot of 6 becomes the durable record.
void CWriteWrap::AdvanceLedger(WRITE_CONTEXT* ctx) {
    bool moved = false;
    while (!ctx->ledger.empty() && ctx->ledger.front().pending == 0) {
        WRITE_LEDGER_ENTRY& e = ctx->ledger.front();
        // From a failed entry on, pDurable stays at the last good snapshot. Release marks and
        // signals still pass, so closes and waiting flushes are not held up.
        if (e.failed) ctx->bLedgerBroken = true;
        if (!ctx->bLedgerBroken && e.snapshot) {
            // The replaced record becomes a spare for CopyMirror.
            KeepSpare(ctx, std::move(ctx->pDurable));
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
    // One call after the loop, so that several finished entries share a single note with the
    // newest record.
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
    if (ctx->bNoteRelease) ctx->bReleaseNoted = true;
    ctx->bNoteUrgent = ctx->bNoteRelease = ctx->bDurableUnnoted = false;
    ctx->tLastNote = now;
    ZUL_SetEvent(m_hNoteWake);
}

// Runs under ctxLock once every issued write is counted. The handle is passed on to the close list
// instead of being closed under the lock. A returned context must be passed to Ungate after
// ctxLock is released.
WRITE_CONTEXT* CWriteWrap::FinishClose(WRITE_CONTEXT* ctx, uint32_t* ungateSeq) {
    HandToCloseList(ctx->hFile);
    ctx->hFile = ZUL_AIO_INVALID_FILE;
    ctx->bClosing = false;
    ctx->nIssued = 0;
    ctx->nCompleted = 0;
    // Lock order: ctxLock, then m_slotLock.
    ZUL_Guard g(&m_slotLock);
    return ReleaseSlot(ctx, ungateSeq);
}

WRITE_CONTEXT* CWriteWrap::ReleaseSlot(WRITE_CONTEXT* ctx, uint32_t* ungateSeq) {
    // The oldest other context of the same file goes on once it no longer waits.
    WRITE_CONTEXT* next = nullptr;
    // Contexts of one file go on in the order of their opens: when open 4 is released while 7 and
    // 9 wait, 7 is let go and 9 stays gated until 7 is released. The search needs this context's
    // file name, so it comes before the name is cleared.
    for (int j = 0; j < m_iMaxWrite; ++j) {
        WRITE_CONTEXT& o = m_writeCtx[j];
        if (&o == ctx || !o.bInUse.load() || std::strcmp(o.szFileName, ctx->szFileName) != 0) continue;
        if (!next || o.nOpenSeq.load() < next->nOpenSeq.load()) next = &o;
    }
    // With the number gone, a late open or index result that still carries it no longer matches
    // this slot and is dropped.
    ctx->nOpenSeq = 0;
    ctx->bGated = false;
    ctx->bCloseQueued = false;
    ctx->szFileName[0] = '\0';
    ctx->bInUse = false;
    --m_nOpenFiles;
    if (next && next->bGated.load()) {
        next->bGated = false;
        *ungateSeq = next->nOpenSeq.load();
        return next;
    }
    return nullptr;
}

// Called under ctxLock when something that held the context back is over. If another hold remains,
// no write starts. Waiting writes may all fail at once, so a close can become complete right here.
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
        // The number tells this use of the slot from a later one; the slot may have been released
        // and taken again since the open was asked for.
        if (ctx->nOpenSeq.load() != seq || !ctx->bOpenPending) return;  // closed meanwhile
        // Copied because the open below runs without the lock, and releasing the slot clears the
        // name.
        copy_text(path, sizeof(path), ctx->szFileName);
        copy_text(camera, sizeof(camera), ctx->cameraID);
    }
    const uint64_t t0 = ZUL_GetTimeTick();
    ZUL_AIO_FILE h = ZUL_AIOOpenFile(path);
    uint32_t err = h == ZUL_AIO_INVALID_FILE ? ZUL_GetSystemLastError() : 0;
    // A file that cannot be bound to the completion port would report no completions, so it is
    // treated as a failed open. The error is read before the close, which could change it.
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
        // Checked a second time, because the context may have been closed or reused while the file
        // was being opened.
        if (ctx->nOpenSeq.load() == seq && ctx->bOpenPending) {
            current = true;
            ctx->bOpenPending = false;
            ctx->hFile = h;
            // Set before the context resumes, so that the waiting writes are failed and counted in
            // StartWrite and a pending close can finish.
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
            // The function and its user pointer are read as a pair under the lock, and the call is
            // made outside it.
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
            // Copied before ResumeContext, which may finish a close and clear the file name.
            copy_text(path, sizeof(path), ctx->szFileName);
            copy_text(camera, sizeof(camera), ctx->cameraID);
        }
        // Runs after a failure too: the waiting writes must be failed and counted, or a closing
        // context would never be released.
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

// Lets a context go on after an earlier one of the same file was released. If it was already
// closed and has nothing outstanding, it is released in turn and the loop goes on with the one
// after it, holding one context's lock at a time.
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
