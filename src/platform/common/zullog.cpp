// Log writer: one line per message, "YYYY-MM-DD HH:MM:SS.mmm L<level> [module] <text>", to
// stderr or an appended file; a test capture sees the filled text.
#include "platform/zullog.h"

#include "platform/plat.h"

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

std::atomic<int> g_zullog_level{ZUL_LOG_WARN};

namespace {

constexpr char kPrefix[] = "<%s [%d] %s>,";
constexpr int kLowest = ZUL_LOG_DEBUG;
constexpr int kOff = ZUL_LOG_ERROR + 1;  // above every level: nothing is written

struct LogState {
    std::mutex lock;  // guards out, ownsOut and loggers
    FILE* out = stderr;
    bool ownsOut = false;
    // The capture is called with no lock held (it takes locks of its own, and a line may be
    // logged under any lock of the engine). Each call holds a reference to it; replacing it
    // waits until the calls on the old one have returned.
    std::mutex sinkLock;  // guards sink (the pointer only)
    std::shared_ptr<const zullog_sink> sink;
    std::map<std::string, std::unique_ptr<std::string>> loggers;
};

LogState& state() {
    // Built on first use and never destroyed: threads may still log while the process exits.
    static LogState* s = [] {
        LogState* st = new LogState;
        return st;
    }();
    return *s;
}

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

void emit(int level, const char* module, const std::string& text) {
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
    using namespace std::chrono;
    auto now = system_clock::now();
    auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    local_time(system_clock::to_time_t(now), &tm);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ms < 0 ? ms + 1000 : ms));
    std::lock_guard<std::mutex> g(s.lock);
    std::fprintf(s.out, "%s L%d [%s] %s\n", stamp, level, module ? module : "", text.c_str());
    std::fflush(s.out);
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
    emit(level, module, text);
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
    emit(level, module, text);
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
