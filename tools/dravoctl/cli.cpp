#include "cli.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drives.h"
#include "timefmt.h"

namespace {

const OptionSpec kGlobalOptions[] = {
    {"drive", "X=DIR[,raw=DEV]", "map drive letter X to directory DIR (Linux; repeatable)"},
    {"log-level", "N", "library log level 1 (debug) .. 5 (errors only, the default; synth: off)"},
    {"log-file", "FILE", "append the library's log lines to FILE instead of stderr"},
    {"json", nullptr, "machine-readable output: one JSON document on stdout"},
    {"help", nullptr, "help for the command"},
};

const OptionSpec* find_global(const std::string& name) {
    for (const OptionSpec& o : kGlobalOptions)
        if (name == o.name) return &o;
    return nullptr;
}

const OptionSpec* find_option(const CommandSpec& cmd, const std::string& name) {
    for (const OptionSpec& o : cmd.options)
        if (name == o.name) return &o;
    return nullptr;
}

void print_options(const std::vector<OptionSpec>& opts) {
    for (const OptionSpec& o : opts) {
        std::string dash = std::strlen(o.name) == 1 ? "-" : "--";
        std::string left = "  " + dash + o.name + (o.arg ? std::string(" ") + o.arg : std::string());
        std::printf("%-30s %s\n", left.c_str(), o.help);
    }
}

}  // namespace

std::string Invocation::value(const char* name, const std::string& def) const {
    auto it = opts.find(name);
    return it == opts.end() || it->second.empty() ? def : it->second.back();
}

bool Invocation::int_value(const char* name, long long def, long long lo, long long hi, long long* out) const {
    if (!has(name)) {
        *out = def;
        return true;
    }
    std::string s = value(name);
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || errno != 0 || *end != '\0' || v < lo || v > hi) {
        usage_error("--" + std::string(name) + " wants a whole number from " + std::to_string(lo) + " to " +
                    std::to_string(hi) + ", not '" + s + "'");
        return false;
    }
    *out = v;
    return true;
}

bool Invocation::double_value(const char* name, double def, double lo, double hi, double* out) const {
    if (!has(name)) {
        *out = def;
        return true;
    }
    std::string s = value(name);
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !(v >= lo && v <= hi)) {
        char msg[200];
        std::snprintf(msg, sizeof msg, "--%s wants a number from %g to %g, not '%s'", name, lo, hi, s.c_str());
        usage_error(msg);
        return false;
    }
    *out = v;
    return true;
}

bool Invocation::time_value(const char* name, int64_t def, int64_t* out) const {
    if (!has(name)) {
        *out = def;
        return true;
    }
    std::string s = value(name);
    if (!parse_time(s, out)) {
        usage_error("--" + std::string(name) +
                    " wants epoch seconds or a local time such as 2026-12-22T10:00:00, not '" + s + "'");
        return false;
    }
    return true;
}

bool Invocation::disks_value(std::vector<std::string>* disks) const {
    if (!has("disks")) return usage_error("--disks X:[,Y:...] is needed"), false;
    if (!parse_disk_list(value("disks"), disks)) return usage_error("--disks wants drives such as D:,E:"), false;
    const std::string missing = missing_disk(*disks);
    if (!missing.empty()) return usage_error(missing), false;
    return true;
}

int Invocation::usage_error(const std::string& msg) const {
    std::fprintf(stderr, "dravoctl%s%s: %s\n", cmd ? " " : "", cmd ? cmd->name : "", msg.c_str());
    std::fprintf(stderr, "try: dravoctl %s--help\n", cmd ? (std::string(cmd->name) + " ").c_str() : "");
    return EXIT_USAGE;
}

