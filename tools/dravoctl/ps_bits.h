// Small pieces of MPEG-2 systems syntax shared by the program-stream reader and writer:
// 33-bit time stamps in their five-byte PES form, the CRC of the program stream map, and the
// start-code search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ps {

constexpr uint8_t PACK_START = 0xBA;
constexpr uint8_t SYSTEM_HEADER = 0xBB;
constexpr uint8_t STREAM_MAP = 0xBC;
constexpr uint8_t PROGRAM_END = 0xB9;
constexpr uint8_t PADDING_STREAM = 0xBE;

// Stream types of a program stream map that the tools handle.
constexpr uint8_t STREAM_TYPE_MPEG1_VIDEO = 0x01;
constexpr uint8_t STREAM_TYPE_MPEG2_VIDEO = 0x02;
constexpr uint8_t STREAM_TYPE_H264 = 0x1B;

constexpr uint64_t TS_MASK = (uint64_t(1) << 33) - 1;

// The 33-bit value of a five-byte PTS/DTS field (marker bits ignored).
inline uint64_t read_ts(const uint8_t* p) {
    return (uint64_t((p[0] >> 1) & 0x07) << 30) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] >> 1) << 15) |
           (uint64_t(p[3]) << 7) | uint64_t(p[4] >> 1);
}

// Writes a five-byte PTS/DTS field: prefix is the four-bit code ('0010' PTS only, '0011' PTS of
// a PTS+DTS pair, '0001' DTS), followed by the value with its marker bits.
inline void write_ts(uint8_t* p, uint8_t prefix, uint64_t ts) {
    ts &= TS_MASK;
    p[0] = uint8_t((prefix << 4) | ((ts >> 29) & 0x0E) | 0x01);
    p[1] = uint8_t(ts >> 22);
    p[2] = uint8_t(((ts >> 14) & 0xFE) | 0x01);
    p[3] = uint8_t(ts >> 7);
    p[4] = uint8_t(((ts << 1) & 0xFE) | 0x01);
}

// CRC-32 of MPEG-2 systems: polynomial 0x04C11DB7, not reflected, initial all ones, no final xor.
uint32_t crc32_mpeg(const uint8_t* p, size_t n);

// Reads the bits of a NAL unit payload or a video header MSB first. With rbsp set, emulation
// prevention bytes (the 03 of 00 00 03) are dropped first, as H.264 requires. Every read past
// the end fails and leaves the reader failed, so a header cut short is never half believed.
class BitReader {
public:
    BitReader(const uint8_t* p, size_t n, bool rbsp);
    bool ok() const { return ok_; }
    // n of 0 .. 32 bits.
    uint32_t u(int n);
    bool flag() { return u(1) != 0; }
    // Exp-Golomb codes of H.264 (values up to 2^32 - 2, or their signed mapping).
    uint32_t ue();
    int32_t se();
    void skip(size_t n);

private:
    int bit();
    std::vector<uint8_t> bytes_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Offset of the next 00 00 01 prefix at or after from, or npos when none starts before end - 3.
constexpr size_t npos = size_t(-1);
size_t find_start_code(const uint8_t* p, size_t from, size_t end);

}  // namespace ps
