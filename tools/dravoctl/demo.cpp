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

}  // namespace

int cmd_demo(Invocation& inv) {
    const auto tStart = Clock::now();
    long long sizeMb = 0, synthCount = 0, budget = 0;
    double mbps = 0;
    if (!inv.int_value("size", 2560, 1100, kMaxDemoMb, &sizeMb) || !inv.int_value("cameras", 4, 1, 32, &synthCount) ||
        !inv.int_value("seconds", 75, 5, 3600, &budget) || !inv.double_value("mbps", 8, 0.5, 100, &mbps))
        return EXIT_USAGE;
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
        if (fit < 1280)
            return report_failure(inv, "not enough free space: the demo needs about " +
                                           std::to_string(1280 + kMarginMb) + " MB free, " + std::to_string(freeMb) +
                                           " MB are");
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
    if (check != DRAVO_CHECK_FORMATTED) return report_code(inv, "the formatted disk checks", CodeFamily::Check, check);
    if (text)
        std::printf("formatted %s, %llu MB in %llu record files (%.1f s)\n", disk.c_str(),
                    (unsigned long long)formattedMb, (unsigned long long)files, since(tPhase));

    // ---- record -----------------------------------------------------------------------------
    Manager m;
    ManagerConfig cfg;
    cfg.maxRecordTasks = 32;  // also sizes the writer's buffer pools (3 video buffers per task)
    cfg.maxPlaybackTasks = 8;
    cfg.printCallbacks = false;
    cfg.quota = picture_quota();  // a fifth of the files for the snapshot camera
    r = m.open({disk}, cfg);
    if (r != 1) return report_code(inv, "initialising a manager over " + disk, CodeFamily::Manager, r);

    std::vector<DemoCamera> cams(size_t(synthCount) + 1);
    const int64_t now = now_seconds();
    for (long long i = 0; i < synthCount; ++i) {
        FeedConfig& f = cams[size_t(i)].cfg;
        char id[32];
        std::snprintf(id, sizeof id, "demo-cam%02lld", i + 1);
        f.camera = id;
        f.stream.seed = uint32_t(101 + i);
        f.stream.mbps = mbps;
        f.stream.smartEvery = i == 0 ? kSmartEvery : 0;
        // Imported streams begin four hours ago and never reach the present.
        f.startTime = now - 4 * 3600 + i * 7;
        f.stopBefore = now - 60;
        f.alarmEverySeconds = 120;
    }
    FeedConfig& live = cams.back().cfg;
    live.camera = "demo-live";
    live.live = true;
    live.stream.seed = 100;
    live.stream.mbps = 4;
    live.alarmEverySeconds = 10;

    SnapshotConfig snapCfg;
    snapCfg.startTime = now - 3600;
    SnapshotResult snap;

    install_interrupt_handler();
    // The imports stop first; the live camera records on alone for a little while, so that its
    // last segment (opened again after any frame the busy writer refused) spans more than a
    // second, the shortest segment a query lists.
    std::atomic<bool> stopImports{false}, stopLive{false};
    std::vector<std::thread> threads;
    tPhase = Clock::now();
    for (DemoCamera& c : cams) {
        FeedResult* res = c.res.get();
        const FeedConfig* f = &c.cfg;
        std::atomic<bool>* stop = f->live ? &stopLive : &stopImports;
        threads.emplace_back([&m, f, res, stop] { run_feed(m.get(), *f, res, *stop); });
    }
    std::thread snapThread([&] { run_snapshot(m.get(), snapCfg, &snap, stopImports); });
    const uint64_t target = std::max<uint64_t>(2, files / 3);
    FileUseCounter counter;
    RetentionSteps rs;
    rs.lockCamera = cams[0].cfg.camera;
    rs.lockFrom = cams[0].cfg.startTime;
    rs.lockTo = rs.lockFrom + 60;
    const uint32_t lockFps = cams[0].cfg.stream.fps ? cams[0].cfg.stream.fps : 25;
    std::string stopReason = "recording time budget reached";
    {
        Progress bar(inv, "recording");
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            // The first minute of the first camera is locked once its first segment is in the
            // index, long before the loop comes round to its file.
            if (!rs.locked && cams[0].res->frames.load() > uint64_t(lockFps) * 130) lock_range(m.get(), &rs);
            counter.observe(m.get(), cams);
            uint64_t bytes = 0;
            bool running = true;
            for (DemoCamera& c : cams) {
                bytes += c.res->bytes.load();
                if (c.res->finished.load()) running = false;
            }
            const double t = since(tPhase);
            char note[80];
            std::snprintf(note, sizeof note, "%s, %llu files overwritten", human_bytes(bytes).c_str(),
                          (unsigned long long)counter.overwritten());
            bar.update(std::max(double(counter.overwritten()) / double(target), t / double(budget)), note);
            // Enough files reused; the snapshot camera must have gone round its files too (unless it
            // stopped), and have overwritten a few dozen pictures; and the loop has come round to the
            // locked camera: the minute after its locked segments is gone.
            const bool lockPassed = !rs.locked || resumes_after_lock(m.get(), rs) > rs.lockedUntil + 60;
            if (counter.overwritten() >= target && (snap.afterReuse.load() >= 50 || snap.finished.load()) &&
                lockPassed) {
                stopReason = "the loop has overwritten " + std::to_string(counter.overwritten()) + " record files";
                break;
            }
            if (!running) {
                stopReason = "a camera stopped";
                break;
            }
            if (interrupted()) {
                stopReason = "interrupted";
                break;
            }
            if (t >= double(budget)) break;
        }
        stopImports = true;
        for (size_t i = 0; i < threads.size(); ++i)
            if (!cams[i].cfg.live) threads[i].join();
        snapThread.join();
        if (!interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        stopLive = true;
        for (size_t i = 0; i < threads.size(); ++i)
            if (cams[i].cfg.live) threads[i].join();
        bar.finish();
    }
    const double recSeconds = since(tPhase);
    uint64_t bytesWritten = 0, framesWritten = 0;
    for (DemoCamera& c : cams) {
        bytesWritten += c.res->bytes.load();
        framesWritten += c.res->frames.load();
    }
    m.close();  // Release waits until every write and index update is on disk
    const double flushSeconds = since(tPhase) - recSeconds;
    if (text) {
        std::printf("recorded %zu cameras for %.1f s (%s): %s, %.0f MB/s; closed in %.1f s\n", cams.size(), recSeconds,
                    stopReason.c_str(), human_bytes(bytesWritten).c_str(), bytesWritten / 1e6 / recSeconds,
                    flushSeconds);
        if (rs.locked)
            std::printf("locked %s %s .. %s while it recorded: %zu segments, up to %s\n", rs.lockCamera.c_str(),
                        format_time(rs.lockFrom).c_str(), format_time(rs.lockTo).c_str(), rs.lockedSegments,
                        format_time(rs.lockedUntil).c_str());
        else
            std::printf("locking %s's first minute failed: %s\n", rs.lockCamera.c_str(),
                        code_text(CodeFamily::Manager, rs.lockError).c_str());
    }

    // ---- damage and repair (--faults) ---------------------------------------------------------
    const bool faults = inv.has("faults");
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
    if (r != 1) return report_code(inv, "initialising a manager for playback", CodeFamily::Manager, r);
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
            uint64_t lockedFrames = 0, lockedBytes = 0;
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
            c.partialFrames = v.partial_frames();
            c.overwrittenFrames = v.overwritten_frames() - std::min<uint64_t>(v.overwritten_frames(), lockedFrames);
            if (!v.ok())
                c.problem = v.problem();
            else if (!played)
                c.problem = err;
            else if (st.shortSegments)
                c.problem = std::to_string(st.shortSegments) + " segments gave fewer bytes than their data length";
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
    const bool snapOk = snap.code == 1 && snapCheck.problem.empty() && snapCheck.answered > 0 && snapCheck.refused > 0;
    const double checkSeconds = since(tPhase);
    m.close();
    check = DRAVO_CheckDisk(disk.c_str());
    const uint64_t overwritten = counter.overwritten();
    const bool retentionOk = rs.locked && rs.lockedVerified && rs.lockedListed == rs.lockedSegments && rs.deleted &&
                             rs.problem.empty();
    const bool ok = allOk && snapOk && overwritten > 0 && check == DRAVO_CHECK_FORMATTED &&
                    (!faults || fault.problem.empty()) && retentionOk;
    std::string snapProblem = snap.code != 1 ? snap.error : snapCheck.problem;
    if (snapProblem.empty() && snapCheck.refused == 0) snapProblem = "the loop overwrote no picture";
    if (snapProblem.empty() && snapCheck.answered == 0) snapProblem = "no picture was still there";
    const std::string reports = m.callback_summary();

    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", ok)
            .field("command", "demo")
            .field("disk", disk)
            .field("formatted_mb", (unsigned long long)formattedMb)
            .field("record_files", (unsigned long long)files)
            .field("cameras", (unsigned long long)cams.size())
            .field("segments", (unsigned long long)segments)
            .field("bytes_written", (unsigned long long)bytesWritten)
            .field("frames_written", (unsigned long long)framesWritten)
            .field("bytes_verified", (unsigned long long)bytesVerified)
            .field("record_seconds", recSeconds)
            .field("mb_per_s", bytesWritten / 1e6 / recSeconds)
            .field("files_overwritten", (unsigned long long)overwritten)
            .field("check", code_meaning(CodeFamily::Check, check))
            .field("check_seconds", checkSeconds)
            .field("seconds", since(tStart))
            .field("library_reports", reports)
            .begin_object("lock")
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
            .field("file_reuses", (unsigned long long)snap.reuses.load())
            .field("answered_byte_for_byte", (unsigned long long)snapCheck.answered)
            .field("refused_overwritten", (unsigned long long)(snapCheck.refused + snapCheck.edgeRefused))
            .field("verified", snapOk);
        if (!snapOk) j.field("problem", snapProblem);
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
                    snapOk ? "byte for byte, overwritten URLs refused" : ("FAILED: " + snapProblem).c_str());
        std::printf("\nsummary\n");
        std::printf("  cameras            %zu (%lld synthetic imports, 1 live, 1 snapshot)\n", cams.size() + 1,
                    synthCount);
        std::printf("  segments           %llu\n", (unsigned long long)segments);
        std::printf("  bytes written      %s in %llu frames\n", human_bytes(bytesWritten).c_str(),
                    (unsigned long long)framesWritten);
        std::printf("  throughput         %.0f MB/s over %.1f s of recording\n", bytesWritten / 1e6 / recSeconds,
                    recSeconds);
        std::printf("  files overwritten  %llu of %llu record files reused by the loop\n",
                    (unsigned long long)overwritten, (unsigned long long)files);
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
                std::printf("  around it          %lld minutes after the locked segments were reused by the loop "
                            "(the camera's recording resumes at %s)\n",
                            (long long)((rs.resumesAt - rs.lockedUntil) / 60), format_time(rs.resumesAt).c_str());
        } else {
            std::printf("  locked minute      FAILED: %s\n", code_text(CodeFamily::Manager, rs.lockError).c_str());
        }
        std::printf("  deleted            %s %s .. %s: %zu of %zu segments left in the list, unused files %d -> %d%s\n",
                    rs.deleteCamera.c_str(), format_time(rs.delFrom).c_str(), format_time(rs.delTo).c_str(),
                    rs.delSegmentsAfter, rs.delSegmentsBefore, rs.unusedBefore, rs.unusedAfter,
                    rs.deleted ? "" : " (FAILED)");
        if (!rs.problem.empty()) std::printf("  retention problem  %s\n", rs.problem.c_str());
        std::printf("  disk check         %s\n", code_meaning(CodeFamily::Check, check).c_str());
        if (!reports.empty()) std::printf("  library reports    %s\n", reports.c_str());
        std::printf("  result             %s (%.1f s in all)\n", ok ? "OK" : "FAILED", since(tStart));
    }
    return ok ? EXIT_OK : EXIT_FAILED;
}
