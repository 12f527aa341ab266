// What the recording benchmarks share: the camera stream every camera sends, a start gate for
// the camera threads, and the pre-allocation of the ranges a run writes on a sparse layout.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "bench_util.h"
#include "catalogue/storage_layout.h"
#include "platform/plat.h"
#include "support/ps_stream_gen.h"

namespace bench {

// The frames every camera sends, in GOP order (one I-frame, then P-frames).
struct Stream {
    std::string header;
    std::vector<std::string> gop;
};

inline Stream make_stream() {
    Stream s;
    s.header = psgen::PsStreamGen::stream_header(kHeaderLen);
    psgen::PsStreamGen gen(77, kFps);
    s.gop.push_back(gen.iframe(kIFrame));
    for (uint32_t i = 1; i < kGop; ++i) s.gop.push_back(gen.pframe(kFrame));
    return s;
}

// Waits until every thread is ready, then lets them go together.
struct StartGate {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    void arrive_and_wait() {
        ready++;
        while (!go.load()) std::this_thread::yield();
    }
};

// The formatter pre-allocates every record file; a sparse layout gets only the ranges a run
// writes (video from the start, the tables below 0x0FD00000), so that many 256 MiB files need
// not fit on the scratch disk.
inline void preallocate_written_ranges(const std::string& disk, uint32_t files, uint64_t videoBytes) {
#if defined(_WIN32)
    (void)disk;
    (void)files;
    (void)videoBytes;
#else
    constexpr uint64_t kMiB = 1ull << 20;
    const std::string pkg = package_dir(disk, 0);
    for (uint32_t j = 0; j < files; ++j) {
        const std::string native = plat_native_path(record_file_path(pkg, j).c_str());
        const int fd = ::open(native.c_str(), O_RDWR);
        if (fd < 0) continue;
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(videoBytes)) != 0 ||
            ::fallocate(fd, FALLOC_FL_KEEP_SIZE, off_t(0x0FD00000 - 16 * kMiB), off_t(20 * kMiB)) != 0)
            std::fprintf(stderr, "fallocate %s failed\n", native.c_str());
        ::close(fd);
    }
#endif
}

}  // namespace bench
