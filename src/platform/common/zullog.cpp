// Log writer: one line per message, "YYYY-MM-DD HH:MM:SS.mmm L<level> [module] <text>", to
// stderr or an appended file; a test capture sees the filled text (every line of it).
//
// Warnings and errors are limited per message (per format) on stderr and in the file: a
// failing disk makes the same call fail many thousand times a second, and the log would bury
// everything else. The first line of a message in a second is written; the others in that
// second are counted, and the count goes out with the message's next line after the second,
// or on its own once the second has passed and any line is logged (or the file changes, or the
// process ends).
#include "platform/zullog.h"

#include "platform/plat.h"
#include "platform/zul.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

std::atomic<int> g_zullog_level{ZUL_LOG_WARN};

namespace {

constexpr char kPrefix[] = "<%s [%d] %s>,";
constexpr int kLowest = ZUL_LOG_DEBUG;
constexpr int kOff = ZUL_LOG_ERROR + 1;  // above every level: nothing is written
constexpr int kLimitedFrom = ZUL_LOG_WARN;  // levels whose lines are limited per message
constexpr int64_t kLimitWindowMs = 1000;

// One message's window: when it began, the lines of it held back since, the last of them.
struct MessageWindow {
    bool open = false;
    int64_t startMs = 0;
    uint64_t held = 0;
    int level = 0;
    std::string module, lastText;
};

struct LogState {
    std::mutex lock;  // guards out, ownsOut, loggers, windows and pending
    FILE* out = stderr;
    bool ownsOut = false;
    std::unordered_map<const void*, MessageWindow> windows;  // by format
    std::vector<const void*> pending;                         // windows that hold lines back
    // The capture is called with no lock held (it takes locks of its own, and a line may be
    // logged under any lock of the engine). Each call holds a reference to it; replacing it
    // waits until the calls on the old one have returned.
    std::mutex sinkLock;  // guards sink (the pointer only)
    std::shared_ptr<const zullog_sink> sink;
    std::map<std::string, std::unique_ptr<std::string>> loggers;
};

void flush_held();

LogState& state() {
    // Built on first use and never destroyed: threads may still log while the process exits.
    static LogState* s = [] {
        LogState* st = new LogState;
        std::atexit(flush_held);
        return st;
    }();
    return *s;
}

// The clock of the windows (the tick clock, which tests may drive).
int64_t steady_ms() { return int64_t(ZUL_GetTimeTick()); }

int clamp_level(int level) { return level < kLowest ? kLowest : (level > kOff ? kOff : level); }

void apply_env() {
    if (const char* lv = std::getenv("DRAVO_LOG_LEVEL")) {
        char* end = nullptr;
        long v = std::strtol(lv, &end, 10);
        if (end != lv && *end == '\0' && v >= ZUL_LOG_DEBUG && v <= ZUL_LOG_ERROR)
            g_zullog_level.store(int(v), std::memory_order_relaxed);
    }
    if (const char* file = std::getenv("DRAVO_LOG_FILE")) {
        if (*file) zullog_set_file(file);
    }
}

// Configured from the environment once, while the library loads.
const bool g_env_applied = [] {
    state();
    apply_env();
    return true;
}();

std::string vformat(const char* fmt, va_list ap) {
    char small[1024];
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return std::string("(bad log format) ") + fmt;
    if (size_t(n) < sizeof small) return std::string(small, size_t(n));
    std::string big(size_t(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    big.resize(size_t(n));
    return big;
}

void local_time(std::time_t t, std::tm* out) {
#if defined(_WIN32)
    localtime_s(out, &t);
#else
    localtime_r(&t, out);
#endif
}

// Writes one line; the caller holds the output lock.
void write_line(LogState& s, int level, const char* module, const std::string& text) {
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    local_time(system_clock::to_time_t(now), &tm);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms < 0 ? ms + 1000 : ms));
    std::fprintf(s.out, "%s L%d [%s] %s\n", stamp, level, module ? module : "", text.c_str());
    std::fflush(s.out);
}

std::string held_note(uint64_t held, int64_t sinceMs, int64_t nowMs) {
    char b[96];
    std::snprintf(b, sizeof b, " [%llu more %s of this message in %.1f s not written]", (unsigned long long)held,
                  held == 1 ? "line" : "lines", double(std::max<int64_t>(nowMs - sinceMs, 0)) / 1000.0);
    return b;
}

// Writes the count of every window that has passed while it held lines back (all of them when
// all is set); the caller holds the output lock.
void write_passed_windows(LogState& s, int64_t nowMs, bool all) {
    for (size_t i = 0; i < s.pending.size();) {
        MessageWindow& w = s.windows[s.pending[i]];
        if (!all && nowMs >= w.startMs && nowMs - w.startMs < kLimitWindowMs) {
            ++i;
            continue;
        }
        if (w.held) write_line(s, w.level, w.module.c_str(), w.lastText + held_note(w.held, w.startMs, nowMs));
        w.held = 0;
        w.lastText.clear();
        s.pending[i] = s.pending.back();
        s.pending.pop_back();
    }
}

void flush_held() {
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    write_passed_windows(s, steady_ms(), true);
}

void emit(int level, const char* module, const void* key, const std::string& text) {
    LogState& s = state();
    std::shared_ptr<const zullog_sink> sink;
    {
        std::lock_guard<std::mutex> g(s.sinkLock);
        sink = s.sink;
    }
    if (sink) {
        (*sink)(level, text);
        sink.reset();
        std::lock_guard<std::mutex> g2(s.lock);
        if (!s.ownsOut) return;  // a capture replaces stderr; a log file still gets the line
    }
    std::lock_guard<std::mutex> g(s.lock);
    const int64_t nowMs = steady_ms();
    MessageWindow* w = level >= kLimitedFrom && key ? &s.windows[key] : nullptr;
    // A clock that went back (a test's driven clock released) ends the window.
    if (w && w->open && nowMs >= w->startMs && nowMs - w->startMs < kLimitWindowMs) {
        // Within the message's second: held back and counted.
        if (w->held++ == 0) s.pending.push_back(key);
        w->level = level;
        w->module = module ? module : "";
        w->lastText = text;
        return;
    }
    std::string line = text;
    if (w && w->held) {
        // The message's next line carries the count of its last second.
        line += held_note(w->held, w->startMs, nowMs);
        w->held = 0;
        w->lastText.clear();
        for (size_t i = 0; i < s.pending.size(); ++i)
            if (s.pending[i] == key) {
                s.pending[i] = s.pending.back();
                s.pending.pop_back();
                break;
            }
    }
    if (!s.pending.empty()) write_passed_windows(s, nowMs, false);
    if (w) {
        w->open = true;
        w->startMs = nowMs;
    }
    write_line(s, level, module, line);
}

}  // namespace

