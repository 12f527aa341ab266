// The segment query of a video read session over index records and record files laid out by
// the test: which segments come back, in which order, with which fields and details.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/DiskErrorInfo.h"
#include "platform/fault.h"
#include "read/read_fixture.h"

using namespace readfix;

namespace {

// Two files of camera "camA" (package 0 file 0 and package 1 file 0) and one of "camB".
// Segments of package 0 file 0 (file start T0):
//   0 type 1 [T0, T0+100]         1 type 2 [T0+100, T0+200]   2 type 0 [T0+200, T0+300]
//   3 type 1 excluded [T0+300..]  4 type 0x0301 [T0+400, T0+500]
//   5 type 1 one-second span at T0+500 6 type 1 stale, starts before the file [T0-50, T0+650]
//   7 type 1 locked [T0+700, T0+800]
// Package 1 file 0: 0 type 1 [T0+1000, T0+1100], 1 type 1 [T0+1100, T0+1200].
class ReadQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        fault_reset();
        ASSERT_TRUE(disk.Ready());
        RecFileWriter a = disk.Writer(0, 0, "camA");
        const struct {
            uint16_t type;
            int64_t start, end;
            uint8_t status;
        } segs[] = {{1, 0, 100, 0},   {2, 100, 200, 0}, {0, 200, 300, 0}, {1, 300, 400, 2},
                    {0x0301, 400, 500, 0}, {1, 500, 500, 0}, {1, -50, 650, 0}, {1, 700, 800, 1}};
        uint32_t tag = 1;
        for (const auto& s : segs) {
            a.BeginSegment(s.type, T0 + s.start);
            a.AddFrame(frame_bytes(tag++, 100), T0 + s.start, 0);
            a.EndSegment(T0 + s.end);
            a.Record().segRec[a.Record().fileRec.segRecNums - 1].segStatus = s.status;
        }
        a.Record().fileRec.fileStartTime = uint32_t(T0);
        ASSERT_TRUE(a.Commit(disk.rt));

        RecFileWriter b = disk.Writer(1, 0, "camA");
        for (int i = 0; i < 2; ++i) {
            b.BeginSegment(1, T0 + 1000 + 100 * i);
            b.AddFrame(frame_bytes(tag++, 100), T0 + 1000 + 100 * i, 0);
            b.EndSegment(T0 + 1100 + 100 * i);
        }
        ASSERT_TRUE(b.Commit(disk.rt));

        RecFileWriter c = disk.Writer(0, 1, "camB");
        c.BeginSegment(1, T0);
        c.AddFrame(frame_bytes(tag++, 100), T0 + 50, 0);
        ASSERT_TRUE(c.Commit(disk.rt));
    }
    void TearDown() override { fault_reset(); }

    // (package, segment index) of every segment a query returns, in list order.
    std::vector<std::pair<std::string, uint32_t>> Query(int64_t b, int64_t e, std::set<uint16_t> types,
                                                        DRAVO_REC_SEGMENT** head = nullptr) {
        DRAVO_HANDLE h = disk.rm.OpenReadSession("camA", types, b, e);
        EXPECT_NE(h, 0u);
        DRAVO_REC_SEGMENT* list = nullptr;
        int64_t rb = 0, re = 0;
        const int n = disk.rm.GetSegmentList(h, &list, &rb, &re);
        std::vector<std::pair<std::string, uint32_t>> out;
        for (DRAVO_REC_SEGMENT* s : segments_of(list)) {
            SEGMENT_DETAIL d;
            EXPECT_TRUE(disk.rm.GetSegmentInfo(h, s->segmentID, &d));
            out.emplace_back(d.packageDir, d.segIndex);
        }
        EXPECT_EQ(size_t(n), out.size());
        if (head) {
            *head = list;
            handle = h;
        } else {
            disk.rm.CloseReadSession(h);
        }
        return out;
    }

    ReadDisk disk;
    DRAVO_HANDLE handle = 0;
};

