#include "support/test_drive.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/path_util.h"

namespace {
std::mutex g_drive_lock;
std::string g_in_use;  // letters handed out and not yet returned

char take_letter() {
    std::lock_guard<std::mutex> g(g_drive_lock);
#if defined(_WIN32)
    const char* env = std::getenv("DRAVO_TEST_DRIVES");
    std::string pool = env ? env : "QRST";
#else
    std::string pool = "QRSTUVWXY";
#endif
    for (char c : pool) {
        if (g_in_use.find(c) == std::string::npos) {
            g_in_use.push_back(c);
            return c;
        }
    }
    return 0;
}

void give_back(char c) {
    std::lock_guard<std::mutex> g(g_drive_lock);
    auto p = g_in_use.find(c);
    if (p != std::string::npos) g_in_use.erase(p, 1);
}

void empty_tree(const std::string& root) {
    // Removes everything below root, keeping root itself.
    std::vector<PLAT_DIRENT> ents;
    if (!plat_list_dir(root.c_str(), &ents)) return;
    for (auto& e : ents) {
        std::string p = root + "/" + e.name;
        if (e.isDir) {
            remove_dir_recursive(p);
        } else {
            plat_set_file_attributes(p.c_str(), PLAT_ATTR_ARCHIVE);
            ZUL_DeleteFile(p.c_str());
        }
    }
}
}  // namespace

TestDrive::TestDrive() {
    char c = take_letter();
    if (!c) return;
#if defined(_WIN32)
    letter_ = c;
    disk_ = std::string(1, c) + ":";
    native_ = disk_ + "/";
    empty_tree(disk_);
#else
    static std::atomic<int> seq{0};
    const char* tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/dravo-test-" + std::to_string(getpid()) + "-" +
                       std::to_string(seq.fetch_add(1));
    if (!make_dir_recursive(base)) {
        give_back(c);
        return;
    }
    if (!plat_set_drive(c, base, "")) {
        give_back(c);
        return;
    }
    letter_ = c;
    disk_ = std::string(1, c) + ":";
    native_ = base;
#endif
}

TestDrive::~TestDrive() {
    if (!letter_) return;
    empty_tree(disk_);
#if !defined(_WIN32)
    plat_set_drive(letter_, "", "");
    plat_remove_dir(native_.c_str());
#endif
    give_back(letter_);
}

std::string TestDrive::path(const std::string& rel) const { return disk_ + "/" + rel; }

LogCapture::LogCapture(int level) : old_level_(zullog_get_level()) {
    zullog_set_level(level);
    zullog_set_capture([this](int, const std::string& text) {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(text);
    });
}

LogCapture::~LogCapture() {
    zullog_set_capture(nullptr);
    zullog_set_level(old_level_);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
}

bool LogCapture::contains(const std::string& needle) const {
    std::lock_guard<std::mutex> g(m_);
    for (auto& l : lines_)
        if (l.find(needle) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> g(m_);
    lines_.clear();
}

bool write_whole_file(const std::string& path, const std::string& bytes) {
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ | ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC, 0);
    if (h == ZUL_INVALID_FILE) return false;
    uint32_t done = 0;
    int rc = bytes.empty() ? 0 : ZUL_WriteFile(h, bytes.data(), uint32_t(bytes.size()), &done);
    ZUL_CloseFile(h);
    return rc == 0 && (bytes.empty() || done == bytes.size());
}

std::string read_whole_file(const std::string& path) {
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ, 0);
    if (h == ZUL_INVALID_FILE) return {};
    ZUL_FILE_STAT st{};
    std::string out;
    if (ZUL_FileStat(h, &st) == 0 && st.size > 0) {
        out.resize(size_t(st.size));
        uint32_t done = 0;
        if (ZUL_ReadFile(h, out.data(), uint32_t(out.size()), &done) != 0) out.clear();
        out.resize(done);
    }
    ZUL_CloseFile(h);
    return out;
}
