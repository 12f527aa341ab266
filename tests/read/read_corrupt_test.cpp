// Corrupted index records and record-file tables: every read fails with its own result and a
// log line, and nothing reads outside its buffers (the suite runs under AddressSanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "catalogue/InstanceLockBase.h"
#include "platform/fault.h"
#include "read/MediaReadSessionEx.h"
#include "read/SmartReadSession.h"
#include "read/read_fixture.h"
#include "diskprep/format_fixture.h"

using namespace readfix;

namespace {

class ReadCorruptTest : public ::testing::Test {
protected:
    void SetUp() override {
        fault_reset();
        ASSERT_TRUE(disk.Ready());
    }
    void TearDown() override { fault_reset(); }

    // A file of camera "camX" with one segment: an I-frame, a P-frame, an I-frame, and two
    // smart payloads; `corrupt` changes the record before it is committed.
    RecFileWriter Lay(uint32_t fileNo, const std::function<void(RecFileWriter&)>& corrupt) {
        RecFileWriter w = disk.Writer(0, fileNo, "camX");
        w.BeginSegment(1, T0);
        w.AddFrame(frame_bytes(1, 3000), T0, 0);
        w.AddFrame(frame_bytes(2, 1000), T0 + 1);
        w.AddFrame(frame_bytes(3, 2000), T0 + 2, 0);
        w.AddSmart(frame_bytes(4, 100), T0 + 1);
        w.AddSmart(frame_bytes(5, 200), T0 + 2);
        corrupt(w);
        EXPECT_TRUE(w.Commit(disk.rt));
        return w;
    }
    DRAVO_HANDLE OpenVideo(DRAVO_REC_SEGMENT** head, int want = 1) {
        DRAVO_HANDLE h = disk.rm.OpenReadSession("camX", {0xFFFF}, T0 - 10, T0 + 10);
        int64_t rb = 0, re = 0;
        EXPECT_EQ(disk.rm.GetSegmentList(h, head, &rb, &re), want);
        return h;
    }
    // Results of the three video reads of the only segment: a data read, a seek and an
    // I-frame read.
    struct VideoResults {
        int data, seek, iframe;
    };
    VideoResults ReadVideo() {
        DRAVO_REC_SEGMENT* head = nullptr;
        DRAVO_HANDLE h = OpenVideo(&head);
        VideoResults r{-100, -100, -100};
        if (!head) return r;
        std::string buf(8192, '\0');
        uint8_t* p = reinterpret_cast<uint8_t*>(buf.data());
        r.data = disk.rm.ReadVideoData(h, head->segmentID, 1, 0, p, 8192);
        uint64_t seg = 0;
        uint32_t off = 0;
        r.seek = disk.rm.SeekVideoByTime(h, T0, &seg, &off);
        uint32_t len = 8192;
        r.iframe = disk.rm.ReadIFrameData(h, 0, T0, p, &len);
        disk.rm.CloseReadSession(h);
        return r;
    }
    int ReadSmart(int* opened) {
        DRAVO_HANDLE h = disk.rm.OpenReadSmartSession("camX", T0 - 10, T0 + 10, SMART_TYPE_ALL);
        *opened = h != 0;
        if (!h) return -1;
        DRAVO_SMART_ITEM it;
        int rc, items = 0;
        while ((rc = disk.rm.ReadNextSmartData(h, &it)) == SMART_READ_ITEM) ++items;
        disk.rm.CloseReadSmartSession(h);
        return rc == SMART_READ_END ? items : -rc;
    }

    ReadDisk disk{{8, 4}};
};

TEST_F(ReadCorruptTest, SegmentPositionsOutOfRange) {
    struct Case {
        const char* what;
        std::function<void(SEGMENT_IDX_RECORD&)> corrupt;
        VideoResults want;  // data bytes or -1, seek 1/0, I-frame bytes or a failure
    } cases[] = {
        {"sound", [](SEGMENT_IDX_RECORD&) {}, {6000, 1, 3000}},
        {"I-frame start below the table", [](SEGMENT_IDX_RECORD& s) { s.iframeStartPos = 0x0FD00000; }, {6000, 0, 0}},
        {"I-frame end past the file", [](SEGMENT_IDX_RECORD& s) { s.iframeEndPos = 0x10000000u + 0x100000; }, {6000, 0, 0}},
        {"I-frame end before its start", [](SEGMENT_IDX_RECORD& s) { s.iframeEndPos = s.iframeStartPos - 64; }, {6000, 0, 0}},
        {"I-frame start inside an entry", [](SEGMENT_IDX_RECORD& s) { s.iframeStartPos += 7; }, {6000, 0, 0}},
        {"data end before its start", [](SEGMENT_IDX_RECORD& s) { s.dataEndPos = s.dataStartPos - 1; },
         {-1, 0, READ_IFRAME_READ_FAILED}},
        {"data end in the tables", [](SEGMENT_IDX_RECORD& s) { s.dataEndPos = 0x0FE00010; },
         {-1, 0, READ_IFRAME_READ_FAILED}},
    };
    uint32_t fileNo = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case on a file of its own; the previous one is hidden.
        if (fileNo > 0) {
            RecFileWriter old = disk.Writer(0, fileNo - 1, "old");
            old.BeginSegment(1, T0 - 5000);
            old.AddFrame("x", T0 - 5000);
            ASSERT_TRUE(old.Commit(disk.rt));
        }
        Lay(fileNo++, [&](RecFileWriter& w) { c.corrupt(w.Segment(0)); });
        LogCapture log(5);
        const VideoResults r = ReadVideo();
        EXPECT_EQ(r.data, c.want.data);
        EXPECT_EQ(r.seek, c.want.seek);
        EXPECT_EQ(r.iframe, c.want.iframe);
        if (fileNo > 1) EXPECT_TRUE(log.contains("out of range")) << "no log line";
    }
}

