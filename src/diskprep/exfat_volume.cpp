#include "diskprep/exfat_volume.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/plat.h"

bool ExfatVolume::write_at(uint64_t offset, const void* buf, uint64_t len) {
    int64_t pos = -1;
    if (ZUL_FileSeek(h_, int64_t(offset), 0, &pos) != 0 || pos != int64_t(offset)) return false;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    uint64_t left = round_up(len);
    while (left > 0) {
        const uint32_t chunk = uint32_t(std::min<uint64_t>(left, 1u << 30));
        uint32_t done = 0;
        if (ZUL_WriteFile(h_, p, chunk, &done) != 0 || done != chunk) return false;
        p += chunk;
        left -= chunk;
    }
    return true;
}

bool ExfatVolume::read_at(uint64_t offset, void* buf, uint64_t len) {
    int64_t pos = -1;
    if (ZUL_FileSeek(h_, int64_t(offset), 0, &pos) != 0 || pos != int64_t(offset)) return false;
    uint8_t* p = static_cast<uint8_t*>(buf);
    uint64_t left = round_up(len);
    while (left > 0) {
        const uint32_t chunk = uint32_t(std::min<uint64_t>(left, 1u << 30));
        uint32_t done = 0;
        if (ZUL_ReadFile(h_, p, chunk, &done) != 0 || done != chunk) return false;
        p += chunk;
        left -= chunk;
    }
    return true;
}

bool ExfatVolume::zero_range(uint64_t offset, uint64_t len, const uint8_t* zeros, uint32_t zeroLen) {
    while (len > 0) {
        const uint32_t chunk = uint32_t(std::min<uint64_t>(len, zeroLen));
        if (!write_at(offset, zeros, chunk)) return false;
        offset += chunk;
        len -= chunk;
    }
    return true;
}

bool ExfatVolume::flush() { return ZUL_FileFlush(h_) == 0; }

CClusterBitmap::CClusterBitmap(ExfatVolume* volume, const EXFAT_LAYOUT& layout, uint32_t windowBytes)
    : volume_(volume), layout_(layout), windowBytes_(windowBytes) {
    // A window is whole sectors and never larger than the bitmap's clusters.
    const uint32_t s = layout.bytesPerSector;
    windowBytes_ = std::max<uint32_t>(s, windowBytes_ / s * s);
}

CClusterBitmap::~CClusterBitmap() { delete buf_; }

uint64_t CClusterBitmap::window_disk_bytes(uint32_t window) const {
    const uint64_t start = uint64_t(window) * windowBytes_;
    const uint64_t total = layout_.bitmap_bytes();
    const uint64_t n = std::min<uint64_t>(windowBytes_, total - start);
    return (n + layout_.bytesPerSector - 1) / layout_.bytesPerSector * layout_.bytesPerSector;
}

bool CClusterBitmap::load_window(uint32_t window) {
    if (window == window_) return true;
    if (!store_window()) return false;
    const uint64_t start = uint64_t(window) * windowBytes_;
    if (start >= layout_.bitmap_bytes()) return false;
    zero_buffer(buf_);
    if (!volume_->read_at(layout_.cluster_byte(EXFAT_FIRST_CLUSTER) + start, buf_->get(), window_disk_bytes(window)))
        return false;
    window_ = window;
    return true;
}

bool CClusterBitmap::store_window() {
    if (!dirty_ || window_ == UINT32_MAX) return true;
    const uint64_t start = uint64_t(window_) * windowBytes_;
    if (!volume_->write_at(layout_.cluster_byte(EXFAT_FIRST_CLUSTER) + start, buf_->get(), window_disk_bytes(window_)))
        return false;
    dirty_ = false;
    return true;
}

bool CClusterBitmap::init() {
    if (!buf_) buf_ = new (std::nothrow) PageBuffer(windowBytes_);
    if (!buf_ || !buf_->get()) return false;
    const uint64_t bitsPerWindow = uint64_t(windowBytes_) * 8;
    for (uint64_t bit = 0; bit < layout_.clusterCount; ++bit) {
        if (!load_window(uint32_t(bit / bitsPerWindow))) return false;
        const uint64_t inWindow = bit % bitsPerWindow;
        if (!(buf_->get()[inWindow / 8] & (1u << (inWindow % 8)))) {
            next_ = uint32_t(bit + EXFAT_FIRST_CLUSTER);
            return true;
        }
    }
    next_ = layout_.clusterCount + EXFAT_FIRST_CLUSTER;  // full
    return true;
}

uint32_t CClusterBitmap::alloc(uint32_t n) {
    if (next_ == 0) return 0;
    const uint64_t end = uint64_t(layout_.clusterCount) + EXFAT_FIRST_CLUSTER;
    if (uint64_t(next_) + n > end || (n == 0 && next_ >= end)) return 0;
    const uint32_t first = next_;
    const uint64_t bitsPerWindow = uint64_t(windowBytes_) * 8;
    for (uint64_t c = first; c < uint64_t(first) + n; ++c) {
        const uint64_t bit = c - EXFAT_FIRST_CLUSTER;
        if (!load_window(uint32_t(bit / bitsPerWindow))) return 0;
        const uint64_t inWindow = bit % bitsPerWindow;
        buf_->get()[inWindow / 8] |= uint8_t(1u << (inWindow % 8));
        dirty_ = everChanged_ = true;
    }
    next_ = first + n;
    return first;
}

bool CClusterBitmap::release() {
    const bool ok = store_window();
    window_ = UINT32_MAX;
    return ok;
}
