// Reads the video frames of a program stream file: the demultiplexer and the frame splitter
// put together, with what was learned about the stream.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "ps_demux.h"
#include "ps_frames.h"

namespace ps {

struct SourceInfo {
    Codec codec = Codec::Unknown;
    uint8_t mapStreamType = 0;  // type the file's program stream map gave the video stream, 0 if none
    bool mpeg2Video = false;
    uint64_t frames = 0;
    uint64_t keyFrames = 0;
    uint64_t bytes = 0;  // elementary stream bytes of the frames
    DemuxStats demux;
};

// Calls onFrame for every frame of the file's (first) video stream in stream order; onFrame
// returns false to stop early. False with *error set when the file cannot be read or holds no
// video stream that is handled.
bool read_ps_file(const std::string& path, const std::function<bool(AccessUnit&)>& onFrame, SourceInfo* info,
                  std::string* error);

// The stream type to declare for the video stream when re-packing it.
uint8_t output_stream_type(const SourceInfo& info);

const char* codec_name(const SourceInfo& info);

}  // namespace ps
