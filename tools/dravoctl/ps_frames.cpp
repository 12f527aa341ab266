#include "ps_frames.h"

#include "ps_bits.h"

namespace ps {

namespace {

// Bytes after a slice NAL header that are enough for first_mb_in_slice and slice_type.
constexpr size_t kSliceHeadBytes = 16;

}  // namespace

Codec codec_from_stream_type(uint8_t streamType) {
    switch (streamType) {
        case STREAM_TYPE_MPEG1_VIDEO:
        case STREAM_TYPE_MPEG2_VIDEO: return Codec::MpegVideo;
        case STREAM_TYPE_H264: return Codec::H264;
        default: return Codec::Unknown;
    }
}

AuSplitter::AuSplitter(Codec codec, FrameSink sink) : codec_(codec), sink_(std::move(sink)) {}

void AuSplitter::feed(const uint8_t* data, size_t len, const PesStamp* stamp) {
    if (len == 0) return;
    const uint64_t at = base_ + buf_.size();
    if (stamp) stamps_.push_back({at, at + len, *stamp});
    buf_.insert(buf_.end(), data, data + len);
    scan(false);
}

void AuSplitter::finish() {
    scan(true);
    if (!buf_.empty()) emit(buf_.size());
    stamps_.clear();
}

void AuSplitter::scan(bool atEnd) {
    for (;;) {
        size_t sc = find_start_code(buf_.data(), scanPos_, buf_.size());
        if (sc == npos) {
            scanPos_ = buf_.size() > 2 ? buf_.size() - 2 : 0;
            return;
        }
        UnitInfo u;
        if (!classify(sc, atEnd, &u)) {
            scanPos_ = sc;
            return;
        }
        if (u.startsFrame) {
            // The frame before ends here. In H.264 the zero byte of a four-byte start code
            // belongs to the access unit it starts; in MPEG video zero bytes before a start
            // code are stuffing of the frame before.
            size_t b = (codec_ == Codec::H264 && sc > 0 && buf_[sc - 1] == 0) ? sc - 1 : sc;
            if (b > 0) {
                emit(b);
                sc -= b;
            }
        }
        if (u.picture) {
            if (!seenPicture_) key_ = u.key;
            seenPicture_ = true;
        }
        scanPos_ = sc + 3;
    }
}

bool AuSplitter::classify(size_t sc, bool atEnd, UnitInfo* out) {
    const size_t size = buf_.size();
    if (sc + 4 > size) return atEnd;  // at the end a lone prefix changes nothing
    const uint8_t id = buf_[sc + 3];
    if (codec_ == Codec::Unknown) {
        if (id == 0xB3 || id == 0xB8 || id == 0x00)
            codec_ = Codec::MpegVideo;
        else if ((id & 0x80) == 0)
            codec_ = Codec::H264;
        else
            return true;  // cannot tell yet: keep looking
    }
    UnitInfo u;
    if (codec_ == Codec::MpegVideo) {
        if (id == 0x00) {
            if (sc + 6 > size) return atEnd;
            u.startsFrame = seenPicture_;
            u.picture = true;
            u.key = ((buf_[sc + 5] >> 3) & 0x07) == 1;
        } else if (id == 0xB3 || id == 0xB8) {
            u.startsFrame = seenPicture_;
        } else if (id == 0xB5) {
            if (sc + 5 > size) return atEnd;
            if ((buf_[sc + 4] >> 4) == 1) mpeg2_ = true;  // sequence extension
        }
    } else {
        const uint8_t nal = id & 0x1F;
        if (nal == 1 || nal == 5) {
            size_t avail = size - (sc + 4);
            if (avail < kSliceHeadBytes && !atEnd) return false;
            BitReader bits(&buf_[sc + 4], avail < kSliceHeadBytes ? avail : kSliceHeadBytes, true);
            const uint32_t firstMb = bits.ue();
            const uint32_t sliceType = bits.ue();
            const bool ok = bits.ok();
            u.startsFrame = seenPicture_ && ok && firstMb == 0;
            u.picture = true;
            u.key = nal == 5 || (ok && (sliceType % 5 == 2 || sliceType % 5 == 4));
        } else if (nal == 6 || nal == 7 || nal == 8 || nal == 9 || (nal >= 14 && nal <= 18)) {
            u.startsFrame = seenPicture_;
        }
    }
    *out = u;
    return true;
}

void AuSplitter::emit(size_t end) {
    AccessUnit au;
    au.data.assign(buf_.begin(), buf_.begin() + std::ptrdiff_t(end));
    au.key = key_;
    au.picture = seenPicture_;
    au.mpeg2 = mpeg2_;
    au.codec = codec_;
    // A packet's stamps belong to the first frame that starts in it: the frame takes the stamps
    // of the packet holding its first byte, unless an earlier frame began in that packet too
    // (it took them). A packet that begins after that byte, even inside the frame's start code,
    // stamps a later frame; one that holds no frame start stamps none.
    const uint64_t s = base_;
    while (!stamps_.empty() && stamps_.front().end <= s) stamps_.pop_front();
    if (!stamps_.empty() && stamps_.front().begin <= s) {
        au.stamp = stamps_.front().stamp;
        stamps_.pop_front();
    }
    buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(end));
    base_ += end;
    seenPicture_ = false;
    key_ = false;
    sink_(std::move(au));
}

}  // namespace ps
