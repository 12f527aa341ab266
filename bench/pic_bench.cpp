// Picture benchmark, each figure against a baseline measured in the same run on the same disk:
//   write     64 cameras (threads) each writing 200 KiB pictures through WritePicData as fast
//             as the engine takes them, until Release has returned; against raw sequential
//             O_DIRECT writes of the same byte count. Reports MB/s and the p50/p99/worst latency
//             of one WritePicData call.
//   download  DownLoadPic of the written pictures from the cache, and (a fresh manager, the
//             cache empty) from disk; against plain reads of the same bytes (open, read the
//             record, close, per picture), with the file data in the page cache for both.
//   export    DRAVO_ExportPicFromFile (is_fast) of one 256 MiB record file full of 200 KiB
//             pictures; against a plain sequential O_DIRECT read of the file in 40 MiB chunks
//             (and the same read into large pages, the disk's best for unbuffered reads).
//             All start with the file out of the page cache.
// All files are deleted afterwards.
//
//   pic_bench [--dir DIR] [--mib N] [--cameras 64] [--pic-kib 200] [--export-mib 256] [--cache-mb N]
//             [--buf-kib 512]   (--buf-kib: the writer's buffer size, bufLevel of the service parameters)
//       Linux: DIR (default ./pic-bench-tmp) is mapped as drive P:.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "bench_layout.h"
#include "bench_util.h"
#include "writer_sampler.h"

#include "catalogue/catalogue_fixture.h"
#include "dravo/dravo.h"
#include "frame/DravoManagerImpl.h"
#include "frame/interface_objects.h"
#include "record/WriteWrap.h"
#include "catalogue/pic_head_check.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/path_util.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint32_t kExportChunk = 0x2800000;

struct Options {
    std::string dir = "./pic-bench-tmp";
    std::string disk;
    uint64_t mib = 1024;
    int cameras = 64;
    uint32_t picKib = 200;
    uint64_t exportMib = 256;
    uint32_t cacheMb = 0;  // picture cache of the write run; 0: room for every picture
    uint32_t bufKib = 512;  // the writer's buffer size (the service parameters' bufLevel)
};

double secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Latency {
    double p50 = 0, p99 = 0, worst = 0;
};

Latency percentiles(std::vector<uint32_t>& ns) {
    Latency l;
    if (ns.empty()) return l;
    auto at = [&](double q) {
        size_t k = size_t(q * double(ns.size() - 1));
        std::nth_element(ns.begin(), ns.begin() + ptrdiff_t(k), ns.end());
        return double(ns[k]) / 1000.0;
    };
    l.p50 = at(0.5);
    l.p99 = at(0.99);
    l.worst = double(*std::max_element(ns.begin(), ns.end())) / 1000.0;
    return l;
}

std::string picture(uint32_t len, uint32_t seed) {
    std::string s(len, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < len; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 24);
    }
    s[0] = char(0xFF), s[1] = char(0xD8);
    return s;
}

void drop_cache(const std::string& path) {
#if !defined(_WIN32)
    const std::string native = plat_native_path(path.c_str());
    const int fd = ::open(native.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
#else
    (void)path;
#endif
}

DravoManager* open_manager(uint32_t tasks, uint32_t cacheMb, catfix::Params* params, uint32_t bufKib = 512) {
    params->p.maxRecordTasks = tasks;
    params->p.maxPlaybackTasks = 8;
    params->p.bufLevel = bufKib;
    params->p.picMemCacheSize = cacheMb;
    DravoManager* m = nullptr;
    if (!DRAVO_NewDiskClass(&m) || m->Initialize(&params->p, nullptr, 1, 0, 0) != 1) {
        if (m) DRAVO_DelDiskClass(&m);
        return nullptr;
    }
    return m;
}

// Raw sequential unbuffered writes of bytes to one pre-sized file: MB/s.
double raw_write_mbps(const std::string& disk, uint64_t bytes) {
    const uint32_t block = 4u << 20;
    bytes = (bytes + block - 1) / block * block;
    const std::string path = disk + "/raw-baseline.bin";
    if (!plat_create_presized_file(path.c_str(), bytes)) return 0;
    void* buf = plat_page_alloc(block);
    if (!buf) return 0;
    std::memset(buf, 0x5A, block);
    const auto t0 = Clock::now();
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_WRITE, ZUL_ATTR_NOBUFFER);
    bool ok = h != ZUL_INVALID_FILE;
    for (uint64_t done = 0; ok && done < bytes; done += block) {
        uint32_t put = 0;
        ok = ZUL_WriteFile(h, buf, block, &put) == 0 && put == block;
    }
    if (h != ZUL_INVALID_FILE) {
        ZUL_FileFlush(h);
        ZUL_CloseFile(h);
    }
    const double s = secs(t0);
    plat_page_free(buf, block);
    ZUL_DeleteFile(path.c_str());
    return ok && s > 0 ? double(bytes) / 1e6 / s : 0;
}

