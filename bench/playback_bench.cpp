// Playback benchmark.
//
// Throughput: C cameras (16 by default) record camera-style streams (25 frames a second,
// an I-frame every 50 frames at 8 times the size of the others) through the manager's extended
// sessions, with the frames' own times, onto a formatted directory-backed disk, M MiB each (128
// by default), as fast as the manager takes them. The manager is released (every write reaches the disk) and initialized again; then
// everything is read back segment by segment with ReadVideoData and a 256 KiB buffer, from one
// session at a time and from C sessions at once (one thread each). Beside it, in the same run on
// the same files: raw sequential unbuffered reads of the same byte ranges with the same block
// size, from one and from C threads. The page cache is dropped before each pass where the
// system allows it (Linux: POSIX_FADV_DONTNEED on every record file).
//
// Latency: one camera's GetSegmentList and SeekVideoByTime in a catalogue of 100
// packages of 4000 files (sparse index files laid out by hand, 64 cameras), over one hour.
//
// Beside them, the ceiling of unbuffered reads as the read-ahead issues them at best: whole
// read-ahead chunks into large-page buffers, two in flight per camera.
//
//   playback_bench [--dir DIR] [--cameras C] [--mib M] [--rounds R] [--diag]
//       --diag: the read-ahead's counters of the median engine passes (reads, their size and
//       time, reads in flight, the helpers' busy share, waits for chunks and for the lock).
//       Linux: DIR (default ./playback-bench-tmp) is mapped as drive P: (throughput) and L: (latency).
//   playback_bench --drive X: ...   Windows: a scratch drive letter (page cache not dropped).
//
// Prints a table and one JSON line. All files are deleted afterwards.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "bench_util.h"

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/catalogue_fixture.h"
#include "diskprep/format_context.h"
#include "dravo/dravo.h"
#include "frame/DravoManagerImpl.h"
#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "read/ReadManagement.h"
#include "read/read_util.h"
#include "catalogue/record_file_layout.h"
#include "support/ps_stream_gen.h"
#include "util/path_util.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kBlock = 256 * 1024;
constexpr uint32_t kGop = 50;
constexpr uint32_t kFrame = 20000;  // P-frame payload; the I-frame is 8 times as large

struct Options {
    std::string dir = "./playback-bench-tmp";
    std::string drive;  // Windows: the scratch drive
    int cameras = 16;
    uint64_t mib = 128;
    int rounds = 3;
    bool diag = false;
};

using bench::cpu_seconds;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Drops the cached pages of a file; false where the system gives no way.
bool drop_cache(const std::string& path) {
#if defined(_WIN32)
    (void)path;
    return false;
#else
    const std::string native = plat_native_path(path.c_str());
    int fd = ::open(native.c_str(), O_RDONLY);
    if (fd < 0) return false;
    ::fdatasync(fd);
    const bool ok = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    ::close(fd);
    return ok;
#endif
}

struct Pass {
    uint64_t bytes = 0;
    double wall = 0;
    double cpu = 0;
    bool ok = true;
    double mbps() const { return wall > 0 ? double(bytes) / kMiB / wall : 0; }
    double cpuPerGib() const { return bytes ? cpu / (double(bytes) / double(1ull << 30)) : 0; }
};

Pass median_pass(std::vector<Pass> v) {
    std::sort(v.begin(), v.end(), [](const Pass& a, const Pass& b) { return a.wall < b.wall; });
    return v[v.size() / 2];
}

// One camera's recording as the query returns it: the file and the data range of each segment.
struct CameraData {
    std::string id;
    std::vector<std::pair<std::string, std::pair<uint32_t, uint32_t>>> ranges;  // path, [start, end]
    uint64_t bytes = 0;
};

