// Per-disk table of the error codes that a finished preparation job left for its disk, under
// its own lock. DRAVO_GetFormatedError reports 1 for a disk without an entry.
#pragma once

#include <cstdint>
#include <string>

bool get_format_error(const std::string& disk, uint32_t* code);
void set_format_error(const std::string& disk, uint32_t code);
