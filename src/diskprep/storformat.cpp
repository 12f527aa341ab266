// Formatting of a mounted volume, expansion, cancel, progress and the per-disk error query.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_registry.h"
#include "diskprep/disk_text.h"
#include "diskprep/format_context.h"
#include "diskprep/format_error_table.h"
#include "diskprep/ntfs_format_worker.h"
#include "diskprep/package_dirs.h"
#include "diskprep/package_plan.h"
#include "dravo/dravo.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/path_util.h"

namespace {

// Checks the disk text of a format or expand call; 0 when it may be used, else the result.
int check_disk_text(const char* disk_flag) {
    const std::string disk = disk_flag;
    if (disk.empty()) {
        LOG_ERROR("<%s [%d] %s>,Fail disk_path is empty");
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    if (!disk_text_starts_with_letter(disk) || disk_text_climbs(disk)) {
        LOG_ERROR("<%s [%d] %s>,Fail DRAVO_E_DISK_NAME_ERROR disk_path=(%s)", disk.c_str());
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    return 0;
}

int check_reserve(int reserveSpace) {
    if (reserveSpace >= 0) return 0;
    LOG_ERROR("<%s [%d] %s>,Invalid Input Param, reserveSpace=%d MB", reserveSpace);
    return DRAVO_DISK_BAD_ARGUMENT;
}

bool disk_in_use(const char* disk_flag) {
    if (!PartionInUsing(disk_flag)) return false;
    LOG_ERROR("<%s [%d] %s>,DRAVO_FormatDiskByNTFS Fail path=(%s) disk In using. not allow format ntfs", disk_flag);
    return true;
}

bool drive_type_usable(const std::string& disk) {
    const std::string root = disk_root(disk);
    const uint32_t type = plat_get_drive_type(root.c_str());
    if (type == PLAT_DRIVE_FIXED || type == PLAT_DRIVE_REMOTE) return true;
    LOG_ERROR("<%s [%d] %s>,Fail path=(%s) drive_type=%u !=(not equal) DRIVE_FIXED(3) or DRIVE_REMOTE(4)", disk.c_str(),
              type);
    return false;
}

uint64_t measure_free_space(const std::string& disk) {
    const std::string root = disk_root(disk);
    const uint64_t free = get_disk_free_space(root);
    LOG_DEBUG("<%s [%d] %s>,disk_root=%s,free_bytes = %lld", root.c_str(), (long long)free);
    return free;
}

// Fills the context for a new job (busy set) and starts its worker; the lock is held.
int start_job(FormatCtx* ctx, const std::string& disk, const std::string& mnt, int reserveSpace, uint64_t freeBytes,
              FORMAT_JOB_KIND job, uint32_t existingPackages) {
    ctx->disk_path = disk;
    ctx->mnt_flag = mnt;
    ctx->progress.store(0.0);
    ctx->free_bytes = freeBytes;
    ctx->reserveSpace = uint64_t(reserveSpace);
    ctx->allocated_mb.store(0);
    ctx->cancel.store(false);
    ctx->existing_packages = existingPackages;
    ctx->job = job;
    set_format_error(disk, DRAVO_DISK_DONE);  // an earlier job's outcome no longer stands
    ctx->busy.store(true);
    // The worker gives the disk's job claim back when it ends.
    ZUL_THREAD_PROC proc = job == FORMAT_JOB_EXPAND ? ExpandThreadProcByNTFS : FormatThreadProcByNTFS;
    if (ZUL_ThreadDetached_Create(proc, ctx) != 0) {
        ctx->busy.store(false);
        release_disk_job(disk);
        return DRAVO_DISK_NO_CONTEXT;
    }
    return DRAVO_DISK_DONE;
}

// Claims the disk for a format or expand; 0 when claimed, else the result to return.
int claim_for_format(const std::string& disk, const char* caller, bool makeTree) {
    const int rc = claim_disk_job(disk, makeTree);
    if (rc == DRAVO_DISK_DONE) return 0;
    if (rc == DRAVO_DISK_IN_USE) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FormatDiskByNTFS Fail path=(%s) disk In using. not allow format ntfs",
                  disk.c_str());
        if (const uint32_t pid = disk_lock_holder(disk))
            LOG_ERROR("<%s [%d] %s>,%s Fail disk_path=%s is held by process %u", caller, disk.c_str(), unsigned(pid));
    } else {
        LOG_ERROR("<%s [%d] %s>,%s Fail disk_path=%s, a fix or conversion of the disk is running", caller,
                  disk.c_str());
    }
    return rc;
}

// The number an expand gives its first new package: one after the highest package already
// on the disk (numbers up to 99), so that no existing package is touched, whatever gaps the
// numbering has.
uint32_t first_new_package(const std::string& recordDir) {
    const std::map<uint32_t, std::string> existing = list_package_dirs(recordDir, MAX_FORMAT_PACKAGES);
    return existing.empty() ? 0 : existing.rbegin()->first + 1;
}

}  // namespace