struct WriteResult {
    uint64_t bytes = 0;
    double seconds = 0;
    double writeSeconds = 0;  // until the last WritePicData returned
    WRITE_STATS ws;           // the writer's side (whole run)
    double phaseInFlight = 0, drainInFlight = 0, phaseIdle = 0, phaseDiskMbps = 0, listBusyPhase = 0;
    Latency lat;
    uint64_t retries = 0;
    std::vector<std::string> urls;
};

bool write_run(const Options& o, WriteResult* out) {
    const uint32_t picLen = o.picKib * 1024;
    const uint64_t share = o.mib * kMiB / uint64_t(o.cameras);
    catfix::DiskLayout layout;
    layout.fileCounts = {uint32_t(o.cameras + 8)};
    layout.sparse = true;
    layout.recordFiles = true;
    if (!catfix::lay_out_disk(o.disk, layout)) return false;
    bench::preallocate_written_ranges(o.disk, uint32_t(o.cameras + 8), share + 16 * kMiB);
    catfix::Params params({o.disk}, {{2, 100}});
    DravoManager* m =
        open_manager(uint32_t(o.cameras), o.cacheMb ? o.cacheMb : uint32_t(2 * o.mib + 16), &params, o.bufKib);
    if (!m) return false;
    std::vector<DRAVO_HANDLE> handles(size_t(o.cameras));
    for (int c = 0; c < o.cameras; ++c) {
        handles[size_t(c)] = m->OpenWritePicSession(("snap" + std::to_string(c)).c_str(), 2);
        if (!handles[size_t(c)]) {
            std::fprintf(stderr, "OpenWritePicSession %d failed\n", c);
            m->Release();
            DRAVO_DelDiskClass(&m);
            return false;
        }
    }
    // Samples of the writer every 2 ms, as the recording benchmark takes them.
    CWriteWrap& writer = static_cast<CDravoManagerImpl*>(m)->WriteMgr().Writer();
    bench::WriterSampler sampler(writer);
    std::vector<std::vector<uint32_t>> lat(size_t(o.cameras));
    std::vector<std::vector<std::string>> urls(size_t(o.cameras));
    std::vector<uint64_t> written(size_t(o.cameras)), retries(size_t(o.cameras));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int c = 0; c < o.cameras; ++c)
        threads.emplace_back([&, c] {
            const std::string pic = picture(picLen, uint32_t(c)), add(64, char('a' + c % 26));
            ready++;
            while (!go.load()) std::this_thread::yield();
            for (uint64_t done = 0; done < share;) {
                DRAVO_STRING url;
                int r;
                for (;;) {
                    const auto t0 = Clock::now();
                    r = m->WritePicData(handles[size_t(c)], reinterpret_cast<const uint8_t*>(pic.data()), picLen, 1,
                                        reinterpret_cast<const uint8_t*>(add.data()), 64, 0, &url);
                    lat[size_t(c)].push_back(uint32_t(std::min<int64_t>(
                        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count(), 0xFFFFFFFFll)));
                    if (r != 0) break;
                    if (++retries[size_t(c)] % 4 != 0)
                        std::this_thread::yield();
                    else
                        std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
                if (r != 1) break;
                done += picLen + 64;
                urls[size_t(c)].push_back(std::string(std::string_view(url)));
            }
            written[size_t(c)] = uint64_t(urls[size_t(c)].size()) * (picLen + 64);
        });
    while (ready.load() < o.cameras) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = Clock::now();
    go = true;
    sampler.Start();
    for (auto& t : threads) t.join();
    out->writeSeconds = secs(t0);
    const WRITE_STATS atPhaseEnd = writer.Stats();
    for (DRAVO_HANDLE h : handles) m->CloseWritePicSession(h);
    m->Release();
    out->seconds = secs(t0);
    sampler.Stop();
    out->ws = writer.Stats();
    out->listBusyPhase = out->writeSeconds > 0 ? double(atPhaseEnd.listBusyNs) * 1e-9 / out->writeSeconds : 0;
    {
        const bench::WriterPhases ph = sampler.Phases(out->writeSeconds);
        out->phaseDiskMbps = ph.phaseDiskMbps;
        out->phaseInFlight = ph.phaseInFlight;
        out->drainInFlight = ph.drainInFlight;
        out->phaseIdle = ph.phaseIdle;
    }
    DRAVO_DelDiskClass(&m);
    std::vector<uint32_t> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    out->lat = percentiles(all);
    for (int c = 0; c < o.cameras; ++c) {
        out->bytes += written[size_t(c)];
        out->retries += retries[size_t(c)];
        out->urls.insert(out->urls.end(), urls[size_t(c)].begin(), urls[size_t(c)].end());
    }
    return true;
}

