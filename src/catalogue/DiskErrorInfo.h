// One entry of the disk-health set: a disk that failed, when, and how.
#pragma once

#include <cstdint>

enum : uint32_t {
    DISK_ERR_DRIVE_TYPE = 1,     // drive type neither fixed nor remote
    DISK_ERR_NO_RECORD_DIR = 2,  // record directory missing
    DISK_ERR_ACCESS_OPEN = 3,    // the probe file cannot be opened
    DISK_ERR_WRITE = 4,          // the probe file or an index file cannot be written
    DISK_ERR_SEG_READ = 5,       // a segment block cannot be read from an index file
};

struct DISK_ERROR_INFO {
    char disk[260];   // disk text, NUL-terminated
    uint32_t time;    // seconds (low 32 bits) when the error was met
    uint32_t kind;    // DISK_ERR_*
    uint32_t reserved;
};

// A zeroed record for disk with the current time and the given kind.
DISK_ERROR_INFO make_disk_error_info(const char* disk, uint32_t kind);
