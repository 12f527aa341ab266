#include "disk_survey.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>

#include "drives.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif
#include <cerrno>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kHeaderSize = 0x500;
constexpr uint64_t kChecksumOffset = 0x4FC;
constexpr uint64_t kRecordSetSize = 0x5060;  // one file record and its 256 segment records
constexpr uint64_t kRecordFileSize = 256ull << 20;
constexpr unsigned kPackageLimit = 100;
constexpr unsigned kListedFiles = 8;  // damaged record files named one by one per package

uint32_t crc32(const unsigned char* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

uint32_t le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

struct CopyState {
    bool whole = false;
    uint32_t files = 0;
    std::string problem;
};

CopyState inspect_copy(const fs::path& path) {
    CopyState s;
    std::error_code ec;
    const uint64_t size = fs::file_size(path, ec);
    if (ec) {
        s.problem = "missing";
        return s;
    }
    unsigned char h[kHeaderSize];
    std::ifstream in(path, std::ios::binary);
    if (size < kHeaderSize || !in.read(reinterpret_cast<char*>(h), kHeaderSize)) {
        s.problem = "shorter than its header";
        return s;
    }
    s.files = le32(h + 12);
    if (crc32(h, kChecksumOffset) != le32(h + kChecksumOffset)) {
        s.problem = "header checksum wrong (an update was cut short)";
        return s;
    }
    if (size != kHeaderSize + uint64_t(s.files) * kRecordSetSize) {
        s.problem = "size " + std::to_string(size) + " does not fit its " + std::to_string(s.files) + " files";
        return s;
    }
    s.whole = true;
    return s;
}

std::string package_name(unsigned n) {
    char b[16];
    std::snprintf(b, sizeof b, "Package%03u", n);
    return b;
}

// Number of a directory "Package<digits>", or -1.
long package_number(const std::string& name) {
    if (name.size() <= 7 || name.compare(0, 7, "Package") != 0 || name.size() > 16) return -1;
    long n = 0;
    for (size_t i = 7; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

// False when the package cannot be mended (a fix then leaves the description as it is).
bool survey_package(const fs::path& dir, const std::string& name, std::vector<RepairNote>* out) {
    const CopyState c0 = inspect_copy(dir / "Index00.bin");
    const CopyState c1 = inspect_copy(dir / "Index01.bin");
    uint32_t files = 0;
    if (!c0.whole && !c1.whole) {
        out->push_back({name + ": both index copies damaged (Index00.bin " + c0.problem + ", Index01.bin " +
                            c1.problem + ")",
                        ""});
        return false;
    }
    if (c0.whole && c1.whole && c0.files != c1.files) {
        out->push_back({name + ": the index copies describe " + std::to_string(c0.files) + " and " +
                            std::to_string(c1.files) + " files",
                        ""});
        return false;
    }
    if (!c0.whole) out->push_back({name + "/Index00.bin: " + c0.problem, "restored from Index01.bin"});
    if (!c1.whole) out->push_back({name + "/Index01.bin: " + c1.problem, "restored from Index00.bin"});
    files = c0.whole ? c0.files : c1.files;
    unsigned damaged = 0;
    for (uint32_t j = 0; j < files; ++j) {
        char file[32];
        std::snprintf(file, sizeof file, "rxv%05u.mp4", j);
        std::error_code ec;
        // What stands in the record file's place, not what a link there points to.
        const fs::file_status st = fs::symlink_status(dir / file, ec);
        const bool link = !ec && fs::is_symlink(st);
        const bool isDir = !ec && fs::is_directory(st);
        const uint64_t size = link || isDir ? 0 : fs::file_size(dir / file, ec);
        if (!ec && !link && !isDir && size == kRecordFileSize) continue;
        if (++damaged > kListedFiles) continue;
        const std::string what = link    ? ": a symbolic link stands in for the record file"
                                 : isDir ? ": a directory stands in for the record file"
                                 : ec    ? ": missing"
                                         : ": " + std::to_string(size) + " bytes, not 256 MiB";
        out->push_back({name + "/" + file + what,
                        std::string(link || isDir ? "replaced by a real record file of 256 MiB (the link is not "
                                                    "followed) and "
                                                  : "made again at 256 MiB and ") +
                            "marked unused in both index copies (its recordings are lost)"});
    }
    if (damaged > kListedFiles)
        out->push_back({name + ": " + std::to_string(damaged - kListedFiles) + " more record files missing or short",
                        "made again the same way"});
    return true;
}

bool tree_writable(const fs::path& dir) {
#ifdef _WIN32
    (void)dir;
    return true;  // the check's write probe tells
#else
    return ::access(dir.string().c_str(), W_OK) == 0;
#endif
}

}  // namespace

std::vector<RepairNote> survey_repairs(const std::string& disk) {
    std::vector<RepairNote> out;
    const std::string root = disk_root(disk);
    if (root.empty()) return out;
    const fs::path rec = fs::path(root) / "KELDA_RECORD_FILE";
    std::error_code ec;
    if (!fs::is_directory(rec, ec)) return out;

    if (!tree_writable(rec))
        out.push_back({"the record tree " + rec.string() + " is not writable (a read-only volume or no write "
                       "permission)",
                       ""});
    std::map<unsigned, fs::path> packages;
    for (const fs::directory_entry& e : fs::directory_iterator(rec, ec)) {
        const long n = package_number(e.path().filename().string());
        if (n < 0 || n >= long(kPackageLimit)) continue;
        if (e.is_symlink(ec)) {
            out.push_back({e.path().filename().string() + ": a symbolic link, not a package directory of the tree",
                           ""});
            continue;
        }
        if (e.is_directory(ec)) packages[unsigned(n)] = e.path();
    }
    if (packages.empty()) {
        out.push_back({"no package directory in the record directory", ""});
        return out;
    }
    std::string unmendable;
    for (const auto& p : packages)
        if (!survey_package(p.second, package_name(p.first), &out) && unmendable.empty())
            unmendable = package_name(p.first);
    // A fix writes the description only when it mended every package.
    const std::string rewrite =
        unmendable.empty() ? "written again from the packages found" : "";

    // The description the fix would write: a header up to the highest package, entries of the packages found.
    const fs::path desc = rec / "AllocFiles.des";
    const uint64_t size = fs::file_size(desc, ec);
    unsigned char h[12] = {};
    std::ifstream in(desc, std::ios::binary);
    const bool readable = !ec && in.read(reinterpret_cast<char*>(h), sizeof h);
    const uint32_t count = readable ? le32(h) : 0;
    const std::string blocked = unmendable.empty() ? "" : " (not written again while " + unmendable + " cannot be mended)";
    if (!readable) {
        out.push_back({"AllocFiles.des: missing or shorter than its header" + blocked, rewrite});
    } else if (count == 0 || count > kPackageLimit || size != 12 + 4ull * count) {
        out.push_back({"AllocFiles.des: " + std::to_string(count) + " packages in " + std::to_string(size) + " bytes" +
                           blocked,
                       rewrite});
    }
    for (unsigned i = 0; readable && i < count && i < kPackageLimit; ++i) {
        if (!packages.count(i)) out.push_back({package_name(i) + ": missing", ""});
    }
    return out;
}

unsigned long live_lock_holder(const std::string& disk) {
    const std::string root = disk_root(disk);
    if (root.empty()) return 0;
    std::ifstream lock(fs::path(root) / "KELDA_RECORD_FILE" / "InUse.lock");
    unsigned long pid = 0;
    if (!(lock >> pid) || pid == 0) return 0;
#ifdef _WIN32
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
    if (!h) return 0;
    const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return alive ? pid : 0;
#else
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM ? pid : 0;
#endif
}

std::string disk_refusal_cause(const std::string& disk) {
    const std::string root = disk_root(disk);
    if (root.empty()) return "";
    std::error_code ec;
    if (!fs::is_directory(fs::path(root) / "KELDA_RECORD_FILE", ec)) return disk + " holds no record tree (unformatted)";
    if (const unsigned long pid = live_lock_holder(disk)) return disk + " is in use: held by process " + std::to_string(pid);
    const std::vector<RepairNote> notes = survey_repairs(disk);
    if (notes.empty()) return "";
    return disk + ": " + notes.front().what;
}
