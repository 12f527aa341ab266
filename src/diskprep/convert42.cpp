#include "diskprep/convert42.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "diskprep/disk_registry.h"
#include "diskprep/disk_text.h"
#include "diskprep/index_repair.h"
#include "diskprep/legacy_layout.h"
#include "diskprep/package_dirs.h"
#include "diskprep/scoped_file.h"
#include "dravo/dravo.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/path_util.h"

namespace {

constexpr uint32_t RECORDS_PER_PIECE = 1024;

std::string legacy_record_path(const std::string& packageDir, uint32_t j) {
    char name[32];
    std::snprintf(name, sizeof(name), "/%s%05u%s", DRAVO_LEGACY_REC_FILE_PREFIX, j, DRAVO_REC_FILE_SUFFIX);
    return packageDir + name;
}

// Writes the current form of n older file records read from in.
bool convert_records(ScopedFile& in, ScopedFile& out, uint32_t n, const std::string& indexPath,
                     const std::string& tempPath) {
    std::unique_ptr<FILE_IDX_RECORD_42[]> older(new (std::nothrow) FILE_IDX_RECORD_42[RECORDS_PER_PIECE]);
    std::unique_ptr<FILE_IDX_RECORD[]> current(new (std::nothrow) FILE_IDX_RECORD[RECORDS_PER_PIECE]);
    if (!older || !current) return false;
    for (uint32_t done = 0; done < n;) {
        const uint32_t k = n - done < RECORDS_PER_PIECE ? n - done : RECORDS_PER_PIECE;
        const uint32_t len = k * uint32_t(sizeof(FILE_IDX_RECORD_42));
        uint32_t got = 0;
        if (ZUL_ReadFile(in.get(), older.get(), len, &got) != 0 || got != len) {
            LOG_ERROR("<%s [%d] %s>,ZUL_ReadFile [%s] FILE_IDX_RECORD_42 failed.", indexPath.c_str());
            return false;
        }
        for (uint32_t i = 0; i < k; ++i) current[i] = convert_file_record_42(older[i]);
        if (!out.write_all(current.get(), k * uint32_t(sizeof(FILE_IDX_RECORD)))) {
            LOG_ERROR("<%s [%d] %s>,ZUL_WriteFile [%s] FILE_IDX_RECORD failed.", tempPath.c_str());
            return false;
        }
        done += k;
    }
    return true;
}

// Converts one index copy; 0 with its file count, or -1.
int convert_index_copy(const std::string& packageDir, bool backup, uint32_t* fileCount) {
    const std::string index = index_file_path(packageDir, backup);
    const std::string temp = index_temp_path(packageDir, backup);
    LOG_DEBUG("<%s [%d] %s>,Start converting index file: %s.", index.c_str());
    if (ZUL_AccessFile(index.c_str(), 0) != 0) {
        LOG_ERROR("<%s [%d] %s>,ZUL_AccessFile [%s] failed.", index.c_str());
        return -1;
    }
    ScopedFile in;
    if (!in.open(index.c_str(), ZUL_READ, 0)) {
        LOG_ERROR("<%s [%d] %s>,ZUL_OpenFile [%s] failed.", index.c_str());
        return -1;
    }
    FILE_IDX_HEADER header;
    uint32_t got = 0;
    if (ZUL_ReadFile(in.get(), &header, sizeof(header), &got) != 0 || got != sizeof(header)) {
        LOG_ERROR("<%s [%d] %s>,ZUL_OpenFile [%s] FILE_IDX_HEADER failed.", index.c_str());
        return -1;
    }
    const uint32_t n = header.avFiles;
    const uint64_t size = in.size();
    *fileCount = n;
    // The two layouts differ in size for every file count but 0 (where there is nothing to convert).
    if (size == index_file_size(n)) {
        LOG_DEBUG("<%s [%d] %s>,index file: %s is in the current layout already.", index.c_str());
        return 0;
    }
    if (size != legacy_index_file_size(n)) {
        LOG_ERROR("<%s [%d] %s>,index file: %s size=%llu fits neither layout of %u files.", index.c_str(),
                  (unsigned long long)size, n);
        return -1;
    }
    auto fill = [&](ScopedFile& out) {
        if (!out.write_all(&header, sizeof(header))) {
            LOG_ERROR("<%s [%d] %s>,ZUL_WriteFile [%s] FILE_IDX_HEADER failed.", temp.c_str());
            return false;
        }
        if (!convert_records(in, out, n, index, temp)) return false;
        if (!copy_file_bytes(in, out, uint64_t(n) * MAX_SEGMENTS_PER_FILE * sizeof(SEGMENT_IDX_RECORD))) {
            LOG_ERROR("<%s [%d] %s>,ZUL_ReadFile [%s] SEGMENT_IDX_RECORD failed.", index.c_str());
            return false;
        }
        return true;
    };
    // The index is read through `in` and then replaced: Windows refuses to move a file over one
    // that is still open, so it is closed first.
    auto accept = [&](const std::string& path) {
        in.close();
        return get_file_size(path) == index_file_size(n);
    };
    if (!replace_file_safely(index, temp, fill, accept)) {
        LOG_ERROR("<%s [%d] %s>,replace index_file [%s] by tmp_index_file: [%s] failed, error: %d", index.c_str(),
                  temp.c_str(), int(ZUL_GetSystemLastError()));
        return -1;
    }
    LOG_DEBUG("<%s [%d] %s>,Convert 4200 index file: %s success.", index.c_str());
    return 0;
}

}  // namespace

