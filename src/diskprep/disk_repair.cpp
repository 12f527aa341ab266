#include "diskprep/disk_repair.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_check.h"
#include "diskprep/disk_registry.h"
#include "diskprep/index_repair.h"
#include "diskprep/scoped_file.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"

namespace {

constexpr double PROGRESS_CAP = 99.0;

// Raises progress by one step while that stays at or below the target.
void step_progress(std::atomic<double>* progress, double target) {
    if (!progress) return;
    const double p = progress->load() + 1.0;
    if (p <= target) progress->store(p);
}

// Writes the unused entry of file n into one index copy, in update order, and flushes it.
bool invalidate_in_copy(const std::string& path, FILE_IDX_HEADER* header, uint32_t files, uint32_t n,
                        const FILE_IDX_RECORD& rec, const void* segBlock, uint32_t segBlockLen) {
    ScopedFile f;
    if (!f.open(path.c_str(), ZUL_READ | ZUL_WRITE | ZUL_NOFOLLOW, 0)) {
        LOG_ERROR("<%s [%d] %s>,InvalidateIdx Fail, ZUL_OpenFile index_file=%s Fail ZUL_GetSystemLastError=%u",
                  path.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    // The raised sequence under the old checksum marks the copy torn until the sealed header lands.
    header->writeSeq += 1;
    if (!f.seek(0) || !f.write_all(header, sizeof(*header))) {
        LOG_ERROR("<%s [%d] %s>,InvalidateIdx return false ZUL_WriteFile header filepath=%s error "
                  "ZUL_GetSystemLastError=%u",
                  path.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    if (!f.seek(int64_t(file_record_offset(n)))) {
        LOG_ERROR("<%s [%d] %s>,InvalidateIdx return false ZUL_FileSeek filepath=%s error Fail 111 "
                  "ZUL_GetSystemLastError=%u",
                  path.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    if (!f.write_all(&rec, sizeof(rec))) {
        LOG_ERROR("<%s [%d] %s>,InvalidateIdx return false ZUL_WriteFile filepath=%s error Fail 222 "
                  "ZUL_GetSystemLastError=%u",
                  path.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    if (!f.seek(int64_t(segment_block_offset(files, n)))) {
        LOG_ERROR("<%s [%d] %s>,InvalidateIdx return false ZUL_FileSeek filepath=%s error 333 "
                  "ZUL_GetSystemLastError=%u",
                  path.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    if (!f.write_all(segBlock, segBlockLen)) {
        LOG_ERROR("<%s [%d] %s>,InvalidateIdx return false ZUL_WriteFile filepath=%s error 444 "
                  "ZUL_GetSystemLastError=%u",
                  path.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    seal_file_idx_header(header);
    if (!f.seek(0) || !f.write_all(header, sizeof(*header)) || ZUL_FileFlush(f.get()) != 0) {
        LOG_ERROR("<%s [%d] %s>,InvalidateIdx return false ZUL_WriteFile sealed header filepath=%s error "
                  "ZUL_GetSystemLastError=%u",
                  path.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    return true;
}

bool read_header(const std::string& path, FILE_IDX_HEADER* header) {
    ScopedFile f;
    uint32_t done = 0;
    return f.open(path.c_str(), ZUL_READ | ZUL_NOFOLLOW, 0) && ZUL_ReadFile(f.get(), header, sizeof(*header), &done) == 0 &&
           done == sizeof(*header);
}

}  // namespace

bool InvalidateIdx(const std::string& packageDir, uint32_t files, uint32_t n) {
    if (n >= files) {
        LOG_ERROR("<%s [%d] %s>,InvalidateIdx Fail, package_dir=%s file number=%u not below file count=%u",
                  packageDir.c_str(), n, files);
        return false;
    }
    const std::string path0 = index_file_path(packageDir, false);
    const std::string path1 = index_file_path(packageDir, true);
    // Both copies start from the one header of the package, as an index update does.
    FILE_IDX_HEADER header;
    if (!read_header(path0, &header)) {
        LOG_ERROR("<%s [%d] %s>,InvalidateIdx Fail, ZUL_OpenFile index_file=%s Fail ZUL_GetSystemLastError=%u",
                  path0.c_str(), ZUL_GetSystemLastError());
        return false;
    }

    FILE_IDX_RECORD rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.fileNo = n;
    rec.fileStatus = FILE_STATUS_UNUSED;
    constexpr uint32_t SEG_BLOCK_LEN = MAX_SEGMENTS_PER_FILE * sizeof(SEGMENT_IDX_RECORD);
    std::unique_ptr<SEGMENT_IDX_RECORD[]> block(new (std::nothrow) SEGMENT_IDX_RECORD[MAX_SEGMENTS_PER_FILE]);
    if (!block) {
        LOG_ERROR("<%s [%d] %s>,InvalidateIdx Fail, out of memory, package_dir=%s", packageDir.c_str());
        return false;
    }
    std::memset(block.get(), 0, SEG_BLOCK_LEN);
    for (uint32_t i = 0; i < MAX_SEGMENTS_PER_FILE; ++i) block[i].segStatus = SEG_STATUS_EXCLUDED;

    return invalidate_in_copy(path0, &header, files, n, rec, block.get(), SEG_BLOCK_LEN) &&
           invalidate_in_copy(path1, &header, files, n, rec, block.get(), SEG_BLOCK_LEN);
}

bool RepairFile(const std::string& packageDir, std::atomic<double>* progress, double share, uint32_t* fileCount) {
    if (fileCount) *fileCount = 0;
    const double start = progress ? progress->load() : 0.0;
    const double target = start + share >= 100.0 ? PROGRESS_CAP : start + share;

    uint32_t count = 0;
    const int r = repair_index_copies(packageDir, &count);
    if (r < 0) {
        LOG_ERROR("<%s [%d] %s>,RepairFile Fail, index_file=%s and index_file_bak=%s: %s.",
                  index_file_path(packageDir, false).c_str(), index_file_path(packageDir, true).c_str(),
                  r == INDEX_RESTORE_FAILED ? "the damaged copy could not be restored from the sound one"
                                            : "no sound copy to restore from");
        return false;
    }
    step_progress(progress, target);  // one step for each index copy checked
    step_progress(progress, target);

    const double whole = std::floor(share);
    const uint32_t perStep = whole < 1.0 ? count : uint32_t((count + uint32_t(whole) - 1) / uint32_t(whole));
    const RECORD_FILE_SET files = CollectRecordFiles(packageDir);
    for (uint32_t j = 0; j < count; ++j) {
        if (perStep > 0 && j % perStep == 0) step_progress(progress, target);
        const std::string name = record_file_name(j);
        const std::string path = record_file_path(packageDir, j);
        auto it = files.find(name);
        bool missing = it == files.end();
        if (!missing && it->second != PLAT_ATTR_ARCHIVE) {
            if (plat_set_file_attributes(path.c_str(), PLAT_ATTR_ARCHIVE)) {
                LOG_TRACE("<%s [%d] %s>,RepairFile File, FileName=%s, SetFileAttributes Success!", path.c_str());
            } else {
                LOG_ERROR("<%s [%d] %s>,RepairFile, FileName=%s, SetFileAttributes Failed! May PerMission Denied! "
                          "FileAttr=%d, LastError %d",
                          path.c_str(), int(it->second), int(ZUL_GetSystemLastError()));
                missing = true;
            }
        }
        if (!missing) continue;
        // The entries go first: at no moment does the index describe a file that is not whole.
        if (!InvalidateIdx(packageDir, count, j)) {
            LOG_ERROR("<%s [%d] %s>,RepairFile Fail, InvalidateIdx package_dir=%s file=%u", packageDir.c_str(), j);
            return false;
        }
        // A link or a directory in the record file's place is taken away, never followed: the
        // file is made again in the package directory itself.
        if (plat_is_link(path.c_str()) || plat_is_dir(path.c_str())) {
            LOG_WARN("<%s [%d] %s>,RepairFile FileName=%s is a %s, not a record file: replaced by a record file",
                     path.c_str(), plat_is_link(path.c_str()) ? "symbolic link" : "directory");
            if (!remove_path_nofollow(path)) {
                LOG_ERROR("<%s [%d] %s>,RepairFile Fail, cannot remove FileName=%s ZUL_GetSystemLastError=%u",
                          path.c_str(), ZUL_GetSystemLastError());
                return false;
            }
        }
        if (!plat_create_presized_file(path.c_str(), REC_FILE_SIZE)) {
            LOG_ERROR("<%s [%d] %s>,RepairFile Fail, create record file FileName=%s ZUL_GetSystemLastError=%u",
                      path.c_str(), ZUL_GetSystemLastError());
            return false;
        }
        LOG_NOTICE("<%s [%d] %s>,RepairFile record file FileName=%s made again, its recordings were lost",
                   path.c_str());
    }
    if (fileCount) *fileCount = count;
    return true;
}
