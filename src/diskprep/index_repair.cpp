#include "diskprep/index_repair.h"

#include <cerrno>
#include <memory>
#include <new>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_check.h"
#include "diskprep/scoped_file.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/path_util.h"

namespace {

constexpr uint32_t COPY_CHUNK = 1u << 20;
constexpr uint32_t TEMP_OPEN_FLAGS = ZUL_READ | ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC | ZUL_NOFOLLOW;

bool error_is_disk_full(uint32_t err) {
#ifdef _WIN32
    return err == 112 || err == 39;  // ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL
#else
    return err == ENOSPC || err == EDQUOT;
#endif
}

// Writes the sound copy's bytes over a damaged copy that already has the full size: the body
// first, the header last, then checks the result. False (nothing worse than before: the copy
// was damaged and its header still is) when the copy has another size, is a link, or a write
// fails.
bool restore_in_place(ScopedFile& in, const std::string& badPath, uint64_t size, uint32_t fileCount) {
    ScopedFile out;
    if (get_file_size(badPath) != size || !out.open(badPath.c_str(), ZUL_READ | ZUL_WRITE | ZUL_NOFOLLOW, 0))
        return false;
    FILE_IDX_HEADER header;
    uint32_t got = 0;
    bool ok = in.seek(0) && ZUL_ReadFile(in.get(), &header, sizeof header, &got) == 0 && got == sizeof header &&
              out.seek(sizeof header) && copy_file_bytes(in, out, size - sizeof header) &&
              ZUL_FileFlush(out.get()) == 0 && out.seek(0) && out.write_all(&header, sizeof header) &&
              ZUL_FileFlush(out.get()) == 0;
    if (!ok) {
        LOG_ERROR("<%s [%d] %s>,restore index copy in place Fail, index_file=%s ZUL_GetSystemLastError=%u",
                  badPath.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    out.close();
    uint32_t n = 0;
    return VerifyPackIdx(badPath, &n) && n == fileCount;
}

// Replaces the copy at badPath by the bytes of the sound copy at goodPath.
bool restore_copy(const std::string& packageDir, const std::string& goodPath, const std::string& badPath,
                  bool badIsBackup, uint32_t fileCount) {
    const std::string temp = index_temp_path(packageDir, badIsBackup);
    ScopedFile in;
    if (!in.open(goodPath.c_str(), ZUL_READ, 0)) {
        LOG_ERROR("<%s [%d] %s>,restore index copy Fail, ZUL_OpenFile index_file=%s ZUL_GetSystemLastError=%u",
                  goodPath.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    const uint64_t size = index_file_size(fileCount);
    auto fill = [&](ScopedFile& out) { return copy_file_bytes(in, out, size); };
    // The copy must itself pass the check, with the same file count, before it replaces anything.
    auto accept = [&](const std::string& path) {
        uint32_t n = 0;
        return VerifyPackIdx(path, &n) && n == fileCount;
    };
    if (!replace_file_safely(badPath, temp, fill, accept)) {
        const uint32_t err = ZUL_GetSystemLastError();
        // Record volumes run full by design: the damaged copy already has its full size, so it
        // is written over where it lies.
        if (error_is_disk_full(err) && restore_in_place(in, badPath, size, fileCount)) {
            LOG_NOTICE("<%s [%d] %s>,restore index copy Success, index_file=%s restored in place from index_file=%s "
                       "(no room for a temporary copy)",
                       badPath.c_str(), goodPath.c_str());
            return true;
        }
        LOG_ERROR("<%s [%d] %s>,restore index copy Fail, index_file=%s from index_file=%s ZUL_GetSystemLastError=%u",
                  badPath.c_str(), goodPath.c_str(), err);
        ZUL_SetSystemLastError(err);
        return false;
    }
    LOG_NOTICE("<%s [%d] %s>,restore index copy Success, index_file=%s restored from index_file=%s",
               badPath.c_str(), goodPath.c_str());
    return true;
}

}  // namespace

std::string index_temp_path(const std::string& packageDir, bool backup) {
    return packageDir + (backup ? "/TmpIndex01.bin" : "/TmpIndex00.bin");
}

bool copy_file_bytes(ScopedFile& in, ScopedFile& out, uint64_t len) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[COPY_CHUNK]);
    if (!buf) return false;
    while (len > 0) {
        const uint32_t want = len < COPY_CHUNK ? uint32_t(len) : COPY_CHUNK;
        uint32_t got = 0;
        if (ZUL_ReadFile(in.get(), buf.get(), want, &got) != 0 || got != want) return false;
        if (!out.write_all(buf.get(), got)) return false;
        len -= got;
    }
    return true;
}

bool replace_file_safely(const std::string& target, const std::string& tempPath,
                         const std::function<bool(ScopedFile& out)>& fill,
                         const std::function<bool(const std::string& tempPath)>& accept) {
    bool ok = false;
    {
        ScopedFile out;
        if (out.open(tempPath.c_str(), TEMP_OPEN_FLAGS, 0)) {
            ok = fill(out) && ZUL_FileFlush(out.get()) == 0;
        }
    }
    if (ok && accept) ok = accept(tempPath);
    if (ok) ok = plat_replace_file(tempPath.c_str(), target.c_str());
    if (!ok) {
        const uint32_t err = ZUL_GetSystemLastError();
        ZUL_DeleteFile(tempPath.c_str());
        ZUL_SetSystemLastError(err);
    }
    return ok;
}

int repair_index_copies(const std::string& packageDir, uint32_t* fileCount) {
    if (fileCount) *fileCount = 0;
    const std::string path0 = index_file_path(packageDir, false);
    const std::string path1 = index_file_path(packageDir, true);
    uint32_t count0 = 0, count1 = 0;
    const bool ok0 = VerifyPackIdx(path0, &count0);
    const bool ok1 = VerifyPackIdx(path1, &count1);

    if (ok0 && ok1) {
        if (count0 != count1) {
            // Both whole, yet they describe different packages: neither can be trusted over the other.
            LOG_ERROR("<%s [%d] %s>,repair index copies Fail, package_dir=%s Idx file_count=%u != IdxBak "
                      "file_bak_count=%u, both whole",
                      packageDir.c_str(), count0, count1);
            return INDEX_COPIES_UNREPAIRABLE;
        }
        if (fileCount) *fileCount = count0;
        return 0;
    }
    if (!ok0 && !ok1) {
        LOG_ERROR("<%s [%d] %s>,repair index copies Fail VerifyPackIdx index_file=%s, index_file_bak=%s both Fail.",
                  path0.c_str(), path1.c_str());
        return INDEX_COPIES_UNREPAIRABLE;
    }
    const bool ok = ok0 ? restore_copy(packageDir, path0, path1, true, count0)
                        : restore_copy(packageDir, path1, path0, false, count1);
    if (!ok) {
        LOG_ERROR("<%s [%d] %s>,repair index copies Fail, index_file=%s is sound but index_file=%s could not be "
                  "restored from it, ZUL_GetSystemLastError=%u",
                  (ok0 ? path0 : path1).c_str(), (ok0 ? path1 : path0).c_str(), ZUL_GetSystemLastError());
        return INDEX_RESTORE_FAILED;
    }
    if (fileCount) *fileCount = ok0 ? count0 : count1;
    return 1;
}
