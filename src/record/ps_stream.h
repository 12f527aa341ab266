// The little that recording reads of an MPEG-2 program stream frame: the last two stuffing
// bytes of a pack header with six stuffing bytes, and the PTS of the first PES packet after
// the pack header (and after a system header and a program stream map, when present).
//
// A camera-style I-frame starts:
//   00 00 01 BA  pack header, 14 bytes + 6 stuffing bytes (bytes 18-19: the stuffing word)
//   00 00 01 BB  system header     (6 bytes + big-endian length at bytes 4-5), optional
//   00 00 01 BC  program stream map (the same framing), optional
//   00 00 01 xx  PES packet: byte 7 bit 7 PTS present, byte 8 header data length,
//                bytes 9-13 the 33-bit PTS with its marker bits
// Every read stays inside the frame's length; a frame that is shorter than what it claims is
// left alone.
#pragma once

#include <cstdint>

constexpr uint32_t PS_PACK_HEADER_LEN = 20;  // 14 bytes + 6 stuffing bytes
constexpr uint8_t PS_PACK_STUFFING_LEN = 6;

// What ps_locate found in a frame.
struct PS_TIMING_POS {
    bool hasStuffing = false;  // a pack header with six stuffing bytes starts the frame
    uint32_t stuffingPos = 0;  // offset of the stuffing word (18)
    bool hasPts = false;       // a PES packet with a PTS follows
    uint32_t ptsPos = 0;       // offset of the five PTS bytes
};

// Finds the stuffing word and the PTS of a frame.
PS_TIMING_POS ps_locate(const uint8_t* frame, uint32_t len);

// Decodes / encodes the 33-bit PTS of five PES bytes; encoding keeps the prefix nibble and
// the marker bits that the bytes hold.
uint64_t ps_decode_pts(const uint8_t* p);
void ps_encode_pts(uint8_t* p, uint64_t pts);

// Copies the frame's stuffing word and PTS into *stuffing and *pts (each only when the frame
// has it). Returns what was found.
PS_TIMING_POS ps_read_timestamps(const uint8_t* frame, uint32_t len, uint16_t* stuffing, uint64_t* pts);
// Overwrites the frame's stuffing word and PTS (each only where the frame has it).
PS_TIMING_POS ps_write_timestamps(uint8_t* frame, uint32_t len, uint16_t stuffing, uint64_t pts);
