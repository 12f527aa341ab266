// The operator tool's camera feed recording through a manager, and everything it reports as
// accepted played back byte for byte: the demo's verdict rests on both.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "camera_feed.h"
#include "output.h"
#include "platform/fault.h"
#include "record/recording_fixture.h"
#include "synth_stream.h"

// The feed words a failure with the tool's text of a result code; the number is enough here.
std::string code_text(CodeFamily, int code) { return "result " + std::to_string(code); }

namespace {

class CameraFeedTest : public rectest::RecordingTest {
protected:
    // Ends the recording manager, starts a new one over the same disk and checks that the
    // camera plays back every frame the feed reported as accepted, byte for byte.
    void ReloadAndVerify(const rectest::Options& opts, const FeedConfig& cfg, const FeedResult& res) {
        Stop();
        DravoManager* old = mgr;
        DRAVO_DelDiskClass(&old);
        mgr = nullptr;

        ASSERT_TRUE(StartFormatted(opts));
        const std::string played = PlayCamera(cfg.camera.c_str());
        const SynthStream stream(cfg.stream);
        SynthVerifier v(stream, res.accepted);
        v.feed(reinterpret_cast<const uint8_t*>(played.data()), played.size());
        v.finish();
        EXPECT_TRUE(v.ok()) << v.problem();
        EXPECT_EQ(v.frames(), res.accepted.size());
    }
};

// An import told to end right after the I-frame that opens a new segment (record type 2 from
// the second second on), or a few frames into that segment's first second: without going on,
// the new segment would span no second and the segment query would never list it.
TEST_F(CameraFeedTest, ImportEndingInsideANewSegmentsFirstSecondPlaysBackWhole) {
    const rectest::Options opts;
    for (const uint64_t maxFrames : {51ull, 60ull, 40ull}) {
        SCOPED_TRACE("maxFrames " + std::to_string(maxFrames));
        ASSERT_TRUE(Start(opts));
        FeedConfig cfg;
        cfg.camera = "feed01";
        cfg.stream.seed = 11;
        cfg.stream.mbps = 1;
        cfg.stream.gop = 50;  // 25 frames a second: the I-frames fall on every other second
        cfg.startTime = rectest::T0;
        cfg.alarmEverySeconds = 2;
        cfg.maxFrames = maxFrames;
        FeedResult res;
        const std::atomic<bool> stop{false};
        run_feed(mgr, cfg, &res, stop);
        ASSERT_EQ(res.code, 1) << res.error;
        ASSERT_GE(res.accepted.size(), maxFrames);
        ASSERT_NO_FATAL_FAILURE(ReloadAndVerify(opts, cfg, res));
        Stop();
        DravoManager* old = mgr;
        DRAVO_DelDiskClass(&old);
        mgr = nullptr;
    }
}

// A live camera told to end right after the I-frame that opens a new segment (a type change
// waits for the next I-frame: record type 2 from second 4 on, a new segment at second 6), on
// the library's own clock: without going on, the new segment would span no second.
TEST_F(CameraFeedTest, LiveCameraEndingRightAfterANewSegmentsIFramePlaysBackWhole) {
    const rectest::Options opts;
    ASSERT_TRUE(Start(opts));
    fault_release_clocks();
    FeedConfig cfg;
    cfg.camera = "live01";
    cfg.live = true;
    cfg.stream.seed = 12;
    cfg.stream.mbps = 1;
    cfg.stream.gop = 50;
    cfg.alarmEverySeconds = 4;
    cfg.maxFrames = 151;
    FeedResult res;
    const std::atomic<bool> stop{false};
    run_feed(mgr, cfg, &res, stop);
    ASSERT_EQ(res.code, 1) << res.error;
    ASSERT_EQ(res.dropped, 0u);
    ReloadAndVerify(opts, cfg, res);
}

// An import held between frames has flushed what it handed over: while it waits, the segment
// list covers every byte it reported as accepted (the demo locks a range on that ground). Let
// go, it goes on to its end and plays back whole.
TEST_F(CameraFeedTest, HeldImportIsWhollyInTheIndexAndGoesOnWhenLetGo) {
    const rectest::Options opts;
    ASSERT_TRUE(Start(opts));
    FeedConfig cfg;
    cfg.camera = "feed03";
    cfg.stream.seed = 13;
    cfg.stream.mbps = 1;
    cfg.startTime = rectest::T0;
    cfg.alarmEverySeconds = 2;
    cfg.maxFrames = 230;  // within the ten seconds PlayCamera reads
    std::atomic<uint64_t> runUntil{130};
    cfg.runUntil = &runUntil;
    FeedResult res;
    const std::atomic<bool> stop{false};
    std::thread feed([&] { run_feed(mgr, cfg, &res, stop); });
    struct LetGo {
        std::atomic<uint64_t>& until;
        std::thread& t;
        ~LetGo() {
            until = UINT64_MAX;
            if (t.joinable()) t.join();
        }
    } letGo{runUntil, feed};
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!res.held.load() && !res.finished.load() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(res.held.load()) << "the feed never held";
    EXPECT_EQ(res.frames.load(), 130u);
    EXPECT_FALSE(res.flushFailed);
    uint64_t listed = 0;
    {
        const uint16_t all = 0xFFFF;
        DRAVO_HANDLE rh = mgr->OpenReadSession_T16(cfg.camera.c_str(), DRAVO_SESSION_VIDEO, &all, 1, 0, rectest::T0 + 86400);
        ASSERT_NE(rh, 0u);
        DRAVO_REC_SEGMENT* head = nullptr;
        int64_t b = 0, e = 0;
        ASSERT_GT(mgr->GetSegmentList(rh, &head, &b, &e), 0);
        for (DRAVO_REC_SEGMENT* g = head; g; g = g->next) listed += g->dataLength;
        mgr->CloseReadSession(rh);
    }
    EXPECT_EQ(listed, res.bytes.load());
    runUntil = UINT64_MAX;
    feed.join();
    ASSERT_EQ(res.code, 1) << res.error;
    EXPECT_EQ(res.frames.load(), 230u);
    EXPECT_FALSE(res.held.load());
    ReloadAndVerify(opts, cfg, res);
}

}  // namespace
