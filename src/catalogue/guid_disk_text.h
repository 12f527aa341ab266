// Text form of the remembered volume list: one "<serial><disk root>" entry per line, CR LF.
#pragma once

#include <cstddef>
#include <map>
#include <string>

constexpr size_t GUID_DISK_FIELD_MAX = 255;

// Matches one entry at text[0..len): "<", 1..255 characters other than ">", "><", 1..255
// characters other than ">", ">", then any run of white space. Returns the length matched,
// or 0 when the text there is not an entry. A NUL byte ends the text.
size_t match_guid_disk_entry(const char* text, size_t len, std::string* serial, std::string* diskRoot);

struct GUID_DISK_PARSE_RESULT {
    bool complete = true;   // false: a line did not match and parsing stopped there
    size_t errorOffset = 0;  // offset just past the CR LF that ends the bad line (or the end)
};

// Parses entries from the start of buf into out (a later entry for a serial replaces an
// earlier one). Stops at the first line that is not an entry; entries before it stay.
GUID_DISK_PARSE_RESULT parse_guid_disk_text(const char* buf, size_t len, std::map<std::string, std::string>* out);

// "<" serial "><" disk root ">" CR LF
std::string format_guid_disk_entry(const std::string& serial, const std::string& diskRoot);
