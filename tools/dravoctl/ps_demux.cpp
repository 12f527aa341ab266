#include "ps_demux.h"

#include "ps_bits.h"

namespace ps {

namespace {

bool is_video_id(uint8_t id) {
    return id >= 0xE0 && id <= 0xEF;
}

// Streams whose PES packets carry no header extension after the length field.
bool has_pes_header(uint8_t id) {
    return !(id == STREAM_MAP || id == PADDING_STREAM || id == 0xBF || id == 0xF0 || id == 0xF1 || id == 0xF2 ||
             id == 0xF8 || id == 0xFF);
}

constexpr size_t kCompactAt = 1 << 20;

}  // namespace

PsDemuxer::PsDemuxer(PayloadSink sink) : sink_(std::move(sink)) {}

uint8_t PsDemuxer::video_stream_type() const {
    auto it = streamTypes_.find(videoId_);
    return it == streamTypes_.end() ? 0 : it->second;
}

void PsDemuxer::feed(const uint8_t* data, size_t len) {
    if (pos_ >= kCompactAt || (pos_ > 0 && pos_ == buf_.size())) {
        buf_.erase(buf_.begin(), buf_.begin() + std::ptrdiff_t(pos_));
        pos_ = 0;
    }
    buf_.insert(buf_.end(), data, data + len);
    while (step(false)) {
    }
}

void PsDemuxer::finish() {
    while (step(true)) {
    }
    buf_.clear();
    pos_ = 0;
}

bool PsDemuxer::step(bool atEnd) {
    const size_t size = buf_.size();
    auto give_up_rest = [&] {
        stats_.skippedBytes += size - pos_;
        pos_ = size;
        return false;
    };
    if (size - pos_ < 4) return atEnd && size > pos_ ? give_up_rest() : false;
    const uint8_t* b = buf_.data();
    if (!(b[pos_] == 0 && b[pos_ + 1] == 0 && b[pos_ + 2] == 1)) {
        size_t sc = find_start_code(b, pos_, size);
        if (sc == npos) {
            if (atEnd) return give_up_rest();
            // The last bytes may be the beginning of a prefix.
            size_t keep = size - pos_ < 3 ? size - pos_ : 3;
            stats_.skippedBytes += size - keep - pos_;
            pos_ = size - keep;
            return false;
        }
        stats_.skippedBytes += sc - pos_;
        pos_ = sc;
        if (size - pos_ < 4) return atEnd ? give_up_rest() : false;
    }
    const uint8_t* u = b + pos_;
    const size_t avail = size - pos_;
    const uint8_t id = u[3];
    size_t len = 0;
    bool mpeg1Pack = false;
    if (id == PACK_START) {
        if (avail < 5) return atEnd ? give_up_rest() : false;
        if ((u[4] & 0xC0) == 0x40) {
            if (avail < 14) return atEnd ? give_up_rest() : false;
            len = 14 + (u[13] & 0x07);
        } else if ((u[4] & 0xF0) == 0x20) {
            len = 12;
            mpeg1Pack = true;
        } else {
            stats_.skippedBytes += 1;  // not a pack header after all: look further
            pos_ += 1;
            return true;
        }
    } else if (id == PROGRAM_END) {
        len = 4;
    } else if (id >= SYSTEM_HEADER) {
        if (avail < 6) return atEnd ? give_up_rest() : false;
        len = 6 + ((size_t(u[4]) << 8) | u[5]);
        if (len == 6 && is_video_id(id)) {
            // A video packet of unbounded length runs to the next system-level start code.
            size_t i = 6;
            for (;;) {
                size_t sc = find_start_code(u, i, avail);
                if (sc == npos) {
                    if (!atEnd) return false;
                    len = avail;
                    break;
                }
                if (sc + 3 >= avail) {
                    if (!atEnd) return false;
                    len = avail;
                    break;
                }
                if (u[sc + 3] >= PROGRAM_END) {
                    len = sc;
                    break;
                }
                i = sc + 3;
            }
        }
    } else {
        // A start code that begins no system unit (stray elementary stream data).
        stats_.skippedBytes += 1;
        pos_ += 1;
        return true;
    }
    if (avail < len) return atEnd ? give_up_rest() : false;

    if (id == PACK_START) {
        ++stats_.packs;
        if (mpeg1Pack) ++stats_.mpeg1Packs;
    } else if (id == SYSTEM_HEADER) {
        ++stats_.systemHeaders;
    } else if (id == STREAM_MAP) {
        ++stats_.streamMaps;
        parse_stream_map(u, len);
    } else if (id != PROGRAM_END) {
        if (!handle_pes(u, len)) stats_.skippedBytes += len;
    }
    pos_ += len;
    return true;
}

bool PsDemuxer::handle_pes(const uint8_t* u, size_t len) {
    const uint8_t id = u[3];
    if (!is_video_id(id) || (videoId_ != 0 && id != videoId_)) {
        ++stats_.otherPes;
        return true;
    }
    if (!has_pes_header(id)) return false;
    PesStamp st;
    size_t payload = 0;
    if (len >= 9 && (u[6] & 0xC0) == 0x80) {
        // MPEG-2 PES header.
        const uint8_t flags = u[7];
        const size_t hl = u[8];
        if (9 + hl > len) return false;
        if ((flags & 0x80) && hl >= 5) {
            st.hasPts = true;
            st.pts = read_ts(u + 9);
            if ((flags & 0x40) && hl >= 10) {
                st.hasDts = true;
                st.dts = read_ts(u + 14);
            }
        }
        payload = 9 + hl;
    } else {
        // MPEG-1 packet header: stuffing, optional buffer size, time stamps.
        size_t i = 6;
        while (i < len && u[i] == 0xFF && i < 6 + 16) ++i;
        if (i < len && (u[i] & 0xC0) == 0x40) i += 2;
        if (i >= len) return false;
        if ((u[i] & 0xF0) == 0x20) {
            if (i + 5 > len) return false;
            st.hasPts = true;
            st.pts = read_ts(u + i);
            i += 5;
        } else if ((u[i] & 0xF0) == 0x30) {
            if (i + 10 > len) return false;
            st.hasPts = st.hasDts = true;
            st.pts = read_ts(u + i);
            st.dts = read_ts(u + i + 5);
            i += 10;
        } else if (u[i] == 0x0F) {
            i += 1;
        } else {
            return false;
        }
        payload = i;
    }
    if (videoId_ == 0) videoId_ = id;
    ++stats_.videoPes;
    if (payload < len) sink_(u + payload, len - payload, st.hasPts ? &st : nullptr);
    return true;
}

void PsDemuxer::parse_stream_map(const uint8_t* u, size_t len) {
    if (len < 16) return;
    size_t i = 10 + ((size_t(u[8]) << 8) | u[9]);
    if (i + 2 > len) return;
    size_t end = i + 2 + ((size_t(u[i]) << 8) | u[i + 1]);
    i += 2;
    if (end > len - 4) end = len - 4;  // the CRC closes the map
    while (i + 4 <= end) {
        const uint8_t type = u[i], id = u[i + 1];
        streamTypes_[id] = type;
        i += 4 + ((size_t(u[i + 2]) << 8) | u[i + 3]);
    }
}

}  // namespace ps
