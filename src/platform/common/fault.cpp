// The platform layer's test seam: fault rules, volume-figure overrides, driven clocks and the
// power-cut journal. One relaxed atomic load answers every hook while nothing is set.
#include "platform/fault.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/os_backend.h"
#include "platform/plat.h"
#include "platform/zul.h"

namespace {

struct RuleState {
    int id;
    FAULT_RULE rule;  // pathContains stored with '/' separators
    uint32_t seen = 0;
    uint32_t fired = 0;
    std::vector<std::thread::id> firedOn;  // the thread of each firing, in order
};

// One journalled change: the bytes [offset, offset + old.size()) held `old` before it; a write
// put `data` there, a resize set the size to newSize.
struct JournalEntry {
    bool resize = false;
    uint64_t offset = 0;
    std::string old;
    std::string data;
    uint64_t newSize = 0;
};

struct FileJournal {
    std::string path;       // as the file layer named it
    uint64_t oldSize = 0;   // size before the first unflushed change
    std::vector<JournalEntry> entries;
};

struct SeamState {
    std::mutex lock;
    std::vector<RuleState> rules;
    int nextId = 1;
    std::map<std::string, uint64_t> freeSpace;
    std::map<std::string, uint32_t> driveType;
    std::map<std::string, uint32_t> serial;
    std::map<std::string, uint32_t> sectorSize;
    std::map<std::string, std::string> fsName;
    std::vector<std::string> tracked;
    std::map<std::string, FileJournal> journal;  // key: native path with '/' separators
    bool powerCut = false;
    uint32_t trackedWrites = 0;
    uint32_t armedAt = 0;   // the tracked write on which the armed cut falls (0: none armed)
    uint64_t armedSeed = 0;
    bool sleepDriven = false;
    uint32_t sleepers = 0;
    uint64_t sleepEpoch = 0;  // bumped to wake every driven sleeper
    std::condition_variable_any tickMoved;
    bool timeDriven = false;
    bool tickDriven = false;
    int64_t timeMs = 0;  // driven calendar time in milliseconds
    uint64_t tickMs = 0;
};

SeamState& state() {
    static SeamState* s = new SeamState;  // never destroyed: hooks may run during exit
    return *s;
}

std::atomic<bool> g_active{false};

std::shared_mutex& io_cut_lock() {
    static auto* m = new std::shared_mutex;  // never destroyed: hooks may run during exit
    return *m;
}

std::string slashed(const char* path) {
    std::string s = path ? path : "";
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

// Caller holds the lock.
void refresh_active(const SeamState& s) {
    bool on = !s.rules.empty() || !s.freeSpace.empty() || !s.driveType.empty() || !s.serial.empty() ||
              !s.sectorSize.empty() || !s.fsName.empty() || !s.tracked.empty() || !s.journal.empty() ||
              s.powerCut || s.timeDriven || s.tickDriven || s.sleepDriven || s.armedAt != 0;
    g_active.store(on, std::memory_order_relaxed);
}

bool is_drive_text(const std::string& s) {
    return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// True when prefix names path or one of its ancestors. Drive letters compare without case.
bool prefix_matches(const std::string& prefix, const std::string& path) {
    if (prefix.empty() || path.size() < prefix.size()) return false;
    bool drive = is_drive_text(prefix);
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = prefix[i], b = path[i];
        if (drive && i == 0) {
            a = char(std::toupper(static_cast<unsigned char>(a)));
            b = char(std::toupper(static_cast<unsigned char>(b)));
        }
        if (a != b) return false;
    }
    return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
}

template <typename T>
bool lookup_override(const std::map<std::string, T>& table, const char* path, T* out) {
    std::string given = slashed(path);
    std::string native;
    bool nativeDone = false;
    size_t best = 0;
    const T* hit = nullptr;
    for (auto& [prefix, value] : table) {
        bool match = prefix_matches(prefix, given);
        if (!match) {
            if (!nativeDone) {
                native = slashed(plat_native_path(path).c_str());
                nativeDone = true;
            }
            match = prefix_matches(prefix, native);
        }
        if (match && prefix.size() >= best) {
            best = prefix.size();
            hit = &value;
        }
    }
    if (!hit) return false;
    if (out) *out = *hit;
    return true;
}

std::string trimmed_prefix(const std::string& prefix) {
    std::string p = slashed(prefix.c_str());
    while (p.size() > 1 && p.back() == '/' && !(p.size() == 3 && is_drive_text(p))) p.pop_back();
    if (p.size() == 3 && is_drive_text(p)) p.pop_back();  // "Q:/" names the same volume as "Q:"
    return p;
}

template <typename T>
void set_override(std::map<std::string, T> SeamState::*table, const std::string& prefix, const T& value) {
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    (s.*table)[trimmed_prefix(prefix)] = value;
    refresh_active(s);
}

// One file named through different paths ("Q:/a", "Q:\\a", its native path) keeps one journal.
std::string journal_key(const char* path) {
    std::string native = plat_native_path(path);
    return slashed(native.empty() ? path : native.c_str());
}

bool tracked_locked(const SeamState& s, const std::string& path) {
    for (auto& t : s.tracked)
        if (path.find(t) != std::string::npos) return true;
    return false;
}

bool write_all_at(ZUL_FILE h, uint64_t offset, const std::string& bytes) {
    int64_t pos = 0;
    uint32_t done = 0;
    if (bytes.empty()) return true;
    return os_file_seek(h, int64_t(offset), 0, &pos) == 0 &&
           os_write_file(h, bytes.data(), uint32_t(bytes.size()), &done) == 0 && done == bytes.size();
}

constexpr uint64_t kTornSector = 512;

// Brings every journalled file back to its state at the last flush (newest change undone
// first), then, for a random cut, replays the surviving changes in their order. Uses the
// backend directly: nothing here goes through the seam again. Returns the survivors.
uint32_t restore_journal(std::map<std::string, FileJournal>& journal, uint64_t seed) {
    std::mt19937_64 rng(seed);
    uint32_t survived = 0;
    for (auto& [key, fj] : journal) {
        ZUL_FILE h = os_open_file(fj.path.c_str(), ZUL_READ | ZUL_WRITE | ZUL_SHARE, 0);
        if (h == ZUL_INVALID_FILE) continue;  // removed meanwhile: nothing to restore
        for (auto it = fj.entries.rbegin(); it != fj.entries.rend(); ++it) write_all_at(h, it->offset, it->old);
        os_presize_file(h, fj.oldSize);
        if (seed != 0) {
            for (const JournalEntry& e : fj.entries) {
                if (rng() % 2 == 0) continue;  // lost
                ++survived;
                if (e.resize) {
                    os_presize_file(h, e.newSize);
                    continue;
                }
                std::string kept = e.data;
                const uint64_t sectors = kept.size() / kTornSector;
                if (sectors > 1 && rng() % 4 == 0)  // torn: only its first sectors reached the disk
                    kept.resize(size_t(kTornSector * (1 + rng() % (sectors - 1))));
                write_all_at(h, e.offset, kept);
            }
        }
        os_file_flush(h);
        ZUL_CloseFile(h);
    }
    return survived;
}

// Cuts the power: later changes on tracked paths fail, the journal is undone (and a random
// subset replayed). Caller holds neither lock.
uint32_t cut_power(uint64_t seed) {
    SeamState& s = state();
    std::unique_lock<std::shared_mutex> io(io_cut_lock());  // no journalled change is under way
    std::map<std::string, FileJournal> undo;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.powerCut) return 0;
        undo.swap(s.journal);
        s.powerCut = true;
        s.armedAt = 0;
        refresh_active(s);
    }
    return restore_journal(undo, seed);
}

}  // namespace

