// Helpers shared by the writer's units (WriteWrap.cpp, WriteStaging.cpp, WriteOrder.cpp,
// WriteThreads.cpp). Internal to the writer.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "record/WriteWrap.h"

namespace write_detail {

constexpr uint32_t kPageSize = 4096;
constexpr int kCloseThreadNum = 5;
constexpr int kMaxCompletionThreads = 64;

inline uint32_t round_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

inline void copy_text(char* dst, size_t cap, const char* src) {
    if (!src) src = "";
    size_t n = std::strlen(src);
    if (n >= cap) n = cap - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

inline bool upward(int region) { return region != SOURCE_DATA; }

constexpr uint32_t kListWaitMs = 1000;    // the list thread looks at aged data at least this often
constexpr int64_t kSweepPeriodMs = 500;   // and at most this often
constexpr uint32_t kShutdownWaitMs = 100;  // upper bound of one shutdown wait between checks

inline int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline void post_all(std::vector<IDX_WRITE_SIGNAL>& signals, bool written) {
    for (IDX_WRITE_SIGNAL& s : signals)
        if (s) s->Post(written);
    signals.clear();
}

// Copies the file record and the first segRecNums segments into c (the rest is zeroed).
inline void copy_record_into(IDX_RECORD* c, const IDX_RECORD& r) {
    std::memcpy(&c->fileRec, &r.fileRec, sizeof(r.fileRec));
    uint32_t n = r.fileRec.segRecNums;
    if (n > MAX_SEGMENTS_PER_FILE) n = MAX_SEGMENTS_PER_FILE;
    if (n) std::memcpy(c->segRec, r.segRec, sizeof(SEGMENT_IDX_RECORD) * n);
    if (n < MAX_SEGMENTS_PER_FILE) std::memset(c->segRec + n, 0, sizeof(SEGMENT_IDX_RECORD) * (MAX_SEGMENTS_PER_FILE - n));
}

// A copy as above in a new record (null when memory ran out).
inline std::unique_ptr<IDX_RECORD> copy_record(const IDX_RECORD& r) {
    std::unique_ptr<IDX_RECORD> c(new (std::nothrow) IDX_RECORD);
    if (c) copy_record_into(c.get(), r);
    return c;
}

}  // namespace write_detail
