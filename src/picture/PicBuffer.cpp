#include "picture/PicBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/zullog.h"

// ---- CycleBuffer ----------------------------------------------------------------------------

CycleBuffer::~CycleBuffer() { delete[] m_pData; }

bool CycleBuffer::Resize(uint32_t n) {
    if (n <= m_uCapacity) return true;
    // Zeroed here, so that the pages are in place before pictures are copied in under the
    // cache's lock.
    uint8_t* fresh = new (std::nothrow) uint8_t[n]();
    if (!fresh) return false;
    const uint32_t used = m_uUsed;
    if (used) Read(m_uRead, fresh, used);
    delete[] m_pData;
    m_pData = fresh;
    m_uCapacity = n;
    m_uRead = 0;
    m_uWrite = used;
    m_uUsed = used;
    return true;
}

bool CycleBuffer::Write(const uint8_t* data, uint32_t n) {
    if (n > m_uCapacity) return false;
    if (n == 0) return true;
    const uint32_t first = std::min(n, m_uCapacity - m_uWrite);
    std::memcpy(m_pData + m_uWrite, data, first);
    if (n > first) std::memcpy(m_pData, data + first, n - first);
    m_uWrite = uint32_t((uint64_t(m_uWrite) + n) % m_uCapacity);
    if (uint64_t(m_uUsed) + n > m_uCapacity) {
        // The oldest bytes were overwritten.
        m_uUsed = m_uCapacity;
        m_uRead = m_uWrite;
    } else {
        m_uUsed += n;
    }
    return true;
}

uint32_t CycleBuffer::Take(uint32_t n) {
    const uint32_t pos = m_uWrite;
    if (m_uCapacity == 0) return 0;
    m_uWrite = uint32_t((uint64_t(m_uWrite) + n) % m_uCapacity);
    m_uUsed = uint32_t(std::min<uint64_t>(uint64_t(m_uUsed) + n, m_uCapacity));
    return pos;
}

void CycleBuffer::CopyIn(uint32_t pos, const uint8_t* data, uint32_t n) {
    if (n == 0 || m_uCapacity == 0) return;
    const uint32_t first = std::min(n, m_uCapacity - pos);
    std::memcpy(m_pData + pos, data, first);
    if (n > first) std::memcpy(m_pData, data + first, n - first);
}

void CycleBuffer::CopyOut(uint32_t pos, uint8_t* out, uint32_t n) const {
    if (n == 0 || m_uCapacity == 0) return;
    const uint32_t first = std::min(n, m_uCapacity - pos);
    std::memcpy(out, m_pData + pos, first);
    if (n > first) std::memcpy(out + first, m_pData, n - first);
}

bool CycleBuffer::InUsedRegion(uint32_t pos) const {
    if (pos >= m_uCapacity || m_uUsed == 0) return false;
    if (m_uUsed == m_uCapacity) return true;
    if (m_uRead < m_uWrite) return pos >= m_uRead && pos < m_uWrite;
    return pos >= m_uRead || pos < m_uWrite;  // the used region wraps
}

uint32_t CycleBuffer::Read(uint32_t pos, uint8_t* out, uint32_t n) const {
    if (!InUsedRegion(pos)) return 0;
    const uint32_t count = std::min(n, m_uUsed);
    const uint32_t first = std::min(count, m_uCapacity - pos);
    std::memcpy(out, m_pData + pos, first);
    if (count > first) std::memcpy(out + first, m_pData, count - first);
    return count;
}

void CycleBuffer::Skip(uint32_t n) {
    if (m_uCapacity == 0) return;
    const uint32_t k = std::min(n, m_uUsed);
    m_uRead = uint32_t((uint64_t(m_uRead) + k) % m_uCapacity);
    m_uUsed -= k;
}

// ---- SBuffer --------------------------------------------------------------------------------

bool SBuffer::Reserve(int64_t n) {
    if (m_bExternal) return false;
    if (n <= 0) {
        m_uLength = 0;
        return true;
    }
    if (n > int64_t(UINT32_MAX)) return false;
    if (uint64_t(n) <= m_uCapacity) {
        m_uLength = uint32_t(n);
        return true;
    }
    uint8_t* fresh = new (std::nothrow) uint8_t[size_t(n)];
    if (!fresh) return false;
    if (m_pData && m_uLength) std::memcpy(fresh, m_pData, m_uLength);
    delete[] m_pData;
    m_pData = fresh;
    m_uCapacity = m_uLength = uint32_t(n);
    return true;
}

uint8_t* SBuffer::Detach() {
    uint8_t* p = m_pData;
    m_pData = nullptr;
    m_uCapacity = m_uLength = 0;
    return p;
}

// ---- CPicBuffer -----------------------------------------------------------------------------

CPicBuffer::CPicBuffer() {
    if (!m_oRing.Resize(MIN_CAPACITY)) LOG_ERROR("<%s [%d] %s>,CPicBuffer no memory for %u bytes", MIN_CAPACITY);
}

bool CPicBuffer::Resize(uint32_t megabytes) {
    uint64_t bytes = uint64_t(megabytes) << 20;
    if (bytes < MIN_CAPACITY) bytes = MIN_CAPACITY;
    if (bytes > UINT32_MAX) bytes = UINT32_MAX;
    ZUL_Guard g(&m_oLock);
    const uint32_t oldCap = m_oRing.Capacity();
    const uint32_t oldRead = m_oRing.ReadPos();
    if (m_nCopying && bytes > oldCap) {
        // A copy into or out of the ring is under way: the ring stays where it is.
        LOG_ERROR("<%s [%d] %s>,CPicBuffer Resize Fail, pictures are being copied, keeps %u", oldCap);
        return false;
    }
    if (!m_oRing.Resize(uint32_t(bytes))) {
        LOG_ERROR("<%s [%d] %s>,CPicBuffer Resize Fail, no memory for %llu bytes, keeps %u", (unsigned long long)bytes,
                  oldCap);
        return false;
    }
    // The used bytes moved to the start of the new ring: the entries follow them.
    if (oldCap && m_oRing.Capacity() != oldCap) {
        for (auto& e : m_mIndex) e.second.pos = uint32_t((uint64_t(e.second.pos) + oldCap - oldRead) % oldCap);
    }
    return true;
}