// Downloads every URL once; MB/s of picture and addition bytes, 0 on a failed download.
double download_mbps(DravoManager* m, const std::vector<std::string>& urls) {
    uint64_t bytes = 0;
    const auto t0 = Clock::now();
    for (const std::string& u : urls) {
        PIC_DATA p{nullptr, 0}, a{nullptr, 0};
        uint32_t type;
        int64_t t;
        if (m->DownLoadPic(u.c_str(), &p, &type, &a, &t) != 1) return 0;
        bytes += p.len + a.len;
        delete_host_bytes(p.data);
        delete_host_bytes(a.data);
    }
    const double s = secs(t0);
    return s > 0 ? double(bytes) / 1e6 / s : 0;
}

// The baseline of a download: open the record file, read the record's bytes into a fresh
// buffer, close; per picture.
double plain_read_mbps(const std::string& disk, const std::vector<std::string>& urls) {
    uint64_t bytes = 0;
    const auto t0 = Clock::now();
    for (const std::string& u : urls) {
        unsigned pkg, file, serial, off, pic, add;
        const char* at = std::strstr(u.c_str(), "i4/");
        at = at ? std::strchr(at + 3, '/') : nullptr;
        if (!at || std::sscanf(at, "/%u/%u/%x/%u/%u/%u", &pkg, &file, &serial, &off, &pic, &add) != 6) return 0;
        const std::string path = record_file_path(package_dir(disk, pkg), file);
        ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ | ZUL_SHARE, ZUL_ATTR_NORMAL);
        if (h == ZUL_INVALID_FILE) return 0;
        const uint32_t len = 80 + pic + add;
        uint8_t* buf = new uint8_t[len];
        int64_t pos = 0;
        uint32_t got = 0;
        const bool ok = ZUL_FileSeek(h, off, 0, &pos) == 0 && ZUL_ReadFile(h, buf, len, &got) == 0 && got == len;
        ZUL_CloseFile(h);
        delete[] buf;
        if (!ok) return 0;
        bytes += pic + add;
    }
    const double s = secs(t0);
    return s > 0 ? double(bytes) / 1e6 / s : 0;
}

// A record-file-sized file of back-to-back picture records after a 40-byte stream header.
bool make_export_source(const std::string& path, uint64_t size, uint32_t picLen, uint32_t* pictures) {
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC, ZUL_ATTR_NORMAL);
    if (h == ZUL_INVALID_FILE) return false;
    std::string all(40, '\0');
    std::memcpy(&all[0], "ZORPIC", 6);
    uint32_t n = 0;
    const std::string pic = picture(picLen, 7);
    while (all.size() + 80 + picLen + 16 <= size) {
        PIC_WRITE_PARAM p;
        p.picLen = picLen;
        p.additionLen = 16;
        pic_head head;
        pic_head_fill(&head, p);
        all.append(reinterpret_cast<const char*>(&head), sizeof head);
        all += pic;
        all.append(16, 'x');
        ++n;
    }
    all.resize(size_t(size), '\0');
    uint32_t put = 0;
    bool ok = true;
    for (size_t at = 0; ok && at < all.size(); at += 64 * kMiB) {
        const uint32_t len = uint32_t(std::min<size_t>(64 * kMiB, all.size() - at));
        ok = ZUL_WriteFile(h, all.data() + at, len, &put) == 0 && put == len;
    }
    ZUL_FileFlush(h);
    ZUL_CloseFile(h);
    *pictures = n;
    return ok;
}