void zullog_vwrite(int level, const char* module, const char* fmt, const char* file, int line, const char* func,
                   va_list ap) {
    if (level < g_zullog_level.load(std::memory_order_relaxed) || !fmt) return;
    std::string text;
    size_t plen = sizeof kPrefix - 1;
    if (std::strncmp(fmt, kPrefix, plen) == 0) {
        // The decoration is filled here; the rest of the format takes the caller's arguments.
        text = "<";
        text += zullog_file_name(file ? file : "");
        text += " [" + std::to_string(line) + "] ";
        text += func ? func : "";
        text += ">,";
        text += vformat(fmt + plen, ap);
    } else {
        text = vformat(fmt, ap);
    }
    emit(level, module, fmt, text);
}

void zullog_write(int level, const char* module, const char* fmt, const char* file, int line, const char* func,
                  ...) {
    if (level < g_zullog_level.load(std::memory_order_relaxed)) return;
    va_list ap;
    va_start(ap, func);
    zullog_vwrite(level, module, fmt, file, line, func, ap);
    va_end(ap);
}

void zullog_printf(int level, const char* module, const char* fmt, ...) {
    if (level < g_zullog_level.load(std::memory_order_relaxed) || !fmt) return;
    va_list ap;
    va_start(ap, fmt);
    std::string text = vformat(fmt, ap);
    va_end(ap);
    emit(level, module, fmt, text);
}

void zullog_configure_from_env() {
    (void)g_env_applied;
    apply_env();
}

void zullog_set_level(int level) { g_zullog_level.store(clamp_level(level), std::memory_order_relaxed); }

int zullog_get_level() { return g_zullog_level.load(std::memory_order_relaxed); }

bool zullog_set_file(const std::string& path) {
    LogState& s = state();
    FILE* f = stderr;
    if (!path.empty()) {
        std::string native = plat_native_path(path.c_str());  // "Q:/log.txt" works as elsewhere
        f = native.empty() ? nullptr : std::fopen(native.c_str(), "a");
        if (!f) return false;
    }
    std::lock_guard<std::mutex> g(s.lock);
    write_passed_windows(s, steady_ms(), true);  // the lines held back belong to the old place
    if (s.ownsOut) std::fclose(s.out);
    s.out = f;
    s.ownsOut = f != stderr;
    return true;
}

void zullog_set_capture(zullog_sink sink) {
    LogState& s = state();
    std::shared_ptr<const zullog_sink> next;
    if (sink) next = std::make_shared<const zullog_sink>(std::move(sink));
    std::shared_ptr<const zullog_sink> old;
    {
        std::lock_guard<std::mutex> g(s.sinkLock);
        old.swap(s.sink);
        s.sink = std::move(next);
    }
    // The old capture's owner may go away once this returns: wait for its calls to end.
    while (old && old.use_count() > 1) std::this_thread::yield();
}

void* zullog_get_logger(const char* module) {
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    std::string name = module ? module : "";
    auto& slot = s.loggers[name];
    if (!slot) slot = std::make_unique<std::string>(name);
    return slot.get();
}
