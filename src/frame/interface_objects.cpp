#include "frame/interface_objects.h"

#include <new>

#if DRAVO_MSVC_INTERFACE

bool fill_host_file_index(FILE_INDEX_RANGES&& from, DRAVO_FILE_INDEX_MAP* to) noexcept {
    if (!to) return false;
    to->clear();
    for (const auto& camera : from) {
        DRAVO_LIST<std::pair<int64_t, int64_t>>* ranges = to->try_emplace_nothrow(std::string_view(camera.first));
        if (!ranges) {
            to->clear();
            return false;
        }
        for (const auto& r : camera.second) {
            std::pair<int64_t, int64_t>* slot = ranges->append_nothrow();
            if (!slot) {
                to->clear();
                return false;
            }
            *slot = r;
        }
    }
    from.clear();
    return true;
}

bool fill_host_string(std::string_view from, DRAVO_STRING* to) noexcept {
    if (!to) return false;
    if (to->assign_nothrow(from)) return true;
    to->assign_nothrow("", 0);  // fits the inline buffer of any string: cannot fail
    return false;
}

bool fill_host_string_list(const std::list<std::string>& from, DRAVO_LIST<DRAVO_STRING>* to) noexcept {
    if (!to) return false;
    to->clear();
    for (const std::string& s : from) {
        DRAVO_STRING* slot = to->append_nothrow();
        if (!slot || !slot->assign_nothrow(s)) {
            to->clear();
            return false;
        }
    }
    return true;
}

bool fill_host_piece_list(const std::list<PIC_PIECE_TEXT>& from, DRAVO_LIST<PIC_PIECE_INFO>* to) noexcept {
    if (!to) return false;
    to->clear();
    for (const PIC_PIECE_TEXT& p : from) {
        PIC_PIECE_INFO* slot = to->append_nothrow();
        if (!slot || !slot->piece_index.assign_nothrow(p.piece_index)) {
            to->clear();
            return false;
        }
        slot->fileNo = p.fileNo;
        slot->segCount = p.segCount;
    }
    return true;
}

std::string_view host_piece_index(const PIC_PIECE_INFO& piece) noexcept { return piece.piece_index.view(); }

// A host's new[] and delete[] of bytes are the runtime's malloc and free (no big-block rule:
// that belongs to the standard library's allocator, not to operator new[]).
uint8_t* new_host_bytes(size_t n) noexcept {
    const dravo_msvc::heap_functions& h = dravo_msvc::heap();
    if (!h.alloc) return nullptr;
    return static_cast<uint8_t*>(h.alloc(n ? n : 1));
}

void delete_host_bytes(uint8_t* p) noexcept {
    const dravo_msvc::heap_functions& h = dravo_msvc::heap();
    if (p && h.release) h.release(p);
}

bool host_heap_available() noexcept { return dravo_msvc::heap().alloc != nullptr; }

#else

bool fill_host_file_index(FILE_INDEX_RANGES&& from, DRAVO_FILE_INDEX_MAP* to) noexcept {
    if (!to) return false;
    *to = std::move(from);
    return true;
}

bool fill_host_string(std::string_view from, DRAVO_STRING* to) noexcept {
    if (!to) return false;
    try {
        to->assign(from);
        return true;
    } catch (...) {
        to->clear();
        return false;
    }
}

bool fill_host_string_list(const std::list<std::string>& from, DRAVO_LIST<DRAVO_STRING>* to) noexcept {
    if (!to) return false;
    try {
        *to = from;
        return true;
    } catch (...) {
        to->clear();
        return false;
    }
}

bool fill_host_piece_list(const std::list<PIC_PIECE_TEXT>& from, DRAVO_LIST<PIC_PIECE_INFO>* to) noexcept {
    if (!to) return false;
    try {
        to->clear();
        for (const PIC_PIECE_TEXT& p : from) to->push_back(PIC_PIECE_INFO{p.piece_index, p.fileNo, p.segCount});
        return true;
    } catch (...) {
        to->clear();
        return false;
    }
}

std::string_view host_piece_index(const PIC_PIECE_INFO& piece) noexcept { return piece.piece_index; }

uint8_t* new_host_bytes(size_t n) noexcept { return new (std::nothrow) uint8_t[n ? n : 1]; }

void delete_host_bytes(uint8_t* p) noexcept { delete[] p; }

bool host_heap_available() noexcept { return true; }

#endif
