// Process-wide registry of the disks in use: the disks that initialised managers use (counted,
// so that two managers over one disk keep it registered until both have released it) and the
// disks that a preparation job (format, expand, fix, conversion) is working on. A manager and a
// job never hold one disk at the same time: each refuses while the other holds it, checked and
// taken in one step under the registry's lock. Disk texts are kept with their first character
// upper-cased, so "d:" and "D:" name the same disk.
#pragma once

#include <string>
#include <vector>

// 1 when an initialised manager has the disk registered, else 0.
int PartionInUsing(const char* disk);
// Registers each disk once more for a manager. Refused as a whole (false, nothing registered)
// while a preparation job holds one of them. Null or empty texts are skipped.
bool AddPartionInUsing(const std::vector<std::string>& disks);
// Takes back one registration of each disk.
void RemovePartionInUsing(const std::vector<std::string>& disks);

// Claims the disk for one preparation job: DRAVO_DISK_DONE, DRAVO_DISK_IN_USE while a manager
// has it registered, DRAVO_DISK_BUSY while another job holds it.
int claim_disk_job(const std::string& disk);
void release_disk_job(const std::string& disk);
// True while a preparation job holds the disk.
bool disk_job_claimed(const std::string& disk);

// A job claim held for a scope (synchronous jobs); result() is claim_disk_job's answer.
class DiskJobClaim {
public:
    explicit DiskJobClaim(const std::string& disk) : disk_(disk), rc_(claim_disk_job(disk)) {}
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
