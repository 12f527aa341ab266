// Writer benchmark: K write contexts (64, 256 and 1024 by default), each appending a camera-like
// 4 Mbit/s stream (25 frames a second, an I-frame every 50 frames at 8 times the size of the
// others, one 32-byte I-frame entry per I-frame) as fast as the writer takes it, into pre-sized
// record files, with the video buffer at 512 KiB. Beside it, in the same run on the same
// directory: raw sequential unbuffered writes of the same byte count to one pre-sized file.
// Reports aggregate MB/s, CPU seconds per GiB and peak memory, and when the writer's phases
// ended (first write issued, every byte handed over, all done); all files are deleted afterwards.
//
//   write_bench [--dir DIR] [--mib N] [--contexts 64,256,1024] [--buf-kib 512] [--threads T]
//               [--rounds R]
//       Linux: DIR (default ./write-bench-tmp) is mapped as drive W:. N MiB (default 2048) are
//       written by every configuration in every round (default 3); T producer threads (default
//       4) feed the contexts in turn; the figures are medians over the rounds.
//   write_bench --drive X:/dir ...    Windows: a scratch directory on the drive to measure.
//
// Each context's file holds its share of the bytes followed by its I-frame table (1024 files of
// 256 MiB would not fit most scratch disks); the writer does not depend on where the regions lie.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

#include "platform/async_io.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "record/WriteWrap.h"

namespace {

using Clock = std::chrono::steady_clock;

using namespace bench;
constexpr uint64_t kMiB = 1ull << 20;

struct Options {
    std::string dir = "./write-bench-tmp";
    std::string base;  // path prefix the files are made under
    uint64_t mib = 2048;
    std::vector<int> contexts = {64, 256, 1024};
    uint32_t bufKib = 512;
    int threads = 4;
    int rounds = 3;
};

// ---- process figures -----------------------------------------------------------------------

using bench::cpu_seconds;
using bench::parse_list;
using bench::peak_memory_mib;
using bench::reset_peak_memory;

struct Result {
    std::string name;
    uint64_t bytes = 0;
    double seconds = 0;
    double cpu = 0;
    double peakMib = 0;
    uint64_t refusals = 0;  // hand-overs the writer refused
    uint64_t waits = 0;     // hand-overs put off because the pool was empty
    // The writer's phases, seconds from the start: started, files opened, first write issued,
    // every byte handed over; and (seconds) everything on the disk and freed.
    double initSeconds = 0, openSeconds = 0, firstWriteSeconds = 0, stagedSeconds = 0;
    double mbps() const { return seconds > 0 ? double(bytes) / 1e6 / seconds : 0; }
    double cpuPerGib() const { return bytes ? cpu / (double(bytes) / double(1ull << 30)) : 0; }
};

// The run with the median throughput.
Result median(std::vector<Result> v) {
    std::sort(v.begin(), v.end(), [](const Result& a, const Result& b) { return a.mbps() < b.mbps(); });
    return v[v.size() / 2];
}

// ---- raw sequential writes -----------------------------------------------------------------

// One at a time through an unbuffered file.
bool raw_serial(const std::string& path, uint64_t bytes, Result* out) {
    if (!plat_create_presized_file(path.c_str(), bytes)) return false;
    void* buf = plat_page_alloc(kRawBlock);
    if (!buf) return false;
    std::memset(buf, 0x5A, kRawBlock);
    reset_peak_memory();
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_WRITE, ZUL_ATTR_NOBUFFER);
    bool ok = h != ZUL_INVALID_FILE;
    for (uint64_t done = 0; ok && done < bytes; done += kRawBlock) {
        uint32_t put = 0;
        ok = ZUL_WriteFile(h, buf, kRawBlock, &put) == 0 && put == kRawBlock;
    }
    if (h != ZUL_INVALID_FILE) ZUL_CloseFile(h);
    out->seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    out->cpu = cpu_seconds() - c0;
    out->peakMib = peak_memory_mib();
    out->bytes = bytes;
    out->name = "raw unbuffered, 4 MiB, 1 in flight";
    plat_page_free(buf, kRawBlock);
    ZUL_DeleteFile(path.c_str());
    return ok;
}

