// Formatted-space queries, the file-system test and the EXT2 entry points (not supported).
#include <string>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_text.h"
#include "diskprep/format_context.h"
#include "diskprep/scoped_file.h"
#include "dravo/dravo.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/path_util.h"

namespace {

constexpr uint64_t MB_PER_REC_FILE = REC_FILE_SIZE >> 20;

// Megabytes of record files that AllocFiles.des describes; 0 when it cannot be read.
// Call with the format-context lock held.
uint64_t formated_space_mb(const char* mnt_flag) {
    const std::string path = alloc_file_path(mnt_flag);
    ScopedFile f;
    if (!f.open(path.c_str(), ZUL_READ, 0)) {
        LOG_ERROR("<%s [%d] %s>,CalculateFormatedSpace return 0, OpenFile path=%s Fail! ZUL_GetSystemLastError=%u",
                  path.c_str(), ZUL_GetSystemLastError());
        return 0;
    }
    ALLOC_HEADER header{};
    uint32_t done = 0;
    if (ZUL_ReadFile(f.get(), &header, sizeof(header), &done) != 0 || done != sizeof(header)) {
        LOG_ERROR("<%s [%d] %s>,CalculateFormatedSpace return 0, ReadFile path=%s Fail! ZUL_GetSystemLastError=%u",
                  path.c_str(), ZUL_GetSystemLastError());
        return 0;
    }
    uint64_t mb = 0;
    for (uint32_t i = 0; i < header.uPackageCount; ++i) {
        PACKAGE_INFO info{};
        if (ZUL_ReadFile(f.get(), &info, sizeof(info), &done) != 0 || done != sizeof(info)) break;
        mb += uint64_t(info.fileCount) * MB_PER_REC_FILE;
    }
    LOG_TRACE("<%s [%d] %s>,CalculateFormatedSpace mnt_flag=%s success return formated_space=%llu.", mnt_flag,
              (unsigned long long)mb);
    return mb;
}

// Megabytes to report for the disk: 0 while a job of this process runs on it; what a finished
// format of this process made; else what the disk's description says (an expand counts only
// the files it added, so after one the description is the whole disk's truth).
// Call with the format-context lock held.
uint64_t reported_space_mb(const char* mnt_flag) {
    FormatCtx* ctx = find_format_ctx(mnt_flag, false);
    if (!ctx) return formated_space_mb(mnt_flag);
    if (ctx->busy.load()) return 0;
    if (ctx->job == FORMAT_JOB_EXPAND) return formated_space_mb(mnt_flag);
    return ctx->progress.load() == 100.0 ? ctx->allocated_mb.load() : 0;
}

int invalid_disk_pair(const char* disk_flag, const char* mnt_flag) {
    LOG_ERROR("<%s [%d] %s>,Invalid Input Param, disk_Flag=%s, mnt_Flag=%s", printable_text(disk_flag),
              printable_text(mnt_flag));
    return DRAVO_DISK_BAD_ARGUMENT;
}

}  // namespace

extern "C" {

uint64_t DRAVO_CDECL CalculateFormatedSpace(const char* mnt_flag) {
    if (!mnt_flag) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, mnt_Flag=%s", printable_text(mnt_flag));
        return 0;
    }
    ZUL_Guard guard(&format_ctx_lock());
    return formated_space_mb(mnt_flag);
}

uint64_t DRAVO_CALL DRAVO_GetFormatedSpace(const char* mnt_flag) {
    if (!mnt_flag) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, mnt_Flag=%s", printable_text(mnt_flag));
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    ZUL_Guard guard(&format_ctx_lock());
    return reported_space_mb(mnt_flag) / 1024;
}

double DRAVO_CALL DRAVO_GetFormatSpaceEx(const char* mnt_flag) {
    if (!mnt_flag) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, mnt_Flag=%s", printable_text(mnt_flag));
        return double(DRAVO_DISK_BAD_ARGUMENT);
    }
    ZUL_Guard guard(&format_ctx_lock());
    return double(reported_space_mb(mnt_flag)) * (1.0 / 1024.0);
}

int DRAVO_CALL DRAVO_CheckFilesystem(const char* mnt_flag, const char* fs_name) {
    if (!mnt_flag || !fs_name) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, mnt_flag or fs_name is null.");
        return 0;
    }
    const std::string root = std::string(1, mnt_flag[0]) + ":\\";
    std::string name, label;
    uint32_t serial = 0;
    if (!mnt_flag[0] || !plat_get_volume_info(root.c_str(), &serial, &label, &name)) {
        LOG_ERROR("<%s [%d] %s>,Get filesystem name failed, error=%d.", int(ZUL_GetSystemLastError()));
        return 0;
    }
    return to_upper(name) == to_upper(fs_name) ? 1 : 0;
}

int DRAVO_CALL DRAVO_FormatDiskByEXT2(const char* disk_flag, int, const char* mnt_flag) {
    if (!disk_flag || !mnt_flag) return invalid_disk_pair(disk_flag, mnt_flag);
    LOG_WARN("<%s [%d] %s>,the system does not support DRAVO_FormatDiskByEXT2.");
    return DRAVO_DISK_UNSUPPORTED;
}

int DRAVO_CALL DRAVO_FixFormatedDiskByEXT2(const char* disk_flag, const char* mnt_flag) {
    if (!disk_flag || !mnt_flag) return invalid_disk_pair(disk_flag, mnt_flag);
    LOG_WARN("<%s [%d] %s>,the system does not support DRAVO_FixFormatedDiskByEXT2.");
    return DRAVO_DISK_UNSUPPORTED;
}

}  // extern "C"
