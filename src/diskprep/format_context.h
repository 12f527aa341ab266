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
#include <map>
#include <string>

#include "platform/zul.h"

// What the worker of a context does.
enum FORMAT_JOB_KIND : uint32_t {
    FORMAT_JOB_NONE = 0,
    FORMAT_JOB_FORMAT,  // lays the whole record tree out anew
    FORMAT_JOB_EXPAND,  // adds packages behind the existing ones
    FORMAT_JOB_FIX,     // repairs the existing layout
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

// A process-wide table of job contexts with its lock. The format jobs (format, expand, raw
// exFAT format) share one table, the fix jobs have another.
class DiskJobTable {
public:
    ZUL_Mutex& lock() { return m_oLock; }
    // Call with lock() held. The context of the disk text; created when absent and create is
    // true. Null when absent (or when the table cannot grow).
    FormatCtx* find(const std::string& disk, bool create);
    // Call with lock() held. True while a worker runs on the disk under any spelling of its
    // text that names the same disk ("q:" and "Q:").
    bool busy(const std::string& disk);
    // Takes the lock briefly.
    bool running(const std::string& disk);
    // The progress of the disk's job truncated to an integer, 0 without a context (takes the lock).
    int progress(const std::string& disk);

private:
    ZUL_Mutex m_oLock;
    std::map<std::string, FormatCtx> m_mContexts;
};

DiskJobTable& format_job_table();

// Call with the lock held: asks the running worker of ctx to stop and waits until it has
// ended, polling every 20 ms.
void cancel_and_wait(FormatCtx* ctx);

ZUL_Mutex& format_ctx_lock();

// Call with format_ctx_lock() held. The context of the disk text; created when absent and
// create is true. Null when absent (or when the table cannot grow).
FormatCtx* find_format_ctx(const std::string& disk, bool create);

// Call with format_ctx_lock() held. True while a worker runs on the disk under any spelling
// of its text that names the same disk ("q:" and "Q:").
bool format_disk_busy(const std::string& disk);

// True while a worker runs on the disk's context (takes the lock briefly).
bool format_job_running(const std::string& disk);
