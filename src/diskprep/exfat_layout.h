// The raw exFAT volume the formatter writes: its geometry, the records of the boot region and
// of directories, and the checksums and name hash the exFAT format defines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t EXFAT_CLUSTER_BYTES = 1u << 20;  // 1 MiB clusters
constexpr uint32_t EXFAT_BOOT_REGION_SECTORS = 12;  // main region; the backup follows at sector 12
constexpr uint32_t EXFAT_FIRST_CLUSTER = 2;
constexpr uint32_t EXFAT_REC_FILE_CLUSTERS = 256;  // one 256 MiB record file
// Clusters a full package takes besides its record files: both index files of 4000 files and
// the package directory.
constexpr uint32_t EXFAT_PACKAGE_OVERHEAD_CLUSTERS = (164610560u + EXFAT_CLUSTER_BYTES - 1) / EXFAT_CLUSTER_BYTES + 1;
constexpr uint64_t EXFAT_MIN_VALID_SPACE_MB = 1024;  // a partition must be larger than reserve + this
constexpr uint32_t EXFAT_UPCASE_TABLE_BYTES = 5836;
constexpr uint32_t EXFAT_UPCASE_TABLE_CHECKSUM = 0xE619D30Du;
constexpr uint32_t EXFAT_UPCASE_FILE_MAX = 6144;  // most bytes read from "UpCase.dat"
constexpr uint32_t EXFAT_BOOT_CODE_BYTES = 390;
constexpr uint32_t EXFAT_DIR_ENTRY_BYTES = 32;
constexpr uint32_t EXFAT_NAME_CHARS_PER_ENTRY = 15;

// Where everything lies on a volume of a given size; all sector numbers are volume-relative.
struct EXFAT_LAYOUT {
    uint32_t bytesPerSector = 0;
    uint32_t sectorsPerCluster = 0;
    uint64_t partitionOffset = 0;  // sectors
    uint64_t volumeLength = 0;     // sectors
    uint64_t volumeMb = 0;
    uint32_t fatOffset = 0;  // sectors
    uint32_t fatLength = 0;  // sectors
    uint32_t clusterHeapOffset = 0;
    uint32_t clusterCount = 0;
    uint32_t bitmapClusters = 0;  // B
    uint32_t upcaseCluster = 0;   // B + 2
    uint32_t rootCluster = 0;     // B + 3
    uint32_t recordDirCluster = 0;
    uint64_t usableClusters = 0;  // C: what record files and packages may take
    uint32_t recordFiles = 0;     // F
    uint32_t packages = 0;

    uint32_t files_in_package(uint32_t package) const;
    uint64_t cluster_sector(uint32_t cluster) const {
        return clusterHeapOffset + uint64_t(cluster - EXFAT_FIRST_CLUSTER) * sectorsPerCluster;
    }
    uint64_t cluster_byte(uint32_t cluster) const { return cluster_sector(cluster) * bytesPerSector; }
    uint64_t bitmap_bytes() const { return (uint64_t(clusterCount) + 7) / 8; }
};

// The layout of a partition of lengthBytes with sectors of sectorSize bytes (512 to 4096, a
// power of two). False when the sector size is unusable or the volume is too small to hold a
// single record file.
bool compute_exfat_layout(uint32_t sectorSize, uint64_t lengthBytes, uint64_t partitionOffsetSectors,
                          EXFAT_LAYOUT* out);
// The largest number of record files F with F * 256 + ceil(F / 4000) * 158 <= usable clusters.
uint32_t exfat_record_file_count(uint64_t usableClusters);

#pragma pack(push, 1)

