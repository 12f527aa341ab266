// A runtime file handle that closes itself, and exact-length transfers on it.
#pragma once

#include <cstdint>

#include "platform/zul.h"

class ScopedFile {
public:
    ScopedFile() = default;
    explicit ScopedFile(ZUL_FILE h) : h_(h) {}
    ~ScopedFile() { close(); }
    ScopedFile(const ScopedFile&) = delete;
    ScopedFile& operator=(const ScopedFile&) = delete;

    bool open(const char* path, uint32_t flags, uint32_t attr) {
        close();
        h_ = ZUL_OpenFile(path, flags, attr);
        return valid();
    }
    void close() {
        if (valid()) ZUL_CloseFile(h_);
        h_ = ZUL_INVALID_FILE;
    }
    bool valid() const { return h_ != ZUL_INVALID_FILE; }
    ZUL_FILE get() const { return h_; }

    // The whole buffer is written, or false.
    bool write_all(const void* buf, uint32_t len) {
        uint32_t done = 0;
        return valid() && ZUL_WriteFile(h_, buf, len, &done) == 0 && done == len;
    }
    bool seek(int64_t offset) {
        int64_t pos = -1;
        return valid() && ZUL_FileSeek(h_, offset, 0, &pos) == 0 && pos == offset;
    }
    // All bits set when unknown.
    uint64_t size() const {
        ZUL_FILE_STAT st{};
        if (!valid() || ZUL_FileStat(h_, &st) != 0) return UINT64_MAX;
        return st.size;
    }

private:
    ZUL_FILE h_ = ZUL_INVALID_FILE;
};
