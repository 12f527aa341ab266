// Catalogue benchmark: the load steps (service parameters, package discovery, index handles,
// index reads, division by quota, formatted space) and the unload of one disk with 1, 10 and
// 100 full packages, and GetAllFileIndexList / CheckRecDataExist over 100 packages. Each figure
// is set against plain sequential reads of the same index bytes in the same run, on the same
// disk, with the page cache in the same (warm) state.
//
// Usage: catalogue_bench [scratch directory (Linux) | drive text such as "Q:" (Windows)]
// Prints a table and one JSON line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/aligned_read.h"
#include "catalogue/catalogue_fixture.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/path_util.h"

namespace {

constexpr uint32_t FILES = FILES_PER_PACKAGE;
constexpr uint32_t CAMERAS = 64;

struct Sample {
    double wallMs;
    double cpuMs;
};

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Median wall time (and the CPU time of that run) over reps runs.
Sample measure(int reps, const std::function<void()>& fn) {
    std::vector<Sample> s;
    for (int i = 0; i < reps; ++i) {
        std::clock_t c0 = std::clock();
        double t0 = now_ms();
        fn();
        s.push_back({now_ms() - t0, 1000.0 * double(std::clock() - c0) / CLOCKS_PER_SEC});
    }
    std::sort(s.begin(), s.end(), [](const Sample& a, const Sample& b) { return a.wallMs < b.wallMs; });
    return s[s.size() / 2];
}

bool set_package_count(const std::string& disk, uint32_t n) {
    ALLOC_HEADER h{};
    if (!catfix::read_bytes(alloc_file_path(disk), 0, &h, sizeof(h))) return false;
    h.uPackageCount = n;
    return catfix::write_bytes(alloc_file_path(disk), 0, &h, sizeof(h));
}

// Fills every record of a package with camera data: file j of package p belongs to camera
// (p * FILES + j) % CAMERAS and covers one 600-second slot of that camera's timeline.
bool fill_records(const std::string& disk, uint32_t pkgNo) {
    std::vector<FILE_IDX_RECORD> recs(FILES);
    for (uint32_t j = 0; j < FILES; ++j) {
        const uint32_t global = pkgNo * FILES + j;
        char cam[32];
        std::snprintf(cam, sizeof cam, "camera%02u", global % CAMERAS);
        const uint32_t slot = global / CAMERAS;
        recs[j] = catfix::camera_record(j, cam, 1600000000u + slot * 600u, 1600000000u + slot * 600u + 590u, 12);
    }
    const std::string pkg = package_dir(disk, pkgNo);
    for (bool backup : {false, true})
        if (!catfix::write_bytes(index_file_path(pkg, backup), file_record_offset(0), recs.data(),
                                 FILES * uint32_t(sizeof(FILE_IDX_RECORD))))
            return false;
    return true;
}

// What the catalogue reads per package: the header window and the record window.
uint64_t catalogue_bytes_per_package(uint32_t sector) {
    ALIGNED_WINDOW h, r;
    aligned_window(0, sizeof(FILE_IDX_HEADER), sector, &h);
    aligned_window(sizeof(FILE_IDX_HEADER), FILES * uint32_t(sizeof(FILE_IDX_RECORD)), sector, &r);
    return uint64_t(h.length) + r.length;
}

// The baseline: open each package's Index00.bin, read the same byte count from its start in
// one plain read, close it.
bool plain_reads(const std::string& disk, uint32_t packages, uint64_t bytesPerPackage, std::vector<char>& buf) {
    for (uint32_t p = 0; p < packages; ++p) {
        const std::string path = index_file_path(package_dir(disk, p), false);
        ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ, 0);
        if (h == ZUL_INVALID_FILE) return false;
        uint32_t done = 0;
        int rc = ZUL_ReadFile(h, buf.data(), uint32_t(bytesPerPackage), &done);
        ZUL_CloseFile(h);
        if (rc != 0 || done != bytesPerPackage) return false;
    }
    return true;
}

