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

// Page-aligned buffer with a single owner.
class PageBuffer {
public:
    PageBuffer() = default;
    explicit PageBuffer(size_t n) { allocate(n); }
    ~PageBuffer() { release(); }
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    // Replaces the buffer by one of n bytes (zero-filled); false when that fails.
    bool allocate(size_t n);
    void release();
    uint8_t* get() const { return static_cast<uint8_t*>(m_p); }
    size_t size() const { return m_n; }

private:
    void* m_p = nullptr;
    size_t m_n = 0;
};

// Reads as described above. The window may reach past the end of the file; only the wanted
// bytes must be there. A zero-length request reads nothing and succeeds. The window buffer is
// `scratch` when given (grown as needed and kept for the next call), else a buffer of its own.
ALIGNED_READ_RESULT read_aligned(ZUL_FILE h, uint64_t o, uint32_t n, uint32_t s, void* out, ALIGNED_WINDOW* w,
                                 PageBuffer* scratch = nullptr);

// Reads the window w into buf (at least w.length bytes); the bytes [w.head, w.head + n) must
// all be read.
ALIGNED_READ_RESULT read_window(ZUL_FILE h, const ALIGNED_WINDOW& w, uint32_t n, void* buf);
