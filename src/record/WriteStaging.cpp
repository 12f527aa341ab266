// The writer's staging: hand-overs placed in the regions' pooled buffers, all or nothing.
#include "record/WriteStaging.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/plat.h"
#include "platform/zulcounter.h"
#include "platform/zullog.h"
#include "record/WriteWrapDetail.h"

using namespace write_detail;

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

bool CWriteWrap::TablesFresh(const WRITE_CONTEXT* ctx) const {
    for (int r : {IFRAME_INFO, INTELL_INFO}) {
        const WRITE_SLOT& s = ctx->fileObj[r];
        if (s.pParam && s.nFill > s.nBase) return true;
    }
    return false;
}

bool CWriteWrap::TablesDue(const WRITE_CONTEXT* ctx, int64_t now) const {
    if (now - ctx->tTablesFirst >= WRITE_STAGING_SECONDS || now < ctx->tTablesFirst) return true;
    if (!ctx->bIndexBound) return false;
    // The refresh period is up: the next task carries the entries the refresh will publish
    // (once per period: the note follows when that task has completed).
    auto up = [now](int64_t t) { return now - t >= WRITE_INDEX_NOTE_SECONDS || now < t; };
    return up(ctx->tLastNote.load(std::memory_order_relaxed)) && up(ctx->tTablesSent);
}

bool CWriteWrap::Aged(const WRITE_CONTEXT* ctx, int64_t now) const {
    if (TablesFresh(ctx) && (now - ctx->tTablesFirst >= WRITE_STAGING_SECONDS || now < ctx->tTablesFirst)) return true;
    if (now - ctx->tFirstData < WRITE_STAGING_SECONDS) return false;
    for (int r : {VIDEO_DATA, SOURCE_DATA})
        if (ctx->fileObj[r].pParam) return true;
    return false;
}

bool CWriteWrap::AttachBuffer(WRITE_CONTEXT* ctx, int datatype, int64_t now, IOCP_STRUCT_PARAM* reserved) {
    IOCP_STRUCT_PARAM* p = reserved ? reserved : m_pool[datatype].alloc();
    if (!p) return false;
    const bool wasEmpty = !ctx->fileObj[VIDEO_DATA].pParam && !ctx->fileObj[SOURCE_DATA].pParam;
    if (is_table_region(datatype) && !ctx->fileObj[IFRAME_INFO].pParam && !ctx->fileObj[INTELL_INFO].pParam)
        ctx->tTablesFirst = now;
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
    s.nBase = s.nFill;
    if (wasEmpty && !is_table_region(datatype)) ctx->tFirstData = now;
    return true;
}

void staging_needs(const STAGING_STATE& state, const uint32_t chunk[WRITE_REGION_NUM], const WRITE_PIECE* pieces,
                   int count, bool aged, uint32_t need[WRITE_REGION_NUM]) {
    // The staging below, with fills only: which buffers it will ask for.
    bool has[WRITE_REGION_NUM];
    uint32_t fill[WRITE_REGION_NUM], carry[WRITE_REGION_NUM];
    bool headerPending = state.headerPending;
    bool any = false;
    for (int r = 0; r < WRITE_REGION_NUM; ++r) {
        need[r] = 0;
        has[r] = state.attached[r];
        fill[r] = state.fill[r];
        carry[r] = state.carry[r];
        any = any || has[r];
    }
    auto queue_all = [&](bool tables) {
        for (int r = 0; r < WRITE_REGION_NUM; ++r)
            if (has[r] && (tables || !is_table_region(r))) {
                carry[r] = fill[r] % state.sectorSize;
                has[r] = false;
                fill[r] = 0;
            }
    };
    auto attach = [&](int r) {
        ++need[r];
        has[r] = true;
        if (r == VIDEO_DATA && headerPending) {
            fill[r] = state.headerLen;
            headerPending = false;
        } else {
            fill[r] = carry[r];
            carry[r] = 0;
        }
    };
    if (aged && any) queue_all(true);
    for (int i = 0; i < count; ++i) {
        const int r = pieces[i].region;
        uint32_t left = pieces[i].len;
        if (left == 0) continue;
        const uint32_t bs = chunk[r];
        if (!has[r]) attach(r);
        while (fill[r] + left > bs) {
            left -= bs - fill[r];
            fill[r] = bs;
            queue_all(state.tablesDue || is_table_region(r));
            attach(r);
        }
        fill[r] += left;
    }
}

void CWriteWrap::CountNeeds(const WRITE_CONTEXT* ctx, const WRITE_PIECE* pieces, int count, bool aged,
                            bool tablesDue, uint32_t need[WRITE_REGION_NUM]) const {
    STAGING_STATE st;
    uint32_t chunk[WRITE_REGION_NUM];
    for (int r = 0; r < WRITE_REGION_NUM; ++r) {
        st.attached[r] = ctx->fileObj[r].pParam != nullptr;
        st.fill[r] = ctx->fileObj[r].nFill;
        st.carry[r] = ctx->nCarryLen[r];
        chunk[r] = m_pool[r].ChunkSize();
    }
    st.headerPending = !ctx->bHeaderStaged;
    st.headerLen = ctx->nHeaderLen;
    st.sectorSize = ctx->nSectorSize;
    st.tablesDue = tablesDue;
    staging_needs(st, chunk, pieces, count, aged, need);
}

void CWriteWrap::ApplyMirror(WRITE_CONTEXT* ctx, const WRITE_MIRROR_UPDATE& u) {
    if (!ctx->bIndexBound || !ctx->pMirror || !u.record) return;
    IDX_RECORD& m = *ctx->pMirror;
    std::memcpy(&m.fileRec, &u.record->fileRec, sizeof(m.fileRec));
    uint32_t to = u.segTo < MAX_SEGMENTS_PER_FILE ? u.segTo : MAX_SEGMENTS_PER_FILE - 1;
    for (uint32_t i = u.segFrom; i <= to; ++i) m.segRec[i] = u.record->segRec[i];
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
        const bool aged = Aged(ctx, now);
        const bool tablesDue = TablesDue(ctx, now);
        uint32_t need[WRITE_REGION_NUM];
        CountNeeds(ctx, pieces, count, aged, tablesDue, need);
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

        for (int r = 0; r < WRITE_REGION_NUM; ++r)
            if (need[r]) MaybeMakeAhead(r);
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
                QueueStaged(ctx, 0, 0, now, nullptr, tablesDue || is_table_region(r));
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
