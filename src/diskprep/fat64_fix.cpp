// Repair of a raw exFAT record disk: DRAVO_FixFormatedDiskByFAT64 and its worker. The worker
// first rebuilds the file-system structures with the raw exFAT writer in repair mode (the
// record and index files keep their clusters and their contents), then repairs the packages.
// Where the operating system mounts the volume again by itself, the packages are repaired
// through the file system as on an NTFS disk; where nothing mounts it in between, the writer
// has already repaired the index copies on the volume and written the description file.
#include <cctype>
#include <map>
#include <string>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_registry.h"
#include "diskprep/disk_repair.h"
#include "diskprep/disk_text.h"
#include "diskprep/exfat_probe.h"
#include "diskprep/exfat_volume.h"
#include "diskprep/fat64.h"
#include "diskprep/fix_context.h"
#include "diskprep/format_error_table.h"
#include "diskprep/ntfs_fix_worker.h"
#include "diskprep/package_dirs.h"
#include "diskprep/package_plan.h"
#include "diskprep/scoped_file.h"
#include "dravo/dravo.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/path_util.h"

namespace {

constexpr double PACKAGE_SHARE_TOTAL = 20.0;

// An empty description file: the disk then checks as half baked until a fix succeeds.
void truncate_description(const std::string& path) {
    ScopedFile f;
    if (!f.open(path.c_str(), ZUL_READ | ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC | ZUL_SHARE, 0))
        LOG_ERROR("<%s [%d] %s>,Fail CreateFile recPackInfo=%s error,ZUL_GetSystemLastError=%u", path.c_str(),
                  ZUL_GetSystemLastError());
}

// The packages repaired through the mounted file system, as the NTFS fix does.
bool repair_through_file_system(FixContext* ctx, char letter) {
    const std::string recordDir = std::string(1, letter) + ":/" DRAVO_RECORD_ROOT;
    if (!path_exists(recordDir) || !plat_is_dir(recordDir.c_str())) {
        LOG_ERROR("<%s [%d] %s>,Fail PathFileExists or PathIsDirectory Error,recDirectory=%s", recordDir.c_str());
        return false;
    }
    const std::string descPath = recordDir + "/" DRAVO_ALLOC_FILE;
    const std::map<uint32_t, std::string> dirs = list_package_dirs(recordDir, MAX_FORMAT_PACKAGES);
    if (dirs.empty()) {
        LOG_ERROR("<%s [%d] %s>,Fail FindFirstFile-111-recDirectory=%s error, ZUL_GetSystemLastError=%u",
                  recordDir.c_str(), ZUL_GetSystemLastError());
        truncate_description(descPath);
        return false;
    }
    double share = PACKAGE_SHARE_TOTAL / double(dirs.size());
    if (share < 1.0) share = 1.0;
    std::map<uint32_t, PACKAGE_INFO> repaired;
    for (const auto& d : dirs) {
        if (ctx->cancel.load()) break;
        uint32_t count = 0;
        if (!RepairFile(d.second, &ctx->progress, share, &count)) {
            LOG_ERROR("<%s [%d] %s>,Fail RepairFile path=%s false.", d.second.c_str());
            truncate_description(descPath);
            return false;
        }
        PACKAGE_INFO info{};
        info.packageNo = uint16_t(d.first);
        info.fileCount = uint16_t(count);
        repaired[d.first] = info;
    }
    if (ctx->cancel.load()) {
        LOG_NOTICE("<%s [%d] %s>,FixThreadProcByFat64 cancelled, diskpath=%s, description file left as it was",
                   ctx->disk_path.c_str());
        return false;
    }
    if (repaired.empty()) {
        LOG_ERROR("<%s [%d] %s>,Leave FixThreadProcByFat64 FALSE == bPackOK,diskpath=%s.", ctx->disk_path.c_str());
        truncate_description(descPath);
        return false;
    }
    if (!write_fix_description(recordDir, repaired)) {
        LOG_ERROR("<%s [%d] %s>,Fail CreateFile recPackInfo=%s error,ZUL_GetSystemLastError=%u", descPath.c_str(),
                  ZUL_GetSystemLastError());
        return false;
    }
    return true;
}

bool run_fat64_fix(FixContext* ctx) {
    LOG_TRACE("<%s [%d] %s>,Enter FixThreadProcByFat64 disk_path=%s.", ctx->disk_path.c_str());
    const char letter = char(std::toupper(static_cast<unsigned char>(ctx->disk_path[0])));
    FAT64_JOB job;
    job.disk = ctx->disk_path;
    job.repair = true;
    job.progress = &ctx->progress;
    job.cancel = &ctx->cancel;
    job.allocatedMb = &ctx->allocated_mb;
    if (!FormatFat64FS(job)) {
        LOG_ERROR("<%s [%d] %s>,Failed FormatFat64FS Error diskpath=%s.", ctx->disk_path.c_str());
        return false;
    }
    if (job.rawCatalogue) {
        if (job.packagesFailed) {
            const std::string pkg = package_dir_in_root(std::string(1, letter) + ":/" DRAVO_RECORD_ROOT,
                                                        uint32_t(job.firstFailedPackage));
            LOG_ERROR("<%s [%d] %s>,Fail RepairFile path=%s false. (%u packages with both index copies damaged)",
                      pkg.c_str(), unsigned(job.packagesFailed));
            return false;
        }
        LOG_NOTICE("<%s [%d] %s>,FixThreadProcByFat64 diskpath=%s, %u index copies restored on the volume",
                   ctx->disk_path.c_str(), unsigned(job.copiesRestored));
        return true;
    }
    return repair_through_file_system(ctx, letter);
}

// 0 when the raw volume carries this engine's layout (or cannot be read here: the writer then
// decides), else DRAVO_DISK_UNSUPPORTED after saying what the volume holds.
int refuse_foreign_volume(const std::string& disk, char letter) {
    ZUL_FILE raw = plat_open_raw_volume(letter);
    if (raw == ZUL_INVALID_FILE) return 0;
    PLAT_RAW_GEOMETRY g;
    EXFAT_PROBE probe;
    probe.verdict = EXFAT_PROBE_READ_FAILED;
    if (plat_raw_volume_geometry(raw, &g)) {
        ExfatVolume volume(raw, g.sectorSize);
        probe = probe_record_volume(&volume, g.sectorSize, g.lengthBytes, g.offsetSectors);
    }
    ZUL_CloseFile(raw);
    if (probe.verdict != EXFAT_PROBE_FOREIGN && probe.verdict != EXFAT_PROBE_NO_LAYOUT) return 0;
    LOG_ERROR("<%s [%d] %s>,DRAVO_FixFormatedDiskByFAT64 Fail path=(%s) %s; nothing written. not allow fix exfat",
              disk.c_str(), describe_probe(probe).c_str());
    return DRAVO_DISK_UNSUPPORTED;
}

}  // namespace

