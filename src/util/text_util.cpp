#include "util/text_util.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/plat.h"
#include "platform/zul.h"

namespace {

struct SOCKET_ERROR_NAME {
    uint32_t code;
    const char* name;
};

// Windows Sockets error codes with the names of the Windows Sockets 2 header.
const SOCKET_ERROR_NAME kSocketErrors[] = {
    {10004, "WSAEINTR"},
    {10009, "WSAEBADF"},
    {10013, "WSAEACCES"},
    {10014, "WSAEFAULT"},
    {10022, "WSAEINVAL"},
    {10024, "WSAEMFILE"},
    {10035, "WSAEWOULDBLOCK"},
    {10036, "WSAEINPROGRESS"},
    {10037, "WSAEALREADY"},
    {10038, "WSAENOTSOCK"},
    {10039, "WSAEDESTADDRREQ"},
    {10040, "WSAEMSGSIZE"},
    {10041, "WSAEPROTOTYPE"},
    {10042, "WSAENOPROTOOPT"},
    {10043, "WSAEPROTONOSUPPORT"},
    {10044, "WSAESOCKTNOSUPPORT"},
    {10045, "WSAEOPNOTSUPP"},
    {10046, "WSAEPFNOSUPPORT"},
    {10047, "WSAEAFNOSUPPORT"},
    {10048, "WSAEADDRINUSE"},
    {10049, "WSAEADDRNOTAVAIL"},
    {10050, "WSAENETDOWN"},
    {10051, "WSAENETUNREACH"},
    {10052, "WSAENETRESET"},
    {10053, "WSAECONNABORTED"},
    {10054, "WSAECONNRESET"},
    {10055, "WSAENOBUFS"},
    {10056, "WSAEISCONN"},
    {10057, "WSAENOTCONN"},
    {10058, "WSAESHUTDOWN"},
    {10059, "WSAETOOMANYREFS"},
    {10060, "WSAETIMEDOUT"},
    {10061, "WSAECONNREFUSED"},
    {10062, "WSAELOOP"},
    {10063, "WSAENAMETOOLONG"},
    {10064, "WSAEHOSTDOWN"},
    {10065, "WSAEHOSTUNREACH"},
    {10066, "WSAENOTEMPTY"},
    {10067, "WSAEPROCLIM"},
    {10068, "WSAEUSERS"},
    {10069, "WSAEDQUOT"},
    {10070, "WSAESTALE"},
    {10071, "WSAEREMOTE"},
    {10091, "WSASYSNOTREADY"},
    {10092, "WSAVERNOTSUPPORTED"},
    {10093, "WSANOTINITIALISED"},
    {10101, "WSAEDISCON"},
    {11001, "WSAHOST_NOT_FOUND"},
    {11002, "WSATRY_AGAIN"},
    {11003, "WSANO_RECOVERY"},
    {11004, "WSANO_DATA"},
};

const char kB64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a Base64 alphabet character, -1 for anything else (including '=' and NUL).
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string system_error_text(uint32_t code) {
    if (code < 10000) {
        std::string t = plat_error_text(code);
        while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
        if (t.empty()) return "unknown error:" + std::to_string(code);
        return t;
    }
    for (const SOCKET_ERROR_NAME& e : kSocketErrors)
        if (e.code == code) return e.name;
    return "unknown socket error:" + std::to_string(code);
}

std::string last_error_text() { return system_error_text(ZUL_GetSystemLastError()); }

// The runtime's last error of the calling thread: on Windows the same value the socket
// library reports, on Linux the code the runtime recorded for its last failed call.
std::string last_error_desc() {
    uint32_t code = ZUL_GetSystemLastError();
    return "err id=" + std::to_string(code) + ", msg=" + system_error_text(code);
}

std::string time_to_text(const char* format, int64_t t) {
    if (!format || t > MAX_LOCAL_TIME) return "";
    std::tm local{};
#if defined(_WIN32)
    // The 64-bit conversion explicitly: the plain localtime_s of this runtime stops at 2038.
    const __time64_t tt = t;
    if (_localtime64_s(&local, &tt) != 0) return "";
#else
    const std::time_t tt = static_cast<std::time_t>(t);
    if (static_cast<int64_t>(tt) != t) return "";  // a time_t narrower than the value
    if (!localtime_r(&tt, &local)) return "";
#endif
    char buf[256];
    size_t n = std::strftime(buf, sizeof(buf), format, &local);
    return std::string(buf, n);
}

namespace {
// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}
}  // namespace

bool local_time_parts(int64_t t, std::tm* local, int* utcOffsetMinutes) {
    if (!local || t > MAX_LOCAL_TIME || t < 0) return false;
    std::tm tm{};
#if defined(_WIN32)
    const __time64_t tt = t;
    if (_localtime64_s(&tm, &tt) != 0) return false;
#else
    const std::time_t tt = static_cast<std::time_t>(t);
    if (!localtime_r(&tt, &tm)) return false;
#endif
    *local = tm;
    if (utcOffsetMinutes) {
        // The local wall clock read as if it were UTC, less the real UTC seconds.
        const int64_t wall = days_from_civil(int64_t(tm.tm_year) + 1900, unsigned(tm.tm_mon + 1), unsigned(tm.tm_mday)) *
                                 86400 +
                             tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
        *utcOffsetMinutes = int((wall - t) / 60);
    }
    return true;
}

std::string time_text(int64_t t) {
    std::string s = time_to_text("%Y-%m-%d %H:%M:%S", t);
    if (!s.empty()) return s;
    char buf[32];
    std::snprintf(buf, sizeof(buf), "Invalid time: 0x%08x", unsigned(uint64_t(t) & 0xFFFFFFFFu));
    return buf;
}

uint64_t now_ms() {
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

int base64_encode(const unsigned char* bytes, uint32_t len, char** out) {
    if (!out || (!bytes && len)) return -1;
    *out = nullptr;
    const uint64_t size = uint64_t(len) * 4 / 3 + 4;
    const uint64_t text_len = (uint64_t(len) + 2) / 3 * 4;
    if (text_len > uint64_t(INT32_MAX) || size > SIZE_MAX) return -1;
    char* text = static_cast<char*>(std::malloc(size_t(size)));
    if (!text) return -1;

    size_t o = 0;
    uint32_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        text[o++] = kB64Alphabet[(v >> 18) & 63];
        text[o++] = kB64Alphabet[(v >> 12) & 63];
        text[o++] = kB64Alphabet[(v >> 6) & 63];
        text[o++] = kB64Alphabet[v & 63];
    }
    if (len - i == 1) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        text[o++] = kB64Alphabet[(v >> 18) & 63];
        text[o++] = kB64Alphabet[(v >> 12) & 63];
        text[o++] = '=';
        text[o++] = '=';
    } else if (len - i == 2) {
        uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
        text[o++] = kB64Alphabet[(v >> 18) & 63];
        text[o++] = kB64Alphabet[(v >> 12) & 63];
        text[o++] = kB64Alphabet[(v >> 6) & 63];
        text[o++] = '=';
    }
    text[o] = '\0';
    *out = text;
    return int(o);
}

int base64_decode(const char* text, unsigned char* out) {
    if (!text || !out) return -1;
    int n = 0;
    for (const char* p = text;; p += 4) {
        // Each character is looked at only after the one before it was accepted, so the scan
        // never runs past the terminating NUL.
        const int v0 = b64_value(p[0]);
        if (v0 < 0) return n;  // end of text, or a group that does not start with data
        const int v1 = b64_value(p[1]);
        if (v1 < 0) return -1;
        const bool pad2 = p[2] == '=';
        const int v2 = pad2 ? 0 : b64_value(p[2]);
        if (v2 < 0) return -1;
        const bool pad3 = p[3] == '=';
        const int v3 = pad3 ? 0 : b64_value(p[3]);
        if (v3 < 0) return -1;
        if (pad2 && !pad3) return -1;  // data after padding

        const uint32_t v = (uint32_t(v0) << 18) | (uint32_t(v1) << 12) | (uint32_t(v2) << 6) | uint32_t(v3);
        out[n++] = static_cast<unsigned char>(v >> 16);
        if (pad2) return n;
        out[n++] = static_cast<unsigned char>(v >> 8);
        if (pad3) return n;
        out[n++] = static_cast<unsigned char>(v);
    }
}
