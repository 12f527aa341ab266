// A small reader of exFAT images for the tests, written apart from the library's writer: it
// walks the directory tree from the boot sector and checks every file's cluster run against
// the allocation bitmap and the FAT.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace exfat_test {

struct ImageEntry {
    bool dir = false;
    uint8_t flags = 0;  // general secondary flags of the stream entry
    uint32_t firstCluster = 0;
    uint64_t length = 0;
    uint8_t utcOffset = 0;  // create UTC-offset byte of the file entry
};

class ImageReader {
public:
    explicit ImageReader(const std::string& path) : in_(path, std::ios::binary) {}

    // Reads the boot sector, FAT and bitmap and walks the tree; false (with why()) on anything
    // that does not hold: a run outside the heap, a run not marked in the bitmap, two runs
    // sharing clusters, a contiguous run whose FAT entries are not zero.
    bool load() {
        std::string bs = read(0, 512);
        if (bs.size() != 512 || bs.compare(3, 8, "EXFAT   ") != 0) return fail("no exFAT boot sector");
        sectorShift_ = uint8_t(bs[108]);
        clusterShift_ = uint8_t(bs[109]);
        fatOffset_ = u32(bs, 80);
        heapOffset_ = u32(bs, 88);
        clusterCount_ = u32(bs, 92);
        rootCluster_ = u32(bs, 96);
        const std::string fat = read(uint64_t(fatOffset_) << sectorShift_, (uint64_t(clusterCount_) + 2) * 4);
        fat_.resize(clusterCount_ + 2);
        for (size_t i = 0; i < fat_.size() && i * 4 + 4 <= fat.size(); ++i) fat_[i] = u32(fat, i * 4);
        std::string root = read_chain(rootCluster_);
        for (size_t off = 0; off + 32 <= root.size(); off += 32) {
            const uint8_t type = uint8_t(root[off]);
            if (type == 0x81) {
                bitmap_ = read(cluster_byte(u32(root, off + 20)), u64(root, off + 24));
            } else if (type == 0x82) {
                upcaseCluster_ = u32(root, off + 20);
                upcaseLength_ = u64(root, off + 24);
                upcaseChecksum_ = u32(root, off + 4);
            } else if (type == 0x83) {
                for (int i = 0; i < uint8_t(root[off + 1]); ++i)
                    label_.push_back(char(uint8_t(root[off + 2 + 2 * i])));
            }
        }
        if (bitmap_.empty()) return fail("no allocation bitmap");
        return walk(root, "");
    }

    const std::map<std::string, ImageEntry>& entries() const { return entries_; }
    const std::string& why() const { return why_; }
    const std::string& label() const { return label_; }
    std::string upcase_table() { return read(cluster_byte(upcaseCluster_), upcaseLength_); }
    uint32_t upcase_checksum() const { return upcaseChecksum_; }
    uint64_t cluster_byte(uint32_t c) const {
        return (uint64_t(heapOffset_) + (uint64_t(c - 2) << clusterShift_)) << sectorShift_;
    }
    uint32_t sector_size() const { return 1u << sectorShift_; }
    std::string read(uint64_t offset, uint64_t len) {
        std::string out(len, '\0');
        in_.clear();
        in_.seekg(std::streamoff(offset));
        in_.read(out.data(), std::streamsize(len));
        out.resize(size_t(in_.gcount()));
        return out;
    }
    // Bytes of a file of the tree.
    std::string file_bytes(const std::string& path, uint64_t len) {
        auto it = entries_.find(path);
        if (it == entries_.end()) return {};
        return read(cluster_byte(it->second.firstCluster), std::min(len, it->second.length));
    }

private:
    static uint32_t u32(const std::string& b, size_t o) {
        return uint32_t(uint8_t(b[o])) | uint32_t(uint8_t(b[o + 1])) << 8 | uint32_t(uint8_t(b[o + 2])) << 16 |
               uint32_t(uint8_t(b[o + 3])) << 24;
    }
    static uint64_t u64(const std::string& b, size_t o) { return u32(b, o) | uint64_t(u32(b, o + 4)) << 32; }
    bool fail(const std::string& w) {
        why_ = w;
        return false;
    }
    bool used(uint32_t c) const {
        const uint32_t bit = c - 2;
        return bit / 8 < bitmap_.size() && (uint8_t(bitmap_[bit / 8]) >> (bit % 8)) & 1;
    }
    std::string read_chain(uint32_t c) {
        std::string out;
        for (int guard = 0; c >= 2 && c < clusterCount_ + 2 && guard < 64; ++guard) {
            out += read(cluster_byte(c), 1ull << (sectorShift_ + clusterShift_));
            c = fat_[c];
        }
        return out;
    }
    bool walk(const std::string& dir, const std::string& prefix) {
        for (size_t off = 0; off + 32 <= dir.size();) {
            const uint8_t type = uint8_t(dir[off]);
            if (type == 0) break;
            if (type != 0x85) {
                off += 32;
                continue;
            }
            const uint8_t secondary = uint8_t(dir[off + 1]);
            if (off + 32 * (secondary + 1u) > dir.size() || uint8_t(dir[off + 32]) != 0xC0)
                return fail("broken entry set under " + prefix);
            ImageEntry e;
            e.dir = (uint8_t(dir[off + 4]) & 0x10) != 0;
            e.utcOffset = uint8_t(dir[off + 22]);
            const size_t st = off + 32;
            e.flags = uint8_t(dir[st + 1]);
            const uint8_t nameLen = uint8_t(dir[st + 3]);
            e.firstCluster = u32(dir, st + 20);
            e.length = u64(dir, st + 24);
            std::string name;
            for (uint8_t k = 0; k < nameLen; ++k) {
                const size_t at = off + 64 + (k / 15) * 32 + 2 + (k % 15) * 2;
                name.push_back(char(uint8_t(dir[at])));
            }
            const std::string path = prefix + "/" + name;
            if (!check_run(path, e)) return false;
            entries_[path] = e;
            off += 32 * (secondary + 1u);
            if (e.dir && !walk(read(cluster_byte(e.firstCluster), e.length), path)) return false;
        }
        return true;
    }
    bool check_run(const std::string& path, const ImageEntry& e) {
        if (e.length == 0) return true;
        const uint64_t clusterBytes = 1ull << (sectorShift_ + clusterShift_);
        const uint64_t n = (e.length + clusterBytes - 1) / clusterBytes;
        if (e.firstCluster < 2 || e.firstCluster + n > uint64_t(clusterCount_) + 2) return fail(path + ": run outside");
        if (!(e.flags & 0x02)) return fail(path + ": not a contiguous run");
        for (uint64_t c = e.firstCluster; c < e.firstCluster + n; ++c) {
            if (!used(uint32_t(c))) return fail(path + ": cluster not marked in the bitmap");
            if (fat_[c] != 0) return fail(path + ": FAT entry of a contiguous run not zero");
            if (!owner_.emplace(uint32_t(c), path).second) return fail(path + ": shares a cluster with " + owner_[uint32_t(c)]);
        }
        return true;
    }

    std::ifstream in_;
    uint8_t sectorShift_ = 0, clusterShift_ = 0;
    uint32_t fatOffset_ = 0, heapOffset_ = 0, clusterCount_ = 0, rootCluster_ = 0;
    uint32_t upcaseCluster_ = 0, upcaseChecksum_ = 0;
    uint64_t upcaseLength_ = 0;
    std::vector<uint32_t> fat_;
    std::string bitmap_, label_, why_;
    std::map<std::string, ImageEntry> entries_;
    std::map<uint32_t, std::string> owner_;
};

}  // namespace exfat_test