struct EXFAT_BOOT_SECTOR {
    uint8_t jumpBoot[3];
    char fileSystemName[8];
    uint8_t mustBeZero[53];
    uint64_t partitionOffset;
    uint64_t volumeLength;
    uint32_t fatOffset;
    uint32_t fatLength;
    uint32_t clusterHeapOffset;
    uint32_t clusterCount;
    uint32_t firstClusterOfRootDirectory;
    uint32_t volumeSerialNumber;
    uint16_t fileSystemRevision;
    uint16_t volumeFlags;
    uint8_t bytesPerSectorShift;
    uint8_t sectorsPerClusterShift;
    uint8_t numberOfFats;
    uint8_t driveSelect;
    uint8_t percentInUse;
    uint8_t reserved[7];
    uint8_t bootCode[EXFAT_BOOT_CODE_BYTES];
    uint16_t bootSignature;
};

// The 32-byte directory entries the writer uses.
struct EXFAT_LABEL_ENTRY {
    uint8_t entryType;  // 0x83
    uint8_t characterCount;
    uint16_t volumeLabel[11];
    uint8_t reserved[8];
};

struct EXFAT_BITMAP_ENTRY {
    uint8_t entryType;  // 0x81
    uint8_t bitmapFlags;
    uint8_t reserved[18];
    uint32_t firstCluster;
    uint64_t dataLength;
};

struct EXFAT_UPCASE_ENTRY {
    uint8_t entryType;  // 0x82
    uint8_t reserved1[3];
    uint32_t tableChecksum;
    uint8_t reserved2[12];
    uint32_t firstCluster;
    uint64_t dataLength;
};

struct EXFAT_FILE_ENTRY {
    uint8_t entryType;  // 0x85
    uint8_t secondaryCount;
    uint16_t setChecksum;
    uint16_t fileAttributes;
    uint16_t reserved1;
    uint32_t createTimestamp;
    uint32_t lastModifiedTimestamp;
    uint32_t lastAccessedTimestamp;
    uint8_t create10msIncrement;
    uint8_t lastModified10msIncrement;
    uint8_t createUtcOffset;
    uint8_t lastModifiedUtcOffset;
    uint8_t lastAccessedUtcOffset;
    uint8_t reserved2[7];
};

struct EXFAT_STREAM_ENTRY {
    uint8_t entryType;  // 0xC0
    uint8_t generalSecondaryFlags;
    uint8_t reserved1;
    uint8_t nameLength;
    uint16_t nameHash;
    uint16_t reserved2;
    uint64_t validDataLength;
    uint32_t reserved3;
    uint32_t firstCluster;
    uint64_t dataLength;
};

struct EXFAT_NAME_ENTRY {
    uint8_t entryType;  // 0xC1
    uint8_t generalSecondaryFlags;
    uint16_t fileName[EXFAT_NAME_CHARS_PER_ENTRY];
};

#pragma pack(pop)

static_assert(sizeof(EXFAT_BOOT_SECTOR) == 512, "EXFAT_BOOT_SECTOR");
static_assert(offsetof(EXFAT_BOOT_SECTOR, partitionOffset) == 64, "partitionOffset");
static_assert(offsetof(EXFAT_BOOT_SECTOR, volumeLength) == 72, "volumeLength");
static_assert(offsetof(EXFAT_BOOT_SECTOR, fatOffset) == 80, "fatOffset");
static_assert(offsetof(EXFAT_BOOT_SECTOR, clusterHeapOffset) == 88, "clusterHeapOffset");
static_assert(offsetof(EXFAT_BOOT_SECTOR, firstClusterOfRootDirectory) == 96, "rootDirectory");
static_assert(offsetof(EXFAT_BOOT_SECTOR, volumeSerialNumber) == 100, "volumeSerialNumber");
static_assert(offsetof(EXFAT_BOOT_SECTOR, volumeFlags) == 106, "volumeFlags");
static_assert(offsetof(EXFAT_BOOT_SECTOR, bytesPerSectorShift) == 108, "bytesPerSectorShift");
static_assert(offsetof(EXFAT_BOOT_SECTOR, percentInUse) == 112, "percentInUse");
static_assert(offsetof(EXFAT_BOOT_SECTOR, bootCode) == 120, "bootCode");
static_assert(offsetof(EXFAT_BOOT_SECTOR, bootSignature) == 510, "bootSignature");
static_assert(sizeof(EXFAT_LABEL_ENTRY) == 32, "EXFAT_LABEL_ENTRY");
static_assert(sizeof(EXFAT_BITMAP_ENTRY) == 32 && offsetof(EXFAT_BITMAP_ENTRY, firstCluster) == 20, "bitmap entry");
static_assert(sizeof(EXFAT_UPCASE_ENTRY) == 32 && offsetof(EXFAT_UPCASE_ENTRY, tableChecksum) == 4, "upcase entry");
static_assert(offsetof(EXFAT_UPCASE_ENTRY, firstCluster) == 20, "upcase entry");
static_assert(sizeof(EXFAT_FILE_ENTRY) == 32 && offsetof(EXFAT_FILE_ENTRY, createTimestamp) == 8, "file entry");
static_assert(offsetof(EXFAT_FILE_ENTRY, create10msIncrement) == 20, "file entry");
static_assert(offsetof(EXFAT_FILE_ENTRY, createUtcOffset) == 22, "file entry");
static_assert(sizeof(EXFAT_STREAM_ENTRY) == 32 && offsetof(EXFAT_STREAM_ENTRY, validDataLength) == 8, "stream entry");
static_assert(offsetof(EXFAT_STREAM_ENTRY, firstCluster) == 20, "stream entry");
static_assert(offsetof(EXFAT_STREAM_ENTRY, dataLength) == 24, "stream entry");
static_assert(sizeof(EXFAT_NAME_ENTRY) == 32, "EXFAT_NAME_ENTRY");