// Runs fn(i) for i in [0, n) on `threads` threads (1: on this thread, in order).
Pass run_pass(int n, int threads, const std::function<bool(int, uint64_t*)>& fn) {
    Pass p;
    std::atomic<uint64_t> bytes{0};
    std::atomic<bool> ok{true};
    const double c0 = cpu_seconds();
    const Clock::time_point t0 = Clock::now();
    if (threads <= 1) {
        for (int i = 0; i < n; ++i) {
            uint64_t b = 0;
            if (!fn(i, &b)) ok = false;
            bytes += b;
        }
    } else {
        std::atomic<int> next{0};
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; ++t)
            ts.emplace_back([&] {
                for (int i; (i = next.fetch_add(1)) < n;) {
                    uint64_t b = 0;
                    if (!fn(i, &b)) ok = false;
                    bytes += b;
                }
            });
        for (auto& t : ts) t.join();
    }
    p.wall = seconds_since(t0);
    p.cpu = cpu_seconds() - c0;
    p.bytes = bytes.load();
    p.ok = ok.load();
    return p;
}

// Plain sequential reads of one camera's data ranges, in blocks of kBlock: unbuffered (the
// physical limit) or through the page cache (what the read sessions do).
bool raw_read_camera(const CameraData& cam, uint32_t sector, bool unbuffered, uint64_t* bytes) {
    void* buf = plat_page_alloc(kBlock + sector);
    if (!buf) return false;
    bool ok = true;
    std::string open;
    ZUL_FILE h = ZUL_INVALID_FILE;
    for (const auto& r : cam.ranges) {
        if (r.first != open) {
            if (h != ZUL_INVALID_FILE) ZUL_CloseFile(h);
            h = ZUL_OpenFile(r.first.c_str(), ZUL_READ, unbuffered ? uint32_t(ZUL_ATTR_NOBUFFER) : 0u);
            open = r.first;
            if (h == ZUL_INVALID_FILE) {
                ok = false;
                break;
            }
        }
        const uint64_t start = r.second.first - r.second.first % sector;
        const uint64_t end = uint64_t(r.second.second) + 1;
        int64_t pos = -1;
        if (ZUL_FileSeek(h, int64_t(start), 0, &pos) != 0) {
            ok = false;
            break;
        }
        for (uint64_t at = start; at < end;) {
            const uint64_t want = std::min<uint64_t>(kBlock, (end - at + sector - 1) / sector * sector);
            uint32_t done = 0;
            if (ZUL_ReadFile(h, buf, uint32_t(want), &done) != 0 || done == 0) {
                ok = false;
                break;
            }
            at += done;
        }
        *bytes += end - r.second.first;
    }
    if (h != ZUL_INVALID_FILE) ZUL_CloseFile(h);
    plat_page_free(buf, kBlock + sector);
    return ok;
}

// The same ranges read as the read-ahead reads them at best: unbuffered reads of whole
// large-page-aligned blocks into large-page buffers, `depth` of them in flight (one thread each,
// taking the next block in turn). Where the system has no large pages, ordinary pages.
bool raw_deep_read_camera(const CameraData& cam, uint32_t block, int depth, uint64_t* bytes) {
    std::vector<std::pair<const std::string*, uint64_t>> blocks;  // file, offset
    for (const auto& r : cam.ranges) {
        for (uint64_t at = r.second.first - r.second.first % block; at <= r.second.second; at += block)
            blocks.push_back({&r.first, at});
        *bytes += uint64_t(r.second.second) + 1 - r.second.first;
    }
    std::atomic<size_t> next{0};
    std::atomic<bool> ok{true};
    auto work = [&] {
        void* buf = plat_large_page_alloc(block);
        if (!buf) {
            ok = false;
            return;
        }
        std::string open;
        ZUL_FILE h = ZUL_INVALID_FILE;
        for (size_t i; ok && (i = next.fetch_add(1)) < blocks.size();) {
            if (*blocks[i].first != open) {
                if (h != ZUL_INVALID_FILE) ZUL_CloseFile(h);
                open = *blocks[i].first;
                h = ZUL_OpenFile(open.c_str(), ZUL_READ, ZUL_ATTR_NOBUFFER);
                if (h == ZUL_INVALID_FILE) ok = false;
            }
            uint32_t done = 0;
            if (!ok || ZUL_FileSeek(h, int64_t(blocks[i].second), 0, nullptr) != 0 ||
                ZUL_ReadFile(h, buf, block, &done) != 0 || done == 0)
                ok = false;
        }
        if (h != ZUL_INVALID_FILE) ZUL_CloseFile(h);
        plat_page_free(buf, block);
    };
    std::vector<std::thread> ts;
    for (int d = 1; d < depth; ++d) ts.emplace_back(work);
    work();
    for (std::thread& t : ts) t.join();
    return ok;
}

