#include "diskprep/disk_text.h"

#include <cctype>

#include "util/path_util.h"

const char* printable_text(const char* text) { return text ? text : "(null)"; }

bool disk_text_starts_with_letter(const std::string& disk) {
    if (disk.empty()) return false;
    const int c = std::toupper(static_cast<unsigned char>(disk[0]));
    return c >= 'A' && c <= 'Z';
}

bool disk_text_climbs(const std::string& disk) {
    size_t start = 0;
    while (start <= disk.size()) {
        size_t end = disk.find_first_of("/\\", start);
        if (end == std::string::npos) end = disk.size();
        if (disk.compare(start, end - start, "..") == 0) return true;
        start = end + 1;
    }
    return false;
}

std::string disk_root(const std::string& disk) { return substr_before(disk, ":") + ":\\"; }