unsigned int FixDiskThreadProcByFAT64(void* arg) {
    FixContext* ctx = static_cast<FixContext*>(arg);
    if (!ctx) {
        LOG_ERROR("<%s [%d] %s>,Fail return NULL, pFixContext==NULL");
        return 0;
    }
    const bool ok = run_fat64_fix(ctx);
    if (ok)
        LOG_TRACE("<%s [%d] %s>,Leave FixThreadProcByFat64 disk_path=%s true", ctx->disk_path.c_str());
    else
        LOG_ERROR("<%s [%d] %s>,Leave FixThreadProcByFat64 disk_path=%s false", ctx->disk_path.c_str());
    set_format_error(ctx->disk_path, ok ? DRAVO_DISK_DONE : DRAVO_DISK_FAILED);
    // The claim goes first: a caller that sees 100 may exit the process at once.
    release_disk_job(ctx->disk_path);
    ctx->progress.store(100.0);
    ctx->busy.store(false);  // last touch of the context
    ZUL_Thread_Exit(0);
    return 0;
}

extern "C" int DRAVO_CALL DRAVO_FixFormatedDiskByFAT64(const char* disk_flag, const char* mnt_flag) {
    if (!disk_flag || !mnt_flag) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, disk_Flag=%s, mnt_Flag=%s", printable_text(disk_flag),
                  printable_text(mnt_flag));
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    const std::string disk = disk_flag;
    if (!disk_text_starts_with_letter(disk) || disk_text_climbs(disk)) {
        LOG_ERROR("<%s [%d] %s>,Fail DRAVO_E_DISK_NAME_ERROR disk_path=(%s)", disk.c_str());
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    if (PartionInUsing(disk_flag)) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FixFormatedDiskByFAT64 Fail path=(%s) disk In using. not allow fix exfat",
                  disk.c_str());
        return DRAVO_DISK_IN_USE;
    }
    const uint32_t type = plat_get_drive_type(disk_root(disk).c_str());
    if (type != PLAT_DRIVE_FIXED && type != PLAT_DRIVE_REMOTE) {
        LOG_ERROR("<%s [%d] %s>,Fail path=(%s) drive_type=%u != DRIVE_FIXED(3) or DRIVE_REMOTE(4).", disk.c_str(),
                  type);
        return DRAVO_DISK_WRONG_DRIVE_TYPE;
    }
    // The rebuild writes the raw volume: a file system that has it mounted would be changed
    // under its feet.
    const char letter = char(std::toupper(static_cast<unsigned char>(disk[0])));
    std::string mountPoint;
    if (plat_raw_volume_mount_point(letter, &mountPoint)) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FixFormatedDiskByFAT64 Fail path=(%s) raw volume is mounted at %s. not allow fix "
                  "exfat",
                  disk.c_str(), mountPoint.c_str());
        return DRAVO_DISK_IN_USE;
    }

    // The fix repairs a volume this engine made; any other is left as it is.
    if (const int rc = refuse_foreign_volume(disk, letter)) return rc;

    DiskJobTable& table = fix_job_table();
    ZUL_Guard guard(&table.lock());
    FixContext* ctx = table.find(disk, true);
    if (!ctx) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FixFormatedDiskByFAT64 Fail fix_ctx == NULL, disk_path=%s.", disk.c_str());
        return DRAVO_DISK_FAILED;
    }
    if (table.busy(disk)) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FixFormatedDiskByFAT64 Fail fix_ctx->busy is true disk_path=%s.", disk.c_str());
        return DRAVO_DISK_FAILED;
    }
    // A manager that registered the disk since the test above, or another preparation job on
    // it, keeps the disk; the claim decides in one step.
    const int claim = claim_disk_job(disk);
    if (claim == DRAVO_DISK_IN_USE) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FixFormatedDiskByFAT64 Fail path=(%s) disk In using. not allow fix exfat",
                  disk.c_str());
        return claim;
    }
    if (claim != DRAVO_DISK_DONE) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_FixFormatedDiskByFAT64 Fail disk_path=%s, a format, expand or conversion of the "
                  "disk is running.",
                  disk.c_str());
        return claim;
    }
    try {
        ctx->disk_path = disk;
        ctx->mnt_flag = mnt_flag;
    } catch (...) {
        release_disk_job(disk);
        LOG_ERROR("<%s [%d] %s>,DRAVO_FixFormatedDiskByFAT64 Fail out of memory disk_path=%s.", disk.c_str());
        return DRAVO_DISK_FAILED;
    }
    ctx->progress.store(0.0);
    ctx->allocated_mb.store(0);
    ctx->cancel.store(false);
    ctx->job = FORMAT_JOB_FIX;
    set_format_error(disk, DRAVO_DISK_DONE);  // an earlier job's outcome no longer stands
    ctx->busy.store(true);
    if (ZUL_ThreadDetached_Create(FixDiskThreadProcByFAT64, ctx) != 0) {
        ctx->busy.store(false);
        ctx->progress.store(100.0);
        release_disk_job(disk);
        LOG_ERROR("<%s [%d] %s>,DRAVO_FixFormatedDiskByFAT64 Fail ZUL_Thread_Create error disk_path=%s.", disk.c_str());
        return DRAVO_DISK_FAILED;
    }
    LOG_TRACE("<%s [%d] %s>,DRAVO_FixFormatedDiskByFAT64 success disk_path=%s.", disk.c_str());
    return DRAVO_DISK_DONE;
}