FILE_IDX_RECORD convert_file_record_42(const FILE_IDX_RECORD_42& old) {
    FILE_IDX_RECORD rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.fileNo = old.fileNo;
    std::snprintf(rec.cameraId, sizeof(rec.cameraId), "%d", int(old.cameraNo));
    rec.segRecNums = old.segRecNums;
    rec.fileStartTime = old.fileStartTime;
    rec.fileEndTime = old.fileEndTime;
    rec.fileStatus = old.fileStatus;
    rec.reserved1 = old.reserved1;
    rec.lockedSegNums = old.lockedSegNums;
    rec.recReserved1 = old.recReserved1;
    rec.recReserved2 = old.recReserved2;
    return rec;
}

int Convert42IndexFile(const std::string& packageDir, uint32_t* fileCount) {
    uint32_t count0 = 0, count1 = 0;
    if (convert_index_copy(packageDir, false, &count0) != 0) return -1;
    if (convert_index_copy(packageDir, true, &count1) != 0) return -1;
    if (count0 != count1) {
        LOG_ERROR("<%s [%d] %s>,package_dir: %s index files disagree, file_count=%u, file_bak_count=%u",
                  packageDir.c_str(), count0, count1);
        return -1;
    }
    *fileCount = count0;
    return 0;
}

int Convert42IdxVideoFile(const std::string& legacyDir, std::vector<PACKAGE_INFO>& table) {
    for (PACKAGE_INFO& info : table) {
        const std::string dir = package_dir_in_root(legacyDir, info.packageNo);
        uint32_t count = 0;
        if (Convert42IndexFile(dir, &count) != 0) {
            LOG_ERROR("<%s [%d] %s>,package_dir: %s Convert42IndexFile failed.", dir.c_str());
            return -1;
        }
        info.fileCount = uint16_t(count);
        for (uint32_t j = 0; j < count; ++j) {
            const std::string from = legacy_record_path(dir, j);
            const std::string to = record_file_path(dir, j);
            // Renamed by an earlier run that was interrupted.
            if (!path_exists(from) && path_exists(to)) continue;
            if (ZUL_RenameFile(from.c_str(), to.c_str()) != 0) {
                LOG_ERROR("<%s [%d] %s>,ZUL_RenameFile video_file_name_42: [%s] into video_file_name [%s] failed, "
                          "error: %d",
                          from.c_str(), to.c_str(), int(ZUL_GetSystemLastError()));
                return -1;
            }
        }
    }
    return 0;
}

int Convert42AllocFile(const std::string& legacyDir, const std::vector<PACKAGE_INFO>& table) {
    if (table.empty()) return -1;
    // The header counts up to the highest package number, as the catalogue and the check walk
    // the numbers from 0; the entries are those of the packages found.
    ALLOC_HEADER header{};
    header.uPackageCount = uint32_t(table.back().packageNo) + 1;
    header.formatTime = ZUL_Time();
    const std::string path = legacyDir + "/" DRAVO_ALLOC_FILE;
    const std::string temp = legacyDir + "/TmpAllocFiles.des";
    auto fill = [&](ScopedFile& out) {
        if (!out.write_all(&header, sizeof(header))) {
            LOG_ERROR("<%s [%d] %s>,ZUL_WriteFile: [%s] ALLOC_HEADER failed.", temp.c_str());
            return false;
        }
        if (!out.write_all(table.data(), uint32_t(table.size() * sizeof(PACKAGE_INFO)))) {
            LOG_ERROR("<%s [%d] %s>,ZUL_WriteFile: [%s] PACKAGE_INFO failed.", temp.c_str());
            return false;
        }
        return true;
    };
    if (!replace_file_safely(path, temp, fill)) {
        LOG_ERROR("<%s [%d] %s>,replace [%s] by [%s] failed.", path.c_str(), temp.c_str());
        return -1;
    }
    return 0;
}

