// demo: the main job. A scratch directory becomes drive D:, is formatted to a few GiB, and
// several synthetic cameras (extended sessions, as fast as the writer takes them), one live
// camera (a normal session in real time) and one snapshot camera (pictures with an addition)
// record at once until the loop has overwritten record files. Then every recording is played
// back through a fresh manager and checked byte for byte against what was written, every
// picture URL is downloaded (the bytes where they are still on disk, a refusal where the loop
// has overwritten them), and a summary closes the run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "camera_feed.h"
#include "cli.h"
#include "commands.h"
#include "demo_faults.h"
#include "drives.h"
#include "interrupt.h"
#include "manager.h"
#include "output.h"
#include "playback.h"
#include "snapshot_feed.h"
#include "timefmt.h"
#include "timeline.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kMaxDemoMb = 4096;  // the demo never takes more of the machine's disk
constexpr uint64_t kMarginMb = 512;    // left free on the volume beyond what the demo formats
constexpr uint32_t kSmartEvery = 25;   // the first synthetic camera keeps smart data this often

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

struct DemoCamera {
    FeedConfig cfg;
    std::unique_ptr<FeedResult> res{new FeedResult};
    // After playback:
    uint64_t framesKept = 0, bytesKept = 0, partialFrames = 0, overwrittenFrames = 0;
    uint32_t segments = 0, shortSegments = 0;
    uint64_t smartItems = 0, smartMissing = 0;
    bool verified = false;
    std::string problem;
};

// Counts record files taken over by the loop: every (camera, file, first segment start) seen
// in the segment lists is one use of a file; a file used n times was overwritten n - 1 times.
class FileUseCounter {
public:
    void observe(DravoManager* m, const std::vector<DemoCamera>& cams) {
        for (const DemoCamera& c : cams) {
            ReadSession s(m);
            if (!s.open(c.cfg.camera, 0, FAR_FUTURE)) continue;
            std::vector<SegmentRow> rows;
            s.list(&rows);
            std::map<std::string, int64_t> firstStart;  // file -> earliest segment start
            for (const SegmentRow& r : rows) {
                auto it = firstStart.find(r.filePath);
                if (it == firstStart.end() || r.start < it->second) firstStart[r.filePath] = r.start;
            }
            for (auto& kv : firstStart) uses_[kv.first].insert(std::make_pair(c.cfg.camera, kv.second));
        }
    }
    uint64_t files_used() const { return uses_.size(); }
    uint64_t overwritten() const {
        uint64_t n = 0;
        for (auto& kv : uses_) n += kv.second.size() - 1;
        return n;
    }

private:
    std::map<std::string, std::set<std::pair<std::string, int64_t>>> uses_;
};

// Smart items of a camera: each payload must be the frame it was written with, a frame that
// carried smart data, in increasing order.
bool verify_smart(DravoManager* m, const std::string& disk, DemoCamera* c) {
    const SynthStream stream(c->cfg.stream);
    DRAVO_HANDLE h = m->OpenReadSmartSession(c->cfg.camera.c_str(), 0, FAR_FUTURE, 0xFFFF);
    if (!h) {
        c->problem = "the library refused a smart-data session";
        return false;
    }
    const uint64_t files = CalculateFormatedSpace(disk.c_str()) / 256;
    std::vector<uint8_t> expect;
    const std::vector<uint32_t>& acc = c->res->accepted;
    uint64_t quiet = 0;
    int64_t last = -1;
    bool ok = true;
    while (ok && quiet <= files + 1) {
        DRAVO_SMART_ITEM it{};
        int r = m->ReadNextSmartData(h, &it);
        if (r == 1) {
            ++quiet;
            continue;
        }
        if (r != 0) {
            c->problem = "reading smart data failed (" + std::to_string(r) + ")";
            ok = false;
            break;
        }
        quiet = 0;
        uint32_t seedTag = 0, idx = 0;
        if (!SynthStream::read_tag(it.payload, it.length, &seedTag, &idx) || seedTag != (c->cfg.stream.seed & 0xFFFF)) {
            c->problem = "a smart item is not a frame of this camera";
            ok = false;
            break;
        }
        stream.frame(idx, &expect);
        bool written = std::binary_search(acc.begin(), acc.end(), idx);
        if (!stream.smart(idx) || !written || int64_t(idx) <= last || expect.size() != it.length ||
            !std::equal(expect.begin(), expect.end(), it.payload)) {
            c->problem = "smart item of frame " + std::to_string(idx) + " does not match what was written";
            ok = false;
            break;
        }
        last = idx;
        ++c->smartItems;
    }
    m->CloseReadSmartSession(h);
    if (!ok) return false;
    // Frames with smart data among those still on disk; the writer may have kept a frame
    // without its smart copy when the source buffers were full.
    const uint32_t firstKept = c->overwrittenFrames < acc.size() ? acc[size_t(c->overwrittenFrames)] : UINT32_MAX;
    uint64_t expected = 0;
    for (uint32_t idx : acc)
        if (idx >= firstKept && stream.smart(idx)) ++expected;
    c->smartMissing = expected > c->smartItems ? expected - c->smartItems : 0;
    return true;
}

// The retention steps of the demo: one camera's first minute locked while it records, another
// camera's oldest file deleted after the recording.
struct RetentionSteps {
    std::string lockCamera, deleteCamera;
    int64_t lockFrom = 0, lockTo = 0;
    bool locked = false;
    int lockError = 0;
    size_t lockedSegments = 0;
    int64_t lockedUntil = 0;  // end of the last locked segment
    // After the recording:
    size_t lockedListed = 0;   // locked segments the lock list shows at the end
    int64_t resumesAt = 0;     // first start of the camera's segments after the locked ones
    uint64_t lockedFrames = 0;  // frames played back from the locked range
    bool lockedVerified = false;
    int64_t delFrom = 0, delTo = 0;
    size_t delSegmentsBefore = 0, delSegmentsAfter = 0;
    int unusedBefore = 0, unusedAfter = 0;
    bool deleted = false;
    std::string problem;
};

