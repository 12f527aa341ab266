// Retention benchmark.
//
// 1. LockVideoData (alternating with the UnlockVideoData of the same hour) and DelCameraRecord
//    of one camera's hour (six record files) in a catalogue of 100 full packages (400000 record
//    files, 64 cameras), median and p99 over many calls. Baseline in the same run: the read-only
//    part of the same work done directly on the catalogue (a copy of every package index and the
//    segment blocks of the six files), which every such operation has to pay.
// 2. Recording throughput of 256 cameras writing as fast as the engine takes them, with a lock,
//    an unlock and a deletion against the live cameras every second, against the same run
//    without them (alternating rounds, medians). The ratio should stay above 0.95.
//
//   retention_bench [--dir DIR] [--mib N] [--calls N] [--rounds N]
//       Linux: DIR (default ./retention-bench-tmp) is mapped as drive R:. The recording runs write N MiB
//       (default 4096) per run; --rounds pairs of runs (default 6), the order alternating.
//   retention_bench --disk X: ...    Windows: an empty drive to measure on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_record.h"
#include "bench_util.h"
#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/catalogue_fixture.h"
#include "dravo/dravo.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "record/WriteManagement.h"
#include "retention/DelCameraRecordManager.h"
#include "retention/VideoLockManager.h"
#include "util/path_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace bench;

constexpr uint32_t FILES = FILES_PER_PACKAGE;
constexpr uint32_t PACKAGES = 100;
constexpr uint32_t CAMERAS = 64;
constexpr uint32_t SEGS = 12;
constexpr uint32_t SLOT = 600;  // seconds of one record file
constexpr uint32_t T_BASE = 1600000000u;
constexpr uint32_t BENCH_CAMERA = 7;
constexpr uint32_t FILES_PER_CALL = 6;  // one hour of the camera

struct Options {
    std::string dir = "./retention-bench-tmp";
    std::string disk;
    uint64_t mib = 4096;
    int calls = 101;
    int rounds = 6;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Stats {
    double median = 0, p99 = 0;
};

Stats stats(std::vector<double> v) {
    Stats s;
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, size_t(double(v.size() - 1) * 0.99 + 0.5))];
    return s;
}

double median(std::vector<double> v) { return stats(std::move(v)).median; }

// ---- lock and delete: one camera's hour in a catalogue of 100 packages ----------------------------------

// File j of package p belongs to camera (p * FILES + j) % CAMERAS and holds slot
// (p * FILES + j) / CAMERAS of its timeline: SEGS segments of 50 s. Only the benchmarked
// camera's segment blocks are written; the others stay zero (their records are what every
// search walks).
bool fill_package(const std::string& disk, uint32_t pkgNo) {
    std::vector<FILE_IDX_RECORD> recs(FILES);
    const std::string pkg = package_dir(disk, pkgNo);
    std::vector<SEGMENT_IDX_RECORD> segs(SEGS);
    for (uint32_t j = 0; j < FILES; ++j) {
        const uint32_t global = pkgNo * FILES + j;
        char cam[32];
        std::snprintf(cam, sizeof cam, "camera%02u", global % CAMERAS);
        const uint32_t start = T_BASE + (global / CAMERAS) * SLOT;
        recs[j] = catfix::camera_record(j, cam, start, start + SLOT - 10, SEGS);
        recs[j].sessionType = recs[j].dataSessionType = SESSION_TYPE_VIDEO;
        if (global % CAMERAS != BENCH_CAMERA) continue;
        std::memset(segs.data(), 0, segs.size() * sizeof(SEGMENT_IDX_RECORD));
        for (uint32_t k = 0; k < SEGS; ++k) {
            segs[k].recType = 1;
            segs[k].segStartTime = start + k * 50;
            segs[k].segEndTime = start + k * 50 + 49;
            segs[k].dataStartPos = 40 + k * 1000;
            segs[k].dataEndPos = 40 + k * 1000 + 999;
        }
        for (bool backup : {false, true})
            if (!catfix::write_segments(index_file_path(pkg, backup), FILES, j, SEGS, segs.data())) return false;
    }
    for (bool backup : {false, true})
        if (!catfix::write_bytes(index_file_path(pkg, backup), file_record_offset(0), recs.data(),
                                 FILES * uint32_t(sizeof(FILE_IDX_RECORD))))
            return false;
    return true;
}

