// Fixed-size pools of page-aligned write buffers for the asynchronous writer. Buffers are made
// on demand up to the pool's maximum count and are kept (never freed) while the pool lives.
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
    IOCP_STRUCT_PARAM* pAllNext = nullptr;  // every buffer the pool made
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
    bool TakeN(uint32_t n, IOCP_STRUCT_PARAM** out);
    void free(IOCP_STRUCT_PARAM* p);
    // True when n more buffers could be handed out now; n = 0 always can. Reads one atomic
    // count, without the pool lock.
    bool CanSupply(uint32_t n) const;
    // Waits at most timeoutMs until a buffer comes back (or at once when n are free now).
    void WaitFor(uint32_t n, uint32_t timeoutMs);

    uint32_t ChunkSize() const { return m_nChunkSize; }
    int MaxCount() const { return m_nMax; }
    int UsedNum();
    int AllocNo();
    int FreeNo();
    // Times the pool lock was taken (benchmarks).
    uint64_t LockTakes() const { return m_nLockTakes.load(std::memory_order_relaxed); }

private:
    IOCP_STRUCT_PARAM* AllocLocked();
    void FreeLocked(IOCP_STRUCT_PARAM* p);

    uint32_t m_nChunkSize = 0;
    int m_nMax = 0;
    int m_iLeftBufNum = 0;  // buffers still to be made
    IOCP_STRUCT_PARAM* m_pFreeList = nullptr;
    IOCP_STRUCT_PARAM* m_pAll = nullptr;
    int m_nUsedNum = 0;
    int allocNo = 0;  // hand-outs and returns, for messages
    int freeNo = 0;
    int m_iType = 0;
    std::atomic<int> m_nAvail{0};  // m_nMax - m_nUsedNum, for lock-free checks
    ZUL_Mutex m_lock;
    mutable std::atomic<uint64_t> m_nLockTakes{0};
    // Signalled when a buffer comes back, for the bounded waits of the hand-over.
    std::mutex m_waitLock;
    std::condition_variable m_waitCv;
    std::atomic<int> m_nWaiters{0};
};
