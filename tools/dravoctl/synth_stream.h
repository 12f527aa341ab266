// Synthetic camera streams: camera-style program stream frames whose every byte follows from
// the camera's seed and the frame's index, so that anything played back can be checked byte
// for byte against a regenerated copy. An I-frame every gop frames at eight times the size of
// the others, sizes varying +-20 %; the payload never holds a zero byte, so the only start
// codes are the frame's own headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SynthParams {
    uint32_t seed = 1;
    double mbps = 4.0;
    uint32_t fps = 25;
    uint32_t gop = 50;
    uint32_t smartEvery = 0;  // frames whose index is a multiple of this (not I-frames) carry smart data
};

class SynthStream {
public:
    explicit SynthStream(const SynthParams& p);

    const SynthParams& params() const { return p_; }
    bool key(uint32_t index) const { return index % p_.gop == 0; }
    bool smart(uint32_t index) const { return p_.smartEvery && !key(index) && index % p_.smartEvery == 0; }
    // Offset of frame index from the first frame, in seconds.
    double offset_seconds(uint32_t index) const { return double(index) / p_.fps; }

    // The camera-style frame (pack header, system header and map for an I-frame, PES packets).
    void frame(uint32_t index, std::vector<uint8_t>* out) const;

    // Reads seed and index from the tag at the start of a frame's payload; false when the bytes
    // are not a frame of this kind.
    static bool read_tag(const uint8_t* p, size_t n, uint32_t* seedTag, uint32_t* index);

private:
    uint32_t payload_size(uint32_t index) const;

    SynthParams p_;
    double pBytes_;  // mean size of a frame that is not an I-frame
};

// Checks played-back bytes of one synthetic camera against the frames the writer accepted
// (indices in increasing order). What was played must be the accepted frames from some point
// on, to the last one, in order and byte for byte. A prefix of a frame followed by the next
// frame's header is a frame the writer took only in part; it is counted, not failed.
class SynthVerifier {
public:
    SynthVerifier(const SynthStream& stream, const std::vector<uint32_t>& accepted);

    void feed(const uint8_t* p, size_t n);
    void finish();

    bool ok() const { return problem_.empty(); }
    const std::string& problem() const { return problem_; }
    uint64_t frames() const { return frames_; }
    uint64_t partial_frames() const { return partial_; }
    uint64_t bytes_checked() const { return bytes_; }
    // Accepted frames that lie before the first played one (overwritten by the loop).
    uint64_t overwritten_frames() const { return firstPos_; }
    uint32_t first_index() const { return firstIndex_; }

private:
    bool step(bool atEnd);
    void fail(const std::string& why);

    const SynthStream& stream_;
    const std::vector<uint32_t>& accepted_;
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    uint64_t streamOffset_ = 0;    // of buf_[pos_] in the played stream
    std::vector<uint8_t> expect_;  // the frame that the bytes at pos_ should be
    bool haveExpect_ = false;
    uint32_t expectIdx_ = 0;
    size_t matched_ = 0;  // bytes at pos_ already found equal to expect_
    size_t nextPos_ = 0;  // position in accepted_ of the next complete frame
    bool started_ = false;
    uint64_t frames_ = 0, partial_ = 0, bytes_ = 0, firstPos_ = 0;
    uint32_t firstIndex_ = 0;
    std::string problem_;
};
