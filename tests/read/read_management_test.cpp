// Read management: handles, the task limit, refusals, release, and calls racing a close.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "read/MediaReadSessionEx.h"
#include "read/SmartReadSession.h"
#include "read/read_fixture.h"
#include "support/test_drive.h"

using namespace readfix;

namespace {

class ReadManagementTest : public ::testing::Test {
protected:
    void SetUp() override {
        fault_reset();
        ASSERT_TRUE(disk.Ready());
        RecFileWriter w = disk.Writer(0, 0, "camM");
        w.BeginSegment(1, T0);
        frame = frame_bytes(1, 60000);
        w.AddFrame(frame, T0, 0);
        w.AddFrame(frame_bytes(2, 1000), T0 + 1);
        w.AddSmart(frame_bytes(3, 100), T0 + 1);
        ASSERT_TRUE(w.Commit(disk.rt));
        data = w.SegmentData(0);
    }
    void TearDown() override { fault_reset(); }

    DRAVO_HANDLE OpenVideo() { return disk.rm.OpenReadSession("camM", {0xFFFF}, T0 - 10, T0 + 10); }
    DRAVO_HANDLE OpenSmart() { return disk.rm.OpenReadSmartSession("camM", T0 - 10, T0 + 10, SMART_TYPE_ALL); }

    // Every handle operation with its answer for a handle it does not accept.
    struct Op {
        const char* name;
        std::function<int(CReadManagement&, DRAVO_HANDLE)> call;
        int refused;
    };
    static std::vector<Op> VideoOps() {
        static uint8_t buf[64];
        static uint32_t len;
        static DRAVO_REC_SEGMENT* head;
        static int64_t b, e;
        static SEGMENT_DETAIL d;
        static uint64_t seg;
        static uint32_t off;
        return {
            {"GetSegmentList", [](CReadManagement& m, DRAVO_HANDLE h) { return m.GetSegmentList(h, &head, &b, &e); }, 0},
            {"GetSegmentInfo", [](CReadManagement& m, DRAVO_HANDLE h) { return m.GetSegmentInfo(h, 1, &d); }, 0},
            {"ReadVideoData", [](CReadManagement& m, DRAVO_HANDLE h) { return m.ReadVideoData(h, 1, 1, 0, buf, 64); }, -1},
            {"SeekVideoByTime", [](CReadManagement& m, DRAVO_HANDLE h) { return m.SeekVideoByTime(h, T0, &seg, &off); }, 0},
            {"ReadIFrameData",
             [](CReadManagement& m, DRAVO_HANDLE h) {
                 len = 64;
                 return m.ReadIFrameData(h, 0, T0, buf, &len);
             },
             0},
            {"ReadNextIFrameData",
             [](CReadManagement& m, DRAVO_HANDLE h) {
                 len = 64;
                 return m.ReadNextIFrameData(h, buf, &len);
             },
             0},
            {"CloseReadSession", [](CReadManagement& m, DRAVO_HANDLE h) { return m.CloseReadSession(h); }, 0},
        };
    }
    static std::vector<Op> SmartOps() {
        static DRAVO_SMART_ITEM item;
        return {
            {"ReadNextSmartData", [](CReadManagement& m, DRAVO_HANDLE h) { return m.ReadNextSmartData(h, &item); }, 3},
            {"CloseReadSmartSession", [](CReadManagement& m, DRAVO_HANDLE h) { return m.CloseReadSmartSession(h); }, 0},
            {"CloseReadMetaSession", [](CReadManagement& m, DRAVO_HANDLE h) { return m.CloseReadMetaSession(h); }, 0},
        };
    }

