#include "disk_job.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "cli.h"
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
    for (;;) {
        int p = job.progress(disk.c_str());
        bar.update(p / 100.0, disk);
        if (p >= 100) break;
        if (interrupted() || take_cancel_request(disk, job)) {
            bar.finish("cancelling");
            job.cancel(disk.c_str());
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
    if (r != 1) return report_code(inv, "cancelling " + disk, CodeFamily::Disk, r);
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
