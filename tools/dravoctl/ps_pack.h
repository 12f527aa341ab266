// Camera-style packing of video frames into an MPEG-2 program stream, the way a network
// camera hands its stream over frame by frame: every frame is one pack (a pack header with six
// stuffing bytes, the last two carrying a frame counter), an I-frame is preceded by a system
// header and a program stream map, and the frame's bytes follow in PES packets of the video
// stream, the first with the frame's time stamps.
#pragma once

#include <cstdint>
#include <vector>

#include "ps_demux.h"

namespace ps {

constexpr size_t CAMERA_PACK_HEADER_LEN = 20;
constexpr size_t PES_MAX_PAYLOAD = 65000;  // per PES packet (the length field has 16 bits)

class CameraPacker {
public:
    // streamType: the program stream map's type for the video stream (H.264 0x1B, ...).
    explicit CameraPacker(uint8_t streamType, uint8_t streamId = 0xE0);

    // Appends one camera-style frame to out. A stamp without PTS gives a PES without time
    // stamps; the pack's clock reference follows the frame's decoding time.
    void pack(const uint8_t* frame, size_t len, bool key, const PesStamp& stamp, std::vector<uint8_t>* out);

    // The frame counter the next frame carries (it counts up by one per frame from here).
    void set_next_counter(uint16_t c) { counter_ = uint16_t(c - 1); }
    uint16_t frames() const { return counter_; }

private:
    void pack_header(uint64_t scr, std::vector<uint8_t>* out) const;
    void system_header(std::vector<uint8_t>* out) const;
    void stream_map(std::vector<uint8_t>* out) const;

    uint8_t streamType_;
    uint8_t streamId_;
    uint16_t counter_ = 0;
    uint64_t scr_ = 0;
    bool haveScr_ = false;
};

}  // namespace ps
