// Index update benchmark: the cost of one write-management index update, queued (what a
// recording thread pays: a 20576-byte copy, a queue insertion and the in-memory update) and
// written (until the index thread has put the entry into both index files and released the
// waiter), set against the catalogue writing the same entry itself in the same run on the
// same disk (the synchronous path every caller would otherwise pay) and against plain writes
// of the same bytes to two files.
//
// Usage: idx_update_bench [scratch directory (Linux) | drive text such as "Q:" (Windows)]
// Prints a table and one JSON line.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/catalogue_fixture.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "record/IdxBufferManage.h"
#include "record/ValidFilesManagement.h"
#include "util/path_util.h"

namespace {

constexpr uint32_t FILES = 512;  // below the queue size, so merging never needs a spare request
constexpr uint16_t SEGS = 64;  // a file some way into its recording
constexpr int OPS = 4000;

double now_us() {
    using namespace std::chrono;
    return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

struct Figure {
    double wallUs;  // per operation
    double cpuUs;   // per operation
};

Figure per_op(int ops, const std::function<bool()>& fn, bool* ok) {
    std::clock_t c0 = std::clock();
    double t0 = now_us();
    *ok = fn() && *ok;
    double wall = now_us() - t0;
    double cpu = 1e6 * double(std::clock() - c0) / CLOCKS_PER_SEC;
    return {wall / ops, cpu / ops};
}

// Median of the wall figures of reps runs (with the CPU figure of that run).
Figure median(int reps, int ops, const std::function<bool()>& fn, bool* ok) {
    std::vector<Figure> v;
    for (int i = 0; i < reps; ++i) v.push_back(per_op(ops, fn, ok));
    std::sort(v.begin(), v.end(), [](const Figure& a, const Figure& b) { return a.wallUs < b.wallUs; });
    return v[v.size() / 2];
}

// Header, record and segments of one entry into one file, as the index layer lays them out.
bool plain_entry_write(ZUL_FILE h, uint32_t fileNo, const IDX_RECORD& rec, const FILE_IDX_HEADER& hdr) {
    auto at = [&](uint64_t off, const void* p, uint32_t n) {
        int64_t pos = 0;
        uint32_t done = 0;
        return ZUL_FileSeek(h, int64_t(off), 0, &pos) == 0 && ZUL_WriteFile(h, p, n, &done) == 0 && done == n;
    };
    return at(0, &hdr, sizeof(hdr)) && at(file_record_offset(fileNo), &rec.fileRec, sizeof(rec.fileRec)) &&
           at(segment_block_offset(FILES, fileNo), rec.segRec, SEGS * uint32_t(sizeof(SEGMENT_IDX_RECORD))) &&
           at(0, &hdr, sizeof(hdr));
}

}  // namespace

int main(int argc, char** argv) {
    zullog_set_level(ZUL_LOG_ERROR);
    std::string disk, scratch;
    const std::string arg = argc > 1 ? argv[1] : "";
    if (arg.size() == 2 && arg[1] == ':') {
        disk = arg;
    } else {
        const char* tmp = std::getenv("TMPDIR");
        scratch = !arg.empty() ? arg : std::string(tmp && *tmp ? tmp : "/tmp") + "/dravo-idx-update-bench";
        if (!make_dir_recursive(scratch) || !plat_set_drive('B', scratch, "")) {
            std::fprintf(stderr, "cannot use %s as the bench disk (give a drive text on Windows)\n", scratch.c_str());
            return 2;
        }
        disk = "B:";
    }
    catfix::DiskLayout layout;
    layout.fileCounts = {FILES};
    if (!catfix::lay_out_disk(disk, layout)) {
        std::fprintf(stderr, "layout failed on %s\n", disk.c_str());
        return 1;
    }
    catfix::Params params({disk});
    params.p.maxRecordTasks = 256;
    CDravoRuntimeHelper rt;
    if (!catfix::load(rt, params)) {
        std::fprintf(stderr, "catalogue load failed\n");
        return 1;
    }
    const std::string pkg = package_dir(disk, 0);
    std::vector<IDX_RECORD> recs(FILES);
    for (uint32_t f = 0; f < FILES; ++f) recs[f] = catfix::make_idx_record(f, "BENCH", SEGS, f);

    CValidFilesManagement vf;
    CIdxBufferManage q;
    if (vf.Init(&rt, 0, 0, 0) != 1 || !q.Initialize(4 * params.p.maxRecordTasks, &rt, &vf) ||
        !q.StartWriteIndexThread()) {
        std::fprintf(stderr, "start failed\n");
        return 1;
    }
    bool ok = true;
    uint32_t next = 0;
    auto file = [&] { return next++ % FILES; };

    // Queued: the caller's side only; a flush at the end keeps the queue from filling.
    Figure queued = median(5, OPS, [&] {
        bool good = true;
        for (int i = 0; i < OPS; ++i) {
            uint32_t f = file();
            good = q.UpdateOneRecFileIdx(pkg, f, &recs[f], nullptr, ZUL_FALSE) && good;
        }
        uint32_t f = file();
        return q.FlushOneRecFileIdx(pkg, f, &recs[f]) && good;
    }, &ok);
    // Queued and written: one update at a time, each waited for.
    Figure written = median(5, OPS / 4, [&] {
        bool good = true;
        for (int i = 0; i < OPS / 4; ++i) {
            uint32_t f = file();
            good = q.FlushOneRecFileIdx(pkg, f, &recs[f]) && good;
        }
        return good;
    }, &ok);
    q.Release();
    vf.Release();

    // The catalogue writing both copies itself on the caller's thread.
    Figure direct = median(5, OPS / 4, [&] {
        bool good = true;
        for (int i = 0; i < OPS / 4; ++i) {
            uint32_t f = file();
            good = rt.UpdateOneRecFileIdx(pkg, f, &recs[f], ZUL_FALSE) && rt.UpdateOneRecFileIdx(pkg, f, &recs[f], ZUL_TRUE) && good;
        }
        return good;
    }, &ok);
    catfix::unload(rt);

    // Plain writes of the same bytes to the two index files.
    ZUL_FILE h0 = ZUL_OpenFile(index_file_path(pkg, false).c_str(), ZUL_WRITE, 0);
    ZUL_FILE h1 = ZUL_OpenFile(index_file_path(pkg, true).c_str(), ZUL_WRITE, 0);
    FILE_IDX_HEADER hdr;
    init_file_idx_header(&hdr, FILES);
    Figure plain = median(5, OPS / 4, [&] {
        bool good = h0 != ZUL_INVALID_FILE && h1 != ZUL_INVALID_FILE;
        for (int i = 0; i < OPS / 4 && good; ++i) {
            uint32_t f = file();
            good = plain_entry_write(h0, f, recs[f], hdr) && plain_entry_write(h1, f, recs[f], hdr);
        }
        return good;
    }, &ok);
    if (h0 != ZUL_INVALID_FILE) ZUL_CloseFile(h0);
    if (h1 != ZUL_INVALID_FILE) ZUL_CloseFile(h1);
    if (!ok) {
        std::fprintf(stderr, "an operation failed\n");
        return 1;
    }

    std::printf("\nindex update of one record file (%u segments), per operation, median of 5 runs\n", unsigned(SEGS));
    std::printf("%-44s %10s %10s %12s\n", "path", "wall us", "cpu us", "vs plain");
    auto row = [&](const char* what, const Figure& f) {
        std::printf("%-44s %10.2f %10.2f %11.2fx\n", what, f.wallUs, f.cpuUs, f.wallUs / plain.wallUs);
    };
    row("queued (caller's cost)", queued);
    row("queued and written (flush waits)", written);
    row("catalogue writes itself (synchronous)", direct);
    row("plain writes of the same bytes", plain);
    std::printf(
        "{\"bench\":\"idx_update\",\"segments\":%u,\"queued_us\":%.3f,\"queued_cpu_us\":%.3f,\"written_us\":%.3f,"
        "\"written_cpu_us\":%.3f,\"direct_us\":%.3f,\"plain_us\":%.3f,\"queued_vs_direct\":%.4f,"
        "\"written_vs_plain\":%.4f}\n",
        unsigned(SEGS), queued.wallUs, queued.cpuUs, written.wallUs, written.cpuUs, direct.wallUs, plain.wallUs,
        queued.wallUs / direct.wallUs, written.wallUs / plain.wallUs);
    if (!scratch.empty()) remove_dir_recursive(scratch);
    return 0;
}
