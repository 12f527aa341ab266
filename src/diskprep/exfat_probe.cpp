#include "diskprep/exfat_probe.h"

#include <cstring>
#include <vector>

#include "catalogue/aligned_read.h"
#include "catalogue/storage_layout.h"
#include "diskprep/exfat_volume.h"

namespace {

uint64_t clusters_of(uint64_t bytes) { return (bytes + EXFAT_CLUSTER_BYTES - 1) / EXFAT_CLUSTER_BYTES; }

bool read_bytes(ExfatVolume* v, uint64_t offset, uint32_t len, std::vector<uint8_t>* out) {
    const uint32_t s = v->sector_size();
    const uint64_t start = offset / s * s;
    const uint64_t span = (offset - start + len + s - 1) / s * s;
    PageBuffer buf{size_t(span)};
    if (!buf.get() || !v->read_at(start, buf.get(), span)) return false;
    out->assign(buf.get() + (offset - start), buf.get() + (offset - start) + len);
    return true;
}

// Signatures of the file systems and containers a raw volume is most often found holding.
std::string foreign_signature(ExfatVolume* v, uint64_t lengthBytes) {
    std::vector<uint8_t> head;
    if (!read_bytes(v, 0, 4096, &head)) return "";
    auto at = [&](size_t off, const char* sig, size_t n) { return off + n <= head.size() && std::memcmp(&head[off], sig, n) == 0; };
    if (head.size() >= 1082 && head[1080] == 0x53 && head[1081] == 0xEF) return "ext2/3/4";
    if (at(3, "NTFS    ", 8)) return "NTFS";
    if (at(54, "FAT12   ", 8) || at(54, "FAT16   ", 8) || at(82, "FAT32   ", 8)) return "FAT";
    if (at(0, "XFSB", 4)) return "XFS";
    if (at(0, "LUKS\xba\xbe", 6)) return "LUKS";
    if (at(4086, "SWAPSPACE2", 10)) return "swap";
    if (at(512, "EFI PART", 8)) return "a GPT partition table";
    std::vector<uint8_t> btrfs;
    if (lengthBytes > 0x10048 && read_bytes(v, 0x10040, 8, &btrfs) && std::memcmp(btrfs.data(), "_BHRfS_M", 8) == 0)
        return "btrfs";
    return "";
}

// A boot region of this writer's kind at sector `at`: the exFAT name, sound geometry and the
// checksum sector agreeing with the first eleven sectors.
bool read_boot_region(ExfatVolume* v, uint32_t at, EXFAT_BOOT_SECTOR* out) {
    const uint32_t s = v->sector_size();
    std::vector<uint8_t> region;
    if (!read_bytes(v, uint64_t(at) * s, EXFAT_BOOT_REGION_SECTORS * s, &region)) return false;
    EXFAT_BOOT_SECTOR bs;
    std::memcpy(&bs, region.data(), sizeof bs);
    uint32_t sum = 0;
    std::memcpy(&sum, region.data() + 11ull * s, 4);
    if (std::memcmp(bs.fileSystemName, "EXFAT   ", 8) != 0 || bs.bootSignature != 0xAA55 ||
        (1u << bs.bytesPerSectorShift) != s || sum != exfat_boot_checksum(region.data(), s))
        return false;
    *out = bs;
    return true;
}

// The layout the writer makes for a volume of the boot sector's length, when it is the one
// the boot sector describes.
bool layout_of_boot(const EXFAT_BOOT_SECTOR& bs, uint32_t s, uint64_t offsetSectors, EXFAT_LAYOUT* out) {
    EXFAT_LAYOUT l;
    if (!compute_exfat_layout(s, bs.volumeLength * s, offsetSectors, &l)) return false;
    if (l.fatOffset != bs.fatOffset || l.fatLength != bs.fatLength || l.clusterHeapOffset != bs.clusterHeapOffset ||
        l.clusterCount != bs.clusterCount || l.rootCluster != bs.firstClusterOfRootDirectory)
        return false;
    *out = l;
    return true;
}

// The root directory's first cluster holds the entry set of the record directory.
bool root_has_record_tree(ExfatVolume* v, const EXFAT_LAYOUT& l) {
    std::vector<uint8_t> root;
    if (!read_bytes(v, l.cluster_byte(l.rootCluster), 4096, &root)) return false;
    const std::u16string want(DRAVO_RECORD_ROOT, DRAVO_RECORD_ROOT + std::strlen(DRAVO_RECORD_ROOT));
    for (size_t off = 0; off + 3 * EXFAT_DIR_ENTRY_BYTES <= root.size(); off += EXFAT_DIR_ENTRY_BYTES) {
        if (root[off] != EXFAT_ENTRY_FILE || root[off + 32] != EXFAT_ENTRY_STREAM) continue;
        const uint8_t nameLen = root[off + 32 + 3];
        if (nameLen != want.size()) continue;
        std::u16string name;
        for (size_t e = off + 64; e + 32 <= root.size() && root[e] == EXFAT_ENTRY_NAME && name.size() < nameLen; e += 32)
            for (uint32_t c = 0; c < EXFAT_NAME_CHARS_PER_ENTRY && name.size() < nameLen; ++c)
                name.push_back(char16_t(root[e + 2 + 2 * c] | (root[e + 3 + 2 * c] << 8)));
        if (name == want) return true;
    }
    return false;
}

// A sound copy of package 0's index where the layout puts it (behind the record directory and
// the package directories, in the writer's order of allocation).
bool index_copy_in_place(ExfatVolume* v, const EXFAT_LAYOUT& l) {
    uint64_t cluster = uint64_t(l.recordDirCluster) + 1;
    for (uint32_t p = 0; p < l.packages; ++p) cluster += clusters_of((uint64_t(l.files_in_package(p)) + 2) * 96);
    const uint32_t files = l.files_in_package(0);
    const uint64_t idxClusters = clusters_of(index_file_size(files));
    for (uint64_t c : {cluster, cluster + idxClusters}) {
        std::vector<uint8_t> head;
        if (c + idxClusters >= uint64_t(l.clusterCount) + EXFAT_FIRST_CLUSTER) return false;
        if (!read_bytes(v, l.cluster_byte(uint32_t(c)), sizeof(FILE_IDX_HEADER), &head)) continue;
        FILE_IDX_HEADER h;
        std::memcpy(&h, head.data(), sizeof h);
        if (file_idx_header_valid(h) && h.avFiles == files) return true;
    }
    return false;
}

}  // namespace

