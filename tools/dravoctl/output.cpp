#include "output.h"

#include <cmath>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "cli.h"

// ---- JSON -------------------------------------------------------------------------------------

std::string Json::quote(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': o += "\\\""; break;
            case '\\': o += "\\\\"; break;
            case '\n': o += "\\n"; break;
            case '\r': o += "\\r"; break;
            case '\t': o += "\\t"; break;
            default:
                if (c < 0x20) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                    o += b;
                } else {
                    o += char(c);
                }
        }
    }
    return o + "\"";
}

void Json::sep(const char* key) {
    if (!first_.empty()) {
        if (!first_.back()) out_ += ",";
        first_.back() = false;
    }
    if (key) out_ += quote(key) + ":";
}

Json& Json::begin_object(const char* key) {
    sep(key);
    out_ += "{";
    first_.push_back(true);
    return *this;
}

Json& Json::end_object() {
    out_ += "}";
    first_.pop_back();
    return *this;
}

Json& Json::begin_array(const char* key) {
    sep(key);
    out_ += "[";
    first_.push_back(true);
    return *this;
}

Json& Json::end_array() {
    out_ += "]";
    first_.pop_back();
    return *this;
}

Json& Json::field(const char* key, const std::string& v) {
    sep(key);
    out_ += quote(v);
    return *this;
}

Json& Json::field(const char* key, long long v) {
    sep(key);
    out_ += std::to_string(v);
    return *this;
}

Json& Json::field(const char* key, unsigned long long v) {
    sep(key);
    out_ += std::to_string(v);
    return *this;
}

Json& Json::field(const char* key, double v) {
    sep(key);
    if (!std::isfinite(v)) {
        out_ += "null";
    } else {
        char b[40];
        std::snprintf(b, sizeof b, "%.6g", v);
        out_ += b;
    }
    return *this;
}

Json& Json::field(const char* key, bool v) {
    sep(key);
    out_ += v ? "true" : "false";
    return *this;
}

Json& Json::null_field(const char* key) {
    sep(key);
    out_ += "null";
    return *this;
}

