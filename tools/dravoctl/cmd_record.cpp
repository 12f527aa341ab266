// record: an MPEG program stream file recorded as a camera would hand it over. By default an
// import through an extended session, each frame stamped with start + its PTS offset; with
// --live through a normal session, paced in real time.
#include <algorithm>
#include <chrono>
#include <cmath>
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
#include "ps_source.h"
#include "timefmt.h"

namespace {

constexpr uint32_t kHeaderLen = 40;
constexpr uint64_t kDefaultFrameTicks = 3600;  // 25 frames a second, in 90 kHz ticks
constexpr int kRetryLimit = 30000;             // x 1 ms: how long a refused import frame is retried

// Gives every frame a presentation and a decoding time in 90 kHz ticks. A frame without time
// stamps decodes one frame step after the one before, and is presented as late after its
// decoding as the last stamped frame of its kind (I-frame or other) was.
class FrameClock {
public:
    explicit FrameClock(uint64_t frameTicks) : ticks_(frameTicks) {}
    void next(const ps::PesStamp& st, bool key, uint64_t* pts, uint64_t* dts) {
        uint64_t& lead = key ? keyLead_ : otherLead_;
        if (st.hasPts) {
            pts_ = st.pts;
            dts_ = st.hasDts ? st.dts : st.pts;
            lead = pts_ > dts_ ? pts_ - dts_ : 0;
        } else {
            dts_ += ticks_;
            pts_ = dts_ + lead;
        }
        *pts = pts_;
        *dts = dts_;
    }

private:
    uint64_t ticks_;
    uint64_t pts_ = 0, dts_ = 0;
    uint64_t keyLead_ = 0, otherLead_ = 0;
};

struct ClipScan {
    uint64_t frames = 0;
    uint64_t firstKey = UINT64_MAX;  // index of the first I-frame
    uint64_t frameTicks = 0;         // shortest decoding step seen between stamped frames
    uint64_t minPts = UINT64_MAX, maxPts = 0;
};

}  // namespace

int cmd_record(Invocation& inv) {
    std::vector<std::string> disks;
    if (!inv.has("disks")) return inv.usage_error("--disks X:[,Y:...] is needed");
    if (!parse_disk_list(inv.value("disks"), &disks)) return inv.usage_error("--disks wants drives such as D:,E:");
    const std::string camera = inv.value("camera");
    if (camera.empty()) return inv.usage_error("--camera ID is needed");
    const std::string path = inv.positional.at(0);
    const bool live = inv.has("live");
    long long recType = 0;
    if (!inv.int_value("rec-type", 1, 1, 0xFFFE, &recType)) return EXIT_USAGE;
    if (live && inv.has("start")) return inv.usage_error("--start is for imports; a live recording runs now");

    // First pass: the clip's frames, its first I-frame and its length.
    ClipScan scan;
    ps::SourceInfo info;
    std::string err;
    {
        uint64_t lastStamped = 0, lastDts = 0;
        bool haveStamp = false;
        bool ok = ps::read_ps_file(
            path,
            [&](ps::AccessUnit& au) {
                const uint64_t i = scan.frames++;
                if (au.key && scan.firstKey == UINT64_MAX) scan.firstKey = i;
                if (au.stamp.hasPts) {
                    uint64_t dts = au.stamp.hasDts ? au.stamp.dts : au.stamp.pts;
                    if (haveStamp && dts > lastDts && i > lastStamped) {
                        uint64_t step = (dts - lastDts) / (i - lastStamped);
                        if (step && (!scan.frameTicks || step < scan.frameTicks)) scan.frameTicks = step;
                    }
                    haveStamp = true;
                    lastStamped = i;
                    lastDts = dts;
                }
                return true;
            },
            &info, &err);
        if (!ok) return report_failure(inv, err);
        if (scan.firstKey == UINT64_MAX)
            return report_failure(inv, path + " holds no I-frame to start a recording with");
        if (!scan.frameTicks) scan.frameTicks = kDefaultFrameTicks;
        // Presentation times of the frames that will be recorded.
        FrameClock clock(scan.frameTicks);
        uint64_t i = 0;
        ps::SourceInfo again;
        ok = ps::read_ps_file(
            path,
            [&](ps::AccessUnit& au) {
                uint64_t pts, dts;
                clock.next(au.stamp, au.key, &pts, &dts);
                if (i++ >= scan.firstKey) {
                    scan.minPts = std::min(scan.minPts, pts);
                    scan.maxPts = std::max(scan.maxPts, pts);
                }
                return true;
            },
            &again, &err);
        if (!ok) return report_failure(inv, err);
    }
    const double clipSeconds = double(scan.maxPts - scan.minPts + scan.frameTicks) / 90000.0;
    int64_t start = 0;
    if (!inv.time_value("start", now_seconds() - int64_t(std::ceil(clipSeconds)), &start)) return EXIT_USAGE;

    Manager m;
    int r = m.open(disks, ManagerConfig());
    if (r != 1) return report_code(inv, "initialising a manager over " + inv.value("disks"), CodeFamily::Manager, r);
    install_interrupt_handler();

    // Second pass: re-pack each frame camera-style and hand it over.
    ps::CameraPacker packer(ps::output_stream_type(info));
    FrameClock clock(scan.frameTicks);
    std::vector<uint8_t> frame;
    DRAVO_HANDLE h = 0;
    uint64_t index = 0, written = 0, keys = 0, dropped = 0, bytes = 0, refusals = 0, entryRefusals = 0;
    int64_t firstTime = 0, lastTime = 0;
    uint64_t firstDts = 0;
    int failCode = 1;
    std::string failWhat;
    Progress bar(inv, live ? "recording" : "importing");
    const auto t0 = std::chrono::steady_clock::now();
    ps::SourceInfo again;
    bool ok = ps::read_ps_file(
        path,
        [&](ps::AccessUnit& au) {
            uint64_t pts, dts;
            clock.next(au.stamp, au.key, &pts, &dts);
            if (index++ < scan.firstKey) return true;  // nothing decodes before the first I-frame
            if (interrupted()) return false;
            frame.clear();
            packer.pack(au.data.data(), au.data.size(), au.key, au.stamp, &frame);
            if (!h) {
                firstDts = dts;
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
                const double due = double(dts - firstDts) / 90000.0;
                const auto at = t0 + std::chrono::microseconds(int64_t(due * 1e6));
                const auto giveUp = at + std::chrono::microseconds(int64_t(double(scan.frameTicks) / 90.0 * 750));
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
                int64_t t = start + int64_t((pts > scan.minPts ? pts - scan.minPts : 0) / 90000);
                if (t < lastTime) t = lastTime;  // frames in decoding order: never go back in time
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
    const std::string reports = m.callback_summary();
    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", !interrupted())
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
            .field("bytes", (unsigned long long)bytes)
            .field("start", (long long)firstTime)
            .field("end", (long long)lastTime)
            .field("seconds", secs)
            .field("library_reports", reports)
            .end_object();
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
        if (entryRefusals)
            std::printf("  %llu I-frames stored without an I-frame table entry (buffers full)\n",
                        (unsigned long long)entryRefusals);
        if (!reports.empty()) std::printf("  library reports: %s\n", reports.c_str());
    }
    return interrupted() ? EXIT_FAILED : EXIT_OK;
}
