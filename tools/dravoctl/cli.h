// The command line of dravoctl: the commands with their options and help texts, and the parsed
// invocation that a command runs with.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2 };

struct OptionSpec {
    const char* name;  // without the leading dashes
    const char* arg;   // name of the value in help texts; null for a flag
    const char* help;
};

class Invocation;

struct CommandSpec {
    const char* name;
    const char* args;     // positional arguments in help texts
    const char* summary;  // one line
    const char* details;  // further help text, may be empty
    std::vector<OptionSpec> options;
    int (*run)(Invocation&);
    size_t minPositional;
    size_t maxPositional;
};

// The global options, given anywhere on the line.
struct GlobalOptions {
    std::vector<std::string> drives;  // "X=DIR[,raw=DEV]"
    std::string logLevel;             // "" when not given
    std::string logFile;
    bool json = false;
    bool help = false;
};

class Invocation {
public:
    const CommandSpec* cmd = nullptr;
    GlobalOptions global;
    std::vector<std::string> positional;
    std::map<std::string, std::vector<std::string>> opts;  // option name -> values ("" for flags)

    bool json() const { return global.json; }
    bool has(const char* name) const { return opts.count(name) != 0; }
    std::string value(const char* name, const std::string& def = "") const;

    // Typed values; on a bad value they print a usage error and return false.
    bool int_value(const char* name, long long def, long long lo, long long hi, long long* out) const;
    bool double_value(const char* name, double def, double lo, double hi, double* out) const;
    bool time_value(const char* name, int64_t def, int64_t* out) const;
    // --disks X:[,Y:...]: given, well formed, and every drive there.
    bool disks_value(std::vector<std::string>* disks) const;

    // Prints "dravoctl CMD: msg" and a hint, returns EXIT_USAGE.
    int usage_error(const std::string& msg) const;
};

const std::vector<CommandSpec>& commands();

// Parses argv; returns false after printing a usage error (*exitCode set). When the result
// has no command, the caller prints the overall help.
bool parse_command_line(int argc, char** argv, Invocation* inv, int* exitCode);

void print_overall_help();
void print_command_help(const CommandSpec& cmd);
