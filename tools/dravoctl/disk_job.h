// Following a disk job of the library (format, expand, fix) to its end, and cancelling one
// that runs in another dravoctl process. Job contexts live in the process that started the
// job, so another process asks for a cancel through a request file in the drive's root, which
// the following process takes and answers with the library's cancel.
#pragma once

#include <string>

#include "dravo/dravo.h"

class Invocation;

struct DiskJobCalls {
    const char* label;  // "formatting", "fixing", ...
    int(DRAVO_CALL* progress)(const char* disk);
    int(DRAVO_CALL* cancel)(const char* disk);
    const char* requestFile;  // name of the cancel request file in the drive's root
};

extern const DiskJobCalls kFormatJob;
extern const DiskJobCalls kFixJob;

// The disk of the command's first argument ("D:"); false after reporting a usage error.
bool disk_argument(const Invocation& inv, std::string* disk);

// Removes a stale cancel request, so that it cannot cancel a job about to start.
void clear_cancel_request(const std::string& disk, const DiskJobCalls& job);

// Follows the job's progress to 100 with a progress bar; cancels on an interrupt or a cancel
// request. Returns true when the job was cancelled.
bool follow_job(const Invocation& inv, const std::string& disk, const DiskJobCalls& job);

// Asks a job running in another process to cancel, then cancels one of this process, if any.
// Exit code of the cancel command; *taken tells whether a running job took the request.
int request_cancel(const Invocation& inv, const std::string& disk, const DiskJobCalls& job, bool* taken);

// Reports a refused or failed disk call as report_code does; a disk in use (13) is named by
// what holds it: the process whose lock the disk's record tree holds, or a mount of the raw
// volume, or a manager of this process. Returns EXIT_FAILED.
int report_disk_code(const Invocation& inv, const std::string& what, const std::string& disk, int code);

// A raw exFAT job (format or fix) that ended without a mounted volume to check: exit 0 with
// what was written and how to mount it when the library reports success, else 1.
int finish_unmounted_exfat(const Invocation& inv, const std::string& disk, const char* verb);
