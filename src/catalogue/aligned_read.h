// Sector-aligned reads of index files: n bytes at offset o are read through the window
// [o - o mod s, o + n rounded up to s) into a page-aligned buffer, and copied out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/zul.h"

enum ALIGNED_READ_RESULT {
    ALIGNED_READ_OK = 0,
    ALIGNED_READ_BAD_SECTOR,  // sector size 0
    ALIGNED_READ_TOO_LARGE,   // the window does not fit a 32-bit length
    ALIGNED_READ_SEEK_FAIL,
    ALIGNED_READ_ALLOC_FAIL,
    ALIGNED_READ_READ_FAIL,   // failed, or fewer bytes than the wanted range
};

struct ALIGNED_WINDOW {
    uint64_t start = 0;   // file offset of the window
    uint32_t head = 0;    // o mod s: position of the wanted bytes in the window
    uint32_t length = 0;  // window length, a multiple of s
};

// Window geometry for n bytes at o with sector size s (s > 0); false when it exceeds 32 bits.
bool aligned_window(uint64_t o, uint32_t n, uint32_t s, ALIGNED_WINDOW* w);

// Reads as described above. The window may reach past the end of the file; only the wanted
// bytes must be there. A zero-length request reads nothing and succeeds.
ALIGNED_READ_RESULT read_aligned(ZUL_FILE h, uint64_t o, uint32_t n, uint32_t s, void* out, ALIGNED_WINDOW* w);

// Page-aligned buffer owned for one scope.
class PageBuffer {
public:
    PageBuffer() = default;
    explicit PageBuffer(size_t n);
    ~PageBuffer();
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    void* get() const { return m_p; }
    size_t size() const { return m_n; }

private:
    void* m_p = nullptr;
    size_t m_n = 0;
};