int fault_add_rule(const FAULT_RULE& rule) {
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    RuleState r{s.nextId++, rule, 0, 0, {}};
    r.rule.pathContains = slashed(rule.pathContains.c_str());
    s.rules.push_back(r);
    refresh_active(s);
    return r.id;
}

uint32_t fault_fired(int ruleId) {
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    for (auto& r : s.rules)
        if (r.id == ruleId) return r.fired;
    return 0;
}

uint32_t fault_fired_on(int ruleId, std::thread::id thread) {
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    for (auto& r : s.rules)
        if (r.id == ruleId) return uint32_t(std::count(r.firedOn.begin(), r.firedOn.end(), thread));
    return 0;
}

void fault_reset() {
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.rules.clear();
    s.freeSpace.clear();
    s.driveType.clear();
    s.serial.clear();
    s.sectorSize.clear();
    s.fsName.clear();
    s.tracked.clear();
    s.journal.clear();
    s.powerCut = false;
    s.trackedWrites = 0;
    s.armedAt = 0;
    s.armedSeed = 0;
    s.timeDriven = false;
    s.tickDriven = false;
    s.sleepDriven = false;
    ++s.sleepEpoch;
    s.tickMoved.notify_all();
    refresh_active(s);
}

void fault_set_free_space(const std::string& prefix, uint64_t freeBytes) {
    set_override(&SeamState::freeSpace, prefix, freeBytes);
}
void fault_set_drive_type(const std::string& prefix, uint32_t driveType) {
    set_override(&SeamState::driveType, prefix, driveType);
}
void fault_set_volume_serial(const std::string& prefix, uint32_t serial) {
    set_override(&SeamState::serial, prefix, serial);
}
void fault_set_sector_size(const std::string& prefix, uint32_t sectorSize) {
    set_override(&SeamState::sectorSize, prefix, sectorSize);
}
void fault_set_fs_name(const std::string& prefix, const std::string& fsName) {
    set_override(&SeamState::fsName, prefix, fsName);
}

