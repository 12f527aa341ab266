// On-disk layout of a record disk: directory and file names, AllocFiles.des records and the
// records of the two package index files. All records are packed and little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// ---- names and sizes -------------------------------------------------------------------
#define DRAVO_RECORD_ROOT "KELDA_RECORD_FILE"
#define DRAVO_ALLOC_FILE "AllocFiles.des"
#define DRAVO_ACCESS_TEST_FILE "AccessTest"
#define DRAVO_PACKAGE_PREFIX "Package"
#define DRAVO_INDEX_FILE "Index00.bin"
#define DRAVO_INDEX_FILE_BAK "Index01.bin"
#define DRAVO_REC_FILE_PREFIX "rxv"
#define DRAVO_REC_FILE_SUFFIX ".mp4"

constexpr uint64_t REC_FILE_SIZE = 0x10000000ull;  // 256 MiB
constexpr uint32_t FILES_PER_PACKAGE = 4000;
constexpr uint64_t PACKAGE_BYTES = FILES_PER_PACKAGE * REC_FILE_SIZE;  // 1073741824000
constexpr uint32_t MAX_SEGMENTS_PER_FILE = 256;
constexpr uint32_t MAX_PACKAGE_COUNT_LOAD = 999;  // catalogue load refuses more
constexpr uint32_t ACCESS_TEST_FILE_SIZE = 4096;
constexpr uint32_t SRC_REGION_EMPTY_POS = 0x0FCFFFFF;  // src start/end of a file's first segment

enum : uint8_t { SESSION_TYPE_VIDEO = 1, SESSION_TYPE_PICTURE = 2, SESSION_TYPE_HEATMAP = 3, SESSION_TYPE_OTHER = 4 };
enum : uint8_t { FILE_STATUS_NORMAL = 0, STATUS_LOCK = 1, FILE_STATUS_UNUSED = 2 };
enum : uint8_t { SEG_STATUS_NORMAL = 0, SEG_STATUS_LOCKED = 1, SEG_STATUS_EXCLUDED = 2 };
constexpr uint16_t FILE_INIT_MARK = 0x0101;

#pragma pack(push, 1)

struct ALLOC_HEADER {
    uint32_t uPackageCount;
    int64_t formatTime;
};

struct PACKAGE_INFO {
    uint16_t packageNo;
    uint16_t fileCount;
};

struct FILE_IDX_HEADER {
    uint64_t writeSeq;
    uint32_t version;
    uint32_t avFiles;
    uint8_t reserved[0x4EC];
    uint32_t checksum;
};

struct FILE_IDX_RECORD {
    uint32_t fileNo;
    char cameraId[64];
    uint16_t segRecNums;
    uint8_t sessionType;
    uint8_t dataSessionType;
    uint32_t fileStartTime;
    uint32_t fileEndTime;
    uint8_t fileStatus;
    uint8_t reserved1;
    uint16_t lockedSegNums;
    uint16_t fileInitMark;
    uint16_t intellCount;
    uint32_t recReserved1;
    uint32_t recReserved2;
};

struct SEGMENT_IDX_RECORD {
    uint8_t recType;
    uint8_t segStatus;
    uint8_t intellType;
    uint8_t reserved0;
    int64_t segStartTime;
    int64_t segEndTime;
    int64_t firstIFrameTime;
    uint32_t reserved1;
    uint32_t lastIFrameTime;
    uint32_t dataStartPos;
    uint32_t dataEndPos;
    uint32_t iframeStartPos;
    uint32_t iframeEndPos;
    uint8_t recReserved[12];
    uint8_t reserved2[8];
    uint32_t srcStartPos;
    uint32_t srcEndPos;
};

struct IDX_RECORD {
    FILE_IDX_RECORD fileRec;
    SEGMENT_IDX_RECORD segRec[MAX_SEGMENTS_PER_FILE];
};

#pragma pack(pop)

static_assert(sizeof(ALLOC_HEADER) == 12, "ALLOC_HEADER");
static_assert(offsetof(ALLOC_HEADER, formatTime) == 4, "ALLOC_HEADER.formatTime");
static_assert(sizeof(PACKAGE_INFO) == 4, "PACKAGE_INFO");
static_assert(offsetof(PACKAGE_INFO, fileCount) == 2, "PACKAGE_INFO.fileCount");

