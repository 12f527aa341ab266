#include "diskprep/disk_registry.h"

#include <map>

#include "catalogue/storage_layout.h"
#include "dravo/dravo.h"
#include "platform/disk_lock.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/path_util.h"

namespace {

struct DISK_USE {
    uint32_t managers = 0;  // registrations of initialised managers
    bool job = false;       // a preparation job holds the disk
    PLAT_FILE_LOCK* lock = nullptr;  // the disk's lock file, held for other processes
};

std::string lock_file_path(const std::string& disk) { return record_root_dir(disk) + "/" DRAVO_DISK_LOCK_FILE; }

// Call with the in-use lock held, for an entry that holds nothing yet. Takes the disk's lock
// file; false (with the holder's id) when another process holds it. A disk without a record
// directory (unless makeTree) or whose tree takes no file has nothing to lock: nothing of a
// record tree can be destroyed there, and the check refuses such a disk to a manager.
bool take_cross_process_lock(const std::string& disk, DISK_USE* use, bool makeTree, uint32_t* holder) {
    *holder = 0;
    if (use->lock) return true;
    const std::string dir = record_root_dir(disk);
    if (!plat_is_dir(dir.c_str())) {
        if (!makeTree || !make_dir(dir)) return true;
    }
    const std::string path = lock_file_path(disk);
    const int r = plat_lock_file(path.c_str(), &use->lock, holder);
    if (r == PLAT_LOCK_HELD) {
        LOG_ERROR("<%s [%d] %s>,disk=%s is in use by process %u (lock file %s)", disk.c_str(), unsigned(*holder),
                  path.c_str());
        return false;
    }
    if (r != PLAT_LOCK_TAKEN)
        LOG_WARN("<%s [%d] %s>,disk=%s lock file %s cannot be taken, ZUL_GetSystemLastError=%u; used without it",
                 disk.c_str(), path.c_str(), ZUL_GetSystemLastError());
    return true;
}

// The in-use lock is a leaf: nothing else is locked while it is held.
ZUL_Mutex& in_use_lock() {
    static ZUL_Mutex* lock = new ZUL_Mutex;  // outlives the process's static objects: see below
    return *lock;
}
std::map<std::string, DISK_USE>& in_use_disks() {
    // Never destroyed: a job's detached worker may give its claim back while the process exits.
    static std::map<std::string, DISK_USE>* disks = new std::map<std::string, DISK_USE>;
    return *disks;
}

// Call with the lock held; drops entries that no longer hold anything.
void forget_if_idle(std::map<std::string, DISK_USE>::iterator it) {
    if (it->second.managers != 0 || it->second.job) return;
    if (it->second.lock) {
        plat_unlock_file(it->second.lock);
        // A tree that the lock alone kept (a format cancelled, a job on an empty disk) goes too.
        plat_remove_dir(record_root_dir(it->first).c_str());
    }
    in_use_disks().erase(it);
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
            DISK_USE& use = table[key];
            uint32_t holder = 0;
            if (use.managers == 0 && !take_cross_process_lock(key, &use, false, &holder)) {
                forget_if_idle(table.find(key));
                throw holder;
            }
            ++use.managers;
            added.push_back(key);
        }
    } catch (...) {
        LOG_ERROR("<%s [%d] %s>,register disks fail, a disk is held by another process, or out of memory");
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

int claim_disk_job(const std::string& disk, bool makeTree) {
    const std::string key = normalize_disk_text(disk);
    ZUL_Guard guard(&in_use_lock());
    try {
        DISK_USE& use = in_use_disks()[key];
        if (use.managers > 0) return DRAVO_DISK_IN_USE;
        if (use.job) return DRAVO_DISK_BUSY;
        uint32_t holder = 0;
        if (!take_cross_process_lock(key, &use, makeTree, &holder)) {
            forget_if_idle(in_use_disks().find(key));
            return DRAVO_DISK_IN_USE;
        }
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

uint32_t disk_lock_holder(const std::string& disk) {
    const std::string key = normalize_disk_text(disk);
    // Under the in-use lock, so that the probe below never stands in the way of this process.
    ZUL_Guard guard(&in_use_lock());
    auto it = in_use_disks().find(key);
    if (it != in_use_disks().end() && it->second.lock) return 0;
    // The file outlives a holder that died: only a lock that is taken names a holder.
    const std::string path = lock_file_path(key);
    if (!path_exists(path)) return 0;
    PLAT_FILE_LOCK* probe = nullptr;
    uint32_t pid = 0;
    if (plat_lock_file(path.c_str(), &probe, &pid) == PLAT_LOCK_TAKEN) {
        plat_unlock_file(probe);
        return 0;
    }
    return pid == plat_process_id() ? 0 : pid;
}

namespace {

bool remove_entry_nofollow(const std::string& path, const PLAT_DIRENT& e) {
    if (e.isLink || !e.isDir) return ZUL_DeleteFile(path.c_str()) == 0 || plat_remove_dir(path.c_str());
    std::vector<PLAT_DIRENT> entries;
    plat_list_dir(path.c_str(), &entries);
    for (const PLAT_DIRENT& sub : entries) remove_entry_nofollow(path + "/" + sub.name, sub);
    return plat_remove_dir(path.c_str());
}

}  // namespace

bool remove_path_nofollow(const std::string& path) {
    PLAT_DIRENT e;
    e.isLink = plat_is_link(path.c_str());
    e.isDir = !e.isLink && plat_is_dir(path.c_str());
    return remove_entry_nofollow(path, e);
}

bool clear_record_tree(const std::string& recordDir) {
    std::vector<PLAT_DIRENT> entries;
    if (!plat_list_dir(recordDir.c_str(), &entries)) return !path_exists(recordDir);
    bool ok = true;
    for (const PLAT_DIRENT& e : entries) {
        if (e.name == DRAVO_DISK_LOCK_FILE && !e.isDir) continue;
        if (!remove_entry_nofollow(recordDir + "/" + e.name, e)) ok = false;
    }
    return ok;
}
