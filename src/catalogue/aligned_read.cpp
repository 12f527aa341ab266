#include "catalogue/aligned_read.h"

#include <cstring>

#include "platform/plat.h"

bool PageBuffer::allocate(size_t n) {
    release();
    if (n == 0) return true;
    m_p = plat_page_alloc(n);
    m_n = m_p ? n : 0;
    return m_p != nullptr;
}

void PageBuffer::release() {
    if (m_p) plat_page_free(m_p, m_n);
    m_p = nullptr;
    m_n = 0;
}

bool aligned_window(uint64_t o, uint32_t n, uint32_t s, ALIGNED_WINDOW* w) {
    if (s == 0 || !w) return false;
    uint32_t head = uint32_t(o % s);
    uint64_t len = uint64_t(head) + n;
    len = (len + s - 1) / s * s;
    if (len > 0xFFFFFFFFull) return false;
    w->start = o - head;
    w->head = head;
    w->length = uint32_t(len);
    return true;
}

ALIGNED_READ_RESULT read_window(ZUL_FILE h, const ALIGNED_WINDOW& w, uint32_t n, void* buf) {
    if (n == 0) return ALIGNED_READ_OK;
    int64_t pos = -1;
    if (ZUL_FileSeek(h, int64_t(w.start), 0, &pos) != 0 || pos != int64_t(w.start)) return ALIGNED_READ_SEEK_FAIL;
    uint32_t done = 0;
    if (ZUL_ReadFile(h, buf, w.length, &done) != 0) return ALIGNED_READ_READ_FAIL;
    if (uint64_t(done) < uint64_t(w.head) + n) return ALIGNED_READ_READ_FAIL;  // ends inside the wanted bytes
    return ALIGNED_READ_OK;
}

ALIGNED_READ_RESULT read_aligned(ZUL_FILE h, uint64_t o, uint32_t n, uint32_t s, void* out, ALIGNED_WINDOW* w,
                                 PageBuffer* scratch) {
    ALIGNED_WINDOW local;
    if (!w) w = &local;
    if (s == 0) return ALIGNED_READ_BAD_SECTOR;
    if (!aligned_window(o, n, s, w)) return ALIGNED_READ_TOO_LARGE;
    if (n == 0) return ALIGNED_READ_OK;
    PageBuffer own;
    PageBuffer* buf = scratch ? scratch : &own;
    if (buf->size() < w->length && !buf->allocate(w->length)) return ALIGNED_READ_ALLOC_FAIL;
    ALIGNED_READ_RESULT rr = read_window(h, *w, n, buf->get());
    if (rr == ALIGNED_READ_OK && out) std::memcpy(out, buf->get() + w->head, n);
    return rr;
}
