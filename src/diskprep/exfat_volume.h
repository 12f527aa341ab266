// Sector access to a raw volume with page-aligned buffers, and the cluster allocator of one
// exFAT writer job.
#pragma once

#include <cstdint>
#include <cstring>

#include "catalogue/aligned_read.h"
#include "diskprep/exfat_layout.h"
#include "platform/zul.h"

// Clears a page buffer.
inline void zero_buffer(PageBuffer* b) {
    if (b && b->get()) std::memset(b->get(), 0, b->size());
}

// A raw volume handle; every transfer is whole sectors at a byte offset and is checked.
class ExfatVolume {
public:
    ExfatVolume(ZUL_FILE h, uint32_t bytesPerSector) : h_(h), sector_(bytesPerSector) {}
    ZUL_FILE handle() const { return h_; }
    uint32_t sector_size() const { return sector_; }
    // len is rounded up to whole sectors; the buffer must hold that much.
    bool write_at(uint64_t offset, const void* buf, uint64_t len);
    bool read_at(uint64_t offset, void* buf, uint64_t len);
    // Writes zeros over [offset, offset + len), from a zeroed buffer of zeroLen bytes.
    bool zero_range(uint64_t offset, uint64_t len, const uint8_t* zeros, uint32_t zeroLen);
    bool flush();

private:
    uint64_t round_up(uint64_t len) const { return (len + sector_ - 1) / sector_ * sector_; }
    ZUL_FILE h_;
    uint32_t sector_;
};

// Hands out clusters strictly in increasing order from the first free bit of the allocation
// bitmap, so that every allocation is one contiguous run. It keeps one window of the on-disk
// bitmap in memory, writes a changed window back before it moves to the next one, and writes
// the last one back on release. One allocator belongs to one job and one volume.
class CClusterBitmap {
public:
    CClusterBitmap(ExfatVolume* volume, const EXFAT_LAYOUT& layout, uint32_t windowBytes = EXFAT_CLUSTER_BYTES);
    ~CClusterBitmap();
    CClusterBitmap(const CClusterBitmap&) = delete;
    CClusterBitmap& operator=(const CClusterBitmap&) = delete;

    // Reads the first window and finds the first free cluster. False on a read failure or a
    // full bitmap buffer allocation failure.
    bool init();
    // First cluster of a run of n clusters, marked used; n = 0 gives the next free cluster
    // without marking it. 0 when the volume has no such run left or the bitmap cannot be read
    // or written.
    uint32_t alloc(uint32_t n);
    // Writes the window back when it changed. False when that write fails.
    bool release();
    bool changed() const { return everChanged_; }
    uint32_t next_free() const { return next_; }

private:
    bool load_window(uint32_t window);
    bool store_window();
    uint64_t window_disk_bytes(uint32_t window) const;

    ExfatVolume* volume_;
    EXFAT_LAYOUT layout_;
    uint32_t windowBytes_;
    PageBuffer* buf_ = nullptr;
    uint32_t window_ = UINT32_MAX;
    bool dirty_ = false;
    bool everChanged_ = false;
    uint32_t next_ = 0;  // first free cluster (0 before init)
};
