#include "disk_job.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "cli.h"
#include "disk_survey.h"
#include "drives.h"
#include "interrupt.h"
#include "output.h"


namespace fs = std::filesystem;


const DiskJobCalls kFormatJob = {"formatting", DRAVO_GetFormatProgress, DRAVO_CancelFormatDisk, "dravoctl.cancel"};
const DiskJobCalls kFixJob = {"fixing", DRAVO_GetFixProgress, DRAVO_CancelFixDisk, "dravoctl.cancel-fix"};

namespace {

std::string cancel_request_path(const std::string& disk, const DiskJobCalls& job) {
    std::string root = disk_root(disk);
    if (root.empty()) return "";
    return (fs::path(root) / job.requestFile).string();
}

bool take_cancel_request(const std::string& disk, const DiskJobCalls& job) {
    std::string p = cancel_request_path(disk, job);
    std::error_code ec;
    return !p.empty() && fs::exists(p, ec) && fs::remove(p, ec);
}

}  // namespace

void clear_cancel_request(const std::string& disk, const DiskJobCalls& job) { take_cancel_request(disk, job); }

bool follow_job(const Invocation& inv, const std::string& disk, const DiskJobCalls& job) {
    Progress bar(inv, job.label);
    // The library tells the end of a job only through its progress: it is asked every
    // millisecond at first (a small job ends within a few), then less often. The cancel
    // request file is looked for about every 100 ms.
    const auto start = std::chrono::steady_clock::now();
    auto lastRequestLook = start;
    for (;;) {
        int p = job.progress(disk.c_str());
        bar.update(p / 100.0, disk);
        if (p >= 100) break;
        const auto now = std::chrono::steady_clock::now();
        const bool lookForRequest = now - lastRequestLook >= std::chrono::milliseconds(100);
        if (lookForRequest) lastRequestLook = now;
        if (interrupted() || (lookForRequest && take_cancel_request(disk, job))) {
            bar.finish("cancelling");
            job.cancel(disk.c_str());
            return true;
        }
        const bool early = now - start < std::chrono::milliseconds(500);
        std::this_thread::sleep_for(std::chrono::milliseconds(early ? 1 : 20));
    }
    bar.finish(disk);
    return false;
}

int request_cancel(const Invocation& inv, const std::string& disk, const DiskJobCalls& job, bool* taken) {
    *taken = false;
    std::string req = cancel_request_path(disk, job);
    if (req.empty()) return report_failure(inv, disk + " is not mapped to a directory");
    std::error_code ec;
    {
        FILE* f = std::fopen(req.c_str(), "wb");
        if (!f) return report_failure(inv, "cannot write the cancel request " + req);
        std::fclose(f);
    }
    // A running job takes the request within a tenth of a second and removes it when the
    // library has cancelled the job.
    for (int i = 0; i < 30 && !*taken; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        *taken = !fs::exists(req, ec);
    }
    if (!*taken) fs::remove(req, ec);
    int r = job.cancel(disk.c_str());  // a job of this process, if any
    if (r != 1) return report_disk_code(inv, "cancelling " + disk, disk, r);
    return EXIT_OK;
}

namespace {

// Where the drive's own directory has a volume mounted on it, that mount point.
std::string mounted_at(const std::string& disk) {
#ifdef _WIN32
    (void)disk;
    return "";
#else
    std::error_code ec;
    const fs::path root = fs::canonical(disk_root(disk), ec);
    if (ec) return "";
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string id, parent, devno, mroot, point;
        if ((f >> id >> parent >> devno >> mroot >> point) && point == root.string()) return point;
    }
    return "";
#endif
}

}  // namespace

int report_disk_code(const Invocation& inv, const std::string& what, const std::string& disk, int code) {
    if (code != DRAVO_DISK_IN_USE) return report_code(inv, what, CodeFamily::Disk, code);
    std::string holder;
    if (const unsigned long pid = live_lock_holder(disk)) {
        holder = "held by process " + std::to_string(pid) + " (a manager or disk job of that process has the disk)";
    } else if (const std::string point = mounted_at(disk); !point.empty()) {
        holder = "its volume is mounted at " + point;
    } else {
        holder = "its raw volume is mounted or held open (the library's message names where)";
    }
    return report_code_meaning(inv, what, code, "the disk is in use: " + holder);
}

int finish_unmounted_exfat(const Invocation& inv, const std::string& disk, const char* verb) {
    if (DRAVO_GetFormatedError(disk.c_str()) != DRAVO_DISK_DONE)
        return report_failure(inv, std::string(verb) + " of the raw exFAT volume of " + disk +
                                       " failed (the library's log says where)");
    const std::string root = disk_root(disk);
    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", true)
            .field("command", inv.cmd->name)
            .field("disk", disk)
            .field("mounted", false)
            .field("boot_regions_verified", true)
            .field("mount_at", root);
        j.end_object();
        j.print();
    } else {
        std::printf("%s raw exFAT volume written: both boot regions read back and their checksum verified, the "
                    "record tree and its catalogue written on the volume.\n"
                    "  Mount the volume at %s (mount -t exfat DEVICE %s, or mount.exfat-fuse IMAGE %s) and run "
                    "'dravoctl check %s'.\n",
                    disk.c_str(), root.c_str(), root.c_str(), root.c_str(), disk.c_str());
    }
    return EXIT_OK;
}

bool disk_argument(const Invocation& inv, std::string* disk) {
    *disk = normalise_disk(inv.positional.at(0));
    if (disk->empty()) {
        inv.usage_error("'" + inv.positional[0] + "' is not a drive such as D:");
        return false;
    }
    const std::string missing = missing_disk({*disk});
    if (!missing.empty()) {
        inv.usage_error(missing);
        return false;
    }
    return true;
}
