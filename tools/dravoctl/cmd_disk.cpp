// Disk preparation: format, expand, cancel, check, space.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "cli.h"
#include "commands.h"
#include "disk_job.h"
#include "disk_survey.h"
#include "dravo/dravo.h"
#include "drives.h"
#include "interrupt.h"
#include "output.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kRecordFileMb = 256;

// The reserve that leaves about sizeMb formatted; freeMb is what the job will find free.
// EXIT_OK, or the exit code after the message.
int reserve_for_size(const Invocation& inv, uint64_t freeMb, long long sizeMb, long long* reserve) {
    if (uint64_t(sizeMb) > freeMb)
        return report_failure(inv, "--size " + std::to_string(sizeMb) + " MB: only " + std::to_string(freeMb) +
                                       " MB are free on the volume");
    uint64_t r = freeMb - uint64_t(sizeMb);
    if (r > 0x7FFFFFFF) r = 0x7FFFFFFF;
    *reserve = (long long)r;
    return EXIT_OK;
}

int finish_job(const Invocation& inv, const std::string& disk, const char* verb, bool cancelled, uint64_t mbBefore) {
    int check = DRAVO_CheckDisk(disk.c_str());
    uint64_t mb = check == DRAVO_CHECK_UNFORMATTED ? 0 : CalculateFormatedSpace(disk.c_str());
    std::string stateText = code_meaning(CodeFamily::Check, check);
    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", !cancelled && check == DRAVO_CHECK_FORMATTED)
            .field("command", inv.cmd->name)
            .field("disk", disk)
            .field("cancelled", cancelled)
            .field("check", check)
            .field("state", stateText)
            .field("formatted_mb", (unsigned long long)mb)
            .field("record_files", (unsigned long long)(mb / kRecordFileMb))
            .field("added_mb", (unsigned long long)(mb > mbBefore ? mb - mbBefore : 0))
            .end_object();
        j.print();
    } else if (cancelled) {
        std::printf("%s %s cancelled; the disk checks as %s\n", disk.c_str(), verb, stateText.c_str());
    } else {
        std::printf("%s %s, %llu MB in %llu record files", disk.c_str(), stateText.c_str(), (unsigned long long)mb,
                    (unsigned long long)(mb / kRecordFileMb));
        if (mbBefore) std::printf(" (%llu MB added)", (unsigned long long)(mb > mbBefore ? mb - mbBefore : 0));
        std::printf("\n");
    }
    if (cancelled) return EXIT_FAILED;
    if (mbBefore && check == DRAVO_CHECK_FORMATTED && mb <= mbBefore) {
        std::fprintf(stderr, "dravoctl %s: the expansion added no record file\n", inv.cmd->name);
        return EXIT_FAILED;
    }
    if (check != DRAVO_CHECK_FORMATTED) {
        std::fprintf(stderr, "dravoctl %s: %s did not leave a formatted disk: check %s\n", inv.cmd->name, verb,
                     code_text(CodeFamily::Check, check).c_str());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// "unformatted" / "half-baked ..." with the code, for messages about a disk that is not ready.
std::string check_state(int check) {
    return code_meaning(CodeFamily::Check, check) + " (check " + std::to_string(check) + ")";
}

int prepare(Invocation& inv, bool expand) {
    std::string disk;
    if (!disk_argument(inv, &disk)) return EXIT_USAGE;
    if (inv.has("reserve") && inv.has("size")) return inv.usage_error("give --reserve or --size, not both");
    const bool exfat = inv.has("exfat");
    if (exfat && inv.has("size")) return inv.usage_error("--exfat formats the whole partition: --size does not apply");
    long long reserve = 0;
    if (!inv.int_value("reserve", 0, 0, 0x7FFFFFFF, &reserve)) return EXIT_USAGE;
    if (expand) {
        // Expanding adds packages to a formatted disk; on any other disk it would lay out the
        // whole free space without the operator having asked for a format.
        const int check = DRAVO_CheckDisk(disk.c_str());
        if (check != DRAVO_CHECK_FORMATTED)
            return report_failure(inv, disk + " does not check as formatted: " + check_state(check) +
                                           "; expand adds to a formatted disk, use 'dravoctl format " + disk + "'");
    }
    long long size = 0;
    if (inv.has("size")) {
        if (!inv.int_value("size", 0, 1, 0x7FFFFFFF, &size)) return EXIT_USAGE;
        if (size <= 1024)
            return inv.usage_error(
                "--size must be more than 1024 MB (the library needs more than 1 GiB free beyond the reserve)");
    }
    uint64_t before = expand ? CalculateFormatedSpace(disk.c_str()) : 0;
    install_interrupt_handler();
    clear_cancel_request(disk, kFormatJob);
    int r = DRAVO_DISK_FAILED;
    // --size turns into a reserve measured here; the library measures again when it starts. Where
    // other writers on the volume took space in between, it refuses (6), and the reserve is
    // measured anew (a refused format has already deleted the old tree).
    for (int attempt = 0;; ++attempt) {
        if (size) {
            uint64_t freeBytes = 0;
            if (!disk_free_bytes(disk, &freeBytes))
                return report_failure(inv, "free space of " + disk + " is unknown (is the drive mapped?)");
            // A format deletes the old record directory before it measures the free space.
            if (!expand) freeBytes += record_tree_bytes(disk);
            if (int rc = reserve_for_size(inv, freeBytes >> 20, size, &reserve)) return rc;
        }
        r = expand  ? DRAVO_ReallocateNtfsSpace(disk.c_str(), int(reserve))
            : exfat ? DRAVO_FormatDiskByFAT64(disk.c_str(), int(reserve), disk.c_str())
                    : DRAVO_FormatDiskByNTFS(disk.c_str(), int(reserve), disk.c_str());
        if (r != DRAVO_DISK_NO_SPACE || !size || attempt >= 4) break;
    }
    if (r != DRAVO_DISK_DONE) {
        const std::string what = std::string(expand ? "expanding " : "formatting ") + disk;
        if (expand && r == DRAVO_DISK_FAILED)
            return report_failure(inv, what + ": 0 (the disk holds Package099, the last package a disk can hold: "
                                              "nothing can be added behind it)");
        return report_disk_code(inv, what, disk, r);
    }
    DiskJobCalls job = kFormatJob;
    job.label = expand ? "expanding" : "formatting";
    bool cancelled = follow_job(inv, disk, job);
    // A raw exFAT volume that nothing mounted cannot be checked through a file system.
    if (exfat && !cancelled && DRAVO_CheckDisk(disk.c_str()) == DRAVO_CHECK_UNFORMATTED)
        return finish_unmounted_exfat(inv, disk, "the format");
    return finish_job(inv, disk, expand ? "expansion" : "format", cancelled, before);
}

}  // namespace

