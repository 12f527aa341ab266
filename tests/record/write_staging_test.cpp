#include "record/WriteStaging.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kVideo = 8192, kSource = 8192, kTable = 4096;
const uint32_t kChunk[WRITE_REGION_NUM] = {kVideo, kSource, kTable, kTable};

struct Case {
    std::string name;
    STAGING_STATE state;
    std::vector<WRITE_PIECE> pieces;
    bool aged;
    uint32_t need[WRITE_REGION_NUM];  // video, source, I-frame, smart
};

STAGING_STATE staged(uint32_t video, uint32_t iframe) {
    STAGING_STATE s;
    if (video) s.attached[VIDEO_DATA] = true, s.fill[VIDEO_DATA] = video;
    if (iframe) s.attached[IFRAME_INFO] = true, s.fill[IFRAME_INFO] = iframe;
    return s;
}
STAGING_STATE header_pending(uint32_t len) {
    STAGING_STATE s;
    s.headerPending = true;
    s.headerLen = len;
    return s;
}
STAGING_STATE carried(uint32_t video) {
    STAGING_STATE s;
    s.carry[VIDEO_DATA] = video;
    return s;
}
WRITE_PIECE piece(int region, uint32_t len) { return WRITE_PIECE{region, nullptr, len}; }

// The buffers a hand-over reserves: a count too low would store a frame in part, one too high
// would refuse a frame that fits. The cases are the staging's edges: exact fits, the stream
// header and the carried partial sector taking room in a new buffer, a full buffer queueing the
// other regions' buffers with it, and the 30 s age queueing everything first.
TEST(WriteStagingTest, NeedsFollowTheStagingAtItsEdges) {
    const std::vector<Case> cases = {
        {"first frame of a file", {}, {piece(VIDEO_DATA, 100)}, false, {1, 0, 0, 0}},
        {"room in the staged buffer", staged(4000, 0), {piece(VIDEO_DATA, 4192)}, false, {0, 0, 0, 0}},
        {"one byte past the staged buffer", staged(4000, 0), {piece(VIDEO_DATA, 4193)}, false, {1, 0, 0, 0}},
        {"header fills the rest exactly", header_pending(40), {piece(VIDEO_DATA, kVideo - 40)}, false, {1, 0, 0, 0}},
        {"header leaves a byte short", header_pending(40), {piece(VIDEO_DATA, kVideo - 39)}, false, {2, 0, 0, 0}},
        {"carry fills the rest exactly", carried(300), {piece(VIDEO_DATA, kVideo - 300)}, false, {1, 0, 0, 0}},
        {"carry leaves a byte short", carried(300), {piece(VIDEO_DATA, kVideo - 299)}, false, {2, 0, 0, 0}},
        {"three whole buffers", {}, {piece(VIDEO_DATA, 3 * kVideo)}, false, {3, 0, 0, 0}},
        {"entry before a full video buffer", staged(8000, 100), {piece(IFRAME_INFO, 32), piece(VIDEO_DATA, 500)},
         false, {1, 0, 0, 0}},
        {"entry after a full video buffer queued its table", staged(8000, 100),
         {piece(VIDEO_DATA, 500), piece(IFRAME_INFO, 32)}, false, {1, 0, 1, 0}},
        {"smart payload and entry with the frame", staged(100, 0),
         {piece(INTELL_INFO, 64), piece(SOURCE_DATA, 5000), piece(VIDEO_DATA, 5000)}, false, {0, 1, 0, 1}},
        {"aged: everything queued first", staged(600, 100), {piece(VIDEO_DATA, 10)}, true, {1, 0, 0, 0}},
        {"aged with nothing staged", {}, {piece(VIDEO_DATA, 10)}, true, {1, 0, 0, 0}},
        {"empty pieces", staged(100, 0), {piece(VIDEO_DATA, 0), piece(IFRAME_INFO, 0)}, false, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        uint32_t need[WRITE_REGION_NUM];
        staging_needs(c.state, kChunk, c.pieces.data(), int(c.pieces.size()), c.aged, need);
        for (int r = 0; r < WRITE_REGION_NUM; ++r) EXPECT_EQ(need[r], c.need[r]) << c.name << ", region " << r;
    }
}

}  // namespace
