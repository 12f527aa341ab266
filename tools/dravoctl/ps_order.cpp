#include "ps_order.h"

#include "ps_bits.h"

namespace ps {

namespace {

constexpr uint32_t kTicksPerSecond = 90000;
// Header bytes enough for every field read from a slice header or an MPEG extension.
constexpr size_t kHeaderBytes = 64;

// 90 kHz ticks of one frame at num/den frames a second, rounded; 0 when that is no rate.
uint32_t ticks_of(uint64_t num, uint64_t den) {
    if (num == 0 || den == 0) return 0;
    uint64_t t = (uint64_t(kTicksPerSecond) * den + num / 2) / num;
    return t > 0 && t <= kTicksPerSecond * 10 ? uint32_t(t) : 0;
}

// Bytes of the unit whose start code is at sc, after its id byte: up to the next start code
// (or the end), at most limit.
size_t unit_bytes(const std::vector<uint8_t>& d, size_t sc, size_t limit) {
    size_t end = find_start_code(d.data(), sc + 4, d.size());
    if (end == npos) end = d.size();
    const size_t n = end > sc + 4 ? end - (sc + 4) : 0;
    return n < limit ? n : limit;
}

}  // namespace

PictureOrder PictureOrderReader::read(const AccessUnit& au) {
    if (!au.picture) return PictureOrder();
    return au.codec == Codec::H264 ? read_h264(au) : read_mpeg_video(au);
}

PictureOrder PictureOrderReader::read_mpeg_video(const AccessUnit& au) {
    static const uint32_t kRates[9][2] = {{0, 0},   {24000, 1001}, {24, 1},       {25, 1}, {30000, 1001},
                                          {30, 1},  {50, 1},       {60000, 1001}, {60, 1}};
    const std::vector<uint8_t>& d = au.data;
    PictureOrder o;
    bool havePicture = false, rateChanged = false;
    for (size_t sc = find_start_code(d.data(), 0, d.size()); sc != npos && sc + 4 <= d.size();
         sc = find_start_code(d.data(), sc + 3, d.size())) {
        const uint8_t id = d[sc + 3];
        BitReader b(d.data() + sc + 4, unit_bytes(d, sc, kHeaderBytes), false);
        if (id == 0xB3) {
            b.skip(28);  // picture size, aspect ratio
            uint32_t code = b.u(4);
            if (b.ok()) {
                rateCode_ = code;
                rateExtN_ = rateExtD_ = 0;
                rateChanged = true;
            }
        } else if (id == 0xB8) {
            o.newPeriod = true;
        } else if (id == 0x00) {
            if (havePicture) break;  // only the frame's first picture counts
            uint32_t tr = b.u(10);
            if (!b.ok()) return PictureOrder{PictureOrder::Unknown, o.newPeriod, 0};
            o.kind = PictureOrder::Known;
            o.key = tr;
            havePicture = true;
        } else if (id == 0xB5) {
            const uint32_t ext = b.u(4);
            if (ext == 1 && !havePicture) {  // sequence extension
                b.skip(8 + 1 + 2 + 2 + 2 + 12 + 1 + 8 + 1);
                uint32_t en = b.u(2), ed = b.u(5);
                if (b.ok()) {
                    rateExtN_ = en;
                    rateExtD_ = ed;
                    rateChanged = true;
                }
            } else if (ext == 8 && havePicture) {  // picture coding extension
                b.skip(16 + 2);                    // f_codes, intra DC precision
                const uint32_t structure = b.u(2);
                b.skip(6);  // top field first .. alternate scan
                const bool repeatFirstField = b.flag();
                // A field picture is half a frame, and a repeated field makes a frame last
                // longer: the frame steps of such pictures do not follow from their order.
                if (!b.ok() || structure != 3 || repeatFirstField) o.kind = PictureOrder::Unknown;
            }
        }
    }
    if (rateChanged && rateCode_ < 9)
        frameTicks_ = ticks_of(uint64_t(kRates[rateCode_][0]) * (rateExtN_ + 1),
                               uint64_t(kRates[rateCode_][1]) * (rateExtD_ + 1));
    if (!havePicture) o.kind = PictureOrder::Unknown;
    return o;
}

PictureOrder PictureOrderReader::read_h264(const AccessUnit& au) {
    const std::vector<uint8_t>& d = au.data;
    for (size_t sc = find_start_code(d.data(), 0, d.size()); sc != npos && sc + 4 <= d.size();
         sc = find_start_code(d.data(), sc + 3, d.size())) {
        const uint8_t header = d[sc + 3];
        const uint8_t type = header & 0x1F;
        const uint8_t* p = d.data() + sc + 4;
        if (type == 7)
            parse_sps(p, unit_bytes(d, sc, d.size()));
        else if (type == 8)
            parse_pps(p, unit_bytes(d, sc, d.size()));
        else if (type == 1 || type == 5)
            return parse_slice(header, p, unit_bytes(d, sc, kHeaderBytes));  // the first slice
    }
    return PictureOrder{PictureOrder::Unknown, false, 0};
}

void PictureOrderReader::parse_sps(const uint8_t* p, size_t n) {
    BitReader b(p, n, true);
    const uint32_t profile = b.u(8);
    b.skip(16);  // constraint flags, level
    const uint32_t id = b.ue();
    Sps s;
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 || profile == 83 ||
        profile == 86 || profile == 118 || profile == 128 || profile == 138 || profile == 139 || profile == 134 ||
        profile == 135) {
        const uint32_t chroma = b.ue();
        if (chroma == 3) s.separateColourPlane = b.flag();
        b.ue();      // bit depth luma
        b.ue();      // bit depth chroma
        b.skip(1);   // transform bypass
        if (b.flag()) {  // scaling matrices
            for (int i = 0; i < (chroma != 3 ? 8 : 12) && b.ok(); ++i) {
                if (!b.flag()) continue;
                const int size = i < 6 ? 16 : 64;
                int32_t last = 8, next = 8;
                for (int j = 0; j < size && b.ok(); ++j) {
                    if (next != 0) next = ((last + b.se()) % 256 + 256) % 256;
                    last = next == 0 ? last : next;
                }
            }
        }
    }
    s.log2MaxFrameNum = b.ue() + 4;
    s.pocType = b.ue();
    if (s.pocType == 0) {
        s.log2MaxPocLsb = b.ue() + 4;
    } else if (s.pocType == 1) {
        b.skip(1);
        b.se();
        b.se();
        const uint32_t cycle = b.ue();
        for (uint32_t i = 0; i < cycle && i < 256 && b.ok(); ++i) b.se();
    }
    b.ue();      // max reference frames
    b.skip(1);   // gaps in frame_num allowed
    b.ue();      // width in macroblocks
    b.ue();      // height in map units
    s.frameMbsOnly = b.flag();
    if (!s.frameMbsOnly) b.skip(1);
    b.skip(1);  // direct 8x8 inference
    if (b.flag()) {
        b.ue();
        b.ue();
        b.ue();
        b.ue();
    }
    if (!b.ok() || id > 31 || s.log2MaxFrameNum > 16 || s.log2MaxPocLsb > 16 || s.pocType > 2) {
        if (b.ok() && id <= 31) sps_.erase(id);  // a set that cannot be used here
        return;
    }
    sps_[id] = s;
    if (b.flag()) {  // VUI: only its timing matters here
        if (b.flag() && b.u(8) == 255) b.skip(32);  // aspect ratio
        if (b.flag()) b.skip(1);                    // overscan
        if (b.flag()) {                             // video signal type
            b.skip(4);
            if (b.flag()) b.skip(24);
        }
        if (b.flag()) {  // chroma location
            b.ue();
            b.ue();
        }
        if (b.flag()) {  // timing: a frame is two ticks
            const uint32_t unitsInTick = b.u(32), timeScale = b.u(32);
            if (b.ok()) {
                uint32_t t = ticks_of(timeScale, uint64_t(unitsInTick) * 2);
                if (t) frameTicks_ = t;
            }
        }
    }
}

