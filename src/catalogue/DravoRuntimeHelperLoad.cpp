// Catalogue load and unload: package discovery, index handles, index reading, the division of
// the record files among the session types and the formatted space per disk.
#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/aligned_read.h"
#include "platform/plat.h"
#include "platform/zullog.h"
#include "util/path_util.h"

namespace {

// Serves twice: as the length of the header read at offset 0, and as the file offset at which the
// records begin.
constexpr uint32_t HEADER_BYTES = sizeof(FILE_IDX_HEADER);

// At least two characters are always kept, so "D:/" becomes "D:" and "/mnt/d//" becomes "/mnt/d",
// while a lone "/" stays as it is. ReOpenIdxFile needs this so that a disk given with a trailing
// separator still matches the disk part of a package path.
std::string strip_trailing_separator(std::string d) {
    while (d.size() > 2 && (d.back() == '/' || d.back() == '\\')) d.pop_back();
    return d;
}

}  // namespace

// Rebuilds m_lsPackageList, which the open, read and format-space steps walk afterwards, so it has
// to run before them. An unreadable allocation file on one disk fails the whole call. The list may
// then already hold packages from earlier disks, so callers must go by the return value and not by
// the list.
ZUL_BOOL CDravoRuntimeHelper::GetAllPackageDir() {
    LOG_TRACE("<%s [%d] %s>,Enter GetAllPackageDir.");
    m_lsPackageList.clear();
    try {
        std::set<std::string> seen;
        for (const std::string& disk : m_stStoreServiceParam.diskPath) {
            std::string path = alloc_file_path(disk);
            ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ, 0);
            if (h == ZUL_INVALID_FILE) {
                LOG_ERROR(
                    "<%s [%d] %s>,GetAllPackageDir return FALSE ,Open AllocDes file path=%s Fail, "
                    "ZUL_GetSystemLastError=%u.",
                    path.c_str(), ZUL_GetSystemLastError());
                return ZUL_FALSE;
            }
            // Zeroed first, so that the error log below prints a defined package count even when
            // the read delivers nothing.
            ALLOC_HEADER header{};
            uint32_t done = 0;
            int rc = ZUL_ReadFile(h, &header, sizeof(header), &done);
            // Fetched before the close, since closing the file could replace the error code that
            // belongs to the read.
            uint32_t err = ZUL_GetSystemLastError();
            ZUL_CloseFile(h);
            // A header cut short is as unreadable as a failed read.
            if (rc != 0 || done != sizeof(header) || header.uPackageCount > MAX_PACKAGE_COUNT_LOAD) {
                LOG_ERROR(
                    "<%s [%d] %s>,GetAllPackageDir return FALSE, Read AllocDes file filepath=%s ALLOC_HEADER, Fail "
                    "stAllocHeader.uPackageCount=%u (if>999 Error), ZUL_GetSystemLastError=%u.",
                    path.c_str(), header.uPackageCount, err);
                return ZUL_FALSE;
            }
            for (uint32_t i = 0; i < header.uPackageCount; ++i) {
                std::string package = package_dir(disk, i);
                // A missing directory is only skipped. The packages with higher numbers are still
                // looked for, so one lost package does not take the rest of the disk out of use.
                if (!plat_is_dir(package.c_str())) {
                    LOG_WARN("<%s [%d] %s>,GetAllPackageDir Not Find Package path=%s, Maybe delete by mistake.",
                             package.c_str());
                    continue;
                }
                if (!seen.insert(package).second) {
                    // The same disk configured twice: its packages are loaded once.
                    LOG_WARN("<%s [%d] %s>,GetAllPackageDir Package path=%s listed twice, skip the repeat.",
                             package.c_str());
                    continue;
                }
                m_lsPackageList.push_back(package);
                LOG_DEBUG("<%s [%d] %s>,GetAllPackageDir Find Package path=%s, insert into package list.",
                          package.c_str());
            }
        }
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,GetAllPackageDir return FALSE, not enough memory.");
        return ZUL_FALSE;
    }
    LOG_TRACE("<%s [%d] %s>,Leave GetAllPackageDir success.");
    return ZUL_TRUE;
}