void CPicBuffer::ResetLocked() {
    m_oRing.Clear();
    m_lsOrder.clear();
    m_mIndex.clear();
}

bool CPicBuffer::Evict() {
    if (m_lsOrder.empty()) {
        // Bytes no entry accounts for: start over (no entry means no copy under way).
        ResetLocked();
        return true;
    }
    size_t k = 5;
    if (m_mIndex.size() <= 5) k = m_mIndex.size() > 1 ? m_mIndex.size() - 1 : 1;
    bool dropped = false;
    for (size_t i = 0; i < k && !m_lsOrder.empty(); ++i) {
        const std::string url = m_lsOrder.front();
        auto it = m_mIndex.find(url);
        if (it == m_mIndex.end() || it->second.pos != m_oRing.ReadPos()) {
            if (m_nCopying) return dropped;  // the ring must stay as it is for those copies
            LOG_WARN("<%s [%d] %s>,CPicBuffer inconsistent at url=%s, ring read=%u: the cache is emptied", url.c_str(),
                     m_oRing.ReadPos());
            ResetLocked();
            return true;
        }
        if (it->second.copying || it->second.readers) return dropped;
        m_oRing.Skip(it->second.picLen);
        m_oRing.Skip(it->second.additionLen);
        m_mIndex.erase(it);
        m_lsOrder.pop_front();
        dropped = true;
    }
    return dropped;
}

bool CPicBuffer::Insert(const std::string& url, uint32_t picType, int64_t picTime, const uint8_t* pic,
                        uint32_t picLen, const uint8_t* addition, uint32_t additionLen) {
    std::map<std::string, PIC_CACHE_ENTRY>::iterator it;
    uint32_t pos = 0, cap = 0;
    {
        ZUL_Guard g(&m_oLock);
        if (m_mIndex.count(url)) return true;
        const uint64_t need = uint64_t(picLen) + additionLen;
        if (need > m_oRing.Capacity()) return false;
        if ((picLen && !pic) || (additionLen && !addition)) return false;
        while (uint64_t(m_oRing.Capacity()) - m_oRing.Used() < need)
            if (!Evict()) return false;  // the oldest pictures are still being copied in
        try {
            m_lsOrder.push_back(url);
            it = m_mIndex
                     .emplace(url, PIC_CACHE_ENTRY{m_oRing.WritePos(), picLen, additionLen, picType, picTime, true, 0})
                     .first;
        } catch (const std::bad_alloc&) {
            if (!m_lsOrder.empty() && m_lsOrder.back() == url) m_lsOrder.pop_back();
            return false;
        }
        cap = m_oRing.Capacity();
        pos = m_oRing.Take(uint32_t(need));
        ++m_nCopying;
    }
    // The region is this entry's alone until it is marked done: nothing moves or reuses it.
    if (m_fCopyHook) m_fCopyHook(url, false, m_pCopyHookUser);
    m_oRing.CopyIn(pos, pic, picLen);
    m_oRing.CopyIn(uint32_t((uint64_t(pos) + picLen) % cap), addition, additionLen);
    ZUL_Guard g(&m_oLock);
    it->second.copying = false;
    --m_nCopying;
    return true;
}

bool CPicBuffer::Find(const std::string& url, uint32_t* picType, int64_t* picTime, SBuffer* pic, SBuffer* addition) {
    if (!pic || !addition) return false;
    std::map<std::string, PIC_CACHE_ENTRY>::iterator it;
    PIC_CACHE_ENTRY e;
    uint32_t cap = 0;
    {
        ZUL_Guard g(&m_oLock);
        it = m_mIndex.find(url);
        if (it == m_mIndex.end() || it->second.copying) return false;
        e = it->second;
        cap = m_oRing.Capacity();
        // An entry whose bytes the ring no longer holds is not answered.
        if ((e.picLen || e.additionLen) && !m_oRing.InUsedRegion(e.pos)) return false;
        ++it->second.readers;
        ++m_nCopying;
    }
    // Held: nothing moves, evicts or reuses the entry's bytes until it is let go.
    bool ok = pic->Reserve(e.picLen) && addition->Reserve(e.additionLen);
    if (ok) {
        if (m_fCopyHook) m_fCopyHook(url, true, m_pCopyHookUser);
        m_oRing.CopyOut(e.pos, pic->Data(), e.picLen);
        m_oRing.CopyOut(uint32_t((uint64_t(e.pos) + e.picLen) % cap), addition->Data(), e.additionLen);
        if (picType) *picType = e.picType;
        if (picTime) *picTime = e.picTime;
    }
    ZUL_Guard g(&m_oLock);
    --it->second.readers;
    --m_nCopying;
    return ok;
}

uint64_t CPicBuffer::Capacity() {
    ZUL_Guard g(&m_oLock);
    return m_oRing.Capacity();
}

size_t CPicBuffer::EntryCount() {
    ZUL_Guard g(&m_oLock);
    return m_mIndex.size();
}

uint32_t CPicBuffer::UsedBytes() {
    ZUL_Guard g(&m_oLock);
    return m_oRing.Used();
}
