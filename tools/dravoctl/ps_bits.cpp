#include "ps_bits.h"

#include <cstring>

namespace ps {

uint32_t crc32_mpeg(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= uint32_t(p[i]) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

size_t find_start_code(const uint8_t* p, size_t from, size_t end) {
    if (end < 3) return npos;
    size_t i = from;
    while (i + 3 <= end) {
        // Look for the 01 and check the two zeros before it: skips most bytes quickly.
        const void* hit = std::memchr(p + i + 2, 0x01, end - (i + 2));
        if (!hit) return npos;
        size_t k = size_t(static_cast<const uint8_t*>(hit) - p);
        if (p[k - 1] == 0 && p[k - 2] == 0) return k - 2;
        i = k - 1;
    }
    return npos;
}

}  // namespace ps
