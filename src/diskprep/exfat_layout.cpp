#include "diskprep/exfat_layout.h"

#include <algorithm>
#include <cstring>

#include "catalogue/storage_layout.h"
#include "diskprep/package_plan.h"

namespace {

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

bool power_of_two(uint32_t v) { return v && (v & (v - 1)) == 0; }

// Clusters that F record files take with their packages.
uint64_t clusters_for_files(uint64_t files) {
    return files * EXFAT_REC_FILE_CLUSTERS + ceil_div(files, FILES_PER_PACKAGE) * EXFAT_PACKAGE_OVERHEAD_CLUSTERS;
}

}  // namespace

uint32_t EXFAT_LAYOUT::files_in_package(uint32_t package) const {
    if (package >= packages) return 0;
    if (package + 1 < packages) return FILES_PER_PACKAGE;
    return recordFiles - (packages - 1) * FILES_PER_PACKAGE;
}

uint32_t exfat_record_file_count(uint64_t usableClusters) {
    // Each full package needs 4000 * 256 + 158 clusters; the remainder holds one more package
    // when it fits its overhead and at least one file.
    const uint64_t perPackage = clusters_for_files(FILES_PER_PACKAGE);
    uint64_t files = (usableClusters / perPackage) * FILES_PER_PACKAGE;
    const uint64_t rest = usableClusters % perPackage;
    if (rest > EXFAT_PACKAGE_OVERHEAD_CLUSTERS)
        files += std::min<uint64_t>((rest - EXFAT_PACKAGE_OVERHEAD_CLUSTERS) / EXFAT_REC_FILE_CLUSTERS,
                                    FILES_PER_PACKAGE - 1);
    // A disk holds at most 100 packages (the disk check refuses more).
    files = std::min<uint64_t>(files, uint64_t(MAX_FORMAT_PACKAGES) * FILES_PER_PACKAGE);
    return uint32_t(files);
}

bool compute_exfat_layout(uint32_t sectorSize, uint64_t lengthBytes, uint64_t partitionOffsetSectors,
                          EXFAT_LAYOUT* out) {
    if (!out || !power_of_two(sectorSize) || sectorSize < 512 || sectorSize > 4096) return false;
    EXFAT_LAYOUT l;
    l.bytesPerSector = sectorSize;
    l.sectorsPerCluster = EXFAT_CLUSTER_BYTES / sectorSize;
    l.partitionOffset = partitionOffsetSectors;
    l.volumeLength = lengthBytes / sectorSize;
    l.volumeMb = lengthBytes >> 20;
    const uint32_t sectorsPerMb = (1u << 20) / sectorSize;
    l.fatOffset = sectorsPerMb > 64 ? sectorsPerMb : 256;
    const uint64_t fatMb = ceil_div(l.volumeMb * 4, 1u << 20);
    if (fatMb * sectorsPerMb > UINT32_MAX / 2) return false;
    l.fatLength = uint32_t(fatMb * sectorsPerMb);
    l.clusterHeapOffset = l.fatOffset + l.fatLength;
    const uint64_t heapClusters = ceil_div(l.clusterHeapOffset, l.sectorsPerCluster);
    if (l.volumeMb <= heapClusters) return false;
    const uint64_t clusters = l.volumeMb - heapClusters;
    if (clusters > 0xFFFFFFF5ull) return false;
    l.clusterCount = uint32_t(clusters);
    l.bitmapClusters = uint32_t(ceil_div(l.bitmap_bytes(), EXFAT_CLUSTER_BYTES));
    l.upcaseCluster = l.bitmapClusters + 2;
    l.rootCluster = l.bitmapClusters + 3;
    l.recordDirCluster = l.bitmapClusters + 4;
    const uint64_t reserved = uint64_t(l.bitmapClusters) + 2 + 256;
    if (l.clusterCount <= reserved) return false;
    l.usableClusters = l.clusterCount - reserved;
    l.recordFiles = exfat_record_file_count(l.usableClusters);
    if (l.recordFiles == 0) return false;
    l.packages = uint32_t(ceil_div(l.recordFiles, FILES_PER_PACKAGE));
    *out = l;
    return true;
}

uint32_t exfat_boot_checksum(const uint8_t* sectors, uint32_t bytesPerSector) {
    uint32_t sum = 0;
    const uint64_t n = uint64_t(bytesPerSector) * 11;
    for (uint64_t i = 0; i < n; ++i) {
        if (i == 106 || i == 107 || i == 112) continue;
        sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + sectors[i];
    }
    return sum;
}

uint16_t exfat_entry_set_checksum(const uint8_t* entries, uint32_t count) {
    uint16_t sum = 0;
    const uint32_t n = count * EXFAT_DIR_ENTRY_BYTES;
    for (uint32_t i = 0; i < n; ++i) {
        if (i == 2 || i == 3) continue;
        sum = uint16_t(((sum & 1) ? 0x8000u : 0) + (sum >> 1) + entries[i]);
    }
    return sum;
}

uint32_t exfat_table_checksum(const uint8_t* data, size_t len) {
    uint32_t sum = 0;
    for (size_t i = 0; i < len; ++i) sum = ((sum & 1) ? 0x80000000u : 0) + (sum >> 1) + data[i];
    return sum;
}