static_assert(sizeof(FILE_IDX_HEADER) == 0x500, "FILE_IDX_HEADER");
static_assert(offsetof(FILE_IDX_HEADER, version) == 0x08, "FILE_IDX_HEADER.version");
static_assert(offsetof(FILE_IDX_HEADER, avFiles) == 0x0C, "FILE_IDX_HEADER.avFiles");
static_assert(offsetof(FILE_IDX_HEADER, reserved) == 0x10, "FILE_IDX_HEADER.reserved");
static_assert(offsetof(FILE_IDX_HEADER, checksum) == 0x4FC, "FILE_IDX_HEADER.checksum");

static_assert(sizeof(FILE_IDX_RECORD) == 0x60, "FILE_IDX_RECORD");
static_assert(offsetof(FILE_IDX_RECORD, cameraId) == 0x04, "FILE_IDX_RECORD.cameraId");
static_assert(offsetof(FILE_IDX_RECORD, segRecNums) == 0x44, "FILE_IDX_RECORD.segRecNums");
static_assert(offsetof(FILE_IDX_RECORD, sessionType) == 0x46, "FILE_IDX_RECORD.sessionType");
static_assert(offsetof(FILE_IDX_RECORD, dataSessionType) == 0x47, "FILE_IDX_RECORD.dataSessionType");
static_assert(offsetof(FILE_IDX_RECORD, fileStartTime) == 0x48, "FILE_IDX_RECORD.fileStartTime");
static_assert(offsetof(FILE_IDX_RECORD, fileEndTime) == 0x4C, "FILE_IDX_RECORD.fileEndTime");
static_assert(offsetof(FILE_IDX_RECORD, fileStatus) == 0x50, "FILE_IDX_RECORD.fileStatus");
static_assert(offsetof(FILE_IDX_RECORD, reserved1) == 0x51, "FILE_IDX_RECORD.reserved1");
static_assert(offsetof(FILE_IDX_RECORD, lockedSegNums) == 0x52, "FILE_IDX_RECORD.lockedSegNums");
static_assert(offsetof(FILE_IDX_RECORD, fileInitMark) == 0x54, "FILE_IDX_RECORD.fileInitMark");
static_assert(offsetof(FILE_IDX_RECORD, intellCount) == 0x56, "FILE_IDX_RECORD.intellCount");
static_assert(offsetof(FILE_IDX_RECORD, recReserved1) == 0x58, "FILE_IDX_RECORD.recReserved1");
static_assert(offsetof(FILE_IDX_RECORD, recReserved2) == 0x5C, "FILE_IDX_RECORD.recReserved2");

static_assert(sizeof(SEGMENT_IDX_RECORD) == 0x50, "SEGMENT_IDX_RECORD");
static_assert(offsetof(SEGMENT_IDX_RECORD, segStatus) == 0x01, "SEGMENT_IDX_RECORD.segStatus");
static_assert(offsetof(SEGMENT_IDX_RECORD, intellType) == 0x02, "SEGMENT_IDX_RECORD.intellType");
static_assert(offsetof(SEGMENT_IDX_RECORD, segStartTime) == 0x04, "SEGMENT_IDX_RECORD.segStartTime");
static_assert(offsetof(SEGMENT_IDX_RECORD, segEndTime) == 0x0C, "SEGMENT_IDX_RECORD.segEndTime");
static_assert(offsetof(SEGMENT_IDX_RECORD, firstIFrameTime) == 0x14, "SEGMENT_IDX_RECORD.firstIFrameTime");
static_assert(offsetof(SEGMENT_IDX_RECORD, reserved1) == 0x1C, "SEGMENT_IDX_RECORD.reserved1");
static_assert(offsetof(SEGMENT_IDX_RECORD, lastIFrameTime) == 0x20, "SEGMENT_IDX_RECORD.lastIFrameTime");
static_assert(offsetof(SEGMENT_IDX_RECORD, dataStartPos) == 0x24, "SEGMENT_IDX_RECORD.dataStartPos");
static_assert(offsetof(SEGMENT_IDX_RECORD, dataEndPos) == 0x28, "SEGMENT_IDX_RECORD.dataEndPos");
static_assert(offsetof(SEGMENT_IDX_RECORD, iframeStartPos) == 0x2C, "SEGMENT_IDX_RECORD.iframeStartPos");
static_assert(offsetof(SEGMENT_IDX_RECORD, iframeEndPos) == 0x30, "SEGMENT_IDX_RECORD.iframeEndPos");
static_assert(offsetof(SEGMENT_IDX_RECORD, recReserved) == 0x34, "SEGMENT_IDX_RECORD.recReserved");
static_assert(offsetof(SEGMENT_IDX_RECORD, reserved2) == 0x40, "SEGMENT_IDX_RECORD.reserved2");
static_assert(offsetof(SEGMENT_IDX_RECORD, srcStartPos) == 0x48, "SEGMENT_IDX_RECORD.srcStartPos");
static_assert(offsetof(SEGMENT_IDX_RECORD, srcEndPos) == 0x4C, "SEGMENT_IDX_RECORD.srcEndPos");