// Start and end of the camera's hour number i (its files i*6 .. i*6+5).
void hour_range(int i, int64_t* b, int64_t* e) {
    const uint32_t firstSlot = uint32_t(i) * FILES_PER_CALL;
    *b = int64_t(T_BASE) + int64_t(firstSlot) * SLOT;
    *e = *b + int64_t(FILES_PER_CALL) * SLOT - 10;
}

// The read-only share of one call: a copy of every package index, and the segment blocks of
// the hour's files.
bool baseline_call(CDravoRuntimeHelper& rt, int i) {
    const uint32_t firstSlot = uint32_t(i) * FILES_PER_CALL;
    SEGMENT_IDX_RECORD segs[SEGS];
    bool ok = true;
    for (const std::string& pkg : rt.GetPackageList()) {
        FILEIDXTMPCOPY* c = rt.GetPackageIdxInfoCopy(pkg);
        ok = ok && c;
        free_file_idx_copy(c);
    }
    for (uint32_t s = firstSlot; s < firstSlot + FILES_PER_CALL; ++s) {
        const uint32_t global = s * CAMERAS + BENCH_CAMERA;
        ok = ok && rt.ReadOneRecFileSegIdx(package_dir(rt.GetServiceParam()->diskPath[0], global / FILES),
                                           global % FILES, SEGS, segs);
    }
    return ok;
}

bool catalogue_part(const Options& o, std::string* json) {
    std::printf("laying out %u packages of %u files (sparse index files) ...\n", PACKAGES, FILES);
    catfix::DiskLayout layout;
    layout.fileCounts.assign(PACKAGES, FILES);
    layout.sparse = true;
    if (!catfix::lay_out_disk(o.disk, layout)) return false;
    for (uint32_t p = 0; p < PACKAGES; ++p)
        if (!fill_package(o.disk, p)) return false;
    catfix::Params params({o.disk});
    params.p.maxRecordTasks = 16;
    params.p.lockRatio = 100;
    CDravoRuntimeHelper rt;
    if (!catfix::load(rt, params)) return false;
    CWriteManagement wm;
    CVideoLockManager lm;
    CDelCameraRecordManager dm;
    bool ok = wm.Init(&rt, 1, 0, 0) && lm.Init(&rt, &wm) == 1;
    dm.SetParam(&rt, &wm);
    const std::string cam = "camera07";
    std::vector<double> lockMs, unlockMs, delMs, baseMs;
    size_t lockedSegs = 0;
    for (int i = 0; ok && i < o.calls; ++i) {
        int64_t b, e;
        hour_range(i, &b, &e);
        auto t0 = Clock::now();
        ok = baseline_call(rt, i);
        baseMs.push_back(ms_since(t0));
        PDRAVO_LOCK_INFO_DETAIL_LIST list = nullptr;
        int err = 0;
        t0 = Clock::now();
        ok = ok && lm.LockVideoData(cam.c_str(), b, e, &list, &err) == 1;
        lockMs.push_back(ms_since(t0));
        for (DRAVO_LOCK_SEGMENT* s = list ? list->pLockSegment : nullptr; s; s = s->next) ++lockedSegs;
        CVideoLockManager::ReleaseLockSegmentList(&list);
        t0 = Clock::now();
        ok = ok && lm.UnlockVideoData(cam.c_str(), b, e, nullptr, &err) == 1;
        unlockMs.push_back(ms_since(t0));
    }
    const size_t expectSegs = size_t(o.calls) * FILES_PER_CALL * SEGS;
    for (int i = 0; ok && i < o.calls; ++i) {
        int64_t b, e;
        hour_range(o.calls + i, &b, &e);
        const auto t0 = Clock::now();
        ok = dm.DelCameraRecord(cam.c_str(), b, e) == 1;
        delMs.push_back(ms_since(t0));
    }
    wm.Release();
    catfix::unload(rt);
    remove_dir_recursive(record_root_dir(o.disk));
    if (!ok || lockedSegs != expectSegs) {
        std::fprintf(stderr, "retention calls failed (locked %zu of %zu segments)\n", lockedSegs, expectSegs);
        return false;
    }
    const Stats l = stats(lockMs), u = stats(unlockMs), d = stats(delMs), base = stats(baseMs);
    std::printf("%-28s %10s %10s %12s %8s\n", "100 packages, 6 files", "median ms", "p99 ms", "baseline ms", "ratio");
    std::printf("%-28s %10.2f %10.2f %12.2f %8.2f\n", "LockVideoData", l.median, l.p99, base.median,
                l.median / base.median);
    std::printf("%-28s %10.2f %10.2f %12.2f %8.2f\n", "UnlockVideoData", u.median, u.p99, base.median,
                u.median / base.median);
    std::printf("%-28s %10.2f %10.2f %12.2f %8.2f\n", "DelCameraRecord", d.median, d.p99, base.median,
                d.median / base.median);
    char item[512];
    std::snprintf(item, sizeof item,
                  "\"calls\":%d,\"lock_ms\":%.3f,\"lock_p99_ms\":%.3f,\"unlock_ms\":%.3f,\"unlock_p99_ms\":%.3f,"
                  "\"delete_ms\":%.3f,\"delete_p99_ms\":%.3f,\"baseline_ms\":%.3f,\"baseline_p99_ms\":%.3f",
                  o.calls, l.median, l.p99, u.median, u.p99, d.median, d.p99, base.median, base.p99);
    *json += item;
    return true;
}

