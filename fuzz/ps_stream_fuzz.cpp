// The program-stream reading of the write session: locating the stuffing word and the PTS of
// a frame, and rewriting them. Every read stays inside the frame, and what is written is what
// is read back, the rest of the frame untouched.
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "record/ps_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    // An exact-size copy, so that a read past the frame is a heap overflow.
    std::vector<uint8_t> frame(data, data + size);
    const uint32_t len = uint32_t(size);
    const PS_TIMING_POS pos = ps_locate(frame.data(), len);
    if (pos.hasStuffing) FUZZ_CHECK(pos.stuffingPos + 2 <= len);
    if (pos.hasPts) FUZZ_CHECK(pos.ptsPos + 5 <= len);

    uint16_t stuffing = 0;
    uint64_t pts = 0;
    const PS_TIMING_POS read = ps_read_timestamps(frame.data(), len, &stuffing, &pts);
    FUZZ_CHECK(read.hasStuffing == pos.hasStuffing && read.hasPts == pos.hasPts);
    if (pos.hasPts) FUZZ_CHECK(pts == ps_decode_pts(frame.data() + pos.ptsPos));

    const uint16_t newStuffing = uint16_t(stuffing ^ 0xA55A);
    const uint64_t newPts = (pts + 90000 * 3600) & ((1ull << 33) - 1);
    std::vector<uint8_t> copy = frame;
    const PS_TIMING_POS wrote = ps_write_timestamps(copy.data(), len, newStuffing, newPts);
    FUZZ_CHECK(wrote.hasStuffing == pos.hasStuffing && wrote.hasPts == pos.hasPts);
    uint16_t s2 = 0;
    uint64_t p2 = 0;
    const PS_TIMING_POS again = ps_read_timestamps(copy.data(), len, &s2, &p2);
    // The rewritten fields do not move the structure the frame is recognised by.
    FUZZ_CHECK(again.hasStuffing == pos.hasStuffing && again.hasPts == pos.hasPts);
    if (pos.hasStuffing) FUZZ_CHECK(s2 == newStuffing);
    if (pos.hasPts) FUZZ_CHECK(p2 == newPts);
    for (uint32_t i = 0; i < len; ++i) {
        const bool inStuffing = pos.hasStuffing && i >= pos.stuffingPos && i < pos.stuffingPos + 2;
        const bool inPts = pos.hasPts && i >= pos.ptsPos && i < pos.ptsPos + 5;
        if (!inStuffing && !inPts) FUZZ_CHECK(copy[i] == frame[i]);
    }
    return 0;
}
