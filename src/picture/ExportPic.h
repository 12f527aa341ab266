// Export of the pictures held in a record file (or any copy of one) into JPEG files, by
// scanning the raw bytes for picture heads, without the index.
#pragma once

#include <cstdint>

// Bytes read and scanned per step (40 MiB); a test may make it smaller, 0 restores it.
constexpr uint32_t PIC_EXPORT_CHUNK = 0x2800000;
void pic_export_set_chunk_for_test(uint32_t bytes);
