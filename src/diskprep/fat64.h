// The raw exFAT writer: lays a whole partition out as an exFAT volume that holds only the
// record tree, every file one contiguous cluster run. In repair mode it rebuilds the file
// system structures over an existing tree at the same positions and leaves the contents of
// record and index files where they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "diskprep/exfat_layout.h"

struct FormatCtx;

// What one writer run works on: the disk and the progress, cancel and size figures of the
// job's context (a format context, or a fix context in repair mode).
struct FAT64_JOB {
    std::string disk;  // disk text, "D:"
    bool repair = false;
    std::atomic<double>* progress = nullptr;
    std::atomic<bool>* cancel = nullptr;
    std::atomic<uint64_t>* allocatedMb = nullptr;  // may be null
    // Set by the writer: where no driver mounts the volume again between the steps, the writer
    // wrote the description file itself and, in repair mode, repaired each package's index
    // copies on the volume (restoring a damaged copy from its sound partner).
    bool rawCatalogue = false;
    uint32_t copiesRestored = 0;
    uint32_t packagesFailed = 0;  // packages whose two index copies were both damaged
    int32_t firstFailedPackage = -1;
    bool refused = false;       // repair: the volume carries no record layout; nothing was written
    uint64_t layoutMb = 0;      // repair: the size the kept layout covers
    uint64_t deviceMb = 0;      // repair: the size of the device
    bool bootVerified = false;  // both boot regions read back as written
    uint32_t bootChecksum = 0;
};

bool FormatFat64FS(FAT64_JOB& job);
bool FormatFat64FS(FormatCtx* ctx);

// Detached worker of a raw exFAT format; its argument is the FormatCtx.
unsigned int FormatThreadProcByFAT64(void* arg);
// Detached worker of an exFAT fix; its argument is the disk's FixContext.
unsigned int FixDiskThreadProcByFAT64(void* arg);

// Where the writer looks for "BootCode.dat" and "UpCase.dat": beside the host executable,
// then beside the library. Empty when neither directory holds the file.
std::string fat64_data_file(const char* name);