void Json::print() const {
    std::fwrite(out_.data(), 1, out_.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// ---- terminals and progress ------------------------------------------------------------------

bool stderr_is_terminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

bool stdout_is_terminal() {
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

Progress::Progress(const Invocation& inv, const std::string& label)
    : label_(label), enabled_(!inv.json() && stderr_is_terminal()) {}

Progress::~Progress() {
    if (drawn_) std::fputc('\n', stderr);
}

void Progress::update(double fraction, const std::string& note) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    if (fraction < 0) fraction = 0;
    if (fraction > 1) fraction = 1;
    const int width = 30;
    int fill = int(fraction * width + 0.5);
    std::string bar(size_t(fill), '#');
    bar.resize(width, '.');
    std::fprintf(stderr, "\r%-14s [%s] %3d%% %-30s", label_.c_str(), bar.c_str(), int(fraction * 100), note.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::finish(const std::string& note) {
    if (!enabled_) return;
    drawn_ = false;
    last_ = {};
    update(1.0, note);
    std::fputc('\n', stderr);
    drawn_ = false;
}

// ---- codes ---------------------------------------------------------------------------------------

std::string code_meaning(CodeFamily family, int code) {
    switch (family) {
        case CodeFamily::Manager:
            switch (code) {
                case 1: return "success";
                case 0: return "failed";
                case -1: return "the session is not initialised";
                case -2: return "the writer is behind, reading refused for now";
                case -3: return "the session is already open";
                case -4: return "the catalogue could not be loaded";
                case -5: return "a disk is not fully formatted";
                case -6: return "the manager is initialised already";
                case -7: return "a worker thread could not be started";
                case -10: return "no open write session";
                case -12: return "the share of locked record files has reached the lock ratio";
                case -13: return "no recording of the camera in the range, or the lock search failed";
                case -14: return "the search for locked files failed";
                case -15: return "stream header length outside 40..4096 bytes";
                case -16: return "out of memory";
                case -17: return "parameters missing or out of range";
                case -18: return "a component of the manager failed to start";
                case -19: return "camera id missing or too long";
                case -24: return "unknown data type";
                case -25: return "I-frame entry refused by the writer";
                case -26: return "I-frame refused by the writer";
                case -27: return "frame refused by the writer";
                case -28: return "no record file could be taken";
                case -29: return "the write session failed to initialise";
            }
            break;
        case CodeFamily::Disk:
            switch (code) {
                case 0: return "failed";
                case 1: return "done";
                case 3: return "invalid disk text";
                case 4: return "drive type is neither fixed nor remote";
                case 5: return "a format or expansion of this disk is still running";
                case 6: return "free space unknown, or not more than the reserve + 1024 MiB";
                case 7: return "no format context, or the worker thread could not be started";
                case 13: return "the disk is in use by an initialised manager";
                case 14: return "not supported";
            }
            break;
        case CodeFamily::Check:
            switch (code) {
                case 0: return "unformatted";
                case 1: return "half-baked";
                case 2: return "formatted";
                case 3: return "invalid argument";
            }
            break;
        case CodeFamily::Callback:
            switch (code) {
                case 10001: return "a record file write failed, or a disk failed its check";
                case 10002: return "an index update could not be written, or a package is missing";
                case 10003: return "a record file could not be opened for writing";
                case 10004: return "no memory for the file allocation's lists";
                case 10006: return "write buffers or the index queue are full";
                case 10008: return "loop-cover alarm: recordings still within retention will be overwritten";
                case 10009: return "no record file could be handed out to a write session";
            }
            break;
        case CodeFamily::ReadSession:
            switch (code) {
                case 0: return "past the segment's data";
                case -1: return "read failed (session, segment or file)";
                case -2: return "the writer is behind, reading refused for now";
            }
            break;
        case CodeFamily::IFrameRead:
            switch (code) {
                case 0: return "the I-frame table failed to load";
                case -30: return "session not open";
                case -31: return "no segment for the time and direction";
                case -33: return "reading the frame failed";
                case -34: return "buffer too small";
                case -35: return "no I-frame entry found";
                case -36: return "no ReadIFrameData before";
                case -37: return "loading the neighbouring segment failed";
                case -38: return "read type not 0 or 1";
                case -42: return "no neighbouring segment in that direction";
            }
            break;
    }
    return "unknown code";
}

std::string code_text(CodeFamily family, int code) {
    return std::to_string(code) + " (" + code_meaning(family, code) + ")";
}

int report_failure(const Invocation& inv, const std::string& what) {
    std::fprintf(stderr, "dravoctl%s%s: %s\n", inv.cmd ? " " : "", inv.cmd ? inv.cmd->name : "", what.c_str());
    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", false)
            .field("command", inv.cmd ? inv.cmd->name : "")
            .field("error", what)
            .end_object();
        j.print();
    }
    return EXIT_FAILED;
}

int report_code_meaning(const Invocation& inv, const std::string& what, int code, const std::string& meaning,
                        const std::string& cause) {
    std::string text = what + ": " + std::to_string(code) + " (" + meaning + ")";
    if (!cause.empty()) text += ": " + cause;
    std::fprintf(stderr, "dravoctl%s%s: %s\n", inv.cmd ? " " : "", inv.cmd ? inv.cmd->name : "", text.c_str());
    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", false)
            .field("command", inv.cmd ? inv.cmd->name : "")
            .field("error", what)
            .field("code", code)
            .field("meaning", meaning);
        if (!cause.empty()) j.field("cause", cause);
        j.end_object();
        j.print();
    }
    return EXIT_FAILED;
}

int report_code(const Invocation& inv, const std::string& what, CodeFamily family, int code,
                const std::string& cause) {
    return report_code_meaning(inv, what, code, code_meaning(family, code), cause);
}

std::string human_bytes(uint64_t bytes) {
    char b[40];
    if (bytes >= (uint64_t(1) << 30))
        std::snprintf(b, sizeof b, "%.2f GiB", double(bytes) / double(uint64_t(1) << 30));
    else if (bytes >= (uint64_t(1) << 20))
        std::snprintf(b, sizeof b, "%.1f MiB", double(bytes) / double(uint64_t(1) << 20));
    else if (bytes >= 1024)
        std::snprintf(b, sizeof b, "%.1f KiB", double(bytes) / 1024.0);
    else
        std::snprintf(b, sizeof b, "%llu B", (unsigned long long)bytes);
    return b;
}
