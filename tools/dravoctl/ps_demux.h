// Reader of an MPEG program stream (MPEG-2, and MPEG-1 system streams): pack headers, system
// headers, the program stream map and PES packets. It hands the payload of one video stream
// on, piece by piece, each PES payload with the time stamps of its header. Other streams
// (audio, private data, padding) are skipped. Input may arrive in pieces of any size.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ps {

struct PesStamp {
    bool hasPts = false;
    bool hasDts = false;
    uint64_t pts = 0;
    uint64_t dts = 0;
};

struct DemuxStats {
    uint64_t packs = 0;
    uint64_t mpeg1Packs = 0;
    uint64_t systemHeaders = 0;
    uint64_t streamMaps = 0;
    uint64_t videoPes = 0;
    uint64_t otherPes = 0;
    uint64_t skippedBytes = 0;  // bytes that were not part of any unit (resynchronisation)
};

class PsDemuxer {
public:
    // (payload, length, stamp of the packet or null when it carried none)
    typedef std::function<void(const uint8_t*, size_t, const PesStamp*)> PayloadSink;

    explicit PsDemuxer(PayloadSink sink);

    void feed(const uint8_t* data, size_t len);
    // The end of the input: whatever complete unit is left is handled; a truncated last unit
    // is counted as skipped.
    void finish();

    // The video stream followed: 0 until its first PES packet; its type from the program
    // stream map, 0 when no map named it.
    uint8_t video_stream_id() const { return videoId_; }
    uint8_t video_stream_type() const;
    const DemuxStats& stats() const { return stats_; }

private:
    // Handles the unit at buf_[pos_]; returns false when more input is needed.
    bool step(bool atEnd);
    bool handle_pes(const uint8_t* u, size_t len);
    void parse_stream_map(const uint8_t* u, size_t len);

    PayloadSink sink_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    uint8_t videoId_ = 0;
    std::map<uint8_t, uint8_t> streamTypes_;  // stream id -> stream type, from the map
    DemuxStats stats_;
};

}  // namespace ps
