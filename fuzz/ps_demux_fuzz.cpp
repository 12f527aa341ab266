// The operator tool's program-stream reader and frame splitter: any input, fed whole or in
// pieces of any size, gives the same payload, the same time stamps and the same frames.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "ps_demux.h"
#include "ps_frames.h"

namespace {

struct Outcome {
    std::string payload;
    std::vector<std::string> stamps;
    std::vector<std::string> frames;
    ps::DemuxStats stats;
};

std::string stamp_text(const ps::PesStamp* s) {
    if (!s) return "-";
    return std::to_string(s->hasPts) + ":" + std::to_string(s->pts) + ":" + std::to_string(s->hasDts) + ":" +
           std::to_string(s->dts);
}

// Feeds data in pieces whose sizes come from the seed (0: whole).
Outcome run(const uint8_t* data, size_t size, uint32_t seed) {
    Outcome o;
    ps::AuSplitter splitter(ps::Codec::Unknown, [&](ps::AccessUnit&& au) {
        o.frames.push_back(std::to_string(au.key) + std::to_string(au.picture) + std::to_string(au.mpeg2) + ":" +
                           std::to_string(au.data.size()) + ":" + stamp_text(&au.stamp));
    });
    ps::PsDemuxer demux([&](const uint8_t* p, size_t n, const ps::PesStamp* s) {
        o.payload.append(reinterpret_cast<const char*>(p), n);
        o.stamps.push_back(std::to_string(n) + "@" + stamp_text(s));
        splitter.feed(p, n, s);
    });
    size_t at = 0;
    uint32_t x = seed | 1;
    while (at < size) {
        size_t n = size - at;
        if (seed) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            n = std::min<size_t>(n, 1 + x % 97);
        }
        demux.feed(data + at, n);
        at += n;
    }
    demux.finish();
    splitter.finish();
    o.stats = demux.stats();
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > (1u << 18)) return 0;
    uint32_t seed;
    std::memcpy(&seed, data, 4);
    const Outcome whole = run(data + 4, size - 4, 0);
    const Outcome pieces = run(data + 4, size - 4, seed ? seed : 1);
    FUZZ_CHECK(whole.payload == pieces.payload);
    FUZZ_CHECK(whole.stamps == pieces.stamps);
    FUZZ_CHECK(whole.frames == pieces.frames);
    FUZZ_CHECK(whole.stats.packs == pieces.stats.packs && whole.stats.videoPes == pieces.stats.videoPes);
    return 0;
}
