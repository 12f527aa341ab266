// A picture of the recordings: every camera's recorded ranges on one time axis as an SVG file,
// drawn by the tool itself. Segments are coloured by record type and outlined when locked;
// gaps between a camera's segments and the record-file boundaries are marked. Every drawn
// element carries its figures as data attributes (camera, start, stop, record type, file), so
// that the picture can be checked against the segment lists.
#pragma once

#include <cstdint>
#include <string>

#include "dravo/dravo.h"

struct TimelineStats {
    uint64_t cameras = 0, segments = 0, locked = 0, gaps = 0, files = 0;
    int64_t from = 0, to = 0;  // the axis
};

// Draws the cameras the manager knows (GetAllFileIndexList) over [from, to] (0 and FAR_FUTURE:
// everything recorded) into path. False with *error when the file cannot be written.
bool write_timeline(DravoManager* m, int64_t from, int64_t to, const std::string& path, TimelineStats* stats,
                    std::string* error);
