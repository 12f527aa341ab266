// record: an MPEG program stream file recorded as a camera would hand it over. By default an
// import through an extended session, each frame given the record time start + its decoding
// time since the first recorded frame; with --live through a normal session, paced in real time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "drives.h"
#include "interrupt.h"
#include "manager.h"
#include "output.h"
#include "ps_pack.h"
#include "ps_order.h"
#include "ps_source.h"
#include "ps_times.h"
#include "timefmt.h"

namespace {

constexpr uint32_t kHeaderLen = 40;
constexpr int kRetryLimit = 30000;  // x 1 ms: how long a refused import frame is retried
constexpr int64_t kTicks = 90000;   // of the stream clock, per second
// The index keeps file times as unsigned 32-bit seconds: the last second it can hold.
constexpr int64_t kLastIndexSecond = 0xFFFFFFFFLL;

struct ClipScan {
    uint64_t frames = 0;
    uint64_t firstKey = UINT64_MAX;  // index of the first I-frame
    ps::FrameTimeline times;
};

struct ClockJump {
    uint64_t frame;  // the first frame after the jump
    int64_t ticks;   // how far the decoding time jumped
};

// The recording clock of every frame from the first I-frame on: its decoding time, except that
// at a jump of the stream's clock the recording goes on one frame step after the frame before,
// so that a clock that jumps ahead (or back) does not carry the recording's times with it.
std::vector<int64_t> recording_clock(const ClipScan& scan, std::vector<ClockJump>* jumps) {
    std::vector<int64_t> out(scan.frames, 0);
    const int64_t step = scan.times.frame_ticks();
    int64_t shift = 0;
    for (uint64_t i = scan.firstKey; i < scan.frames; ++i) {
        const int64_t c = scan.times.at(i).clock;
        if (i > scan.firstKey) {
            const int64_t d = c - scan.times.at(i - 1).clock;
            if (d > ps::kClockJumpAheadTicks || d < -ps::kClockJumpBackTicks) {
                jumps->push_back({i, d});
                shift = out[i - 1] + step - c;
            }
        }
        out[i] = c + shift;
    }
    return out;
}

std::string signed_seconds(int64_t ticks) {
    char b[40];
    std::snprintf(b, sizeof b, "%+.3f s", double(ticks) / double(kTicks));
    return b;
}

}  // namespace