// Four 4 MiB writes in flight through the completion port, still in file order.
bool raw_queued(const std::string& path, uint64_t bytes, Result* out) {
    const int depth = 4;
    if (!plat_create_presized_file(path.c_str(), bytes)) return false;
    void* buf = plat_page_alloc(size_t(kRawBlock) * depth);
    if (!buf) return false;
    std::memset(buf, 0x5A, size_t(kRawBlock) * depth);
    reset_peak_memory();
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    ZUL_AIO_PORT port = ZUL_AIOCreateIoCompletionPort();
    ZUL_AIO_FILE f = ZUL_AIOOpenFile(path.c_str());
    bool ok = port && f != ZUL_AIO_INVALID_FILE && ZUL_AIOBindFile(port, f, 1) == 0;
    std::vector<ZUL_AIO_OVERLAPPED> ov(depth);
    uint64_t next = 0;
    int inFlight = 0;
    auto issue = [&](int i) {
        ov[size_t(i)].offset = next;
        ov[size_t(i)].user = reinterpret_cast<void*>(intptr_t(i));
        next += kRawBlock;
        if (ZUL_AIOWriteFile(f, static_cast<uint8_t*>(buf) + size_t(i) * kRawBlock, kRawBlock, &ov[size_t(i)]) == 0 ||
            ZUL_GetSystemLastError() == ZUL_AIO_ERROR_IO_PENDING) {
            ++inFlight;
            return true;
        }
        return false;
    };
    for (int i = 0; ok && i < depth && next < bytes; ++i) ok = issue(i);
    while (ok && inFlight > 0) {
        ZUL_AIO_PACKET pkt{};
        ok = ZUL_AIOGetQueuedCompletionStatus(port, &pkt, 60000) == 0 && pkt.status == 0 && pkt.bytes == kRawBlock;
        --inFlight;
        if (ok && next < bytes) ok = issue(int(intptr_t(pkt.ov->user)));
    }
    if (f != ZUL_AIO_INVALID_FILE) ZUL_AIOCloseFile(f);
    if (port) ZUL_AIOClosePort(port);
    out->seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    out->cpu = cpu_seconds() - c0;
    out->peakMib = peak_memory_mib();
    out->bytes = bytes;
    out->name = "raw unbuffered, 4 MiB, 4 in flight";
    plat_page_free(buf, size_t(kRawBlock) * depth);
    ZUL_DeleteFile(path.c_str());
    return ok;
}

// ---- the writer ----------------------------------------------------------------------------

struct Stream {
    WRITE_CONTEXT* ctx = nullptr;
    uint64_t frame = 0;
    uint64_t written = 0;  // video bytes taken
    uint32_t partial = 0;  // bytes of the current frame already taken
    uint32_t videoFrontier = kHeaderLen;
    bool entryPending = false;
};