// A sequential unbuffered read of the file in export-sized chunks into one buffer of ordinary
// pages (the baseline), or of large pages where the system has them (what the disk gives
// unbuffered reads at best: on virtual disks the pieces of memory a read lands in count).
double sequential_read_seconds(const std::string& path, uint64_t size, bool largePages) {
    void* buf = largePages ? plat_large_page_alloc(kExportChunk) : plat_page_alloc(kExportChunk);
    if (!buf) return 0;
    const auto t0 = Clock::now();
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ | ZUL_SEQUENTIAL, ZUL_ATTR_NOBUFFER);
    bool ok = h != ZUL_INVALID_FILE;
    for (uint64_t done = 0; ok && done < size;) {
        uint32_t got = 0;
        ok = ZUL_ReadFile(h, buf, kExportChunk, &got) == 0 && got > 0;
        done += got;
    }
    if (h != ZUL_INVALID_FILE) ZUL_CloseFile(h);
    const double s = secs(t0);
    plat_page_free(buf, kExportChunk);
    return ok ? s : 0;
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
        else if (a == "--cameras") o.cameras = std::max(1, std::atoi(v)), ++i;
        else if (a == "--pic-kib") o.picKib = uint32_t(std::max(1, std::atoi(v))), ++i;
        else if (a == "--export-mib") o.exportMib = uint64_t(std::atoll(v)), ++i;
        else if (a == "--cache-mb") o.cacheMb = uint32_t(std::atoi(v)), ++i;
        else if (a == "--buf-kib") o.bufKib = uint32_t(std::atoi(v)), ++i;
        else {
            std::fprintf(stderr, "usage: pic_bench [--dir DIR | --disk X:] [--mib N] [--cameras 64] [--pic-kib 200] "
                                 "[--export-mib 256] [--cache-mb N] [--buf-kib 512]\n");
            return 2;
        }
    }
    zullog_set_level(6);
#if !defined(_WIN32)
    if (o.disk.empty()) {
        if (!make_dir_recursive(o.dir)) return 1;
        char real[4096];
        if (!realpath(o.dir.c_str(), real) || !plat_set_drive('P', real, "")) return 1;
        o.disk = "P:";
    }
