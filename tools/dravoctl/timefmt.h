// Times on the command line: epoch seconds, "now", or local ISO 8601 (2026-12-22T10:00:00,
// also with a space for the T, without seconds, or a date alone for its midnight). Output is
// local ISO 8601.
#pragma once

#include <cstdint>
#include <string>

bool parse_time(const std::string& text, int64_t* out);
std::string format_time(int64_t t);
int64_t now_seconds();
