// Process-wide registry of the disks in use: the disks that initialised managers use (counted,
// so that two managers over one disk keep it registered until both have released it) and the
// disks that a preparation job (format, expand, fix, conversion) is working on. A manager and a
// job never hold one disk at the same time: each refuses while the other holds it, checked and
// taken in one step under the registry's lock. Disk texts are kept with their first character
// upper-cased, so "d:" and "D:" name the same disk.
//
// The registry also holds each disk against other processes: while this process has a disk
// registered or claimed, it holds the lock of the disk's lock file in the record tree (one
// lock per process and disk, however many managers share it), and a manager or job of another
// process is refused. The lock goes with the last registration and with the process.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The lock file in the record directory. It is no record file and no part of the catalogue.
#define DRAVO_DISK_LOCK_FILE "InUse.lock"

// 1 when an initialised manager has the disk registered, else 0.
int PartionInUsing(const char* disk);
// Registers each disk once more for a manager. Refused as a whole (false, nothing registered)
// while a preparation job holds one of them. Null or empty texts are skipped.
bool AddPartionInUsing(const std::vector<std::string>& disks);
// Takes back one registration of each disk.
void RemovePartionInUsing(const std::vector<std::string>& disks);

// Claims the disk for one preparation job: DRAVO_DISK_DONE, DRAVO_DISK_IN_USE while a manager
// (of this or another process) has it registered or a job of another process holds it,
// DRAVO_DISK_BUSY while another job of this process holds it. With makeTree the record
// directory is made when absent, so that the lock guards the tree the job is about to make;
// otherwise a disk without a record directory has no lock file to take.
int claim_disk_job(const std::string& disk, bool makeTree = false);
void release_disk_job(const std::string& disk);
// True while a preparation job holds the disk.
bool disk_job_claimed(const std::string& disk);
// The id of the process that holds the disk's lock file, 0 when no other process holds it.
uint32_t disk_lock_holder(const std::string& disk);
// Removes everything in the record directory but the lock file (which this process may hold).
// Symbolic links are removed, never followed. True when nothing else is left.
bool clear_record_tree(const std::string& recordDir);
// Removes the file, link or directory tree at path; a link is removed itself, never followed.
bool remove_path_nofollow(const std::string& path);

// A job claim held for a scope (synchronous jobs); result() is claim_disk_job's answer.
class DiskJobClaim {
public:
    explicit DiskJobClaim(const std::string& disk, bool makeTree = false)
        : disk_(disk), rc_(claim_disk_job(disk, makeTree)) {}
    ~DiskJobClaim() {
        if (held()) release_disk_job(disk_);
    }
    DiskJobClaim(const DiskJobClaim&) = delete;
    DiskJobClaim& operator=(const DiskJobClaim&) = delete;
    int result() const { return rc_; }
    bool held() const;

private:
    std::string disk_;
    int rc_;
};
