#include "record/memPool.h"

#include <new>

#include "platform/plat.h"
#include "platform/zullog.h"

Pool::~Pool() { Release(); }

bool Pool::Init(int type, uint32_t chunkSize, int maxCount) {
    Release();
    if (chunkSize < 4 || maxCount < 0) return false;
    ZUL_Guard g(&m_lock);
    m_nLockTakes.fetch_add(1, std::memory_order_relaxed);
    m_iType = type;
    m_nChunkSize = chunkSize;
    m_nMax = maxCount;
    m_iLeftBufNum = maxCount;
    m_nUsedNum = 0;
    m_nAvail.store(maxCount);
    allocNo = 0;
    freeNo = 0;
    return true;
}

void Pool::Release() {
    ZUL_Guard g(&m_lock);
    m_nLockTakes.fetch_add(1, std::memory_order_relaxed);
    while (m_pAll) {
        IOCP_STRUCT_PARAM* p = m_pAll;
        m_pAll = p->pAllNext;
        plat_page_free(p->pBuf, p->nBufSize);
        delete p;
    }
    m_pFreeList = nullptr;
    m_iLeftBufNum = m_nMax;
    m_nUsedNum = 0;
    m_nAvail.store(m_nMax);
}

IOCP_STRUCT_PARAM* Pool::alloc() {
    ZUL_Guard g(&m_lock);
    m_nLockTakes.fetch_add(1, std::memory_order_relaxed);
    return AllocLocked();
}

IOCP_STRUCT_PARAM* Pool::AllocLocked() {
    IOCP_STRUCT_PARAM* p = m_pFreeList;
    if (p) {
        m_pFreeList = p->pNext;
    } else if (m_iLeftBufNum > 0) {
        p = new (std::nothrow) IOCP_STRUCT_PARAM;
        uint8_t* buf = p ? static_cast<uint8_t*>(plat_page_alloc(m_nChunkSize)) : nullptr;
        if (!buf) {
            delete p;
            LOG_ERROR("<%s [%d] %s>,pBuff->InitBuffSize Failed m_nChunkSize=%d ,type=%d", int(m_nChunkSize), m_iType);
            return nullptr;
        }
        p->pBuf = buf;
        p->nBufSize = m_nChunkSize;
        p->pAllNext = m_pAll;
        m_pAll = p;
        --m_iLeftBufNum;
    } else {
        LOG_ERROR(
            "<%s [%d] %s>,Pool alloc return NULL, allocNo=%d reach MaxBufCount, m_iType=%d (0 video, 1 addition, 2 "
            "ifram_info), m_nUsedNum=%d, m_nMax=%d",
            allocNo, m_iType, m_nUsedNum, m_nMax);
        return nullptr;
    }
    p->pNext = nullptr;
    p->pWriteContext = nullptr;
    p->iDataType = m_iType;
    ++allocNo;
    ++m_nUsedNum;
    m_nAvail.store(m_nMax - m_nUsedNum);
    if (m_nUsedNum == m_nMax)
        LOG_WARN(
            "<%s [%d] %s>,alloc buf reach m_nMax=%u, may the disk write speed low, m_nUsedNum=%u, type=%d( 0 video, 1 "
            "addition, 2 ifram_info)",
            unsigned(m_nMax), unsigned(m_nUsedNum), m_iType);
    return p;
}

bool Pool::TakeN(uint32_t n, IOCP_STRUCT_PARAM** out) {
    if (n == 0) return true;
    if (!CanSupply(n)) return false;
    ZUL_Guard g(&m_lock);
    m_nLockTakes.fetch_add(1, std::memory_order_relaxed);
    if (int64_t(n) > int64_t(m_nMax) - int64_t(m_nUsedNum)) return false;
    uint32_t got = 0;
    for (; got < n; ++got) {
        IOCP_STRUCT_PARAM* p = AllocLocked();
        if (!p) break;  // out of memory while making a buffer
        out[got] = p;
    }
    if (got == n) return true;
    for (uint32_t i = 0; i < got; ++i) FreeLocked(out[i]);
    return false;
}

void Pool::FreeLocked(IOCP_STRUCT_PARAM* p) {
    p->pWriteContext = nullptr;
    p->pNext = m_pFreeList;
    m_pFreeList = p;
    --m_nUsedNum;
    m_nAvail.store(m_nMax - m_nUsedNum);
    ++freeNo;
}

void Pool::free(IOCP_STRUCT_PARAM* p) {
    if (!p) return;
    {
        ZUL_Guard g(&m_lock);
    m_nLockTakes.fetch_add(1, std::memory_order_relaxed);
        FreeLocked(p);
    }
    if (m_nWaiters.load() > 0) {
        std::lock_guard<std::mutex> w(m_waitLock);
        m_waitCv.notify_all();
    }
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
    ZUL_Guard g(&m_lock);
    m_nLockTakes.fetch_add(1, std::memory_order_relaxed);
    return m_nUsedNum;
}

int Pool::AllocNo() {
    ZUL_Guard g(&m_lock);
    m_nLockTakes.fetch_add(1, std::memory_order_relaxed);
    return allocNo;
}

int Pool::FreeNo() {
    ZUL_Guard g(&m_lock);
    m_nLockTakes.fetch_add(1, std::memory_order_relaxed);
    return freeNo;
}
