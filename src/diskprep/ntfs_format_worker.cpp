#include "diskprep/ntfs_format_worker.h"

#include <cstring>
#include <string>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_registry.h"
#include "diskprep/format_context.h"
#include "diskprep/package_plan.h"
#include "diskprep/scoped_file.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/path_util.h"

namespace {

// Read, write, create if absent; existing contents survive the open.
constexpr uint32_t DESC_OPEN_FLAGS = ZUL_READ | ZUL_WRITE | ZUL_CREATE;
// Write, create if absent, shared with other handles.
constexpr uint32_t INDEX_OPEN_FLAGS = ZUL_WRITE | ZUL_CREATE | ZUL_SHARE;
constexpr uint64_t MB_PER_REC_FILE = REC_FILE_SIZE >> 20;
constexpr double PROGRESS_CAP = 99.9999;
// Largest AllocFiles.des whose bytes a cancelled expand can put back (100 packages need 412).
constexpr uint64_t MAX_DESC_BACKUP = 64 * 1024;

// True for the errors of a volume without room left (the platform's error codes).
bool disk_full_error(uint32_t code) {
#if defined(_WIN32)
    return code == 112 || code == 39;  // ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL
#else
    return code == 28 || code == 122;  // ENOSPC, EDQUOT
#endif
}

// The state an expand must be able to return to.
struct ExpandUndo {
    bool recordDirExisted = false;
    bool haveDesc = false;  // the previous bytes are kept below
    std::string desc;
};

class NtfsJob {
public:
    NtfsJob(FormatCtx* ctx, bool expand)
        : ctx_(ctx), expand_(expand), name_(expand ? "ExpandThreadProcByNTFS" : "FormatThreadProcByNTFS") {}

    void run();

private:
    bool cancelled() const { return ctx_->cancel.load(); }
    bool prepare_record_dir();
    bool open_desc();
    bool write_desc_header(uint32_t packageCount);
    bool create_probe_file();
    enum PackageResult { PACKAGE_DONE, PACKAGE_CUT_SHORT, PACKAGE_FAILED };
    // Lays one package out. PACKAGE_CUT_SHORT: a record file could not be made, the package
    // now ends before it and the disk ends with this package.
    PackageResult make_package(uint32_t packageNo, uint32_t files);
    // Makes the tree end after file `made` of package packageNo; false when that fails.
    bool cut_short(uint32_t packageNo, uint32_t made, ScopedFile& idx0, ScopedFile& idx1);
    void add_progress();
    void undo_expand(uint32_t firstPackage, uint32_t packagesTouched);

