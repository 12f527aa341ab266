// Record files of a hand-made benchmark layout: the layout makes them sparse, so that many
// 256 MiB files need not fit on the scratch disk; the ranges a run writes are allocated ahead,
// as a format would have them, so that the writes do not pay for block allocation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "catalogue/storage_layout.h"
#include "platform/plat.h"

namespace bench {

// Allocates [0, videoBytes) and the 20 MiB around the start of the smart-data table (the top
// of the source region and the tables) of the first `files` record files of package 0; without
// smart data only the first MiB of the I-frame table besides the video.
inline void preallocate_written_ranges(const std::string& disk, uint32_t files, uint64_t videoBytes,
                                       bool smartData = true) {
#if defined(_WIN32)
    (void)disk;
    (void)files;
    (void)videoBytes;
    (void)smartData;
#else
    constexpr uint64_t kMiB = 1ull << 20;
    const std::string pkg = package_dir(disk, 0);
    for (uint32_t j = 0; j < files; ++j) {
        const std::string native = plat_native_path(record_file_path(pkg, j).c_str());
        const int fd = ::open(native.c_str(), O_RDWR);
        if (fd < 0) continue;
        const off_t tablesAt = smartData ? off_t(0x0FD00000 - 16 * kMiB) : off_t(0x0FE00000);
        const off_t tablesLen = smartData ? off_t(20 * kMiB) : off_t(kMiB);
        if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(videoBytes)) != 0 ||
            ::fallocate(fd, FALLOC_FL_KEEP_SIZE, tablesAt, tablesLen) != 0)
            std::fprintf(stderr, "fallocate %s failed\n", native.c_str());
        ::close(fd);
    }
#endif
}

}  // namespace bench