// Locks [lockFrom, lockTo] of the camera; the result lists the segments covered.
bool lock_range(DravoManager* m, RetentionSteps* rs) {
    PDRAVO_LOCK_INFO_DETAIL_LIST list = nullptr;
    int err = 0;
    const int r = m->LockVideoData(rs->lockCamera.c_str(), 1, rs->lockFrom, rs->lockTo, &list, &err);
    if (r != 1) {
        rs->lockError = r < 0 ? r : err;
        if (list) m->ReleaseLockSegmentList(&list);
        return false;
    }
    rs->lockedSegments = 0;
    for (DRAVO_LOCK_SEGMENT* g = list ? list->pLockSegment : nullptr; g; g = g->next) {
        ++rs->lockedSegments;
        rs->lockedUntil = std::max(rs->lockedUntil, g->stopTime);
    }
    if (list) m->ReleaseLockSegmentList(&list);
    rs->locked = rs->lockedSegments > 0;
    return rs->locked;
}

std::vector<SegmentRow> list_segments(DravoManager* m, const std::string& camera, int64_t from, int64_t to) {
    std::vector<SegmentRow> rows;
    ReadSession s(m);
    if (s.open(camera, from, to)) s.list(&rows);
    return rows;
}

// The first start of the camera's unlocked segments at or after the end of the locked ones (0
// when there is none).
int64_t resumes_after_lock(DravoManager* m, const RetentionSteps& rs) {
    int64_t at = 0;
    for (const SegmentRow& r : list_segments(m, rs.lockCamera, rs.lockedUntil, FAR_FUTURE))
        if (!r.locked && r.start >= rs.lockedUntil && (at == 0 || r.start < at)) at = r.start;
    return at;
}

// Deletes the oldest record file (every segment of it) of the first of the cameras that has
// recordings in more than one file, and notes what the list and the pool show before and after.
void delete_oldest_file(DravoManager* m, const std::vector<std::string>& cameras, RetentionSteps* rs) {
    std::vector<SegmentRow> rows;
    for (const std::string& c : cameras) {
        rows = list_segments(m, c, 0, FAR_FUTURE);
        std::set<std::string> files;
        for (const SegmentRow& r : rows) files.insert(r.filePath);
        if (files.size() > 1) {
            rs->deleteCamera = c;
            break;
        }
    }
    if (rs->deleteCamera.empty()) {
        rs->problem = "no camera has recordings in more than one file to delete from";
        return;
    }
    const std::string file = rows.front().filePath;
    rs->delFrom = rows.front().start;
    rs->delTo = rows.front().stop;
    for (const SegmentRow& r : rows)
        if (r.filePath == file) {
            rs->delFrom = std::min(rs->delFrom, r.start);
            rs->delTo = std::max(rs->delTo, r.stop);
        }
    rs->delSegmentsBefore = list_segments(m, rs->deleteCamera, rs->delFrom, rs->delTo).size();
    rs->unusedBefore = m->GetLoopRecordFileNum();
    rs->deleted = m->DelCameraRecord(rs->deleteCamera.c_str(), 1, rs->delFrom, rs->delTo) == 1;
    rs->unusedAfter = m->GetLoopRecordFileNum();
    // Segments of the next file that merely touch the range stay.
    size_t inside = 0;
    for (const SegmentRow& r : list_segments(m, rs->deleteCamera, rs->delFrom, rs->delTo))
        if (r.start >= rs->delFrom && r.stop <= rs->delTo) ++inside;
    rs->delSegmentsAfter = inside;
    if (!rs->deleted || inside != 0 || rs->unusedAfter <= rs->unusedBefore)
        rs->problem = "the deletion of " + rs->deleteCamera + "'s oldest file did not take effect";
}

// The record files of the demo's disk: how the manager's quota divides them (whole files to
// video first, the rest to pictures).
struct DemoLayout {
    uint64_t files = 0, video = 0, pictures = 0;
};

DemoLayout layout_of(uint64_t files) {
    DemoLayout l;
    l.files = files;
    l.video = files * picture_quota()[DRAVO_SESSION_VIDEO] / 100;
    l.pictures = files - l.video;
    return l;
}

// Video files the steps need with this many video cameras (the imports and the live one): one
// for each camera's current recording, one that the lock keeps, one free for the loop to turn
// and one more so that a camera's recordings span two files. Two picture files, so that the
// snapshot camera can move on while the loop reuses its other file.
bool layout_serves(const DemoLayout& l, uint64_t videoCameras) {
    return l.video >= videoCameras + 3 && l.pictures >= 2;
}

uint64_t files_needed(uint64_t videoCameras) {
    uint64_t f = 1;
    while (!layout_serves(layout_of(f), videoCameras)) ++f;
    return f;
}

std::set<std::string> files_of(DravoManager* m, const std::string& camera) {
    std::set<std::string> files;
    for (const SegmentRow& r : list_segments(m, camera, 0, FAR_FUTURE)) files.insert(r.filePath);
    return files;
}

// Uses of each picture file seen in the URLs, in write order: a use starts where a picture
// lies before the one written into the file before it.
struct PictureFileUses {
    uint64_t files = 0, overwritten = 0;
};

PictureFileUses picture_file_uses(const SnapshotResult& snap) {
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> last;
    PictureFileUses u;
    for (const SnapshotWritten& w : snap.written) {
        auto key = std::make_pair(w.packageId, w.fileNo);
        auto it = last.find(key);
        if (it == last.end())
            ++u.files;
        else if (w.offset < it->second)
            ++u.overwritten;
        last[key] = w.offset;
    }
    return u;
}

}  // namespace

