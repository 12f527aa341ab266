// Checked, exact-length file access through the runtime, with sector-aligned direct reads.
#pragma once

#include <cstdint>
#include <string>

#include "platform/zul.h"
#include "util/shared_object.h"

class OpFile : public shared_object {
public:
    OpFile() = default;
    ~OpFile() override;
    OpFile(const OpFile&) = delete;
    OpFile& operator=(const OpFile&) = delete;

    bool open(const std::string& path, uint32_t flag = 0x23, uint32_t file_attr = 0x2000);
    void close();
    // Writes all len bytes (a short transfer goes on with the rest); false when the system
    // stops taking them. A short read fails.
    bool write(const void* buf, uint32_t len);
    bool read(void* buf, uint32_t len);
    bool read(void* buf, uint32_t len, uint64_t offset);
    // Sector-aligned read through a widened window, for files opened without buffering.
    bool read_direct(void* buf, uint32_t len, int64_t offset);
    bool file_seek(uint64_t offset);
    // All bits set when not open or unknown.
    uint64_t get_file_size();

    bool is_open() const { return file_handle_ != ZUL_INVALID_FILE; }
    ZUL_FILE handle() const { return file_handle_; }
    const std::string& path() const { return path_; }
    uint32_t sector_size() const { return sector_size_; }

private:
    ZUL_FILE file_handle_ = ZUL_INVALID_FILE;
    std::string path_;
    uint32_t flag_ = 0x23;
    uint32_t file_attr_ = 0x2000;
    uint32_t sector_size_ = 4096;
};
