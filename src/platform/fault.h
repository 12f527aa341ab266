// Test seam of the platform layer: lets a test make chosen operations on chosen paths fail,
// transfer short, report chosen volume figures, drive the clocks, or lose unflushed writes
// (a simulated power cut). Production code never calls the setters; with no rule set every
// check is one relaxed atomic load.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <thread>

enum FAULT_OP {
    FAULT_OP_OPEN = 0,
    FAULT_OP_READ,
    FAULT_OP_WRITE,
    FAULT_OP_SEEK,
    FAULT_OP_FLUSH,
    FAULT_OP_STAT,
    FAULT_OP_DELETE,
    FAULT_OP_RENAME,
    FAULT_OP_COPY,
    FAULT_OP_MKDIR,
    FAULT_OP_PRESIZE,
    FAULT_OP_ATTR,
    FAULT_OP_COUNT
};

enum FAULT_ACTION {
    FAULT_FAIL = 0,  // the operation fails with the rule's error code
    FAULT_SHORT,     // a read or write transfers at most shortLen bytes and succeeds
    FAULT_DELAY,     // the operation waits delayMs, then goes ahead (races with other threads)
};

struct FAULT_RULE {
    FAULT_OP op = FAULT_OP_WRITE;
    std::string pathContains;  // empty matches every path; '\\' and '/' compare equal
    uint32_t skip = 0;         // matching calls to let pass before the rule fires
    uint32_t times = 1;        // calls on which it fires; 0 = every call from then on
    FAULT_ACTION action = FAULT_FAIL;
    uint32_t error = 5;     // error code reported (ZUL_GetSystemLastError)
    uint32_t shortLen = 0;  // FAULT_SHORT: bytes actually transferred
    uint32_t delayMs = 0;   // FAULT_DELAY: how long the operation waits
};

// Adds a rule; returns its id. Rules are checked in the order added; each rule whose op and
// path match counts the call, and the first that fires decides (later rules do not see it).
int fault_add_rule(const FAULT_RULE& rule);
// How often the rule has fired so far.
uint32_t fault_fired(int ruleId);
// How often the rule has fired on the given thread.
uint32_t fault_fired_on(int ruleId, std::thread::id thread);
// Removes every rule, override and power-cut journal, ends a power cut and releases the
// driven clocks.
void fault_reset();

// Volume figures reported for paths starting with prefix (a disk text such as "D:" or a
// native directory); they win over the real ones.
void fault_set_free_space(const std::string& prefix, uint64_t freeBytes);
void fault_set_drive_type(const std::string& prefix, uint32_t driveType);
void fault_set_volume_serial(const std::string& prefix, uint32_t serial);
void fault_set_sector_size(const std::string& prefix, uint32_t sectorSize);
void fault_set_fs_name(const std::string& prefix, const std::string& fsName);

// Simulated power cut: from now on every write to a file whose path contains pathContains
// is journalled until that file is flushed; fault_power_cut() undoes every journalled write
// (restoring the previous bytes and size) and makes later writes and flushes on matching
// paths fail until fault_reset(). Completed asynchronous (unbuffered) writes count as on the
// device and are not undone; once the power is cut they fail like the others.
void fault_track_unflushed(const std::string& pathContains);
void fault_power_cut();
// A power cut that keeps a seeded random subset of the unflushed writes, applied in their
// order over the state of the last flush: each is lost, kept whole, or (when longer than a
// sector) torn after a random number of whole sectors. Returns how many survived in some form.
uint32_t fault_power_cut_random(uint64_t seed);
// Arms a power cut at the nthWrite-th write (1 = the next one) on tracked paths, counting
// synchronous and asynchronous writes and pre-sizes; that write and all later ones fail.
// keepSeed 0 loses every unflushed write, any other value keeps a subset as above.
void fault_arm_power_cut(uint32_t nthWrite, uint64_t keepSeed);
// Writes seen on tracked paths since tracking began, and whether the power is cut.
uint32_t fault_tracked_writes();
bool fault_power_is_cut();

// Driven clocks: once set, ZUL_Time() and ZUL_GetTimeTick() return these values (advanced
// only by the test) instead of the system's.
void fault_set_time(int64_t seconds);
void fault_set_tick(uint64_t ms);
void fault_advance(int64_t ms);  // moves both driven clocks forward
void fault_release_clocks();
// Driven sleep: while on, ZUL_Sleep(ms) returns once the driven tick clock (started at 0 unless
// set) has moved ms forward through fault_advance, not after real time; releasing the clocks,
// switching it off or fault_reset() wakes every sleeper at once.
void fault_drive_sleep(bool on);
// Threads asleep in a driven ZUL_Sleep right now.
uint32_t fault_sleepers();

// ---- used by the platform layer itself -------------------------------------------------
namespace fault_internal {
bool any_active();
// True when a rule fires for op on path; fills the error and, for FAULT_SHORT, the length.
bool check(FAULT_OP op, const char* path, FAULT_ACTION* action, uint32_t* error, uint32_t* shortLen);
bool free_space(const char* path, uint64_t* v);
bool drive_type(const char* path, uint32_t* v);
bool volume_serial(const char* path, uint32_t* v);
bool sector_size(const char* path, uint32_t* v);
bool fs_name(const char* path, std::string* v);
bool time_now(int64_t* v);
bool tick_now(uint64_t* v);
// Power-cut journal hooks, called by the platform's public file calls around changes.
bool tracked(const char* path);
// A write of newLen bytes at offset, before it happens: old holds what those bytes were (clipped
// at the end of the file), oldSize the file's size.
void journal_write(const char* path, uint64_t offset, const std::string& old, uint64_t oldSize, const void* newBytes,
                   uint32_t newLen);
// A change of the file's size from oldSize to newSize; old holds the tail a shrink loses,
// starting at offset.
void journal_resize(const char* path, uint64_t offset, const std::string& old, uint64_t oldSize, uint64_t newSize);
void journal_flushed(const char* path);
bool power_is_cut(const char* path);
// Counts a write on a tracked path; the armed power cut happens here when it falls on it.
void count_tracked_write(const char* path);
// Held shared across a journalled change and exclusively by the cut, so that no change lands
// half-way through a restore.
std::shared_mutex& cut_lock();
// Driven sleep: true when the sleep was served by the driven clock.
bool sleep_driven(uint32_t ms);
}  // namespace fault_internal
