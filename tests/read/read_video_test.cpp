// Video reads of a read session over record files laid out by the test: the stream header,
// segment data to its end in several buffer sizes, the last byte of a segment, the step over
// forced I-frame copies, and seeking by time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fault.h"
#include "read/MediaReadSessionEx.h"
#include "read/read_fixture.h"
#include "support/test_drive.h"

using namespace readfix;

namespace {

// Camera "camV": package 0 file 0 holds two segments, the second continuing the first and
// starting with a copy of the first one's last I-frame; package 0 file 1 holds one segment
// that continues the file before and starts with such a copy too.
class ReadVideoTest : public ::testing::Test {
protected:
    void SetUp() override {
        fault_reset();
        ASSERT_TRUE(disk.Ready());
        header = frame_bytes(0xEAD, 40);
        RecFileWriter a = disk.Writer(0, 0, "camV", header);
        a.BeginSegment(1, T0);
        i0 = frame_bytes(1, 5000);
        a.AddFrame(i0, T0, 0);
        a.AddFrame(frame_bytes(2, 3000), T0 + 1);
        a.AddFrame(frame_bytes(3, 3001), T0 + 2);
        i1 = frame_bytes(4, 4000);
        a.AddFrame(i1, T0 + 4, 0);
        a.AddFrame(frame_bytes(5, 2000), T0 + 5);
        a.BeginSegment(2, T0 + 6);
        a.AddFrame(i1, T0 + 6, IFRAME_KIND_COPY);
        a.AddFrame(frame_bytes(6, 6000), T0 + 6, IFRAME_KIND_FORCED);
        a.AddFrame(frame_bytes(7, 1000), T0 + 7);
        a.AddFrame(frame_bytes(8, 7000), T0 + 10, 0);
        ASSERT_TRUE(a.Commit(disk.rt));
        data.push_back(a.SegmentData(0));
        data.push_back(a.SegmentData(1));

        RecFileWriter b = disk.Writer(0, 1, "camV", header);
        b.BeginSegment(2, T0 + 10);
        b.AddFrame(frame_bytes(8, 7000), T0 + 11, IFRAME_KIND_COPY);
        b.AddFrame(frame_bytes(9, 2500), T0 + 12);
        b.AddFrame(frame_bytes(10, 3500), T0 + 14, 0);
        ASSERT_TRUE(b.Commit(disk.rt));
        data.push_back(b.SegmentData(0));
        copyLen = {0, 4000, 7000};

        h = disk.rm.OpenReadSession("camV", {0xFFFF}, T0, T0 + 100);
        ASSERT_NE(h, 0u);
        DRAVO_REC_SEGMENT* head = nullptr;
        int64_t rb = 0, re = 0;
        ASSERT_EQ(disk.rm.GetSegmentList(h, &head, &rb, &re), 3);
        segs = segments_of(head);
        ASSERT_EQ(segs.size(), 3u);
        ASSERT_EQ(segs[0]->continued, 0u);
        ASSERT_EQ(segs[1]->continued, 1u);
        ASSERT_EQ(segs[2]->continued, 1u);
    }
    void TearDown() override { fault_reset(); }

    int Read(uint64_t seg, uint32_t type, uint32_t offset, std::string* buf) {
        return disk.rm.ReadVideoData(h, seg, type, offset, reinterpret_cast<uint8_t*>(buf->data()),
                                     uint32_t(buf->size()));
    }

    ReadDisk disk;
    std::string header, i0, i1;
    std::vector<std::string> data;
    std::vector<uint32_t> copyLen;
    DRAVO_HANDLE h = 0;
    std::vector<DRAVO_REC_SEGMENT*> segs;
};

TEST_F(ReadVideoTest, EverySegmentReadsBackInEveryBufferSize) {
    for (uint32_t bufLen : {1u, 7u, 4096u, 256u * 1024u}) {
        for (size_t i = 0; i < segs.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "buffer " << bufLen << " segment " << i);
            // After a header read the segment is read whole, forced copy included.
            std::string hdr(64, '\0');
            ASSERT_EQ(Read(segs[i]->segmentID, 0, 0, &hdr), 40);
            EXPECT_EQ(hdr.substr(0, 40), header);
            std::string got;
            ASSERT_TRUE(read_segment(disk.rm, h, segs[i]->segmentID, bufLen, &got));
            EXPECT_TRUE(got == data[i]) << got.size() << " bytes, want " << data[i].size();
            // Played on from the previous segment, a continuing segment steps over its copy.
            ASSERT_TRUE(read_segment(disk.rm, h, segs[i]->segmentID, bufLen, &got));
            EXPECT_TRUE(got == data[i].substr(copyLen[i])) << got.size() << " bytes";
            EXPECT_EQ(segs[i]->dataLength, data[i].size());
        }
    }
}