void fault_track_unflushed(const std::string& pathContains) {
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.tracked.push_back(slashed(pathContains.c_str()));
    refresh_active(s);
}

void fault_power_cut() { cut_power(0); }

uint32_t fault_power_cut_random(uint64_t seed) { return cut_power(seed ? seed : 1); }

void fault_arm_power_cut(uint32_t nthWrite, uint64_t keepSeed) {
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.armedAt = nthWrite ? s.trackedWrites + nthWrite : 0;
    s.armedSeed = keepSeed;
    refresh_active(s);
}

uint32_t fault_tracked_writes() {
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.trackedWrites;
}

bool fault_power_is_cut() {
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.powerCut;
}

void fault_drive_sleep(bool on) {
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.sleepDriven = on;
    if (on && !s.tickDriven) {
        s.tickDriven = true;
        s.tickMs = 0;
    }
    ++s.sleepEpoch;
    s.tickMoved.notify_all();
    refresh_active(s);
}

uint32_t fault_sleepers() {
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return s.sleepers;
}

void fault_set_time(int64_t seconds) {
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.timeMs = seconds * 1000;
    s.timeDriven = true;
    refresh_active(s);
}

void fault_set_tick(uint64_t ms) {
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.tickMs = ms;
    s.tickDriven = true;
    refresh_active(s);
}

void fault_advance(int64_t ms) {
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.timeDriven) s.timeMs += ms;
    if (s.tickDriven) s.tickMs += uint64_t(ms);
    s.tickMoved.notify_all();
}

void fault_release_clocks() {
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.timeDriven = false;
    s.tickDriven = false;
    s.sleepDriven = false;
    ++s.sleepEpoch;
    s.tickMoved.notify_all();
    refresh_active(s);
}

namespace fault_internal {

bool any_active() { return g_active.load(std::memory_order_relaxed); }

bool check(FAULT_OP op, const char* path, FAULT_ACTION* action, uint32_t* error, uint32_t* shortLen) {
    if (!g_active.load(std::memory_order_relaxed)) return false;
    std::string p = slashed(path);
    SeamState& s = state();
    uint32_t delayMs = 0;
    {
        std::lock_guard<std::mutex> g(s.lock);
        // Each matching rule counts the call; the first one that fires decides and ends the walk.
        for (auto& r : s.rules) {
            if (r.rule.op != op) continue;
            if (!r.rule.pathContains.empty() && p.find(r.rule.pathContains) == std::string::npos) continue;
            ++r.seen;
            if (r.seen <= r.rule.skip) continue;
            if (r.rule.times != 0 && r.fired >= r.rule.times) continue;
            ++r.fired;
            r.firedOn.push_back(std::this_thread::get_id());
            if (r.rule.action == FAULT_DELAY) {
                delayMs = r.rule.delayMs;
                break;
            }
            if (action) *action = r.rule.action;
            if (error) *error = r.rule.error;
            if (shortLen) *shortLen = r.rule.shortLen;
            return true;
        }
    }
    // A delayed operation then proceeds as if no rule had matched; the seam's lock is not held
    // while it waits.
    if (delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    return false;
}

bool free_space(const char* path, uint64_t* v) {
    if (!g_active.load(std::memory_order_relaxed)) return false;
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return lookup_override(s.freeSpace, path, v);
}

bool drive_type(const char* path, uint32_t* v) {
    if (!g_active.load(std::memory_order_relaxed)) return false;
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return lookup_override(s.driveType, path, v);
}

bool volume_serial(const char* path, uint32_t* v) {
    if (!g_active.load(std::memory_order_relaxed)) return false;
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return lookup_override(s.serial, path, v);
}

bool sector_size(const char* path, uint32_t* v) {
    if (!g_active.load(std::memory_order_relaxed)) return false;
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return lookup_override(s.sectorSize, path, v);
}

bool fs_name(const char* path, std::string* v) {
    if (!g_active.load(std::memory_order_relaxed)) return false;
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    return lookup_override(s.fsName, path, v);
}

bool time_now(int64_t* v) {
    if (!g_active.load(std::memory_order_relaxed)) return false;
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.timeDriven) return false;
    // Floor division, so that driven times before 1970 step down like the real clock.
    int64_t ms = s.timeMs;
    if (v) *v = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    return true;
}

bool tick_now(uint64_t* v) {
    if (!g_active.load(std::memory_order_relaxed)) return false;
    SeamState& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.tickDriven) return false;
    if (v) *v = s.tickMs;
    return true;
}