extern "C" {

int DRAVO_CALL DRAVO_FormatDiskByNTFS(const char* disk_flag, int reserveSpace, const char* mnt_flag) {
    LOG_TRACE("<%s [%d] %s>,Enter DRAVO_FormatDiskByNTFS, disk_flag = %s, reserveSpace = %d",
              printable_text(disk_flag), reserveSpace);
    if (!disk_flag || !mnt_flag) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, disk_Flag=%s, mnt_Flag=%s", printable_text(disk_flag),
                  printable_text(mnt_flag));
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    if (int rc = check_disk_text(disk_flag)) return rc;
    if (int rc = check_reserve(reserveSpace)) return rc;
    if (disk_in_use(disk_flag)) return DRAVO_DISK_IN_USE;
    const std::string disk = disk_flag;
    if (!drive_type_usable(disk)) return DRAVO_DISK_WRONG_DRIVE_TYPE;

    ZUL_Guard guard(&format_ctx_lock());
    if (format_disk_busy(disk)) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FormatDiskByNTFS Fail disk_path=%s, a format job is still running",
                  disk.c_str());
        return DRAVO_DISK_BUSY;
    }
    FormatCtx* ctx = find_format_ctx(disk, true);
    if (!ctx) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FormatDiskByNTFS Fail no format context for disk_path=%s", disk.c_str());
        return DRAVO_DISK_NO_CONTEXT;
    }
    if (int rc = claim_for_format(disk, "DRAVO_FormatDiskByNTFS", true)) return rc;

    // The old tree goes first, so that its record files count as free space. The lock file
    // stays: it holds the disk for this job against other processes.
    const std::string recordDir = record_root_dir(disk);
    clear_record_tree(recordDir);
    LOG_TRACE("<%s [%d] %s>,DRAVO_FormatDiskByNTFS remove_dir_recursive record_dir=%s.", recordDir.c_str());

    const uint64_t freeBytes = measure_free_space(disk);
    if (!free_space_enough(freeBytes, uint64_t(reserveSpace))) {
        LOG_ERROR("<%s [%d] %s>,disk path=%s, free space=%lld MB not enough.", disk.c_str(),
                  freeBytes == UINT64_MAX ? -1LL : (long long)(freeBytes >> 20));
        release_disk_job(disk);
        return DRAVO_DISK_NO_SPACE;
    }
    int rc = start_job(ctx, disk, mnt_flag, reserveSpace, freeBytes, FORMAT_JOB_FORMAT, 0);
    if (rc != DRAVO_DISK_DONE) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FormatDiskByNTFS Fail ZUL_Thread_Create error disk_path=%s "
                  "ZUL_GetSystemLastError=%u.",
                  disk.c_str(), ZUL_GetSystemLastError());
        return rc;
    }
    LOG_TRACE("<%s [%d] %s>,DRAVO_FormatDiskByNTFS Success leave disk_path=%s, reserveSpace=%u MB success",
              disk.c_str(), unsigned(reserveSpace));
    return DRAVO_DISK_DONE;
}

