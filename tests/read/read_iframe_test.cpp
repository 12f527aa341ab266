// I-frame reads of a read session: walks forwards and backwards across segments and files,
// forced I-frames, and the result codes of the walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fault.h"
#include "read/MediaReadSessionEx.h"
#include "read/read_fixture.h"

using namespace readfix;

namespace {

class ReadIFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        fault_reset();
        ASSERT_TRUE(disk.Ready());
    }
    void TearDown() override { fault_reset(); }

    // The frame bytes a walk returns, named by the tag in their first four bytes; a result
    // code ends the walk and is recorded as "=<code>".
    std::vector<std::string> Walk(DRAVO_HANDLE h, int readType, int64_t t, int steps) {
        std::vector<std::string> out;
        std::string buf(64 * 1024, '\0');
        for (int i = 0; i < steps; ++i) {
            uint32_t len = uint32_t(buf.size());
            uint8_t* p = reinterpret_cast<uint8_t*>(buf.data());
            const int n = i == 0 ? disk.rm.ReadIFrameData(h, readType, t, p, &len) : disk.rm.ReadNextIFrameData(h, p, &len);
            if (n <= 0) {
                out.push_back("=" + std::to_string(n));
                break;
            }
            const std::string frame = buf.substr(0, size_t(n));
            out.push_back(Name(frame));
        }
        return out;
    }
    std::string Name(const std::string& frame) const {
        for (const auto& kv : frames)
            if (kv.second == frame) return kv.first;
        return "?";
    }
    uint32_t Add(RecFileWriter& w, const std::string& name, uint32_t tag, uint32_t len, int64_t t, int kind) {
        frames.emplace_back(name, frame_bytes(tag, len));
        return w.AddFrame(frames.back().second, t, kind);
    }
    DRAVO_HANDLE Open(const char* camera) {
        DRAVO_HANDLE h = disk.rm.OpenReadSession(camera, {0xFFFF}, T0 - 100, T0 + 100);
        DRAVO_REC_SEGMENT* head = nullptr;
        int64_t rb = 0, re = 0;
        EXPECT_GT(disk.rm.GetSegmentList(h, &head, &rb, &re), 0);
        return h;
    }

    ReadDisk disk;
    std::vector<std::pair<std::string, std::string>> frames;
};

TEST_F(ReadIFrameTest, WalksCrossSegmentsAndFilesBothWays) {
    // File A: segment 0 with I0 I1 I2 (P-frames between), segment 1 starting with a copy C of
    // I2, then I3. File B (another package): I4 I5.
    RecFileWriter a = disk.Writer(0, 2, "camI");
    a.BeginSegment(1, T0);
    Add(a, "I0", 10, 3000, T0, 0);
    Add(a, "P", 11, 500, T0 + 1, -1);
    Add(a, "I1", 12, 3100, T0 + 2, 0);
    Add(a, "P", 13, 600, T0 + 3, -1);
    Add(a, "I2", 14, 3200, T0 + 4, 0);
    a.BeginSegment(1, T0 + 5);
    Add(a, "C", 14, 3200, T0 + 6, IFRAME_KIND_COPY);
    frames.back().first = "I2";  // the copy holds the same bytes
    Add(a, "I3", 15, 3300, T0 + 8, 0);
    ASSERT_TRUE(a.Commit(disk.rt));
    RecFileWriter b = disk.Writer(1, 3, "camI");
    b.BeginSegment(1, T0 + 9);
    Add(b, "I4", 16, 3400, T0 + 10, 0);
    Add(b, "I5", 17, 3500, T0 + 12, 0);
    ASSERT_TRUE(b.Commit(disk.rt));

    DRAVO_HANDLE h = Open("camI");
    typedef std::vector<std::string> V;
    EXPECT_EQ(Walk(h, 0, T0 + 1, 10), (V{"I1", "I2", "I2", "I3", "I4", "I5", "=-42"}));
    EXPECT_EQ(Walk(h, 0, T0, 2), (V{"I0", "I1"}));
    EXPECT_EQ(Walk(h, 1, T0 + 11, 10), (V{"I4", "I3", "I2", "I2", "I1", "I0", "=-42"}));
    EXPECT_EQ(Walk(h, 1, T0 + 100, 2), (V{"I5", "I4"}));
}

