// Disk texts as the preparation exports take them ("D:", "e:", ...).
#pragma once

#include <string>

// Printable form of a caller's text for log lines (null shows as "(null)").
const char* printable_text(const char* text);

// True when the first character, upper-cased, is a letter A to Z.
bool disk_text_starts_with_letter(const std::string& disk);

// True when the text has a ".." path component. Such a text would make the recursive
// deletes of a format or cancel reach outside the disk, so the exports refuse it.
bool disk_text_climbs(const std::string& disk);

// Root of the volume: the text up to its first ":" followed by ":\" ("E:" gives "E:\").
std::string disk_root(const std::string& disk);