#endif
    if (o.disk.empty()) {
        std::fprintf(stderr, "give --disk X: on Windows\n");
        return 2;
    }
    std::printf("pic_bench: %d cameras, %u KiB pictures, %llu MiB written\n", o.cameras, o.picKib,
                (unsigned long long)o.mib);

    // ---- write ----
    WriteResult w;
    if (!write_run(o, &w)) {
        std::fprintf(stderr, "the write run failed\n");
        return 1;
    }
    const double writeMbps = w.seconds > 0 ? double(w.bytes) / 1e6 / w.seconds : 0;
    const double rawMbps = raw_write_mbps(o.disk, w.bytes);
    std::printf("write     %8.1f MB/s   raw O_DIRECT %8.1f MB/s   ratio %.3f   WritePicData p50 %.1f p99 %.1f worst "
                "%.1f us, %llu retries\n",
                writeMbps, rawMbps, rawMbps > 0 ? writeMbps / rawMbps : 0.0, w.lat.p50, w.lat.p99, w.lat.worst,
                (unsigned long long)w.retries);
    {
        const WRITE_STATS& s = w.ws;
        auto pct = [&](uint64_t v) { return s.writes ? 100.0 * double(v) / double(s.writes) : 0.0; };
        std::printf("          writer: calls %.3f s, shutdown %.3f s; disk while called %.0f MB/s (in flight %.1f, idle "
                    "%.0f%%, list thread busy %.0f%%), in flight at the shutdown %.1f; writes %llu of %.0f KiB on "
                    "average, <=4K %.1f%% <=16K %.1f%% <=64K %.1f%% <=256K %.1f%% <=512K %.1f%% more %.1f%%\n",
                    w.writeSeconds, w.seconds - w.writeSeconds, w.phaseDiskMbps, w.phaseInFlight,
                    100.0 * w.phaseIdle, 100.0 * w.listBusyPhase, w.drainInFlight, (unsigned long long)s.writes,
                    s.writes ? double(s.bytes) / 1024.0 / double(s.writes) : 0.0, pct(s.bySize[0]), pct(s.bySize[1]),
                    pct(s.bySize[2]), pct(s.bySize[3]), pct(s.bySize[4]), pct(s.bySize[5]));
    }

    // ---- download: the cache of a manager that wrote them, then disk through a fresh one ----
    const size_t sample = std::min<size_t>(w.urls.size(), 400);
    std::vector<std::string> urls(w.urls.end() - ptrdiff_t(sample), w.urls.end());
    double cacheMbps = 0, diskMbps = 0, plainMbps = 0;
    {
        catfix::Params params({o.disk}, {{2, 100}});
        DravoManager* m = open_manager(4, uint32_t(sample * (o.picKib + 1) / 1024 + 16), &params);
        if (!m) return 1;
        // Fill this manager's cache with the sample by writing it again.
        const DRAVO_HANDLE h = m->OpenWritePicSession("cached", 2);
        const std::string pic = picture(o.picKib * 1024, 99), add(64, 'c');
        std::vector<std::string> cached;
        for (size_t i = 0; i < sample && h; ++i) {
            DRAVO_STRING url;
            int r = 0;
            while ((r = m->WritePicData(h, reinterpret_cast<const uint8_t*>(pic.data()), uint32_t(pic.size()), 1,
                                        reinterpret_cast<const uint8_t*>(add.data()), 64, 0, &url)) == 0)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (r == 1) cached.push_back(std::string(std::string_view(url)));
        }
        cacheMbps = download_mbps(m, cached);
        m->CloseWritePicSession(h);
        m->Release();
        DRAVO_DelDiskClass(&m);
        m = open_manager(4, 10, &params);
        if (!m) return 1;
        plain_read_mbps(o.disk, urls);  // the page cache holds the records for both from here on
        diskMbps = download_mbps(m, urls);
        plainMbps = plain_read_mbps(o.disk, urls);
        m->Release();
        DRAVO_DelDiskClass(&m);
    }
    std::printf("download  cache %8.1f MB/s   disk %8.1f MB/s   plain reads %8.1f MB/s   cache/plain %.2f  "
                "disk/plain %.3f\n",
                cacheMbps, diskMbps, plainMbps, plainMbps > 0 ? cacheMbps / plainMbps : 0.0,
                plainMbps > 0 ? diskMbps / plainMbps : 0.0);
    remove_dir_recursive(record_root_dir(o.disk));

    // ---- export ----
    const std::string src = o.disk + "/export-source.mp4", out = o.disk + "/export-out";
    uint32_t pictures = 0;
    if (!make_export_source(src, o.exportMib * kMiB, o.picKib * 1024, &pictures)) return 1;
    drop_cache(src);
    const double readS = sequential_read_seconds(src, o.exportMib * kMiB, false);
    drop_cache(src);
    const double readLargeS = sequential_read_seconds(src, o.exportMib * kMiB, true);
    drop_cache(src);
    int total = 0;
    const auto t0 = Clock::now();
    const int er = DRAVO_ExportPicFromFile(src.c_str(), out.c_str(), 1, &total, nullptr, nullptr, 1);
    const double exportS = secs(t0);
    std::printf("export    %llu MiB, %d of %u pictures in %.3f s   sequential read %.3f s   ratio %.3f   "
                "(large-page read %.3f s, ratio %.3f)\n",
                (unsigned long long)o.exportMib, total, pictures, exportS, readS, readS > 0 ? exportS / readS : 0.0,
                readLargeS, readLargeS > 0 ? exportS / readLargeS : 0.0);
    remove_dir_recursive(out);
    ZUL_DeleteFile(src.c_str());
    if (er != 1 || uint32_t(total) != pictures) {
        std::fprintf(stderr, "the export found %d of %u pictures\n", total, pictures);
        return 1;
    }
    std::printf("{\"bench\":\"pic\",\"cameras\":%d,\"pic_kib\":%u,\"write_mbps\":%.1f,\"raw_mbps\":%.1f,"
                "\"write_vs_raw\":%.3f,\"write_p50_us\":%.1f,\"write_p99_us\":%.1f,\"write_worst_us\":%.1f,"
                "\"retries\":%llu,\"download_cache_mbps\":%.1f,\"download_disk_mbps\":%.1f,\"plain_read_mbps\":%.1f,"
                "\"export_s\":%.3f,\"read_s\":%.3f,\"export_vs_read\":%.3f,\"read_large_s\":%.3f,"
                "\"export_vs_read_large\":%.3f,\"export_pictures\":%d}\n",
                o.cameras, o.picKib, writeMbps, rawMbps, rawMbps > 0 ? writeMbps / rawMbps : 0.0, w.lat.p50, w.lat.p99,
                w.lat.worst, (unsigned long long)w.retries, cacheMbps, diskMbps, plainMbps, exportS, readS,
                readS > 0 ? exportS / readS : 0.0, readLargeS, readLargeS > 0 ? exportS / readLargeS : 0.0, total);
    return 0;
}