TEST_F(ReadCorruptTest, IFrameEntriesOutOfRange) {
    // Entries whose frame lies outside the video region, or outside the segment's data.
    RecFileWriter w = Lay(0, [](RecFileWriter&) {});
    DRAVO_REC_SEGMENT* head = nullptr;
    struct Case {
        const char* what;
        uint32_t offset, length;
        int seek, iframe;
    } cases[] = {
        {"frame past the video region", 0x0FCFFF00, 0x1000, 0, READ_IFRAME_READ_FAILED},
        {"huge length", 40, 0xFFFFFFF0u, 1, READ_IFRAME_READ_FAILED},
        {"zero length", 40, 0, 1, READ_IFRAME_READ_FAILED},
        {"frame before the segment's data", 8, 16, 0, READ_IFRAME_READ_FAILED},
        {"frame past the segment's data", 40 + 6000 - 8, 16, 1, READ_IFRAME_READ_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IFRAME_MSG_BODY e = w.IFrames()[0];
        e.Iframe_offset = c.offset;
        e.Iframe_length = c.length;
        ASSERT_TRUE(catfix::write_bytes(w.Path(), REC_IFRAME_TABLE_START, &e, sizeof(e)));
        LogCapture log(5);
        DRAVO_HANDLE h = OpenVideo(&head);
        uint64_t seg = 0;
        uint32_t off = 0;
        EXPECT_EQ(disk.rm.SeekVideoByTime(h, T0, &seg, &off), c.seek);
        std::string buf(64, '\0');
        uint32_t len = 64;
        EXPECT_EQ(disk.rm.ReadIFrameData(h, 0, T0, reinterpret_cast<uint8_t*>(buf.data()), &len), c.iframe);
        if (c.iframe < 0) EXPECT_EQ(disk.rm.ReadNextIFrameData(h, reinterpret_cast<uint8_t*>(buf.data()), &len),
                                    READ_IFRAME_NOT_STARTED);
        EXPECT_TRUE(disk.rm.CloseReadSession(h));
        EXPECT_FALSE(log.lines().empty());
    }
}

TEST_F(ReadCorruptTest, SmartTablesOutOfRange) {
    struct Case {
        const char* what;
        std::function<void(RecFileWriter&)> corrupt;
        int opened, result;  // result: item count, or -3 for a failed read
    } cases[] = {
        {"sound", [](RecFileWriter&) {}, 1, 2},
        {"count past the table", [](RecFileWriter& w) { w.Record().fileRec.intellCount = 60000; }, 0, 0},
        {"count past the entries written", [](RecFileWriter& w) { w.Record().fileRec.intellCount = 3; }, 0, 0},
    };
    uint32_t fileNo = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (fileNo > 0) {
            RecFileWriter old = disk.Writer(0, fileNo - 1, "old");
            old.BeginSegment(1, T0 - 5000);
            old.AddFrame("x", T0 - 5000);
            ASSERT_TRUE(old.Commit(disk.rt));
        }
        Lay(fileNo++, c.corrupt);
        LogCapture log(5);
        int opened = -1;
        const int r = ReadSmart(&opened);
        EXPECT_EQ(opened, c.opened);
        if (opened) EXPECT_EQ(r, c.result);
        if (!opened) EXPECT_TRUE(log.contains("LoadSmartReadInfo Fail"));
    }
}

