#include "record/memPool.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "platform/async_io.h"
#include "platform/plat.h"
#include "platform/zullog.h"

namespace {
constexpr uint32_t kPage = 4096;
constexpr uint32_t kSlabBuffers = 16;  // buffers MakeAhead maps at once
constexpr int kDiscardBatch = 64;      // buffers DiscardFree gives back at once, at most
}

Pool::~Pool() { Release(); }

bool Pool::Init(int type, uint32_t chunkSize, int maxCount) {
    Release();
    if (chunkSize < 4 || maxCount < 0) return false;
    Held g(this);
    m_iType = type;
    m_nChunkSize = chunkSize;
    m_nMax = maxCount;
    m_iLeftBufNum = maxCount;
    m_nFreeNum = 0;
    m_nUsedNum = 0;
    allocNo = 0;
    freeNo = 0;
    m_nCarved = 0;
    const uint64_t span = uint64_t(chunkSize) * uint64_t(maxCount);
    if (span > 0 && span <= uint64_t(SIZE_MAX) / 2) {
        m_pSpan = static_cast<uint8_t*>(ZUL_AIOReserveBuffers(size_t(span)));
        if (m_pSpan) m_pSpanParams = new (std::nothrow) IOCP_STRUCT_PARAM[size_t(maxCount)];
        if (m_pSpan && !m_pSpanParams) {
            ZUL_AIOReleaseBuffers(m_pSpan, size_t(span));
            m_pSpan = nullptr;
        }
        if (m_pSpan) m_nSpanBytes = size_t(span);
    }
    Publish();
    return true;
}

void Pool::Release() {
    Held g(this);
    while (Slab* s = m_pSlabs) {
        m_pSlabs = s->next;
        Unmake(s);
    }
    if (m_pSpan) ZUL_AIOReleaseBuffers(m_pSpan, m_nSpanBytes);
    delete[] m_pSpanParams;
    m_pSpanParams = nullptr;
    m_pSpan = nullptr;
    m_nSpanBytes = 0;
    m_nCarved = 0;
    m_pFreeList = nullptr;
    m_pDiscarded = nullptr;
    m_iLeftBufNum = m_nMax;
    m_nFreeNum = 0;
    m_nUsedNum = 0;
    Publish();
}

Pool::Slab* Pool::Make(uint32_t count, bool touch) {
    Slab* s = new (std::nothrow) Slab;
    if (s) s->params = new (std::nothrow) IOCP_STRUCT_PARAM[count];
    if (s && s->params) {
        s->bytes = size_t(m_nChunkSize) * count;
        s->mem = static_cast<uint8_t*>(plat_page_alloc(s->bytes));
    }
    if (!s || !s->mem) {
        LOG_ERROR("<%s [%d] %s>,pBuff->InitBuffSize Failed m_nChunkSize=%d count=%u ,type=%d", int(m_nChunkSize), count,
                  m_iType);
        if (s) delete[] s->params;
        delete s;
        return nullptr;
    }
    if (touch) {
        // Fault the pages in here rather than in the first hand-over that fills a buffer.
        volatile uint8_t* v = s->mem;
        for (size_t at = 0; at < s->bytes; at += kPage) v[at] = 0;
    }
    s->count = count;
    for (uint32_t i = 0; i < count; ++i) {
        s->params[i].pBuf = s->mem + size_t(m_nChunkSize) * i;
        s->params[i].nBufSize = m_nChunkSize;
    }
    return s;
}

void Pool::AdoptFree(Slab* s) {
    Adopt(s);
    for (uint32_t i = 0; i < s->count; ++i) {
        IOCP_STRUCT_PARAM* p = &s->params[i];
        p->pWriteContext = nullptr;
        p->pNext = m_pFreeList;
        m_pFreeList = p;
    }
    m_nFreeNum += int(s->count);
    Publish();
}

