#include "diskprep/disk_registry.h"

#include <map>

#include "catalogue/storage_layout.h"
#include "dravo/dravo.h"
#include "platform/zul.h"
#include "platform/zullog.h"

namespace {

struct DISK_USE {
    uint32_t managers = 0;  // registrations of initialised managers
    bool job = false;       // a preparation job holds the disk
};

// The in-use lock is a leaf: nothing else is locked while it is held.
ZUL_Mutex& in_use_lock() {
    static ZUL_Mutex lock;
    return lock;
}
std::map<std::string, DISK_USE>& in_use_disks() {
    static std::map<std::string, DISK_USE> disks;
    return disks;
}

// Call with the lock held; drops entries that no longer hold anything.
void forget_if_idle(std::map<std::string, DISK_USE>::iterator it) {
    if (it->second.managers == 0 && !it->second.job) in_use_disks().erase(it);
}

}  // namespace

bool DiskJobClaim::held() const { return rc_ == DRAVO_DISK_DONE; }

int PartionInUsing(const char* disk) {
    if (!disk) return 0;
    const std::string key = normalize_disk_text(disk);
    bool found = false;
    {
        ZUL_Guard guard(&in_use_lock());
        auto it = in_use_disks().find(key);
        found = it != in_use_disks().end() && it->second.managers > 0;
    }
    if (!found) return 0;
    LOG_DEBUG("<%s [%d] %s>,diskpath=%s Disk In Using,", key.c_str());
    return 1;
}

bool AddPartionInUsing(const std::vector<std::string>& disks) {
    ZUL_Guard guard(&in_use_lock());
    auto& table = in_use_disks();
    for (const std::string& d : disks) {
        if (d.empty()) continue;
        auto it = table.find(normalize_disk_text(d));
        if (it != table.end() && it->second.job) {
            LOG_ERROR("<%s [%d] %s>,register disk=%s fail, a format, fix or conversion is working on it", d.c_str());
            return false;
        }
    }
    std::vector<std::string> added;
    try {
        for (const std::string& d : disks) {
            if (d.empty()) continue;
            const std::string key = normalize_disk_text(d);
            ++table[key].managers;
            added.push_back(key);
        }
    } catch (...) {
        LOG_ERROR("<%s [%d] %s>,register disks fail, out of memory");
        for (const std::string& key : added) {
            auto it = table.find(key);
            if (it == table.end()) continue;
            --it->second.managers;
            forget_if_idle(it);
        }
        return false;
    }
    return true;
}

void RemovePartionInUsing(const std::vector<std::string>& disks) {
    ZUL_Guard guard(&in_use_lock());
    for (const std::string& d : disks) {
        if (d.empty()) continue;
        auto it = in_use_disks().find(normalize_disk_text(d));
        if (it == in_use_disks().end() || it->second.managers == 0) continue;
        --it->second.managers;
        forget_if_idle(it);
    }
}

int claim_disk_job(const std::string& disk) {
    const std::string key = normalize_disk_text(disk);
    ZUL_Guard guard(&in_use_lock());
    try {
        DISK_USE& use = in_use_disks()[key];
        if (use.managers > 0) return DRAVO_DISK_IN_USE;
        if (use.job) return DRAVO_DISK_BUSY;
        use.job = true;
    } catch (...) {
        return DRAVO_DISK_NO_CONTEXT;
    }
    return DRAVO_DISK_DONE;
}

void release_disk_job(const std::string& disk) {
    ZUL_Guard guard(&in_use_lock());
    auto it = in_use_disks().find(normalize_disk_text(disk));
    if (it == in_use_disks().end()) return;
    it->second.job = false;
    forget_if_idle(it);
}

bool disk_job_claimed(const std::string& disk) {
    ZUL_Guard guard(&in_use_lock());
    auto it = in_use_disks().find(normalize_disk_text(disk));
    return it != in_use_disks().end() && it->second.job;
}
