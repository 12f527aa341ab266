// Helpers of the disk-preparation tests: running a format job to its end on a scratch drive
// and reading the records it wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "catalogue/storage_layout.h"
#include "diskprep/format_context.h"
#include "dravo/dravo.h"
#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "support/test_drive.h"
#include "util/path_util.h"

namespace diskprep_test {

constexpr uint64_t MIB = 1ull << 20;

// Waits until the disk's job has ended: progress 100 and no worker running.
inline bool wait_job_end(const std::string& disk, uint32_t timeoutMs = 120000) {
    for (uint32_t waited = 0; waited < timeoutMs; waited += 5) {
        if (DRAVO_GetFormatProgress(disk.c_str()) == 100 && !format_job_running(disk)) return true;
        ZUL_Sleep(5);
    }
    return false;
}

// Formats the drive through the export with the free space the volume reports set to freeMb.
inline ::testing::AssertionResult format_drive(const TestDrive& drive, uint64_t freeMb, int reserveMb = 0) {
    fault_set_free_space(drive.disk(), freeMb * MIB);
    const int rc = DRAVO_FormatDiskByNTFS(drive.disk().c_str(), reserveMb, drive.disk().c_str());
    if (rc != DRAVO_DISK_DONE) return ::testing::AssertionFailure() << "format returned " << rc;
    if (!wait_job_end(drive.disk())) return ::testing::AssertionFailure() << "format did not end";
    return ::testing::AssertionSuccess();
}

// A record read from a file's bytes at an offset (zero when the bytes are too few).
template <typename T>
T record_at(const std::string& bytes, uint64_t offset) {
    T out;
    std::memset(&out, 0, sizeof(out));
    if (offset + sizeof(T) <= bytes.size()) std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return out;
}

// A packed field by value: test macros take their operands by reference, which a packed,
// misaligned field must not be bound to.
template <typename T>
T copy(T value) {
    return value;
}

template <typename T>
std::string bytes_of(const T& rec) {
    return std::string(reinterpret_cast<const char*>(&rec), sizeof(rec));
}

// Overwrites bytes of an existing file in place.
inline bool patch_file(const std::string& path, uint64_t offset, const std::string& bytes) {
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ | ZUL_WRITE, 0);
    if (h == ZUL_INVALID_FILE) return false;
    int64_t pos = -1;
    uint32_t done = 0;
    bool ok = ZUL_FileSeek(h, int64_t(offset), 0, &pos) == 0 &&
              ZUL_WriteFile(h, bytes.data(), uint32_t(bytes.size()), &done) == 0 && done == bytes.size();
    ZUL_CloseFile(h);
    return ok;
}

// len bytes of a file from offset (fewer when the file ends sooner).
inline std::string read_range(const std::string& path, uint64_t offset, uint32_t len) {
    std::string out(len, '\0');
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ, 0);
    if (h == ZUL_INVALID_FILE) return {};
    int64_t pos = -1;
    uint32_t done = 0;
    if (ZUL_FileSeek(h, int64_t(offset), 0, &pos) != 0 || ZUL_ReadFile(h, out.data(), len, &done) != 0) done = 0;
    ZUL_CloseFile(h);
    out.resize(done);
    return out;
}

// Sets a file's length (shorter or longer).
inline bool resize_file(const std::string& path, uint64_t size) {
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ | ZUL_WRITE, 0);
    if (h == ZUL_INVALID_FILE) return false;
    bool ok = plat_presize_file(h, size);
    ZUL_CloseFile(h);
    return ok && get_file_size(path) == size;
}

// Bitwise CRC-32 (reflected 0xEDB88320), kept apart from the library's table version.
inline uint32_t reference_crc32(const void* buf, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < len; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Every test starts and ends without seams.
class DiskPrepTest : public ::testing::Test {
protected:
    void SetUp() override { fault_reset(); }
    void TearDown() override { fault_reset(); }
};

}  // namespace diskprep_test
