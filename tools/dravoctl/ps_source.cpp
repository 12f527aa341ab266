#include "ps_source.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "ps_bits.h"

namespace ps {

bool read_ps_file(const std::string& path, const std::function<bool(AccessUnit&)>& onFrame, SourceInfo* info,
                  std::string* error) {
    *info = SourceInfo();
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = "cannot open " + path;
        return false;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> closer(f, std::fclose);

    bool stop = false;
    std::unique_ptr<AuSplitter> splitter;
    auto onUnit = [&](AccessUnit&& au) {
        if (stop) return;
        ++info->frames;
        if (au.key) ++info->keyFrames;
        info->bytes += au.data.size();
        if (!onFrame(au)) stop = true;
    };
    PsDemuxer* dm = nullptr;
    PsDemuxer demux([&](const uint8_t* p, size_t n, const PesStamp* st) {
        if (!splitter) {
            // The stream map, when there is one, comes before the first packet of the stream;
            // without one the codec is recognised from the stream itself.
            splitter.reset(new AuSplitter(codec_from_stream_type(dm->video_stream_type()), onUnit));
        }
        splitter->feed(p, n, st);
    });
    dm = &demux;
    std::vector<uint8_t> buf(1 << 20);
    bool readError = false;
    while (!stop) {
        size_t n = std::fread(buf.data(), 1, buf.size(), f);
        if (n == 0) {
            readError = std::ferror(f) != 0;
            break;
        }
        demux.feed(buf.data(), n);
    }
    if (!stop) {
        demux.finish();
        if (splitter) splitter->finish();
    }
    info->demux = demux.stats();
    info->mapStreamType = demux.video_stream_type();
    if (splitter) {
        info->codec = splitter->codec();
        info->mpeg2Video = splitter->saw_mpeg2();
    }
    if (readError) {
        *error = "read error in " + path;
        return false;
    }
    if (info->demux.packs == 0) {
        *error = path + " is not an MPEG program stream (no pack header found)";
        return false;
    }
    if (!splitter || info->frames == 0) {
        *error = path + " holds no video stream";
        return false;
    }
    if (info->codec == Codec::Unknown ||
        (info->mapStreamType != 0 && codec_from_stream_type(info->mapStreamType) == Codec::Unknown)) {
        char t[64];
        std::snprintf(t, sizeof t, " (stream type 0x%02X)", info->mapStreamType);
        *error = path + ": video stream not handled, only H.264 and MPEG-1/2 video are" +
                 std::string(info->mapStreamType ? t : "");
        return false;
    }
    return true;
}

uint8_t output_stream_type(const SourceInfo& info) {
    if (info.mapStreamType && codec_from_stream_type(info.mapStreamType) != Codec::Unknown) return info.mapStreamType;
    if (info.codec == Codec::H264) return STREAM_TYPE_H264;
    return info.mpeg2Video ? STREAM_TYPE_MPEG2_VIDEO : STREAM_TYPE_MPEG1_VIDEO;
}

const char* codec_name(const SourceInfo& info) {
    switch (info.codec) {
        case Codec::H264: return "H.264";
        case Codec::MpegVideo: return info.mpeg2Video ? "MPEG-2 video" : "MPEG-1 video";
        default: return "unknown";
    }
}

}  // namespace ps
