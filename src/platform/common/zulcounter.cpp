// In-process counter table: counter name -> object name -> value, behind one lock.
#include "platform/zulcounter.h"

#include <mutex>

namespace {

struct CounterTable {
    std::mutex lock;
    int users = 0;  // Init calls not yet matched by Fini
    std::map<std::string, std::map<std::string, int64_t>> values;
};

CounterTable& table() {
    static CounterTable* t = new CounterTable;  // outlives every caller, including exit paths
    return *t;
}

}  // namespace

void ZulCounter_Init() {
    CounterTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    ++t.users;
}

// The table empties when the last user (manager) finishes with it.
void ZulCounter_Fini() {
    CounterTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    if (t.users > 0 && --t.users == 0) t.values.clear();
}

int ZulCounter_SetCounterStateByName(const char* name, const char* object, int64_t value, int mode) {
    if (!name || (mode != 0 && mode != 1)) return -1;
    CounterTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    int64_t& slot = t.values[name][object ? object : ""];
    if (mode == 0)
        slot = value;
    else
        slot = int64_t(uint64_t(slot) + uint64_t(value));  // wraps instead of overflowing
    return 0;
}

int64_t ZulCounter_Get(const char* name, const char* object) {
    if (!name) return 0;
    CounterTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto c = t.values.find(name);
    if (c == t.values.end()) return 0;
    auto o = c->second.find(object ? object : "");
    return o == c->second.end() ? 0 : o->second;
}

std::map<std::string, int64_t> ZulCounter_Snapshot(const char* name) {
    if (!name) return {};
    CounterTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto c = t.values.find(name);
    return c == t.values.end() ? std::map<std::string, int64_t>() : c->second;
}
