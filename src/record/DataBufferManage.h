// A fixed set of request buffers cycling between a free list and a used list kept in arrival
// order. A buffer handed in that has the same merge key as one still waiting in the used list
// is merged into the waiting one and goes straight back to the free list, so the used list
// holds at most one buffer per key.
//
// Every operation takes the one lock of the object, a leaf: hooks run under it and must take
// no other lock. Nothing is allocated after Initialize except merge-map entries; when such an
// entry cannot be made the buffer is queued without merging.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "platform/zul.h"

template <typename T>
class CDataBufferManage {
public:
    CDataBufferManage() = default;
    virtual ~CDataBufferManage() = default;
    CDataBufferManage(const CDataBufferManage&) = delete;
    CDataBufferManage& operator=(const CDataBufferManage&) = delete;

    // Makes count buffers, all free. False when already initialized or out of memory.
    bool Initialize(uint32_t count) {
        ZUL_Guard g(&m_oLock);
        if (m_bInited || count == 0) return false;
        std::unique_ptr<T[]> store(new (std::nothrow) T[count]);
        std::unique_ptr<T*[]> freeList(new (std::nothrow) T*[count]);
        std::unique_ptr<USED_SLOT[]> used(new (std::nothrow) USED_SLOT[count]);
        if (!store || !freeList || !used) return false;
        for (uint32_t i = 0; i < count; ++i) freeList[i] = &store[i];
        m_pStore = std::move(store);
        m_pFree = std::move(freeList);
        m_pUsed = std::move(used);
        m_uCount = count;
        m_uFreeNum = count;
        m_uUsedHead = 0;
        m_uUsedNum = 0;
        m_mKeyToUsed.clear();
        m_bInited = true;
        return true;
    }

    // Frees every buffer; those still queued are handed to OnDiscard first.
    void ReleaseBuffers() {
        ZUL_Guard g(&m_oLock);
        if (!m_bInited) return;
        for (uint32_t i = 0; i < m_uUsedNum; ++i) OnDiscard(m_pUsed[(m_uUsedHead + i) % m_uCount].buf);
        m_mKeyToUsed.clear();
        m_pUsed.reset();
        m_pFree.reset();
        m_pStore.reset();
        m_uCount = m_uFreeNum = m_uUsedHead = m_uUsedNum = 0;
        m_bInited = false;
    }

    bool IsInitialized() {
        ZUL_Guard g(&m_oLock);
        return m_bInited;
    }

    // The first free buffer, or null.
    T* OutputFreeDataBuffer() {
        ZUL_Guard g(&m_oLock);
        if (!m_bInited || m_uFreeNum == 0) return nullptr;
        return m_pFree[--m_uFreeNum];
    }

    bool InputFreeDataBuffer(T* buf) {
        ZUL_Guard g(&m_oLock);
        if (!m_bInited || !buf || m_uFreeNum >= m_uCount) return false;
        m_pFree[m_uFreeNum++] = buf;
        return true;
    }

    // Queues buf, or merges it into the waiting buffer of the same key.
    bool InputUsedDataBuffer(T* buf) {
        ZUL_Guard g(&m_oLock);
        if (!m_bInited || !buf) return false;
        std::string key;
        bool keyed = false;
        try {
            keyed = MergeKey(*buf, &key);
        } catch (const std::bad_alloc&) {
            keyed = false;
        }
        if (keyed) {
            auto it = m_mKeyToUsed.find(key);
            if (it != m_mKeyToUsed.end()) {
                MergeInto(it->second, buf);
                if (m_uFreeNum < m_uCount) m_pFree[m_uFreeNum++] = buf;
                return true;
            }
        }
        if (m_uUsedNum >= m_uCount) return false;  // more buffers handed in than exist
        USED_SLOT& slot = m_pUsed[(m_uUsedHead + m_uUsedNum) % m_uCount];
        slot.buf = buf;
        slot.keyed = false;
        if (keyed) {
            try {
                slot.it = m_mKeyToUsed.emplace(std::move(key), buf).first;
                slot.keyed = true;
            } catch (const std::bad_alloc&) {
                slot.keyed = false;  // queued unmerged: one more write, nothing lost
            }
        }
        ++m_uUsedNum;
        return true;
    }

    // The oldest queued buffer, or null.
    T* OutputUsedDataBuffer() {
        ZUL_Guard g(&m_oLock);
        if (!m_bInited || m_uUsedNum == 0) return nullptr;
        USED_SLOT& slot = m_pUsed[m_uUsedHead];
        T* buf = slot.buf;
        if (slot.keyed) m_mKeyToUsed.erase(slot.it);
        slot.buf = nullptr;
        slot.keyed = false;
        m_uUsedHead = (m_uUsedHead + 1) % m_uCount;
        --m_uUsedNum;
        return buf;
    }

    // Runs fn on the waiting buffer of the key under the lock; false when none waits.
    template <typename F>
    bool WithWaiting(const std::string& key, F fn) {
        ZUL_Guard g(&m_oLock);
        if (!m_bInited) return false;
        auto it = m_mKeyToUsed.find(key);
        if (it == m_mKeyToUsed.end()) return false;
        fn(it->second);
        return true;
    }

    uint32_t GetFreeBufNum() {
        ZUL_Guard g(&m_oLock);
        return m_uFreeNum;
    }
    uint32_t GetUsedBufNum() {
        ZUL_Guard g(&m_oLock);
        return m_uUsedNum;
    }

protected:
    // The merge key of a buffer; false when it never merges.
    virtual bool MergeKey(const T& buf, std::string* key) const = 0;
    // Folds arriving into waiting (both under the lock); arriving then goes back to the free list.
    virtual void MergeInto(T* waiting, T* arriving) = 0;
    // A queued buffer about to be freed unwritten.
    virtual void OnDiscard(T*) {}

private:
    struct USED_SLOT {
        T* buf = nullptr;
        bool keyed = false;
        typename std::map<std::string, T*>::iterator it;
    };

    ZUL_Mutex m_oLock;
    bool m_bInited GUARDED_BY(m_oLock) = false;
    std::unique_ptr<T[]> m_pStore GUARDED_BY(m_oLock);
    std::unique_ptr<T*[]> m_pFree GUARDED_BY(m_oLock);       // stack of free buffers, m_uFreeNum of them
    std::unique_ptr<USED_SLOT[]> m_pUsed GUARDED_BY(m_oLock);  // ring of queued buffers in arrival order
    uint32_t m_uCount GUARDED_BY(m_oLock) = 0;
    uint32_t m_uFreeNum GUARDED_BY(m_oLock) = 0;
    uint32_t m_uUsedHead GUARDED_BY(m_oLock) = 0;
    uint32_t m_uUsedNum GUARDED_BY(m_oLock) = 0;
    std::map<std::string, T*> m_mKeyToUsed GUARDED_BY(m_oLock);
};