// What the read-ahead did during one pass (--diag).
struct AheadDiag {
    READ_AHEAD_STATS s;
    double wall = 0;
};

void print_ahead_diag(const char* what, const AheadDiag& d, int helpers) {
    const READ_AHEAD_STATS& s = d.s;
    const double reads = s.reads ? double(s.reads) : 1.0;
    std::printf("  %-30s %6llu reads of %4.0f KiB, %5.2f ms each (worst %6.2f), %4.1f in flight; "
                "helpers busy %4.1f%%; %6llu waits for a chunk, %7.1f ms in all; %6llu lock waits, %6.2f ms\n",
                what, (unsigned long long)s.reads, double(s.bytes) / reads / 1024.0, double(s.readNs) / reads / 1e6,
                double(s.readMaxNs) / 1e6, double(s.inFlightSum) / reads,
                d.wall > 0 && helpers > 0 ? 100.0 * double(s.readNs) / 1e9 / (d.wall * helpers) : 0.0,
                (unsigned long long)s.waits, double(s.waitNs) / 1e6, (unsigned long long)s.lockWaits,
                double(s.lockWaitNs) / 1e6);
}

// ---- throughput ------------------------------------------------------------------------------

struct ThroughputResult {
    Pass record, play1, playN, raw1, rawN, buf1, bufN, deep1, deepN;
    AheadDiag diag1, diagN;
    bool cacheDropped = false;
    int segments = 0;
    uint64_t dropped = 0;  // frames the writer refused while recording
};

bool wait_format(const std::string& disk) {
    for (int i = 0; i < 600000; ++i) {
        if (DRAVO_GetFormatProgress(disk.c_str()) == 100 && !format_job_running(disk)) return true;
        ZUL_Sleep(10);
    }
    return false;
}

