// dravoctl: operator's command-line tool over the public interface of the library.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <chrono>
#include <filesystem>

#include "dravo/dravo.h"

namespace fs = std::filesystem;

static int usage() {
    std::puts("usage: dravoctl <command> [options]\n"
              "  demo [--dir DIR]    format a scratch directory as drive D:, check it and open a manager\n"
              "  check X:            classify a disk: formatted, half-baked or unformatted\n"
              "  --drive X=DIR       map a drive letter to a directory (Linux), repeatable");
    return 2;
}

static const char* check_text(int r) {
    switch (r) {
        case DRAVO_CHECK_FORMATTED: return "formatted";
        case DRAVO_CHECK_HALF_BAKED: return "half-baked";
        case DRAVO_CHECK_UNFORMATTED: return "unformatted";
        default: return "bad argument";
    }
}

static int cmd_demo(const std::string& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    std::string map = "D=" + fs::absolute(dir).string();
    if (!DRAVO_SetDriveMap(map.c_str())) {
        std::fprintf(stderr, "drive map refused: %s\n", map.c_str());
        return 1;
    }
    std::printf("drive D: -> %s\n", fs::absolute(dir).string().c_str());
    int before = DRAVO_CheckDisk("D:");
    std::printf("check before format: %s\n", check_text(before));
    // Leave everything but about 3 GiB of the volume free: the demo never takes more.
    auto space = fs::space(dir, ec);
    long long freeMb = ec ? 0 : (long long)(space.available >> 20);
    int reserve = freeMb > 3072 ? int(freeMb - 3072) : 0;
    int r = DRAVO_FormatDiskByNTFS("D:", reserve, "D:");
    std::printf("format started: result %d\n", r);
    if (r == DRAVO_DISK_DONE) {
        for (int i = 0; i < 6000; ++i) {
            int p = DRAVO_GetFormatProgress("D:");
            if (p >= 100) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    int after = DRAVO_CheckDisk("D:");
    std::printf("check after format: %s\n", check_text(after));
    std::printf("formatted space: %llu MB\n", (unsigned long long)CalculateFormatedSpace("D:"));
    DravoManager* m = nullptr;
    if (!DRAVO_NewDiskClass(&m)) return 1;
    const char* disks[] = {"D:"};
    DRAVO_STORE_SERVICE_PARAM p;
    p.maxRecordTasks = 8;
    p.maxPlaybackTasks = 8;
    p.bufLevel = 512;
    p.diskNum = 1;
    p.diskPath = disks;
    int init = m->Initialize(&p, nullptr, 0, 0, 0);
    std::printf("manager initialize: %d\n", init);
    if (init == 1) m->Release();
    DRAVO_DelDiskClass(&m);
    return after == DRAVO_CHECK_FORMATTED ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    std::string map;
    for (int i = 2; i + 1 < argc; ++i)
        if (!std::strcmp(argv[i], "--drive")) map += (map.empty() ? "" : ";") + std::string(argv[i + 1]);
    if (!map.empty()) DRAVO_SetDriveMap(map.c_str());
    if (cmd == "demo") {
        std::string dir = "dravo-demo";
        for (int i = 2; i + 1 < argc; ++i)
            if (!std::strcmp(argv[i], "--dir")) dir = argv[i + 1];
        return cmd_demo(dir);
    }
    if (cmd == "check" && argc >= 3) {
        int r = DRAVO_CheckDisk(argv[2]);
        std::printf("%s %s\n", argv[2], check_text(r));
        return r == DRAVO_CHECK_FORMATTED ? 0 : 1;
    }
    return usage();
}
