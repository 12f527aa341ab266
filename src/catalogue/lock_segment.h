// What locking, unlocking and deletion share about spans and segments: the overlap rule of a
// span against a query range and the interface record of one segment.
#pragma once

#include <cstdint>
#include <string>

#include "catalogue/storage_layout.h"
#include "dravo/dravo.h"

// [s, e] overlaps [b, end] when it lies inside, or holds b and ends after it, or begins before
// end and reaches it. A span that ends exactly at b, or begins exactly at end, takes nothing.
template <typename T>
constexpr bool span_overlaps(T s, T e, T b, T end) {
    return (s >= b && e <= end) || (s <= b && e > b) || (s < end && e >= end);
}

// Segment spans compare as unsigned 64-bit values.
inline bool segment_overlaps(const SEGMENT_IDX_RECORD& seg, int64_t b, int64_t end) {
    return span_overlaps<uint64_t>(uint64_t(seg.segStartTime), uint64_t(seg.segEndTime), uint64_t(b),
                                   uint64_t(end));
}

// The interface record of a segment of the record file at path (locked 1 or 0); segmentID,
// next and prev are left to the caller.
void fill_lock_segment(DRAVO_LOCK_SEGMENT* out, const SEGMENT_IDX_RECORD& seg, const std::string& path,
                       uint32_t locked);
