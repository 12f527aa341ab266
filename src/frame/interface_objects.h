// Filling the C++ library objects a host hands to the manager (result maps, lists, strings and
// picture buffers). On Windows these have the layout and heap of a host built with Microsoft's
// compiler (dravo/msvc_layout.h); elsewhere they are the standard types. Every function is
// non-throwing: on a failed allocation it leaves the host's object empty and returns false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "catalogue/store_service_param.h"
#include "dravo/dravo.h"

// Replaces the host's map with the catalogue's ranges (consumed).
bool fill_host_file_index(FILE_INDEX_RANGES&& from, DRAVO_FILE_INDEX_MAP* to) noexcept;
// Replaces the host's string.
bool fill_host_string(std::string_view from, DRAVO_STRING* to) noexcept;
// Replaces the host's list with the texts.
bool fill_host_string_list(const std::list<std::string>& from, DRAVO_LIST<DRAVO_STRING>* to) noexcept;
// One picture piece as the library keeps it.
struct PIC_PIECE_TEXT {
    std::string piece_index;
    uint32_t fileNo = 0;
    uint32_t segCount = 0;
};
// Replaces the host's piece list.
bool fill_host_piece_list(const std::list<PIC_PIECE_TEXT>& from, DRAVO_LIST<PIC_PIECE_INFO>* to) noexcept;
// The piece index text of a host's piece.
std::string_view host_piece_index(const PIC_PIECE_INFO& piece) noexcept;

// A buffer the host frees with delete[] (PIC_DATA); null when out of memory.
uint8_t* new_host_bytes(size_t n) noexcept;
// Frees a buffer from new_host_bytes (for a result the host never received).
void delete_host_bytes(uint8_t* p) noexcept;
// True when the heap shared with the host is usable.
bool host_heap_available() noexcept;