// Opens three handles per package: read and write on the index file, and write on its copy. Either
// all three end up in the maps or none do, because each failure path closes what was opened before
// it. The map entries are overwritten without closing the handles they held, so a package that is
// already open must go through ClosePackageHandles first. The reopen flag only selects the log
// text.
bool CDravoRuntimeHelper::OpenPackageHandles(const std::string& package, bool reopen, uint32_t sector) {
    std::string idxPath = index_file_path(package, false);
    std::string copyPath = index_file_path(package, true);
    ZUL_FILE hRead = ZUL_OpenFile(idxPath.c_str(), ZUL_READ, 0);
    if (hRead == ZUL_INVALID_FILE) {
        if (reopen)
            LOG_ERROR(
                "<%s [%d] %s>,ReOpenIdxFile return ZUL_FALSE, open idxFilePath=%s Fail, mode ZUL_READ Fail, "
                "ZUL_GetSystemLastError=%u.",
                idxPath.c_str(), ZUL_GetSystemLastError());
        else
            LOG_ERROR(
                "<%s [%d] %s>,OpenIdxFile return ZUL_FALSE, open idxFilePath filepath=%s, mode ZUL_READ Fail, "
                "ZUL_GetSystemLastError=%u.",
                idxPath.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    ZUL_FILE hWrite = ZUL_OpenFile(idxPath.c_str(), ZUL_WRITE, 0);
    if (hWrite == ZUL_INVALID_FILE) {
        if (reopen)
            LOG_ERROR(
                "<%s [%d] %s>,ReOpenIdxFile return ZUL_FALSE, open idxFilePath=%s Fail, mode ZUL_WRITE Fail, "
                "ZUL_GetSystemLastError=%u.",
                idxPath.c_str(), ZUL_GetSystemLastError());
        else
            LOG_ERROR(
                "<%s [%d] %s>,OpenIdxFile return ZUL_FALSE, open idxFilePath filepath=%s, mode ZUL_WRITE Fail, "
                "ZUL_GetSystemLastError=%u.",
                idxPath.c_str(), ZUL_GetSystemLastError());
        ZUL_CloseFile(hRead);
        return false;
    }
    ZUL_FILE hCopy = ZUL_OpenFile(copyPath.c_str(), ZUL_WRITE, 0);
    if (hCopy == ZUL_INVALID_FILE) {
        if (reopen)
            LOG_ERROR(
                "<%s [%d] %s>,ReOpenIdxFile return ZUL_FALSE, open idxFilePathCopy=%s Fail mode ZUL_WRITE Fail, "
                "ZUL_GetSystemLastError=%u.",
                copyPath.c_str(), ZUL_GetSystemLastError());
        else
            LOG_ERROR(
                "<%s [%d] %s>,OpenIdxFile return ZUL_FALSE open idxFilePathCopy filepath=%s, mode ZUL_WRITE Fail, "
                "ZUL_GetSystemLastError=%u.",
                copyPath.c_str(), ZUL_GetSystemLastError());
        ZUL_CloseFile(hWrite);
        ZUL_CloseFile(hRead);
        return false;
    }
    try {
        // Zero means "not known yet". ReOpenIdxFile always passes 0 and so refreshes the size from
        // the volume, while OpenIdxFile passes the value it has cached for the disk.
        if (sector == 0) sector = get_sector_size(package);
        m_mPackToIdxRead[package] = hRead;
        m_mPackToIdxWrite[package] = hWrite;
        m_mPackToIdxRefWrite[package] = hCopy;
        // The stored value is an atomic, which can be neither copied nor moved. A new entry is
        // therefore built in place from the key and the number, and an existing one is updated
        // through store().
        auto it = m_mPackToSectorSize.find(package);
        if (it == m_mPackToSectorSize.end())
            m_mPackToSectorSize.emplace(std::piecewise_construct, std::forward_as_tuple(package),
                                        std::forward_as_tuple(sector));
        else
            it->second.store(sector, std::memory_order_relaxed);
    } catch (const std::bad_alloc&) {
        // The entries are removed before the handles are closed, so that no map keeps a closed
        // handle. Erasing a key that was not inserted yet does nothing, so this works wherever the
        // exception came from.
        m_mPackToIdxRead.erase(package);
        m_mPackToIdxWrite.erase(package);
        m_mPackToIdxRefWrite.erase(package);
        ZUL_CloseFile(hCopy);
        ZUL_CloseFile(hWrite);
        ZUL_CloseFile(hRead);
        LOG_ERROR("<%s [%d] %s>,open handles of package=%s Fail, not enough memory.", package.c_str());
        return false;
    }
    return true;
}

// Closes and forgets the three handles of one package. A map without an entry is passed over, so
// the call can be repeated or used after a partial open. It takes no lock itself; CloseIdxFile and
// ReOpenIdxFile hold both handle locks around it.
void CDravoRuntimeHelper::ClosePackageHandles(const std::string& package, bool reopen) {
    auto closeOne = [&](std::map<std::string, ZUL_FILE>& m, int which) {
        auto it = m.find(package);
        if (it == m.end()) return;
        // An entry holding the invalid value is logged and not passed to the close call, but it is
        // still erased below.
        if (it->second == ZUL_INVALID_FILE) {
            void* h = it->second;
            if (which == 0) {
                if (reopen)
                    LOG_ERROR(
                        "<%s [%d] %s>,ReOpenIdxFile exception m_mPackToIdxRead packagepath=%s hFile=%p is -1(mean "
                        "ZUL_INVALID_FILE).",
                        package.c_str(), h);
                else
                    LOG_ERROR(
                        "<%s [%d] %s>,CloseIdxFile exception m_mPackToIdxRead packagepath=%s,hFile=%p is -1(mean "
                        "ZUL_INVALID_FILE).",
                        package.c_str(), h);
            } else if (which == 1) {
                if (reopen)
                    LOG_ERROR(
                        "<%s [%d] %s>,ReOpenIdxFile exception m_mPackToIdxWrite packagepath=%s hFile=%p is -1(mean "
                        "ZUL_INVALID_FILE).",
                        package.c_str(), h);
                else
                    LOG_ERROR(
                        "<%s [%d] %s>,CloseIdxFile exception m_mPackToIdxWrite packagepath=%s hFile=%p is -1(mean "
                        "ZUL_INVALID_FILE).",
                        package.c_str(), h);
            } else {
                if (reopen)
                    LOG_ERROR(
                        "<%s [%d] %s>,ReOpenIdxFile exception m_mPackToIdxRefWrite packagepath=%s hFile=%p is "
                        "-1(mean ZUL_INVALID_FILE).",
                        package.c_str(), h);
                else
                    LOG_ERROR(
                        "<%s [%d] %s>,CloseIdxFile exception m_mPackToIdxRefWrite packagepath=%s hFile=%p is -1(mean "
                        "ZUL_INVALID_FILE).",
                        package.c_str(), h);
            }
        } else {
            ZUL_CloseFile(it->second);
        }
        m.erase(it);
    };
    closeOne(m_mPackToIdxRead, 0);
    closeOne(m_mPackToIdxWrite, 1);
    closeOne(m_mPackToIdxRefWrite, 2);
}

// Opens the handles of every listed package, or of none: at the first failure CloseIdxFile closes
// those opened so far. CloseIdxFile takes both handle locks, while this method takes neither.
ZUL_BOOL CDravoRuntimeHelper::OpenIdxFile() {
    LOG_TRACE("<%s [%d] %s>,Enter OpenIdxFile.");
    std::map<std::string, uint32_t> sectorOfDisk;  // one volume query per disk
    for (const std::string& package : m_lsPackageList) {
        uint32_t sector = 0;
        try {
            std::string disk = disk_of_package_path(package);
            auto it = sectorOfDisk.find(disk);
            // Two packages on the same disk cause one query here; the second finds the number in
            // the map. If the query gave 0, OpenPackageHandles asks again for each package.
            if (it == sectorOfDisk.end()) it = sectorOfDisk.emplace(disk, get_sector_size(package)).first;
            sector = it->second;
        } catch (const std::bad_alloc&) {
            // Running out of memory for the cache is not fatal at this point, because the size can
            // still be asked for directly.
            sector = get_sector_size(package);
        }
        if (!OpenPackageHandles(package, false, sector)) {
            CloseIdxFile();
            return ZUL_FALSE;
        }
    }
    LOG_TRACE("<%s [%d] %s>,Leave OpenIdxFile success");
    return ZUL_TRUE;
}

// Common failure exit of ReadIdxInfo. Both maps are emptied together, so a failed load leaves no
// package with an index but no lock, and no half of the packages loaded. It returns ZUL_FALSE so
// that callers can return its result directly.
ZUL_BOOL CDravoRuntimeHelper::FailReadIdxInfo() {
    LOG_ERROR("<%s [%d] %s>,Leave ReadIdxInfo Fail, return ZUL_FALSE");
    m_mPackageToIdx.clear();
    m_mPackageToLock.clear();
    return ZUL_FALSE;
}

ZUL_BOOL CDravoRuntimeHelper::ReadIdxInfo() {
    LOG_TRACE("<%s [%d] %s>,Enter ReadIdxInfo.");
    m_mPackageToIdx.clear();
    m_mPackageToLock.clear();
    PageBuffer headerWindow;  // shared by the header reads of all packages
    try {
        for (const std::string& package : m_lsPackageList) {
            const char* pkg = package.c_str();
            std::unique_ptr<FILEIDX> idx(new (std::nothrow) FILEIDX);
            if (!idx) {
                LOG_ERROR(
                    "<%s [%d] %s>,ReadIdxInfo Fail, packagepath=%s, return ZUL_FALSE new FILEIDX return NULL, "
                    "ZUL_GetSystemLastError=%u.",
                    pkg, ZUL_GetSystemLastError());
                return FailReadIdxInfo();
            }
            auto hit = m_mPackToIdxRead.find(package);
            ZUL_FILE h = hit == m_mPackToIdxRead.end() ? ZUL_INVALID_FILE : hit->second;
            int64_t pos = -1;
            if (h == ZUL_INVALID_FILE || ZUL_FileSeek(h, 0, 0, &pos) != 0 || pos != 0) {
                LOG_ERROR(
                    "<%s [%d] %s>,ReadIdxInfo return ZUL_FALSE, packageIdxpath=%s ZUL_FileSeek Fail, "
                    "ZUL_GetSystemLastError=%u.",
                    pkg, ZUL_GetSystemLastError());
                return FailReadIdxInfo();
            }
            uint32_t s = GetPackageSectorSize(package);
            if (s == 0) {
                LOG_ERROR(
                    "<%s [%d] %s>,ReadIdxInfo return ZUL_FALSE, packageIdxpath=%s GetPackageSectorSize return 0(cannot "
                    "be 0), ZUL_GetSystemLastError=%u.",
                    pkg, ZUL_GetSystemLastError());
                return FailReadIdxInfo();
            }

            ALIGNED_READ_RESULT rr = read_aligned(h, 0, HEADER_BYTES, s, &idx->header, nullptr, &headerWindow);
            if (rr == ALIGNED_READ_ALLOC_FAIL || rr == ALIGNED_READ_TOO_LARGE) {
                LOG_ERROR(
                    "<%s [%d] %s>,ReadIdxInfo return ZUL_FALSE, packageIdxpath=%s ZUL_AlignedMalloc headerBufferSize "
                    "return NULL not enough memory, ZUL_GetSystemLastError=%u.",
                    pkg, ZUL_GetSystemLastError());
                return FailReadIdxInfo();
            }
            if (rr != ALIGNED_READ_OK) {
                LOG_ERROR(
                    "<%s [%d] %s>,ReadIdxInfo return ZUL_FALSE, packageIdxpath=%s ZUL_ReadFile Fail, "
                    "ZUL_GetSystemLastError=%u.",
                    pkg, ZUL_GetSystemLastError());
                return FailReadIdxInfo();
            }

            // The record count decides every allocation below, so it must agree with the size of
            // the file it came from.
            const uint32_t avFiles = idx->header.avFiles;
            ZUL_FILE_STAT st{};
            if (ZUL_FileStat(h, &st) != 0 || st.size != index_file_size(avFiles)) {
                LOG_ERROR(
                    "<%s [%d] %s>,ReadIdxInfo return ZUL_FALSE, packageIdxpath=%s avFiles=%u does not fit the index "
                    "file size=%llu (should be %llu), ZUL_GetSystemLastError=%u.",
                    pkg, avFiles, (unsigned long long)st.size, (unsigned long long)index_file_size(avFiles),
                    ZUL_GetSystemLastError());
                return FailReadIdxInfo();
            }

            const uint64_t recordBytes = uint64_t(avFiles) * sizeof(FILE_IDX_RECORD);
            ALIGNED_WINDOW win;
            if (recordBytes > 0xFFFFFFFFull || !aligned_window(HEADER_BYTES, uint32_t(recordBytes), s, &win)) {
                LOG_ERROR(
                    "<%s [%d] %s>,ReadIdxInfo return ZUL_FALSE, packageIdxpath=%s ZUL_AlignedMalloc fileIdxBufferSize "
                    "return NULL(not enough memory), ZUL_GetSystemLastError=%u.",
                    pkg, ZUL_GetSystemLastError());
                return FailReadIdxInfo();
            }
            // The record window is read straight into the memory that keeps the records.
            if (!idx->recordWindow.allocate(std::max<uint32_t>(win.length, 1))) {
                LOG_ERROR(
                    "<%s [%d] %s>,ReadIdxInfo return ZUL_FALSE packageIdxpath=%s by new FILE_IDX_RECORD return "
                    "NULL(not enough memory), ZUL_GetSystemLastError=%u.",
                    pkg, ZUL_GetSystemLastError());
                return FailReadIdxInfo();
            }
            idx->records = reinterpret_cast<FILE_IDX_RECORD*>(idx->recordWindow.get() + win.head);
            idx->inUse.reset(new (std::nothrow) ZUL_BOOL[avFiles ? avFiles : 1]());
            idx->changes.reset(new (std::nothrow) std::list<RECORD_CHANGE_REF>[avFiles ? avFiles : 1]);
            if (!idx->inUse || !idx->changes) {
                LOG_ERROR(
                    "<%s [%d] %s>,ReadIdxInfo return ZUL_FALSE packageIdxpath=%s by new ZUL_BOOL return NULL(not "
                    "enough memory), ZUL_GetSystemLastError=%u.",
                    pkg, ZUL_GetSystemLastError());
                return FailReadIdxInfo();
            }
            rr = read_window(h, win, uint32_t(recordBytes), idx->recordWindow.get());
            if (rr == ALIGNED_READ_SEEK_FAIL) {
                LOG_ERROR(
                    "<%s [%d] %s>,ReadIdxInfo return ZUL_FALSE packageIdxpath=%s by ZUL_FileSeek Fail, "
                    "ZUL_GetSystemLastError=%u.",
                    pkg, ZUL_GetSystemLastError());
                return FailReadIdxInfo();
            }
            if (rr != ALIGNED_READ_OK) {
                LOG_ERROR(
                    "<%s [%d] %s>,ReadIdxInfo return ZUL_FALSE, packageIdxpath=%s ZUL_ReadFile Fail, "
                    "ZUL_GetSystemLastError=%u.",
                    pkg, ZUL_GetSystemLastError());
                return FailReadIdxInfo();
            }
            idx->fileCount = avFiles;
            idx->writeHeader = idx->header;

            std::unique_ptr<InstanceLockBase> lock(new (std::nothrow) InstanceLockBase);
            if (!lock) {
                LOG_ERROR(
                    "<%s [%d] %s>,ReadIdxInfo return ZUL_FALSE packageIdxpath=%s by new InstanceLockBase return "
                    "NULL(not enough memory), ZUL_GetSystemLastError=%u.",
                    pkg, ZUL_GetSystemLastError());
                return FailReadIdxInfo();
            }
            m_mPackageToIdx[package] = std::move(idx);
            m_mPackageToLock[package] = std::move(lock);
        }
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,ReadIdxInfo return ZUL_FALSE, not enough memory.");
        return FailReadIdxInfo();
    }
    LOG_TRACE("<%s [%d] %s>,Leave ReadIdxInfo Success return ZUL_TRUE");
    return ZUL_TRUE;
}

// Assigns a session type to the loaded records in three steps: sort the files by the data they
// hold, compute a target count per type, then move files between the types through a free pool.
// dataSessionType tells what a file holds now, sessionType which type may use it. Only the records
// in memory change; nothing is written to disk here. ReadIdxInfo must have run before.
ZUL_BOOL CDravoRuntimeHelper::DivideStoreSpace() {
    struct FileRef {
        // Borrowed pointers to a map key and to a record, valid only while m_mPackageToIdx is left
        // unchanged, as it is throughout this method.
        const std::string* package;
        FILE_IDX_RECORD* record;
    };
    // A list whose front is taken by advancing an index.
    struct FileList {
        std::vector<FileRef> refs;
        // Entries before head have been given away but stay in the vector, so taking one costs no
        // shifting. Loops over refs must therefore start at head. take_front does not test for an
        // empty list; its callers do.
        size_t head = 0;
        size_t size() const { return refs.size() - head; }
        bool empty() const { return size() == 0; }
        FileRef take_front() { return refs[head++]; }
    };
    try {
        // Session types with a share, ascending.
        std::vector<std::pair<uint32_t, uint32_t>> quota;  // (type, rate)
        for (auto& kv : m_stStoreServiceParam.mapSpaceQuoteRate)
            if (kv.second != 0) quota.emplace_back(kv.first, kv.second);
        // Kept parallel to quota: suffix[t], lists[t] and target[t] all belong to quota[t].
        std::vector<std::string> suffix;
        for (auto& q : quota) suffix.push_back(session_type_suffix(q.first));
        std::vector<FileList> lists(quota.size());
        FileList freeList;
        // Stays -1 when video has no share; files holding video then go to the free pool.
        int videoIndex = -1;
        for (size_t i = 0; i < quota.size(); ++i)
            if (quota[i].first == SESSION_TYPE_VIDEO) videoIndex = int(i);

        for (auto& kv : m_mPackageToIdx) {
            FILEIDX* idx = kv.second.get();
            for (uint32_t j = 0; j < idx->avFiles(); ++j) {
                FILE_IDX_RECORD& r = idx->records[j];
                // Bounded by the field size, because an id that fills the whole field has no
                // terminating zero.
                size_t len = strnlen(r.cameraId, sizeof(r.cameraId));
                FileRef ref{&kv.first, &r};
                // An empty camera id marks a file without data, which any type can take.
                if (len == 0) {
                    r.dataSessionType = 0;
                    freeList.refs.push_back(ref);
                } else if (len >= 4 && r.cameraId[len - 4] == '_') {
                    // The suffix is the last four characters including the underscore. For
                    // "cam1_abc" the length is 8, position 4 holds '_', and "_abc" is compared.
                    const char* tail = r.cameraId + len - 4;
                    size_t t = 0;
                    while (t < quota.size() && std::memcmp(suffix[t].data(), tail, 4) != 0) ++t;
                    if (t < quota.size()) {
                        r.dataSessionType = uint8_t(quota[t].first);
                        lists[t].refs.push_back(ref);
                    } else {
                        // The id ends like a typed one, but no type with a share has this suffix,
                        // so the file is treated as free and can be given to another type.
                        r.dataSessionType = 0;
                        freeList.refs.push_back(ref);
                    }
                } else {
                    // An id without such a suffix counts as video. The data type is recorded even
                    // if video has no share and the file itself goes to the pool.
                    r.dataSessionType = SESSION_TYPE_VIDEO;
                    if (videoIndex >= 0)
                        lists[size_t(videoIndex)].refs.push_back(ref);
                    else
                        freeList.refs.push_back(ref);
                }
            }
        }

        uint64_t total = freeList.size();
        for (auto& l : lists) total += l.size();
        std::vector<uint64_t> target(quota.size(), 0);
        uint64_t assigned = 0;
        for (size_t t = 0; t < quota.size(); ++t) {
            if (t + 1 < quota.size()) {
                // The rate is a percentage and the division rounds down. With 7 files and two
                // types at 50 each, the first gets 50 * 7 / 100 = 3.
                target[t] = uint64_t(quota[t].second) * total / 100;
                assigned += target[t];
            } else {
                // The last type takes the remainder, 4 in that example, so rounding leaves no file
                // over. The comparison prevents an unsigned wrap when the rates exceed 100: with
                // 10 files and rates 70, 60 and 10, 13 are already assigned and the last target is
                // 0.
                target[t] = total >= assigned ? total - assigned : 0;
            }
        }
        // Surplus files go from the front of their list to the back of the pool; lists short
        // of their target then take from the front of the pool.
        for (size_t t = 0; t < quota.size(); ++t)
            while (lists[t].size() > target[t]) freeList.refs.push_back(lists[t].take_front());
        // All surpluses are released before any type takes files, so a later type can supply an
        // earlier one. Example with targets 3 and 7: the lists hold 5 and 1 files and the pool 4.
        // The first list gives up 2, the pool grows to 6, and the second list takes all 6 to reach
        // 7. Files free from the start are used before the released ones, which still hold data of
        // another type. The test for an empty pool matters when the targets add up to more than
        // the total.
        for (size_t t = 0; t < quota.size(); ++t)
            while (lists[t].size() < target[t] && !freeList.empty()) lists[t].refs.push_back(freeList.take_front());
        for (size_t t = 0; t < quota.size(); ++t)
            for (size_t i = lists[t].head; i < lists[t].refs.size(); ++i) {
                // Sets the final owner. dataSessionType is left alone, so a file that changed
                // hands still shows which type its present data belongs to.
                FileRef& ref = lists[t].refs[i];
                ref.record->sessionType = uint8_t(quota[t].first);
                LOG_DEBUG("<%s [%d] %s>,The file sessionType=%d, file_path = %s/rxv%05d.mp4.", int(quota[t].first),
                          ref.package->c_str(), int(ref.record->fileNo));
            }
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,DivideStoreSpace Fail, not enough memory.");
        return ZUL_FALSE;
    }
    return ZUL_TRUE;
}

// Sums the formatted space per disk from the record counts, so ReadIdxInfo must have succeeded for
// every listed package. The result is built in a local table and moved in at the end; on failure
// the previous figures remain.
ZUL_BOOL CDravoRuntimeHelper::CalculateFormatSpace() {
    try {
        std::map<std::string, double> table;
        for (const std::string& package : m_lsPackageList) {
            // The list and the loaded indexes have to agree; a listed package without an index
            // fails the call instead of being counted as 0.
            FILEIDX* idx = FindFileIdx(package);
            if (!idx) {
                LOG_ERROR("<%s [%d] %s>, CalculateFormatSpace return ZUL_FALSE, Find partition=(%s) Fail, not in "
                          "m_mPackageToIdx.",
                          package.c_str());
                return ZUL_FALSE;
            }
            // Packages on the same disk add up: with 1000 and 500 files the disk gets 1500 * 256 =
            // 384000. A new key starts at 0.
            table[disk_of_package_path(package)] += double(idx->avFiles()) * 256.0;
        }
        // Recomputed from scratch so that a second load does not count a disk twice.
        m_mDiskFormatSpace = std::move(table);
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,CalculateFormatSpace return ZUL_FALSE, not enough memory.");
        return ZUL_FALSE;
    }
    return ZUL_TRUE;
}

// Closes the handles of all packages and leaves the loaded indexes, the package list and the
// sector sizes in place. It also serves as the rollback of OpenIdxFile, so it has to cope with
// packages that were never opened.
ZUL_BOOL CDravoRuntimeHelper::CloseIdxFile() {
    LOG_TRACE("<%s [%d] %s>,Enter CloseIdxFile.");
    // The write lock is taken before the read lock, as in ReOpenIdxFile. Keep this order in both,
    // since opposite orders could deadlock. Holding both keeps other holders of these locks from
    // using a handle while it is being closed.
    ZUL_Guard w(&m_oWriteHandleLock);
    ZUL_Guard r(&m_oReadHandleLock);
    for (const std::string& package : m_lsPackageList) ClosePackageHandles(package, false);
    // Anything not named by the list (none in normal use) is closed as well.
    std::set<std::string> rest;
    // The names are copied into a set first, because ClosePackageHandles erases entries from these
    // maps. Looping over a map directly, or passing its own key by reference, would leave an
    // invalid iterator or string.
    for (auto* m : {&m_mPackToIdxRead, &m_mPackToIdxWrite, &m_mPackToIdxRefWrite})
        for (auto& kv : *m) rest.insert(kv.first);
    for (const std::string& package : rest) ClosePackageHandles(package, false);
    m_mPackToIdxRead.clear();
    m_mPackToIdxWrite.clear();
    m_mPackToIdxRefWrite.clear();
    LOG_TRACE("<%s [%d] %s>,Leave CloseIdxFile success.");
    return ZUL_TRUE;
}

// Closes and reopens the index handles of the packages on one disk; the loaded indexes are not
// read again. A disk that matches no package changes nothing and still returns ZUL_TRUE. If an
// open fails, the method stops there: that package is left without handles, and the matching ones
// after it keep their old ones.
ZUL_BOOL CDravoRuntimeHelper::ReOpenIdxFile(const std::string& disk) {
    LOG_TRACE("<%s [%d] %s>,Enter ReOpenIdxFile disk=%s.", disk.c_str());
    // The argument is brought into one form before the loop, because the comparison with the disk
    // part of each package path is an exact string match.
    const std::string wanted = strip_trailing_separator(normalize_disk_text(disk));
    // Both locks are held over the whole loop, so whoever takes them never meets a package between
    // its close and its reopen.
    ZUL_Guard w(&m_oWriteHandleLock);
    ZUL_Guard r(&m_oReadHandleLock);
    for (const std::string& package : m_lsPackageList) {
        if (disk_of_package_path(package) != wanted) continue;
        ClosePackageHandles(package, true);
        // The 0 makes OpenPackageHandles query the sector size again and update the stored value.
        if (!OpenPackageHandles(package, true, 0)) return ZUL_FALSE;
    }
    LOG_TRACE("<%s [%d] %s>,Leave ReOpenIdxFile disk=%s, success.", disk.c_str());
    return ZUL_TRUE;
}

ZUL_BOOL CDravoRuntimeHelper::ReleaseTempParam() {
    LOG_TRACE("<%s [%d] %s>,Enter ReleaseTempParam.");
    // Every callback queued until now reaches the host before Release returns.
    m_oNotifier.Drain();
    m_mPackageToIdx.clear();
    m_mPackageToLock.clear();
    m_lsPackageList.clear();
    m_mPackToSectorSize.clear();
    LOG_TRACE("<%s [%d] %s>,Leave ReleaseTempParam.");
    return ZUL_TRUE;
}