TEST_F(ReadVideoTest, LastByteOfASegmentIsReturned) {
    // A reader whose reads end one byte short of the data end still gets the last byte.
    const std::string& want = data[0];
    std::string buf(want.size() - 1, '\0');
    ASSERT_EQ(Read(segs[0]->segmentID, 1, 0, &buf), int(want.size() - 1));
    std::string last(16, '\0');
    ASSERT_EQ(Read(segs[0]->segmentID, 1, uint32_t(want.size() - 1), &last), 1);
    EXPECT_EQ(last[0], want.back());
    EXPECT_EQ(Read(segs[0]->segmentID, 1, uint32_t(want.size()), &last), 0);
    EXPECT_EQ(Read(segs[0]->segmentID, 1, 0xFFFFFFF0u, &last), 0);
}

TEST_F(ReadVideoTest, RefusedReads) {
    LogCapture log(5);
    std::string small(39, '\0'), buf(100, '\0');
    EXPECT_EQ(Read(segs[0]->segmentID, 0, 0, &small), -1);  // the header does not fit
    EXPECT_EQ(Read(segs[0]->segmentID, 2, 0, &buf), -1);
    EXPECT_EQ(Read(segs[0]->segmentID + 8, 1, 0, &buf), -1);
    EXPECT_TRUE(log.contains("Not exist in m_SegIDtoDetail"));
    EXPECT_EQ(disk.rm.ReadVideoData(h, segs[0]->segmentID, 1, 0, nullptr, 100), -1);
    // The session reads by its own copy of the result, not by what the caller's record says.
    std::snprintf(segs[1]->filePath, sizeof(segs[1]->filePath), "%s", "Z:/elsewhere");
    segs[1]->continued = 0;
    std::string got;
    ASSERT_TRUE(read_segment(disk.rm, h, segs[1]->segmentID, 4096, &got));
    EXPECT_TRUE(got == data[1].substr(copyLen[1]));
}

TEST_F(ReadVideoTest, SeekFindsTheFirstIFrameAtOrAfterTheTime) {
    struct Case {
        int64_t t;
        int seg;          // -1: the seek fails
        uint32_t offset;  // relative to the segment's data start
    } cases[] = {
        {T0 - 100, 0, 0},
        {T0, 0, 0},
        {T0 + 1, 0, 5000 + 3000 + 3001},
        {T0 + 4, 0, 5000 + 3000 + 3001},
        {T0 + 5, -1, 0},  // after the segment's last I-frame: later segments are not tried
        {T0 + 6, 1, 0},
        {T0 + 7, 1, 4000 + 6000 + 1000},
        {T0 + 11, 2, 0},
        {T0 + 13, 2, 7000 + 2500},
        {T0 + 15, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t - T0);
        uint64_t seg = 0;
        uint32_t offset = 0;
        const ZUL_BOOL ok = disk.rm.SeekVideoByTime(h, c.t, &seg, &offset);
        if (c.seg < 0) {
            EXPECT_FALSE(ok);
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(seg, segs[size_t(c.seg)]->segmentID);
        EXPECT_EQ(offset, c.offset);
        // Reading from the offset found starts with the I-frame (after a header read, so that
        // nothing is stepped over).
        std::string hdr(40, '\0'), buf(16, '\0');
        ASSERT_EQ(Read(seg, 0, 0, &hdr), 40);
        ASSERT_EQ(Read(seg, 1, offset, &buf), 16);
        EXPECT_EQ(buf, data[size_t(c.seg)].substr(offset, 16));
    }
}

}  // namespace
