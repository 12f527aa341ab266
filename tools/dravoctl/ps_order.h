// Display order of video frames as their bitstream gives it, for frames whose PES packets carry
// no time stamps: MPEG-1/2 video by the temporal_reference of the picture header (counted from
// each group of pictures), H.264 by the picture order count of the slice header, worked out
// from the sequence and picture parameter sets (order count types 0 and 2). Also the frame
// rate the stream declares (MPEG video sequence header, H.264 VUI timing).
#pragma once

#include <cstdint>
#include <map>

#include "ps_frames.h"

namespace ps {

struct PictureOrder {
    enum Kind : uint8_t {
        NoPicture,  // the frame holds no picture (trailing bytes)
        Unknown,    // a picture whose display order is not known here (fields, pulldown, ...)
        Known,
    };
    Kind kind = NoPicture;
    bool newPeriod = false;  // the order key counts from a new origin from this frame on
    int64_t key = 0;         // display order within its period: a smaller key shows earlier
};

class PictureOrderReader {
public:
    // Frames in decoding order; the reader keeps the parameter sets and order count state.
    PictureOrder read(const AccessUnit& au);

    // 90 kHz ticks per frame that the stream declares, 0 while it declared none.
    uint32_t declared_frame_ticks() const { return frameTicks_; }

private:
    struct Sps {
        uint32_t log2MaxFrameNum = 4;
        uint32_t pocType = 0;
        uint32_t log2MaxPocLsb = 4;
        bool frameMbsOnly = true;
        bool separateColourPlane = false;
    };
    struct Pps {
        uint32_t spsId = 0;
        bool bottomFieldPicOrderInFramePresent = false;
    };

    PictureOrder read_mpeg_video(const AccessUnit& au);
    PictureOrder read_h264(const AccessUnit& au);
    void parse_sps(const uint8_t* p, size_t n);
    void parse_pps(const uint8_t* p, size_t n);
    PictureOrder parse_slice(uint8_t nalHeader, const uint8_t* p, size_t n);

    uint32_t frameTicks_ = 0;
    // MPEG video: frame rate code of the last sequence header and its extension's factors.
    uint32_t rateCode_ = 0, rateExtN_ = 0, rateExtD_ = 0;
    // H.264
    std::map<uint32_t, Sps> sps_;
    std::map<uint32_t, Pps> pps_;
    int64_t prevPocMsb_ = 0;
    uint32_t prevPocLsb_ = 0;
    uint32_t prevFrameNum_ = 0;
    int64_t prevFrameNumOffset_ = 0;
};

}  // namespace ps
