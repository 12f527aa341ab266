#include "synth_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ps_bits.h"
#include "ps_pack.h"

namespace {

constexpr size_t kTagLen = 16;       // "DRVO" + 8 hex digits of the index + 4 of the seed
constexpr size_t kHeadWindow = 128;  // the tag lies within a frame's first bytes

uint64_t splitmix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

bool hex_value(const uint8_t* p, size_t n, uint32_t* out) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        uint8_t c = p[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = (v << 4) | d;
    }
    *out = v;
    return true;
}

}  // namespace

SynthStream::SynthStream(const SynthParams& p) : p_(p) {
    if (p_.fps == 0) p_.fps = 25;
    if (p_.gop == 0) p_.gop = 50;
    const double mean = p_.mbps * 1e6 / 8.0 / p_.fps;
    // (gop - 1) frames of size P and one I-frame of 8 P make gop mean-sized frames.
    pBytes_ = mean * p_.gop / (p_.gop + 7.0);
}

uint32_t SynthStream::payload_size(uint32_t index) const {
    uint64_t h = splitmix((uint64_t(p_.seed) << 32) ^ index ^ 0x5bd1e995ull);
    double jitter = 0.8 + 0.4 * double(h % 1000) / 1000.0;
    double n = pBytes_ * (key(index) ? 8.0 : 1.0) * jitter;
    return n < 64 ? 64 : uint32_t(n);
}

void SynthStream::frame(uint32_t index, std::vector<uint8_t>* out) const {
    thread_local std::vector<uint8_t> es;
    const uint32_t n = payload_size(index);
    es.resize(n);
    char tag[kTagLen + 1];
    std::snprintf(tag, sizeof tag, "DRVO%08X%04X", index, p_.seed & 0xFFFF);
    std::memcpy(es.data(), tag, kTagLen);
    uint64_t x = splitmix((uint64_t(p_.seed) << 32) | index) | 1;
    size_t i = kTagLen;
    for (; i + 8 <= n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        uint64_t w = x | 0x0101010101010101ull;  // no zero bytes, so no start codes
        std::memcpy(&es[i], &w, 8);
    }
    for (; i < n; ++i) es[i] = uint8_t(0x5A + i);
    ps::CameraPacker packer(ps::STREAM_TYPE_H264);
    packer.set_next_counter(uint16_t(index));
    ps::PesStamp st;
    st.hasPts = true;
    st.pts = 90000 + uint64_t(index) * (90000 / p_.fps);
    out->clear();
    packer.pack(es.data(), es.size(), key(index), st, out);
}

bool SynthStream::read_tag(const uint8_t* p, size_t n, uint32_t* seedTag, uint32_t* index) {
    if (n < 20 || !(p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == ps::PACK_START) || (p[4] & 0xC0) != 0x40)
        return false;
    size_t pos = 14 + (p[13] & 0x07);
    while (pos + 9 <= n) {
        if (!(p[pos] == 0 && p[pos + 1] == 0 && p[pos + 2] == 1)) return false;
        const uint8_t id = p[pos + 3];
        if (id == ps::SYSTEM_HEADER || id == ps::STREAM_MAP) {
            pos += 6 + ((size_t(p[pos + 4]) << 8) | p[pos + 5]);
            continue;
        }
        if (id != 0xE0) return false;
        size_t pl = pos + 9 + p[pos + 8];
        if (pl + kTagLen > n || std::memcmp(p + pl, "DRVO", 4) != 0) return false;
        return hex_value(p + pl + 4, 8, index) && hex_value(p + pl + 12, 4, seedTag);
    }
    return false;
}

// ---- verification ------------------------------------------------------------------------------

SynthVerifier::SynthVerifier(const SynthStream& stream, const std::vector<uint32_t>& accepted)
    : stream_(stream), accepted_(accepted) {}

void SynthVerifier::fail(const std::string& why) {
    if (problem_.empty()) problem_ = why;
}

