// Recording benchmark: N cameras (64, 256 and 1024 by default) each calling WriteMediaData of
// the manager from its own thread with camera-style program stream frames (4 Mbit/s: 25 frames
// a second, an I-frame every 50 frames at 8 times the size of the others), onto a disk laid out
// with sparse 256 MiB record files of which only the ranges a run writes are pre-allocated.
// Two modes per camera count:
//   fast   cameras send as fast as the engine takes them; a call answered 0 (pools full) is made
//          again after a short sleep, as a real host does;
//   paced  cameras send at their real rate (4 Mbit/s each) for a fixed time.
// Beside it, in the same run on the same directory and with the same byte count:
//   raw    sequential unbuffered writes of 4 MiB blocks to one pre-sized file (the disk's limit);
//   naive  every camera appending its frames to its own file with buffered writes and an
//          fdatasync every 25 frames (one second of video), the way simple recorders work.
// Reports MB/s of the write phase (until the last frame was accepted) and with the shutdown
// (until Release has returned: every byte and index entry on disk), the shutdown time, the
// engine's own CPU per GiB apart from the camera threads' (their calls, retries and sleeps), the
// p50/p99/worst latency of one WriteMediaData call, frames refused (answered 0 at least once)
// and frames stored in part (any other failure), and peak memory. A second line per engine run
// shows the writer's side: when its first write completed, the MB/s reaching the disk and the
// writes in flight during the write phase and the shutdown, its writes by size, the pool-lock
// takes, and the worst call apart from each camera's first (which makes the session's first
// allocations). All files are deleted after.
//
//   record_bench [--dir DIR] [--mib N] [--cameras 64,256,1024] [--buf-kib 512]
//                [--paced-seconds S] [--pool-wait 0,20] [--retry-us 500] [--no-fast] [--no-naive]
//       Linux: DIR (default ./record-bench-tmp) is mapped as drive R:. Every fast configuration
//       writes N MiB (default 4096) in each of its three parts; --pool-wait lists the waits for
//       buffers (ms) inside WriteMediaData to measure (0: the immediate refusal, the default).
//       --no-fast runs the paced part alone, --no-naive leaves the naive recorder out (repeats);
//       --diag splits the slow calls' time into time on the CPU, preemption and blocking, and the
//       shutdown into closing the sessions, the last writes and the rest of Release.
//   record_bench --disk X: ...    Windows: an empty drive to measure on.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#endif

#include "bench_record.h"
#include "writer_sampler.h"
#include "bench_util.h"

#include "catalogue/catalogue_fixture.h"
#include "dravo/dravo.h"
#include "frame/DravoManagerImpl.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "support/ps_stream_gen.h"
#include "util/path_util.h"

