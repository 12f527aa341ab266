// Fixed-size pools of page-aligned write buffers for the asynchronous writer. Buffers are made
// up to the pool's maximum count and are kept (never freed) while the pool lives. They are made
// outside the pool lock: ahead of demand by MakeAhead (the writer's pool thread, which also
// touches their pages), or by a taker that finds none free. Making a buffer maps fresh pages,
// which can take milliseconds when many threads do it at once; under the lock it held up every
// other taker and every returning write. Where the platform reserves address space, the pool's
// whole span is reserved at Init and buffers are carved from it: no mapping call while the pool
// grows (each one stalls the page faults of every thread of the process).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/async_io.h"
#include "platform/zul.h"

struct WRITE_CONTEXT;

// One pooled buffer and the overlapped record of its write.
struct IOCP_STRUCT_PARAM {
    ZUL_AIO_OVERLAPPED ov;  // ov.user points back at this record
    uint8_t* pBuf = nullptr;
    uint32_t nBufSize = 0;
    WRITE_CONTEXT* pWriteContext = nullptr;  // the file the buffer is staged for
    int iDataType = 0;
    // The write as issued: nWriteLen bytes (nDataLen staged ones rounded up to whole sectors)
    // from pBuf + nBufOffset at ov.offset.
    uint32_t nDataLen = 0;
    uint32_t nWriteLen = 0;
    uint32_t nBufOffset = 0;
    uint64_t nLedgerSeq = 0;  // the write task of its file the buffer belongs to
    IOCP_STRUCT_PARAM* pNext = nullptr;  // free list, or the context's queue of waiting writes
    // The next buffer written by the same gathered write (its bytes follow these on the disk).
    IOCP_STRUCT_PARAM* pGather = nullptr;
};

class Pool {
public:
    Pool() = default;
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // type: the region the pool serves (messages only); chunkSize: bytes per buffer (at least 4);
    // maxCount: most buffers it will make.
    bool Init(int type, uint32_t chunkSize, int maxCount);
    // Frees every buffer made. Only when none is handed out.
    void Release();

    // A buffer, or null when every one of the maximum count is handed out (or memory ran out).
    IOCP_STRUCT_PARAM* alloc();
    // n buffers into out[0..n), all or none: false (nothing taken) when they cannot all be had.
    // Buffers not yet made are made by the caller, outside the pool lock.
    bool TakeN(uint32_t n, IOCP_STRUCT_PARAM** out);
    // Makes buffers a slab at a time (one mapping for several), outside the pool lock and with
    // their pages touched, until `target` made buffers are free, the maximum count is made or
    // `most` were made by this call. Returns how many it made.
    int MakeAhead(int target, int most);
    // Made buffers free now, and buffers handed out or being made (atomic reads).
    int FreeMade() const { return m_nFreeMade.load(std::memory_order_relaxed); }
    int InUse() const { return m_nMax - m_nAvail.load(std::memory_order_relaxed); }
    // True when fewer than target made buffers are free and more may be made.
    bool WantsMaking(int target) const {
        const int free = FreeMade();
        return free < target && m_nAvail.load(std::memory_order_relaxed) > free;
    }
    void free(IOCP_STRUCT_PARAM* p);
    // Gives the pages of at most `most` free buffers back to the system (outside the pool lock:
    // buffers may come back meanwhile), for a pool about to be released: freeing the pages of
    // a large pool takes the system a while, which a shutdown spends while its last writes are
    // still on their way. The buffers stay free and usable. Returns how many it gave back.
    int DiscardFree(int most);
    // True when n more buffers could be handed out now; n = 0 always can. Reads one atomic
    // count, without the pool lock.
    bool CanSupply(uint32_t n) const;
    // Waits at most timeoutMs until a buffer comes back (or at once when n are free now).
    void WaitFor(uint32_t n, uint32_t timeoutMs);

