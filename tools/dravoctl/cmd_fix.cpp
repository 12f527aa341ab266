// Disk repair and conversion: fix, cancel-fix, convert.
#include <cstdio>
#include <string>

#include "cli.h"
#include "commands.h"
#include "disk_job.h"
#include "disk_survey.h"
#include "dravo/dravo.h"
#include "interrupt.h"
#include "output.h"

namespace {

void print_notes(const std::vector<RepairNote>& notes, const char* indent) {
    for (const RepairNote& n : notes) {
        std::printf("%s%s => %s\n", indent, n.what.c_str(),
                    n.repair.empty() ? "a fix cannot mend this" : ("fix: " + n.repair).c_str());
    }
}

}  // namespace

void print_repair_notes(const std::string& disk) { print_notes(survey_repairs(disk), "  "); }

void add_repair_notes(Json& j, const std::string& disk) {
    j.begin_array("repairs");
    for (const RepairNote& n : survey_repairs(disk)) {
        j.begin_object().field("damage", n.what).field("fixable", !n.repair.empty());
        if (!n.repair.empty()) j.field("repair", n.repair);
        j.end_object();
    }
    j.end_array();
}

int cmd_fix(Invocation& inv) {
    std::string disk;
    if (!disk_argument(inv, &disk)) return EXIT_USAGE;
    const bool exfat = inv.has("exfat");
    const std::vector<RepairNote> before = survey_repairs(disk);
    const int checkBefore = DRAVO_CheckDisk(disk.c_str());
    if (!inv.json()) {
        std::printf("%s %s before the fix\n", disk.c_str(), code_meaning(CodeFamily::Check, checkBefore).c_str());
        print_notes(before, "  ");
    }
    install_interrupt_handler();
    clear_cancel_request(disk, kFixJob);
    const int r = exfat ? DRAVO_FixFormatedDiskByFAT64(disk.c_str(), disk.c_str())
                        : DRAVO_FixFormatedDiskByNTFS(disk.c_str(), disk.c_str());
    if (r != DRAVO_DISK_DONE) {
        // The fix answers 0 both for a failure and for a fix of the disk already running.
        if (r == DRAVO_DISK_FAILED)
            return report_failure(inv, "fixing " + disk + ": 0 (failed, or a fix of the disk is running)");
        if (exfat && r == DRAVO_DISK_UNSUPPORTED)
            return report_failure(inv, "fixing " + disk + ": 14 (the raw volume carries no record layout of this "
                                                          "engine: a foreign file system, or no record tree and no "
                                                          "index copy where the layout puts them; nothing was "
                                                          "written)");
        return report_disk_code(inv, "fixing " + disk, disk, r);
    }
    const bool cancelled = follow_job(inv, disk, kFixJob);
    const int check = DRAVO_CheckDisk(disk.c_str());
    // A raw exFAT volume that nothing mounted cannot be checked through a file system.
    if (exfat && !cancelled && check == DRAVO_CHECK_UNFORMATTED) return finish_unmounted_exfat(inv, disk, "the fix");
    const std::vector<RepairNote> after = survey_repairs(disk);
    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", !cancelled && check == DRAVO_CHECK_FORMATTED)
            .field("command", "fix")
            .field("disk", disk)
            .field("cancelled", cancelled)
            .field("check_before", code_meaning(CodeFamily::Check, checkBefore))
            .field("check", check)
            .field("state", code_meaning(CodeFamily::Check, check));
        add_repair_notes(j, disk);
        j.end_object();
        j.print();
    } else {
        std::printf("%s %s after the fix%s\n", disk.c_str(), code_meaning(CodeFamily::Check, check).c_str(),
                    cancelled ? " (cancelled)" : "");
        print_notes(after, "  ");
    }
    if (cancelled || check != DRAVO_CHECK_FORMATTED) {
        if (!cancelled)
            std::fprintf(stderr, "dravoctl fix: the fix did not leave a formatted disk: check %s\n",
                         code_text(CodeFamily::Check, check).c_str());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int cmd_cancel_fix(Invocation& inv) {
    std::string disk;
    if (!disk_argument(inv, &disk)) return EXIT_USAGE;
    bool taken = false;
    if (int rc = request_cancel(inv, disk, kFixJob, &taken)) return rc;
    if (inv.json()) {
        Json j;
        j.begin_object().field("ok", true).field("command", "cancel-fix").field("disk", disk).field("cancelled", taken);
        j.end_object();
        j.print();
    } else {
        std::printf("%s %s\n", disk.c_str(), taken ? "the running fix was told to cancel" : "no fix in progress");
    }
    return EXIT_OK;
}

int cmd_convert(Invocation& inv) {
    std::string disk;
    if (!disk_argument(inv, &disk)) return EXIT_USAGE;
    const int r = DRAVO_Convert42IndexAndDir(disk.c_str());
    if (r != DRAVO_DISK_DONE) {
        if (r == DRAVO_DISK_FAILED)
            return report_failure(inv, "converting " + disk +
                                           ": 0 (no disk of the older layout, or the conversion failed; running it "
                                           "again continues an interrupted one)");
        return report_disk_code(inv, "converting " + disk, disk, r);
    }
    const int check = DRAVO_CheckDisk(disk.c_str());
    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", check == DRAVO_CHECK_FORMATTED)
            .field("command", "convert")
            .field("disk", disk)
            .field("check", check)
            .field("state", code_meaning(CodeFamily::Check, check));
        add_repair_notes(j, disk);
        j.end_object();
        j.print();
    } else {
        std::printf("%s converted; it checks as %s\n", disk.c_str(), code_meaning(CodeFamily::Check, check).c_str());
        print_notes(survey_repairs(disk), "  ");
    }
    return check == DRAVO_CHECK_FORMATTED ? EXIT_OK : EXIT_FAILED;
}
