#include "record/ps_stream.h"

#include <cstring>

namespace {

bool start_code_at(const uint8_t* p, uint32_t len, uint32_t pos, uint8_t id, bool anyId) {
    if (pos > len || len - pos < 4) return false;
    if (p[pos] != 0 || p[pos + 1] != 0 || p[pos + 2] != 1) return false;
    return anyId || p[pos + 3] == id;
}

// Skips a system header or program stream map at pos: 6 bytes plus its big-endian length.
uint32_t skip_framed(const uint8_t* p, uint32_t len, uint32_t pos, uint8_t id, bool* ok) {
    if (!start_code_at(p, len, pos, id, false)) return pos;
    if (len - pos < 6) {
        *ok = false;
        return pos;
    }
    uint32_t body = (uint32_t(p[pos + 4]) << 8) | p[pos + 5];
    uint64_t next = uint64_t(pos) + 6 + body;
    if (next > len) {
        *ok = false;
        return pos;
    }
    return uint32_t(next);
}

}  // namespace

PS_TIMING_POS ps_locate(const uint8_t* frame, uint32_t len) {
    PS_TIMING_POS r;
    if (!frame || len < PS_PACK_HEADER_LEN) return r;
    if (!start_code_at(frame, len, 0, 0xBA, false)) return r;
    if ((frame[13] & 0x07) != PS_PACK_STUFFING_LEN) return r;
    r.hasStuffing = true;
    r.stuffingPos = 18;

    bool ok = true;
    uint32_t pos = PS_PACK_HEADER_LEN;
    pos = skip_framed(frame, len, pos, 0xBB, &ok);
    if (ok) pos = skip_framed(frame, len, pos, 0xBC, &ok);
    if (!ok) return r;
    // A PES packet with a PTS: start code, 2 length bytes, 2 flag bytes, header length, PTS.
    if (!start_code_at(frame, len, pos, 0, true)) return r;
    if (len - pos < 14) return r;
    if ((frame[pos + 7] & 0x80) == 0 || frame[pos + 8] < 5) return r;
    r.hasPts = true;
    r.ptsPos = pos + 9;
    return r;
}

uint64_t ps_decode_pts(const uint8_t* p) {
    return (uint64_t(p[0] >> 1) & 0x07) << 30 | uint64_t(p[1]) << 22 | uint64_t(p[2] >> 1) << 15 |
           uint64_t(p[3]) << 7 | uint64_t(p[4] >> 1);
}

void ps_encode_pts(uint8_t* p, uint64_t pts) {
    pts &= 0x1FFFFFFFFull;
    p[0] = uint8_t((p[0] & 0xF1) | ((pts >> 29) & 0x0E));
    p[1] = uint8_t(pts >> 22);
    p[2] = uint8_t((p[2] & 0x01) | ((pts >> 14) & 0xFE));
    p[3] = uint8_t(pts >> 7);
    p[4] = uint8_t((p[4] & 0x01) | ((pts << 1) & 0xFE));
}

PS_TIMING_POS ps_read_timestamps(const uint8_t* frame, uint32_t len, uint16_t* stuffing, uint64_t* pts) {
    PS_TIMING_POS r = ps_locate(frame, len);
    if (r.hasStuffing && stuffing) std::memcpy(stuffing, frame + r.stuffingPos, sizeof(*stuffing));
    if (r.hasPts && pts) *pts = ps_decode_pts(frame + r.ptsPos);
    return r;
}

PS_TIMING_POS ps_write_timestamps(uint8_t* frame, uint32_t len, uint16_t stuffing, uint64_t pts) {
    PS_TIMING_POS r = ps_locate(frame, len);
    if (r.hasStuffing) std::memcpy(frame + r.stuffingPos, &stuffing, sizeof(stuffing));
    if (r.hasPts) ps_encode_pts(frame + r.ptsPos, pts);
    return r;
}
