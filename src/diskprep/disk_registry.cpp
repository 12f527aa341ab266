#include "diskprep/disk_registry.h"

#include <set>

#include "catalogue/storage_layout.h"
#include "platform/zul.h"
#include "platform/zullog.h"

namespace {
// The in-use lock is a leaf: nothing else is locked while it is held.
ZUL_Mutex& in_use_lock() {
    static ZUL_Mutex lock;
    return lock;
}
std::set<std::string>& in_use_disks() {
    static std::set<std::string> disks;
    return disks;
}
}  // namespace

int PartionInUsing(const char* disk) {
    if (!disk) return 0;
    const std::string key = normalize_disk_text(disk);
    bool found = false;
    {
        ZUL_Guard guard(&in_use_lock());
        found = in_use_disks().count(key) != 0;
    }
    if (!found) return 0;
    LOG_DEBUG("<%s [%d] %s>,diskpath=%s Disk In Using,", key.c_str());
    return 1;
}

void AddPartionInUsing(const std::vector<std::string>& disks) {
    ZUL_Guard guard(&in_use_lock());
    for (const std::string& d : disks) {
        if (d.empty()) continue;
        try {
            in_use_disks().insert(normalize_disk_text(d));
        } catch (...) {
            LOG_ERROR("<%s [%d] %s>,register disk=%s fail, out of memory", d.c_str());
        }
    }
}

void RemovePartionInUsing(const std::vector<std::string>& disks) {
    ZUL_Guard guard(&in_use_lock());
    for (const std::string& d : disks) {
        if (!d.empty()) in_use_disks().erase(normalize_disk_text(d));
    }
}