int cmd_demo(Invocation& inv) {
    const auto tStart = Clock::now();
    long long sizeMb = 0, synthCount = 0, budget = 0;
    double mbps = 0, throttle = 0;
    if (!inv.int_value("cameras", 4, 1, 32, &synthCount) || !inv.int_value("seconds", 180, 5, 3600, &budget) ||
        !inv.double_value("mbps", 8, 0.5, 100, &mbps) || !inv.double_value("throttle", 0, 0, 100000, &throttle))
        return EXIT_USAGE;
    const bool faults = inv.has("faults");
    if (synthCount < 2)
        return inv.usage_error("the demo needs at least 2 synthetic cameras: one whose first minute it locks and "
                               "one whose oldest record file it deletes");
    if (faults && synthCount < 3)
        return inv.usage_error("--faults needs at least 3 synthetic cameras: besides the locked one, one loses a "
                               "record file to the damage and another one's oldest file is deleted");
    // The disk the cameras need: the default grows with --cameras; a --size too small for them,
    // or cameras more than the largest demo disk serves, are refused before anything is touched.
    const uint64_t videoCameras = uint64_t(synthCount) + 1;
    const uint64_t needMb = files_needed(videoCameras) * 256;
    if (needMb > kMaxDemoMb) {
        uint64_t most = 0;
        while (layout_serves(layout_of(kMaxDemoMb / 256), most + 2)) ++most;
        return inv.usage_error("--cameras " + std::to_string(synthCount) + " needs " + std::to_string(needMb) +
                               " MB of record files, more than the demo formats (" + std::to_string(kMaxDemoMb) +
                               " MB); it runs at most " + std::to_string(most) + " synthetic cameras");
    }
    if (!inv.int_value("size", (long long)std::max<uint64_t>(2560, needMb), 1100, kMaxDemoMb, &sizeMb))
        return EXIT_USAGE;
    if (uint64_t(sizeMb) < needMb) {
        const DemoLayout l = layout_of(uint64_t(sizeMb) / 256);
        return inv.usage_error("--size " + std::to_string(sizeMb) + " gives " + std::to_string(l.files) +
                               " record files (" + std::to_string(l.video) + " for video, " +
                               std::to_string(l.pictures) + " for pictures); " + std::to_string(synthCount) +
                               " synthetic cameras and the live camera need " + std::to_string(videoCameras + 3) +
                               " video files and 2 picture files: --size " + std::to_string(needMb) +
                               " or more, or fewer --cameras");
    }
    const bool text = !inv.json();
    std::string disk = "D:";
    std::error_code ec;
#if defined(_WIN32)
    if (!inv.has("disk")) return inv.usage_error("on Windows the demo needs --disk X: (a scratch drive it may format)");
    disk = normalise_disk(inv.value("disk"));
    if (disk.empty()) return inv.usage_error("--disk wants a drive such as E:");
    const std::string root = disk + "\\";
#else
    if (inv.has("disk")) {
        disk = normalise_disk(inv.value("disk"));
        if (disk.empty()) return inv.usage_error("--disk wants a drive letter such as D:");
    }
    const fs::path dir = fs::absolute(inv.value("dir", "dravo-demo"), ec).lexically_normal();
    // A second run starts clean.
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) return report_failure(inv, "cannot create " + dir.string() + ": " + ec.message());
    std::string mapErr;
    bool mapUsage = false;
    if (!setup_drive_map({std::string(1, disk[0]) + "=" + dir.string()}, &mapErr, &mapUsage))
        return report_failure(inv, mapErr);
    const std::string root = dir.string();
    if (text) std::printf("drive %s -> %s\n", disk.c_str(), root.c_str());
#endif

    // ---- format ---------------------------------------------------------------------------
    fs::space_info si = fs::space(root, ec);
    if (ec) return report_failure(inv, "free space of " + root + " is unknown: " + ec.message());
    uint64_t freeMb = uint64_t(si.available) / kMiB;
#if defined(_WIN32)
    freeMb += record_tree_bytes(disk) / kMiB;  // the format deletes an earlier record directory
