#include "record/memPool.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <thread>

#include "platform/async_io.h"
#include "platform/plat.h"
#include "platform/zullog.h"

namespace {
constexpr uint32_t kPage = 4096;
constexpr uint32_t kSlabBuffers = 16;  // buffers MakeAhead makes at once
constexpr int kDiscardBatch = 64;      // buffers DiscardFree gives back at once, at most
constexpr uint64_t kCountStep = uint64_t(1) << 32;  // a stack word: change count above, record number below
constexpr int kSpinsBeforeYield = 4096;

inline void cpu_relax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}
}  // namespace

Pool::~Pool() { Release(); }

bool Pool::Init(int type, uint32_t chunkSize, int maxCount) {
    Release();
    if (chunkSize < 4 || maxCount < 0) return false;
    m_iType = type;
    m_nChunkSize = chunkSize;
    m_pRecords = new (std::nothrow) IOCP_STRUCT_PARAM[size_t(maxCount) + 1];
    if (!m_pRecords) {
        LOG_ERROR("<%s [%d] %s>,initPool Fail, no memory for %d buffer records, type=%d", maxCount, type);
        return false;
    }
    m_nMax = maxCount;
    const uint64_t span = uint64_t(chunkSize) * uint64_t(maxCount);
    if (span > 0 && span <= uint64_t(SIZE_MAX) / 2) {
        m_pSpan = static_cast<uint8_t*>(ZUL_AIOReserveBuffers(size_t(span)));
        if (m_pSpan) m_nSpanBytes = size_t(span);
    }
    m_nMade = 0;
    m_nFreeMade = 0;
    m_nAllocNo = 0;
    m_nFreeNo = 0;
    m_free.top = 0;
    m_discarded.top = 0;
    m_nAvail.store(maxCount);
    return true;
}

void Pool::Release() {
    {
        ZUL_Guard g(&m_slabLock);
        while (Slab* s = m_pSlabs) {
            m_pSlabs = s->next;
            Unmake(s);
        }
    }
    if (m_pSpan) ZUL_AIOReleaseBuffers(m_pSpan, m_nSpanBytes);
    m_pSpan = nullptr;
    m_nSpanBytes = 0;
    delete[] m_pRecords;
    m_pRecords = nullptr;
    // Nothing is left to hand out until the next Init.
    m_nMax = 0;
    m_nAvail.store(0);
    m_nMade = 0;
    m_nFreeMade = 0;
    m_free.top = 0;
    m_discarded.top = 0;
}

// ---- the free stacks -----------------------------------------------------------------------

void Pool::Push(Stack& s, IOCP_STRUCT_PARAM* p) {
    const uint64_t number = Number(p);
    uint64_t top = s.top.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        p->nFreeBelow.store(uint32_t(top), std::memory_order_relaxed);
        next = ((top & ~uint64_t(0xFFFFFFFFu)) + kCountStep) | number;
    } while (!s.top.compare_exchange_weak(top, next, std::memory_order_release, std::memory_order_relaxed));
}

IOCP_STRUCT_PARAM* Pool::Pop(Stack& s) {
    uint64_t top = s.top.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t number = uint32_t(top);
        if (number == 0) return nullptr;
        IOCP_STRUCT_PARAM* p = &m_pRecords[number - 1];
        // Read while p may already have left and come back: the change count then fails the swap.
        const uint32_t below = p->nFreeBelow.load(std::memory_order_relaxed);
        const uint64_t next = ((top & ~uint64_t(0xFFFFFFFFu)) + kCountStep) | below;
        if (s.top.compare_exchange_weak(top, next, std::memory_order_acquire, std::memory_order_acquire)) return p;
    }
}

// ---- making --------------------------------------------------------------------------------

Pool::Slab* Pool::Make(uint32_t count, bool touch) {
    Slab* s = new (std::nothrow) Slab;
    if (s) {
        s->bytes = size_t(m_nChunkSize) * count;
        s->mem = static_cast<uint8_t*>(plat_page_alloc(s->bytes));
    }
    if (!s || !s->mem) {
        LOG_ERROR("<%s [%d] %s>,pBuff->InitBuffSize Failed m_nChunkSize=%d count=%u ,type=%d", int(m_nChunkSize), count,
                  m_iType);
        delete s;
        return nullptr;
    }
    if (touch) {
        // Fault the pages in here rather than in the first hand-over that fills a buffer.
        volatile uint8_t* v = s->mem;
        for (size_t at = 0; at < s->bytes; at += kPage) v[at] = 0;
    }
    return s;
}