    uint32_t ChunkSize() const { return m_nChunkSize; }
    // Buffers made so far (never more than the maximum count; one atomic read).
    int MadeNum() const { return m_nMadeNum.load(std::memory_order_relaxed); }
    int MaxCount() const { return m_nMax; }
    int UsedNum();
    int AllocNo();
    int FreeNo();
    // Times the pool lock was taken (benchmarks).
    uint64_t LockTakes() const { return m_nLockTakes.load(std::memory_order_relaxed); }

private:
    // The pool lock, counted.
    void Lock() ACQUIRE(m_lock) {
        m_lock.Lock();
        m_nLockTakes.fetch_add(1, std::memory_order_relaxed);
    }
    void Unlock() RELEASE(m_lock) { m_lock.Unlock(); }
    struct SCOPED_CAPABILITY Held {
        explicit Held(Pool* p) ACQUIRE(p->m_lock) : pool(p) { pool->Lock(); }
        ~Held() RELEASE() { pool->Unlock(); }
        Pool* pool;
    };
    // count buffers made together in one mapping, freed together when the pool is released.
    struct Slab {
        uint8_t* mem = nullptr;
        size_t bytes = 0;
        IOCP_STRUCT_PARAM* params = nullptr;
        uint32_t count = 0;
        Slab* next = nullptr;
    };
    // A new slab (no lock held); null when memory ran out. touch: fault its pages in now.
    Slab* Make(uint32_t count, bool touch);
    // The next count buffers of the span, their records ready (no lock needed).
    IOCP_STRUCT_PARAM* Carve(uint32_t count);
    static void Unmake(Slab* s);
    // Records a made slab among the pool's (lock held).
    void Adopt(Slab* s) {
        s->next = m_pSlabs;
        m_pSlabs = s;
    }
    // Records a made slab and puts its buffers in the free list (lock held).
    void AdoptFree(Slab* s);
    void HandOut(IOCP_STRUCT_PARAM* p);  // lock held
    void FreeLocked(IOCP_STRUCT_PARAM* p);
    void Publish() {  // lock held
        m_nAvail.store(m_nMax - m_nUsedNum);
        m_nFreeMade.store(m_nFreeNum, std::memory_order_relaxed);
        m_nMadeNum.store(m_nMax - m_iLeftBufNum, std::memory_order_relaxed);
    }

    uint32_t m_nChunkSize = 0;
    int m_nMax = 0;
    // Address space for every buffer the pool may make, reserved at Init where the platform
    // does: buffers are carved from it in order, so making one allocates and maps nothing.
    uint8_t* m_pSpan = nullptr;
    size_t m_nSpanBytes = 0;
    IOCP_STRUCT_PARAM* m_pSpanParams = nullptr;  // the records of the span's buffers, in order
    std::atomic<uint32_t> m_nCarved{0};          // buffers of the span made so far
    int m_iLeftBufNum = 0;  // buffers still to be made
    int m_nFreeNum = 0;     // in the free list
    IOCP_STRUCT_PARAM* m_pFreeList = nullptr;
    IOCP_STRUCT_PARAM* m_pDiscarded = nullptr;  // free buffers whose pages were given back (counted in m_nFreeNum)
    Slab* m_pSlabs = nullptr;
    int m_nUsedNum = 0;
    int allocNo = 0;  // hand-outs and returns, for messages
    int freeNo = 0;
    int m_iType = 0;
    std::atomic<int> m_nAvail{0};  // m_nMax - m_nUsedNum, for lock-free checks
    std::atomic<int> m_nFreeMade{0};  // m_nFreeNum, for lock-free checks
    std::atomic<int> m_nMadeNum{0};   // m_nMax - m_iLeftBufNum, for figures
    ZUL_Mutex m_lock;
    std::atomic<uint64_t> m_nLockTakes{0};
    // Signalled when a buffer comes back, for the bounded waits of the hand-over.
    std::mutex m_waitLock;
    std::condition_variable m_waitCv;
    std::atomic<int> m_nWaiters{0};
};