EXFAT_PROBE probe_record_volume(ExfatVolume* v, uint32_t s, uint64_t lengthBytes, uint64_t offsetSectors) {
    EXFAT_PROBE out;
    out.deviceMb = lengthBytes >> 20;
    const std::string foreign = foreign_signature(v, lengthBytes);
    if (!foreign.empty()) {
        out.verdict = EXFAT_PROBE_FOREIGN;
        out.foreign = foreign;
        return out;
    }
    struct Candidate {
        const char* source;
        EXFAT_LAYOUT layout;
    };
    std::vector<Candidate> candidates;
    for (uint32_t at : {0u, EXFAT_BOOT_REGION_SECTORS}) {
        EXFAT_BOOT_SECTOR bs;
        EXFAT_LAYOUT l;
        if (read_boot_region(v, at, &bs) && layout_of_boot(bs, s, offsetSectors, &l))
            candidates.push_back({at ? "backup boot region" : "main boot region", l});
    }
    EXFAT_LAYOUT bySize;
    if (compute_exfat_layout(s, lengthBytes, offsetSectors, &bySize)) candidates.push_back({"device size", bySize});
    if (candidates.empty()) {
        out.verdict = EXFAT_PROBE_NO_LAYOUT;
        return out;
    }
    // The first layout whose index copy lies where it says wins; else the first whose root
    // names the record tree (both index copies of its first package may be what is damaged).
    const Candidate* chosen = nullptr;
    for (const Candidate& c : candidates) {
        if (index_copy_in_place(v, c.layout)) {
            chosen = &c;
            out.indexCopyFound = true;
            break;
        }
    }
    for (const Candidate& c : candidates) {
        if (root_has_record_tree(v, c.layout)) {
            if (!chosen) chosen = &c;
            if (&c == chosen) out.rootHasRecordTree = true;
        }
    }
    if (!chosen) {
        out.verdict = EXFAT_PROBE_NO_LAYOUT;
        return out;
    }
    out.verdict = EXFAT_PROBE_RECORD_VOLUME;
    out.layout = chosen->layout;
    out.source = chosen->source;
    return out;
}

std::string describe_probe(const EXFAT_PROBE& p) {
    switch (p.verdict) {
    case EXFAT_PROBE_FOREIGN:
        return "the volume holds " + p.foreign + ", not a record volume";
    case EXFAT_PROBE_NO_LAYOUT:
        return "the volume carries no record layout: no record tree in its root directory and no index copy where "
               "the layout puts one";
    case EXFAT_PROBE_READ_FAILED:
        return "the volume cannot be read";
    case EXFAT_PROBE_RECORD_VOLUME:
        break;
    }
    std::string s = "record layout of " + std::to_string(p.layout.volumeMb) + " MiB with " +
                    std::to_string(p.layout.recordFiles) + " record files in " + std::to_string(p.layout.packages) +
                    " packages, from the " + p.source;
    if (p.layout.volumeMb != p.deviceMb)
        s += "; the device holds " + std::to_string(p.deviceMb) +
             " MiB: the layout the recordings are in is kept (format the disk to use the rest)";
    return s;
}
