// Process figures and small helpers shared by the benchmark programs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <sys/resource.h>
#endif

namespace bench {

// A 4 Mbit/s camera stream: 25 frames a second, an I-frame every 50 frames at 8 times the size
// of the others (49 frames of x and one of 8x every two seconds), a 40-byte stream header.
constexpr uint32_t kFps = 25;
constexpr uint32_t kGop = 50;
constexpr uint32_t kBytesPerSecond = 4000000 / 8;
constexpr uint32_t kFrame = kBytesPerSecond * (kGop / kFps) / (kGop - 1 + 8);
constexpr uint32_t kIFrame = 8 * kFrame;
constexpr uint32_t kHeaderLen = 40;
// Write size of the raw unbuffered baseline.
constexpr uint32_t kRawBlock = 4u << 20;

// CPU seconds (user + system) the process has used so far.
inline double cpu_seconds() {
#if defined(_WIN32)
    FILETIME c, e, k, u;
    if (!GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u)) return 0;
    auto t = [](const FILETIME& f) { return double((uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime) * 1e-7; };
    return t(k) + t(u);
#else
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + 1e-6 * double(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
#endif
}

// Starts a new peak-memory period where the system allows it.
inline void reset_peak_memory() {
#if !defined(_WIN32)
    std::ofstream f("/proc/self/clear_refs");
    if (f) f << "5";
#endif
}

// Peak resident memory in MiB (since the last reset on Linux; of the whole process on Windows).
inline double peak_memory_mib() {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS pmc{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc))) return 0;
    return double(pmc.PeakWorkingSetSize) / double(1u << 20);
#else
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
#endif
}

// Resident memory now in MiB (0 where unknown).
inline double resident_memory_mib() {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS pmc{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc))) return 0;
    return double(pmc.WorkingSetSize) / double(1u << 20);
#else
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
#endif
}

// "64,256,1024" -> {64, 256, 1024}
inline std::vector<int> parse_list(const char* s) {
    std::vector<int> v;
    for (const char* p = s; *p;) {
        v.push_back(std::atoi(p));
        while (*p && *p != ',') ++p;
        if (*p == ',') ++p;
    }
    return v;
}

}  // namespace bench
