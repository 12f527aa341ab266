// Fixed-size pools of page-aligned write buffers for the asynchronous writer. Buffers are made
// up to the pool's maximum count and are kept (never freed) while the pool lives. They are made
// ahead of demand by MakeAhead (the writer's pool thread, which also touches their pages), or by
// a taker that finds none free. Where the platform reserves address space, the pool's whole span
// is reserved at Init and buffers are carved from it: no mapping call while the pool grows (each
// one stalls the page faults of every thread of the process).
//
// Taking and returning buffers takes no lock: the free buffers are a stack of record numbers
// changed by compare-and-swap (with a change count against a record leaving and coming back
// between a look and a swap), and a take first reserves its count from one atomic counter, so
// that it is all or nothing. Cameras and completion threads meet here all the time; with a lock,
// a camera thread that found it held slept, and then waited for a processor behind hundreds of
// others. The records of every buffer the pool may make are allocated at Init.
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
    IOCP_STRUCT_PARAM* pNext = nullptr;  // the context's queue of waiting writes
    // The next buffer written by the same gathered write (its bytes follow these on the disk).
    IOCP_STRUCT_PARAM* pGather = nullptr;
    // While free: the number (index + 1) of the record below it in its free stack, 0 at the bottom.
    std::atomic<uint32_t> nFreeBelow{0};
};

class Pool {
public:
    Pool() = default;
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // type: the region the pool serves (messages only); chunkSize: bytes per buffer (at least 4);
    // maxCount: most buffers it will make. Not while the pool is in use.
    bool Init(int type, uint32_t chunkSize, int maxCount);
    // Frees every buffer made. Only when none is handed out and nobody uses the pool.
    void Release();

    // A buffer, or null when every one of the maximum count is handed out (or memory ran out).
    IOCP_STRUCT_PARAM* alloc();
    // n buffers into out[0..n), all or none: false (nothing taken) when they cannot all be had.
    // Buffers not yet made are made by the caller.
    bool TakeN(uint32_t n, IOCP_STRUCT_PARAM** out);
    // Makes buffers a slab at a time (one mapping for several), with their pages touched, until
    // `target` made buffers are free, the maximum count is made or `most` were made by this
    // call. Returns how many it made. One caller at a time.
    int MakeAhead(int target, int most);
    // Made buffers free now, and buffers handed out (atomic reads).
    int FreeMade() const { return m_nFreeMade.load(std::memory_order_relaxed); }
    int InUse() const { return m_nMax - m_nAvail.load(std::memory_order_relaxed); }
    // True when fewer than target made buffers are free and more may be made.
    bool WantsMaking(int target) const {
        return FreeMade() < target && int(m_nMade.load(std::memory_order_relaxed)) < m_nMax;
    }
    void free(IOCP_STRUCT_PARAM* p);
    // Gives the pages of at most `most` free buffers back to the system (buffers may come back
    // meanwhile), for a pool about to be released: freeing the pages of a large pool takes the
    // system a while, which a shutdown spends while its last writes are still on their way. The
    // buffers stay free and usable. Returns how many it gave back. One caller at a time.
    int DiscardFree(int most);
    // True when n more buffers could be handed out now; n = 0 always can (one atomic read).
    bool CanSupply(uint32_t n) const;
    // Waits at most timeoutMs until a buffer comes back (or at once when n are free now).
    void WaitFor(uint32_t n, uint32_t timeoutMs);

    uint32_t ChunkSize() const { return m_nChunkSize; }
    // Buffers made so far (never more than the maximum count; one atomic read).
    int MadeNum() const { return int(m_nMade.load(std::memory_order_relaxed)); }
    int MaxCount() const { return m_nMax; }
    int UsedNum() const { return InUse(); }
    int AllocNo() const { return m_nAllocNo.load(std::memory_order_relaxed); }
    int FreeNo() const { return m_nFreeNo.load(std::memory_order_relaxed); }
    // Times the pool's one lock (over the list of slabs made where no span is reserved) was
    // taken (benchmarks).
    uint64_t LockTakes() const { return m_nLockTakes.load(std::memory_order_relaxed); }

private:
    // Memory of count buffers made together in one mapping, freed together when the pool is
    // released (where no span is reserved).
    struct Slab {
        uint8_t* mem = nullptr;
        size_t bytes = 0;
        Slab* next = nullptr;
    };
    // A free stack: the number of its top record and a change count, in one word.
    struct Stack {
        std::atomic<uint64_t> top{0};
    };
    void Push(Stack& s, IOCP_STRUCT_PARAM* p);
    IOCP_STRUCT_PARAM* Pop(Stack& s);
    uint32_t Number(const IOCP_STRUCT_PARAM* p) const { return uint32_t(p - m_pRecords) + 1; }
    // A new slab; null when memory ran out. touch: fault its pages in now.
    Slab* Make(uint32_t count, bool touch);
    void Adopt(Slab* s);
    static void Unmake(Slab* s);
    // Claims the next count records not made yet (false when fewer are left).
    bool Claim(uint32_t count, uint32_t* first);
    // Gives claimed record i its buffer: from the span, or from mem.
    void Furnish(uint32_t i, uint8_t* mem);
    void HandOut(IOCP_STRUCT_PARAM* p);

    uint32_t m_nChunkSize = 0;
    int m_nMax = 0;
    int m_iType = 0;
    IOCP_STRUCT_PARAM* m_pRecords = nullptr;  // one per buffer the pool may make, in making order
    // Address space for every buffer the pool may make, reserved at Init where the platform
    // does: record i's buffer is at m_pSpan + i * m_nChunkSize, so making one maps nothing.
    uint8_t* m_pSpan = nullptr;
    size_t m_nSpanBytes = 0;
    std::atomic<uint32_t> m_nMade{0};   // records claimed for making so far (the first ones)
    std::atomic<int> m_nAvail{0};       // buffers a take may still reserve: free and not made yet
    std::atomic<int> m_nFreeMade{0};    // made buffers in the free stacks
    std::atomic<int> m_nAllocNo{0};     // hand-outs and returns, for messages
    std::atomic<int> m_nFreeNo{0};
    Stack m_free;       // free buffers
    Stack m_discarded;  // free buffers whose pages were given back, handed out after the others
    ZUL_Mutex m_slabLock;  // the slab list (no span only)
    Slab* m_pSlabs GUARDED_BY(m_slabLock) = nullptr;
    std::atomic<uint64_t> m_nLockTakes{0};
    // Signalled when a buffer comes back, for the bounded waits of the hand-over.
    std::mutex m_waitLock;
    std::condition_variable m_waitCv;
    std::atomic<int> m_nWaiters{0};
};
