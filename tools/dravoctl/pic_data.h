// Pictures handed over by the library: the buffers of PIC_DATA come from the heap the interface
// shares with its host (on Windows the C runtime's, elsewhere new[]), and the URL is the
// interface's string type.
#pragma once

#include <string>
#include <string_view>

#include "dravo/dravo.h"

inline void free_pic_data(PIC_DATA* d) {
#if DRAVO_MSVC_INTERFACE
    if (d->data) dravo_msvc::heap().release(d->data);
#else
    delete[] d->data;
#endif
    d->data = nullptr;
    d->len = 0;
}

inline std::string text_of(const DRAVO_STRING& s) { return std::string(std::string_view(s)); }
