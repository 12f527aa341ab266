// Splits a video elementary stream into frames (access units) and tells I-frames from the
// others: H.264 by its NAL units (IDR slices and I/SI slices), MPEG-1/2 video by the picture
// coding type. Each frame keeps the time stamps of the PES packet that holds its first byte,
// when that packet carried any and no earlier frame began in it.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "ps_demux.h"

namespace ps {

enum class Codec { Unknown, MpegVideo, H264 };

struct AccessUnit {
    std::vector<uint8_t> data;  // the frame's elementary stream bytes, start codes included
    bool key = false;           // an I-frame (H.264: IDR or I/SI slices; MPEG video: I picture)
    bool picture = false;       // holds a picture (false only for trailing bytes after the last one)
    bool mpeg2 = false;         // MPEG video with a sequence extension (MPEG-2 rather than MPEG-1)
    PesStamp stamp;             // the time stamps that belong to this frame, if any
    Codec codec = Codec::Unknown;
};

// Codec from a program stream map's stream type; Unknown when the type is not one handled.
Codec codec_from_stream_type(uint8_t streamType);

class AuSplitter {
public:
    typedef std::function<void(AccessUnit&&)> FrameSink;

    // codec Unknown: recognised from the first start code of the stream.
    AuSplitter(Codec codec, FrameSink sink);

    void feed(const uint8_t* data, size_t len, const PesStamp* stamp);
    void finish();

    Codec codec() const { return codec_; }
    bool saw_mpeg2() const { return mpeg2_; }

private:
    struct Stamped {
        uint64_t begin, end;  // elementary stream offsets of the packet's payload
        PesStamp stamp;
    };

    struct UnitInfo {
        bool startsFrame = false;  // the unit begins a new frame
        bool picture = false;      // the unit is (the first part of) a picture
        bool key = false;          // that picture is an I-frame
    };

    void scan(bool atEnd);
    // What the unit whose start code is at buf_[sc] means; false when more bytes are needed.
    bool classify(size_t sc, bool atEnd, UnitInfo* out);
    void emit(size_t end);

    Codec codec_;
    FrameSink sink_;
    std::vector<uint8_t> buf_;  // bytes from the start of the current frame on
    uint64_t base_ = 0;         // elementary stream offset of buf_[0]
    size_t scanPos_ = 0;        // next position to look for a start code
    std::deque<Stamped> stamps_;
    bool seenPicture_ = false;  // the current frame holds a picture already
    bool key_ = false;
    bool mpeg2_ = false;
};

}  // namespace ps