// The same reads, each into freshly allocated page-aligned memory kept until the pass ends:
// what any loader that keeps the bytes pays for first touching its memory.
bool plain_reads_fresh(const std::string& disk, uint32_t packages, uint64_t bytesPerPackage) {
    std::vector<PageBuffer> kept(packages);
    for (uint32_t p = 0; p < packages; ++p) {
        if (!kept[p].allocate(size_t(bytesPerPackage))) return false;
        const std::string path = index_file_path(package_dir(disk, p), false);
        ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ, 0);
        if (h == ZUL_INVALID_FILE) return false;
        uint32_t done = 0;
        int rc = ZUL_ReadFile(h, kept[p].get(), uint32_t(bytesPerPackage), &done);
        ZUL_CloseFile(h);
        if (rc != 0 || done != bytesPerPackage) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    zullog_set_level(ZUL_LOG_ERROR + 1);  // the benchmarked miss logs at level 5 on every call
    std::string disk;
    std::string scratch;
    const std::string arg = argc > 1 ? argv[1] : "";
    if (arg.size() == 2 && arg[1] == ':') {
        disk = arg;
    } else {
        const char* tmp = std::getenv("TMPDIR");
        scratch = !arg.empty() ? arg : std::string(tmp && *tmp ? tmp : "/tmp") + "/dravo-catalogue-bench";
        if (!make_dir_recursive(scratch) || !plat_set_drive('B', scratch, "")) {
            std::fprintf(stderr, "cannot use %s as the bench disk (give a drive text on Windows)\n", scratch.c_str());
            return 2;
        }
        disk = "B:";
    }

    std::printf("laying out 100 packages of %u files (sparse index files) on %s ...\n", FILES,
                scratch.empty() ? disk.c_str() : scratch.c_str());
    catfix::DiskLayout layout;
    layout.fileCounts.assign(100, FILES);
    layout.sparse = true;
    if (!catfix::lay_out_disk(disk, layout)) {
        std::fprintf(stderr, "layout failed\n");
        return 1;
    }
    for (uint32_t p = 0; p < 100; ++p)
        if (!fill_records(disk, p)) {
            std::fprintf(stderr, "filling records failed\n");
            return 1;
        }

    const uint32_t sector = get_sector_size(disk);
    const uint64_t perPackage = catalogue_bytes_per_package(sector);
    std::vector<char> buf(static_cast<size_t>(perPackage));
    catfix::Params params({disk}, {{1, 70}, {2, 30}});

    struct Row {
        std::string what;
        uint32_t packages;
        Sample catalogue;
        Sample plain;
        Sample fresh;
    };
    std::vector<Row> rows;

    for (uint32_t n : {1u, 10u, 100u}) {
        if (!set_package_count(disk, n)) return 1;
        const int reps = n == 100 ? 7 : 21;
        bool ok = true;
        // One untimed pass of each warms the page cache for both.
        auto load_unload = [&] {
            CDravoRuntimeHelper rt;
            ok = ok && catfix::load(rt, params) && rt.GetPackageList().size() == n;
            catfix::unload(rt);
        };
        auto plain = [&] { ok = ok && plain_reads(disk, n, perPackage, buf); };
        auto fresh = [&] { ok = ok && plain_reads_fresh(disk, n, perPackage); };
        load_unload();
        plain();
        fresh();
        // Interleaved rounds so that both sides see the same machine load.
        std::vector<Sample> cs, ps, fs;
        for (int i = 0; i < reps; ++i) {
            cs.push_back(measure(1, load_unload));
            ps.push_back(measure(1, plain));
            fs.push_back(measure(1, fresh));
        }
        auto median = [](std::vector<Sample> v) {
            std::sort(v.begin(), v.end(), [](const Sample& a, const Sample& b) { return a.wallMs < b.wallMs; });
            return v[v.size() / 2];
        };
        if (!ok) {
            std::fprintf(stderr, "load of %u packages failed\n", n);
            return 1;
        }
        rows.push_back({"load+unload", n, median(cs), median(ps), median(fs)});
    }

    // Queries over the loaded 100-package catalogue.
    CDravoRuntimeHelper rt;
    if (!catfix::load(rt, params)) return 1;
    const uint64_t recordBytes = uint64_t(FILES) * sizeof(FILE_IDX_RECORD) * 100;
    size_t cameras = 0, ranges = 0;
    Sample list = measure(7, [&] {
        FILE_INDEX_RANGES m;
        rt.GetAllFileIndexList(&m);
        cameras = m.size();
        ranges = 0;
        for (auto& kv : m) ranges += kv.second.size();
    });
    int found = -1;
    // A day without data scans every record; that is the query's worst case.
    Sample check = measure(21, [&] { found = rt.CheckRecDataExist(1000, 2000); });
    catfix::unload(rt);
    Sample plain100 = rows.back().plain, fresh100 = rows.back().fresh;
    rows.push_back({"GetAllFileIndexList", 100, list, plain100, fresh100});
    rows.push_back({"CheckRecDataExist(miss)", 100, check, plain100, fresh100});

    std::printf("\nsector size %u, bytes read per package by the catalogue %llu (header window + record window)\n",
                sector, (unsigned long long)perPackage);
    std::printf("plain: same bytes read into one reused buffer; fresh: into new page-aligned memory per package\n");
    std::printf("%-24s %8s %10s %10s %10s %10s %8s %8s\n", "operation", "packages", "wall ms", "cpu ms", "plain ms",
                "fresh ms", "/plain", "/fresh");
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    for (const Row& r : rows)
        std::printf("%-24s %8u %10.3f %10.3f %10.3f %10.3f %8.2f %8.2f\n", r.what.c_str(), r.packages,
                    r.catalogue.wallMs, r.catalogue.cpuMs, r.plain.wallMs, r.fresh.wallMs,
                    ratio(r.catalogue.wallMs, r.plain.wallMs), ratio(r.catalogue.wallMs, r.fresh.wallMs));
    std::printf("GetAllFileIndexList: %zu cameras, %zu ranges over %u records (%.1f MB of records)\n", cameras, ranges,
                100 * FILES, double(recordBytes) / 1e6);
    std::printf("CheckRecDataExist(miss) result %d\n", found);

    std::printf("{\"bench\":\"catalogue\",\"sector\":%u,\"bytes_per_package\":%llu", sector,
                (unsigned long long)perPackage);
    for (const Row& r : rows) {
        std::string key = r.what == "load+unload" ? "load_" + std::to_string(r.packages)
                          : r.what == "GetAllFileIndexList" ? std::string("file_index_list_100")
                                                            : std::string("check_rec_miss_100");
        std::printf(",\"%s_ms\":%.3f,\"%s_cpu_ms\":%.3f,\"%s_plain_ms\":%.3f,\"%s_fresh_ms\":%.3f", key.c_str(),
                    r.catalogue.wallMs, key.c_str(), r.catalogue.cpuMs, key.c_str(), r.plain.wallMs, key.c_str(),
                    r.fresh.wallMs);
        std::printf(",\"%s_ratio_plain\":%.3f,\"%s_ratio_fresh\":%.3f", key.c_str(),
                    ratio(r.catalogue.wallMs, r.plain.wallMs), key.c_str(), ratio(r.catalogue.wallMs, r.fresh.wallMs));
    }
    std::printf("}\n");

    if (!scratch.empty()) {
        remove_dir_recursive(record_root_dir(disk));
        plat_set_drive('B', "", "");
        plat_remove_dir(scratch.c_str());
    }
    return 0;
}
