// Reads one picture record from its record file, checked against the URL it was asked for.
#pragma once

#include <cstdint>

#include "dravo/dravo.h"
#include "picture/pic_download.h"
#include "catalogue/pic_head_check.h"

// How long a read waits for the bytes of a picture just written to reach the disk.
constexpr uint32_t PIC_WRITE_WAIT_MS = 2000;

class CReadPicObj {
public:
    // 1 with the picture and addition in buffers of the heap handed to pic and addition (their
    // earlier buffers released), 0 on any failure (a head that fails its checks, lengths that
    // run past the file, a short read, a record written over while it was read),
    // DRAVO_E_WRITE_BUSY when bytes of the record were handed to a writer of this process and
    // are still not on the disk after PIC_WRITE_WAIT_MS (asking again later succeeds). Any
    // result but 1 leaves the outputs as they were.
    static int ReadPic(const PIC_LOCATION& loc, PIC_DATA* pic, PIC_DATA* addition, uint32_t* picType,
                       int64_t* picTime, const PIC_HOST_HEAP& heap = pic_default_heap());
};
