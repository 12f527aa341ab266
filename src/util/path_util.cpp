#include "util/path_util.h"

#include <cctype>
#include <cstdio>

#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/op_file.h"
#include "util/text_util.h"

namespace {
constexpr uint64_t kAllBits = ~0ull;

bool is_drive_root(const std::string& p) {
    return p.size() == 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '/';
}

void replace_every(std::string& s, const std::string& from, const std::string& to) {
    // Repeats until no occurrence is left, so that "///" and "/././" collapse fully.
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos ? pos - 1 : 0))
        s.replace(pos, from.size(), to);
}

// dir + "/" + name without doubling a separator the directory already ends with.
std::string join(const std::string& dir, const std::string& name) {
    if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) return dir + name;
    return dir + "/" + name;
}

bool mkdir_done(PLAT_MKDIR_RESULT r) { return r == PLAT_MKDIR_OK || r == PLAT_MKDIR_EXISTS; }
}  // namespace

uint64_t get_file_size(const std::string& path) {
    OpFile f;
    if (!f.open(path, 0x23, 0x2000)) {
        LOG_ERROR("<%s [%d] %s>,open(%s) fail", path.c_str());
        return kAllBits;
    }
    uint64_t size = f.get_file_size();
    if (size == kAllBits) LOG_ERROR("<%s [%d] %s>,op_file.get_file_size(%s) fail", path.c_str());
    return size;
}

std::string normalize_path(const std::string& path) {
    std::string p = path;

    // A network path keeps "\\server\" as it is; every other backslash becomes "/".
    size_t keep = 0;
    if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') {
        size_t third = p.find('\\', 2);
        keep = third == std::string::npos ? p.size() : third + 1;
    }
    for (size_t i = keep; i < p.size(); ++i)
        if (p[i] == '\\') p[i] = '/';

    replace_every(p, "//", "/");
    replace_every(p, "/./", "/");

    if (p.compare(0, 2, "./") == 0) p.erase(0, 2);

    if (p == "/.") {
        p = "/";
    } else if (p.size() == 4 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '/' &&
               p[3] == '.') {
        p.resize(3);
    } else if (p.size() >= 2 && p.compare(p.size() - 2, 2, "/.") == 0) {
        p.resize(p.size() - 2);
    }

    if (p == "/" || is_drive_root(p)) return p;
    if (!p.empty() && p.back() == '/') p.pop_back();
    return p;
}

std::string parent_dir(const std::string& path) {
    std::string p = normalize_path(path);
    size_t pos = p.rfind('/');
    if (pos == std::string::npos) return "";
    return p.substr(0, pos);
}

bool path_exists(const std::string& path) { return ZUL_AccessFile(normalize_path(path).c_str(), 0) == 0; }

bool make_dir(const std::string& path) {
    PLAT_MKDIR_RESULT r = plat_make_dir(path.c_str());
    if (mkdir_done(r)) return true;
    if (r != PLAT_MKDIR_PATH_NOT_FOUND) return false;

    // Parent missing: create it first (cut at the last separator of either kind), then retry.
    size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos || cut == 0) return false;
    std::string parent = path.substr(0, cut);
    if (!make_dir(parent)) return false;
    return mkdir_done(plat_make_dir(path.c_str()));
}

bool make_dir_recursive(const std::string& path) {
    std::string p = normalize_path(path);
    std::string q = parent_dir(p);
    if (!q.empty() && q != p) make_dir_recursive(q);

    // A share ("\\srv\c$") or a bare drive ("C:") cannot be created.
    if (!p.empty() && (p.back() == '$' || p.back() == ':')) return false;

    if (mkdir_done(plat_make_dir(p.c_str()))) return true;
    std::string text = "cannot create directory '" + p + "':\n" + last_error_text();
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    LOG_ERROR("<%s [%d] %s>,make_dir_recursive(%s) fail", p.c_str());
    return false;
}

bool list_sub_dirs(const std::string& dir, std::vector<std::string>& out) {
    if (!path_exists(dir)) return false;
    std::vector<PLAT_DIRENT> ents;
    if (!plat_list_dir(dir.c_str(), &ents)) {
        LOG_ERROR("<%s [%d] %s>,list(%s) fail, %s", dir.c_str(), last_error_text().c_str());
        return false;
    }
    const std::string base = normalize_path(dir);
    for (const PLAT_DIRENT& e : ents)
        if (e.isDir && e.name != "." && e.name != "..") out.push_back(join(base, e.name));
    return true;
}

bool remove_files_recursive(const std::string& dir) {
    if (!path_exists(dir)) return true;
    std::vector<PLAT_DIRENT> ents;
    if (!plat_list_dir(dir.c_str(), &ents)) {
        LOG_ERROR("<%s [%d] %s>,list(%s) fail, %s", dir.c_str(), last_error_text().c_str());
        return false;
    }
    bool ok = true;
    for (const PLAT_DIRENT& e : ents) {
        if (e.isDir) continue;
        std::string f = join(dir, e.name);
        if (ZUL_DeleteFile(f.c_str()) != 0) {
            LOG_ERROR("<%s [%d] %s>,remove(%s) fail, %s", f.c_str(), last_error_text().c_str());
            ok = false;
        }
    }
    for (const PLAT_DIRENT& e : ents) {
        if (!e.isDir || e.name == "." || e.name == "..") continue;
        if (!remove_files_recursive(join(dir, e.name) + "/")) ok = false;
    }
    return ok;
}

bool remove_dir_recursive(const std::string& dir) {
    remove_files_recursive(dir);
    std::vector<std::string> subs;
    list_sub_dirs(dir, subs);
    for (const std::string& s : subs) remove_dir_recursive(s);
    return plat_remove_dir(dir.c_str());
}

uint64_t get_disk_free_space(const std::string& path) {
    uint64_t freeBytes = 0;
    uint64_t total = 0;
    if (!plat_get_disk_free_space(path.c_str(), &freeBytes, &total)) return kAllBits;
    return freeBytes;
}

uint32_t get_sector_size(const std::string& path) {
    if (path.empty()) return 0;
    uint32_t s = 0;
    if (path.size() >= 2 && path[1] == ':') {
        // The volume of a drive path is asked through its root "X:\".
        const char root[4] = {path[0], ':', '\\', '\0'};
        s = plat_get_sector_size(root);
    } else {
        s = plat_get_sector_size(path.c_str());
    }
    return s ? s : 512;
}

std::string module_dir() { return plat_module_dir(); }

std::string to_upper(const std::string& s) {
    std::string r = s;
    to_upper_in_place(r);
    return r;
}

void to_upper_in_place(std::string& s) {
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
}

std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    std::string r = text;
    for (size_t pos = r.find(from); pos != std::string::npos; pos = r.find(from, pos + to.size()))
        r.replace(pos, from.size(), to);
    return r;
}

std::string substr_before(const std::string& text, const std::string& delimiter) {
    size_t pos = text.find(delimiter);
    return pos == std::string::npos ? text : text.substr(0, pos);
}