void Pool::Adopt(Slab* s) {
    ZUL_Guard g(&m_slabLock);
    m_nLockTakes.fetch_add(1, std::memory_order_relaxed);
    s->next = m_pSlabs;
    m_pSlabs = s;
}

void Pool::Unmake(Slab* s) {
    plat_page_free(s->mem, s->bytes);
    delete s;
}

bool Pool::Claim(uint32_t count, uint32_t* first) {
    uint32_t made = m_nMade.load(std::memory_order_relaxed);
    do {
        if (uint64_t(made) + count > uint64_t(m_nMax)) return false;
    } while (!m_nMade.compare_exchange_weak(made, made + count, std::memory_order_relaxed));
    *first = made;
    return true;
}

void Pool::Furnish(uint32_t i, uint8_t* mem) {
    IOCP_STRUCT_PARAM* p = &m_pRecords[i];
    p->pBuf = m_pSpan ? m_pSpan + size_t(i) * m_nChunkSize : mem;
    p->nBufSize = m_nChunkSize;
    p->pWriteContext = nullptr;
}

void Pool::HandOut(IOCP_STRUCT_PARAM* p) {
    p->pNext = nullptr;
    p->pGather = nullptr;
    p->pWriteContext = nullptr;
    p->iDataType = m_iType;
}

// ---- taking and returning ------------------------------------------------------------------

IOCP_STRUCT_PARAM* Pool::alloc() {
    IOCP_STRUCT_PARAM* p = nullptr;
    return TakeN(1, &p) ? p : nullptr;
}

bool Pool::TakeN(uint32_t n, IOCP_STRUCT_PARAM** out) {
    if (n == 0) return true;
    // The reservation makes the take all or nothing: n of the buffers free or not made yet are
    // this take's from here on.
    int avail = m_nAvail.load(std::memory_order_relaxed);
    do {
        if (int64_t(n) > int64_t(avail)) return false;
    } while (!m_nAvail.compare_exchange_weak(avail, avail - int(n), std::memory_order_acquire,
                                             std::memory_order_relaxed));
    if (avail - int(n) == 0)
        LOG_WARN(
            "<%s [%d] %s>,alloc buf reach m_nMax=%u, may the disk write speed low, m_nUsedNum=%u, type=%d( 0 "
            "video, 1 addition, 2 ifram_info)",
            unsigned(m_nMax), unsigned(m_nMax), m_iType);
    for (uint32_t i = 0; i < n; ++i) {
        IOCP_STRUCT_PARAM* p = nullptr;
        for (int spins = 0; !p;) {
            p = Pop(m_free);
            if (!p) p = Pop(m_discarded);
            if (p) {
                m_nFreeMade.fetch_sub(1, std::memory_order_relaxed);
                break;
            }
            uint32_t at = 0;
            if (Claim(1, &at)) {
                // Made here: carved from the span (nothing is mapped), else mapped now.
                uint8_t* mem = nullptr;
                if (!m_pSpan) {
                    Slab* s = Make(1, false);
                    if (!s) {
                        // Out of memory: the record stays unmade for ever, what was taken goes back.
                        for (uint32_t k = 0; k < i; ++k) free(out[k]);
                        m_nAvail.fetch_add(int(n - i) - 1, std::memory_order_release);
                        return false;
                    }
                    Adopt(s);
                    mem = s->mem;
                }
                Furnish(at, mem);
                p = &m_pRecords[at];
                break;
            }
            // Every buffer is made and none is in a stack: one is on its way into one (just
            // made ahead, or back from having its pages given back), there within a few
            // instructions unless its thread lost its processor. A short spin first: giving the
            // processor up puts this thread behind every other runnable one.
            if (++spins < kSpinsBeforeYield)
                cpu_relax();
            else
                std::this_thread::yield();
        }
        HandOut(p);
        out[i] = p;
    }
    m_nAllocNo.fetch_add(int(n), std::memory_order_relaxed);
    return true;
}

