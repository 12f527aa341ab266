// Inner layout of a record file: where the stream header, the video data, the smart payloads
// and the two entry tables lie, and the entries of the two tables. Playback, picture download
// and picture export read files laid out this way.
//
//   [0, headerLen)                 stream header (40..4096 bytes, the caller's, opaque)
//   [headerLen, source frontier)   video data, frames back to back, growing upwards
//   [video frontier, 0x0FD00000)   smart payloads (source data), growing downwards
//   [0x0FD00000, 0x0FE00000)       smart-data table, INTELL_MSG_BODY entries, upwards
//   [0x0FE00000, 0x10000000)       I-frame table, IFRAME_MSG_BODY entries, upwards
//
// All positions are absolute byte offsets in the 256 MiB file. Bytes beyond a region's
// frontier keep whatever the recycled file held before; readers go by the index positions and
// by the empty-entry rule of the I-frame table, never by the content past a frontier.
#pragma once

#include <cstddef>
#include <cstdint>

#include "catalogue/storage_layout.h"

constexpr uint32_t REC_SOURCE_REGION_TOP = 0x0FD00000;    // source region grows down from here
constexpr uint32_t REC_INTELL_TABLE_START = 0x0FD00000;   // smart-data table
constexpr uint32_t REC_INTELL_TABLE_END = 0x0FE00000;
constexpr uint32_t REC_IFRAME_TABLE_START = 0x0FE00000;   // I-frame table
constexpr uint32_t REC_IFRAME_TABLE_END = 0x10000000;     // = the file size
static_assert(REC_IFRAME_TABLE_END == REC_FILE_SIZE, "the I-frame table ends the record file");

constexpr uint32_t REC_STREAM_HEADER_MIN = 40;
constexpr uint32_t REC_STREAM_HEADER_MAX = 4096;

// A frame that leaves less than this between the video and the source frontiers marks the file
// near full: the next I-frame starts a new file.
constexpr uint32_t REC_NEAR_FULL_MARGIN = 0x500000;  // 5 MiB
// Space kept free between the video frontier and the source frontier. The writer writes whole
// sectors (up to 4096 bytes) of each region, zero-padded, so the two regions must never share a
// sector: two sectors of slack keep the rounded writes apart whatever the sector size.
constexpr uint32_t REC_REGION_GUARD = 2 * 4096;
// Closing with at least this much room left keeps the session for the camera's return.
constexpr uint32_t REC_KEEP_SESSION_MIN_SPACE = 10u << 20;  // 10 MiB
// Segment positions: the 256th segment (position 255) is the last of a file.
constexpr uint16_t REC_LAST_SEGMENT_POS = MAX_SEGMENTS_PER_FILE - 1;
// A reopened session continues its file only while it is below this segment position.
constexpr uint16_t REC_REOPEN_SEGMENT_LIMIT = 254;

// Smart data: only this type is kept by the normal session; payloads go to the source region
// in hand-overs of at most REC_SOURCE_PIECE_MAX bytes.
constexpr uint32_t REC_SMART_TYPE_KEPT = 0x40;
constexpr uint32_t REC_SOURCE_PIECE_MAX = 65536;

// Kinds of I-frame entries.
enum : uint8_t {
    IFRAME_KIND_NORMAL = 0,  // written as data type 1 (or a picture)
    IFRAME_KIND_FORCED = 1,  // written as data type 4
    IFRAME_KIND_COPY = 2,    // re-written copy of the cached I-frame; playback skips it
};

#pragma pack(push, 1)

// One entry per I-frame or picture written, in write order. An entry whose first eight bytes
// are zero is empty.
struct IFRAME_MSG_BODY {
    int64_t Iframe_abstime;  // seconds when the session accepted the frame (not a stream time)
    uint32_t reserved0;      // 0
    uint32_t Iframe_offset;  // absolute offset of the frame's first byte
    uint32_t Iframe_length;  // frame bytes (a picture: picture head plus picture)
    uint32_t picLength;      // 0 for a frame
    uint32_t picSerial;      // 0 for a frame
    uint8_t kind;            // IFRAME_KIND_*
    uint8_t reserved1[3];    // 0
};

// One entry per smart payload kept in the source region. The payload occupies
// [offset, offset + length) in natural byte order, directly below the previous payload.
struct INTELL_MSG_BODY {
    int64_t time;     // seconds, as Iframe_abstime
    uint32_t offset;  // lowest byte of the payload (the source frontier after it was written)
    uint32_t length;
    uint16_t type;    // smart-data type
    uint16_t reserved;
};

#pragma pack(pop)

static_assert(sizeof(IFRAME_MSG_BODY) == 32, "IFRAME_MSG_BODY");
static_assert(offsetof(IFRAME_MSG_BODY, reserved0) == 8, "IFRAME_MSG_BODY.reserved0");
static_assert(offsetof(IFRAME_MSG_BODY, Iframe_offset) == 12, "IFRAME_MSG_BODY.Iframe_offset");
static_assert(offsetof(IFRAME_MSG_BODY, Iframe_length) == 16, "IFRAME_MSG_BODY.Iframe_length");
static_assert(offsetof(IFRAME_MSG_BODY, picLength) == 20, "IFRAME_MSG_BODY.picLength");
static_assert(offsetof(IFRAME_MSG_BODY, picSerial) == 24, "IFRAME_MSG_BODY.picSerial");
static_assert(offsetof(IFRAME_MSG_BODY, kind) == 28, "IFRAME_MSG_BODY.kind");
static_assert(offsetof(IFRAME_MSG_BODY, reserved1) == 29, "IFRAME_MSG_BODY.reserved1");

static_assert(sizeof(INTELL_MSG_BODY) == 20, "INTELL_MSG_BODY");
static_assert(offsetof(INTELL_MSG_BODY, offset) == 8, "INTELL_MSG_BODY.offset");
static_assert(offsetof(INTELL_MSG_BODY, length) == 12, "INTELL_MSG_BODY.length");
static_assert(offsetof(INTELL_MSG_BODY, type) == 16, "INTELL_MSG_BODY.type");
static_assert(offsetof(INTELL_MSG_BODY, reserved) == 18, "INTELL_MSG_BODY.reserved");

// Table capacities: 52428 smart entries (1 MiB / 20) and 65536 I-frame entries (2 MiB / 32).
constexpr uint32_t REC_MAX_INTELL_ENTRIES = (REC_INTELL_TABLE_END - REC_INTELL_TABLE_START) / sizeof(INTELL_MSG_BODY);
constexpr uint32_t REC_MAX_IFRAME_ENTRIES = (REC_IFRAME_TABLE_END - REC_IFRAME_TABLE_START) / sizeof(IFRAME_MSG_BODY);
static_assert(REC_MAX_INTELL_ENTRIES == 52428, "smart-data table capacity");
static_assert(REC_MAX_IFRAME_ENTRIES == 65536, "I-frame table capacity");

// The part of a segment record that the recording path keeps in the reserved bytes 0x34..0x3F.
constexpr size_t REC_SEGMENT_CLEARED_OFFSET = offsetof(SEGMENT_IDX_RECORD, recReserved);
constexpr size_t REC_SEGMENT_CLEARED_LEN = sizeof(SEGMENT_IDX_RECORD::recReserved);
static_assert(REC_SEGMENT_CLEARED_OFFSET == 0x34 && REC_SEGMENT_CLEARED_LEN == 12, "segment bytes 0x34..0x3F");