    FormatCtx* ctx_;
    const bool expand_;
    const char* const name_;
    std::string recordDir_;
    std::string descPath_;
    ScopedFile desc_;
    int64_t formatTime_ = 0;
    double step_ = 0.0;
    ExpandUndo undo_;
};

void NtfsJob::run() {
    LOG_TRACE("<%s [%d] %s>,%s Enter disk_path=%s.", name_, ctx_->disk_path.c_str());
    recordDir_ = ctx_->disk_path + "/" DRAVO_RECORD_ROOT;
    descPath_ = recordDir_ + "/" DRAVO_ALLOC_FILE;
    if (!prepare_record_dir()) return;

    const uint32_t firstPackage = expand_ ? ctx_->existing_packages : 0;
    PACKAGE_PLAN plan = plan_packages(ctx_->free_bytes, ctx_->reserveSpace);
    // A disk holds at most 100 packages; an expand only fills up to that.
    const uint32_t room = firstPackage >= MAX_FORMAT_PACKAGES ? 0 : MAX_FORMAT_PACKAGES - firstPackage;
    plan = cap_package_plan(plan, room);
    LOG_DEBUG("<%s [%d] %s>,package_count=(%d) in path=(%s)", int(plan.packages), recordDir_.c_str());
    if (plan.totalFiles == 0) {
        LOG_ERROR("<%s [%d] %s>,%s Fail total_files==0,disk_path=%s.", name_, ctx_->disk_path.c_str());
        return;
    }
    step_ = 100.0 / double(plan.totalFiles);

    if (!open_desc()) return;
    if (!write_desc_header(firstPackage + plan.packages)) return;
    if (!create_probe_file()) return;
    if (expand_ && !desc_.seek(int64_t(sizeof(ALLOC_HEADER) + uint64_t(firstPackage) * sizeof(PACKAGE_INFO)))) {
        LOG_ERROR("<%s [%d] %s>,%s Fail seek record_desc_file path=%s ERROR, ZUL_GetSystemLastError=%u", name_,
                  descPath_.c_str(), ZUL_GetSystemLastError());
        return;
    }

    uint32_t touched = 0;
    for (uint32_t k = 0; k < plan.packages && !cancelled(); ++k) {
        ++touched;
        const PackageResult r = make_package(firstPackage + k, plan.files_of(k));
        if (r == PACKAGE_FAILED) return;
        if (r == PACKAGE_CUT_SHORT) break;
    }
    if (expand_ && cancelled()) undo_expand(firstPackage, touched);
}

bool NtfsJob::prepare_record_dir() {
    undo_.recordDirExisted = path_exists(recordDir_);
    if (expand_ && undo_.recordDirExisted) return true;
    if (!make_dir(recordDir_)) {
        LOG_ERROR("<%s [%d] %s>,%s Fail make_dir path=%s error ZUL_GetSystemLastError=%u", name_, recordDir_.c_str(),
                  ZUL_GetSystemLastError());
        return false;
    }
    return true;
}

bool NtfsJob::open_desc() {
    if (!desc_.open(descPath_.c_str(), DESC_OPEN_FLAGS, 0)) {
        LOG_ERROR("<%s [%d] %s>,%s Fail Open record_desc_file path=%s ERROR, ZUL_GetSystemLastError=%u", name_,
                  descPath_.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    if (!expand_) return true;
    // Keep the previous description so that a cancelled expand can put it back.
    const uint64_t size = desc_.size();
    if (size == UINT64_MAX || size > MAX_DESC_BACKUP) return true;
    try {
        undo_.desc.resize(size_t(size));
    } catch (...) {
        return true;
    }
    uint32_t done = 0;
    if (size == 0 || (ZUL_ReadFile(desc_.get(), undo_.desc.data(), uint32_t(size), &done) == 0 && done == size))
        undo_.haveDesc = true;
    return true;
}

bool NtfsJob::write_desc_header(uint32_t packageCount) {
    if (!expand_) plat_presize_file(desc_.get(), alloc_file_size(packageCount));
    ALLOC_HEADER header{};
    header.uPackageCount = packageCount;
    header.formatTime = formatTime_ = ZUL_Time();
    if (!desc_.seek(0) || !desc_.write_all(&header, sizeof(header))) {
        LOG_ERROR("<%s [%d] %s>,%s Fail ZUL_WriteFile record_desc_file path=%s ERROR, ZUL_GetSystemLastError=%u.",
                  name_, descPath_.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    return true;
}

bool NtfsJob::create_probe_file() {
    const std::string probe = recordDir_ + "/" DRAVO_ACCESS_TEST_FILE;
    ScopedFile f;
    if (!f.open(probe.c_str(), DESC_OPEN_FLAGS, 0)) {
        const uint32_t err = ZUL_GetSystemLastError();
        desc_.close();
        LOG_ERROR("<%s [%d] %s>,FormatThreadProcByNTFS Fail ZUL_OpenFile CheckFile path=%s Error "
                  "ZUL_GetSystemLastError=%u",
                  probe.c_str(), err);
        return false;
    }
    plat_presize_file(f.get(), ACCESS_TEST_FILE_SIZE);
    return true;
}

NtfsJob::PackageResult NtfsJob::make_package(uint32_t packageNo, uint32_t files) {
    const std::string dir = package_dir_in_root(recordDir_, packageNo);
    make_dir(dir);

    PACKAGE_INFO info{};
    info.packageNo = uint16_t(packageNo);
    info.fileCount = uint16_t(files);
    if (!desc_.write_all(&info, sizeof(info))) {
        LOG_ERROR("<%s [%d] %s>,FormatThreadProcByNTFS Fail Write descfile package_info error path=%s, "
                  "ZUL_GetSystemLastError=%u",
                  descPath_.c_str(), ZUL_GetSystemLastError());
        return PACKAGE_FAILED;
    }

    const std::string path0 = index_file_path(dir, false);
    const std::string path1 = index_file_path(dir, true);
    ScopedFile idx0, idx1;
    if (!idx0.open(path0.c_str(), INDEX_OPEN_FLAGS, 0)) {
        LOG_ERROR("<%s [%d] %s>,FormatThreadProcByNTFS Fail Open index00.bin path=%s error ZUL_GetSystemLastError=%u",
                  path0.c_str(), ZUL_GetSystemLastError());
        return PACKAGE_FAILED;
    }
    if (!idx1.open(path1.c_str(), INDEX_OPEN_FLAGS, 0)) {
        LOG_ERROR("<%s [%d] %s>,FormatThreadProcByNTFS Fail Open index01.bin path=%s error ZUL_GetSystemLastError=%u",
                  path1.c_str(), ZUL_GetSystemLastError());
        return PACKAGE_FAILED;
    }
    const uint64_t indexSize = index_file_size(files);
    plat_presize_file(idx0.get(), indexSize);
    plat_presize_file(idx1.get(), indexSize);

    FILE_IDX_HEADER header;
    init_file_idx_header(&header, files);
    const bool wrote0 = idx0.write_all(&header, sizeof(header));
    if (!wrote0 || !idx1.write_all(&header, sizeof(header))) {
        LOG_ERROR("<%s [%d] %s>,FormatThreadProcByNTFS Fail ZUL_WriteFile fileIdxHeader error path=%s "
                  "ZUL_GetSystemLastError=%u.",
                  (wrote0 ? path1 : path0).c_str(), ZUL_GetSystemLastError());
        return PACKAGE_FAILED;
    }

    uint32_t failedFiles = 0;
    for (uint32_t j = 0; j < files && !cancelled(); ++j) {
        // When the volume runs full (the index files take space beside the planned record
        // files), the disk ends before this record file, so that what was made forms a
        // complete layout. Other failures leave the file to the disk check.
        const std::string file = record_file_path(dir, j);
        if (!plat_create_presized_file(file.c_str(), REC_FILE_SIZE)) {
            const uint32_t err = ZUL_GetSystemLastError();
            if (disk_full_error(err)) {
                LOG_WARN("<%s [%d] %s>,%s create record file path=%s fail, volume full (ZUL_GetSystemLastError=%u), "
                         "the disk ends before it",
                         name_, file.c_str(), err);
                ZUL_DeleteFile(file.c_str());
                return cut_short(packageNo, j, idx0, idx1) ? PACKAGE_CUT_SHORT : PACKAGE_FAILED;
            }
            if (failedFiles++ == 0) {
                LOG_ERROR("<%s [%d] %s>,%s create record file path=%s fail, ZUL_GetSystemLastError=%u", name_,
                          file.c_str(), err);
            }
        }

        FILE_IDX_RECORD rec;
        std::memset(&rec, 0, sizeof(rec));
        rec.fileNo = j;
        rec.fileStatus = FILE_STATUS_UNUSED;
        const bool rec0 = idx0.write_all(&rec, sizeof(rec));
        if (!rec0 || !idx1.write_all(&rec, sizeof(rec))) {
            LOG_ERROR("<%s [%d] %s>,FormatThreadProcByNTFS Fail ZUL_WriteFile recFileIdx error path=%s "
                      "ZUL_GetSystemLastError=%u.",
                      (rec0 ? path1 : path0).c_str(), ZUL_GetSystemLastError());
            return PACKAGE_FAILED;
        }
        add_progress();
    }
    if (failedFiles > 1) {
        LOG_ERROR("<%s [%d] %s>,%s %u record files of package_dir=%s could not be made", name_, failedFiles,
                  dir.c_str());
    }
    return PACKAGE_DONE;
}

bool NtfsJob::cut_short(uint32_t packageNo, uint32_t made, ScopedFile& idx0, ScopedFile& idx1) {
    const std::string dir = package_dir_in_root(recordDir_, packageNo);
    uint32_t packages = packageNo;
    if (made > 0) {
        // The package keeps the files made so far; its records 0 .. made-1 are written.
        FILE_IDX_HEADER header;
        init_file_idx_header(&header, made);
        for (ScopedFile* idx : {&idx0, &idx1}) {
            if (!idx->seek(0) || !idx->write_all(&header, sizeof(header)) ||
                !plat_presize_file(idx->get(), index_file_size(made))) {
                LOG_ERROR("<%s [%d] %s>,%s Fail shorten index of package_dir=%s, ZUL_GetSystemLastError=%u", name_,
                          dir.c_str(), ZUL_GetSystemLastError());
                return false;
            }
        }
        PACKAGE_INFO info{};
        info.packageNo = uint16_t(packageNo);
        info.fileCount = uint16_t(made);
        if (!desc_.seek(int64_t(alloc_file_size(packageNo))) || !desc_.write_all(&info, sizeof(info))) {
            LOG_ERROR("<%s [%d] %s>,%s Fail Write descfile package_info error path=%s, ZUL_GetSystemLastError=%u",
                      name_, descPath_.c_str(), ZUL_GetSystemLastError());
            return false;
        }
        packages = packageNo + 1;
    } else {
        idx0.close();
        idx1.close();
        remove_dir_recursive(dir);
    }
    ALLOC_HEADER header{};
    header.uPackageCount = packages;
    header.formatTime = formatTime_;
    if (!desc_.seek(0) || !desc_.write_all(&header, sizeof(header)) ||
        !plat_presize_file(desc_.get(), alloc_file_size(packages))) {
        LOG_ERROR("<%s [%d] %s>,%s Fail ZUL_WriteFile record_desc_file path=%s ERROR, ZUL_GetSystemLastError=%u.", name_,
                  descPath_.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    LOG_WARN("<%s [%d] %s>,%s disk_path=%s ends with package %u of %u record files, package_count=%u", name_,
             ctx_->disk_path.c_str(), packageNo, made, packages);
    return true;
}

void NtfsJob::add_progress() {
    double p = ctx_->progress.load() + step_;
    if (p >= 100.0) p = PROGRESS_CAP;
    ctx_->progress.store(p);
    ctx_->allocated_mb.fetch_add(MB_PER_REC_FILE);
}

void NtfsJob::undo_expand(uint32_t firstPackage, uint32_t packagesTouched) {
    LOG_NOTICE("<%s [%d] %s>,%s cancelled, removing %u package(s) from Package%03u of disk_path=%s", name_,
               packagesTouched, firstPackage, ctx_->disk_path.c_str());
    for (uint32_t k = 0; k < packagesTouched; ++k) remove_dir_recursive(package_dir_in_root(recordDir_, firstPackage + k));
    if (!undo_.recordDirExisted) {
        // The expand made the whole tree; nothing of it was there before.
        desc_.close();
        clear_record_tree(recordDir_);
        return;
    }
    if (!undo_.haveDesc) {
        LOG_ERROR("<%s [%d] %s>,%s cannot restore record_desc_file path=%s, previous contents unknown", name_,
                  descPath_.c_str());
        return;
    }
    const uint32_t len = uint32_t(undo_.desc.size());
    if (!desc_.seek(0) || (len > 0 && !desc_.write_all(undo_.desc.data(), len)) ||
        !plat_presize_file(desc_.get(), len)) {
        LOG_ERROR("<%s [%d] %s>,%s Fail restore record_desc_file path=%s, ZUL_GetSystemLastError=%u", name_,
                  descPath_.c_str(), ZUL_GetSystemLastError());
    }
}

unsigned int run_job(void* arg, bool expand) {
    FormatCtx* ctx = static_cast<FormatCtx*>(arg);
    {
        NtfsJob job(ctx, expand);
        job.run();
    }  // every file of the job is closed here
    // The claim goes first: a caller that sees 100 may exit the process at once.
    release_disk_job(ctx->disk_path);
    ctx->progress.store(100.0);
    ctx->busy.store(false);  // last touch of the context: a new job may start from here on
    ZUL_Thread_Exit(0);
    return 0;
}

}  // namespace

unsigned int FormatThreadProcByNTFS(void* arg) { return run_job(arg, false); }

unsigned int ExpandThreadProcByNTFS(void* arg) { return run_job(arg, true); }