namespace {

using Clock = std::chrono::steady_clock;

using namespace bench;
constexpr uint64_t kMiB = 1ull << 20;

struct Options {
    std::string dir = "./record-bench-tmp";
    std::string disk;  // drive text the layout goes on
    uint64_t mib = 4096;
    std::vector<int> cameras = {64, 256, 1024};
    uint32_t bufKib = 512;
    uint32_t pacedSeconds = 20;     // the paced part: cameras at their real rate (0: skipped)
    std::vector<int> poolWaits = {0};  // ms a frame may wait for buffers in WriteMediaData
    uint32_t retryUs = 500;         // a refused camera's sleep before it calls again
    bool fast = true;               // --no-fast: the paced part only
    bool naive = true;              // --no-naive: without the naive recorder (quicker repeats)
    bool diag = false;              // --diag: where slow calls spend their time (adds two syscalls a call)
};

// Where a slow call's time went: on the CPU or off it, and why it was off (preempted or blocked).
struct SlowCalls {
    uint64_t calls = 0;      // calls over 1 ms (after each camera's first)
    uint64_t preempted = 0;  // of them, with an involuntary switch
    uint64_t blocked = 0;    // with a voluntary one (a lock, a fault, a sleep)
    uint64_t faulted = 0;    // with a page fault
    long worstFaults = 0;
    double wallUs = 0, cpuUs = 0;
    double worstWallUs = 0, worstCpuUs = 0;
    long worstInvol = 0, worstVol = 0;
    void add(const SlowCalls& o) {
        calls += o.calls;
        preempted += o.preempted;
        blocked += o.blocked;
        faulted += o.faulted;
        wallUs += o.wallUs;
        cpuUs += o.cpuUs;
        if (o.worstWallUs > worstWallUs) {
            worstWallUs = o.worstWallUs;
            worstCpuUs = o.worstCpuUs;
            worstInvol = o.worstInvol;
            worstVol = o.worstVol;
            worstFaults = o.worstFaults;
        }
    }
};

// CPU seconds the calling thread has used.
double thread_cpu_seconds() {
#if defined(_WIN32)
    FILETIME c, e, k, u;
    if (!GetThreadTimes(GetCurrentThread(), &c, &e, &k, &u)) return 0;
    auto t = [](const FILETIME& f) { return double((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) * 1e-7; };
    return t(k) + t(u);
#else
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + 1e-9 * double(ts.tv_nsec);
#endif
}

using bench::cpu_seconds;
using bench::parse_list;

struct Latency {
    double p50 = 0, p99 = 0, worst = 0;  // microseconds
};

Latency percentiles(std::vector<uint32_t>& ns) {
    Latency l;
    if (ns.empty()) return l;
    auto at = [&](double q) {
        size_t k = size_t(q * double(ns.size() - 1));
        std::nth_element(ns.begin(), ns.begin() + ptrdiff_t(k), ns.end());
        return double(ns[k]) / 1000.0;
    };
    l.p50 = at(0.50);
    l.p99 = at(0.99);
    l.worst = double(*std::max_element(ns.begin(), ns.end())) / 1000.0;
    return l;
}

struct Result {
    uint64_t bytes = 0;
    double seconds = 0;
    double writeSeconds = 0;  // engine: until the last frame was accepted (before Release)
    double cpu = 0;           // the whole process
    double cameraCpu = 0;     // the camera threads themselves (engine: their calls and retries)
    Latency lat;
    uint64_t retries = 0;   // calls answered 0 (pools full) and made again
    uint64_t refused = 0;   // frames answered 0 at least once
    uint64_t drops = 0;     // frames failed otherwise (stored in part or lost)
    double peakMib = 0;
    double startMib = 0;  // resident before Initialize (engine runs)
    // The writer's side (engine runs): its disk writes and how the disk was kept busy.
    WRITE_STATS ws;
    double firstWriteMs = 0;      // until the first write completed
    double phaseDiskMbps = 0;     // bytes completed on disk during the write phase, per second
    double drainDiskMbps = 0;     // the same during the shutdown
    double phaseInFlight = 0;     // writes issued and not completed, averaged over the write phase
    double drainInFlight = 0;     // and over the shutdown
    double phaseIdle = 0;         // share of the write phase's samples with no write in flight
    double worstLater = 0;        // worst call (us) apart from each camera's first
    SlowCalls slow;               // --diag only
    double listBusyPhase = 0;     // share of the write phase the writer's list thread was issuing
    double closeSeconds = 0;      // of the shutdown: closing the sessions
    double drainSeconds = 0;      // and until the writes issued by then had completed
    double mbps() const { return seconds > 0 ? double(bytes) / 1e6 / seconds : 0; }
    double writeMbps() const { return writeSeconds > 0 ? double(bytes) / 1e6 / writeSeconds : 0; }
    double perGib(double s) const { return bytes ? s / (double(bytes) / double(1ull << 30)) : 0; }
    double cpuPerGib() const { return perGib(cpu); }
    double engineCpuPerGib() const { return perGib(cpu - cameraCpu); }
    double cameraCpuPerGib() const { return perGib(cameraCpu); }
};

// ---- the engine ------------------------------------------------------------------------------

// Bytes a run writes: the fast runs a fixed amount, the paced ones a fixed time at 4 Mbit/s.
uint64_t run_bytes(const Options& o, int cameras, bool paced) {
    return paced ? uint64_t(cameras) * kBytesPerSecond * o.pacedSeconds : o.mib * kMiB;
}

// Paced: frames at the camera's own rate (25 a second) instead of as fast as taken.
bool engine_run(const Options& o, int cameras, const Stream& st, bool paced, int poolWaitMs, Result* out) {
    const uint64_t total = run_bytes(o, cameras, paced);
    catfix::DiskLayout layout;
    layout.fileCounts = {uint32_t(cameras + 16)};
    layout.sparse = true;
    layout.recordFiles = true;
    if (!catfix::lay_out_disk(o.disk, layout)) {
        std::fprintf(stderr, "could not lay out %s\n", o.disk.c_str());
        return false;
    }
    // The formatter pre-allocates every record file; here only the ranges this run writes are,
    // so that 1024 files of 256 MiB need not fit on the scratch disk.
    preallocate_written_ranges(o.disk, uint32_t(cameras + 16), total / uint64_t(cameras) + kMiB, false);
    catfix::Params params({o.disk});
    params.p.maxRecordTasks = uint32_t(cameras);
    params.p.maxPlaybackTasks = 8;
    params.p.bufLevel = o.bufKib;
    reset_peak_memory();
    const double rss0 = resident_memory_mib();  // before the manager: the peak above it is the engine's
    DravoManager* mgr = nullptr;
    if (!DRAVO_NewDiskClass(&mgr) || mgr->Initialize(&params.p, nullptr, 1, 0, 0) != 1) {
        std::fprintf(stderr, "Initialize failed\n");
        if (mgr) DRAVO_DelDiskClass(&mgr);
        return false;
    }
    static_cast<CDravoManagerImpl*>(mgr)->WriteMgr().SetPoolWait(uint32_t(poolWaitMs));
    std::vector<DRAVO_HANDLE> handles(static_cast<size_t>(cameras), 0);
    for (int c = 0; c < cameras; ++c) {
        const std::string cam = "bench" + std::to_string(c);
        handles[size_t(c)] = mgr->OpenWriteSession(cam.c_str(), 1, reinterpret_cast<const uint8_t*>(st.header.data()),
                                                   kHeaderLen, 0);
        if (!handles[size_t(c)]) {
            std::fprintf(stderr, "OpenWriteSession %d failed\n", c);
            mgr->Release();
            DRAVO_DelDiskClass(&mgr);
            return false;
        }
    }
    const uint64_t share = total / uint64_t(cameras);
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(cameras));
    std::vector<uint64_t> written(static_cast<size_t>(cameras), 0), retries(static_cast<size_t>(cameras), 0),
        refused(static_cast<size_t>(cameras), 0), drops(static_cast<size_t>(cameras), 0);
    std::vector<double> threadCpu(static_cast<size_t>(cameras), 0);
    std::vector<SlowCalls> slow(static_cast<size_t>(cameras));
    StartGate gate;
    // Samples of the writer every 2 ms from the start to the end of the shutdown.
    CWriteWrap& writer = static_cast<CDravoManagerImpl*>(mgr)->WriteMgr().Writer();
    WriterSampler sampler(writer);
    sampler.Start([&gate] { return gate.go.load(); });
    std::vector<std::thread> threads;
    for (int c = 0; c < cameras; ++c)
        threads.emplace_back([&, c] {
            std::vector<uint32_t>& l = lat[size_t(c)];
            l.reserve(size_t(share / kFrame + 64));
            [[maybe_unused]] SlowCalls& sc = slow[size_t(c)];  // --diag (Linux)
            gate.arrive_and_wait();
            const double cpu0 = thread_cpu_seconds();
            uint64_t done = 0;
            // Cameras do not send in step: each starts at its own place in the frame period.
            auto next = Clock::now() + std::chrono::microseconds((c * 7919) % 40000);
            for (uint32_t i = 0; done < share; ++i) {
                if (paced) {
                    std::this_thread::sleep_until(next);
                    next += std::chrono::microseconds(1000000 / kFps);
                }
                const std::string& f = st.gop[i % kGop];
                const int type = i % kGop == 0 ? DRAVO_IFRAME_DATA : DRAVO_OTHER_FRAME_DATA;
                int r;
                bool wasRefused = false;
                for (;;) {
#if !defined(_WIN32)
                    rusage u0{};
                    if (o.diag) getrusage(RUSAGE_THREAD, &u0);
#endif
                    const auto t0 = Clock::now();
                    r = mgr->WriteMediaData(handles[size_t(c)], reinterpret_cast<const uint8_t*>(f.data()),
                                            uint32_t(f.size()), type, 1);
                    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
#if !defined(_WIN32)
                    if (o.diag && ns > 1000000 && !l.empty()) {
                        rusage u1{};
                        getrusage(RUSAGE_THREAD, &u1);
                        auto us = [](const rusage& x) {
                            return double(x.ru_utime.tv_sec + x.ru_stime.tv_sec) * 1e6 +
                                   double(x.ru_utime.tv_usec + x.ru_stime.tv_usec);
                        };
                        const double wall = double(ns) / 1000.0, cpu = us(u1) - us(u0);
                        const long inv = u1.ru_nivcsw - u0.ru_nivcsw, vol = u1.ru_nvcsw - u0.ru_nvcsw;
                        ++sc.calls;
                        sc.preempted += inv > 0;
                        sc.blocked += vol > 0;
                        const long flt = (u1.ru_minflt - u0.ru_minflt) + (u1.ru_majflt - u0.ru_majflt);
                        sc.faulted += flt > 0;
                        sc.wallUs += wall;
                        sc.cpuUs += cpu;
                        if (wall > sc.worstWallUs) {
                            sc.worstWallUs = wall;
                            sc.worstCpuUs = cpu;
                            sc.worstInvol = inv;
                            sc.worstVol = vol;
                            sc.worstFaults = flt;
                        }
                    }
#endif
                    l.push_back(uint32_t(ns > 0xFFFFFFFFll ? 0xFFFFFFFFll : ns));
                    if (r != 0) break;
                    // The pools are full and the frame was refused whole: a host sleeps a little
                    // and sends it again.
                    ++retries[size_t(c)];
                    wasRefused = true;
                    std::this_thread::sleep_for(std::chrono::microseconds(o.retryUs));
                }
                if (wasRefused) refused[size_t(c)]++;
                if (r == 1)
                    done += f.size();
                else
                    drops[size_t(c)]++;
                if (r != 1 && r != -26 && r != -27) break;
            }
            written[size_t(c)] = done;
            threadCpu[size_t(c)] = thread_cpu_seconds() - cpu0;
        });
    while (gate.ready.load() < cameras) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    gate.go.store(true);
    for (auto& t : threads) t.join();
    out->writeSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const WRITE_STATS atPhaseEnd = writer.Stats();  // the pools are gone after Release
    for (double t : threadCpu) out->cameraCpu += t;
    for (int c = 0; c < cameras; ++c) mgr->CloseWriteSession(handles[size_t(c)], 0);
    out->closeSeconds = std::chrono::duration<double>(Clock::now() - t0).count() - out->writeSeconds;
    if (o.diag) {
        // When the writer's last write completed (the rest of the shutdown is the index's).
        while (writer.QueuedTaskCount() > 0 || writer.PendingTasks() > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        out->drainSeconds = std::chrono::duration<double>(Clock::now() - t0).count() - out->writeSeconds;
    }
    mgr->Release();
    out->seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    out->cpu = cpu_seconds() - c0;
    out->peakMib = peak_memory_mib();
    out->startMib = rss0;
    sampler.Stop();
    out->ws = writer.Stats();
    out->ws.poolMadeBytes = atPhaseEnd.poolMadeBytes;
    out->ws.poolDesignBytes = atPhaseEnd.poolDesignBytes;
    out->listBusyPhase = out->writeSeconds > 0 ? double(atPhaseEnd.listBusyNs) * 1e-9 / out->writeSeconds : 0;
    {
        const WriterPhases ph = sampler.Phases(out->writeSeconds);
        const double drain = out->seconds - out->writeSeconds;
        out->firstWriteMs = ph.firstWriteMs;
        out->phaseDiskMbps = ph.phaseDiskMbps;
        out->drainDiskMbps = drain > 0 ? double(out->ws.completedBytes - ph.phaseBytes) / 1e6 / drain : 0;
        out->phaseInFlight = ph.phaseInFlight;
        out->drainInFlight = ph.drainInFlight;
        out->phaseIdle = ph.phaseIdle;
    }
    DRAVO_DelDiskClass(&mgr);
    std::vector<uint32_t> all;
    for (auto& l : lat) {
        all.insert(all.end(), l.begin(), l.end());
        for (size_t k = 1; k < l.size(); ++k) out->worstLater = std::max(out->worstLater, double(l[k]) / 1000.0);
    }
    out->lat = percentiles(all);
    for (int c = 0; c < cameras; ++c) {
        out->slow.add(slow[size_t(c)]);
        out->bytes += written[size_t(c)];
        out->retries += retries[size_t(c)];
        out->refused += refused[size_t(c)];
        out->drops += drops[size_t(c)];
    }
    remove_dir_recursive(record_root_dir(o.disk));
    return true;
}

// ---- the baselines ---------------------------------------------------------------------------

bool raw_run(const Options& o, uint64_t bytes, Result* out) {
    const std::string path = o.disk + "/raw-baseline.bin";
    bytes = (bytes + kRawBlock - 1) / kRawBlock * kRawBlock;
    if (!plat_create_presized_file(path.c_str(), bytes)) return false;
    void* buf = plat_page_alloc(kRawBlock);
    if (!buf) return false;
    std::memset(buf, 0x5A, kRawBlock);
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_WRITE, ZUL_ATTR_NOBUFFER);
    bool ok = h != ZUL_INVALID_FILE;
    for (uint64_t done = 0; ok && done < bytes; done += kRawBlock) {
        uint32_t put = 0;
        ok = ZUL_WriteFile(h, buf, kRawBlock, &put) == 0 && put == kRawBlock;
    }
    if (h != ZUL_INVALID_FILE) {
        ZUL_FileFlush(h);
        ZUL_CloseFile(h);
    }
    out->seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    out->cpu = cpu_seconds() - c0;
    out->bytes = bytes;
    plat_page_free(buf, kRawBlock);
    ZUL_DeleteFile(path.c_str());
    return ok;
}

bool naive_run(const Options& o, int cameras, const Stream& st, bool paced, Result* out) {
    const std::string dir = o.disk + "/naive";
    make_dir_recursive(dir);
    const uint64_t share = run_bytes(o, cameras, paced) / uint64_t(cameras);
    std::vector<std::vector<uint32_t>> lat(static_cast<size_t>(cameras));
    std::vector<uint64_t> written(static_cast<size_t>(cameras), 0);
    std::atomic<int> failures{0};
    StartGate gate;
    std::vector<std::thread> threads;
    for (int c = 0; c < cameras; ++c)
        threads.emplace_back([&, c] {
            const std::string path = dir + "/cam" + std::to_string(c) + ".mpg";
            ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC, 0);
            std::vector<uint32_t>& l = lat[size_t(c)];
            l.reserve(size_t(share / kFrame + 64));
            gate.arrive_and_wait();
            if (h == ZUL_INVALID_FILE) {
                failures++;
                return;
            }
            uint64_t done = 0;
            uint32_t put = 0;
            ZUL_WriteFile(h, st.header.data(), kHeaderLen, &put);
            auto next = Clock::now() + std::chrono::microseconds((c * 7919) % 40000);
            for (uint32_t i = 0; done < share; ++i) {
                if (paced) {
                    std::this_thread::sleep_until(next);
                    next += std::chrono::microseconds(1000000 / kFps);
                }
                const std::string& f = st.gop[i % kGop];
                const auto t0 = Clock::now();
                const bool ok = ZUL_WriteFile(h, f.data(), uint32_t(f.size()), &put) == 0 && put == f.size();
                l.push_back(uint32_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
                if (!ok) {
                    failures++;
                    break;
                }
                done += f.size();
                if (i % kFps == kFps - 1) ZUL_FileFlush(h);
            }
            ZUL_FileFlush(h);
            ZUL_CloseFile(h);
            written[size_t(c)] = done;
        });
    while (gate.ready.load() < cameras) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    gate.go.store(true);
    for (auto& t : threads) t.join();
    out->seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    out->cpu = cpu_seconds() - c0;
    std::vector<uint32_t> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    out->lat = percentiles(all);
    for (uint64_t w : written) out->bytes += w;
    remove_dir_recursive(dir);
    return failures.load() == 0;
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
        else if (a == "--cameras") o.cameras = parse_list(v), ++i;
        else if (a == "--buf-kib") o.bufKib = uint32_t(std::atoi(v)), ++i;
        else if (a == "--paced-seconds") o.pacedSeconds = uint32_t(std::atoi(v)), ++i;
        else if (a == "--pool-wait") o.poolWaits = parse_list(v), ++i;
        else if (a == "--retry-us") o.retryUs = uint32_t(std::atoi(v)), ++i;
        else if (a == "--no-fast") o.fast = false;
        else if (a == "--no-naive") o.naive = false;
        else if (a == "--diag") o.diag = true;
        else {
            std::fprintf(stderr, "usage: record_bench [--dir DIR | --disk X:] [--mib N] [--cameras 64,256,1024] "
                                 "[--buf-kib 512] [--paced-seconds 20] [--pool-wait 0,20] [--retry-us 500] [--no-fast] "
                                 "[--no-naive] [--diag]\n");
            return 2;
        }
    }
    zullog_set_level(6);  // off: the figures are of the engine, not of its log
#if !defined(_WIN32)
    if (o.disk.empty()) {
        if (!make_dir_recursive(o.dir)) {
            std::fprintf(stderr, "cannot make %s\n", o.dir.c_str());
            return 1;
        }
        char real[4096];
        if (!realpath(o.dir.c_str(), real) || !plat_set_drive('R', real, "")) return 1;
        o.disk = "R:";
    }
#endif
    if (o.disk.empty()) {
        std::fprintf(stderr, "give --disk X: on Windows\n");
        return 2;
    }
    const Stream st = make_stream();
    std::printf("record_bench: %llu MiB per fast part, paced %u s at 4 Mbit/s a camera, frames %u/%u bytes, buffer "
                "%u KiB, retry sleep %u us\n",
                (unsigned long long)o.mib, o.pacedSeconds, kIFrame, kFrame, o.bufKib, o.retryUs);
    std::printf("%7s %-9s| %8s %8s %7s %7s | %6s | %6s | %7s %7s %7s | %7s %8s %9s | %8s %8s | %7s %6s | %6s\n",
                "cameras", "mode", "write", "w/shut", "raw", "naive", "e/raw", "shut s", "eng cpu", "cam cpu",
                "naive", "p50 us", "p99 us", "worst us", "naive99", "naivemax", "refused", "part", "peakMB");
    auto row = [&](int cameras, const char* mode, const Result& e, const Result* raw, const Result& n) {
        std::printf("%7d %-9s| %8.1f %8.1f %7.1f %7.1f | %6.3f | %6.2f | %7.3f %7.3f %7.3f | %7.1f %8.1f %9.1f | %8.1f "
                    "%8.1f | %7llu %6llu | %6.0f\n",
                    cameras, mode, e.writeMbps(), e.mbps(), raw ? raw->mbps() : 0.0, n.mbps(),
                    raw && raw->mbps() > 0 ? e.mbps() / raw->mbps() : 0.0, e.seconds - e.writeSeconds,
                    e.engineCpuPerGib(), e.cameraCpuPerGib(), n.cpuPerGib(), e.lat.p50, e.lat.p99, e.lat.worst,
                    n.lat.p99, n.lat.worst, (unsigned long long)e.refused, (unsigned long long)e.drops, e.peakMib);
        std::fflush(stdout);
    };
    // The writer's side of an engine run.
    auto detail = [&](const Result& e) {
        const WRITE_STATS& w = e.ws;
        auto pct = [&](uint64_t v) { return w.writes ? 100.0 * double(v) / double(w.writes) : 0.0; };
        std::printf("%17s  disk: first write %.0f ms, write phase %.0f MB/s (in flight %.1f, idle %.0f%%, list thread busy %.0f%%), shutdown "
                    "%.0f MB/s (in flight %.1f); writes %llu of %.0f KiB on average, <=4K %.1f%% <=16K %.1f%% "
                    "<=64K %.1f%% <=256K %.1f%% <=512K %.1f%% more %.1f%%; pool lock takes %llu; worst call after "
                    "the first %.1f us; pools made %.0f of %.0f MiB (peak memory above the start %.2f of that design)\n",
                    "", e.firstWriteMs, e.phaseDiskMbps, e.phaseInFlight, 100.0 * e.phaseIdle, 100.0 * e.listBusyPhase,
                    e.drainDiskMbps,
                    e.drainInFlight, (unsigned long long)w.writes,
                    w.writes ? double(w.bytes) / 1024.0 / double(w.writes) : 0.0, pct(w.bySize[0]), pct(w.bySize[1]),
                    pct(w.bySize[2]), pct(w.bySize[3]), pct(w.bySize[4]), pct(w.bySize[5]),
                    (unsigned long long)w.poolLockTakes, e.worstLater, double(w.poolMadeBytes) / double(kMiB),
                    double(w.poolDesignBytes) / double(kMiB),
                    w.poolDesignBytes ? (e.peakMib - e.startMib) / (double(w.poolDesignBytes) / double(kMiB)) : 0.0);
        if (o.diag) {
            const SlowCalls& d = e.slow;
            std::printf("%17s  slow calls (>1 ms after the first): %llu, preempted %llu, blocked %llu, with page faults "
                        "%llu, on CPU %.0f%% of their time; worst %.0f us with %.0f us on CPU, %ld involuntary and %ld "
                        "voluntary switches, %ld page faults\n",
                        "", (unsigned long long)d.calls, (unsigned long long)d.preempted,
                        (unsigned long long)d.blocked, (unsigned long long)d.faulted,
                        d.wallUs > 0 ? 100.0 * d.cpuUs / d.wallUs : 0.0, d.worstWallUs, d.worstCpuUs, d.worstInvol,
                        d.worstVol, d.worstFaults);
            std::printf("%17s  shutdown %.3f s: sessions closed after %.3f s, their writes done after %.3f s, Release "
                        "returned %.3f s later\n",
                        "", e.seconds - e.writeSeconds, e.closeSeconds, e.drainSeconds,
                        e.seconds - e.writeSeconds - e.drainSeconds);
        }
        std::fflush(stdout);
    };
    auto item = [&](const char* prefix, const Result& e) {
        char buf[2048];
        std::snprintf(buf, sizeof buf,
                      "\"%sengine_mbps\":%.1f,\"%sengine_write_phase_mbps\":%.1f,\"%sshutdown_s\":%.3f,"
                      "\"%sengine_cpu_s_per_gib\":%.3f,\"%sengine_own_cpu_s_per_gib\":%.3f,"
                      "\"%scamera_cpu_s_per_gib\":%.3f,\"%swrite_p50_us\":%.1f,\"%swrite_p99_us\":%.1f,"
                      "\"%swrite_worst_us\":%.1f,\"%sretries\":%llu,\"%srefused_frames\":%llu,"
                      "\"%spartial_frames\":%llu,\"%speak_mib\":%.0f,\"%sbytes\":%llu,"
                      "\"%sdisk_writes\":%llu,\"%sdisk_writes_4k_or_less\":%llu,\"%spool_lock_takes\":%llu,"
                      "\"%sfirst_write_ms\":%.1f,\"%sphase_disk_mbps\":%.1f,\"%sshutdown_disk_mbps\":%.1f,"
                      "\"%swrite_worst_after_first_us\":%.1f,\"%spool_made_mib\":%.0f,\"%spool_design_mib\":%.0f,\"%sstart_mib\":%.0f",
                      prefix, e.mbps(), prefix, e.writeMbps(), prefix, e.seconds - e.writeSeconds, prefix,
                      e.cpuPerGib(), prefix, e.engineCpuPerGib(), prefix, e.cameraCpuPerGib(), prefix, e.lat.p50,
                      prefix, e.lat.p99, prefix, e.lat.worst, prefix, (unsigned long long)e.retries, prefix,
                      (unsigned long long)e.refused, prefix, (unsigned long long)e.drops, prefix, e.peakMib, prefix,
                      (unsigned long long)e.bytes, prefix, (unsigned long long)e.ws.writes, prefix,
                      (unsigned long long)e.ws.bySize[0], prefix, (unsigned long long)e.ws.poolLockTakes, prefix,
                      e.firstWriteMs, prefix, e.phaseDiskMbps, prefix, e.drainDiskMbps, prefix, e.worstLater, prefix,
                      double(e.ws.poolMadeBytes) / double(kMiB), prefix, double(e.ws.poolDesignBytes) / double(kMiB), prefix,
                      e.startMib);
        return std::string(buf);
    };
    std::string json = "{\"bench\":\"record\",\"mib\":" + std::to_string(o.mib) +
                       ",\"paced_seconds\":" + std::to_string(o.pacedSeconds) + ",\"runs\":[";
    bool first = true;
    for (int cameras : o.cameras) {
        if (cameras < 1 || cameras > 1024) continue;
        for (int wait : o.poolWaits) {
            Result eng, raw, naive;
            char mode[32];
            if (o.fast) {
                if (!engine_run(o, cameras, st, false, wait, &eng) || !raw_run(o, eng.bytes, &raw) ||
                    (o.naive && !naive_run(o, cameras, st, false, &naive))) {
                    std::fprintf(stderr, "run with %d cameras failed\n", cameras);
                    return 1;
                }
                std::snprintf(mode, sizeof mode, wait ? "fast w%d" : "fast", wait);
                row(cameras, mode, eng, &raw, naive);
                detail(eng);
            }
            Result pe, pn;
            const bool pacedOk = o.pacedSeconds == 0 || (engine_run(o, cameras, st, true, wait, &pe) &&
                                                         (!o.naive || naive_run(o, cameras, st, true, &pn)));
            if (o.pacedSeconds && pacedOk) {
                std::snprintf(mode, sizeof mode, wait ? "paced w%d" : "paced", wait);
                row(cameras, mode, pe, nullptr, pn);
                detail(pe);
            }
            std::string it = std::string(first ? "" : ",") + "{\"cameras\":" + std::to_string(cameras) +
                             ",\"pool_wait_ms\":" + std::to_string(wait) + "," + item("", eng);
            char base[512];
            std::snprintf(base, sizeof base,
                          ",\"raw_mbps\":%.1f,\"naive_mbps\":%.1f,\"engine_vs_raw\":%.3f,\"raw_cpu_s_per_gib\":%.3f,"
                          "\"naive_cpu_s_per_gib\":%.3f,\"naive_p50_us\":%.1f,\"naive_p99_us\":%.1f,"
                          "\"naive_worst_us\":%.1f,\"paced_naive_cpu_s_per_gib\":%.3f,\"paced_naive_p99_us\":%.1f,"
                          "\"paced_naive_worst_us\":%.1f,",
                          raw.mbps(), naive.mbps(), raw.mbps() > 0 ? eng.mbps() / raw.mbps() : 0.0, raw.cpuPerGib(),
                          naive.cpuPerGib(), naive.lat.p50, naive.lat.p99, naive.lat.worst, pn.cpuPerGib(),
                          pn.lat.p99, pn.lat.worst);
            it += base + item("paced_", pe) + "}";
            json += it;
            first = false;
        }
    }
    json += "]}";
    std::printf("%s\n", json.c_str());
    return 0;
}
