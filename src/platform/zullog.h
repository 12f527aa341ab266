// Logging: every line carries a level, the module name and a format that begins
// "<%s [%d] %s>," filled with source file, line and function.
// Levels: 1 debug, 2 entry/exit trace, 3 notice, 4 warning, 5 error.
// Default sink stderr at level 4 and above; DRAVO_LOG_FILE names a file to append to and
// DRAVO_LOG_LEVEL (1..5) the lowest level written. A disabled level costs one comparison.
#pragma once

#include <atomic>
#include <cstdarg>
#include <functional>
#include <string>

enum { ZUL_LOG_DEBUG = 1, ZUL_LOG_TRACE = 2, ZUL_LOG_NOTICE = 3, ZUL_LOG_WARN = 4, ZUL_LOG_ERROR = 5 };

extern std::atomic<int> g_zullog_level;

// fmt begins "<%s [%d] %s>," which is filled with the base name of file, line and func; the
// rest of fmt takes the further arguments. (The compiler cannot check such a call's arguments
// against fmt; the LOG_* macros go through zullog_printf, which it can.)
void zullog_write(int level, const char* module, const char* fmt, const char* file, int line, const char* func,
                  ...);
void zullog_vwrite(int level, const char* module, const char* fmt, const char* file, int line, const char* func,
                   va_list ap);

// The whole format filled with the arguments as given: the macros pass the source file's base
// name, line and function as the first three, so that the compiler checks every argument.
void zullog_printf(int level, const char* module, const char* fmt, ...)
#if defined(__clang__)
    __attribute__((format(printf, 3, 4)))  // clang knows no gnu_printf; its printf is the C one
#elif defined(__GNUC__)
    __attribute__((format(gnu_printf, 3, 4)))
#endif
    ;

// Base name of a source path ("src/a/b.cpp" -> "b.cpp").
constexpr const char* zullog_file_name(const char* path) {
    const char* base = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

// Reads DRAVO_LOG_LEVEL and DRAVO_LOG_FILE again (done once automatically).
void zullog_configure_from_env();
void zullog_set_level(int level);
int zullog_get_level();
// Sends lines to a file (appending); an empty path returns to stderr.
bool zullog_set_file(const std::string& path);

// Capture for tests: every line written (after the level filter) is passed to the sink as
// (level, formatted text without prefix decoration). While a sink is set it takes the place of
// stderr (a log file still receives every line). Null removes it; removal (or replacement)
// waits for the calls in progress on the old sink. The sink runs with no lock of the log held;
// it must not set the capture itself.
typedef std::function<void(int level, const std::string& text)> zullog_sink;
void zullog_set_capture(zullog_sink sink);

// Logger handle by module name; kept for the callers that ask for one.
void* zullog_get_logger(const char* module);

#define DRAVO_LOG(level, fmt, ...)                                                                  \
    do {                                                                                            \
        if ((level) >= g_zullog_level.load(std::memory_order_relaxed))                              \
            zullog_printf((level), "dravo", fmt, zullog_file_name(__FILE__), __LINE__, __func__,     \
                          ##__VA_ARGS__);                                                           \
    } while (0)

#define LOG_DEBUG(fmt, ...) DRAVO_LOG(ZUL_LOG_DEBUG, fmt, ##__VA_ARGS__)
#define LOG_TRACE(fmt, ...) DRAVO_LOG(ZUL_LOG_TRACE, fmt, ##__VA_ARGS__)
#define LOG_NOTICE(fmt, ...) DRAVO_LOG(ZUL_LOG_NOTICE, fmt, ##__VA_ARGS__)
#define LOG_WARN(fmt, ...) DRAVO_LOG(ZUL_LOG_WARN, fmt, ##__VA_ARGS__)
#define LOG_ERROR(fmt, ...) DRAVO_LOG(ZUL_LOG_ERROR, fmt, ##__VA_ARGS__)