int DRAVO_CALL DRAVO_ReallocateNtfsSpace(const char* disk_flag, int reserveSpace) {
    LOG_TRACE("<%s [%d] %s>,Enter DRAVO_ReallocateNtfsSpace, disk_flag = %s, reserveSpace = %d",
              printable_text(disk_flag), reserveSpace);
    if (!disk_flag) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, disk_Flag=%s", printable_text(disk_flag));
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    if (int rc = check_disk_text(disk_flag)) return rc;
    if (int rc = check_reserve(reserveSpace)) return rc;
    if (disk_in_use(disk_flag)) return DRAVO_DISK_IN_USE;
    const std::string disk = disk_flag;
    if (!drive_type_usable(disk)) return DRAVO_DISK_WRONG_DRIVE_TYPE;

    ZUL_Guard guard(&format_ctx_lock());
    if (format_disk_busy(disk)) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_ReallocateNtfsSpace Fail disk_path=%s, a format job is still running",
                  disk.c_str());
        return DRAVO_DISK_BUSY;
    }
    FormatCtx* ctx = find_format_ctx(disk, true);
    if (!ctx) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_ReallocateNtfsSpace Fail no format context for disk_path=%s", disk.c_str());
        return DRAVO_DISK_NO_CONTEXT;
    }
    if (int rc = claim_for_format(disk, "DRAVO_ReallocateNtfsSpace", false)) return rc;
    const uint32_t existing = first_new_package(record_root_dir(disk));
    if (existing >= MAX_FORMAT_PACKAGES) {
        // Package numbers end at 99 (a description of more packages checks as damaged).
        LOG_ERROR("<%s [%d] %s>,DRAVO_ReallocateNtfsSpace Fail disk_path=%s already holds Package%03u, the last "
                  "package a disk can hold; nothing is added",
                  disk.c_str(), unsigned(MAX_FORMAT_PACKAGES - 1));
        release_disk_job(disk);
        return DRAVO_DISK_FAILED;
    }
    const uint64_t freeBytes = measure_free_space(disk);
    if (!free_space_enough(freeBytes, uint64_t(reserveSpace))) {
        LOG_ERROR("<%s [%d] %s>,disk path=%s, free space=%lld MB not enough.", disk.c_str(),
                  freeBytes == UINT64_MAX ? -1LL : (long long)(freeBytes >> 20));
        release_disk_job(disk);
        return DRAVO_DISK_NO_SPACE;
    }
    int rc = start_job(ctx, disk, "", reserveSpace, freeBytes, FORMAT_JOB_EXPAND, existing);
    if (rc != DRAVO_DISK_DONE) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_ReallocateNtfsSpace Fail ZUL_Thread_Create error disk_path=%s "
                  "ZUL_GetSystemLastError=%u.",
                  disk.c_str(), ZUL_GetSystemLastError());
        return rc;
    }
    LOG_TRACE("<%s [%d] %s>,DRAVO_ReallocateNtfsSpace Success leave disk_path=%s, reserveSpace=%u MB success",
              disk.c_str(), unsigned(reserveSpace));
    return DRAVO_DISK_DONE;
}

int DRAVO_CALL DRAVO_CancelFormatDisk(const char* disk_flag) {
    if (!disk_flag) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, disk_Flag=%s", printable_text(disk_flag));
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    const std::string disk = disk_flag;
    if (disk.empty()) {
        LOG_ERROR("<%s [%d] %s>,Fail ,disk_flag is empty");
        return DRAVO_DISK_FAILED;
    }
    LOG_NOTICE("<%s [%d] %s>,CancelFormatDisk enter disk_path %s", disk.c_str());
    // A registered disk holds live recordings: never delete its tree.
    if (disk_in_use(disk_flag)) return DRAVO_DISK_IN_USE;

    ZUL_Guard guard(&format_ctx_lock());
    FormatCtx* ctx = find_format_ctx(disk, false);
    if (!ctx) return DRAVO_DISK_DONE;
    if (ctx->busy.load()) {
        cancel_and_wait(ctx);
        ctx->progress.store(0.0);
    }
    // A format's tree goes, and with it the space the format reported. An expand has already
    // put back what was there before it; the packages that existed before it are kept. The
    // tree is deleted under a job claim, so that no manager, fix or conversion has the disk.
    if (ctx->job != FORMAT_JOB_EXPAND) {
        DiskJobClaim claim(disk);
        if (!claim.held()) {
            LOG_ERROR("<%s [%d] %s>,CancelFormatDisk disk_path %s is taken by another user, its tree is kept",
                      disk.c_str());
            return claim.result();
        }
        clear_record_tree(record_root_dir(disk));
        ctx->progress.store(0.0);
    }
    LOG_NOTICE("<%s [%d] %s>,CancelFormatDisk leave disk_path %s", disk.c_str());
    return DRAVO_DISK_DONE;
}

int DRAVO_CALL DRAVO_GetFormatProgress(const char* disk_flag) {
    if (!disk_flag) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, disk_Flag=%s", printable_text(disk_flag));
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    return format_job_table().progress(disk_flag);
}

int DRAVO_CALL DRAVO_GetFormatedError(const char* disk_flag) {
    if (!disk_flag) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, disk_flag=%s", printable_text(disk_flag));
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    uint32_t code = 0;
    return get_format_error(disk_flag, &code) ? int(code) : DRAVO_DISK_DONE;
}

}  // extern "C"
