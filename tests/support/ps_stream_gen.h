// A camera-style MPEG-2 program stream, frame by frame, for the recording tests and benchmarks.
//
// Every frame starts with an MPEG-2 pack header carrying six stuffing bytes whose last two form
// a frame counter (the "stuffing word"). An I-frame then has a system header and a program
// stream map; every frame then has one or more video PES packets (stream 0xE0) with a PTS on
// the first, followed by pseudo-random payload. PTS advances by 90000 / fps per frame.
#pragma once

#include <cstdint>
#include <string>

namespace psgen {

struct FrameInfo {
    uint64_t pts = 0;        // PTS of the frame's first PES packet
    uint16_t stuffing = 0;   // the stuffing word (bytes 18-19 of the pack header, as stored)
    uint32_t ptsOffset = 0;  // offset of the five PTS bytes in the frame
};

class PsStreamGen {
public:
    explicit PsStreamGen(uint32_t seed = 1, uint32_t fps = 25, uint64_t firstPts = 90000);

    // A frame of about payload bytes of video (the frame is a little larger: headers).
    std::string iframe(uint32_t payload);
    std::string pframe(uint32_t payload);
    // Describes the last frame made.
    const FrameInfo& last() const { return last_; }

    // An opaque stream header of len bytes (the server's own file header).
    static std::string stream_header(uint32_t len, uint32_t seed = 7);

    // Independent readers of a frame made here (used to judge the library's patching).
    static uint64_t read_pts(const std::string& frame, uint32_t ptsOffset);
    static uint16_t read_stuffing(const std::string& frame);

private:
    std::string frame(bool key, uint32_t payload);
    uint32_t rnd();

    uint32_t state_;
    uint32_t ptsStep_;
    uint64_t pts_;
    uint64_t scr_ = 0;
    uint16_t counter_ = 0;
    FrameInfo last_;
    std::string pool_;  // random payload bytes
};

}  // namespace psgen