bool writer_run(const Options& o, int k, uint64_t bytes, Result* out) {
    const uint64_t per = bytes / uint64_t(k);
    // Video region rounded up to a MiB, then 1 MiB for the I-frame table.
    const uint64_t videoRegion = (per + kIFrame + kMiB - 1) / kMiB * kMiB;
    const uint64_t fileSize = videoRegion + kMiB;
    std::vector<std::string> paths;
    for (int i = 0; i < k; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "/wb%04d.bin", i);
        paths.push_back(o.base + name);
        if (!plat_create_presized_file(paths.back().c_str(), fileSize)) {
            std::fprintf(stderr, "cannot make %s\n", paths.back().c_str());
            return false;
        }
    }
    std::vector<uint8_t> payload(kIFrame);
    std::mt19937 rng(7);
    for (auto& b : payload) b = uint8_t(rng());

    reset_peak_memory();
    const double c0 = cpu_seconds();
    const auto t0 = Clock::now();
    CWriteWrap w;
    bool ok = w.InitializeWrite(o.bufKib * 1024, nullptr, nullptr, nullptr, 65536, 8192, 8192, uint32_t(k));
    const double tInit = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<Stream> streams(static_cast<size_t>(k));
    for (int i = 0; ok && i < k; ++i) {
        const uint32_t fr[WRITE_REGION_NUM] = {kHeaderLen, uint32_t(videoRegion), uint32_t(videoRegion),
                                               uint32_t(videoRegion + kMiB / 2)};
        const uint8_t* tails[WRITE_REGION_NUM] = {payload.data(), nullptr, nullptr, nullptr};
        const uint32_t lens[WRITE_REGION_NUM] = {kHeaderLen, 0, 0, 0};
        const uint32_t sector = plat_get_sector_size(paths[size_t(i)].c_str());
        streams[size_t(i)].ctx = w.WriteOpen(paths[size_t(i)].c_str(), fr, tails, lens, int(sector ? sector : 512),
                                             ZUL_AIO_INVALID_FILE, true, "bench");
        ok = streams[size_t(i)].ctx != nullptr;
    }
    const double tOpen = std::chrono::duration<double>(Clock::now() - t0).count();
    std::atomic<double> tFirst{0};
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching.load() && w.Stats().writes == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        tFirst = std::chrono::duration<double>(Clock::now() - t0).count();
    });
    std::atomic<uint64_t> refusals{0};
    std::atomic<uint64_t> waits{0};
    const int threads = std::max(1, std::min(k, o.threads));
    std::vector<std::thread> producers;
    for (int t = 0; ok && t < threads; ++t)
        producers.emplace_back([&, t] {
            for (;;) {
                bool any = false, progressed = false;
                for (int i = t; i < k; i += threads) {
                    Stream& s = streams[size_t(i)];
                    if (s.written >= per && !s.entryPending && s.partial == 0) continue;
                    any = true;
                    // As a session does: a hand-over waits while its pool has no buffer to spare.
                    if (!w.CanSupply(s.entryPending ? IFRAME_INFO : VIDEO_DATA, 1)) {
                        ++waits;
                        continue;
                    }
                    if (s.entryPending) {
                        uint8_t entry[32] = {};
                        uint32_t at = s.videoFrontier - kIFrame;
                        std::memcpy(entry + 12, &at, 4);
                        uint32_t acc = 0;
                        if (w.WriteData(s.ctx, IFRAME_INFO, entry, sizeof(entry), &acc)) {
                            s.entryPending = false;
                            progressed = true;
                        } else {
                            ++refusals;
                        }
                        continue;
                    }
                    const bool iframe = s.frame % kGop == 0;
                    const uint32_t len = iframe ? kIFrame : kFrame;
                    uint32_t acc = 0;
                    const bool took = w.WriteData(s.ctx, VIDEO_DATA, payload.data() + s.partial, len - s.partial, &acc);
                    s.partial += acc;
                    s.written += acc;
                    s.videoFrontier += acc;
                    progressed = progressed || acc > 0;
                    if (!took) {
                        ++refusals;
                        continue;
                    }
                    s.partial = 0;
                    s.entryPending = iframe;
                    ++s.frame;
                }
                if (!any) return;
                if (!progressed) ZUL_Sleep(1);  // every buffer is busy: the disk is behind
            }
        });
    for (auto& p : producers) p.join();
    const double tStaged = std::chrono::duration<double>(Clock::now() - t0).count();
    watching = false;
    watcher.join();
    uint64_t total = 0;
    for (auto& s : streams) {
        if (s.ctx) w.WriteClose(s.ctx, false, nullptr, nullptr);
        total += kHeaderLen + s.written + 32 * ((s.frame + kGop - 1) / kGop);
    }
    w.Destroy();
    out->seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    out->initSeconds = tInit;
    out->openSeconds = tOpen;
    out->firstWriteSeconds = tFirst.load();
    out->stagedSeconds = tStaged;
    out->cpu = cpu_seconds() - c0;
    out->peakMib = peak_memory_mib();
    out->bytes = total;
    out->refusals = refusals.load();
    out->waits = waits.load();
    out->name = "writer, " + std::to_string(k) + " contexts";
    for (auto& p : paths) ZUL_DeleteFile(p.c_str());
    return ok;
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) {
            std::fprintf(stderr, "%s needs a value\n", a.c_str());
            return false;
        }
        ++i;
        if (a == "--dir")
            o->dir = v;
        else if (a == "--drive")
            o->base = v;
        else if (a == "--mib")
            o->mib = uint64_t(std::atoll(v));
        else if (a == "--contexts")
            o->contexts = parse_list(v);
        else if (a == "--buf-kib")
            o->bufKib = uint32_t(std::atoi(v));
        else if (a == "--threads")
            o->threads = std::atoi(v);
        else if (a == "--rounds")
            o->rounds = std::atoi(v);
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            return false;
        }
    }
    return o->mib > 0 && !o->contexts.empty() && o->bufKib >= 128 && o->threads > 0 && o->rounds > 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        std::fprintf(stderr,
                     "usage: write_bench [--dir DIR | --drive X:/dir] [--mib N] [--contexts 64,256,1024] "
                     "[--buf-kib 512] [--threads T] [--rounds R]\n");
        return 2;
    }
    zullog_set_level(ZUL_LOG_ERROR);
    if (o.base.empty()) {
#if defined(_WIN32)
        std::fprintf(stderr, "give --drive X:/dir on Windows\n");
        return 2;
#else
        const PLAT_MKDIR_RESULT made = plat_make_dir(o.dir.c_str());
        if ((made != PLAT_MKDIR_OK && made != PLAT_MKDIR_EXISTS) || !plat_set_drive('W', o.dir, "")) {
            std::fprintf(stderr, "cannot use %s\n", o.dir.c_str());
            return 2;
        }
        o.base = "W:";
#endif
    }
    const uint64_t bytes = o.mib * kMiB / kRawBlock * kRawBlock;
    uint64_t freeBytes = 0, totalBytes = 0;
    if (plat_get_disk_free_space(o.base.c_str(), &freeBytes, &totalBytes) && freeBytes < bytes + bytes / 4 + 64 * kMiB) {
        std::fprintf(stderr, "not enough free space for %llu MiB (free %llu MiB)\n", (unsigned long long)(bytes / kMiB),
                     (unsigned long long)(freeBytes / kMiB));
        return 2;
    }
    std::printf("write_bench: %llu MiB per run, frames %u / %u bytes, video buffer %u KiB, %d producer threads\n",
                (unsigned long long)(bytes / kMiB), kFrame, kIFrame, o.bufKib, o.threads);

    // The configurations take turns in every round, so that drifts of the disk's speed reach
    // them alike; each figure is the median over the rounds.
    const size_t configs = 2 + o.contexts.size();
    std::vector<std::vector<Result>> runs(configs);
    for (int round = 0; round < o.rounds; ++round) {
        Result r;
        if (!raw_serial(o.base + "/raw.bin", bytes, &r)) {
            std::fprintf(stderr, "raw writes failed\n");
            return 1;
        }
        runs[0].push_back(r);
        r = Result();
        if (!raw_queued(o.base + "/raw.bin", bytes, &r)) {
            std::fprintf(stderr, "raw queued writes failed\n");
            return 1;
        }
        runs[1].push_back(r);
        for (size_t i = 0; i < o.contexts.size(); ++i) {
            r = Result();
            if (o.contexts[i] <= 0 || !writer_run(o, o.contexts[i], bytes, &r)) {
                std::fprintf(stderr, "writer run with %d contexts failed\n", o.contexts[i]);
                return 1;
            }
            runs[2 + i].push_back(r);
        }
        std::printf("round %d:", round + 1);
        for (size_t c = 0; c < configs; ++c) std::printf(" %.0f", runs[c].back().mbps());
        std::printf(" MB/s\n");
    }
    std::vector<Result> med;
    for (auto& v : runs) med.push_back(median(v));
    const double rawBest = std::max(med[0].mbps(), med[1].mbps());

    std::printf("\n%-38s %8s %8s %8s %10s %9s %9s %9s\n", "run (median of rounds)", "MiB", "MB/s", "vs raw",
                "CPU s/GiB", "peak MiB", "waits", "refusals");
    for (const Result& r : med)
        std::printf("%-38s %8.0f %8.0f %7.0f%% %10.3f %9.0f %9llu %9llu\n", r.name.c_str(), double(r.bytes) / double(kMiB),
                    r.mbps(), rawBest > 0 ? 100.0 * r.mbps() / rawBest : 0.0, r.cpuPerGib(), r.peakMib,
                    (unsigned long long)r.waits, (unsigned long long)r.refusals);
    for (size_t i = 0; i < o.contexts.size(); ++i) {
        const Result& r = med[2 + i];
        std::printf("%-38s started %.0f ms, files open %.0f ms, first write %.0f ms, all handed over %.0f ms, "
                    "done %.0f ms\n",
                    r.name.c_str(), 1e3 * r.initSeconds, 1e3 * r.openSeconds, 1e3 * r.firstWriteSeconds,
                    1e3 * r.stagedSeconds, 1e3 * r.seconds);
    }
    std::printf("{\"bench\":\"write\",\"bytes\":%llu,\"rounds\":%d,\"raw_mbps\":%.1f,\"raw_queued_mbps\":%.1f",
                (unsigned long long)bytes, o.rounds, med[0].mbps(), med[1].mbps());
    for (size_t i = 0; i < o.contexts.size(); ++i) {
        const Result& r = med[2 + i];
        const int k = o.contexts[i];
        std::printf(",\"k%d_mbps\":%.1f,\"k%d_ratio\":%.3f,\"k%d_cpu_s_per_gib\":%.3f,\"k%d_peak_mib\":%.0f", k, r.mbps(), k,
                    rawBest > 0 ? r.mbps() / rawBest : 0.0, k, r.cpuPerGib(), k, r.peakMib);
    }
    std::printf("}\n");
#if !defined(_WIN32)
    plat_set_drive('W', "", "");
    plat_remove_dir(o.dir.c_str());
#endif
    return 0;
}
