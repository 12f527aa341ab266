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

BitReader::BitReader(const uint8_t* p, size_t n, bool rbsp) {
    bytes_.reserve(n);
    int zeros = 0;
    for (size_t i = 0; i < n; ++i) {
        if (rbsp && zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        bytes_.push_back(p[i]);
    }
}

int BitReader::bit() {
    if (!ok_ || pos_ >= bytes_.size() * 8) {
        ok_ = false;
        return 0;
    }
    int b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
}

uint32_t BitReader::u(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | uint32_t(bit());
    return ok_ ? v : 0;
}

uint32_t BitReader::ue() {
    int lead = 0;
    while (bit() == 0) {
        if (!ok_ || ++lead > 31) {
            ok_ = false;
            return 0;
        }
    }
    uint32_t rest = u(lead);
    return ok_ ? (uint32_t(1) << lead) - 1 + rest : 0;
}

int32_t BitReader::se() {
    uint32_t k = ue();
    return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
}

void BitReader::skip(size_t n) {
    for (size_t i = 0; i < n && ok_; ++i) bit();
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