bool parse_command_line(int argc, char** argv, Invocation* inv, int* exitCode) {
    *exitCode = EXIT_OK;
    std::vector<std::string> rest;  // command options and positional arguments, in order
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h") a = "--help";
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            std::string name = a.substr(2), val;
            bool inlineValue = false;
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                val = name.substr(eq + 1);
                name = name.substr(0, eq);
                inlineValue = true;
            }
            if (const OptionSpec* g = find_global(name)) {
                if (g->arg && !inlineValue) {
                    if (i + 1 >= argc) {
                        *exitCode = inv->usage_error("--" + name + " needs a value");
                        return false;
                    }
                    val = argv[++i];
                }
                if (name == "drive")
                    inv->global.drives.push_back(val);
                else if (name == "log-level")
                    inv->global.logLevel = val;
                else if (name == "log-file")
                    inv->global.logFile = val;
                else if (name == "json")
                    inv->global.json = true;
                else if (name == "help")
                    inv->global.help = true;
                continue;
            }
        }
        rest.push_back(argv[i]);
    }
    if (!inv->global.logLevel.empty()) {
        const std::string& l = inv->global.logLevel;
        if (l.size() != 1 || l[0] < '1' || l[0] > '5') {
            *exitCode = inv->usage_error("--log-level wants 1 to 5, not '" + l + "'");
            return false;
        }
    }
    if (rest.empty()) return true;
    for (const CommandSpec& c : commands())
        if (rest[0] == c.name) inv->cmd = &c;
    if (!inv->cmd) {
        *exitCode = inv->usage_error("unknown command '" + rest[0] + "'");
        return false;
    }
    if (inv->global.help) return true;
    for (size_t i = 1; i < rest.size(); ++i) {
        const std::string& a = rest[i];
        const bool longOpt = a.size() > 2 && a.compare(0, 2, "--") == 0;
        const bool shortOpt = a.size() == 2 && a[0] == '-' && a[1] != '-';  // "-o"
        if (longOpt || shortOpt) {
            std::string name = a.substr(longOpt ? 2 : 1), val;
            bool inlineValue = false;
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                val = name.substr(eq + 1);
                name = name.substr(0, eq);
                inlineValue = true;
            }
            const OptionSpec* o = find_option(*inv->cmd, name);
            if (!o || (shortOpt != (name.size() == 1))) {
                *exitCode = inv->usage_error("unknown option " + a);
                return false;
            }
            if (o->arg) {
                if (!inlineValue) {
                    if (i + 1 >= rest.size()) {
                        *exitCode = inv->usage_error("--" + name + " needs a value");
                        return false;
                    }
                    val = rest[++i];
                }
            } else if (inlineValue) {
                *exitCode = inv->usage_error("--" + name + " takes no value");
                return false;
            }
            inv->opts[name].push_back(val);
        } else {
            inv->positional.push_back(a);
        }
    }
    const CommandSpec& c = *inv->cmd;
    if (inv->positional.size() < c.minPositional || inv->positional.size() > c.maxPositional) {
        *exitCode = inv->usage_error(std::string("usage: dravoctl ") + c.name + " " + c.args);
        return false;
    }
    return true;
}

void print_overall_help() {
    std::printf(
        "dravoctl: operate the dravo storage engine of a recording server\n\n"
        "usage: dravoctl [global options] <command> [options] [arguments]\n\ncommands:\n");
    for (const CommandSpec& c : commands()) {
        std::string left = std::string("  ") + c.name + " " + c.args;
        std::printf("%-40s %s\n", left.c_str(), c.summary);
    }
    std::printf("\nglobal options:\n");
    print_options(std::vector<OptionSpec>(std::begin(kGlobalOptions), std::end(kGlobalOptions)));
    std::printf(
        "\nTimes are epoch seconds, 'now', or local ISO 8601 such as 2026-12-22T10:00:00;\n"
        "they are printed as local ISO 8601. 'dravoctl <command> --help' explains a command.\n");
}

void print_command_help(const CommandSpec& c) {
    std::printf("usage: dravoctl %s %s\n\n%s\n", c.name, c.args, c.summary);
    if (c.details && *c.details) std::printf("\n%s\n", c.details);
    if (!c.options.empty()) {
        std::printf("\noptions:\n");
        print_options(c.options);
    }
    std::printf("\nglobal options:\n");
    print_options(std::vector<OptionSpec>(std::begin(kGlobalOptions), std::end(kGlobalOptions)));
}
