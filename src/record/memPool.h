// Fixed-size pools of page-aligned write buffers for the asynchronous writer. Buffers are made
// on demand up to the pool's maximum count and are kept (never freed) while the pool lives.
#pragma once

#include <cstdint>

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
    void free(IOCP_STRUCT_PARAM* p);
    // True when n more buffers could be handed out now; n = 0 always can.
    bool CanSupply(uint32_t n);

    uint32_t ChunkSize() const { return m_nChunkSize; }
    int MaxCount() const { return m_nMax; }
    int UsedNum();
    int AllocNo();
    int FreeNo();

private:
    uint32_t m_nChunkSize = 0;
    int m_nMax = 0;
    int m_iLeftBufNum = 0;  // buffers still to be made
    IOCP_STRUCT_PARAM* m_pFreeList = nullptr;
    IOCP_STRUCT_PARAM* m_pAll = nullptr;
    int m_nUsedNum = 0;
    int allocNo = 0;  // hand-outs and returns, for messages
    int freeNo = 0;
    int m_iType = 0;
    ZUL_Mutex m_lock;
};