// ---- recording while retention runs ------------------------------------------------------

constexpr int REC_CAMERAS = 256;

// MB/s of one run of REC_CAMERAS cameras, until Release has returned; with retention, a lock,
// an unlock and a deletion against the live cameras every second. *ops counts those calls.
bool record_run(const Options& o, const Stream& st, bool retention, double* mbps, int* ops) {
    const uint64_t total = o.mib << 20;
    catfix::DiskLayout layout;
    layout.fileCounts = {uint32_t(REC_CAMERAS + 16)};
    layout.sparse = true;
    layout.recordFiles = true;
    if (!catfix::lay_out_disk(o.disk, layout)) return false;
    preallocate_written_ranges(o.disk, uint32_t(REC_CAMERAS + 16), total / REC_CAMERAS + (1u << 20), false);
    catfix::Params params({o.disk});
    params.p.maxRecordTasks = REC_CAMERAS;
    params.p.maxPlaybackTasks = 8;
    params.p.lockRatio = 100;
    DravoManager* mgr = nullptr;
    if (!DRAVO_NewDiskClass(&mgr) || mgr->Initialize(&params.p, nullptr, 1, 0, 0) != 1) {
        if (mgr) DRAVO_DelDiskClass(&mgr);
        return false;
    }
    std::vector<DRAVO_HANDLE> handles(REC_CAMERAS, 0);
    for (int c = 0; c < REC_CAMERAS; ++c) {
        const std::string cam = "rcam" + std::to_string(c);
        handles[size_t(c)] = mgr->OpenWriteSession(cam.c_str(), 1, reinterpret_cast<const uint8_t*>(st.header.data()),
                                                   kHeaderLen, 0);
        if (!handles[size_t(c)]) return false;
    }
    const uint64_t share = total / REC_CAMERAS;
    std::vector<uint64_t> written(REC_CAMERAS, 0);
    StartGate gate;
    std::vector<std::thread> threads;
    for (int c = 0; c < REC_CAMERAS; ++c)
        threads.emplace_back([&, c] {
            gate.arrive_and_wait();
            uint64_t done = 0;
            for (uint32_t i = 0; done < share; ++i) {
                const std::string& f = st.gop[i % kGop];
                const int type = i % kGop == 0 ? DRAVO_IFRAME_DATA : DRAVO_OTHER_FRAME_DATA;
                int r;
                for (uint32_t tries = 1;; ++tries) {
                    r = mgr->WriteMediaData(handles[size_t(c)], reinterpret_cast<const uint8_t*>(f.data()),
                                            uint32_t(f.size()), type, 1);
                    if (r != 0) break;
                    if (tries % 4 != 0)
                        std::this_thread::yield();
                    else
                        std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
                if (r == 1) done += f.size();
                if (r != 1 && r != -26 && r != -27) break;
            }
            written[size_t(c)] = done;
        });
    std::atomic<bool> stop{false};
    std::thread keeper;
    *ops = 0;
    if (retention)
        keeper = std::thread([&] {
            // Every second: lock the last 5 s of one camera, unlock them, delete an earlier
            // span of another; each goes through the camera's live session.
            for (int k = 0; !stop.load(); ++k) {
                for (int w = 0; w < 20 && !stop.load(); ++w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (stop.load()) break;
                const int64_t now = int64_t(ZUL_Time());
                const std::string a = "rcam" + std::to_string((k * 37) % REC_CAMERAS);
                const std::string d = "rcam" + std::to_string((k * 53 + 11) % REC_CAMERAS);
                int err = 0;
                mgr->LockVideoData(a.c_str(), 1, now - 5, now, nullptr, &err);
                mgr->UnlockVideoData(a.c_str(), 1, now - 5, now, nullptr, &err);
                mgr->DelCameraRecord(d.c_str(), 1, now - 60, now - 2);
                *ops += 3;
            }
        });
    while (gate.ready.load() < REC_CAMERAS) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = Clock::now();
    gate.go.store(true);
    for (auto& t : threads) t.join();
    stop.store(true);
    if (keeper.joinable()) keeper.join();
    for (int c = 0; c < REC_CAMERAS; ++c) mgr->CloseWriteSession(handles[size_t(c)], 0);
    mgr->Release();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    DRAVO_DelDiskClass(&mgr);
    uint64_t bytes = 0;
    for (uint64_t w : written) bytes += w;
    *mbps = seconds > 0 ? double(bytes) / 1e6 / seconds : 0;
    remove_dir_recursive(record_root_dir(o.disk));
    return bytes > 0;
}

bool recording_part(const Options& o, std::string* json) {
    const Stream st = make_stream();
    std::vector<double> plain, busy, ratios;
    int ops = 0;
    for (int r = 0; r < o.rounds; ++r) {
        double m0 = 0, m1 = 0;
        int n = 0, unused = 0;
        // The order alternates, so that neither side always runs on a fresher disk.
        const bool ok = r % 2 == 0 ? record_run(o, st, false, &m0, &unused) && record_run(o, st, true, &m1, &n)
                                   : record_run(o, st, true, &m1, &n) && record_run(o, st, false, &m0, &unused);
        if (!ok) return false;
        plain.push_back(m0);
        busy.push_back(m1);
        ratios.push_back(m0 > 0 ? m1 / m0 : 0);
        ops += n;
        std::printf("round %d: %d cameras %.1f MB/s without retention, %.1f MB/s with (%d calls)\n", r + 1,
                    REC_CAMERAS, m0, m1, n);
    }
    const double p = median(plain), b = median(busy), pr = median(ratios);
    std::printf("%-48s %8.1f MB/s\n%-48s %8.1f MB/s\nratio of the medians %.3f, median of the paired ratios %.3f\n",
                "recording, 256 cameras", p, "recording with lock/unlock/delete each second", b, b / p, pr);
    char item[256];
    std::snprintf(item, sizeof item,
                  ",\"record_mbps\":%.1f,\"record_with_retention_mbps\":%.1f,\"paired_ratio\":%.3f,"
                  "\"retention_calls\":%d",
                  p, b, pr, ops);
    *json += item;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--dir") o.dir = v, ++i;
        else if (a == "--disk") o.disk = v, ++i;
        else if (a == "--mib") o.mib = uint64_t(std::atoll(v)), ++i;
        else if (a == "--calls") o.calls = std::max(1, std::atoi(v)), ++i;
        else if (a == "--rounds") o.rounds = std::max(1, std::atoi(v)), ++i;
        else {
            std::fprintf(stderr, "usage: retention_bench [--dir DIR | --disk X:] [--mib N] [--calls N] [--rounds N]\n");
            return 2;
        }
    }
    zullog_set_level(6);  // off: the figures are of the engine, not of its log
#if !defined(_WIN32)
    if (o.disk.empty()) {
        if (!make_dir_recursive(o.dir)) return 1;
        char real[4096];
        if (!realpath(o.dir.c_str(), real) || !plat_set_drive('R', real, "")) return 1;
        o.disk = "R:";
    }
#endif
    if (o.disk.empty()) {
        std::fprintf(stderr, "give --disk X: on Windows\n");
        return 2;
    }
    std::string json = "{\"bench\":\"retention\",";
    if (!catalogue_part(o, &json)) {
        std::fprintf(stderr, "catalogue part failed\n");
        return 1;
    }
    if (!recording_part(o, &json)) {
        std::fprintf(stderr, "recording part failed\n");
        return 1;
    }
    json += "}";
    std::printf("%s\n", json.c_str());
    return 0;
}