int cmd_format(Invocation& inv) {
    return prepare(inv, false);
}
int cmd_expand(Invocation& inv) {
    return prepare(inv, true);
}

int cmd_cancel(Invocation& inv) {
    std::string disk;
    if (!disk_argument(inv, &disk)) return EXIT_USAGE;
    bool taken = false;
    if (int rc = request_cancel(inv, disk, kFormatJob, &taken)) return rc;
    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", true)
            .field("command", "cancel")
            .field("disk", disk)
            .field("cancelled", taken)
            .end_object();
        j.print();
    } else {
        std::printf(
            "%s %s\n", disk.c_str(),
            taken ? "the running format or expansion was told to cancel" : "no format or expansion in progress");
    }
    return EXIT_OK;
}

int cmd_check(Invocation& inv) {
    std::string disk;
    if (!disk_argument(inv, &disk)) return EXIT_USAGE;
    int r = DRAVO_CheckDisk(disk.c_str());
    if (r == DRAVO_CHECK_NULL_ARG) return report_code(inv, "checking " + disk, CodeFamily::Check, r);
    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", r == DRAVO_CHECK_FORMATTED)
            .field("command", "check")
            .field("disk", disk)
            .field("check", r)
            .field("state", code_meaning(CodeFamily::Check, r));
        if (r != DRAVO_CHECK_FORMATTED) add_repair_notes(j, disk);
        j.end_object();
        j.print();
    } else {
        std::printf("%s %s\n", disk.c_str(), code_meaning(CodeFamily::Check, r).c_str());
        // What is damaged, and what a fix would do about it.
        if (r != DRAVO_CHECK_FORMATTED) print_repair_notes(disk);
    }
    return r == DRAVO_CHECK_FORMATTED ? EXIT_OK : EXIT_FAILED;
}

int cmd_space(Invocation& inv) {
    std::string disk;
    if (!disk_argument(inv, &disk)) return EXIT_USAGE;
    const int check = DRAVO_CheckDisk(disk.c_str());
    if (check == DRAVO_CHECK_UNFORMATTED || check == DRAVO_CHECK_NULL_ARG)
        return report_failure(inv, disk + " is not formatted: " + check_state(check) + "; it holds no record files");
    uint64_t mb = CalculateFormatedSpace(disk.c_str());
    double gib = DRAVO_GetFormatSpaceEx(disk.c_str());
    const bool formatted = check == DRAVO_CHECK_FORMATTED;
    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", formatted)
            .field("command", "space")
            .field("disk", disk)
            .field("state", code_meaning(CodeFamily::Check, check))
            .field("formatted_mb", (unsigned long long)mb)
            .field("formatted_gib", gib)
            .field("record_files", (unsigned long long)(mb / kRecordFileMb))
            .end_object();
        j.print();
    } else {
        std::printf("%s formatted space %llu MB (%.2f GiB), %llu record files\n", disk.c_str(), (unsigned long long)mb,
                    gib, (unsigned long long)(mb / kRecordFileMb));
    }
    if (!formatted) {
        std::fprintf(stderr, "dravoctl space: %s is not fully formatted: %s\n", disk.c_str(), check_state(check).c_str());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}
