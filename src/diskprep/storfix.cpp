// Repair of a formatted disk on a mounted volume: start, cancel and progress of fix jobs.
#include <string>

#include "diskprep/disk_registry.h"
#include "diskprep/disk_text.h"
#include "diskprep/fix_context.h"
#include "diskprep/ntfs_fix_worker.h"
#include "dravo/dravo.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"

DiskJobTable& fix_job_table() {
    static DiskJobTable* table = new DiskJobTable;  // never destroyed, as the format table
    return *table;
}

extern "C" {

int DRAVO_CALL DRAVO_FixFormatedDiskByNTFS(const char* disk_flag, const char* mnt_flag) {
    if (!disk_flag || !mnt_flag) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, disk_Flag=%s, mnt_Flag=%s", printable_text(disk_flag),
                  printable_text(mnt_flag));
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    const std::string disk = disk_flag;
    if (!disk_text_starts_with_letter(disk) || disk_text_climbs(disk)) {
        LOG_ERROR("<%s [%d] %s>,Fail DRAVO_E_DISK_NAME_ERROR disk_path=%s", disk.c_str());
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    if (PartionInUsing(disk_flag)) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FixFormatedDiskByNTFS Fail path=(%s) disk In using. not allow fix ntfs",
                  disk.c_str());
        return DRAVO_DISK_IN_USE;
    }
    const uint32_t type = plat_get_drive_type(disk_root(disk).c_str());
    if (type != PLAT_DRIVE_FIXED && type != PLAT_DRIVE_REMOTE) {
        LOG_ERROR("<%s [%d] %s>,Fail path=%s drive_type=%d != not equal DRIVE_FIXED(3) or DRIVE_REMOTE(4)",
                  disk.c_str(), int(type));
        return DRAVO_DISK_WRONG_DRIVE_TYPE;
    }

    DiskJobTable& table = fix_job_table();
    ZUL_Guard guard(&table.lock());
    FixContext* ctx = table.find(disk, true);
    if (!ctx) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FixFormatedDiskByNTFS Fail fix_ctx == NULL, disk_path=%s.", disk.c_str());
        return DRAVO_DISK_FAILED;
    }
    if (table.busy(disk)) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FixFormatedDiskByNTFS Fail fix_ctx->busy is true, disk_path=%s.", disk.c_str());
        return DRAVO_DISK_FAILED;
    }
    // A manager that registered the disk since the test above, or a format, expand or
    // conversion of it, keeps the disk; the claim decides in one step.
    const int claim = claim_disk_job(disk);
    if (claim == DRAVO_DISK_IN_USE) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FixFormatedDiskByNTFS Fail path=(%s) disk In using. not allow fix ntfs",
                  disk.c_str());
        return claim;
    }
    if (claim != DRAVO_DISK_DONE) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FixFormatedDiskByNTFS Fail disk_path=%s, a format, expand or conversion of the "
                  "disk is running.",
                  disk.c_str());
        return claim;
    }
    try {
        ctx->disk_path = disk;
        ctx->mnt_flag = mnt_flag;
    } catch (...) {
        release_disk_job(disk);
        LOG_ERROR("<%s [%d] %s>,DRAVO_FixFormatedDiskByNTFS Fail out of memory disk_path=%s.", disk.c_str());
        return DRAVO_DISK_FAILED;
    }
    ctx->progress.store(0.0);
    ctx->allocated_mb.store(0);
    ctx->cancel.store(false);
    ctx->job = FORMAT_JOB_FIX;
    ctx->busy.store(true);
    if (ZUL_ThreadDetached_Create(FixDiskThreadProcByNTFS, ctx) != 0) {
        ctx->busy.store(false);
        ctx->progress.store(100.0);
        release_disk_job(disk);
        LOG_ERROR("<%s [%d] %s>,DRAVO_FixFormatedDiskByNTFS Fail ZUL_Thread_Create error disk_path=%s.", disk.c_str());
        return DRAVO_DISK_FAILED;
    }
    LOG_TRACE("<%s [%d] %s>,DRAVO_FixFormatedDiskByNTFS success disk_path=%s.", disk.c_str());
    return DRAVO_DISK_DONE;
}

int DRAVO_CALL DRAVO_CancelFixDisk(const char* disk_flag) {
    if (!disk_flag) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, disk_flag=%s", printable_text(disk_flag));
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    LOG_NOTICE("<%s [%d] %s>,DRAVO_CancelFixDisk enter disk_path=%s", disk_flag);
    DiskJobTable& table = fix_job_table();
    ZUL_Guard guard(&table.lock());
    FixContext* ctx = table.find(disk_flag, false);
    if (ctx && ctx->busy.load()) {
        cancel_and_wait(ctx);
        ctx->progress.store(0.0);
    }
    LOG_NOTICE("<%s [%d] %s>,DRAVO_CancelFixDisk leave disk_path=%s", disk_flag);
    return DRAVO_DISK_DONE;
}

int DRAVO_CALL DRAVO_GetFixProgress(const char* disk_flag) {
    if (!disk_flag) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, disk_Flag=%s", printable_text(disk_flag));
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    return fix_job_table().progress(disk_flag);
}

}  // extern "C"
