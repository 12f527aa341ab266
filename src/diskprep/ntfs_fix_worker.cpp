#include "diskprep/ntfs_fix_worker.h"

#include <algorithm>
#include <map>
#include <string>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_registry.h"
#include "diskprep/disk_repair.h"
#include "diskprep/fix_context.h"
#include "diskprep/index_repair.h"
#include "diskprep/package_dirs.h"
#include "diskprep/package_plan.h"
#include "diskprep/scoped_file.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/path_util.h"

bool write_fix_description(const std::string& recordDir, const std::map<uint32_t, PACKAGE_INFO>& packages) {
    const std::string path = recordDir + "/" DRAVO_ALLOC_FILE;
    std::string bytes;
    ALLOC_HEADER header{};
    header.uPackageCount = packages.rbegin()->first + 1;
    header.formatTime = ZUL_Time();
    try {
        bytes.append(reinterpret_cast<const char*>(&header), sizeof(header));
        for (const auto& p : packages) {
            if (p.second.fileCount != 0) bytes.append(reinterpret_cast<const char*>(&p.second), sizeof(p.second));
        }
    } catch (...) {
        return false;
    }
    // Records of the packages that are gone stay behind the new ones, as far as the header's
    // package count reaches; bytes beyond that (a torn or grown file) are dropped, so that the
    // file has the size its header names.
    const uint64_t oldSize = get_file_size(path);
    const uint64_t keepUpTo = oldSize == UINT64_MAX ? 0 : std::min<uint64_t>(oldSize, alloc_file_size(header.uPackageCount));
    ScopedFile old;
    const bool keepTail = keepUpTo > bytes.size() && old.open(path.c_str(), ZUL_READ | ZUL_NOFOLLOW, 0) &&
                          old.seek(int64_t(bytes.size()));
    auto fill = [&](ScopedFile& out) {
        if (!out.write_all(bytes.data(), uint32_t(bytes.size()))) return false;
        return !keepTail || copy_file_bytes(old, out, keepUpTo - bytes.size());
    };
    // The old file must be closed before the new one is moved over it (Windows refuses to
    // replace an open file).
    auto accept = [&](const std::string&) {
        old.close();
        return true;
    };
    return replace_file_safely(path, recordDir + "/TmpAllocFiles.des", fill, accept);
}

namespace {

void run_fix(FixContext* ctx) {
    LOG_TRACE("<%s [%d] %s>,FixDiskThreadProcByNTFS ,enter disk_path=%s ", ctx->disk_path.c_str());
    const std::string recordDir = record_root_dir(ctx->disk_path);
    if (!path_exists(recordDir)) {
        LOG_ERROR("<%s [%d] %s>,FixDiskThreadProcByNTFS Fail record_dir=%s not exist,return false", recordDir.c_str());
        return;
    }
    const std::map<uint32_t, std::string> dirs = list_package_dirs(recordDir, MAX_FORMAT_PACKAGES);
    if (dirs.empty()) {
        LOG_ERROR("<%s [%d] %s>,FixDiskThreadProcByNTFS Fail disk_path=%s, record_dir=%s is empty! "
                  "ZUL_GetSystemLastError=%u",
                  ctx->disk_path.c_str(), recordDir.c_str(), ZUL_GetSystemLastError());
        return;
    }
    const double share = 100.0 / double(dirs.size());
    std::map<uint32_t, PACKAGE_INFO> repaired;
    for (const auto& d : dirs) {
        if (ctx->cancel.load()) break;
        uint32_t count = 0;
        if (!RepairFile(d.second, &ctx->progress, share, &count)) {
            LOG_ERROR("<%s [%d] %s>,FixDiskThreadProcByNTFS Fail disk_path=%s,RepairFile path=%s False!",
                      ctx->disk_path.c_str(), d.second.c_str());
            return;
        }
        PACKAGE_INFO info{};
        info.packageNo = uint16_t(d.first);
        info.fileCount = uint16_t(count);
        repaired[d.first] = info;
    }
    if (repaired.empty() || ctx->cancel.load()) {
        LOG_ERROR("<%s [%d] %s>,FixDiskThreadProcByNTFS Fail disk_path=%s, package_ok is false or user canceled the "
                  "proc!",
                  ctx->disk_path.c_str());
        return;
    }
    if (!write_fix_description(recordDir, repaired)) {
        LOG_ERROR("<%s [%d] %s>,FixDiskThreadProcByNTFS Fail ZUL_WriteFile ALLOC_HEADER error record_desc_file=%s "
                  "ZUL_GetSystemLastError=%u",
                  (recordDir + "/" DRAVO_ALLOC_FILE).c_str(), ZUL_GetSystemLastError());
        return;
    }
    LOG_TRACE("<%s [%d] %s>,FixDiskThreadProcByNTFS Success disk_path=%s!", ctx->disk_path.c_str());
}

}  // namespace

unsigned int FixDiskThreadProcByNTFS(void* arg) {
    FixContext* ctx = static_cast<FixContext*>(arg);
    run_fix(ctx);
    // The claim goes first: a caller that sees 100 may exit the process at once.
    release_disk_job(ctx->disk_path);
    ctx->progress.store(100.0);
    ctx->busy.store(false);  // last touch of the context
    ZUL_Thread_Exit(0);
    return 0;
}