void Pool::free(IOCP_STRUCT_PARAM* p) {
    if (!p) return;
    p->pWriteContext = nullptr;
    m_nFreeMade.fetch_add(1, std::memory_order_relaxed);
    Push(m_free, p);
    // Counted after it is in the stack, so that a take that counts it finds it.
    m_nAvail.fetch_add(1, std::memory_order_release);
    m_nFreeNo.fetch_add(1, std::memory_order_relaxed);
    if (m_nWaiters.load() > 0) {
        std::lock_guard<std::mutex> w(m_waitLock);
        m_waitCv.notify_all();
    }
}

int Pool::MakeAhead(int target, int most) {
    int made = 0;
    while (made < most) {
        int want = target - FreeMade();
        if (want > most - made) want = most - made;
        uint32_t first = m_nMade.load(std::memory_order_relaxed);
        const int left = m_nMax - int(first);
        if (want > left) want = left;
        if (want > int(kSlabBuffers)) want = int(kSlabBuffers);
        if (want <= 0) return made;
        const uint32_t k = uint32_t(want);
        uint8_t* mem = nullptr;
        Slab* slab = nullptr;
        if (m_pSpan) {
            // The next buffers get their pages while takers may still carve them for themselves
            // (their contents are left alone); then each is claimed and put in the free stack at
            // once, unless a taker was first, so that no take waits for a buffer on its way.
            ZUL_AIOPrepareBuffers(m_pSpan + size_t(first) * m_nChunkSize, size_t(k) * m_nChunkSize);
            const uint32_t end = first + k;
            uint32_t at = first;
            while (at < end) {
                if (!m_nMade.compare_exchange_strong(at, at + 1, std::memory_order_relaxed)) {
                    if (at >= end) break;  // takers made the rest meanwhile (at is where they are)
                    continue;
                }
                Furnish(at, nullptr);
                m_nFreeMade.fetch_add(1, std::memory_order_relaxed);
                Push(m_free, &m_pRecords[at]);
                ++made;
                ++at;
            }
            continue;
        } else {
            // Made without claiming first, so that takers meanwhile still find every buffer not
            // made yet available (they make their own).
            slab = Make(k, true);
            if (!slab) return made;
            if (!Claim(k, &first)) {
                Unmake(slab);  // takers made some meanwhile: again with what is left
                continue;
            }
            Adopt(slab);
            mem = slab->mem;
        }
        for (uint32_t j = 0; j < k; ++j) {
            Furnish(first + j, mem ? mem + size_t(j) * m_nChunkSize : nullptr);
            m_nFreeMade.fetch_add(1, std::memory_order_relaxed);
            Push(m_free, &m_pRecords[first + j]);
        }
        made += int(k);
    }
    return made;
}

int Pool::DiscardFree(int most) {
    if (most > kDiscardBatch) most = kDiscardBatch;
    IOCP_STRUCT_PARAM* got[kDiscardBatch];
    int n = 0;
    while (n < most) {
        IOCP_STRUCT_PARAM* p = Pop(m_free);
        if (!p) break;
        got[n++] = p;
    }
    if (n == 0) return 0;
    // Neighbouring buffers go in one call: each call makes every processor running a thread of
    // the process drop its address translations.
    uint8_t* run[kDiscardBatch];
    for (int i = 0; i < n; ++i) run[i] = got[i]->pBuf;
    std::sort(run, run + n);
    bool given = true;
    for (int i = 0; i < n;) {
        int j = i + 1;
        while (j < n && run[j] == run[j - 1] + m_nChunkSize) ++j;
        given = ZUL_AIODiscardBuffers(run[i], size_t(m_nChunkSize) * size_t(j - i)) && given;
        i = j;
    }
    // The system keeps the pages: the buffers go back as they were, and nothing more is tried.
    for (int i = 0; i < n; ++i) Push(given ? m_discarded : m_free, got[i]);
    return given ? n : 0;
}

bool Pool::CanSupply(uint32_t n) const {
    return n == 0 || int64_t(n) <= int64_t(m_nAvail.load(std::memory_order_relaxed));
}

void Pool::WaitFor(uint32_t n, uint32_t timeoutMs) {
    if (timeoutMs == 0 || CanSupply(n)) return;
    std::unique_lock<std::mutex> w(m_waitLock);
    ++m_nWaiters;
    m_waitCv.wait_for(w, std::chrono::milliseconds(timeoutMs), [&] { return CanSupply(n); });
    --m_nWaiters;
}
