// In-memory cache of recently written pictures.
#pragma once

#include <atomic>
#include <cstdint>

class CPicBuffer {
public:
    CPicBuffer() = default;
    CPicBuffer(const CPicBuffer&) = delete;
    CPicBuffer& operator=(const CPicBuffer&) = delete;

    void SetCapacity(uint64_t bytes) { m_uCapacity.store(bytes); }
    uint64_t Capacity() const { return m_uCapacity.load(); }

private:
    std::atomic<uint64_t> m_uCapacity{0};
};