IOCP_STRUCT_PARAM* Pool::Carve(uint32_t count) {
    // Callers carve only buffers counted off m_iLeftBufNum, so the span always has room.
    const uint32_t at = m_nCarved.fetch_add(count);
    IOCP_STRUCT_PARAM* ps = m_pSpanParams + at;
    for (uint32_t i = 0; i < count; ++i) {
        ps[i].pBuf = m_pSpan + size_t(at + i) * m_nChunkSize;
        ps[i].nBufSize = m_nChunkSize;
    }
    return ps;
}

void Pool::Unmake(Slab* s) {
    plat_page_free(s->mem, s->bytes);
    delete[] s->params;
    delete s;
}

void Pool::HandOut(IOCP_STRUCT_PARAM* p) {
    p->pNext = nullptr;
    p->pGather = nullptr;
    p->pWriteContext = nullptr;
    p->iDataType = m_iType;
    ++allocNo;
}

IOCP_STRUCT_PARAM* Pool::alloc() {
    IOCP_STRUCT_PARAM* p = nullptr;
    return TakeN(1, &p) ? p : nullptr;
}

bool Pool::TakeN(uint32_t n, IOCP_STRUCT_PARAM** out) {
    if (n == 0) return true;
    if (!CanSupply(n)) return false;
    uint32_t fromList = 0, toMake = 0;
    {
        Held g(this);
        if (int64_t(n) > int64_t(m_nFreeNum) + int64_t(m_iLeftBufNum)) return false;
        while (fromList < n && (m_pFreeList || m_pDiscarded)) {
            IOCP_STRUCT_PARAM*& head = m_pFreeList ? m_pFreeList : m_pDiscarded;
            IOCP_STRUCT_PARAM* p = head;
            head = p->pNext;
            --m_nFreeNum;
            HandOut(p);
            out[fromList++] = p;
        }
        toMake = n - fromList;
        m_iLeftBufNum -= int(toMake);
        m_nUsedNum += int(n);
        Publish();
        if (m_nUsedNum == m_nMax)
            LOG_WARN(
                "<%s [%d] %s>,alloc buf reach m_nMax=%u, may the disk write speed low, m_nUsedNum=%u, type=%d( 0 "
                "video, 1 addition, 2 ifram_info)",
                unsigned(m_nMax), unsigned(m_nUsedNum), m_iType);
    }
    if (toMake == 0) return true;
    if (m_pSpan) {
        // Carved from the span: nothing is allocated or mapped.
        IOCP_STRUCT_PARAM* ps = Carve(toMake);
        Held g(this);
        for (uint32_t i = 0; i < toMake; ++i) {
            HandOut(&ps[i]);
            out[fromList + i] = &ps[i];
        }
        return true;
    }
    // The rest is made here, outside the lock; they count as handed out already.
    Slab* slab = Make(toMake, false);
    Held g(this);
    if (slab) {
        Adopt(slab);
        for (uint32_t i = 0; i < toMake; ++i) {
            HandOut(&slab->params[i]);
            out[fromList + i] = &slab->params[i];
        }
        return true;
    }
    // Out of memory: what was taken goes back.
    m_iLeftBufNum += int(toMake);
    m_nUsedNum -= int(toMake);
    for (uint32_t i = 0; i < fromList; ++i) FreeLocked(out[i]);
    Publish();
    return false;
}

