// Power cuts during recording, swept over the writes of a run: three cameras record through the
// manager (segment switches by record type, smart data, a camera closed and reopened in a new
// file, regular FlushData), the power is cut at the k-th write to the disk (every unflushed write
// lost, or a seeded subset kept and torn), and a new manager loads the disk. Then the disk
// initializes, every frame a successful FlushData covered plays back, and nothing plays that was
// not written: the played stream of each camera is made of whole frames it wrote, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "read/SmartReadSession.h"
#include "record/recording_fixture.h"

namespace {

using rectest::RecordingTest;

constexpr int kCameras = 3;
constexpr int kSteps = 48;
const std::string kHeader = psgen::PsStreamGen::stream_header(40, 3);

struct Camera {
    std::string id;
    DRAVO_HANDLE h = 0;
    psgen::PsStreamGen gen;
    std::vector<std::string> frames;  // accepted by WriteMediaData, in order
    std::vector<std::string> smart;   // those of them sent as smart data
    size_t flushed = 0;               // frames covered by the last FlushData that succeeded
    explicit Camera(int i) : id("sweep" + std::to_string(i)), gen(uint32_t(100 + i)) {}
};

class CrashSweep : public RecordingTest {
protected:
    int cutsWhileRecording = 0;
    size_t flushedChecked = 0, playedFrames = 0;

    // Records the script until it ends or the power is cut.
    void Record(std::vector<Camera>& cams) {
        for (auto& c : cams) {
            c.h = mgr->OpenWriteSession(c.id.c_str(), 1, reinterpret_cast<const uint8_t*>(kHeader.data()), 40, 0);
            ASSERT_NE(c.h, 0u);
        }
        for (int step = 0; step < kSteps; ++step) {
            for (auto& c : cams) {
                if (step == kSteps / 2 && &c == &cams[0]) {
                    // Closed for good and opened again: the camera goes on in another file.
                    mgr->CloseWriteSession(c.h, 0);
                    c.h = mgr->OpenWriteSession(c.id.c_str(), 1, reinterpret_cast<const uint8_t*>(kHeader.data()),
                                                40, 0);
                    if (fault_power_is_cut()) return;
                    ASSERT_NE(c.h, 0u);
                }
                const bool key = step % 6 == 0;
                const uint16_t recType = uint16_t(1 + (step / 16) % 2);  // a new segment at each change
                const uint32_t intell = !key && step % 7 == 3 ? 0x40 : 0;
                std::string f = key ? c.gen.iframe(12000) : c.gen.pframe(3000);
                const int r = WriteRetry(c.h, f, key ? DRAVO_IFRAME_DATA : DRAVO_OTHER_FRAME_DATA, recType, intell);
                if (fault_power_is_cut()) return;  // the process is gone with the power
                ASSERT_EQ(r, 1) << c.id << " step " << step;
                c.frames.push_back(f);
                if (intell) c.smart.push_back(f);
            }
            Advance(1);  // a second of stream per step: no segment lies within one second
            if (step % 8 == 7) {
                Advance(30);  // index updates by age, staged buffers by age
                for (auto& c : cams) {
                    const size_t n = c.frames.size();
                    if (mgr->FlushData(c.h) == 1) c.flushed = n;
                    if (fault_power_is_cut()) return;
                }
            }
        }
    }

    // The video a manager plays for a camera, all its segments in list order.
    static std::string Played(DravoManager* m, const std::string& id, std::string* headers) {
        const uint8_t types[] = {1, 2};
        DRAVO_HANDLE h = m->OpenReadSession(id.c_str(), 1, types, 2, rectest::T0 - 100, rectest::T0 + 100000);
        if (!h) return std::string();
        DRAVO_REC_SEGMENT* list = nullptr;
        int64_t b = 0, e = 0;
        std::string out;
        const int n = m->GetSegmentList(h, &list, &b, &e);
        std::vector<uint8_t> buf(64 << 10);
        for (DRAVO_REC_SEGMENT* s = list; n > 0 && s; s = s->next) {
            int got = m->ReadVideoData(h, s->segmentID, 0, 0, buf.data(), 40);
            if (got > 0) headers->append(reinterpret_cast<const char*>(buf.data()), size_t(got));
            for (uint32_t off = 0;;) {
                got = m->ReadVideoData(h, s->segmentID, 1, off, buf.data(), uint32_t(buf.size()));
                if (got <= 0) break;
                out.append(reinterpret_cast<const char*>(buf.data()), size_t(got));
                off += uint32_t(got);
            }
        }
        m->CloseReadSession(h);
        return out;
    }