enum : uint8_t {
    EXFAT_ENTRY_BITMAP = 0x81,
    EXFAT_ENTRY_UPCASE = 0x82,
    EXFAT_ENTRY_LABEL = 0x83,
    EXFAT_ENTRY_FILE = 0x85,
    EXFAT_ENTRY_STREAM = 0xC0,
    EXFAT_ENTRY_NAME = 0xC1,
};
enum : uint16_t { EXFAT_ATTR_DIRECTORY = 0x10, EXFAT_ATTR_ARCHIVE = 0x20 };
constexpr uint8_t EXFAT_FLAGS_CONTIGUOUS = 0x03;  // allocation possible, no FAT chain
constexpr uint8_t EXFAT_FLAGS_ALLOCATION_POSSIBLE = 0x01;

// Checksum of the boot region's first 11 sectors (the volume flags and percent in use of the
// boot sector left out).
uint32_t exfat_boot_checksum(const uint8_t* sectors, uint32_t bytesPerSector);
// Checksum of a directory entry set (its checksum field left out).
uint16_t exfat_entry_set_checksum(const uint8_t* entries, uint32_t count);
// Checksum of an up-case table as it is stored.
uint32_t exfat_table_checksum(const uint8_t* data, size_t len);

// The up-case mapping of every 16-bit code unit, expanded from a compressed or plain table.
// False when the table is malformed (runs past the code range or ends inside a run marker).
bool exfat_expand_upcase(const uint8_t* data, size_t len, std::vector<uint16_t>* map);
// Hash of a name over its up-cased UTF-16 code units.
uint16_t exfat_name_hash(const std::u16string& name, const std::vector<uint16_t>& upcase);

// Packed exFAT timestamp of a local calendar time (years 1980 to 2107; clamped outside).
uint32_t exfat_timestamp(int year, int month, int day, int hour, int minute, int second);
// UTC-offset byte: valid flag and the offset in 15-minute steps (-16 h to +15.75 h).
uint8_t exfat_utc_offset_byte(int offsetMinutes);

// One directory entry set: the File, Stream Extension and File Name entries of a name.
struct EXFAT_ENTRY_TIMES {
    uint32_t timestamp = 0;
    uint8_t increment10ms = 0;
    uint8_t utcOffset = 0;
};
std::vector<uint8_t> exfat_build_entry_set(const std::u16string& name, bool directory, uint32_t firstCluster,
                                           uint64_t size, const EXFAT_ENTRY_TIMES& times,
                                           const std::vector<uint16_t>& upcase);
