// Error, time and Base64 text helpers.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

std::string system_error_text(uint32_t code);
std::string last_error_text();   // text of ZUL_GetSystemLastError()
std::string last_error_desc();   // "err id=<code>, msg=<text>" of the calling thread's last error

constexpr int64_t MAX_LOCAL_TIME = 32535244799LL;
std::string time_to_text(const char* format, int64_t t);
std::string time_text(int64_t t);
// Local calendar time of t and how far that local time is ahead of UTC, in minutes.
bool local_time_parts(int64_t t, std::tm* local, int* utcOffsetMinutes);
uint64_t now_ms();

// Returns the text length and hands a malloc'ed NUL-terminated buffer to *out (caller frees);
// -1 when the allocation fails.
int base64_encode(const unsigned char* bytes, uint32_t len, char** out);
// Decodes into a zeroed, large enough buffer; -1 on malformed text, else the byte count.
int base64_decode(const char* text, unsigned char* out);