#endif
    if (freeMb < uint64_t(sizeMb) + kMarginMb) {
        uint64_t fit = freeMb > kMarginMb ? (freeMb - kMarginMb) / 256 * 256 : 0;
        if (fit < needMb)
            return report_failure(inv, "not enough free space: the demo with " + std::to_string(synthCount) +
                                           " synthetic cameras needs about " + std::to_string(needMb + kMarginMb) +
                                           " MB free, " + std::to_string(freeMb) + " MB are");
        sizeMb = (long long)fit;
    }
    const int reserve = int(std::min<uint64_t>(freeMb - uint64_t(sizeMb), 0x7FFFFFFF));
    auto tPhase = Clock::now();
    int r = DRAVO_FormatDiskByNTFS(disk.c_str(), reserve, disk.c_str());
    if (r != DRAVO_DISK_DONE) return report_code(inv, "formatting " + disk, CodeFamily::Disk, r);
    {
        Progress bar(inv, "formatting");
        for (int p = 0; (p = DRAVO_GetFormatProgress(disk.c_str())) < 100;) {
            bar.update(p / 100.0, disk);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        bar.finish(disk);
    }
    int check = DRAVO_CheckDisk(disk.c_str());
    const uint64_t formattedMb = CalculateFormatedSpace(disk.c_str());
    const uint64_t files = formattedMb / 256;
    const DemoLayout layout = layout_of(files);
    if (check != DRAVO_CHECK_FORMATTED) return report_code(inv, "the formatted disk checks", CodeFamily::Check, check);
    if (text)
        std::printf("formatted %s, %llu MB in %llu record files (%llu for video, %llu for pictures; %.1f s)\n",
                    disk.c_str(), (unsigned long long)formattedMb, (unsigned long long)files,
                    (unsigned long long)layout.video, (unsigned long long)layout.pictures, since(tPhase));
    if (!layout_serves(layout, videoCameras))
        return report_failure(inv, "the format gave " + std::to_string(files) + " record files, fewer than the " +
                                       std::to_string(needMb / 256) + " the cameras need");

    // ---- record -----------------------------------------------------------------------------
    Manager m;
    ManagerConfig cfg;
    cfg.maxRecordTasks = 32;  // also sizes the writer's buffer pools (3 video buffers per task)
    cfg.maxPlaybackTasks = 8;
    cfg.printCallbacks = false;
    cfg.quota = picture_quota();  // a fifth of the files for the snapshot camera
    r = m.open({disk}, cfg);
    if (r != 1) return report_code(inv, "initialising a manager over " + disk,
                                   CodeFamily::Manager, r, m.refusal_cause());

    // The steps wait for conditions, never for a length of recording, so that they hold on any
    // machine: every import is held between frames by its own limit (runUntil), which the steps
    // below raise and lower.
    const size_t nImports = size_t(synthCount);
    std::vector<DemoCamera> cams(nImports + 1);
    std::vector<std::unique_ptr<std::atomic<uint64_t>>> runUntil;
    const int64_t now = now_seconds();
    const double bytesPerSecond = mbps * 1e6 / 8;
    // Segments of an import switch record type every segSeconds of stream time: two minutes,
    // shorter at high bit rates, so that the first camera's first segment ends inside the first
    // half of its first file.
    const uint32_t segSeconds =
        uint32_t(std::max<double>(2, std::min<double>(120, double(128 * kMiB) / bytesPerSecond)));
    const uint32_t fps = 25;
    for (size_t i = 0; i < nImports; ++i) {
        FeedConfig& f = cams[i].cfg;
        char id[32];
        std::snprintf(id, sizeof id, "demo-cam%02zu", i + 1);
        f.camera = id;
        f.stream.seed = uint32_t(101 + i);
        f.stream.mbps = mbps;
        f.stream.fps = fps;
        f.stream.smartEvery = i == 0 ? kSmartEvery : 0;
        // Imported streams begin a week ago: far more stream than the demo ever records.
        f.startTime = now - 7 * 86400 + int64_t(i) * 7;
        f.stopBefore = now - 60;
        f.alarmEverySeconds = segSeconds;
        f.maxBytesPerSecond = throttle * 1e6;
        runUntil.emplace_back(new std::atomic<uint64_t>(0));
        f.runUntil = runUntil.back().get();
    }
    FeedConfig& live = cams.back().cfg;
    live.camera = "demo-live";
    live.live = true;
    live.stream.seed = 100;
    live.stream.mbps = 4;
    live.alarmEverySeconds = 10;

    SnapshotConfig snapCfg;
    snapCfg.startTime = now - 6 * 3600;
    snapCfg.poolBytes = layout.pictures * 256 * kMiB;
    snapCfg.maxBytesPerSecond = throttle * 1e6;
    SnapshotResult snap;

    RetentionSteps rs;
    rs.lockCamera = cams[0].cfg.camera;
    rs.lockFrom = cams[0].cfg.startTime;
    rs.lockTo = rs.lockFrom + std::max<uint32_t>(1, segSeconds / 2);
    // The first camera records alone until its first segment has ended, a little more than
    // segSeconds of stream; it then holds with everything flushed, and its first minute is
    // locked while no other import has recorded: the range is on disk for certain.
    const uint64_t leadFrames = uint64_t(segSeconds + std::max<uint32_t>(2, segSeconds / 12)) * fps;
    *runUntil[0] = leadFrames;
    const uint64_t targetOverwrites = std::max<uint64_t>(2, layout.video / 3);
    // Frames of about one record file and a tenth of an import (a camera that writes them moves
    // to another file).
    const uint64_t framesPerFile = uint64_t(1.1 * double(256 * kMiB) / (bytesPerSecond / fps)) + 1;

    install_interrupt_handler();
    std::atomic<bool> stopImports{false}, stopLive{false}, stopSnap{false};
    std::vector<std::thread> threads;
    tPhase = Clock::now();
    for (DemoCamera& c : cams) {
        FeedResult* res = c.res.get();
        const FeedConfig* f = &c.cfg;
        std::atomic<bool>* stop = f->live ? &stopLive : &stopImports;
        threads.emplace_back([&m, f, res, stop] { run_feed(m.get(), *f, res, *stop); });
    }
    std::thread snapThread([&] { run_snapshot(m.get(), snapCfg, &snap, stopSnap); });

    enum Step { kLead, kLoop, kSpread, kSettle, kDone };
    const char* stepNames[] = {"lock", "loop", "spread", "pictures", "done"};
    Step step = kLead;
    FileUseCounter counter;
    std::string stopReason, failedCamera;
    std::vector<std::string> notReached;
    size_t spreadCamera = 0;  // the import recording alone to span two files
    auto lastObserve = Clock::now() - std::chrono::seconds(1);
    auto import_held = [&](size_t i) { return cams[i].res->held.load() || cams[i].res->finished.load(); };
    auto all_imports_held = [&] {
        for (size_t i = 0; i < nImports; ++i)
            if (!import_held(i)) return false;
        return true;
    };
    auto hold_all = [&] {
        for (auto& u : runUntil) *u = 0;
    };
    // Cameras other than the locked one whose recordings span two files: the deletion takes the
    // oldest file of one, the fault part (--faults) removes that of another. Answers the import
    // that is to record alone to span two files, 0 when there are enough.
    const size_t spreadNeed = faults ? 2 : 1;
    auto spread_next = [&]() -> size_t {
        size_t have = 0, next = 0;
        for (size_t i = 1; i < cams.size(); ++i) {
            if (files_of(m.get(), cams[i].cfg.camera).size() > 1)
                ++have;
            else if (!next && i < nImports)
                next = i;
        }
        return have >= spreadNeed ? 0 : next;
    };
    auto lock_passed = [&] { return !rs.locked || resumes_after_lock(m.get(), rs) > rs.lockedUntil + (rs.lockTo - rs.lockFrom); };
    {
        Progress bar(inv, "recording");
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto tNow = Clock::now();
            for (DemoCamera& c : cams)
                if (c.res->finished.load() && c.res->code != 1 && failedCamera.empty()) failedCamera = c.cfg.camera;
            if (!failedCamera.empty()) {
                stopReason = failedCamera + " stopped on a failure";
                break;
            }
            if (interrupted()) {
                stopReason = "interrupted";
                break;
            }
            const double t = since(tPhase);
            const bool observe = tNow - lastObserve >= std::chrono::milliseconds(250);
            if (observe) {
                counter.observe(m.get(), cams);
                lastObserve = tNow;
            }
            if (step == kLead && cams[0].res->held.load()) {
                // Everything the first camera handed over is on disk and in the index.
                lock_range(m.get(), &rs);
                for (auto& u : runUntil) *u = UINT64_MAX;
                step = kLoop;
            } else if (step == kLoop && observe && counter.overwritten() >= targetOverwrites && lock_passed()) {
                hold_all();
                step = kSpread;
            } else if (step == kSpread && all_imports_held()) {
                // Everything is flushed: the lists are whole. Without a camera whose recordings
                // span two files, the second import records alone for about a file more.
                const size_t next = spread_next();
                if (!next) {
                    step = kSettle;
                } else {
                    spreadCamera = next;
                    *runUntil[next] = cams[next].res->frames.load() + framesPerFile;
                    while (!cams[next].res->finished.load() && cams[next].res->held.load() && !interrupted())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            } else if (step == kSettle && snap.finished.load()) {
                step = kDone;
                stopReason = "every step reached its condition";
                break;
            }
            char note[96];
            std::snprintf(note, sizeof note, "%s; %llu video files overwritten, %s of pictures", stepNames[step],
                          (unsigned long long)counter.overwritten(), human_bytes(snap.bytes.load()).c_str());
            bar.update(std::max(double(step) / 4, t / double(budget)), note);
            if (t >= double(budget)) {
                stopReason = "the time budget of " + std::to_string(budget) + " s ran out";
                break;
            }
        }
        // What the workload did not reach, in the words of its steps.
        if (step == kLead)
            notReached.push_back(rs.lockCamera + " had recorded " +
                                 std::to_string(cams[0].res->frames.load() / fps) + " of the " +
                                 std::to_string(leadFrames / fps) + " s of stream after which its first minute is locked");
        if (step <= kLoop && counter.overwritten() < targetOverwrites)
            notReached.push_back("the loop had overwritten " + std::to_string(counter.overwritten()) + " of the " +
                                 std::to_string(targetOverwrites) + " video files it goes round");
        if (step <= kLoop && rs.locked && !lock_passed())
            notReached.push_back("the loop had not yet come round to " + rs.lockCamera + "'s locked file");
        if (step == kSpread)
            notReached.push_back(std::string(spreadNeed > 1 ? "fewer than two cameras" : "no camera") + " but " +
                                 rs.lockCamera + " had recordings in two files yet");
        if (!snap.finished.load()) {
            const uint64_t poolMiB = snapCfg.poolBytes / kMiB;
            if (!snap.reuses.load())
                notReached.push_back("the snapshot camera wrote " + std::to_string(snap.bytes.load() / kMiB) +
                                     " of its " + std::to_string(poolMiB) + " MiB pool");
            else
                notReached.push_back("the snapshot camera wrote " + std::to_string(snap.afterReuse.load()) + " of the " +
                                     std::to_string(snapCfg.picturesAfterReuse) + " pictures it writes after a file is reused");
        }
        if (step != kDone && stopReason.empty()) stopReason = "stopped";
        stopImports = true;
        stopSnap = true;
        for (auto& u : runUntil) *u = UINT64_MAX;
        for (size_t i = 0; i < threads.size(); ++i)
            if (!cams[i].cfg.live) threads[i].join();
        snapThread.join();
        stopLive = true;  // the live camera ends a second after its last I-frame (see run_feed)
        for (size_t i = 0; i < threads.size(); ++i)
            if (cams[i].cfg.live) threads[i].join();
        bar.finish();
    }
    const double recSeconds = since(tPhase);
    // The time during which at least one import was sending: the union of their sending spans
    // (the live camera's tail and the waits for the snapshot camera are left out).
    double importSeconds = 0;
    {
        std::vector<std::pair<double, double>> spans;
        for (size_t i = 0; i < nImports; ++i)
            spans.insert(spans.end(), cams[i].res->sending.begin(), cams[i].res->sending.end());
        std::sort(spans.begin(), spans.end());
        double end = -1e300;
        for (auto& sp : spans) {
            const double from = std::max(sp.first, end);
            if (sp.second > from) importSeconds += sp.second - from;
            end = std::max(end, sp.second);
        }
    }
    uint64_t bytesWritten = 0, framesWritten = 0, importBytes = 0;
    for (DemoCamera& c : cams) {
        bytesWritten += c.res->bytes.load();
        framesWritten += c.res->frames.load();
        if (!c.cfg.live) importBytes += c.res->bytes.load();
    }
    bool flushFailed = false;
    for (DemoCamera& c : cams) flushFailed = flushFailed || c.res->flushFailed;
    m.close();  // Release waits until every write and index update is on disk
    const double flushSeconds = since(tPhase) - recSeconds;
    const double importRate = importSeconds > 0 ? double(importBytes) / 1e6 / importSeconds : 0;
    if (text) {
        std::printf("recorded %zu cameras (%zu imports, 1 live, 1 snapshot) for %.1f s (%s): %s of video, %s of "
                    "pictures; closed in %.1f s\n",
                    cams.size() + 1, nImports, recSeconds, stopReason.c_str(), human_bytes(bytesWritten).c_str(),
                    human_bytes(snap.bytes.load()).c_str(), flushSeconds);
        if (rs.locked)
            std::printf("locked %s %s .. %s before any other import recorded: %zu segments, up to %s\n",
                        rs.lockCamera.c_str(), format_time(rs.lockFrom).c_str(), format_time(rs.lockTo).c_str(),
                        rs.lockedSegments, format_time(rs.lockedUntil).c_str());
        else if (step > kLead)
            std::printf("locking %s's first minute failed: %s\n", rs.lockCamera.c_str(),
                        code_text(CodeFamily::Manager, rs.lockError).c_str());
        if (spreadCamera)
            std::printf("%s recorded alone for about one record file more, so that its recordings span two files\n",
                        cams[spreadCamera].cfg.camera.c_str());
    }

    // ---- damage and repair (--faults) ---------------------------------------------------------
    FaultDemo fault;
    if (faults) {
        // The first synthetic camera also keeps smart data: it is the last choice to lose a file.
        std::vector<std::string> candidates;
        for (size_t i = 1; i + 1 < cams.size(); ++i) candidates.push_back(cams[i].cfg.camera);
        candidates.push_back(cams.front().cfg.camera);
        fault = run_fault_demo(inv, m, cfg, disk, candidates);
        if (text) {
            if (!fault.camera.empty())
                std::printf("damaged: removed %s (oldest file of %s), tore %s\n", fault.removedFile.c_str(),
                            fault.camera.c_str(), fault.tornCopy.c_str());
            if (fault.checkDamaged >= 0) {
                std::printf("check before the fix: %s\n", code_meaning(CodeFamily::Check, fault.checkDamaged).c_str());
                for (const RepairNote& n : fault.notes)
                    std::printf("  %s => %s\n", n.what.c_str(), n.repair.empty() ? "cannot be mended" : n.repair.c_str());
            }
            if (fault.checkFixed >= 0)
                std::printf("check after the fix:  %s (fix took %.1f s)\n",
                            code_meaning(CodeFamily::Check, fault.checkFixed).c_str(), fault.fixSeconds);
            if (!fault.problem.empty()) std::printf("fault demo: %s\n", fault.problem.c_str());
        }
    }

    // ---- play back and check --------------------------------------------------------------------
    tPhase = Clock::now();
    r = m.open({disk}, cfg);
    if (r != 1) return report_code(inv, "initialising a manager for playback",
                                   CodeFamily::Manager, r, m.refusal_cause());
    counter.observe(m.get(), cams);

    // The locked minute is still listed as locked; the camera's next listed segment shows how
    // far the loop has reused its unlocked recording.
    if (rs.locked) {
        PDRAVO_LOCK_INFO_DETAIL_LIST list = nullptr;
        int err = 0;
        if (m->GetLockSegmentList(0, 0, 0, rs.lockFrom, rs.lockTo, &list, &err) == 1)
            for (PDRAVO_LOCK_INFO_DETAIL_LIST n = list; n; n = n->next)
                if (rs.lockCamera == n->cameraId)
                    for (DRAVO_LOCK_SEGMENT* g = n->pLockSegment; g; g = g->next) ++rs.lockedListed;
        if (list) m->ReleaseLockSegmentList(&list);
        rs.resumesAt = resumes_after_lock(m.get(), rs);
    }
    {
        // Another import than the locked one, else the live camera.
        std::vector<std::string> candidates;
        for (const DemoCamera& c : cams)
            if (c.cfg.camera != rs.lockCamera && !c.cfg.live) candidates.push_back(c.cfg.camera);
        for (const DemoCamera& c : cams)
            if (c.cfg.live) candidates.push_back(c.cfg.camera);
        delete_oldest_file(m.get(), candidates, &rs);
    }
    if (text && rs.deleted)
        std::printf("deleted %s %s .. %s (its oldest file): %zu segments listed before, %zu after; unused record "
                    "files %d -> %d\n",
                    rs.deleteCamera.c_str(), format_time(rs.delFrom).c_str(), format_time(rs.delTo).c_str(),
                    rs.delSegmentsBefore, rs.delSegmentsAfter, rs.unusedBefore, rs.unusedAfter);
    uint64_t bytesVerified = 0, segments = 0;
    bool allOk = true;
    {
        Progress bar(inv, "checking");
        size_t done = 0;
        for (DemoCamera& c : cams) {
            const SynthStream stream(c.cfg.stream);
            const bool lockedCam = rs.locked && c.cfg.camera == rs.lockCamera;
            int64_t from = 0;
            uint64_t lockedFrames = 0, lockedBytes = 0, lockedPartial = 0;
            if (lockedCam) {
                // The locked minute plays back from the camera's very first frame on, byte for
                // byte; the rest is checked after it, where the loop may have cut a gap.
                SynthVerifier lv(stream, c.res->accepted);
                PlayStats lst;
                std::string lerr;
                const bool lplayed = play_range(
                    m.get(), c.cfg.camera, rs.lockFrom, rs.lockedUntil,
                    [&](const uint8_t* p, size_t n) {
                        lv.feed(p, n);
                        return lv.ok();
                    },
                    &lst, &lerr);
                rs.lockedVerified = lplayed && lv.ok() && lv.frames() > 0 && !c.res->accepted.empty() &&
                                    lv.first_index() == c.res->accepted.front();
                rs.lockedFrames = lockedFrames = lv.frames();
                lockedBytes = lv.bytes_checked();
                lockedPartial = lv.partial_frames();
                if (!rs.lockedVerified)
                    rs.problem = "the locked minute of " + rs.lockCamera + " did not play back from its first frame" +
                                 (lv.ok() ? "" : ": " + lv.problem());
                from = rs.resumesAt > rs.lockedUntil ? rs.resumesAt : rs.lockedUntil + 1;
            }
            SynthVerifier v(stream, c.res->accepted);
            PlayStats st;
            std::string err;
            bool played = play_range(
                m.get(), c.cfg.camera, from, FAR_FUTURE,
                [&](const uint8_t* p, size_t n) {
                    v.feed(p, n);
                    return v.ok();
                },
                &st, &err,
                [&](uint64_t d, uint64_t total) {
                    bar.update((done + (total ? double(d) / double(total) : 1.0)) / double(cams.size()), c.cfg.camera);
                });
            v.finish();
            c.segments = st.segments;
            c.shortSegments = st.shortSegments;
            c.framesKept = v.frames() + lockedFrames;
            c.bytesKept = v.bytes_checked() + lockedBytes;
            c.partialFrames = v.partial_frames() + lockedPartial;
            c.overwrittenFrames = v.overwritten_frames() - std::min<uint64_t>(v.overwritten_frames(), lockedFrames);
            if (!v.ok())
                c.problem = v.problem();
            else if (!played)
                c.problem = err;
            else if (st.shortSegments)
                c.problem = std::to_string(st.shortSegments) + " segments gave fewer bytes than their data length";
            else if (c.partialFrames)
                c.problem = std::to_string(c.partialFrames) +
                            " frames were played back in part (a frame is stored whole or refused)";
            else if (c.res->code != 1)
                c.problem = c.res->error;
            c.verified = c.problem.empty();
            if (c.verified && c.cfg.stream.smartEvery) c.verified = verify_smart(m.get(), disk, &c);
            allOk = allOk && c.verified;
            bytesVerified += c.bytesKept;
            segments += c.segments;
            ++done;
        }
        bar.finish();
    }
    const SnapshotCheck snapCheck = check_snapshots(m.get(), snapCfg, snap);
    const double checkSeconds = since(tPhase);
    // A picture of the imports' recordings after the deletion: the locked segment, what the
    // loop overwrote around it, the deleted file's gap, the record-file boundaries.
#if defined(_WIN32)
    const std::string svgPath = "dravo-demo.svg";
#else
    const std::string svgPath = dir.string() + ".svg";
#endif
    TimelineStats tl;
    std::string tlError;
    {
        int64_t tlFrom = INT64_MAX, tlTo = 0;
        for (size_t i = 0; i < nImports; ++i)
            if (cams[i].res->frames.load()) {
                tlFrom = std::min(tlFrom, cams[i].res->firstTime);
                tlTo = std::max(tlTo, cams[i].res->lastTime + 1);
            }
        if (tlTo == 0) tlFrom = 0, tlTo = FAR_FUTURE;
        if (!write_timeline(m.get(), tlFrom, tlTo, svgPath, &tl, &tlError)) tlError = "timeline: " + tlError;
    }
    m.close();
    check = DRAVO_CheckDisk(disk.c_str());
    const uint64_t overwritten = counter.overwritten();
    const PictureFileUses picUses = picture_file_uses(snap);

    // The verdict on the engine is exact: every frame it accepted plays back byte for byte from
    // where the loop cut, every URL it must refuse is refused and every other one answered with
    // its bytes, the lock holds, the deletion takes effect, the disk checks. What the workload
    // did not reach within the time budget is said as such, not as an engine failure.
    std::string snapProblem = snap.code != 1 ? snap.error : snapCheck.problem;
    if (snapProblem.empty() && snap.finished.load() && !snap.reuses.load() && snap.bytes.load() > snapCfg.poolBytes)
        snapProblem = "the snapshot camera wrote more than its " + std::to_string(snapCfg.poolBytes / kMiB) +
                      " MiB of picture files and no file was reused";
    if (snapProblem.empty() && snap.pictures.load() && snapCheck.answered == 0) snapProblem = "no picture was answered";
    std::string snapNotReached;
    if (snapProblem.empty() && !snap.reuses.load())
        snapNotReached = "the snapshot camera wrote " + std::to_string(snap.bytes.load() / kMiB) + " of its " +
                         std::to_string(snapCfg.poolBytes / kMiB) + " MiB pool; no file was reused yet";
    const bool snapOk = snapProblem.empty() && snapNotReached.empty();
    if (rs.deleteCamera.empty() && step < kSettle) {
        notReached.push_back("the deletion had no camera with recordings in two files");
        rs.problem.clear();
    }
    const bool lockOk = step == kLead || (rs.locked && rs.lockedVerified && rs.lockedListed == rs.lockedSegments);
    const bool deleteOk = rs.deleteCamera.empty() ? rs.problem.empty() : rs.deleted && rs.problem.empty();
    const bool engineOk = allOk && snapProblem.empty() && check == DRAVO_CHECK_FORMATTED && !flushFailed &&
                          (!faults || fault.problem.empty()) && lockOk && deleteOk;
    const bool complete = step == kDone && notReached.empty() && snapNotReached.empty();
    const bool ok = engineOk && complete;
    std::string incomplete;
    for (const std::string& n : notReached) incomplete += (incomplete.empty() ? "" : "; ") + n;
    const char* verdict = ok ? "OK" : !engineOk ? "FAILED" : "INCOMPLETE";
    const std::string reports = m.callback_summary();

    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", ok)
            .field("result", verdict)
            .field("command", "demo")
            .field("disk", disk)
            .field("formatted_mb", (unsigned long long)formattedMb)
            .field("record_files", (unsigned long long)files)
            .field("video_files", (unsigned long long)layout.video)
            .field("picture_files", (unsigned long long)layout.pictures)
            .field("cameras", (unsigned long long)(cams.size() + 1))
            .field("imports", (unsigned long long)nImports)
            .field("stop_reason", stopReason)
            .field("segments", (unsigned long long)segments)
            .field("bytes_written", (unsigned long long)bytesWritten)
            .field("frames_written", (unsigned long long)framesWritten)
            .field("bytes_verified", (unsigned long long)bytesVerified)
            .field("record_seconds", recSeconds)
            .field("import_seconds", importSeconds)
            .field("mb_per_s", importRate)
            .field("video_files_overwritten", (unsigned long long)overwritten)
            .field("picture_files_overwritten", (unsigned long long)picUses.overwritten)
            .field("check", code_meaning(CodeFamily::Check, check))
            .field("check_seconds", checkSeconds)
            .field("seconds", since(tStart))
            .field("library_reports", reports)
            .field("timeline", tlError.empty() ? svgPath : "");
        if (!incomplete.empty()) j.field("not_reached", incomplete);
        j.begin_object("lock")
            .field("camera", rs.lockCamera)
            .field("from", (long long)rs.lockFrom)
            .field("to", (long long)rs.lockTo)
            .field("segments", (unsigned long long)rs.lockedSegments)
            .field("listed_at_end", (unsigned long long)rs.lockedListed)
            .field("frames_played", (unsigned long long)rs.lockedFrames)
            .field("verified", rs.lockedVerified)
            .field("recording_resumes_at", (long long)rs.resumesAt)
            .end_object()
            .begin_object("delete")
            .field("camera", rs.deleteCamera)
            .field("from", (long long)rs.delFrom)
            .field("to", (long long)rs.delTo)
            .field("deleted", rs.deleted)
            .field("segments_before", (unsigned long long)rs.delSegmentsBefore)
            .field("segments_after", (unsigned long long)rs.delSegmentsAfter)
            .field("unused_files_before", rs.unusedBefore)
            .field("unused_files_after", rs.unusedAfter)
            .end_object();
        if (!rs.problem.empty()) j.field("retention_problem", rs.problem);
        if (faults) {
            j.begin_object("faults")
                .field("camera", fault.camera)
                .field("removed_file", fault.removedFile)
                .field("torn_copy", fault.tornCopy)
                .field("check_damaged", code_meaning(CodeFamily::Check, fault.checkDamaged))
                .field("check_fixed", code_meaning(CodeFamily::Check, fault.checkFixed))
                .field("fix_seconds", fault.fixSeconds);
            if (!fault.problem.empty()) j.field("problem", fault.problem);
            j.end_object();
        }
        j.begin_object("snapshot")
            .field("camera", snapCfg.camera)
            .field("pictures_written", (unsigned long long)snap.pictures.load())
            .field("bytes_written", (unsigned long long)snap.bytes.load())
            .field("pool_bytes", (unsigned long long)snapCfg.poolBytes)
            .field("file_reuses", (unsigned long long)snap.reuses.load())
            .field("answered_byte_for_byte", (unsigned long long)snapCheck.answered)
            .field("refused_overwritten", (unsigned long long)(snapCheck.refused + snapCheck.edgeRefused))
            .field("verified", snapOk);
        if (!snapProblem.empty()) j.field("problem", snapProblem);
        if (!snapNotReached.empty()) j.field("not_reached", snapNotReached);
        j.end_object().begin_array("per_camera");
        for (DemoCamera& c : cams) {
            j.begin_object()
                .field("camera", c.cfg.camera)
                .field("mode", c.cfg.live ? "live" : "import")
                .field("frames_written", (unsigned long long)c.res->frames.load())
                .field("frames_kept", (unsigned long long)c.framesKept)
                .field("frames_overwritten", (unsigned long long)c.overwrittenFrames)
                .field("partial_frames", (unsigned long long)c.partialFrames)
                .field("dropped", (unsigned long long)c.res->dropped)
                .field("segments", c.segments)
                .field("bytes_kept", (unsigned long long)c.bytesKept)
                .field("smart_items", (unsigned long long)c.smartItems)
                .field("verified", c.verified);
            if (!c.problem.empty()) j.field("problem", c.problem);
            j.end_object();
        }
        j.end_array().end_object();
        j.print();
    } else {
        std::printf("\n%-11s %-6s %9s %9s %11s %8s %11s  %s\n", "camera", "mode", "written", "kept", "overwritten",
                    "segments", "bytes kept", "check");
        for (DemoCamera& c : cams) {
            std::string extra;
            if (c.smartItems) extra += ", " + std::to_string(c.smartItems) + " smart items";
            if (c.smartMissing) extra += " (" + std::to_string(c.smartMissing) + " kept without smart copy)";
            if (c.res->dropped) extra += ", " + std::to_string(c.res->dropped) + " dropped";
            if (c.partialFrames) extra += ", " + std::to_string(c.partialFrames) + " partial";
            std::printf("%-11s %-6s %9llu %9llu %11llu %8u %11s  %s%s\n", c.cfg.camera.c_str(),
                        c.cfg.live ? "live" : "import", (unsigned long long)c.res->frames.load(),
                        (unsigned long long)c.framesKept, (unsigned long long)c.overwrittenFrames, c.segments,
                        human_bytes(c.bytesKept).c_str(),
                        c.verified ? "byte for byte" : ("FAILED: " + c.problem).c_str(), extra.c_str());
        }
        std::printf("%-11s %-6s %9llu %9llu %11llu %8s %11s  %s\n", snapCfg.camera.c_str(), "pics",
                    (unsigned long long)snap.pictures.load(), (unsigned long long)snapCheck.answered,
                    (unsigned long long)(snapCheck.refused + snapCheck.edgeRefused), "-",
                    human_bytes(snap.bytes.load()).c_str(),
                    snapOk ? "byte for byte, overwritten URLs refused"
                           : !snapProblem.empty() ? ("FAILED: " + snapProblem).c_str()
                                                  : ("not reached: " + snapNotReached).c_str());
        std::printf("\nsummary\n");
        std::printf("  cameras            %zu (%zu synthetic imports, 1 live, 1 snapshot)\n", cams.size() + 1, nImports);
        std::printf("  segments           %llu\n", (unsigned long long)segments);
        std::printf("  bytes written      %s of video in %llu frames, %s of pictures in %llu\n",
                    human_bytes(bytesWritten).c_str(), (unsigned long long)framesWritten,
                    human_bytes(snap.bytes.load()).c_str(), (unsigned long long)snap.pictures.load());
        std::printf("  throughput         %.0f MB/s of imports over the %.1f s they were sending\n", importRate,
                    importSeconds);
        std::printf("  files overwritten  video %llu (of %llu video files; reuses seen in the segment lists), "
                    "pictures %llu (of %llu picture files); %llu record files in all\n",
                    (unsigned long long)overwritten, (unsigned long long)layout.video,
                    (unsigned long long)picUses.overwritten, (unsigned long long)layout.pictures,
                    (unsigned long long)files);
        std::printf("  played back        %s checked byte for byte in %.1f s\n", human_bytes(bytesVerified).c_str(),
                    checkSeconds);
        if (faults)
            std::printf("  fault repair       %s\n",
                        fault.problem.empty()
                            ? ("half-baked after the damage, formatted after the fix; " + fault.camera +
                               " lost its oldest file, every other recording played back")
                                  .c_str()
                            : fault.problem.c_str());
        std::printf("  pictures           %llu written (%s), %llu answered byte for byte, %llu refused as overwritten\n",
                    (unsigned long long)snap.pictures.load(), human_bytes(snap.bytes.load()).c_str(),
                    (unsigned long long)snapCheck.answered,
                    (unsigned long long)(snapCheck.refused + snapCheck.edgeRefused));
        if (rs.locked) {
            std::printf("  locked minute      %s %s: %zu segments still locked, %llu frames played back byte for "
                        "byte from its first frame%s\n",
                        rs.lockCamera.c_str(), format_time(rs.lockFrom).c_str(), rs.lockedListed,
                        (unsigned long long)rs.lockedFrames, rs.lockedVerified ? "" : " (FAILED)");
            if (rs.resumesAt > rs.lockedUntil)
                std::printf("  around it          %lld s after the locked segments were reused by the loop "
                            "(the camera's recording resumes at %s)\n",
                            (long long)(rs.resumesAt - rs.lockedUntil), format_time(rs.resumesAt).c_str());
        } else if (step == kLead) {
            std::printf("  locked minute      not reached\n");
        } else {
            std::printf("  locked minute      FAILED: %s\n", code_text(CodeFamily::Manager, rs.lockError).c_str());
        }
        if (!rs.deleteCamera.empty())
            std::printf("  deleted            %s %s .. %s: %zu of %zu segments left in the list, unused files %d -> "
                        "%d%s\n",
                        rs.deleteCamera.c_str(), format_time(rs.delFrom).c_str(), format_time(rs.delTo).c_str(),
                        rs.delSegmentsAfter, rs.delSegmentsBefore, rs.unusedBefore, rs.unusedAfter,
                        rs.deleted ? "" : " (FAILED)");
        else
            std::printf("  deleted            %s\n", rs.problem.empty() ? "not reached" : "FAILED");
        if (!rs.problem.empty()) std::printf("  retention problem  %s\n", rs.problem.c_str());
        if (flushFailed) std::printf("  flush              FAILED: a camera's FlushData answered 0\n");
        std::printf("  disk check         %s\n", code_meaning(CodeFamily::Check, check).c_str());
        if (!reports.empty()) std::printf("  library reports    %s\n", reports.c_str());
        if (tlError.empty())
            std::printf("  timeline           %s (the imports' recordings: %llu segments, %llu locked, %llu gaps)\n",
                        svgPath.c_str(), (unsigned long long)tl.segments, (unsigned long long)tl.locked,
                        (unsigned long long)tl.gaps);
        else
            std::printf("  timeline           %s\n", tlError.c_str());
        if (!incomplete.empty()) std::printf("  not reached        %s (%s)\n", incomplete.c_str(), stopReason.c_str());
        std::printf("  result             %s (%.1f s in all)\n", verdict, since(tStart));
    }
    return ok ? EXIT_OK : EXIT_FAILED;
}
