// Classification of a disk as unformatted, half baked or formatted, and the verification
// steps it is made of.
#include "diskprep/disk_check.h"

#include <cstring>
#include <vector>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_registry.h"
#include "diskprep/disk_text.h"
#include "diskprep/package_plan.h"
#include "diskprep/scoped_file.h"
#include "dravo/dravo.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/path_util.h"

namespace {

// A link in the probe's place would have it write outside the tree: it is refused.
constexpr uint32_t PROBE_OPEN_FLAGS = ZUL_READ | ZUL_WRITE | ZUL_CREATE | ZUL_NOFOLLOW;
constexpr uint32_t RECORD_NAME_LEN = 12;  // "rxv00000.mp4"

}  // namespace

bool tree_writable(const std::string& dir) { return plat_dir_writable(dir.c_str()); }

bool VerifyPackIdx(const std::string& indexPath, uint32_t* fileCount) {
    if (fileCount) *fileCount = 0;
    ScopedFile f;
    // An index copy is the package's own file: a link in its place counts as damaged.
    if (!f.open(indexPath.c_str(), ZUL_READ | ZUL_NOFOLLOW, 0)) {
        LOG_ERROR("<%s [%d] %s>,VerifyPackIdx Return false index_file=%s, ZUL_GetSystemLastError=%u", indexPath.c_str(),
                  ZUL_GetSystemLastError());
        return false;
    }
    FILE_IDX_HEADER header;
    uint32_t done = 0;
    if (ZUL_ReadFile(f.get(), &header, sizeof(header), &done) != 0 || done != sizeof(header)) {
        LOG_ERROR("<%s [%d] %s>,VerifyPackIdx Return false ZUL_ReadFile index_file=%s Fail, ZUL_GetSystemLastError=%u",
                  indexPath.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    const uint32_t crc = crc32_calc(&header, FILE_IDX_CHECKSUM_SPAN);
    if (crc != header.checksum) {
        LOG_ERROR("<%s [%d] %s>,VerifyPackIdx Return false CRC32 Error, index_file=%s fileIdxHeader.checksum=%u, not "
                  "equal CRC32 checksum=%u.",
                  indexPath.c_str(), header.checksum, crc);
        return false;
    }
    const uint64_t size = f.size();
    if (size == UINT64_MAX) {
        LOG_ERROR("<%s [%d] %s>,VerifyPackIdx Return false ZUL_FileStat index_file=%s size=0xFFFFFFFF something error, "
                  "ZUL_GetSystemLastError=%u",
                  indexPath.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    const uint64_t expected = index_file_size(header.avFiles);
    if (size != expected) {
        LOG_ERROR("<%s [%d] %s>,VerifyPackIdx Return false, index_file=%s size=%u, not equal "
                  "(sizeof(FILE_IDX_HEADER)+fileIdxHeader.avFiles*sizeof(IDX_RECORD))=%d.",
                  indexPath.c_str(), unsigned(size), int(expected));
        return false;
    }
    if (fileCount) *fileCount = header.avFiles;
    return true;
}

RECORD_FILE_SET CollectRecordFiles(const std::string& packageDir) {
    RECORD_FILE_SET files;
    std::vector<PLAT_DIRENT> entries;
    if (!plat_list_dir(packageDir.c_str(), &entries)) return files;
    for (const PLAT_DIRENT& e : entries) {
        // A link standing in for a record file points out of the tree: it is no record file.
        if (e.isDir || e.isLink || e.size != REC_FILE_SIZE || e.name.size() != RECORD_NAME_LEN) continue;
        if (to_upper(e.name.substr(RECORD_NAME_LEN - 4)) != to_upper(DRAVO_REC_FILE_SUFFIX)) continue;
        files[e.name] = e.attr;
    }
    return files;
}

bool VerifyFile(const std::string& packageDir) {
    const std::string index0 = index_file_path(packageDir, false);
    const std::string index1 = index_file_path(packageDir, true);
    uint32_t count = 0, countBak = 0;
    if (!VerifyPackIdx(index0, &count)) {
        LOG_ERROR("<%s [%d] %s>,VerifyFile return false VerifyPackIdx index_file=%s failed", index0.c_str());
        return false;
    }
    if (!VerifyPackIdx(index1, &countBak)) {
        LOG_ERROR("<%s [%d] %s>,VerifyFile return false VerifyPackIdx index_file_bak=%s failed", index1.c_str());
        return false;
    }
    if (count != countBak) {
        LOG_ERROR("<%s [%d] %s>,VerifyFile return false package_path=%s, Idx file_count=%d !=(not equal) IdxBak "
                  "file_bak_count=%d",
                  packageDir.c_str(), int(count), int(countBak));
        return false;
    }

    const RECORD_FILE_SET files = CollectRecordFiles(packageDir);
    for (uint32_t j = 0; j < count; ++j) {
        const std::string name = record_file_name(j);
        auto it = files.find(name);
        if (it == files.end()) {
            LOG_ERROR("<%s [%d] %s>,Verify File Failed!, Package Path=%s, FileName %s Not Exist!", packageDir.c_str(),
                      name.c_str());
            return false;
        }
        if (it->second == PLAT_ATTR_ARCHIVE) continue;
        const std::string path = record_file_path(packageDir, j);
        if (!plat_set_file_attributes(path.c_str(), PLAT_ATTR_ARCHIVE)) {
            LOG_ERROR("<%s [%d] %s>,Verify File, FileName=%s, SetFileAttributes Failed! May PerMission Denied! "
                      "FileAttr=%d, LastError %d",
                      path.c_str(), int(it->second), int(ZUL_GetSystemLastError()));
            return false;
        }
    }
    return true;
}

int CheckWriteTestFile(const std::string& path) {
    ScopedFile f;
    if (!f.open(path.c_str(), PROBE_OPEN_FLAGS, 0)) {
        LOG_ERROR("<%s [%d] %s>,CheckWriteTestFile Fail, ZUL_OpenFile Error testFilePath=%s ZUL_GetSystemLastError=%u",
                  path.c_str(), ZUL_GetSystemLastError());
        return -2;
    }
    static const uint8_t zeros[ACCESS_TEST_FILE_SIZE] = {};
    uint32_t done = 0;
    if (ZUL_WriteFile(f.get(), zeros, sizeof(zeros), &done) != 0) {
        LOG_ERROR("<%s [%d] %s>,CheckWriteTestFile Fail, ZUL_WriteFile Error testFilePath=%s ZUL_GetSystemLastError=%u",
                  path.c_str(), ZUL_GetSystemLastError());
        return -1;
    }
    f.close();
    LOG_TRACE("<%s [%d] %s>,CheckWriteTestFile success, testFilePath=%s", path.c_str());
    return 0;
}

extern "C" int DRAVO_CALL DRAVO_CheckDisk(const char* mnt_flag) {
    if (!mnt_flag) {
        LOG_ERROR("<%s [%d] %s>,Invalid Input Param, mnt_Flag=%s", printable_text(mnt_flag));
        return DRAVO_CHECK_NULL_ARG;
    }
    const std::string disk = mnt_flag;
    if (disk.empty()) {
        LOG_ERROR("<%s [%d] %s>,disk_path is empty.");
        return DRAVO_CHECK_UNFORMATTED;
    }
    LOG_TRACE("<%s [%d] %s>,Enter DRAVO_CheckDisk diskpath=%s.", disk.c_str());

    const std::string recordDir = record_root_dir(disk);
    if (!path_exists(recordDir)) {
        LOG_WARN("<%s [%d] %s>,Leave DRAVO_CheckDisk unformated diskpath=%s, because path=%s not exist.", disk.c_str(),
                 recordDir.c_str());
        return DRAVO_CHECK_UNFORMATTED;
    }

    const std::string descPath = recordDir + "/" DRAVO_ALLOC_FILE;
    ALLOC_HEADER header{};
    uint32_t readLen = 0;
    uint64_t descSize = UINT64_MAX;
    {
        ScopedFile desc;
        if (!desc.open(descPath.c_str(), ZUL_READ, 0)) {
            LOG_WARN("<%s [%d] %s>,Leave DRAVO_CheckDisk half baked diskpath=%s, ZUL_OpenFile path=%s failed, errno=%d.",
                     disk.c_str(), descPath.c_str(), int(ZUL_GetSystemLastError()));
            return DRAVO_CHECK_HALF_BAKED;
        }
        if (ZUL_ReadFile(desc.get(), &header, sizeof(header), &readLen) != 0) {
            LOG_WARN("<%s [%d] %s>,Leave DRAVO_CheckDisk half baked diskpath=%s, ZUL_ReadFile Failed path=%s, "
                     "ZUL_GetSystemLastError=%u.",
                     disk.c_str(), descPath.c_str(), ZUL_GetSystemLastError());
            return DRAVO_CHECK_HALF_BAKED;
        }
        descSize = desc.size();
    }
    if (readLen < sizeof(header)) header.uPackageCount = 0;  // what was read is not a header

    const bool headerBad =
        readLen < sizeof(header) || header.uPackageCount == 0 || header.uPackageCount > MAX_FORMAT_PACKAGES;
    if (headerBad) {
        LOG_WARN("<%s [%d] %s>,DRAVO_CheckDisk diskpath=%s wrong, read_len=%u != sizeof(ALLOC_HEADER)=%u, or "
                 "uPackageCount=%u, ( =0 or >100, error)",
                 disk.c_str(), readLen, unsigned(sizeof(header)), header.uPackageCount);
    }
    const uint64_t expectedSize = alloc_file_size(header.uPackageCount);
    if (descSize == UINT64_MAX || descSize != expectedSize) {
        LOG_WARN("<%s [%d] %s>,DRAVO_CheckDisk diskpath=%s wrong, size=%u, != "
                 "(sizeof(ALLOC_HEADER)+sizeof(PACKAGE_INFO)* header.uPackageCount)=%u",
                 disk.c_str(), unsigned(descSize), unsigned(expectedSize));
        return DRAVO_CHECK_HALF_BAKED;
    }
    if (headerBad) {
        LOG_WARN("<%s [%d] %s>,Leave DRAVO_CheckDisk half baked diskpath=%s, check_result=-1 fail", disk.c_str());
        return DRAVO_CHECK_HALF_BAKED;
    }

    for (uint32_t i = 0; i < header.uPackageCount; ++i) {
        const std::string dir = package_dir_in_root(recordDir, i);
        if (!plat_is_dir(dir.c_str())) {
            LOG_ERROR("<%s [%d] %s>,Leave DRAVO_CheckDisk half baked diskpath=%s, Failed package_dir=%s not exist.",
                      disk.c_str(), dir.c_str());
            return DRAVO_CHECK_HALF_BAKED;
        }
        if (!VerifyFile(dir)) {
            if (!tree_writable(dir))
                LOG_ERROR("<%s [%d] %s>,Leave DRAVO_CheckDisk half baked diskpath=%s, the record tree is not writable: "
                          "package_dir=%s refuses writes (read-only volume or no write permission).",
                          disk.c_str(), dir.c_str());
            LOG_ERROR("<%s [%d] %s>,Leave DRAVO_CheckDisk half baked diskpath=%s, Failed VerifyFile package_dir=%s "
                      "Error.",
                      disk.c_str(), dir.c_str());
            return DRAVO_CHECK_HALF_BAKED;
        }
    }

    const std::string probe = recordDir + "/" DRAVO_ACCESS_TEST_FILE;
    if (CheckWriteTestFile(probe) == 0) {
        LOG_TRACE("<%s [%d] %s>,Leave DRAVO_CheckDisk formatted, 11 windows diskpath=%s success", disk.c_str());
        return DRAVO_CHECK_FORMATTED;
    }
    // A write-protected exFAT volume refuses the probe until its volume flags are cleared.
    if (FixDiskProtectedByFAT64(disk[0]) == 0) {
        LOG_WARN("<%s [%d] %s>,Leave DRAVO_CheckDisk half baked 22 windows diskpath=%s, FixDiskProtectedByFAT64 Fail",
                 disk.c_str());
        return DRAVO_CHECK_HALF_BAKED;
    }
    if (CheckWriteTestFile(probe) == 0) {
        LOG_TRACE("<%s [%d] %s>,Leave DRAVO_CheckDisk formatted 22 windows after FixDiskProtectedByFAT64 diskpath=%s "
                  "success",
                  disk.c_str());
        return DRAVO_CHECK_FORMATTED;
    }
    LOG_WARN("<%s [%d] %s>,Leave DRAVO_CheckDisk half baked 22 windows after FixDiskProtectedByFAT64 diskpath=%s "
             "CheckWriteTestFile strTestFile=%s Failed",
             disk.c_str(), probe.c_str());
    LOG_ERROR("<%s [%d] %s>,DRAVO_CheckDisk diskpath=%s, the record tree is not writable: %s refuses writes "
              "(read-only volume or no write permission).",
              disk.c_str(), probe.c_str());
    return DRAVO_CHECK_HALF_BAKED;
}
