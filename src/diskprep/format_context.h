// Process-wide table of format contexts, one per disk text exactly as the caller gave it.
// Contexts are created on first use and live until the process ends, so a worker thread may
// keep a pointer to its own context. The format-context lock guards the table and every field
// access of the exported functions; a worker touches only its own context, without the lock,
// and the fields it shares with other threads are atomic.
// Lock order: the format-context lock is taken before nothing else of this module; the in-use
// registry's lock may be taken under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/zul.h"

// What the worker of a context does.
enum FORMAT_JOB_KIND : uint32_t {
    FORMAT_JOB_NONE = 0,
    FORMAT_JOB_FORMAT,  // lays the whole record tree out anew
    FORMAT_JOB_EXPAND,  // adds packages behind the existing ones
    FORMAT_JOB_EXFAT,   // writes the whole partition as a raw exFAT volume
};

struct FormatCtx {
    std::string disk_path;
    std::string mnt_flag;
    std::atomic<double> progress{0.0};  // percent done
    uint64_t free_bytes = 0;            // free space measured when the job started
    uint64_t reserveSpace = 0;          // megabytes to leave free
    std::atomic<uint64_t> allocated_mb{0};
    std::atomic<bool> busy{false};  // a worker is running
    std::atomic<bool> cancel{false};
    uint32_t existing_packages = 0;  // expand: packages already on the disk
    FORMAT_JOB_KIND job = FORMAT_JOB_NONE;
};

ZUL_Mutex& format_ctx_lock();

// Call with format_ctx_lock() held. The context of the disk text; created when absent and
// create is true. Null when absent (or when the table cannot grow).
FormatCtx* find_format_ctx(const std::string& disk, bool create);

// Call with format_ctx_lock() held. True while a worker runs on the disk under any spelling
// of its text that names the same disk ("q:" and "Q:").
bool format_disk_busy(const std::string& disk);

// True while a worker runs on the disk's context (takes the lock briefly).
bool format_job_running(const std::string& disk);
