// The drive map: which directory (and raw device or image) a drive letter stands for.
// Read from DRAVO_DRIVES at first use ("D=/srv/nvr/d;E=/mnt/e,raw=/dev/sdb1"); tests and tools
// replace it in-process. A disk text "X:", "X:/a/b" or "X:\a\b" resolves inside X's directory.
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/plat.h"
#include "platform/posix/posix_internal.h"
#include "platform/zullog.h"

namespace {

struct DriveEntry {
    std::string dir;
    std::string raw;
    uint32_t rawSector = 0;  // sector size of a raw image file (0: 512)
};

typedef std::map<char, DriveEntry> DriveMap;

bool parse_map(const std::string& spec, DriveMap* out);

struct DriveMapState {
    std::mutex lock;  // guards map; a leaf lock
    DriveMap map;
    bool loaded = false;
};

DriveMapState& state() {
    static DriveMapState* s = new DriveMapState;  // used by file calls until the process ends
    return *s;
}

// Caller holds the lock.
void load_env_locked(DriveMapState& s) {
    if (s.loaded) return;
    s.loaded = true;
    const char* env = std::getenv("DRAVO_DRIVES");
    if (!env || !*env) return;
    DriveMap m;
    if (parse_map(env, &m))
        s.map.swap(m);
    else
        LOG_WARN("<%s [%d] %s>,DRAVO_DRIVES is malformed, no drive letters mapped: %s", env);
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return parts;
}

std::string strip_trailing_slashes(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    return dir;
}

bool valid_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

// Entries are "L=dir" with an optional ",raw=path" and, for an image file standing in for a
// disk of larger sectors, ",sector=N" (512 or 4096), separated by ';'. Empty entries are
// skipped; a letter given twice, an empty directory or an unknown option is malformed.
bool parse_map(const std::string& spec, DriveMap* out) {
    DriveMap m;
    for (const std::string& item : split(spec, ';')) {
        std::string entry = trim(item);
        if (entry.empty()) continue;
        size_t eq = entry.find('=');
        if (eq == std::string::npos) return false;
        std::string letter = trim(entry.substr(0, eq));
        if (letter.size() == 2 && letter[1] == ':') letter.pop_back();
        if (letter.size() != 1 || !valid_letter(letter[0])) return false;
        char key = char(std::toupper(static_cast<unsigned char>(letter[0])));
        if (m.count(key)) return false;
        std::vector<std::string> fields = split(entry.substr(eq + 1), ',');
        DriveEntry e;
        e.dir = strip_trailing_slashes(trim(fields[0]));
        if (e.dir.empty()) return false;
        for (size_t i = 1; i < fields.size(); ++i) {
            std::string opt = trim(fields[i]);
            if (opt.rfind("sector=", 0) == 0) {
                const std::string v = trim(opt.substr(7));
                if (v != "512" && v != "4096") return false;
                e.rawSector = uint32_t(std::stoul(v));
                continue;
            }
            if (opt.rfind("raw=", 0) != 0 || opt.size() == 4) return false;
            e.raw = trim(opt.substr(4));
        }
        m[key] = e;
    }
    out->swap(m);
    return true;
}

// The part of a disk path after "X:", as a clean relative path: separators become '/', "."
// and empty components go, ".." removes the previous component and stops at the root, as it
// does at a Windows drive root.
std::string clean_tail(const char* tail) {
    std::vector<std::string> parts;
    std::string cur;
    auto flush = [&] {
        if (cur.empty() || cur == ".") {
        } else if (cur == "..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(cur);
        }
        cur.clear();
    };
    for (const char* p = tail; *p; ++p) {
        if (*p == '/' || *p == '\\')
            flush();
        else
            cur.push_back(*p);
    }
    flush();
    std::string out;
    for (auto& s : parts) {
        out.push_back('/');
        out += s;
    }
    return out;
}

}  // namespace

char posix_drive_letter(const char* path) {
    if (!path || !valid_letter(path[0]) || path[1] != ':') return 0;
    return char(std::toupper(static_cast<unsigned char>(path[0])));
}

bool posix_drive_entry(char letter, std::string* dir, std::string* raw) {
    if (!valid_letter(letter)) return false;
    char key = char(std::toupper(static_cast<unsigned char>(letter)));
    DriveMapState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    load_env_locked(s);
    auto it = s.map.find(key);
    if (it == s.map.end()) return false;
    if (dir) *dir = it->second.dir;
    if (raw) *raw = it->second.raw;
    return true;
}

uint32_t posix_drive_raw_sector(char letter) {
    if (!valid_letter(letter)) return 0;
    char key = char(std::toupper(static_cast<unsigned char>(letter)));
    DriveMapState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    load_env_locked(s);
    auto it = s.map.find(key);
    return it == s.map.end() ? 0 : it->second.rawSector;
}

bool plat_set_drive_map(const char* spec) {
    if (!spec) return false;
    DriveMap m;
    if (!parse_map(spec, &m)) {
        LOG_ERROR("<%s [%d] %s>,malformed drive map: %s", spec);
        return false;
    }
    DriveMapState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.loaded = true;  // an explicit map replaces whatever the environment said
    s.map.swap(m);
    return true;
}

bool plat_set_drive(char letter, const std::string& dir, const std::string& rawDevice) {
    if (!valid_letter(letter)) return false;
    char key = char(std::toupper(static_cast<unsigned char>(letter)));
    DriveMapState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    load_env_locked(s);
    if (dir.empty()) {
        s.map.erase(key);
    } else {
        s.map[key] = DriveEntry{strip_trailing_slashes(dir), rawDevice};
    }
    return true;
}

std::string plat_native_path(const char* path) {
    if (!path) return std::string();
    char letter = posix_drive_letter(path);
    if (!letter) return path;  // a native path, used as it is
    std::string dir;
    if (!posix_drive_entry(letter, &dir, nullptr)) return std::string();
    std::string tail = clean_tail(path + 2);
    if (dir == "/") return tail.empty() ? dir : tail;
    return dir + tail;
}

std::string plat_drive_map_text() {
    DriveMapState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    load_env_locked(s);
    std::string out;
    for (auto& [letter, e] : s.map) {
        if (!out.empty()) out.push_back(';');
        out.push_back(letter);
        out.push_back('=');
        out += e.dir;
        if (!e.raw.empty()) out += ",raw=" + e.raw;
        if (e.rawSector) out += ",sector=" + std::to_string(e.rawSector);
    }
    return out;
}