bool tracked(const char* path) {
    if (!g_active.load(std::memory_order_relaxed)) return false;
    SeamState& s = state();
    std::string p = slashed(path);
    std::lock_guard<std::mutex> g(s.lock);
    return !s.powerCut && tracked_locked(s, p);
}

namespace {
// Caller holds the lock. The journal of path, created with the size before its first change.
FileJournal* journal_of(SeamState& s, const char* path, uint64_t oldSize) {
    std::string key = journal_key(path);
    auto it = s.journal.find(key);
    if (it == s.journal.end()) {
        FileJournal fj;
        fj.path = path ? path : "";
        fj.oldSize = oldSize;  // the size before the first change since the last flush
        it = s.journal.emplace(key, std::move(fj)).first;
    }
    return &it->second;
}
}  // namespace

void journal_write(const char* path, uint64_t offset, const std::string& old, uint64_t oldSize, const void* newBytes,
                   uint32_t newLen) {
    if (!g_active.load(std::memory_order_relaxed)) return;
    SeamState& s = state();
    std::string given = slashed(path);
    std::lock_guard<std::mutex> g(s.lock);
    if (s.powerCut || !tracked_locked(s, given)) return;
    JournalEntry e;
    e.offset = offset;
    e.old = old;
    if (newBytes && newLen) e.data.assign(static_cast<const char*>(newBytes), newLen);
    journal_of(s, path, oldSize)->entries.push_back(std::move(e));
    refresh_active(s);
}

void journal_resize(const char* path, uint64_t offset, const std::string& old, uint64_t oldSize, uint64_t newSize) {
    if (!g_active.load(std::memory_order_relaxed)) return;
    SeamState& s = state();
    std::string given = slashed(path);
    std::lock_guard<std::mutex> g(s.lock);
    if (s.powerCut || !tracked_locked(s, given)) return;
    JournalEntry e;
    e.resize = true;
    e.offset = offset;
    e.old = old;
    e.newSize = newSize;
    journal_of(s, path, oldSize)->entries.push_back(std::move(e));
    refresh_active(s);
}

void journal_flushed(const char* path) {
    if (!g_active.load(std::memory_order_relaxed)) return;
    SeamState& s = state();
    std::string key = journal_key(path);
    std::lock_guard<std::mutex> g(s.lock);
    s.journal.erase(key);
    refresh_active(s);
}

bool power_is_cut(const char* path) {
    if (!g_active.load(std::memory_order_relaxed)) return false;
    SeamState& s = state();
    std::string p = slashed(path);
    std::lock_guard<std::mutex> g(s.lock);
    return s.powerCut && tracked_locked(s, p);
}

void count_tracked_write(const char* path) {
    if (!g_active.load(std::memory_order_relaxed)) return;
    SeamState& s = state();
    std::string p = slashed(path);
    uint64_t seed = 0;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.powerCut || !tracked_locked(s, p)) return;
        ++s.trackedWrites;
        if (s.armedAt == 0 || s.trackedWrites < s.armedAt) return;
        seed = s.armedSeed;
    }
    cut_power(seed);
}

std::shared_mutex& cut_lock() { return io_cut_lock(); }

bool sleep_driven(uint32_t ms) {
    if (!g_active.load(std::memory_order_relaxed)) return false;
    SeamState& s = state();
    std::unique_lock<std::mutex> g(s.lock);
    if (!s.sleepDriven) return false;
    const uint64_t wake = s.tickMs + ms;
    const uint64_t epoch = s.sleepEpoch;
    ++s.sleepers;
    s.tickMoved.wait(g, [&] { return s.tickMs >= wake || s.sleepEpoch != epoch; });
    --s.sleepers;
    return true;
}

}  // namespace fault_internal
