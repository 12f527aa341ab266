// The counting model of the writer's staging, on its own: how many pool buffers of each region a
// hand-over takes, given what one file has staged. The hand-over reserves exactly this many
// before it stages a byte, so a frame is stored whole or refused; the model must follow the
// staging (WriteStaging.cpp) step by step. Single-threaded and free of the writer's state, so
// it can be tested alone.
#pragma once

#include <cstdint>

#include "record/WriteWrap.h"

// What one file has staged, as far as buffer counting goes.
struct STAGING_STATE {
    bool attached[WRITE_REGION_NUM] = {};  // a buffer is staged for the region
    uint32_t fill[WRITE_REGION_NUM] = {};  // bytes staged in it
    uint32_t carry[WRITE_REGION_NUM] = {};  // the partial sector waiting for the region's next buffer
    bool headerPending = false;  // the stream header waits for the first video buffer
    uint32_t headerLen = 0;
    uint32_t sectorSize = 512;
    bool tablesDue = true;  // a full buffer of another region queues the table buffers too
};

// Buffers each region needs for the pieces (chunk: each region's buffer size). aged: what is
// staged is queued first (it is 30 s old). A full buffer queues every region's buffer, as the
// staging does, keeping each one's partial last sector as its carry; the table buffers only
// when the full one is a table's or tablesDue is set (they stay staged otherwise).
void staging_needs(const STAGING_STATE& state, const uint32_t chunk[WRITE_REGION_NUM], const WRITE_PIECE* pieces,
                   int count, bool aged, uint32_t need[WRITE_REGION_NUM]);