bool throughput(const Options& o, const std::string& disk, ThroughputResult* out) {
    // Room for every camera's file and a few more.
    const uint64_t files = uint64_t(o.cameras) * ((o.mib * kMiB + (240 * kMiB) - 1) / (240 * kMiB)) + 4;
    fault_set_free_space(disk, files * 256 * kMiB + 64 * kMiB);
    if (DRAVO_FormatDiskByNTFS(disk.c_str(), 0, disk.c_str()) != 1 || !wait_format(disk)) {
        std::fprintf(stderr, "format of %s failed\n", disk.c_str());
        return false;
    }
    std::vector<std::string> texts = {disk};
    std::vector<const char*> ptrs = {texts[0].c_str()};
    DRAVO_STORE_SERVICE_PARAM p;
    p.maxRecordTasks = uint32_t(o.cameras) + 4;
    p.maxPlaybackTasks = uint32_t(o.cameras) + 4;
    p.lockRatio = 10;
    p.bufLevel = 512;
    p.diskNum = 1;
    p.diskPath = ptrs.data();
    p.picMemCacheSize = 10;
    p.mapSpaceQuoteRate = {{1, 100}};
    std::unique_ptr<CDravoManagerImpl> mgr(new CDravoManagerImpl());
    if (mgr->Initialize(&p, nullptr, 1, 0, 0) != 1) {
        std::fprintf(stderr, "Initialize failed\n");
        return false;
    }

    // Recording: one thread per camera, frames made in advance (two GOPs per camera, cycled).
    std::vector<std::vector<std::string>> gops(size_t(o.cameras));
    std::string header = psgen::PsStreamGen::stream_header(40, 9);
    for (int c = 0; c < o.cameras; ++c) {
        psgen::PsStreamGen gen(uint32_t(100 + c));
        for (uint32_t f = 0; f < 2 * kGop; ++f) gops[size_t(c)].push_back(f % kGop == 0 ? gen.iframe(8 * kFrame) : gen.pframe(kFrame));
    }
    std::atomic<uint64_t> dropped{0};
    const int64_t base = ZUL_Time() - 86400;  // the recordings' time line starts a day ago
    out->record = run_pass(o.cameras, o.cameras, [&](int c, uint64_t* bytes) {
        char id[32];
        std::snprintf(id, sizeof id, "pbcam%02d", c);
        // Extended sessions with the frames' own times (25 a second): the segments last as long
        // as the stream, however fast it is handed over.
        DRAVO_HANDLE h = mgr->OpenWriteSessionEx(id, 1, reinterpret_cast<const uint8_t*>(header.data()), 40);
        if (!h) {
            std::fprintf(stderr, "OpenWriteSession(%s) failed\n", id);
            return false;
        }
        const std::vector<std::string>& frames = gops[size_t(c)];
        for (size_t f = 0; *bytes < o.mib * kMiB; ++f) {
            const std::string& fr = frames[f % frames.size()];
            const int type = f % kGop == 0 ? DRAVO_IFRAME_DATA : DRAVO_OTHER_FRAME_DATA;
            // 0: the writer's pools cannot take the frame now and nothing changed, so it is
            // handed over again. A negative result: the writer ran dry inside the frame, which
            // is then dropped.
            const uint64_t t = uint64_t(base + int64_t(f / 25));
            int rc;
            while ((rc = mgr->WriteMediaDataEx(h, reinterpret_cast<const uint8_t*>(fr.data()), uint32_t(fr.size()), type,
                                               1, uint32_t(t), uint32_t(t >> 32))) == 0)
                ZUL_Sleep(1);
            if (rc < 0) {
                dropped.fetch_add(1);
                ZUL_Sleep(1);
                continue;
            }
            *bytes += fr.size();
        }
        return mgr->CloseWriteSessionEx(h, 0) == 1;
    });
    if (!out->record.ok) {
        std::fprintf(stderr, "recording failed\n");
        return false;
    }
    out->dropped = dropped.load();
    // Release makes every write complete; the second Initialize reads what reached the disk.
    mgr->Release();
    if (mgr->Initialize(&p, nullptr, 1, 0, 0) != 1) return false;

    std::vector<CameraData> cams(size_t(o.cameras));
    std::set<std::string> allFiles;
    for (int c = 0; c < o.cameras; ++c) {
        CameraData& cam = cams[size_t(c)];
        char id[32];
        std::snprintf(id, sizeof id, "pbcam%02d", c);
        cam.id = id;
        const uint8_t t = 1;
        DRAVO_HANDLE h = mgr->OpenReadSession(id, 1, &t, 1, base - 10, base + 86400);
        DRAVO_REC_SEGMENT* head = nullptr;
        int64_t b = 0, e = 0;
        const int n = mgr->GetSegmentList(h, &head, &b, &e);
        out->segments += n;
        for (DRAVO_REC_SEGMENT* s = head; s; s = s->next) {
            SEGMENT_DETAIL d;
            if (!mgr->GetSegmentInfo(h, s->segmentID, &d)) return false;
            cam.ranges.push_back({s->filePath, {d.dataStartPos, d.dataEndPos}});
            cam.bytes += s->dataLength;
            allFiles.insert(s->filePath);
        }
        mgr->CloseReadSession(h);
        if (std::getenv("PLAYBACK_BENCH_VERBOSE"))
            std::fprintf(stderr, "%s: %d segments, %llu bytes\n", id, n, (unsigned long long)cam.bytes);
    }
    const uint32_t sector = std::max<uint32_t>(512, get_sector_size(disk));
    auto drop_all = [&] {
        bool all = true;
        for (const std::string& f : allFiles) all = drop_cache(f) && all;
        return all;
    };

    // Playback of one camera: a session, its segments, a header read and 256 KiB data reads.
    auto play_camera = [&](int c, uint64_t* bytes) {
        const uint8_t t = 1;
        DRAVO_HANDLE h = mgr->OpenReadSession(cams[size_t(c)].id.c_str(), 1, &t, 1, base - 10, base + 86400);
        if (!h) return false;
        DRAVO_REC_SEGMENT* head = nullptr;
        int64_t b = 0, e = 0;
        mgr->GetSegmentList(h, &head, &b, &e);
        std::unique_ptr<uint8_t[]> buf(new uint8_t[kBlock]);
        bool ok = true;
        for (DRAVO_REC_SEGMENT* s = head; s && ok; s = s->next) {
            if (mgr->ReadVideoData(h, s->segmentID, 0, 0, buf.get(), kBlock) != 40) ok = false;
            for (uint32_t off = 0; ok;) {
                const int n = mgr->ReadVideoData(h, s->segmentID, 1, off, buf.get(), kBlock);
                if (n < 0) ok = false;
                if (n <= 0) break;
                off += uint32_t(n);
                *bytes += uint32_t(n);
            }
        }
        mgr->CloseReadSession(h);
        return ok;
    };
    auto raw_camera = [&](int c, uint64_t* bytes) { return raw_read_camera(cams[size_t(c)], sector, true, bytes); };
    auto buf_camera = [&](int c, uint64_t* bytes) { return raw_read_camera(cams[size_t(c)], sector, false, bytes); };
    const uint32_t deepBlock = read_ahead_chunk_bytes();
    auto deep_camera = [&](int c, uint64_t* bytes) { return raw_deep_read_camera(cams[size_t(c)], deepBlock, 2, bytes); };
    // A pass of the engine with the read-ahead's counters of that pass.
    auto play_pass = [&](int threads, AheadDiag* diag) {
        read_ahead_stats_reset();
        Pass p = run_pass(o.cameras, threads, play_camera);
        read_ahead_stats(&diag->s);
        diag->wall = p.wall;
        return p;
    };

    std::vector<Pass> p1, pn, r1, rn, b1, bn, d1, dn;
    std::vector<AheadDiag> g1, gn;
    out->cacheDropped = true;
    for (int r = 0; r < o.rounds; ++r) {
        out->cacheDropped = drop_all() && out->cacheDropped;
        g1.emplace_back();
        p1.push_back(play_pass(1, &g1.back()));
        drop_all();
        r1.push_back(run_pass(o.cameras, 1, raw_camera));
        drop_all();
        gn.emplace_back();
        pn.push_back(play_pass(o.cameras, &gn.back()));
        drop_all();
        rn.push_back(run_pass(o.cameras, o.cameras, raw_camera));
        drop_all();
        b1.push_back(run_pass(o.cameras, 1, buf_camera));
        drop_all();
        bn.push_back(run_pass(o.cameras, o.cameras, buf_camera));
        drop_all();
        d1.push_back(run_pass(o.cameras, 1, deep_camera));
        drop_all();
        dn.push_back(run_pass(o.cameras, o.cameras, deep_camera));
    }
    // The counters of the median pass.
    auto median_diag = [](const std::vector<Pass>& ps, const std::vector<AheadDiag>& ds) {
        std::vector<size_t> k(ps.size());
        for (size_t i = 0; i < k.size(); ++i) k[i] = i;
        std::sort(k.begin(), k.end(), [&](size_t a, size_t b) { return ps[a].wall < ps[b].wall; });
        return ds[k[k.size() / 2]];
    };
    out->diag1 = median_diag(p1, g1);
    out->diagN = median_diag(pn, gn);
    out->play1 = median_pass(p1);
    out->playN = median_pass(pn);
    out->raw1 = median_pass(r1);
    out->rawN = median_pass(rn);
    out->buf1 = median_pass(b1);
    out->bufN = median_pass(bn);
    out->deep1 = median_pass(d1);
    out->deepN = median_pass(dn);
    uint64_t expected = 0;
    for (const CameraData& c : cams) expected += c.bytes;
    for (const Pass* q : {&out->play1, &out->playN, &out->raw1, &out->rawN, &out->buf1, &out->bufN, &out->deep1, &out->deepN})
        if (!q->ok || q->bytes != expected) {
            std::fprintf(stderr, "a read pass failed or read %llu of %llu bytes\n", (unsigned long long)q->bytes,
                         (unsigned long long)expected);
            return false;
        }
    mgr->Release();
    fault_reset();
    return true;
}

