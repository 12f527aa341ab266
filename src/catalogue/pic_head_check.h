// Picture records inside record files: the 80-byte head that precedes every picture, the
// place a picture was written to, the write parameters, the head checks and the process-wide
// picture serial counter whose value each head carries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t PIC_HEAD_FLAG = 0x5A504943;     // heads written by this system
constexpr uint32_t ZOR_VRB_PIC_FLAG = 0x90807367;  // heads of the second variant (export only)
constexpr uint32_t PIC_HEAD_LEN = 80;
// Largest picture record a record file can hold: reads beyond this are refused.
constexpr uint32_t PIC_MAX_RECORD_SPAN = 266338304;  // 254 MiB

// Camera id of picture sessions opened without one.
#define PIC_DEFAULT_CAMERA_ID "57A44A1777E388e32D83811A925057C7"

#pragma pack(push, 1)
struct pic_head {
    uint32_t zor_pic;       // PIC_HEAD_FLAG
    uint32_t status;        // 0; a head with status 1 is checked as if it were 0
    int64_t tick;           // write time, milliseconds since 1970
    uint32_t total_len;     // picture + addition bytes after the head
    uint32_t addition_len;  // addition bytes (after the picture bytes)
    uint8_t uuid[16];
    int64_t pic_time;       // the caller's picture time
    uint32_t picType;       // the caller's picture type
    uint8_t reserved[20];
    uint32_t random_flag;   // picture serial counter at write time
    uint32_t check_sum;     // CRC-32 over bytes 0..75
};
#pragma pack(pop)
static_assert(sizeof(pic_head) == PIC_HEAD_LEN, "pic_head");
static_assert(offsetof(pic_head, tick) == 8, "pic_head.tick");
static_assert(offsetof(pic_head, total_len) == 16, "pic_head.total_len");
static_assert(offsetof(pic_head, addition_len) == 20, "pic_head.addition_len");
static_assert(offsetof(pic_head, uuid) == 24, "pic_head.uuid");
static_assert(offsetof(pic_head, pic_time) == 40, "pic_head.pic_time");
static_assert(offsetof(pic_head, picType) == 48, "pic_head.picType");
static_assert(offsetof(pic_head, reserved) == 52, "pic_head.reserved");
static_assert(offsetof(pic_head, random_flag) == 72, "pic_head.random_flag");
static_assert(offsetof(pic_head, check_sum) == 76, "pic_head.check_sum");

// Where a picture record lies.
struct PIC_LOCATION {
    std::string diskPartition;  // record file path up to "KELDA_RECORD_FILE/", e.g. "D:/"
    uint32_t packageId = 0;
    uint32_t fileNo = 0;
    uint32_t offset = 0;  // of the head in the record file
    uint32_t additionLen = 0;
    uint32_t picLen = 0;
    uint32_t random_flag = 0;
};

// One picture handed to a write session.
struct PIC_WRITE_PARAM {
    const uint8_t* picData = nullptr;
    uint32_t picLen = 0;
    uint32_t picType = 0;
    const uint8_t* additionData = nullptr;
    uint32_t additionLen = 0;
    int64_t pic_time = 0;
    uint64_t reserved = 0;
};

// Check sum of a head: CRC-32 of bytes 0..75, with status 1 counted as 0.
uint32_t pic_head_sum(const pic_head& h);
// Fills a head for a picture written now, taking the next serial value; the check sum is set.
void pic_head_fill(pic_head* h, const PIC_WRITE_PARAM& p);
// Check sum and PIC_HEAD_FLAG; logs the reason on failure.
bool check_header(const pic_head& h);
// Check sum and ZOR_VRB_PIC_FLAG.
bool check_vrb_header(const pic_head& h);
// check_header, then the serial the URL carries.
bool verify_header(const pic_head& h, uint32_t random_flag);

// The picture serial counter: seeded with the runtime's random number when the library loads
// and again after each periodic disk check; every head takes the current value and advances it.
uint32_t pic_serial_next();
void pic_serial_reseed();
// Test seam: sets the counter.
void pic_serial_set(uint32_t value);

// Session key of a picture session: camera id (or the default id) + "_" + "%03d" of the
// session type, cut to three digits.
std::string pic_session_key(const char* cameraId, uint32_t sessionType);
