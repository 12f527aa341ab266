// What dravoctl prints: a JSON document builder for --json, the progress bar shown on a
// terminal, and the report of a failure with the library's code and its meaning.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class Invocation;

class Json {
public:
    Json& begin_object(const char* key = nullptr);
    Json& end_object();
    Json& begin_array(const char* key = nullptr);
    Json& end_array();
    Json& field(const char* key, const std::string& v);
    Json& field(const char* key, const char* v) { return field(key, std::string(v ? v : "")); }
    Json& field(const char* key, long long v);
    Json& field(const char* key, unsigned long long v);
    Json& field(const char* key, int v) { return field(key, (long long)v); }
    Json& field(const char* key, unsigned v) { return field(key, (unsigned long long)v); }
    Json& field(const char* key, long v) { return field(key, (long long)v); }
    Json& field(const char* key, unsigned long v) { return field(key, (unsigned long long)v); }
    Json& field(const char* key, double v);
    Json& field(const char* key, bool v);
    Json& null_field(const char* key);

    const std::string& text() const { return out_; }
    void print() const;  // on stdout with a newline

    static std::string quote(const std::string& s);

private:
    void sep(const char* key);
    std::string out_;
    std::vector<bool> first_;
};

bool stderr_is_terminal();
bool stdout_is_terminal();

// A one-line progress bar on stderr, drawn only on a terminal and without --json.
class Progress {
public:
    Progress(const Invocation& inv, const std::string& label);
    ~Progress();
    void update(double fraction, const std::string& note = "");
    void finish(const std::string& note = "");
    bool enabled() const { return enabled_; }

private:
    std::string label_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_;
};

// The meaning of a library result, by the family it comes from.
enum class CodeFamily { Manager, Disk, Check, Callback, ReadSession, IFrameRead };
std::string code_meaning(CodeFamily family, int code);
// "CODE (meaning)"
std::string code_text(CodeFamily family, int code);

// Prints "dravoctl CMD: what" to stderr (and {"ok":false,...} on stdout with --json);
// returns EXIT_FAILED.
int report_failure(const Invocation& inv, const std::string& what);
// The same with a library code and its meaning, and what the tool found to be the cause when
// it found one ("cause" in the JSON).
int report_code(const Invocation& inv, const std::string& what, CodeFamily family, int code,
                const std::string& cause = "");
// The same with a meaning the tool worked out itself in place of the library's.
int report_code_meaning(const Invocation& inv, const std::string& what, int code, const std::string& meaning,
                        const std::string& cause = "");

std::string human_bytes(uint64_t bytes);