static_assert(sizeof(IDX_RECORD) == 0x5060, "IDX_RECORD");
static_assert(offsetof(IDX_RECORD, segRec) == 0x60, "IDX_RECORD.segRec");

constexpr uint32_t FILE_IDX_CHECKSUM_SPAN = offsetof(FILE_IDX_HEADER, checksum);  // 1276 bytes

// ---- index file geometry ---------------------------------------------------------------
constexpr uint64_t index_file_size(uint32_t avFiles) {
    return sizeof(FILE_IDX_HEADER) + uint64_t(avFiles) * sizeof(IDX_RECORD);
}
constexpr uint64_t file_record_offset(uint32_t fileNo) {
    return sizeof(FILE_IDX_HEADER) + uint64_t(fileNo) * sizeof(FILE_IDX_RECORD);
}
constexpr uint64_t segment_block_offset(uint32_t avFiles, uint32_t fileNo) {
    return sizeof(FILE_IDX_HEADER) + uint64_t(avFiles) * sizeof(FILE_IDX_RECORD) +
           uint64_t(fileNo) * MAX_SEGMENTS_PER_FILE * sizeof(SEGMENT_IDX_RECORD);
}
constexpr uint64_t alloc_file_size(uint32_t packages) {
    return sizeof(ALLOC_HEADER) + uint64_t(packages) * sizeof(PACKAGE_INFO);
}
constexpr uint16_t segment_rec_type(const SEGMENT_IDX_RECORD& s) {
    return uint16_t(s.recType + 256u * s.intellType);
}

// ---- CRC-32 (ISO-HDLC / zlib) ------------------------------------------------------------
// Returns 0 for a null buffer.
uint32_t crc32_calc(const void* buf, size_t len);
// Continues a running CRC (crc = previous result, 0 to start).
uint32_t crc32_update(uint32_t crc, const void* buf, size_t len);
// A default-constructed header: zero, version 2, the given file count, valid checksum.
void init_file_idx_header(FILE_IDX_HEADER* h, uint32_t avFiles);
void seal_file_idx_header(FILE_IDX_HEADER* h);  // recomputes checksum
bool file_idx_header_valid(const FILE_IDX_HEADER& h);

// ---- path builders -----------------------------------------------------------------------
// disk + "/KELDA_RECORD_FILE"
std::string record_root_dir(const std::string& disk);
// record root + "/Package%03u"
std::string package_dir(const std::string& disk, uint32_t packageNo);
std::string package_dir_in_root(const std::string& recordRoot, uint32_t packageNo);
// "%s/%s%05d%s" of (package dir, "rxv", fileNo, ".mp4")
std::string record_file_path(const std::string& packageDir, uint32_t fileNo);
// "rxv%05d.mp4"
std::string record_file_name(uint32_t fileNo);
std::string index_file_path(const std::string& packageDir, bool backup);
std::string alloc_file_path(const std::string& disk);
std::string access_test_path(const std::string& disk);
// The disk text of a package path (text before "/KELDA_RECORD_FILE/Package"); the whole
// text when it has no such part.
std::string disk_of_package_path(const std::string& packagePath);
// Disk text as the catalogue keys it: first character upper-cased.
std::string normalize_disk_text(const std::string& disk);