void PictureOrderReader::parse_pps(const uint8_t* p, size_t n) {
    BitReader b(p, n, true);
    const uint32_t id = b.ue();
    Pps s;
    s.spsId = b.ue();
    b.skip(1);  // entropy coding mode
    s.bottomFieldPicOrderInFramePresent = b.flag();
    if (b.ok() && id <= 255 && s.spsId <= 31) pps_[id] = s;
}

PictureOrder PictureOrderReader::parse_slice(uint8_t nalHeader, const uint8_t* p, size_t n) {
    const PictureOrder unknown{PictureOrder::Unknown, false, 0};
    const bool idr = (nalHeader & 0x1F) == 5;
    const bool reference = (nalHeader & 0x60) != 0;
    BitReader b(p, n, true);
    b.ue();  // first macroblock
    b.ue();  // slice type
    const uint32_t ppsId = b.ue();
    auto pi = pps_.find(ppsId);
    if (!b.ok() || pi == pps_.end()) return unknown;
    auto si = sps_.find(pi->second.spsId);
    if (si == sps_.end()) return unknown;
    const Sps& s = si->second;
    if (s.separateColourPlane) b.skip(2);
    const uint32_t frameNum = b.u(int(s.log2MaxFrameNum));
    if (!s.frameMbsOnly && b.flag()) return unknown;  // a field: half a frame
    if (idr) b.ue();                                  // idr_pic_id
    PictureOrder o;
    o.kind = PictureOrder::Known;
    o.newPeriod = idr;
    if (s.pocType == 0) {
        const uint32_t lsb = b.u(int(s.log2MaxPocLsb));
        int32_t deltaBottom = 0;
        if (pi->second.bottomFieldPicOrderInFramePresent) deltaBottom = b.se();
        if (!b.ok()) return unknown;
        if (idr) {
            prevPocMsb_ = 0;
            prevPocLsb_ = 0;
        }
        const int64_t maxLsb = int64_t(1) << s.log2MaxPocLsb;
        int64_t msb = prevPocMsb_;
        if (lsb < prevPocLsb_ && int64_t(prevPocLsb_) - lsb >= maxLsb / 2)
            msb += maxLsb;
        else if (lsb > prevPocLsb_ && int64_t(lsb) - prevPocLsb_ > maxLsb / 2)
            msb -= maxLsb;
        const int64_t top = msb + lsb;
        o.key = deltaBottom < 0 ? top + deltaBottom : top;
        if (reference) {
            prevPocMsb_ = msb;
            prevPocLsb_ = lsb;
        }
    } else if (s.pocType == 2) {  // output order is decoding order
        if (!b.ok()) return unknown;
        const int64_t maxFrameNum = int64_t(1) << s.log2MaxFrameNum;
        int64_t offset = idr ? 0 : (prevFrameNum_ > frameNum ? prevFrameNumOffset_ + maxFrameNum : prevFrameNumOffset_);
        o.key = idr ? 0 : 2 * (offset + frameNum) - (reference ? 0 : 1);
        prevFrameNum_ = frameNum;
        prevFrameNumOffset_ = offset;
    } else {
        return unknown;  // order count type 1 is not worked out here
    }
    return o;
}

}  // namespace ps