TEST_F(ReadQueryTest, SelectsSegmentsByRangeTypeAndStatus) {
    const std::string p0 = disk.Package(0), p1 = disk.Package(1);
    struct Case {
        const char* what;
        int64_t b, e;
        std::set<uint16_t> types;
        std::vector<std::pair<std::string, uint32_t>> want;
    } cases[] = {
        {"every type", T0, T0 + 2000, {0xFFFF}, {{p0, 0}, {p0, 1}, {p0, 4}, {p0, 5}, {p0, 7}, {p1, 0}, {p1, 1}}},
        {"type 1", T0, T0 + 2000, {1}, {{p0, 0}, {p0, 5}, {p0, 7}, {p1, 0}, {p1, 1}}},
        {"a one-second span covers its second", T0 + 500, T0 + 501, {1}, {{p0, 5}}},
        {"and ends with it", T0 + 501, T0 + 600, {1}, {}},
        {"types 2 and 0x0301", T0, T0 + 2000, {2, 0x0301}, {{p0, 1}, {p0, 4}}},
        {"type 0 never", T0, T0 + 2000, {0}, {}},
        {"begin equal to a segment end", T0 + 100, T0 + 150, {0xFFFF}, {{p0, 1}}},
        {"a single instant", T0 + 50, T0 + 50, {0xFFFF}, {{p0, 0}}},
        {"range covering the second file only", T0 + 1050, T0 + 5000, {0xFFFF}, {{p1, 0}, {p1, 1}}},
        {"before everything", T0 - 5000, T0 - 4000, {0xFFFF}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Query(c.b, c.e, c.types), c.want) << c.what;
}

// A one-second segment record that holds no byte is not listed, although its span overlaps:
// a file's first segment is left so (data end 0 below data start) when the first I-frame opens
// the next one with another record type. The one-second segment after it is listed.
TEST_F(ReadQueryTest, SegmentHoldingNoByteIsNotListed) {
    RecFileWriter w = disk.Writer(1, 1, "camC");
    w.BeginSegment(2, T0 + 3000);
    w.EndSegment(T0 + 3000);
    w.Record().segRec[0].dataEndPos = 0;
    w.BeginSegment(1, T0 + 3000);
    w.AddFrame(frame_bytes(99, 100), T0 + 3000, 0);
    w.EndSegment(T0 + 3000);
    ASSERT_TRUE(w.Commit(disk.rt));

    DRAVO_HANDLE h = disk.rm.OpenReadSession("camC", {0xFFFF}, T0 + 2990, T0 + 3010);
    ASSERT_NE(h, 0u);
    DRAVO_REC_SEGMENT* list = nullptr;
    int64_t rb = 0, re = 0;
    ASSERT_EQ(disk.rm.GetSegmentList(h, &list, &rb, &re), 1);
    SEGMENT_DETAIL d;
    ASSERT_TRUE(disk.rm.GetSegmentInfo(h, list->segmentID, &d));
    EXPECT_EQ(d.segIndex, 1u);
    EXPECT_EQ(list->recType, 1u);
    // The listed segment plays its frame.
    std::vector<uint8_t> buf(4096);
    EXPECT_EQ(disk.rm.ReadVideoData(h, list->segmentID, 1, 0, buf.data(), uint32_t(buf.size())), 100);
    disk.rm.CloseReadSession(h);
}

TEST_F(ReadQueryTest, RecordFieldsLinksAndDetails) {
    DRAVO_REC_SEGMENT* head = nullptr;
    Query(T0, T0 + 2000, {0xFFFF}, &head);
    std::vector<DRAVO_REC_SEGMENT*> segs = segments_of(head);
    ASSERT_EQ(segs.size(), 7u);
    const std::string f0 = record_file_path(disk.Package(0), 0), f1 = record_file_path(disk.Package(1), 0);
    struct Want {
        int64_t start, stop;
        uint32_t recType, locked, parity, continued, last;
        std::string path;
    } want[] = {
        {T0, T0 + 100, 1, 0, 0, 0, 0, f0},           {T0 + 100, T0 + 200, 2, 0, 0, 1, 0, f0},
        {T0 + 400, T0 + 500, 0x0301, 0, 0, 0, 0, f0}, {T0 + 500, T0 + 500, 1, 0, 0, 1, 0, f0},
        {T0 + 700, T0 + 800, 1, 1, 0, 0, 1, f0},
        {T0 + 1000, T0 + 1100, 1, 0, 1, 1, 0, f1},    {T0 + 1100, T0 + 1200, 1, 0, 1, 1, 1, f1},
    };
    for (size_t i = 0; i < segs.size(); ++i) {
        const DRAVO_REC_SEGMENT* s = segs[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(s->segmentID, uint64_t(int64_t(intptr_t(s))));
        EXPECT_EQ(s->startTime, want[i].start);
        EXPECT_EQ(s->stopTime, want[i].stop);
        EXPECT_EQ(s->recType, want[i].recType);
        EXPECT_EQ(s->locked, want[i].locked);
        EXPECT_EQ(s->fileParity, want[i].parity);
        EXPECT_EQ(s->continued, want[i].continued);
        EXPECT_EQ(s->lastInFile, want[i].last);
        EXPECT_EQ(s->flag, 1u);
        EXPECT_EQ(s->dataLength, 100u);
        EXPECT_EQ(s->srcLength, 1u);
        EXPECT_EQ(std::string(s->filePath), want[i].path);
        EXPECT_EQ(s->prev, i ? segs[i - 1] : nullptr);
    }
    // The detail repeats the index positions.
    SEGMENT_DETAIL d;
    ASSERT_TRUE(disk.rm.GetSegmentInfo(handle, segs[4]->segmentID, &d));
    EXPECT_EQ(d.segIndex, 7u);
    EXPECT_EQ(d.fileNo, 0u);
    EXPECT_EQ(d.dataStartPos, 40u + 7 * 100);
    EXPECT_EQ(d.dataEndPos, 40u + 8 * 100 - 1);
    EXPECT_EQ(d.iframeStartPos, REC_IFRAME_TABLE_START + 7 * 32);
    EXPECT_EQ(d.iframeEndPos, REC_IFRAME_TABLE_START + 8 * 32 - 1);
    EXPECT_EQ(d.srcStartPos, SRC_REGION_EMPTY_POS);
    EXPECT_EQ(std::string(d.packageDir), disk.Package(0));

    // The range outputs: earliest start of the first file, latest end of the last.
    const uint64_t old = segs[0]->segmentID;
    DRAVO_REC_SEGMENT* again = nullptr;
    int64_t rb = 0, re = 0;
    EXPECT_EQ(disk.rm.GetSegmentList(handle, &again, &rb, &re), 7);
    EXPECT_EQ(rb, T0);
    EXPECT_EQ(re, T0 + 1200);
    // A new query replaces the old result: its segment ids are no longer known.
    bool reused = false;
    for (DRAVO_REC_SEGMENT* s : segments_of(again)) reused |= s->segmentID == old;
    if (!reused) EXPECT_FALSE(disk.rm.GetSegmentInfo(handle, old, &d));
    EXPECT_TRUE(disk.rm.CloseReadSession(handle));
}

TEST_F(ReadQueryTest, RetentionAndDiskHealthHideRecordings) {
    // Retention of 7 days, now 7 days after T0 + 1150: the first file ended before the cutoff,
    // and of the second only the segment that ends after it is left.
    disk.rt.SetCameraDayQuote("camA", SESSION_TYPE_VIDEO, 7);
    fault_set_time(T0 + 7 * 86400 + 1150);
    EXPECT_EQ(Query(T0, T0 + 2000, {0xFFFF}), (std::vector<std::pair<std::string, uint32_t>>{{disk.Package(1), 1}}));
    // A negative retention keeps nothing.
    disk.rt.SetCameraDayQuote("camA", SESSION_TYPE_VIDEO, -1);
    EXPECT_TRUE(Query(T0, T0 + 2000, {0xFFFF}).empty());
    disk.rt.SetCameraDayQuote("camA", SESSION_TYPE_VIDEO, 0);
    EXPECT_EQ(Query(T0, T0 + 2000, {0xFFFF}).size(), 7u);

    // A disk in the health set is not read.
    ASSERT_TRUE(disk.rt.InsertDiskErrorInfo(make_disk_error_info(disk.drive.disk().c_str(), DISK_ERR_WRITE)));
    EXPECT_TRUE(Query(T0, T0 + 2000, {0xFFFF}).empty());
    ASSERT_TRUE(disk.rt.RemoveDiskErrorInfo(disk.drive.disk().c_str()));
    EXPECT_EQ(Query(T0, T0 + 2000, {0xFFFF}).size(), 7u);
}

}  // namespace
