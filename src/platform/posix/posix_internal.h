// Shared pieces of the Linux backend: the file handle object, the thread's last error and the
// drive-map lookups.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/zul.h"

// What a ZUL_FILE points to on Linux.
struct PosixFile {
    std::string path;    // as given to the opener (fault rules and the journal match on it)
    std::string native;  // as the operating system names it
    int fd = -1;
    std::atomic<uint64_t> pos{0};  // the handle's file position
    bool direct = false;           // opened with O_DIRECT
    bool raw = false;              // a raw volume (block device or image)
    uint32_t rawSectorSize = 0;    // raw image files: the sector size the drive map gives
};

// The handle object behind h, or null for a null or invalid handle.
PosixFile* posix_file(ZUL_FILE h);
// Wraps an open descriptor in a handle; closes fd and returns ZUL_INVALID_FILE when out of memory.
ZUL_FILE posix_wrap_fd(int fd, const std::string& path, const std::string& native, bool direct, bool raw);

// Sets the calling thread's last error.
void posix_set_error(int err);
// Sets the last error from errno and returns -1.
int posix_fail_errno();

// Journals [offset, offset + len) and the size of f before a change, when the seam tracks f.
// False (with the last error set) when the old bytes cannot be read.
bool posix_journal_before_change(PosixFile* f, uint64_t offset, uint64_t len);
// Size of an open descriptor (block devices report their capacity). False on failure.
bool posix_fd_size(int fd, uint64_t* size);

// Drive-map entry of a letter (any case). False when unmapped.
bool posix_drive_entry(char letter, std::string* dir, std::string* raw);
// Sector size the drive map gives the raw image of a letter ("sector=N"); 0 when none.
uint32_t posix_drive_raw_sector(char letter);
// The drive letter of a "X:..." disk text (upper case), or 0 when path names no drive.
char posix_drive_letter(const char* path);