void SynthVerifier::feed(const uint8_t* p, size_t n) {
    if (!ok()) return;
    if (pos_ > (4u << 20)) {
        buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(pos_));
        pos_ = 0;
    }
    buf_.insert(buf_.end(), p, p + n);
    while (ok() && step(false)) {
    }
}

void SynthVerifier::finish() {
    while (ok() && step(true)) {
    }
    if (!ok()) return;
    if (!started_) {
        if (!accepted_.empty()) fail("no complete frame was played back");
        return;
    }
    if (nextPos_ != accepted_.size()) {
        char m[160];
        std::snprintf(m, sizeof m, "the last %zu accepted frames (from frame %u on) were not played back",
                      accepted_.size() - nextPos_, accepted_[nextPos_]);
        fail(m);
    }
}

bool SynthVerifier::step(bool atEnd) {
    const size_t avail = buf_.size() - pos_;
    if (avail == 0) return false;
    const uint8_t* b = buf_.data() + pos_;
    char m[200];
    if (!haveExpect_) {
        if (avail < kHeadWindow && !atEnd) return false;
        uint32_t seedTag = 0, idx = 0;
        if (!SynthStream::read_tag(b, avail, &seedTag, &idx)) {
            if (atEnd && avail < kHeadWindow && avail >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 1 &&
                b[3] == ps::PACK_START) {
                ++partial_;  // the head of a frame the writer took only in part
                pos_ += avail;
                streamOffset_ += avail;
                return false;
            }
            std::snprintf(m, sizeof m, "unrecognised bytes at offset %llu of the played stream",
                          (unsigned long long)streamOffset_);
            fail(m);
            return false;
        }
        if (seedTag != (stream_.params().seed & 0xFFFF)) {
            std::snprintf(m, sizeof m, "offset %llu holds a frame of another camera",
                          (unsigned long long)streamOffset_);
            fail(m);
            return false;
        }
        stream_.frame(idx, &expect_);
        expectIdx_ = idx;
        matched_ = 0;
        haveExpect_ = true;
    }
    // Compare what has arrived since the last call.
    const uint32_t idx = expectIdx_;
    const size_t len = expect_.size();
    const size_t n = std::min(len, avail);
    while (matched_ < n && b[matched_] == expect_[matched_]) ++matched_;
    const size_t k = matched_;
    size_t consume = 0;
    if (k == n) {
        if (avail < len) {
            if (!atEnd) return false;
            ++partial_;
            consume = avail;
        } else {
            if (!started_) {
                auto it = std::lower_bound(accepted_.begin(), accepted_.end(), idx);
                if (it == accepted_.end() || *it != idx) {
                    std::snprintf(m, sizeof m, "frame %u was played back but the writer never accepted it", idx);
                    fail(m);
                    return false;
                }
                started_ = true;
                firstPos_ = uint64_t(it - accepted_.begin());
                nextPos_ = size_t(firstPos_);
                firstIndex_ = idx;
            }
            if (nextPos_ >= accepted_.size() || accepted_[nextPos_] != idx) {
                if (nextPos_ >= accepted_.size())
                    std::snprintf(m, sizeof m, "frame %u was played back after the last accepted frame", idx);
                else
                    std::snprintf(m, sizeof m, "expected frame %u next, found frame %u (%s)", accepted_[nextPos_], idx,
                                  idx > accepted_[nextPos_] ? "frames are missing" : "out of order");
                fail(m);
                return false;
            }
            ++nextPos_;
            ++frames_;
            bytes_ += len;
            consume = len;
        }
    } else {
        if (avail - k < 4 && !atEnd) return false;
        if (avail - k >= 4 && b[k] == 0 && b[k + 1] == 0 && b[k + 2] == 1 && b[k + 3] == ps::PACK_START) {
            ++partial_;
            consume = k;
        } else {
            std::snprintf(m, sizeof m, "frame %u differs from what was written at its byte %zu (stream offset %llu)",
                          idx, k, (unsigned long long)(streamOffset_ + k));
            fail(m);
            return false;
        }
    }
    haveExpect_ = false;
    pos_ += consume;
    streamOffset_ += consume;
    return true;
}
