#include "support/ps_stream_gen.h"

namespace psgen {

namespace {

const uint32_t kPoolSize = 1 << 18;
const uint32_t kPesChunk = 65000;  // payload bytes per PES packet (the length field is 16 bits)

// The elementary stream looks like MPEG-4 video to a demuxer: each frame opens with a VOP
// start code whose coding type says I or P.
const std::string kKeyNals("\x00\x00\x01\xb6\x10", 5);
const std::string kDeltaNals("\x00\x00\x01\xb6\x50", 5);

void put16(std::string& s, uint32_t v) {
    s.push_back(char((v >> 8) & 0xFF));
    s.push_back(char(v & 0xFF));
}

void start_code(std::string& s, uint8_t id) {
    s.push_back('\0');
    s.push_back('\0');
    s.push_back('\1');
    s.push_back(char(id));
}

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, not reflected, initial all ones, no final xor).
uint32_t crc32_mpeg(const std::string& s, size_t from) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = from; i < s.size(); ++i) {
        crc ^= uint32_t(uint8_t(s[i])) << 24;
        for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

void pack_header(std::string& s, uint64_t scr, uint16_t counter) {
    start_code(s, 0xBA);
    s.push_back(char(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)));
    s.push_back(char((scr >> 20) & 0xFF));
    s.push_back(char(0x04 | ((scr >> 12) & 0xF8) | ((scr >> 13) & 0x03)));
    s.push_back(char((scr >> 5) & 0xFF));
    s.push_back(char(0x04 | ((scr << 3) & 0xF8)));  // SCR extension 0
    s.push_back(char(0x01));
    const uint32_t muxRate = 0x3FFFF;  // units of 50 bytes/s
    s.push_back(char((muxRate >> 14) & 0xFF));
    s.push_back(char((muxRate >> 6) & 0xFF));
    s.push_back(char(((muxRate << 2) & 0xFC) | 0x03));
    s.push_back(char(0xF8 | 6));  // reserved bits, six stuffing bytes
    for (int i = 0; i < 4; ++i) s.push_back(char(0xFF));
    // The last two stuffing bytes carry the camera's frame counter.
    s.push_back(char(counter & 0xFF));
    s.push_back(char(counter >> 8));
}

void system_header(std::string& s) {
    start_code(s, 0xBB);
    put16(s, 9);
    const uint32_t rateBound = 0x3FFFF;
    s.push_back(char(0x80 | ((rateBound >> 15) & 0x7F)));
    s.push_back(char((rateBound >> 7) & 0xFF));
    s.push_back(char(((rateBound << 1) & 0xFE) | 0x01));
    s.push_back(char(0x04));        // audio bound 1, fixed 0, CSPS 0
    s.push_back(char(0xE1));        // audio lock, video lock, marker, video bound 1
    s.push_back(char(0x7F));        // no packet rate restriction, reserved
    s.push_back(char(0xE0));        // video stream
    s.push_back(char(0xE0 | 0x00));  // '11', buffer bound scale 1, size bound (high bits)
    s.push_back(char(0xE8));
}

void stream_map(std::string& s) {
    size_t begin = s.size();
    start_code(s, 0xBC);
    put16(s, 14);
    s.push_back(char(0x80));  // current, version 0
    s.push_back(char(0xFF));  // reserved, marker
    put16(s, 0);              // no program stream info
    put16(s, 4);              // one elementary stream entry
    s.push_back(char(0x10));  // MPEG-4 video
    s.push_back(char(0xE0));
    put16(s, 0);
    uint32_t crc = crc32_mpeg(s, begin);
    s.push_back(char(crc >> 24));
    s.push_back(char((crc >> 16) & 0xFF));
    s.push_back(char((crc >> 8) & 0xFF));
    s.push_back(char(crc & 0xFF));
}

void pts_bytes(std::string& s, uint64_t pts) {
    s.push_back(char(0x21 | ((pts >> 29) & 0x0E)));
    s.push_back(char((pts >> 22) & 0xFF));
    s.push_back(char(0x01 | ((pts >> 14) & 0xFE)));
    s.push_back(char((pts >> 7) & 0xFF));
    s.push_back(char(0x01 | ((pts << 1) & 0xFE)));
}

}  // namespace

PsStreamGen::PsStreamGen(uint32_t seed, uint32_t fps, uint64_t firstPts)
    : state_(seed ? seed : 1), ptsStep_(90000 / (fps ? fps : 25)), pts_(firstPts) {
    pool_.resize(kPoolSize);
    for (uint32_t i = 0; i < kPoolSize; ++i) {
        const uint8_t b = uint8_t(rnd() >> 24);
        pool_[i] = char(b ? b : 0x5A);
    }
}

uint32_t PsStreamGen::rnd() {
    // xorshift32
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
}

std::string PsStreamGen::iframe(uint32_t payload) { return frame(true, payload); }
std::string PsStreamGen::pframe(uint32_t payload) { return frame(false, payload); }

std::string PsStreamGen::frame(bool key, uint32_t payload) {
    std::string s;
    s.reserve(payload + 128 + (payload / kPesChunk + 1) * 16);
    ++counter_;
    pack_header(s, scr_, counter_);
    if (key) {
        system_header(s);
        stream_map(s);
    }
    last_.pts = pts_;
    last_.stuffing = uint16_t(uint8_t(s[18]) | (uint16_t(uint8_t(s[19])) << 8));
    uint32_t left = payload;
    bool first = true;
    do {
        uint32_t n = left < kPesChunk ? left : kPesChunk;
        start_code(s, 0xE0);
        uint32_t hdr = first ? 5 : 0;
        put16(s, 3 + hdr + n);
        s.push_back(char(first ? 0x84 : 0x80));  // data alignment on the frame's first packet
        s.push_back(char(first ? 0x80 : 0x00));  // PTS only
        s.push_back(char(hdr));
        uint32_t i = 0;
        if (first) {
            last_.ptsOffset = uint32_t(s.size());
            pts_bytes(s, pts_);
            const std::string& es = key ? kKeyNals : kDeltaNals;
            const uint32_t k = n < es.size() ? n : uint32_t(es.size());
            s.append(es, 0, k);
            i = k;
        }
        // Payload bytes come from a random pool without zero bytes, so they never form a start
        // code; each frame starts at another place of the pool.
        while (i < n) {
            const uint32_t at = (rnd() >> 8) % kPoolSize;
            const uint32_t k = n - i < kPoolSize - at ? n - i : kPoolSize - at;
            s.append(pool_.data() + at, k);
            i += k;
        }
        left -= n;
        first = false;
    } while (left > 0);
    pts_ += ptsStep_;
    scr_ += ptsStep_;
    return s;
}

std::string PsStreamGen::stream_header(uint32_t len, uint32_t seed) {
    std::string s(len, '\0');
    uint32_t x = seed ? seed : 7;
    for (uint32_t i = 0; i < len; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 24);
    }
    if (len >= 4) s.replace(0, 4, "HDR!");
    return s;
}

uint64_t PsStreamGen::read_pts(const std::string& frame, uint32_t ptsOffset) {
    if (ptsOffset + 5 > frame.size()) return ~0ull;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(frame.data()) + ptsOffset;
    return (uint64_t((p[0] >> 1) & 0x07) << 30) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] >> 1) << 15) |
           (uint64_t(p[3]) << 7) | uint64_t(p[4] >> 1);
}

uint16_t PsStreamGen::read_stuffing(const std::string& frame) {
    if (frame.size() < 20) return 0;
    return uint16_t(uint8_t(frame[18]) | (uint16_t(uint8_t(frame[19])) << 8));
}

}  // namespace psgen
