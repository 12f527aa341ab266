// Format benchmark: the time DRAVO_FormatDiskByNTFS needs to lay out a scratch drive of a given
// size (2 GiB by default: one package of 8 record files) and its cost per record file, next to
// the same number of 256 MiB files made by `fallocate -l 256M` and by the platform's pre-sizing
// alone, measured in the same run on the same directory.
//
//   format_bench [--dir DIR] [--mib N] [--rounds R]     (Linux: DIR is mapped as drive B:)
//   format_bench --drive X: [--mib N] [--rounds R]      (Windows: a scratch drive)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/storage_layout.h"
#include "diskprep/format_context.h"
#include "dravo/dravo.h"
#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "util/path_util.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string dir;
    std::string disk;
    uint64_t mib = 2048;
    int rounds = 5;
};

struct Sample {
    double wallMs = 0;
    double cpuMs = 0;
};

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double cpu_ms() { return 1000.0 * double(std::clock()) / CLOCKS_PER_SEC; }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<double> walls(const std::vector<Sample>& s) {
    std::vector<double> v;
    for (auto& x : s) v.push_back(x.wallMs);
    return v;
}

std::vector<double> cpus(const std::vector<Sample>& s) {
    std::vector<double> v;
    for (auto& x : s) v.push_back(x.cpuMs);
    return v;
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", name);
                return nullptr;
            }
            return argv[++i];
        };
        if (a == "--dir") {
            const char* v = next("--dir");
            if (!v) return false;
            o->dir = v;
        } else if (a == "--drive") {
            const char* v = next("--drive");
            if (!v) return false;
            o->disk = v;
        } else if (a == "--mib") {
            const char* v = next("--mib");
            if (!v) return false;
            o->mib = std::strtoull(v, nullptr, 10);
        } else if (a == "--rounds") {
            const char* v = next("--rounds");
            if (!v) return false;
            o->rounds = std::max(1, std::atoi(v));
        } else {
            std::fprintf(stderr,
                         "usage: format_bench [--dir DIR | --drive X:] [--mib N (default 2048)] [--rounds R (default 5)]\n");
            return false;
        }
    }
    if (o->mib <= 1024) {
        std::fprintf(stderr, "--mib must be above 1024 (a format needs more than 1 GiB)\n");
        return false;
    }
    return true;
}

// Times one format of the drive, the old tree removed beforehand (outside the timing).
bool time_format(const Options& o, Sample* out) {
    DRAVO_CancelFormatDisk(o.disk.c_str());  // removes what an earlier round made
    const double c0 = cpu_ms();
    const Clock::time_point t0 = Clock::now();
    if (DRAVO_FormatDiskByNTFS(o.disk.c_str(), 0, o.disk.c_str()) != 1) return false;
    // Short sleeps: the end is seen within 0.2 ms and the poller adds little CPU time.
    while (DRAVO_GetFormatProgress(o.disk.c_str()) != 100 || format_job_running(o.disk))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    out->wallMs = ms_since(t0);
    out->cpuMs = cpu_ms() - c0;
    return DRAVO_CheckDisk(o.disk.c_str()) == 2;
}

std::string scratch_file(const Options& o, uint32_t i) {
    return o.disk + "/bench-baseline/f" + std::to_string(i) + ".bin";
}

void clear_baseline(const Options& o) { remove_dir_recursive(o.disk + "/bench-baseline"); }

// Times n pre-sized 256 MiB files made through the platform layer (no index, no tree).
bool time_presize(const Options& o, uint32_t n, Sample* out) {
    clear_baseline(o);
    if (!make_dir_recursive(o.disk + "/bench-baseline")) return false;
    const double c0 = cpu_ms();
    const Clock::time_point t0 = Clock::now();
    for (uint32_t i = 0; i < n; ++i)
        if (!plat_create_presized_file(scratch_file(o, i).c_str(), REC_FILE_SIZE)) return false;
    out->wallMs = ms_since(t0);
    out->cpuMs = cpu_ms() - c0;
    clear_baseline(o);
    return true;
}