extern "C" int DRAVO_CALL DRAVO_Convert42IndexAndDir(const char* disk_flag) {
    LOG_TRACE("<%s [%d] %s>,Enter Convert42IndexAndDir, disk_flag = %s", printable_text(disk_flag));
    if (!disk_flag) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, disk_flag=%s", printable_text(disk_flag));
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    const std::string disk = disk_flag;
    if (disk.empty()) {
        LOG_ERROR("<%s [%d] %s>,Fail disk_path is empty");
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    if (!disk_text_starts_with_letter(disk)) {
        LOG_ERROR("<%s [%d] %s>,Fail DRAVO_E_DISK_NAME_ERROR disk_path=(%s)", disk.c_str());
        return DRAVO_DISK_BAD_ARGUMENT;
    }
    if (PartionInUsing(disk_flag)) {
        LOG_ERROR("<%s [%d] %s>,Fail path=(%s) disk In using. not allow Convert42IndexAndDir.", disk.c_str());
        return DRAVO_DISK_IN_USE;
    }
    const std::string drive = std::string(1, char(std::toupper(static_cast<unsigned char>(disk[0])))) + ":";
    // The whole drive is converted: no manager, format or fix may have it meanwhile.
    DiskJobClaim claim(drive);
    if (!claim.held()) {
        if (claim.result() == DRAVO_DISK_IN_USE) {
            LOG_ERROR("<%s [%d] %s>,Fail path=(%s) disk In using. not allow Convert42IndexAndDir.", disk.c_str());
        } else {
            LOG_ERROR("<%s [%d] %s>,Fail path=(%s) a format, expand or fix of the disk is running.", disk.c_str());
        }
        return claim.result();
    }

    const std::string legacyDir = drive + "/" DRAVO_LEGACY_RECORD_ROOT;
    const std::string recordDir = drive + "/" DRAVO_RECORD_ROOT;
    const std::map<uint32_t, std::string> packages = list_package_dirs(legacyDir, LEGACY_PACKAGE_LIMIT);
    if (packages.empty()) {
        LOG_ERROR("<%s [%d] %s>,disk path: %s, no find packages", legacyDir.c_str());
        return DRAVO_DISK_FAILED;
    }
    // The final rename would fail, after every package was converted.
    if (path_exists(recordDir)) {
        LOG_ERROR("<%s [%d] %s>,disk path: %s already holds record_dir: %s, nothing converted", disk.c_str(),
                  recordDir.c_str());
        return DRAVO_DISK_FAILED;
    }
    std::vector<PACKAGE_INFO> table;
    try {
        for (const auto& p : packages) table.push_back(PACKAGE_INFO{uint16_t(p.first), 0});
    } catch (...) {
        LOG_ERROR("<%s [%d] %s>,new PPACKAGE_INFO failed");
        return DRAVO_DISK_NO_CONTEXT;
    }
    if (Convert42IdxVideoFile(legacyDir, table) != 0) {
        LOG_ERROR("<%s [%d] %s>,Convert42IdxVideoFile failed, record_dir: %s", legacyDir.c_str());
        return DRAVO_DISK_FAILED;
    }
    if (Convert42AllocFile(legacyDir, table) != 0) {
        LOG_ERROR("<%s [%d] %s>,Convert42AllocFile failed, record_dir: %s", legacyDir.c_str());
        return DRAVO_DISK_FAILED;
    }
    if (ZUL_RenameFile(legacyDir.c_str(), recordDir.c_str()) != 0) {
        LOG_ERROR("<%s [%d] %s>,ZUL_RenameFile record_dir: [%s] into dst_record_dir: [%s] failed, error: %u",
                  legacyDir.c_str(), recordDir.c_str(), ZUL_GetSystemLastError());
        return DRAVO_DISK_FAILED;
    }
    LOG_NOTICE("<%s [%d] %s>,Convert42IndexAndDir disk_path=%s converted %u package(s)", disk.c_str(),
               unsigned(table.size()));
    return DRAVO_DISK_DONE;
}