// ---- latency ---------------------------------------------------------------------------------

constexpr uint32_t kFiles = FILES_PER_PACKAGE;
constexpr uint32_t kCameras = 64;
constexpr uint32_t kSegs = 12;  // per file: 50 seconds each, an I-frame every 2 seconds
constexpr uint32_t kTimeBase = 1600000000u;

struct LatencyResult {
    double listMedianUs = 0, listP99Us = 0, seekMedianUs = 0, seekP99Us = 0;
    int segments = 0;
    bool ok = false;
};

bool latency(const std::string& disk, LatencyResult* out) {
    catfix::DiskLayout layout;
    layout.fileCounts.assign(100, kFiles);
    layout.sparse = true;
    if (!catfix::lay_out_disk(disk, layout)) return false;
    // File j of package p belongs to camera (p * 4000 + j) % 64 and covers one 600-second slot
    // of that camera's timeline, with 12 segments. Camera 7's files between slots 100 and 105
    // are the one hour asked for: their segment blocks and record files are written.
    const uint32_t cam = 7;
    const uint32_t slotFrom = 100, slotTo = 105;
    std::vector<FILE_IDX_RECORD> recs(kFiles);
    for (uint32_t pkg = 0; pkg < 100; ++pkg) {
        const std::string pdir = package_dir(disk, pkg);
        for (uint32_t j = 0; j < kFiles; ++j) {
            const uint32_t global = pkg * kFiles + j;
            char id[32];
            std::snprintf(id, sizeof id, "camera%02u", global % kCameras);
            const uint32_t slot = global / kCameras;
            recs[j] = catfix::camera_record(j, id, kTimeBase + slot * 600u, kTimeBase + slot * 600u + 600u, kSegs);
            if (global % kCameras != cam || slot < slotFrom || slot > slotTo) continue;
            std::vector<SEGMENT_IDX_RECORD> segs(kSegs);
            std::vector<IFRAME_MSG_BODY> iframes;
            for (uint32_t s = 0; s < kSegs; ++s) {
                SEGMENT_IDX_RECORD& g = segs[s];
                std::memset(&g, 0, sizeof(g));
                g.recType = 1;
                g.segStartTime = int64_t(kTimeBase) + slot * 600 + s * 50;
                g.segEndTime = g.segStartTime + 50;
                g.dataStartPos = 40 + s * 25 * 200000;
                g.dataEndPos = g.dataStartPos + 25 * 200000 - 1;
                g.iframeStartPos = REC_IFRAME_TABLE_START + uint32_t(iframes.size() * 32);
                for (uint32_t k = 0; k < 25; ++k) {
                    IFRAME_MSG_BODY e;
                    std::memset(&e, 0, sizeof(e));
                    e.Iframe_abstime = g.segStartTime + 2 * k;
                    e.Iframe_offset = g.dataStartPos + k * 200000;
                    e.Iframe_length = 160000;
                    iframes.push_back(e);
                }
                g.iframeEndPos = REC_IFRAME_TABLE_START + uint32_t(iframes.size() * 32) - 1;
                g.srcStartPos = g.srcEndPos = SRC_REGION_EMPTY_POS;
            }
            for (bool backup : {false, true})
                if (!catfix::write_segments(index_file_path(pdir, backup), kFiles, j, kSegs, segs.data())) return false;
            const std::string rf = record_file_path(pdir, j);
            ZUL_FILE h = ZUL_OpenFile(rf.c_str(), ZUL_READ | ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC, 0);
            if (h == ZUL_INVALID_FILE) return false;
            ZUL_CloseFile(h);
            if (!catfix::write_bytes(rf, REC_FILE_SIZE - 1, "", 1) ||
                !catfix::write_bytes(rf, REC_IFRAME_TABLE_START, iframes.data(), uint32_t(iframes.size() * 32)))
                return false;
        }
        for (bool backup : {false, true})
            if (!catfix::write_bytes(index_file_path(pdir, backup), file_record_offset(0), recs.data(),
                                     kFiles * uint32_t(sizeof(FILE_IDX_RECORD))))
                return false;
    }
    CDravoRuntimeHelper rt;
    catfix::Params params({disk});
    if (!catfix::load(rt, params)) return false;
    CReadManagement rm;
    rm.Init(&rt);
    char id[32];
    std::snprintf(id, sizeof id, "camera%02u", cam);
    const int64_t from = int64_t(kTimeBase) + slotFrom * 600, to = from + 3600;
    const DRAVO_HANDLE h = rm.OpenReadSession(id, {1}, from, to);
    std::vector<double> list, seek;
    bool ok = h != 0;
    for (int i = 0; i < 51 && ok; ++i) {
        DRAVO_REC_SEGMENT* head = nullptr;
        int64_t b = 0, e = 0;
        const Clock::time_point t0 = Clock::now();
        out->segments = rm.GetSegmentList(h, &head, &b, &e);
        list.push_back(seconds_since(t0) * 1e6);
        ok = out->segments > 0;
    }
    for (int i = 0; i < 201 && ok; ++i) {
        uint64_t seg = 0;
        uint32_t off = 0;
        // A time between two I-frames of a segment (an I-frame every 2 seconds, the last one
        // 2 seconds before the segment's end).
        const int64_t t = from + 50 * (i % 72) + 2 * (i % 24) + 1;
        const Clock::time_point t0 = Clock::now();
        ok = rm.SeekVideoByTime(h, t, &seg, &off) == 1;
        seek.push_back(seconds_since(t0) * 1e6);
        if (!ok) std::fprintf(stderr, "seek to %lld failed\n", (long long)t);
    }
    rm.Release();
    catfix::unload(rt);
    if (!ok) return false;
    auto pct = [](std::vector<double> v, double q) {
        std::sort(v.begin(), v.end());
        return v[size_t(q * double(v.size() - 1))];
    };
    out->listMedianUs = pct(list, 0.5);
    out->listP99Us = pct(list, 0.99);
    out->seekMedianUs = pct(seek, 0.5);
    out->seekP99Us = pct(seek, 0.99);
    out->ok = true;
    return true;
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto val = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--dir") o->dir = val();
        else if (a == "--drive") o->drive = val();
        else if (a == "--cameras") o->cameras = std::max(1, std::atoi(val()));
        else if (a == "--mib") o->mib = std::max(1, std::atoi(val()));
        else if (a == "--rounds") o->rounds = std::max(1, std::atoi(val()));
        else if (a == "--diag") o->diag = true;
        else {
            std::fprintf(stderr,
                         "usage: playback_bench [--dir DIR | --drive X:] [--cameras C] [--mib M] [--rounds R] [--diag]\n");
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) return 2;
    // Refused frames are handed over again; their log lines would only cost time.
    if (!std::getenv("DRAVO_LOG_LEVEL")) zullog_set_level(ZUL_LOG_ERROR + 1);
    std::string diskA, diskB, base;
#if defined(_WIN32)
    if (o.drive.size() < 2) {
        std::fprintf(stderr, "give --drive X: on Windows\n");
        return 2;
    }
    diskA = diskB = o.drive.substr(0, 2);
#else
    base = o.dir;
    if (!make_dir_recursive(base + "/p") || !make_dir_recursive(base + "/l") || !plat_set_drive('P', base + "/p", "") ||
        !plat_set_drive('L', base + "/l", "")) {
        std::fprintf(stderr, "cannot use %s\n", base.c_str());
        return 2;
    }
    diskA = "P:";
    diskB = "L:";
#endif

    std::printf("recording %d cameras x %llu MiB through the manager on %s ...\n", o.cameras,
                (unsigned long long)o.mib, diskA.c_str());
    ThroughputResult t;
    const bool tOk = throughput(o, diskA, &t);
    remove_dir_recursive(record_root_dir(diskA));
    std::printf("laying out 100 packages of %u files for the latency part ...\n", kFiles);
    LatencyResult l;
    const bool lOk = latency(diskB, &l);
    remove_dir_recursive(record_root_dir(diskB));
#if !defined(_WIN32)
    plat_set_drive('P', "", "");
    plat_set_drive('L', "", "");
    remove_dir_recursive(base);
#endif
    if (!tOk || !lOk) {
        std::fprintf(stderr, "benchmark failed (%s)\n", tOk ? "latency" : "throughput");
        return 1;
    }

    std::printf("\n%d cameras, %d segments, %.0f MiB recorded (recording %.1f MB/s, %llu frames refused and dropped);"
                " 256 KiB reads; page cache %s\n",
                o.cameras, t.segments, double(t.play1.bytes) / kMiB, t.record.mbps(), (unsigned long long)t.dropped,
                t.cacheDropped ? "dropped before each pass" : "NOT dropped (not allowed here)");
    std::printf("%-36s %10s %10s %12s %12s\n", "pass", "MB/s", "% of raw", "% of plain", "cpu s/GiB");
    auto pct = [](const Pass& a, const Pass& b) { return b.mbps() > 0 ? 100.0 * a.mbps() / b.mbps() : 0.0; };
    auto row = [&](const std::string& what, const Pass& p, const Pass& raw, const Pass& plain) {
        std::printf("%-36s %10.1f %10.1f %12.1f %12.3f\n", what.c_str(), p.mbps(), pct(p, raw), pct(p, plain),
                    p.cpuPerGib());
    };
    const std::string n = std::to_string(o.cameras);
    row("ReadVideoData, 1 session", t.play1, t.raw1, t.buf1);
    row("raw O_DIRECT reads, 1 thread", t.raw1, t.raw1, t.buf1);
    row("plain buffered reads, 1 thread", t.buf1, t.raw1, t.buf1);
    row("ReadVideoData, " + n + " sessions", t.playN, t.rawN, t.bufN);
    row("raw O_DIRECT reads, " + n + " threads", t.rawN, t.rawN, t.bufN);
    row("plain buffered reads, " + n + " threads", t.bufN, t.rawN, t.bufN);
    const std::string deep = "raw " + std::to_string(read_ahead_chunk_bytes() >> 20) + " MiB large-page x2, ";
    row(deep + "1 thread", t.deep1, t.raw1, t.buf1);
    row(deep + n + " threads", t.deepN, t.rawN, t.bufN);
    if (o.diag) {
        std::printf("read-ahead counters of the median engine passes:\n");
        print_ahead_diag("1 session", t.diag1, 2);
        print_ahead_diag((n + " sessions").c_str(), t.diagN, 2 * o.cameras);
    }
    std::printf("\none camera, one hour, catalogue of 100 packages x %u files: %d segments\n", kFiles, l.segments);
    std::printf("%-34s %12s %12s\n", "operation", "median us", "p99 us");
    std::printf("%-34s %12.1f %12.1f\n", "GetSegmentList", l.listMedianUs, l.listP99Us);
    std::printf("%-34s %12.1f %12.1f\n", "SeekVideoByTime", l.seekMedianUs, l.seekP99Us);

    std::printf(
        "{\"bench\":\"playback\",\"cameras\":%d,\"mib\":%llu,\"cache_dropped\":%s,\"play1_mbps\":%.1f,"
        "\"raw1_mbps\":%.1f,\"play1_ratio\":%.3f,\"playN_mbps\":%.1f,\"rawN_mbps\":%.1f,\"playN_ratio\":%.3f,"
        "\"buf1_mbps\":%.1f,\"bufN_mbps\":%.1f,"
        "\"play1_cpu_s_per_gib\":%.3f,\"playN_cpu_s_per_gib\":%.3f,\"raw1_cpu_s_per_gib\":%.3f,"
        "\"deep1_mbps\":%.1f,\"deepN_mbps\":%.1f,\"seglist_100pkg_median_us\":%.1f,\"seglist_100pkg_p99_us\":%.1f,\"seek_median_us\":%.1f,"
        "\"seek_p99_us\":%.1f}\n",
        o.cameras, (unsigned long long)o.mib, t.cacheDropped ? "true" : "false", t.play1.mbps(), t.raw1.mbps(),
        t.raw1.mbps() > 0 ? t.play1.mbps() / t.raw1.mbps() : 0.0, t.playN.mbps(), t.rawN.mbps(),
        t.rawN.mbps() > 0 ? t.playN.mbps() / t.rawN.mbps() : 0.0, t.buf1.mbps(), t.bufN.mbps(), t.play1.cpuPerGib(), t.playN.cpuPerGib(),
        t.raw1.cpuPerGib(), t.deep1.mbps(), t.deepN.mbps(), l.listMedianUs, l.listP99Us, l.seekMedianUs, l.seekP99Us);
    return 0;
}
