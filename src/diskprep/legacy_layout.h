// The older on-disk layout that conversion reads: the record directory "_NVR_DIR_" at the
// drive root, record files "Rec%05d.mp4" and index files whose file records are 32 bytes. The
// index header and the segment records are those of the current layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "catalogue/storage_layout.h"

#define DRAVO_LEGACY_RECORD_ROOT "_NVR_DIR_"
#define DRAVO_LEGACY_REC_FILE_PREFIX "Rec"

// Package numbers the older layout may use.
constexpr uint32_t LEGACY_PACKAGE_LIMIT = 999;

#pragma pack(push, 1)
struct FILE_IDX_RECORD_42 {
    uint32_t fileNo;
    uint16_t cameraNo;
    uint16_t segRecNums;
    uint32_t fileStartTime;
    uint32_t fileEndTime;
    uint8_t fileStatus;
    uint8_t reserved1;
    uint16_t lockedSegNums;
    uint8_t unused[4];  // not carried over
    uint32_t recReserved1;
    uint32_t recReserved2;
};
#pragma pack(pop)

static_assert(sizeof(FILE_IDX_RECORD_42) == 32, "FILE_IDX_RECORD_42");
static_assert(offsetof(FILE_IDX_RECORD_42, cameraNo) == 4, "FILE_IDX_RECORD_42.cameraNo");
static_assert(offsetof(FILE_IDX_RECORD_42, segRecNums) == 6, "FILE_IDX_RECORD_42.segRecNums");
static_assert(offsetof(FILE_IDX_RECORD_42, fileStartTime) == 8, "FILE_IDX_RECORD_42.fileStartTime");
static_assert(offsetof(FILE_IDX_RECORD_42, fileEndTime) == 12, "FILE_IDX_RECORD_42.fileEndTime");
static_assert(offsetof(FILE_IDX_RECORD_42, fileStatus) == 16, "FILE_IDX_RECORD_42.fileStatus");
static_assert(offsetof(FILE_IDX_RECORD_42, lockedSegNums) == 18, "FILE_IDX_RECORD_42.lockedSegNums");
static_assert(offsetof(FILE_IDX_RECORD_42, recReserved1) == 24, "FILE_IDX_RECORD_42.recReserved1");
static_assert(offsetof(FILE_IDX_RECORD_42, recReserved2) == 28, "FILE_IDX_RECORD_42.recReserved2");

// An older index file: header, avFiles 32-byte records, avFiles segment blocks.
constexpr uint64_t legacy_index_file_size(uint32_t avFiles) {
    return sizeof(FILE_IDX_HEADER) + uint64_t(avFiles) * sizeof(FILE_IDX_RECORD_42) +
           uint64_t(avFiles) * MAX_SEGMENTS_PER_FILE * sizeof(SEGMENT_IDX_RECORD);
}

// The current record of an older one: the camera number becomes its decimal text, the other
// fields move to their places, everything else is zero.
FILE_IDX_RECORD convert_file_record_42(const FILE_IDX_RECORD_42& old);
