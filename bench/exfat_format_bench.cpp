// Raw exFAT format of a sparse image against mkfs.exfat of the same image, in the same run.
//   exfat_format_bench [--dir DIR] [--gib N] [--rounds N]
// Each round recreates the sparse image, then times the library's writer (the export and its
// job to the end) and mkfs.exfat over the same image. Prints a table and one JSON line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "diskprep/format_context.h"
#include "dravo/dravo.h"
#include "platform/plat.h"
#include "platform/zul.h"

namespace {

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

bool remake(const std::string& image, unsigned gib) {
    std::remove(image.c_str());
    return std::system(("truncate -s " + std::to_string(gib) + "G '" + image + "'").c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "/tmp";
    unsigned gib = 64;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--dir") dir = argv[i + 1];
        else if (a == "--gib") gib = unsigned(std::atoi(argv[i + 1]));
        else if (a == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    }
    if (std::system("command -v mkfs.exfat >/dev/null 2>&1") != 0) {
        std::fprintf(stderr, "exfat_format_bench: mkfs.exfat is needed for the baseline, skipped\n");
        return 0;
    }
    std::system(("mkdir -p '" + dir + "/mnt'").c_str());
    const std::string image = dir + "/exfat-bench.img";
    if (!plat_set_drive_map(("B=" + dir + "/mnt,raw=" + image).c_str())) {
        std::fprintf(stderr, "exfat_format_bench: cannot map the image\n");
        return 1;
    }
    std::vector<double> ours, theirs;
    for (int r = 0; r < rounds; ++r) {
        if (!remake(image, gib)) return 1;
        const double t0 = now_ms();
        if (DRAVO_FormatDiskByFAT64("B:", 0, "B:") != DRAVO_DISK_DONE) {
            std::fprintf(stderr, "exfat_format_bench: format refused\n");
            return 1;
        }
        // Polled without sleeping: the job takes milliseconds, a sleep would dominate the figure.
        while (DRAVO_GetFormatProgress("B:") != 100 || format_job_running("B:")) std::this_thread::yield();
        ours.push_back(now_ms() - t0);
        if (std::system(("fsck.exfat -n '" + image + "' >/dev/null 2>&1").c_str()) != 0) {
            std::fprintf(stderr, "exfat_format_bench: fsck.exfat refused the written volume\n");
            return 1;
        }
        if (!remake(image, gib)) return 1;
        const double t1 = now_ms();
        if (std::system(("mkfs.exfat '" + image + "' >/dev/null 2>&1").c_str()) != 0) return 1;
        theirs.push_back(now_ms() - t1);
    }
    std::remove(image.c_str());
    const double a = median(ours), b = median(theirs);
    std::printf("exFAT format benchmark: %u GiB sparse image on %s, %d rounds (medians)\n", gib, dir.c_str(), rounds);
    std::printf("%-34s %12s %10s\n", "what", "total ms", "ratio");
    std::printf("%-34s %12.2f %10s\n", "DRAVO_FormatDiskByFAT64", a, "1.00");
    std::printf("%-34s %12.2f %10.2f\n", "mkfs.exfat, same image", b, b > 0 ? a / b : 0.0);
    std::printf("{\"bench\":\"exfat_format\",\"gib\":%u,\"rounds\":%d,\"format_ms\":%.3f,\"mkfs_ms\":%.3f,"
                "\"format_vs_mkfs\":%.3f}\n",
                gib, rounds, a, b, b > 0 ? a / b : 0.0);
    return 0;
}