    // The smart payloads a manager reads for a camera.
    static std::vector<std::string> SmartRead(DravoManager* m, const std::string& id) {
        std::vector<std::string> out;
        DRAVO_HANDLE h = m->OpenReadSmartSession(id.c_str(), rectest::T0 - 100, rectest::T0 + 100000, SMART_TYPE_ALL);
        if (!h) return out;
        for (int i = 0; i < 10000; ++i) {
            DRAVO_SMART_ITEM item{};
            if (m->ReadNextSmartData(h, &item) != SMART_READ_ITEM) break;
            out.emplace_back(reinterpret_cast<const char*>(item.payload), item.length);
        }
        m->CloseReadSmartSession(h);
        return out;
    }

    // One run: record with the cut armed at write cutAt (0: no cut until the script ends, then a
    // cut that loses what was not flushed), reload, judge.
    void Run(uint32_t cutAt, uint64_t seed, uint32_t* writesSeen) {
        ASSERT_TRUE(Start());
        fault_track_unflushed(DRAVO_RECORD_ROOT);
        if (cutAt) fault_arm_power_cut(cutAt, seed);
        std::vector<Camera> cams;
        for (int i = 0; i < kCameras; ++i) cams.emplace_back(i);
        Record(cams);
        if (writesSeen) *writesSeen = fault_tracked_writes();
        if (fault_power_is_cut()) ++cutsWhileRecording;
        if (!fault_power_is_cut()) fault_power_cut();
        Stop();  // nothing more reaches the disk: every write is refused
        DravoManager* old = mgr;
        DRAVO_DelDiskClass(&old);
        mgr = nullptr;
        const int64_t now = Now();
        fault_reset();  // the power is back
        fault_set_time(now);
        fault_set_tick(rectest::TICK0 + 3600000);

        mgr = new CDravoManagerImpl();
        mgr->RuntimeHelper().SetGuidFileDir(guidDir->native_dir());
        ASSERT_EQ(mgr->Initialize(&params->p, nullptr, 1, 0, 0), 1) << "every disk initializes after a crash";
        EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_FORMATTED) << "and needs no manual step";
        started = true;
        for (const Camera& c : cams) {
            SCOPED_TRACE(c.id);
            std::string headers;
            const std::string played = Played(mgr, c.id, &headers);
            for (size_t at = 0; at < headers.size(); at += 40)
                EXPECT_EQ(headers.substr(at, 40), kHeader) << "a stream header that was not written";
            // Whole written frames, in the order written, and every flushed one among them.
            size_t pos = 0, next = 0;
            std::vector<bool> seen(c.frames.size(), false);
            while (pos < played.size()) {
                size_t j = next;
                while (j < c.frames.size() && played.compare(pos, c.frames[j].size(), c.frames[j]) != 0) ++j;
                ASSERT_LT(j, c.frames.size()) << "bytes at " << pos << " of " << played.size()
                                              << " were never written as a frame of this camera";
                seen[j] = true;
                pos += c.frames[j].size();
                next = j + 1;
            }
            for (size_t i = 0; i < c.flushed; ++i) EXPECT_TRUE(seen[i]) << "flushed frame " << i << " lost";
            flushedChecked += c.flushed;
            playedFrames += size_t(std::count(seen.begin(), seen.end(), true));
            for (const std::string& s : SmartRead(mgr, c.id)) {
                bool written = false;
                for (const std::string& w : c.smart) written = written || w == s;
                EXPECT_TRUE(written) << "a smart payload of " << s.size() << " bytes that was not written";
            }
        }
        Stop();
        DravoManager* m = mgr;
        DRAVO_DelDiskClass(&m);
        mgr = nullptr;
        fault_reset();
        fault_set_time(rectest::T0);
        fault_set_tick(rectest::TICK0);
    }
};

TEST_F(CrashSweep, PowerCutAtEveryKthWriteOfARecordingRun) {
    LogCapture quiet(6);  // the writes refused after each cut are logged by the thousand
    uint32_t writes = 0;
    Run(0, 0, &writes);
    if (HasFatalFailure()) return;
    ASSERT_GT(writes, 20u);
    const uint32_t points = 10, stride = writes / points;
    for (uint32_t k = 1; k <= writes; k += stride) {
        for (uint64_t seed : {uint64_t(0), uint64_t(k) * 2654435761u}) {
            SCOPED_TRACE("cut at write " + std::to_string(k) + " of " + std::to_string(writes) + ", seed " +
                         std::to_string(seed));
            Run(k, seed, nullptr);
            if (HasFatalFailure()) return;
        }
    }
    // The sweep judged something: cuts fell inside recordings, and flushed frames were checked.
    EXPECT_GE(cutsWhileRecording, 10);
    EXPECT_GT(flushedChecked, 0u);
    EXPECT_GT(playedFrames, flushedChecked / 2);
    std::printf("crash sweep: %d cuts inside recordings, %zu flushed frames checked, %zu frames played\n",
                cutsWhileRecording, flushedChecked, playedFrames);
}

}  // namespace