TEST_F(ReadCorruptTest, SmartEntriesOutOfRange) {
    // The first file of the read is sound; a later one has a broken table entry: the read of
    // the sound file's items works, the broken file fails once, and the read ends after it.
    RecFileWriter sound = disk.Writer(1, 0, "camX");
    sound.BeginSegment(1, T0 - 8);
    sound.AddFrame(frame_bytes(9, 100), T0 - 8, 0);
    sound.AddSmart(frame_bytes(10, 30), T0 - 7);
    ASSERT_TRUE(sound.Commit(disk.rt));
    RecFileWriter w = Lay(0, [](RecFileWriter&) {});
    struct Case {
        const char* what;
        uint32_t entry, offset, length;
    } cases[] = {
        {"last payload above the source region", 1, 0x0FD00010, 200},
        {"last payload inside the stream header", 1, 4, 200},
        {"lengths passing the loaded payloads", 0, 0x0FD00000 - 100, 0x0FFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        INTELL_MSG_BODY e;
        ASSERT_TRUE(catfix::read_bytes(w.Path(), REC_INTELL_TABLE_START + 20 * c.entry, &e, sizeof(e)));
        const INTELL_MSG_BODY saved = e;
        e.offset = c.offset;
        e.length = c.length;
        ASSERT_TRUE(catfix::write_bytes(w.Path(), REC_INTELL_TABLE_START + 20 * c.entry, &e, sizeof(e)));
        LogCapture log(5);
        DRAVO_HANDLE h = disk.rm.OpenReadSmartSession("camX", T0 - 10, T0 + 10, SMART_TYPE_ALL);
        ASSERT_NE(h, 0u);
        DRAVO_SMART_ITEM it;
        EXPECT_EQ(disk.rm.ReadNextSmartData(h, &it), SMART_READ_ITEM);
        EXPECT_EQ(disk.rm.ReadNextSmartData(h, &it), SMART_READ_FAILED);
        EXPECT_EQ(disk.rm.ReadNextSmartData(h, &it), SMART_READ_END);
        EXPECT_TRUE(disk.rm.CloseReadSmartSession(h));
        EXPECT_TRUE(log.contains("LoadSmartReadInfo Fail"));
        ASSERT_TRUE(catfix::write_bytes(w.Path(), REC_INTELL_TABLE_START + 20 * c.entry, &saved, sizeof(saved)));
    }
}

TEST_F(ReadCorruptTest, IndexRecordsAndShortFiles) {
    // A camera id that fills its 64 bytes without a terminator is compared within its field.
    const std::string longId(64, 'L');
    RecFileWriter w = disk.Writer(0, 0, longId);
    std::memset(w.Record().fileRec.cameraId, 'L', 64);
    w.BeginSegment(1, T0);
    w.AddFrame(frame_bytes(1, 100), T0, 0);
    w.AddFrame(frame_bytes(2, 100), T0 + 1);
    ASSERT_TRUE(w.Commit(disk.rt));
    DRAVO_HANDLE h = disk.rm.OpenReadSession(longId.c_str(), {0xFFFF}, T0 - 10, T0 + 10);
    DRAVO_REC_SEGMENT* head = nullptr;
    int64_t rb = 0, re = 0;
    EXPECT_EQ(disk.rm.GetSegmentList(h, &head, &rb, &re), 1);

    // A segment count beyond a file's segment block: the file contributes nothing.
    {
        InstanceLockGuard g(disk.rt.FindPackageLock(disk.Package(0)));
        disk.rt.FindFileIdx(disk.Package(0))->records[0].segRecNums = 300;
    }
    LogCapture log(5);
    EXPECT_EQ(disk.rm.GetSegmentList(h, &head, &rb, &re), 0);
    EXPECT_TRUE(log.contains("ReadOneRecFileSegIdx return false"));
    {
        InstanceLockGuard g(disk.rt.FindPackageLock(disk.Package(0)));
        disk.rt.FindFileIdx(disk.Package(0))->records[0].segRecNums = 1;
    }
    ASSERT_EQ(disk.rm.GetSegmentList(h, &head, &rb, &re), 1);

    // A record file cut short before its tables: every read fails.
    ASSERT_TRUE(diskprep_test::resize_file(w.Path(), 0x01000000));
    std::string buf(4096, '\0');
    uint8_t* p = reinterpret_cast<uint8_t*>(buf.data());
    uint32_t len = 4096;
    EXPECT_EQ(disk.rm.ReadVideoData(h, head->segmentID, 1, 0, p, 4096), -1);
    EXPECT_EQ(disk.rm.ReadIFrameData(h, 0, T0, p, &len), 0);
    uint64_t seg = 0;
    uint32_t off = 0;
    EXPECT_EQ(disk.rm.SeekVideoByTime(h, T0, &seg, &off), 0);
    EXPECT_TRUE(log.contains("InitVideoReadInfo Fail"));
    EXPECT_TRUE(log.contains("InitFileReadStatus Fail"));
    EXPECT_TRUE(disk.rm.CloseReadSession(h));
}

}  // namespace