TEST_F(ReadIFrameTest, ForcedIFramesFollowTheirRealIFrame) {
    // R0, then two forced I-frames K1 K2, then R1, in one segment.
    RecFileWriter w = disk.Writer(0, 0, "camK");
    w.BeginSegment(1, T0);
    Add(w, "R0", 20, 2000, T0, 0);
    Add(w, "K1", 21, 2100, T0 + 2, IFRAME_KIND_FORCED);
    Add(w, "K2", 22, 2200, T0 + 4, IFRAME_KIND_FORCED);
    Add(w, "R1", 23, 2300, T0 + 6, 0);
    ASSERT_TRUE(w.Commit(disk.rt));
    DRAVO_HANDLE h = Open("camK");
    typedef std::vector<std::string> V;
    // Forwards from a forced I-frame: its real I-frame comes first, then the walk goes on.
    EXPECT_EQ(Walk(h, 0, T0 + 1, 10), (V{"R0", "K1", "K2", "R1", "=-42"}));
    // Backwards, a real I-frame is followed by the forced I-frames hanging off it.
    EXPECT_EQ(Walk(h, 1, T0 + 6, 10), (V{"R1", "R0", "K2", "K1", "R0", "=-42"}));
}

TEST_F(ReadIFrameTest, ResultCodes) {
    RecFileWriter w = disk.Writer(0, 0, "camC");
    w.BeginSegment(1, T0);
    Add(w, "I0", 30, 3000, T0, 0);
    Add(w, "P", 31, 500, T0 + 5, -1);
    ASSERT_TRUE(w.Commit(disk.rt));
    DRAVO_HANDLE h = Open("camC");
    std::string buf(3000, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(buf.data());
    uint32_t len = 3000;

    EXPECT_EQ(disk.rm.ReadNextIFrameData(h, p, &len), READ_IFRAME_NOT_STARTED);
    EXPECT_EQ(disk.rm.ReadIFrameData(h, 2, T0, p, &len), READ_IFRAME_BAD_TYPE);
    EXPECT_EQ(disk.rm.ReadIFrameData(h, 0, T0 + 6, p, &len), READ_IFRAME_NO_SEGMENT);  // after every segment
    EXPECT_EQ(disk.rm.ReadIFrameData(h, 1, T0 - 1, p, &len), READ_IFRAME_NO_SEGMENT);  // before every segment
    // Within the segment but after its last I-frame, then the list state is gone.
    EXPECT_EQ(disk.rm.ReadIFrameData(h, 0, T0 + 3, p, &len), READ_IFRAME_NOT_FOUND);
    EXPECT_EQ(disk.rm.ReadNextIFrameData(h, p, &len), READ_IFRAME_NOT_STARTED);
    // One byte too small: the size needed comes back and the walk must start again.
    len = 2999;
    EXPECT_EQ(disk.rm.ReadIFrameData(h, 0, T0, p, &len), READ_IFRAME_BUFFER_SMALL);
    EXPECT_EQ(len, 3000u);
    EXPECT_EQ(disk.rm.ReadNextIFrameData(h, p, &len), READ_IFRAME_NOT_STARTED);
    EXPECT_EQ(disk.rm.ReadIFrameData(h, 0, T0, p, &len), 3000);
    EXPECT_EQ(buf, frames[0].second);
    EXPECT_EQ(disk.rm.ReadNextIFrameData(h, p, &len), READ_IFRAME_NO_NEIGHBOUR);
    // A new query drops the walk, whose segment records are gone.
    DRAVO_REC_SEGMENT* head = nullptr;
    int64_t rb = 0, re = 0;
    ASSERT_EQ(disk.rm.GetSegmentList(h, &head, &rb, &re), 1);
    EXPECT_EQ(disk.rm.ReadNextIFrameData(h, p, &len), READ_IFRAME_NOT_STARTED);
}

}  // namespace
