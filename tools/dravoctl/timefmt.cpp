#include "timefmt.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

bool digits(const std::string& s, size_t pos, size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

}  // namespace

int64_t now_seconds() {
    return int64_t(std::time(nullptr));
}

bool parse_time(const std::string& text, int64_t* out) {
    if (text == "now") {
        *out = now_seconds();
        return true;
    }
    if (!text.empty()) {
        size_t i = text[0] == '-' ? 1 : 0;
        bool allDigits = i < text.size();
        for (size_t k = i; k < text.size(); ++k)
            if (!std::isdigit(static_cast<unsigned char>(text[k]))) allDigits = false;
        if (allDigits && text.size() <= 19) {
            *out = std::strtoll(text.c_str(), nullptr, 10);
            return true;
        }
    }
    // YYYY-MM-DD[(T| )HH:MM[:SS]]
    int y, mo, d, h = 0, mi = 0, s = 0;
    if (!digits(text, 0, 4, &y) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, &mo) || text[7] != '-' ||
        !digits(text, 8, 2, &d))
        return false;
    if (text.size() > 10) {
        if ((text[10] != 'T' && text[10] != ' ') || !digits(text, 11, 2, &h) || text.size() < 16 || text[13] != ':' ||
            !digits(text, 14, 2, &mi))
            return false;
        if (text.size() > 16) {
            if (text.size() != 19 || text[16] != ':' || !digits(text, 17, 2, &s)) return false;
        }
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return false;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    if (t == std::time_t(-1)) return false;
    *out = int64_t(t);
    return true;
}

std::string format_time(int64_t t) {
    std::time_t tt = std::time_t(t);
    std::tm tm{};
#if defined(_WIN32)
    if (localtime_s(&tm, &tt) != 0) return std::to_string(t);
#else
    if (!localtime_r(&tt, &tm)) return std::to_string(t);
#endif
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return buf;
}