int Pool::MakeAhead(int target, int most) {
    int made = 0;
    while (made < most) {
        uint32_t k = 0;
        {
            Held g(this);
            int want = target - m_nFreeNum;
            if (want > most - made) want = most - made;
            if (want <= 0 || m_iLeftBufNum <= 0) return made;
            k = uint32_t(want < m_iLeftBufNum ? want : m_iLeftBufNum);
            if (k > kSlabBuffers) k = kSlabBuffers;
        }
        if (m_pSpan) {
            // The span's next buffers get their pages now, while takers may still carve them
            // for themselves (their contents are left alone); then they are carved here unless
            // a taker has made the last ones meanwhile.
            const uint32_t next = m_nCarved.load();
            if (uint64_t(next) + k <= uint64_t(m_nMax))
                ZUL_AIOPrepareBuffers(m_pSpan + size_t(next) * m_nChunkSize, size_t(k) * m_nChunkSize);
            Held g(this);
            if (m_iLeftBufNum < int(k)) continue;  // takers made some meanwhile: again with what is left
            m_iLeftBufNum -= int(k);
            IOCP_STRUCT_PARAM* ps = Carve(k);
            for (uint32_t i = 0; i < k; ++i) {
                ps[i].pWriteContext = nullptr;
                ps[i].pNext = m_pFreeList;
                m_pFreeList = &ps[i];
            }
            m_nFreeNum += int(k);
            Publish();
            made += int(k);
            continue;
        }
        // Made without reserving them first, so that takers meanwhile still find every buffer
        // not made yet available (they make their own).
        Slab* slab = Make(k, true);
        if (!slab) return made;
        bool fits = false;
        {
            Held g(this);
            fits = m_iLeftBufNum >= int(k);
            if (fits) {
                m_iLeftBufNum -= int(k);
                AdoptFree(slab);
            }
        }
        if (!fits) {
            // Takers made some of them meanwhile: try again with what is left.
            Unmake(slab);
            continue;
        }
        made += int(k);
    }
    return made;
}

void Pool::FreeLocked(IOCP_STRUCT_PARAM* p) {
    p->pWriteContext = nullptr;
    p->pNext = m_pFreeList;
    m_pFreeList = p;
    ++m_nFreeNum;
    --m_nUsedNum;
    ++freeNo;
}

void Pool::free(IOCP_STRUCT_PARAM* p) {
    if (!p) return;
    {
        Held g(this);
        FreeLocked(p);
        Publish();
    }
    if (m_nWaiters.load() > 0) {
        std::lock_guard<std::mutex> w(m_waitLock);
        m_waitCv.notify_all();
    }
}

int Pool::DiscardFree(int most) {
    IOCP_STRUCT_PARAM* list = nullptr;
    IOCP_STRUCT_PARAM* last = nullptr;
    int n = 0;
    {
        Held g(this);
        while (m_pFreeList && n < most && n < kDiscardBatch) {
            IOCP_STRUCT_PARAM* p = m_pFreeList;
            m_pFreeList = p->pNext;
            p->pNext = list;
            if (!list) last = p;
            list = p;
            ++n;
        }
    }
    if (!list) return 0;
    // Neighbouring buffers go in one call: each call makes every processor running a thread of
    // the process drop its address translations.
    uint8_t* run[kDiscardBatch];
    int k = 0;
    for (IOCP_STRUCT_PARAM* p = list; p && k < kDiscardBatch; p = p->pNext) run[k++] = p->pBuf;
    std::sort(run, run + k);
    bool given = true;
    for (int i = 0; i < k;) {
        int j = i + 1;
        while (j < k && run[j] == run[j - 1] + m_nChunkSize) ++j;
        given = ZUL_AIODiscardBuffers(run[i], size_t(m_nChunkSize) * size_t(j - i)) && given;
        i = j;
    }
    Held g(this);
    if (given) {
        last->pNext = m_pDiscarded;
        m_pDiscarded = list;
        return n;
    }
    // The system keeps the pages: the buffers go back as they were, and nothing more is tried.
    last->pNext = m_pFreeList;
    m_pFreeList = list;
    return 0;
}

bool Pool::CanSupply(uint32_t n) const { return n == 0 || int64_t(n) <= int64_t(m_nAvail.load()); }

void Pool::WaitFor(uint32_t n, uint32_t timeoutMs) {
    if (timeoutMs == 0 || CanSupply(n)) return;
    std::unique_lock<std::mutex> w(m_waitLock);
    ++m_nWaiters;
    m_waitCv.wait_for(w, std::chrono::milliseconds(timeoutMs), [&] { return CanSupply(n); });
    --m_nWaiters;
}

int Pool::UsedNum() {
    Held g(this);
    return m_nUsedNum;
}

int Pool::AllocNo() {
    Held g(this);
    return allocNo;
}

int Pool::FreeNo() {
    Held g(this);
    return freeNo;
}
