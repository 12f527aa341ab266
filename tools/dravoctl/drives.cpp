#include "drives.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "dravo/dravo.h"

namespace fs = std::filesystem;

namespace {

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

#if !defined(_WIN32)
// letter -> "DIR[,raw=DEV]" as the library's map takes it
std::map<char, std::string> g_map;

// "X=DIR[,raw=DEV]" (or "X:=...") -> letter and value; directories become absolute.
bool parse_entry(const std::string& entry, char* letter, std::string* value, std::string* error) {
    size_t eq = entry.find('=');
    std::string l = trim(entry.substr(0, eq == std::string::npos ? 0 : eq));
    if (l.size() == 2 && l[1] == ':') l.pop_back();
    if (eq == std::string::npos || l.size() != 1 || !std::isalpha(static_cast<unsigned char>(l[0]))) {
        *error = "drive entry '" + entry + "' is not X=DIR[,raw=DEV]";
        return false;
    }
    std::string rest = entry.substr(eq + 1);
    size_t comma = rest.find(',');
    std::string dir = trim(rest.substr(0, comma));
    if (dir.empty()) {
        *error = "drive entry '" + entry + "' names no directory";
        return false;
    }
    std::error_code ec;
    fs::path abs = fs::absolute(dir, ec);
    if (!ec) dir = abs.lexically_normal().string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    *letter = char(std::toupper(static_cast<unsigned char>(l[0])));
    *value = dir + (comma == std::string::npos ? "" : rest.substr(comma));
    return true;
}
#endif

}  // namespace

bool setup_drive_map(const std::vector<std::string>& driveOptions, std::string* error, bool* usage) {
    *usage = true;
#if defined(_WIN32)
    if (!driveOptions.empty()) {
        *error = "--drive maps letters on Linux only; on Windows name the drive letters themselves";
        return false;
    }
    return true;
#else
    g_map.clear();
    if (const char* env = std::getenv("DRAVO_DRIVES")) {
        std::string s = env;
        size_t start = 0;
        while (start <= s.size()) {
            size_t semi = s.find(';', start);
            std::string item = trim(s.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
            if (!item.empty()) {
                char letter;
                std::string value, err;
                if (!parse_entry(item, &letter, &value, &err)) {
                    *error = "DRAVO_DRIVES: " + err;
                    return false;
                }
                g_map[letter] = value;
            }
            if (semi == std::string::npos) break;
            start = semi + 1;
        }
    }
    for (const std::string& d : driveOptions) {
        char letter;
        std::string value;
        if (!parse_entry(d, &letter, &value, error)) return false;
        g_map[letter] = value;
    }
    if (driveOptions.empty()) return true;  // the library read DRAVO_DRIVES itself
    std::string mapText;
    for (auto& kv : g_map) {
        if (!mapText.empty()) mapText += ";";
        mapText += std::string(1, kv.first) + "=" + kv.second;
    }
    if (!DRAVO_SetDriveMap(mapText.c_str())) {
        *usage = false;
        *error = "the library refused the drive map '" + mapText + "'";
        return false;
    }
    return true;
#endif
}

std::string normalise_disk(const std::string& text) {
    std::string t = trim(text);
    if (t.size() == 2 && t[1] == ':') t.pop_back();
    if (t.size() != 1 || !std::isalpha(static_cast<unsigned char>(t[0]))) return "";
    return std::string(1, char(std::toupper(static_cast<unsigned char>(t[0])))) + ":";
}

bool parse_disk_list(const std::string& text, std::vector<std::string>* disks) {
    disks->clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string d =
            normalise_disk(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (d.empty()) return false;
        disks->push_back(d);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return !disks->empty();
}

std::string disk_root(const std::string& disk) {
    std::string d = normalise_disk(disk);
    if (d.empty()) return "";
#if defined(_WIN32)
    return d + "\\";
#else
    auto it = g_map.find(d[0]);
    if (it == g_map.end()) return "";
    return it->second.substr(0, it->second.find(','));
#endif
}

std::string missing_disk(const std::vector<std::string>& disks) {
    for (const std::string& d : disks) {
        const std::string root = disk_root(d);
#if defined(_WIN32)
        const std::string where = root;
#else
        if (root.empty()) return d + " is not mapped to a directory (--drive " + d.substr(0, 1) + "=DIR or DRAVO_DRIVES)";
        const std::string where = d + " is mapped to " + root + ", which";
#endif
        std::error_code ec;
        if (!fs::exists(root, ec)) return where + " does not exist";
        if (!fs::is_directory(root, ec)) return where + " is not a directory";
    }
    return "";
}

bool disk_free_bytes(const std::string& disk, uint64_t* bytes) {
    std::string root = disk_root(disk);
    if (root.empty()) return false;
    std::error_code ec;
    fs::space_info si = fs::space(root, ec);
    if (ec) return false;
    *bytes = uint64_t(si.available);
    return true;
}

uint64_t record_tree_bytes(const std::string& disk) {
    std::string root = disk_root(disk);
    if (root.empty()) return 0;
    std::error_code ec;
    fs::path dir = fs::path(root) / "KELDA_RECORD_FILE";
    if (!fs::is_directory(dir, ec)) return 0;
    uint64_t total = 0;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (it->is_regular_file(e2)) {
            uintmax_t n = it->file_size(e2);
            if (!e2) total += uint64_t(n);
        }
    }
    return total;
}
