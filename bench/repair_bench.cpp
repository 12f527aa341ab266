// Repair and conversion benchmark, on a package of 4000 record files (index copies of 78 MiB):
//  - restoring a torn index copy from its partner (write to a temporary file, flush, check,
//    move over), against a plain copy of the same bytes and a copy followed by a flush;
//  - converting both index copies of an older-layout package and renaming its record files,
//    against copying the same index bytes with a flush and renaming the same files.
// Medians of --rounds runs, measured in the same run on the same directory.
//
//   repair_bench [--dir DIR] [--files N] [--rounds R]     (Linux: DIR is mapped as drive B:)
//   repair_bench --drive X: [--files N] [--rounds R]      (Windows: a scratch drive)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/storage_layout.h"
#include "diskprep/index_repair.h"
#include "diskprep/legacy_layout.h"
#include "dravo/dravo.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "util/path_util.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kChunk = 1u << 20;

struct Options {
    std::string dir;
    std::string disk;
    uint32_t files = 4000;
    int rounds = 3;
};

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", a.c_str());
            return false;
        }
        const char* v = argv[++i];
        if (a == "--dir")
            o->dir = v;
        else if (a == "--drive")
            o->disk = v;
        else if (a == "--files")
            o->files = uint32_t(std::atoi(v));
        else if (a == "--rounds")
            o->rounds = std::atoi(v);
        else {
            std::fprintf(stderr, "usage: repair_bench [--dir DIR | --drive X:] [--files N] [--rounds R]\n");
            return false;
        }
    }
    return o->files > 0 && o->files <= FILES_PER_PACKAGE && o->rounds > 0;
}

// Writes len bytes of a repeating pattern after the bytes already in the file.
bool append_pattern(ZUL_FILE h, uint64_t len, uint8_t seed) {
    std::vector<char> buf(kChunk);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = char((i * 31 + seed) & 0xFF);
    while (len > 0) {
        const uint32_t n = len < kChunk ? uint32_t(len) : kChunk;
        uint32_t done = 0;
        if (ZUL_WriteFile(h, buf.data(), n, &done) != 0 || done != n) return false;
        len -= n;
    }
    return true;
}

// An index file of the current (or the older) layout whose every byte was written.
bool write_index(const std::string& path, uint32_t files, bool legacy) {
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC, 0);
    if (h == ZUL_INVALID_FILE) return false;
    FILE_IDX_HEADER hdr;
    init_file_idx_header(&hdr, files);
    uint32_t done = 0;
    bool ok = ZUL_WriteFile(h, &hdr, sizeof(hdr), &done) == 0 && done == sizeof(hdr);
    const uint64_t records = uint64_t(files) * (legacy ? sizeof(FILE_IDX_RECORD_42) : sizeof(FILE_IDX_RECORD));
    ok = ok && append_pattern(h, records, 1) &&
         append_pattern(h, uint64_t(files) * MAX_SEGMENTS_PER_FILE * sizeof(SEGMENT_IDX_RECORD), 2) &&
         ZUL_FileFlush(h) == 0;
    ZUL_CloseFile(h);
    return ok;
}

// Copies a file with the runtime's own copy (no flush), the plainest baseline.
bool plain_copy(const std::string& from, const std::string& to) {
    ZUL_DeleteFile(to.c_str());
    return ZUL_CopyFile(from.c_str(), to.c_str(), 0) == 0;
}

// Copies a file through the runtime in 1 MiB pieces and flushes it.
bool flushed_copy(const std::string& from, const std::string& to) {
    ZUL_FILE in = ZUL_OpenFile(from.c_str(), ZUL_READ, 0);
    ZUL_FILE out = ZUL_OpenFile(to.c_str(), ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC, 0);
    bool ok = in != ZUL_INVALID_FILE && out != ZUL_INVALID_FILE;
    std::vector<char> buf(kChunk);
    while (ok) {
        uint32_t got = 0;
        if (ZUL_ReadFile(in, buf.data(), kChunk, &got) != 0) ok = false;
        if (!ok || got == 0) break;
        uint32_t done = 0;
        ok = ZUL_WriteFile(out, buf.data(), got, &done) == 0 && done == got;
    }
    ok = ok && ZUL_FileFlush(out) == 0;
    if (in != ZUL_INVALID_FILE) ZUL_CloseFile(in);
    if (out != ZUL_INVALID_FILE) ZUL_CloseFile(out);
    return ok;
}

bool tear(const std::string& index) {
    ZUL_FILE h = ZUL_OpenFile(index.c_str(), ZUL_WRITE, 0);
    if (h == ZUL_INVALID_FILE) return false;
    const uint64_t seq = 9;
    uint32_t done = 0;
    const bool ok = ZUL_WriteFile(h, &seq, sizeof(seq), &done) == 0 && done == sizeof(seq);
    ZUL_CloseFile(h);
    return ok;
}

std::string legacy_name(const std::string& dir, uint32_t j) {
    char name[32];
    std::snprintf(name, sizeof(name), "/Rec%05u.mp4", j);
    return dir + name;
}