int cmd_record(Invocation& inv) {
    std::vector<std::string> disks;
    if (!inv.disks_value(&disks)) return EXIT_USAGE;
    const std::string camera = inv.value("camera");
    if (camera.empty()) return inv.usage_error("--camera ID is needed");
    const std::string idProblem = video_camera_id_problem(camera);
    if (!idProblem.empty()) return inv.usage_error(idProblem);
    const std::string path = inv.positional.at(0);
    const bool live = inv.has("live");
    long long recType = 0;
    if (!inv.int_value("rec-type", 1, 1, 0xFFFE, &recType)) return EXIT_USAGE;
    if (live && inv.has("start")) return inv.usage_error("--start is for imports; a live recording runs now");
    auto outside_index = [&] {
        return inv.usage_error("--start " + inv.value("start") + ": the clip must start after 1970 and end by " +
                               format_time(kLastIndexSecond) + ", the last second the index can hold");
    };
    int64_t start = 0;
    if (!inv.time_value("start", 0, &start)) return EXIT_USAGE;
    if (start < 0 || start > kLastIndexSecond) return outside_index();

    // First pass: the clip's frames, its first I-frame, and every frame's times (the stamps the
    // stream carries, and what its pictures' display order gives the others).
    ClipScan scan;
    ps::SourceInfo info;
    std::string err;
    {
        ps::PictureOrderReader orders;
        bool ok = ps::read_ps_file(
            path,
            [&](ps::AccessUnit& au) {
                const uint64_t i = scan.frames++;
                if (au.key && scan.firstKey == UINT64_MAX) scan.firstKey = i;
                scan.times.add(au.stamp, orders.read(au));
                return true;
            },
            &info, &err);
        if (!ok) return report_failure(inv, err);
        if (scan.firstKey == UINT64_MAX)
            return report_failure(inv, path + " holds no I-frame to start a recording with");
        scan.times.finish(orders.declared_frame_ticks());
    }
    // A frame's record time is its decoding time from the first recorded frame on: it follows
    // the order in which frames are handed over and never goes back.
    std::vector<ClockJump> jumps;
    const std::vector<int64_t> clock = recording_clock(scan, &jumps);
    const int64_t clock0 = clock[scan.firstKey];
    const int64_t ticks = scan.times.frame_ticks();
    const int64_t clipTicks = clock.back() - clock0;
    const int64_t clipSeconds = (std::max<int64_t>(clipTicks, 0) + ticks + kTicks - 1) / kTicks;
    if (!inv.has("start")) start = now_seconds() - clipSeconds;
    if (start < 0 || start > kLastIndexSecond - clipSeconds) return outside_index();

    Manager m;
    int r = m.open(disks, ManagerConfig());
    if (r != 1) return report_code(inv, "initialising a manager over " + inv.value("disks"),
                                   CodeFamily::Manager, r, m.refusal_cause());
    install_interrupt_handler();

    // Second pass: re-pack each frame camera-style and hand it over.
    ps::CameraPacker packer(ps::output_stream_type(info));
    std::vector<uint8_t> frame;
    DRAVO_HANDLE h = 0;
    uint64_t index = 0, written = 0, keys = 0, dropped = 0, bytes = 0, refusals = 0, entryRefusals = 0;
    uint64_t derived = 0, unstamped = 0;
    int64_t firstTime = 0, lastTime = 0;
    size_t nextJump = 0;
    int failCode = 1;
    std::string failWhat;
    Progress bar(inv, live ? "recording" : "importing");
    const auto t0 = std::chrono::steady_clock::now();
    ps::SourceInfo again;
    bool ok = ps::read_ps_file(
        path,
        [&](ps::AccessUnit& au) {
            if (index >= scan.frames) return false;  // the file grew since the first pass
            const ps::FrameTime& ft = scan.times.at(index);
            const uint64_t frameNo = index;
            if (index++ < scan.firstKey) return true;  // nothing decodes before the first I-frame
            if (interrupted()) return false;
            const int64_t sinceFirst = std::max<int64_t>(clock[frameNo] - clock0, 0);
            const bool atJump = nextJump < jumps.size() && jumps[nextJump].frame == frameNo;
            if (atJump) ++nextJump;
            frame.clear();
            packer.pack(au.data.data(), au.data.size(), au.key, ft.stamp, &frame);
            if (!ft.fromStream) ++(ft.stamp.hasPts ? derived : unstamped);
            if (!h) {
                h = live ? m->OpenWriteSession(camera.c_str(), DRAVO_SESSION_VIDEO, frame.data(), kHeaderLen, 0)
                         : m->OpenWriteSessionEx(camera.c_str(), DRAVO_SESSION_VIDEO, frame.data(), kHeaderLen);
                if (!h) {
                    failCode = 0;
                    failWhat = "opening a write session for " + camera;
                    return false;
                }
            }
            const int type = au.key ? DRAVO_IFRAME_DATA : DRAVO_OTHER_FRAME_DATA;
            const uint32_t len = uint32_t(frame.size());
            // 0: refused before anything was stored; -26/-27: the writer took none or only part
            // of the frame. Both pass when buffers come free: an import tries again, a live
            // recording until its next frame is due and then drops the frame. -25: the frame is
            // stored but its I-frame entry was refused; it counts as written.
            auto refused = [](int r) { return r == 0 || r == -26 || r == -27; };
            int w;
            if (live) {
                const auto at = t0 + std::chrono::microseconds(sinceFirst * 1000000 / kTicks);
                const auto giveUp = at + std::chrono::microseconds(ticks * 750000 / kTicks);
                std::this_thread::sleep_until(at);
                for (;;) {
                    w = recType > 0xFF ? m->WriteMediaData_T16(h, frame.data(), len, type, uint16_t(recType), 0)
                                       : m->WriteMediaData(h, frame.data(), len, type, uint8_t(recType));
                    if (!refused(w) || std::chrono::steady_clock::now() >= giveUp) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (refused(w)) {
                    ++dropped;  // a camera drops what the server cannot take in time
                    return true;
                }
            } else {
                int64_t t = start + sinceFirst / kTicks;
                if (t < lastTime) t = lastTime;  // stamps that go back do not take the time back
                // The recording before a jump of the stream's clock ends in a segment of its own.
                if (atJump && written) m->SwitchSegmentEx(h, lastTime, t);
                const uint32_t lo = uint32_t(uint64_t(t)), hi = uint32_t(uint64_t(t) >> 32);
                int tries = 0;
                for (;;) {
                    w = recType > 0xFF
                            ? m->WriteMediaDataEx_T16(h, frame.data(), len, type, uint16_t(recType), 0, lo, hi)
                            : m->WriteMediaDataEx(h, frame.data(), len, type, uint8_t(recType), lo, hi);
                    if (!refused(w) || ++tries >= kRetryLimit || interrupted()) break;
                    ++refusals;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (written == 0) firstTime = t;
                lastTime = t;
            }
            if (w == -25) ++entryRefusals;
            if (w != 1 && w != -25) {
                failCode = w;
                failWhat = "writing frame " + std::to_string(index - 1);
                return false;
            }
            ++written;
            if (au.key) ++keys;
            bytes += len;
            bar.update(double(index) / double(scan.frames), human_bytes(bytes));
            return true;
        },
        &again, &err);
    if (h) {
        if (live)
            m->CloseWriteSession(h, 0);
        else
            m->CloseWriteSessionEx(h, 0);
    }
    bar.finish(human_bytes(bytes));
    m.close();  // waits until every byte and the index are on disk
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok && failCode == 1) return report_failure(inv, err);
    if (failCode != 1) return report_code(inv, failWhat, CodeFamily::Manager, failCode);
    if (interrupted())
        std::fprintf(stderr, "dravoctl record: interrupted after %llu frames\n", (unsigned long long)written);
    if (live && written) {
        firstTime = now_seconds() - int64_t(secs);
        lastTime = now_seconds();
    }
    for (const ClockJump& jmp : jumps)
        std::fprintf(stderr,
                     "dravoctl record: warning: the stream's clock jumps by %s at frame %llu; the recording goes "
                     "on one frame later%s\n",
                     signed_seconds(jmp.ticks).c_str(), (unsigned long long)jmp.frame, live ? "" : ", in a new segment");
    const std::string reports = m.callback_summary();
    // Release has delivered every report of the library. A frame handed over is stored unless
    // the library reported a failed write or index update, or a live frame was dropped.
    std::string notStored = m.lost_data_text();
    if (dropped)
        notStored += (notStored.empty() ? "" : "; ") + std::to_string(dropped) +
                     " frames dropped while the writer refused them";
    const bool stored = !interrupted() && notStored.empty();
    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", stored)
            .field("command", "record")
            .field("camera", camera)
            .field("mode", live ? "live" : "import")
            .field("file", path)
            .field("codec", ps::codec_name(info))
            .field("frames", (unsigned long long)written)
            .field("iframes", (unsigned long long)keys)
            .field("skipped_before_first_iframe", (unsigned long long)scan.firstKey)
            .field("dropped", (unsigned long long)dropped)
            .field("refusals", (unsigned long long)refusals)
            .field("iframe_entries_refused", (unsigned long long)entryRefusals)
            .field("stamps_derived", (unsigned long long)derived)
            .field("frames_unstamped", (unsigned long long)unstamped)
            .field("bytes", (unsigned long long)bytes)
            .field("start", (long long)firstTime)
            .field("end", (long long)lastTime)
            .field("seconds", secs)
            .field("library_reports", reports);
        j.begin_object("library_report_counts");
        m.json_counts(j);
        j.end_object();
        j.begin_array("clock_jumps");
        for (const ClockJump& jmp : jumps)
            j.begin_object()
                .field("frame", (unsigned long long)jmp.frame)
                .field("seconds", double(jmp.ticks) / double(kTicks))
                .end_object();
        j.end_array();
        if (!notStored.empty()) j.field("not_stored", notStored);
        j.end_object();
        j.print();
    } else {
        std::printf("%s: %s %s, %llu frames (%llu I-frames), %s, %s .. %s in %.1f s\n", camera.c_str(),
                    live ? "recorded live" : "imported", ps::codec_name(info), (unsigned long long)written,
                    (unsigned long long)keys, human_bytes(bytes).c_str(), format_time(firstTime).c_str(),
                    format_time(lastTime).c_str(), secs);
        if (scan.firstKey)
            std::printf("  %llu frames before the first I-frame were left out\n", (unsigned long long)scan.firstKey);
        if (dropped)
            std::printf("  %llu frames dropped while the writer's buffers were full\n", (unsigned long long)dropped);
        if (derived || unstamped)
            std::printf("  %llu frames stamped from their pictures' display order, %llu left unstamped\n",
                        (unsigned long long)derived, (unsigned long long)unstamped);
        if (entryRefusals)
            std::printf("  %llu I-frames stored without an I-frame table entry (buffers full)\n",
                        (unsigned long long)entryRefusals);
        if (!jumps.empty())
            std::printf("  %zu jumps of the stream's clock: the recording went on one frame later%s\n", jumps.size(),
                        live ? "" : ", in a new segment");
        if (!reports.empty()) std::printf("  library reports: %s\n", reports.c_str());
    }
    if (!notStored.empty())
        std::fprintf(stderr, "dravoctl record: frames handed over were not all stored: %s\n", notStored.c_str());
    return stored ? EXIT_OK : EXIT_FAILED;
}
