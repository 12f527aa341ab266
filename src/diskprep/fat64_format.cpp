// DRAVO_FormatDiskByFAT64: checks a raw exFAT format request and starts its worker.
#include <cctype>
#include <string>

#include "diskprep/disk_registry.h"
#include "diskprep/disk_text.h"
#include "diskprep/exfat_layout.h"
#include "diskprep/fat64.h"
#include "diskprep/format_context.h"
#include "diskprep/format_error_table.h"
#include "dravo/dravo.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"

namespace {

// Partition length in bytes of the drive letter's raw volume; false when it cannot be read.
bool partition_length(char letter, const std::string& disk, uint64_t* length) {
    char device[16];
    std::snprintf(device, sizeof device, "\\\\.\\%c:", letter);
    ZUL_FILE h = plat_open_raw_volume(letter);
    if (h == ZUL_INVALID_FILE) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FormatDiskByFAT64 Fail CreateFile filename=%s,Fail ZUL_GetSystemLastError=%u.",
                  device, ZUL_GetSystemLastError());
        return false;
    }
    PLAT_RAW_GEOMETRY g;
    const bool ok = plat_raw_volume_geometry(h, &g);
    const uint32_t err = ZUL_GetSystemLastError();
    ZUL_CloseFile(h);
    if (!ok) {
        LOG_ERROR("<%s [%d] %s>,DeviceIoControl disk_name=%s, Fail IOCTL_DISK_GET_PARTITION_INFO "
                  "ZUL_GetSystemLastError=%u, maybe Dynamic GPT data,unsupport partition.",
                  disk.c_str(), err);
        return false;
    }
    *length = g.lengthBytes;
    return true;
}

}  // namespace

extern "C" int DRAVO_CALL DRAVO_FormatDiskByFAT64(const char* disk_flag, int reserveSpace, const char* mnt_flag) {
    if (!disk_flag || !mnt_flag) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, disk_Flag=%s, mnt_Flag=%s", printable_text(disk_flag),
                  printable_text(mnt_flag));
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    const std::string disk = disk_flag;
    if (disk.empty()) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FormatDiskByFAT64 Fail disk_path is empty");
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    LOG_TRACE("<%s [%d] %s>,Enter DRAVO_FormatDiskByFAT64, disk_flag=%s, reserveSpace=%d MB", disk.c_str(),
              reserveSpace);
    if (PartionInUsing(disk_flag)) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FormatDiskByFAT64 Fail path=(%s) disk In using. not allow format exfat",
                  disk.c_str());
        return DRAVO_DISK_IN_USE;
    }
    if (!disk_text_starts_with_letter(disk) || disk_text_climbs(disk)) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FormatDiskByFAT64 Fail DRAVO_E_DISK_NAME_ERROR disk_path(%s)", disk.c_str());
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    if (reserveSpace < 0) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, reserveSpace=%d MB", reserveSpace);
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    const uint32_t type = plat_get_drive_type(disk_root(disk).c_str());
    if (type != PLAT_DRIVE_FIXED && type != PLAT_DRIVE_REMOTE) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FormatDiskByFAT64 Fail path=(%s) drive_type=%u != (not equal) DRIVE_FIXED(3) or "
                  "DRIVE_REMOTE(4)",
                  disk.c_str(), type);
        return DRAVO_DISK_WRONG_DRIVE_TYPE;
    }
    const char letter = char(std::toupper(static_cast<unsigned char>(disk[0])));
    // A volume some file system has mounted would be changed under that file system's feet.
    std::string mountPoint;
    if (plat_raw_volume_mount_point(letter, &mountPoint)) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FormatDiskByFAT64 Fail path=(%s) raw volume is mounted at %s. not allow format "
                  "exfat",
                  disk.c_str(), mountPoint.c_str());
        return DRAVO_DISK_IN_USE;
    }

    ZUL_Guard guard(&format_ctx_lock());
    if (format_disk_busy(disk)) {
        LOG_ERROR("<%s [%d] %s>,disk is in formatting diskpath=%s.", disk.c_str());
        return DRAVO_DISK_BUSY;
    }
    FormatCtx* ctx = find_format_ctx(disk, true);
    if (!ctx) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FormatDiskByFAT64 Fail no format context for disk_path=%s", disk.c_str());
        return DRAVO_DISK_NO_CONTEXT;
    }
    // A manager, fix or conversion that holds the disk keeps it; from here on this job does.
    const int claim = claim_disk_job(disk);
    if (claim != DRAVO_DISK_DONE) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FormatDiskByFAT64 Fail path=(%s) disk is used by a manager, fix or conversion",
                  disk.c_str());
        return claim;
    }
    ctx->allocated_mb.store(0);
    set_format_error(disk, DRAVO_DISK_DONE);  // an earlier job's outcome no longer stands
    uint64_t length = 0;
    if (!partition_length(letter, disk, &length)) {
        release_disk_job(disk);
        return DRAVO_DISK_FAILED;
    }
    const long long totalMb = (long long)(length >> 20);
    const long long needMb = (long long)EXFAT_MIN_VALID_SPACE_MB + reserveSpace;
    if (totalMb <= needMb) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FormatDiskByFAT64 Fail, diskpath=%s has not enough free space, totalSize=%lld MB "
                  "< (MIN_VALID_SPACE + reserveSpace)=%lld MB.",
                  disk.c_str(), totalMb, needMb);
        release_disk_job(disk);
        return DRAVO_DISK_NO_SPACE;
    }
    ctx->disk_path = disk;
    ctx->mnt_flag = mnt_flag;
    ctx->progress.store(0.0);
    ctx->reserveSpace = uint64_t(reserveSpace);
    ctx->cancel.store(false);
    ctx->job = FORMAT_JOB_EXFAT;
    ctx->busy.store(true);
    if (ZUL_ThreadDetached_Create(FormatThreadProcByFAT64, ctx) != 0) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FormatDiskByFAT64 Fail ZUL_Thread_Create error diskpath=%s "
                  "ZUL_GetSystemLastError=%u.",
                  disk.c_str(), ZUL_GetSystemLastError());
        ctx->busy.store(false);
        release_disk_job(disk);
        return DRAVO_DISK_NO_CONTEXT;
    }
    LOG_TRACE("<%s [%d] %s>,DRAVO_FormatDiskByFAT64 leave disk_path=%s success.", disk.c_str());
    return DRAVO_DISK_DONE;
}