// An older-layout disk of one package: both index copies and empty record files.
bool make_legacy_disk(const Options& o) {
    remove_dir_recursive(o.disk + "/KELDA_RECORD_FILE");
    const std::string dir = o.disk + "/_NVR_DIR_/Package000";
    if (!make_dir_recursive(dir)) return false;
    if (!write_index(index_file_path(dir, false), o.files, true) || !write_index(index_file_path(dir, true), o.files, true))
        return false;
    for (uint32_t j = 0; j < o.files; ++j) {
        ZUL_FILE h = ZUL_OpenFile(legacy_name(dir, j).c_str(), ZUL_WRITE | ZUL_CREATE, 0);
        if (h == ZUL_INVALID_FILE) return false;
        ZUL_CloseFile(h);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) return 2;
#if defined(_WIN32)
    if (o.disk.empty()) {
        std::fprintf(stderr, "repair_bench: --drive X: (a scratch drive) is needed on Windows\n");
        return 2;
    }
#else
    if (o.disk.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        if (o.dir.empty()) o.dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/dravo-repair-bench";
        if (!make_dir_recursive(o.dir) || !plat_set_drive('B', o.dir, "")) {
            std::fprintf(stderr, "repair_bench: cannot map %s as drive B:\n", o.dir.c_str());
            return 1;
        }
        o.disk = "B:";
    }
#endif
    const std::string pkg = o.disk + "/bench-package";
    if (!make_dir_recursive(pkg)) return 1;
    const std::string idx0 = index_file_path(pkg, false), idx1 = index_file_path(pkg, true);
    if (!write_index(idx0, o.files, false) || !plain_copy(idx0, idx1)) {
        std::fprintf(stderr, "repair_bench: cannot lay the package out\n");
        return 1;
    }
    const uint64_t indexBytes = index_file_size(o.files);

    std::vector<double> restore, copy, copyFlush, convert, convertBase;
    for (int r = 0; r < o.rounds; ++r) {
        uint32_t n = 0;
        if (!tear(idx1)) return 1;
        Clock::time_point t0 = Clock::now();
        const int rc = repair_index_copies(pkg, &n);
        restore.push_back(ms_since(t0));
        if (rc != 1 || n != o.files) {
            std::fprintf(stderr, "repair_bench: restore returned %d\n", rc);
            return 1;
        }
        t0 = Clock::now();
        if (!plain_copy(idx0, pkg + "/copy.bin")) return 1;
        copy.push_back(ms_since(t0));
        t0 = Clock::now();
        if (!flushed_copy(idx0, pkg + "/copy.bin")) return 1;
        copyFlush.push_back(ms_since(t0));
        ZUL_DeleteFile((pkg + "/copy.bin").c_str());

        if (!make_legacy_disk(o)) {
            std::fprintf(stderr, "repair_bench: cannot lay the older layout out\n");
            return 1;
        }
        t0 = Clock::now();
        const int cr = DRAVO_Convert42IndexAndDir(o.disk.c_str());
        convert.push_back(ms_since(t0));
        if (cr != 1) {
            std::fprintf(stderr, "repair_bench: conversion returned %d\n", cr);
            return 1;
        }
        // Baseline: the same index bytes copied with a flush, the same files renamed.
        const std::string dir = o.disk + "/KELDA_RECORD_FILE/Package000";
        t0 = Clock::now();
        bool ok = flushed_copy(index_file_path(dir, false), dir + "/copy0.bin") &&
                  flushed_copy(index_file_path(dir, true), dir + "/copy1.bin");
        for (uint32_t j = 0; ok && j < o.files; ++j)
            ok = ZUL_RenameFile(record_file_path(dir, j).c_str(), legacy_name(dir, j).c_str()) == 0;
        convertBase.push_back(ms_since(t0));
        if (!ok) return 1;
    }
    remove_dir_recursive(o.disk + "/KELDA_RECORD_FILE");
    remove_dir_recursive(pkg);
#if !defined(_WIN32)
    if (o.disk == "B:") {
        plat_set_drive('B', "", "");
        plat_remove_dir(o.dir.c_str());
    }
#endif

    const double rs = median(restore), cp = median(copy), cf = median(copyFlush);
    const double cv = median(convert), cb = median(convertBase);
    std::printf("repair benchmark: a package of %u files (index copies of %.1f MiB) on %s, %d rounds (medians)\n",
                o.files, double(indexBytes) / double(1 << 20), o.disk.c_str(), o.rounds);
    std::printf("%-52s %10s %8s\n", "what", "ms", "ratio");
    std::printf("%-52s %10.2f %8s\n", "restore a torn index copy", rs, "1.00");
    std::printf("%-52s %10.2f %8.2f\n", "  plain copy of the same bytes", cp, cp > 0 ? rs / cp : 0.0);
    std::printf("%-52s %10.2f %8.2f\n", "  copy of the same bytes and a flush", cf, cf > 0 ? rs / cf : 0.0);
    std::printf("%-52s %10.2f %8s\n", "convert the package (both copies, record files)", cv, "1.00");
    std::printf("%-52s %10.2f %8.2f\n", "  flushed copies of both index files and renames", cb, cb > 0 ? cv / cb : 0.0);
    std::printf(
        "{\"bench\":\"repair\",\"files\":%u,\"rounds\":%d,\"restore_ms\":%.3f,\"copy_ms\":%.3f,\"copy_flush_ms\":%.3f,"
        "\"convert_ms\":%.3f,\"convert_baseline_ms\":%.3f}\n",
        o.files, o.rounds, rs, cp, cf, cv, cb);
    return 0;
}