    ReadDisk disk{{4}, 3};
    std::string frame, data;
};

TEST_F(ReadManagementTest, HandlesAreCheckedAgainstTheirOwnList) {
    const DRAVO_HANDLE video = OpenVideo(), smart = OpenSmart();
    ASSERT_NE(video, 0u);
    ASSERT_NE(smart, 0u);
    LogCapture log(5);
    // A handle of the other kind, a handle 0 and an unknown handle are refused by every call.
    for (const Op& op : VideoOps())
        for (DRAVO_HANDLE h : {smart, DRAVO_HANDLE(0), DRAVO_HANDLE(0x12345678)}) EXPECT_EQ(op.call(disk.rm, h), op.refused) << op.name;
    for (const Op& op : SmartOps())
        for (DRAVO_HANDLE h : {video, DRAVO_HANDLE(0)}) EXPECT_EQ(op.call(disk.rm, h), op.refused) << op.name;
    EXPECT_TRUE(log.contains("Not Found In m_lsMediaReadSessions"));
    EXPECT_TRUE(log.contains("Not IsInit OR hReadSession Is NULL"));

    // With 32-bit addresses only the low half names the session (a host may keep handles in
    // 32 bits); with 64-bit addresses a different high half names no session, since two live
    // sessions may share their low halves.
    const bool lowHalfNames = sizeof(void*) == 4;
    const DRAVO_HANDLE high = video ^ (uint64_t(0xA5A5u) << 32);
    DRAVO_REC_SEGMENT* head = nullptr;
    int64_t b = 0, e = 0;
    EXPECT_EQ(disk.rm.GetSegmentList(high, &head, &b, &e), lowHalfNames ? 1 : 0);
    EXPECT_EQ(disk.rm.GetSegmentList(video, &head, &b, &e), 1);
    DRAVO_SMART_ITEM it;
    const int refusedSmart = SmartOps().front().refused;
    EXPECT_EQ(disk.rm.ReadNextSmartData(smart ^ (uint64_t(0x5Au) << 32), &it),
              lowHalfNames ? SMART_READ_ITEM : refusedSmart);

    // Closing twice: the second close does not find the handle.
    EXPECT_TRUE(disk.rm.CloseReadSession(video));
    log.clear();
    EXPECT_FALSE(disk.rm.CloseReadSession(video));
    EXPECT_TRUE(log.contains("CloseReadSession hReadSession=" + std::to_string(video) +
                             " return ZUL_FALSE by hReadSession Not Found"));
    EXPECT_TRUE(disk.rm.CloseReadSmartSession(smart));
    EXPECT_FALSE(disk.rm.CloseReadSmartSession(smart));
}

TEST_F(ReadManagementTest, TaskLimitCountsEveryKind) {
    // The limit is 3.
    std::vector<DRAVO_HANDLE> open = {OpenVideo(), OpenSmart(), OpenVideo()};
    for (DRAVO_HANDLE h : open) ASSERT_NE(h, 0u);
    LogCapture log(5);
    EXPECT_EQ(OpenVideo(), 0u);
    EXPECT_EQ(OpenSmart(), 0u);
    EXPECT_TRUE(log.contains("Read Tasks Too Large, CurTask Size=3 >= maxPlaybackTasks=3"));
    EXPECT_TRUE(disk.rm.CloseReadSession(open[0]));
    const DRAVO_HANDLE again = OpenSmart();
    EXPECT_NE(again, 0u);
    EXPECT_EQ(disk.rm.CurrentTaskCount(), 3);
    EXPECT_EQ(OpenVideo(), 0u);
}

TEST_F(ReadManagementTest, RacingOpensStayWithinTheLimit) {
    std::atomic<int> opened{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i)
        threads.emplace_back([&, i] {
            const DRAVO_HANDLE h = i % 2 ? OpenVideo() : OpenSmart();
            if (h) opened.fetch_add(1);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(opened.load(), 3);
    EXPECT_EQ(disk.rm.CurrentTaskCount(), 3);
}

TEST_F(ReadManagementTest, OpenRefusals) {
    LogCapture log(4);
    EXPECT_EQ(disk.rm.OpenReadSession("camM", {1}, T0 + 1, T0), 0u);
    EXPECT_TRUE(log.contains("beginTime=1700000001 > endTime=1700000000"));
    EXPECT_EQ(disk.rm.OpenReadSession("camM", {1}, -5, T0), 0u);
    EXPECT_TRUE(log.contains("localtime return NULL"));
    EXPECT_EQ(disk.rm.OpenReadSession("camM", {1}, T0, 40000000000LL), 0u);
    EXPECT_EQ(disk.rm.OpenReadSmartSession("camM", T0 + 1, T0, SMART_TYPE_ALL), 0u);
    EXPECT_EQ(disk.rm.CurrentTaskCount(), 0);
    // begin equal to end is a range; a camera without a quota entry opens without retention.
    const DRAVO_HANDLE h = disk.rm.OpenReadSession("camM", {1}, T0, T0);
    EXPECT_NE(h, 0u);
    EXPECT_TRUE(log.contains("Not Find camera Quote Info, set dayQuote=0 as default."));
    EXPECT_TRUE(disk.rm.CloseReadSession(h));
}

TEST_F(ReadManagementTest, ReleaseEndsEverySession) {
    const DRAVO_HANDLE video = OpenVideo(), smart = OpenSmart();
    ASSERT_NE(video, 0u);
    ASSERT_NE(smart, 0u);
    disk.rm.Release();
    EXPECT_EQ(disk.rm.CurrentTaskCount(), 0);
    LogCapture log(5);
    for (const Op& op : VideoOps()) EXPECT_EQ(op.call(disk.rm, video), op.refused) << op.name;
    for (const Op& op : SmartOps()) EXPECT_EQ(op.call(disk.rm, smart), op.refused) << op.name;
    EXPECT_EQ(OpenVideo(), 0u);
    EXPECT_TRUE(log.contains("Not IsInit"));
    ASSERT_TRUE(disk.rm.Init(&disk.rt));
    EXPECT_NE(OpenVideo(), 0u);
}

// Opens racing a release: once Release has returned no open is still working on the catalogue,
// which the manager unloads right after it (ASan and TSan see any open that outlives it).
TEST_F(ReadManagementTest, ReleaseWaitsForOpensInProgress) {
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0};
    std::vector<std::thread> openers;
    for (int t = 0; t < 3; ++t) {
        openers.emplace_back([&, t] {
            while (!stop.load()) {
                DRAVO_HANDLE h = t == 2 ? OpenSmart() : OpenVideo();
                if (!h) continue;
                opened.fetch_add(1);
                if (t == 2)
                    disk.rm.CloseReadSmartSession(h);
                else
                    disk.rm.CloseReadSession(h);
            }
        });
    }
    LogCapture quiet(5);
    for (int round = 0; round < 20; ++round) {
        while (opened.load() <= round) std::this_thread::yield();
        disk.rm.Release();
        catfix::unload(disk.rt);
        ASSERT_TRUE(catfix::load(disk.rt, *disk.params));
        ASSERT_TRUE(disk.rm.Init(&disk.rt));
    }
    stop = true;
    for (auto& o : openers) o.join();
    EXPECT_GE(opened.load(), 20);
}

TEST_F(ReadManagementTest, CloseRacingRunningCalls) {
    // Readers keep reading, querying and walking I-frames on a handle while another thread
    // closes it: every call either completes or is refused, and none touches a freed session.
    for (int round = 0; round < 20; ++round) {
        const DRAVO_HANDLE h = OpenVideo();
        ASSERT_NE(h, 0u);
        DRAVO_REC_SEGMENT* head = nullptr;
        int64_t b = 0, e = 0;
        ASSERT_EQ(disk.rm.GetSegmentList(h, &head, &b, &e), 1);
        const uint64_t seg = head->segmentID;
        std::atomic<bool> bad{false};
        std::atomic<int> calls{0};
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r)
            readers.emplace_back([&, r] {
                std::string buf(65536, '\0');
                uint8_t* p = reinterpret_cast<uint8_t*>(buf.data());
                for (int i = 0; i < 200; ++i) {
                    calls.fetch_add(1);
                    int n;
                    if (r == 0) {
                        DRAVO_REC_SEGMENT* l = nullptr;
                        int64_t x = 0, y = 0;
                        n = disk.rm.GetSegmentList(h, &l, &x, &y);
                        if (n != 0 && n != 1) bad = true;
                    } else if (r == 1) {
                        uint32_t len = 65536;
                        n = disk.rm.ReadIFrameData(h, 0, T0, p, &len);
                        if (n > 0 && (n != 60000 || buf.compare(0, 60000, frame) != 0)) bad = true;
                    } else {
                        n = disk.rm.ReadVideoData(h, seg, 1, uint32_t(i * 512), p, 512);
                        if (n > 0 && std::memcmp(p, data.data() + i * 512, size_t(n)) != 0) bad = true;
                    }
                    if (n == 0 && r >= 2) break;
                }
            });
        while (calls.load() < 40) std::this_thread::yield();
        EXPECT_TRUE(disk.rm.CloseReadSession(h));
        for (auto& t : readers) t.join();
        EXPECT_FALSE(bad.load());
        EXPECT_EQ(disk.rm.CurrentTaskCount(), 0);
    }
}

}  // namespace