#if !defined(_WIN32)
// Times n runs of the fallocate command (a process each, as a shell script would do it).
bool time_fallocate_cmd(const Options& o, uint32_t n, Sample* out) {
    clear_baseline(o);
    if (!make_dir_recursive(o.disk + "/bench-baseline")) return false;
    // One shell running the n commands one after another.
    std::string cmd;
    for (uint32_t i = 0; i < n; ++i) {
        if (i) cmd += " && ";
        cmd += "fallocate -l 256M '" + plat_native_path(scratch_file(o, i).c_str()) + "'";
    }
    const Clock::time_point t0 = Clock::now();
    const int rc = std::system(cmd.c_str());
    out->wallMs = ms_since(t0);
    out->cpuMs = 0;  // spent in child processes
    clear_baseline(o);
    return rc == 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) return 2;
#if defined(_WIN32)
    if (o.disk.empty()) {
        std::fprintf(stderr, "format_bench: --drive X: (a scratch drive) is needed on Windows\n");
        return 2;
    }
#else
    if (o.disk.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        if (o.dir.empty()) o.dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/dravo-format-bench";
        if (!make_dir_recursive(o.dir) || !plat_set_drive('B', o.dir, "")) {
            std::fprintf(stderr, "format_bench: cannot map %s as drive B:\n", o.dir.c_str());
            return 1;
        }
        o.disk = "B:";
    }
#endif
    // The format sees exactly the wanted size as free space.
    fault_set_free_space(o.disk, o.mib << 20);
    const uint32_t files = uint32_t((o.mib << 20) / REC_FILE_SIZE);

    std::vector<Sample> fmt, pre, cmd;
    for (int r = 0; r < o.rounds; ++r) {
        Sample s;
        if (!time_format(o, &s)) {
            std::fprintf(stderr, "format_bench: format of %s failed\n", o.disk.c_str());
            return 1;
        }
        fmt.push_back(s);
        if (!time_presize(o, files, &s)) {
            std::fprintf(stderr, "format_bench: pre-sizing baseline failed\n");
            return 1;
        }
        pre.push_back(s);
#if !defined(_WIN32)
        if (time_fallocate_cmd(o, files, &s)) cmd.push_back(s);
#endif
    }
    DRAVO_CancelFormatDisk(o.disk.c_str());
#if !defined(_WIN32)
    if (o.disk == "B:") {
        plat_set_drive('B', "", "");
        plat_remove_dir(o.dir.c_str());
    }
#endif

    const double fmtMs = median(walls(fmt)), fmtCpu = median(cpus(fmt));
    const double preMs = median(walls(pre)), preCpu = median(cpus(pre));
    const double cmdMs = cmd.empty() ? 0 : median(walls(cmd));
    std::printf("format benchmark: %llu MiB on %s, %u record files, %d rounds (medians)\n",
                (unsigned long long)o.mib, o.disk.c_str(), files, o.rounds);
    std::printf("%-34s %12s %14s %12s %10s\n", "what", "total ms", "per file ms", "cpu ms", "ratio");
    std::printf("%-34s %12.2f %14.3f %12.2f %10s\n", "DRAVO_FormatDiskByNTFS", fmtMs, fmtMs / files, fmtCpu, "1.00");
    std::printf("%-34s %12.2f %14.3f %12.2f %10.2f\n", "platform pre-size, same files", preMs, preMs / files,
                preCpu, preMs > 0 ? fmtMs / preMs : 0.0);
    if (!cmd.empty()) {
        std::printf("%-34s %12.2f %14.3f %12s %10.2f\n", "fallocate -l 256M, same files", cmdMs, cmdMs / files, "-",
                    cmdMs > 0 ? fmtMs / cmdMs : 0.0);
    }
    std::printf(
        "{\"bench\":\"format\",\"mib\":%llu,\"files\":%u,\"rounds\":%d,\"format_ms\":%.3f,\"format_per_file_ms\":%.4f,"
        "\"format_cpu_ms\":%.3f,\"presize_ms\":%.3f,\"presize_per_file_ms\":%.4f,\"fallocate_cmd_ms\":%s,"
        "\"fallocate_cmd_per_file_ms\":%s,\"format_vs_presize\":%.3f,\"format_vs_fallocate_cmd\":%s}\n",
        (unsigned long long)o.mib, files, o.rounds, fmtMs, fmtMs / files, fmtCpu, preMs, preMs / files,
        cmd.empty() ? "null" : std::to_string(cmdMs).c_str(),
        cmd.empty() ? "null" : std::to_string(cmdMs / files).c_str(), preMs > 0 ? fmtMs / preMs : 0.0,
        cmd.empty() ? "null" : std::to_string(cmdMs > 0 ? fmtMs / cmdMs : 0.0).c_str());
    fault_reset();
    return 0;
}
