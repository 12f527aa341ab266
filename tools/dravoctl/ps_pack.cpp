#include "ps_pack.h"

#include "ps_bits.h"

namespace ps {

namespace {

constexpr uint32_t kMuxRate = 0x3FFFFF;  // units of 50 bytes/s: no rate limit a reader enforces
constexpr uint32_t kRateBound = 0x3FFFFF;
constexpr uint64_t kScrLead = 9000;  // the clock reference runs 0.1 s ahead of decoding
constexpr uint32_t kVideoBufferBoundKb = 1024;

void start_code(std::vector<uint8_t>* out, uint8_t id) {
    out->push_back(0);
    out->push_back(0);
    out->push_back(1);
    out->push_back(id);
}

void put16(std::vector<uint8_t>* out, size_t v) {
    out->push_back(uint8_t(v >> 8));
    out->push_back(uint8_t(v));
}

}  // namespace

CameraPacker::CameraPacker(uint8_t streamType, uint8_t streamId) : streamType_(streamType), streamId_(streamId) {}

void CameraPacker::pack_header(uint64_t scr, std::vector<uint8_t>* out) const {
    start_code(out, PACK_START);
    out->push_back(uint8_t(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03)));
    out->push_back(uint8_t(scr >> 20));
    out->push_back(uint8_t(0x04 | ((scr >> 12) & 0xF8) | ((scr >> 13) & 0x03)));
    out->push_back(uint8_t(scr >> 5));
    out->push_back(uint8_t(0x04 | ((scr << 3) & 0xF8)));  // clock extension 0
    out->push_back(0x01);
    out->push_back(uint8_t(kMuxRate >> 14));
    out->push_back(uint8_t(kMuxRate >> 6));
    out->push_back(uint8_t(((kMuxRate << 2) & 0xFC) | 0x03));
    out->push_back(uint8_t(0xF8 | 6));  // six stuffing bytes
    for (int i = 0; i < 4; ++i) out->push_back(0xFF);
    // The last two stuffing bytes carry the frame counter, as cameras do.
    out->push_back(uint8_t(counter_));
    out->push_back(uint8_t(counter_ >> 8));
}

void CameraPacker::system_header(std::vector<uint8_t>* out) const {
    start_code(out, SYSTEM_HEADER);
    put16(out, 9);
    out->push_back(uint8_t(0x80 | ((kRateBound >> 15) & 0x7F)));
    out->push_back(uint8_t(kRateBound >> 7));
    out->push_back(uint8_t(((kRateBound << 1) & 0xFE) | 0x01));
    out->push_back(0x00);  // no audio streams, not fixed rate, not constrained
    out->push_back(0xE1);  // audio and video locked, marker, one video stream
    out->push_back(0x7F);  // no packet rate restriction
    out->push_back(streamId_);
    out->push_back(uint8_t(0xE0 | 0x20 | ((kVideoBufferBoundKb >> 8) & 0x1F)));  // scale: 1024 bytes
    out->push_back(uint8_t(kVideoBufferBoundKb));
}

void CameraPacker::stream_map(std::vector<uint8_t>* out) const {
    const size_t begin = out->size();
    start_code(out, STREAM_MAP);
    put16(out, 14);
    out->push_back(0xA0);  // current, version 0
    out->push_back(0xFF);
    put16(out, 0);  // no program stream descriptors
    put16(out, 4);  // one elementary stream entry
    out->push_back(streamType_);
    out->push_back(streamId_);
    put16(out, 0);
    uint32_t crc = crc32_mpeg(out->data() + begin, out->size() - begin);
    out->push_back(uint8_t(crc >> 24));
    out->push_back(uint8_t(crc >> 16));
    out->push_back(uint8_t(crc >> 8));
    out->push_back(uint8_t(crc));
}

void CameraPacker::pack(const uint8_t* frame, size_t len, bool key, const PesStamp& stamp, std::vector<uint8_t>* out) {
    ++counter_;
    uint64_t scr = scr_ + 1;
    if (stamp.hasPts) {
        uint64_t ts = stamp.hasDts ? stamp.dts : stamp.pts;
        uint64_t lead = ts > kScrLead ? ts - kScrLead : 0;
        if (!haveScr_ || lead > scr_) scr = lead;
    }
    scr_ = scr & TS_MASK;
    haveScr_ = true;
    out->reserve(out->size() + len + 64 + (len / PES_MAX_PAYLOAD + 1) * 20);
    pack_header(scr_, out);
    if (key) {
        system_header(out);
        stream_map(out);
    }
    size_t done = 0;
    bool first = true;
    do {
        size_t n = len - done < PES_MAX_PAYLOAD ? len - done : PES_MAX_PAYLOAD;
        const bool withPts = first && stamp.hasPts;
        const bool withDts = withPts && stamp.hasDts && stamp.dts != stamp.pts;
        const size_t hl = withDts ? 10 : (withPts ? 5 : 0);
        start_code(out, streamId_);
        put16(out, 3 + hl + n);
        out->push_back(uint8_t(first ? 0x84 : 0x80));  // data alignment on the frame's first packet
        out->push_back(uint8_t(withDts ? 0xC0 : (withPts ? 0x80 : 0x00)));
        out->push_back(uint8_t(hl));
        if (withPts) {
            uint8_t ts[10];
            write_ts(ts, withDts ? 0x3 : 0x2, stamp.pts);
            if (withDts) write_ts(ts + 5, 0x1, stamp.dts);
            out->insert(out->end(), ts, ts + hl);
        }
        out->insert(out->end(), frame + done, frame + done + n);
        done += n;
        first = false;
    } while (done < len);
}

}  // namespace ps