bool exfat_expand_upcase(const uint8_t* data, size_t len, std::vector<uint16_t>* map) {
    if (!data || !map || len % 2) return false;
    std::vector<uint16_t> m;
    try {
        m.reserve(0x10000);
    } catch (...) {
        return false;
    }
    for (size_t i = 0; i + 1 < len; i += 2) {
        const uint16_t v = uint16_t(data[i] | (data[i + 1] << 8));
        if (v == 0xFFFF && i + 3 < len) {
            const uint16_t run = uint16_t(data[i + 2] | (data[i + 3] << 8));
            if (m.size() + run > 0x10000) return false;
            for (uint32_t k = 0; k < run; ++k) m.push_back(uint16_t(m.size()));
            i += 2;
            continue;
        }
        if (m.size() >= 0x10000) return false;
        m.push_back(v);
    }
    // Code units the table does not reach map to themselves.
    while (m.size() < 0x10000) m.push_back(uint16_t(m.size()));
    map->swap(m);
    return true;
}

uint16_t exfat_name_hash(const std::u16string& name, const std::vector<uint16_t>& upcase) {
    uint16_t hash = 0;
    for (char16_t c : name) {
        const uint16_t u = upcase.size() == 0x10000 ? upcase[uint16_t(c)] : uint16_t(c);
        const uint8_t bytes[2] = {uint8_t(u & 0xFF), uint8_t(u >> 8)};
        for (uint8_t b : bytes) hash = uint16_t(((hash & 1) ? 0x8000u : 0) + (hash >> 1) + b);
    }
    return hash;
}

uint32_t exfat_timestamp(int year, int month, int day, int hour, int minute, int second) {
    if (year < 1980) return (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
    if (year > 2107) year = 2107;
    return (uint32_t(year - 1980) << 25) | (uint32_t(month & 0x0F) << 21) | (uint32_t(day & 0x1F) << 16) |
           (uint32_t(hour & 0x1F) << 11) | (uint32_t(minute & 0x3F) << 5) | uint32_t((second / 2) & 0x1F);
}

uint8_t exfat_utc_offset_byte(int offsetMinutes) {
    int steps = offsetMinutes / 15;
    steps = std::max(-64, std::min(63, steps));
    return uint8_t(0x80 | (uint8_t(steps) & 0x7F));
}

std::vector<uint8_t> exfat_build_entry_set(const std::u16string& name, bool directory, uint32_t firstCluster,
                                           uint64_t size, const EXFAT_ENTRY_TIMES& times,
                                           const std::vector<uint16_t>& upcase) {
    const uint32_t nameEntries = uint32_t(ceil_div(name.size(), EXFAT_NAME_CHARS_PER_ENTRY));
    std::vector<uint8_t> set(size_t(2 + nameEntries) * EXFAT_DIR_ENTRY_BYTES, 0);

    EXFAT_FILE_ENTRY file{};
    file.entryType = EXFAT_ENTRY_FILE;
    file.secondaryCount = uint8_t(1 + nameEntries);
    file.fileAttributes = directory ? EXFAT_ATTR_DIRECTORY : EXFAT_ATTR_ARCHIVE;
    file.createTimestamp = file.lastModifiedTimestamp = file.lastAccessedTimestamp = times.timestamp;
    file.create10msIncrement = file.lastModified10msIncrement = times.increment10ms;
    file.createUtcOffset = file.lastModifiedUtcOffset = file.lastAccessedUtcOffset = times.utcOffset;

    EXFAT_STREAM_ENTRY stream{};
    stream.entryType = EXFAT_ENTRY_STREAM;
    // An empty file owns no cluster: its first cluster is 0 and it has no run to describe.
    stream.generalSecondaryFlags = size ? EXFAT_FLAGS_CONTIGUOUS : EXFAT_FLAGS_ALLOCATION_POSSIBLE;
    stream.nameLength = uint8_t(name.size());
    stream.nameHash = exfat_name_hash(name, upcase);
    stream.validDataLength = size;
    stream.firstCluster = size ? firstCluster : 0;
    stream.dataLength = size;

    std::memcpy(set.data(), &file, sizeof file);
    std::memcpy(set.data() + EXFAT_DIR_ENTRY_BYTES, &stream, sizeof stream);
    for (uint32_t k = 0; k < nameEntries; ++k) {
        EXFAT_NAME_ENTRY ne{};
        ne.entryType = EXFAT_ENTRY_NAME;
        for (uint32_t c = 0; c < EXFAT_NAME_CHARS_PER_ENTRY; ++c) {
            const size_t at = size_t(k) * EXFAT_NAME_CHARS_PER_ENTRY + c;
            ne.fileName[c] = at < name.size() ? uint16_t(name[at]) : 0;
        }
        std::memcpy(set.data() + size_t(2 + k) * EXFAT_DIR_ENTRY_BYTES, &ne, sizeof ne);
    }
    const uint16_t sum = exfat_entry_set_checksum(set.data(), 2 + nameEntries);
    std::memcpy(set.data() + offsetof(EXFAT_FILE_ENTRY, setChecksum), &sum, sizeof sum);
    return set;
}
