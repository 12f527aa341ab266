// Index maintenance: record updates in memory and in both index files, flushes, copies for
// readers, segment reads and the queries over all loaded records.
#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/aligned_read.h"
#include "platform/zullog.h"

namespace {

// Seek from the start and write exactly len bytes.
bool write_at(ZUL_FILE h, uint64_t offset, const void* buf, uint32_t len) {
    int64_t pos = -1;
    if (ZUL_FileSeek(h, int64_t(offset), 0, &pos) != 0 || pos != int64_t(offset)) return false;
    uint32_t done = 0;
    if (ZUL_WriteFile(h, buf, len, &done) != 0) return false;
    return done == len;  // a short write leaves the entry incomplete on disk
}

constexpr int64_t RANGE_GAP_SECONDS = 300;

// Camera ids are looked up by the view of a record's bytes, without a string per record.
struct CameraHash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>()(v); }
};

}  // namespace

void CDravoRuntimeHelper::MarkDiskError(const std::string& package, uint32_t kind) {
    std::string disk = disk_of_package_path(package);
    InsertDiskErrorInfo(make_disk_error_info(disk.c_str(), kind));
}

void CDravoRuntimeHelper::PublishHeader(const std::string& package, FILEIDX* idx, const FILE_IDX_HEADER& written) {
    InstanceLockGuard g(FindPackageLock(package));
    // Two writers may finish out of order; memory keeps the newest header.
    if (written.writeSeq > idx->header.writeSeq) idx->header = written;
}

ZUL_BOOL CDravoRuntimeHelper::WriteOneRecFileIdxToDisk(ZUL_FILE hIdxFile, FILE_IDX_HEADER* header, uint32_t fileNo,
                                                       const IDX_RECORD* record) {
    const IDX_BATCH_ITEM item{fileNo, record};
    return WriteRecFileIdxBatchToDisk(hIdxFile, header, &item, 1);
}

// One protected update of a copy for any number of records: the header goes out first with its
// sequence raised and its old checksum (the copy reads as torn from here on), then every record
// and its segments, then the sealed header. A cut anywhere in between leaves this copy torn and
// the other one whole, as for a single record.
ZUL_BOOL CDravoRuntimeHelper::WriteRecFileIdxBatchToDisk(ZUL_FILE hIdxFile, FILE_IDX_HEADER* header,
                                                         const IDX_BATCH_ITEM* items, size_t count) {
    void* hp = hIdxFile;
    if (!header || !items || count == 0) return ZUL_FALSE;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t fileNo = items[i].fileNo;
        const IDX_RECORD* record = items[i].record;
        if (!record || fileNo >= header->avFiles) {
            LOG_ERROR("<%s [%d] %s>,WriteOneRecFileIdxToDisk return ZUL_FALSE, hIdxFile=%p FileID=%d not in the index.",
                      hp, int(fileNo));
            return ZUL_FALSE;
        }
        if (record->fileRec.segRecNums > MAX_SEGMENTS_PER_FILE) {
            LOG_ERROR("<%s [%d] %s>,WriteOneRecFileIdxToDisk return ZUL_FALSE, hIdxFile=%p FileID=%d Seg=%u ( >256 ), Seg "
                      "Too Large.",
                      hp, int(fileNo), unsigned(record->fileRec.segRecNums));
            return ZUL_FALSE;
        }
    }
    header->writeSeq += 1;
    if (!write_at(hIdxFile, 0, header, sizeof(*header))) {
        LOG_ERROR(
            "<%s [%d] %s>,WriteOneRecFileIdxToDisk return ZUL_FALSE, by ZUL_WriteFile FILE_IDX_HEADER hIdxFile=%p "
            "FileID=%d Fail, ZUL_GetSystemLastError=%u.",
            hp, int(items[0].fileNo), ZUL_GetSystemLastError());
        return ZUL_FALSE;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint32_t fileNo = items[i].fileNo;
        const IDX_RECORD* record = items[i].record;
        if (!write_at(hIdxFile, file_record_offset(fileNo), &record->fileRec, sizeof(record->fileRec))) {
            LOG_ERROR(
                "<%s [%d] %s>,WriteOneRecFileIdxToDisk return ZUL_FALSE, by ZUL_WriteFile FILE_IDX_RECORD hIdxFile=%p "
                "FileID=%d Fail, ZUL_GetSystemLastError=%u.",
                hp, int(fileNo), ZUL_GetSystemLastError());
            return ZUL_FALSE;
        }
        const uint32_t segs = record->fileRec.segRecNums;
        if (segs > 0 && !write_at(hIdxFile, segment_block_offset(header->avFiles, fileNo), record->segRec,
                                  segs * uint32_t(sizeof(SEGMENT_IDX_RECORD)))) {
            LOG_ERROR(
                "<%s [%d] %s>,WriteOneRecFileIdxToDisk return ZUL_FALSE, bFlushAllSeg by ZUL_WriteFile "
                "SEGMENT_IDX_RECORD hIdxFile=%p FileID=%d Fail, ZUL_GetSystemLastError=%u.",
                hp, int(fileNo), ZUL_GetSystemLastError());
            return ZUL_FALSE;
        }
    }
    seal_file_idx_header(header);
    if (!write_at(hIdxFile, 0, header, sizeof(*header))) {
        LOG_ERROR(
            "<%s [%d] %s>,WriteOneRecFileIdxToDisk return ZUL_FALSE, by second write FILE_IDX_HEADER hIdxFile=%p "
            "FileID=%d Fail, ZUL_GetSystemLastError=%u.",
            hp, int(items[0].fileNo), ZUL_GetSystemLastError());
        return ZUL_FALSE;
    }
    return ZUL_TRUE;
}

bool CDravoRuntimeHelper::FlushOneIdxFile(ZUL_FILE h, const char* package, const char* name) {
    if (ZUL_FileFlush(h) == 0) return true;
    LOG_ERROR("<%s [%d] %s>,FlushOneIdxFile szPackage=%s %s ZUL_FileFlush Fail, ZUL_GetSystemLastError=%u.", package,
              name, ZUL_GetSystemLastError());
    return false;
}

ZUL_BOOL CDravoRuntimeHelper::UpdateOneRecFileIdx(const std::string& package, uint32_t fileNo,
                                                  const IDX_RECORD* record, ZUL_BOOL writeToDisk) {
    const IDX_BATCH_ITEM item{fileNo, record};
    if (writeToDisk) return UpdateRecFileIdxBatch(package, &item, 1);
    const char* pkg = package.c_str();
    FILEIDX* idx = FindFileIdx(package);
    if (!idx) {
        LOG_ERROR("<%s [%d] %s>,UpdateOneRecFileIdx Fail, m_mPackageToIdx not find szPackage=%s.", pkg);
        ReportError(DRAVO_DISK_FILE_ERROR, DRAVO_ERR_INDEX_FAILED, pkg);
        return ZUL_FALSE;
    }
    if (!IdxRecordAcceptable(pkg, idx, item)) return ZUL_FALSE;
    auto lit = m_mPackageToLock.find(package);
    if (lit == m_mPackageToLock.end()) {
        LOG_ERROR(
            "<%s [%d] %s>,UpdateOneRecFileIdx Fail, szPackage=%s fileID=%d return ZUL_FALSE PackageLock not exist "
            "in m_mPackageToLock.",
            pkg, int(fileNo));
        return ZUL_FALSE;
    }
    if (!lit->second) {
        LOG_ERROR("<%s [%d] %s>,UpdateOneRecFileIdx Fail, szPackage=%s fileID=%d return ZUL_FALSE PackageLock==NULL.",
                  pkg, int(fileNo));
        return ZUL_FALSE;
    }
    InstanceLockGuard g(lit->second.get());
    std::memcpy(&idx->records[fileNo], &record->fileRec, sizeof(FILE_IDX_RECORD));
    return ZUL_TRUE;
}

bool CDravoRuntimeHelper::IdxRecordAcceptable(const char* pkg, FILEIDX* idx, const IDX_BATCH_ITEM& item) {
    const IDX_RECORD* record = item.record;
    const int segs = record ? int(record->fileRec.segRecNums) : 0;
    // A record without segments is accepted only as an unused file (one handed back empty).
    const bool emptyUnused = record && segs == 0 && record->fileRec.fileStatus == FILE_STATUS_UNUSED;
    if (!record || item.fileNo >= idx->avFiles() || (segs < 1 && !emptyUnused) || segs > int(MAX_SEGMENTS_PER_FILE)) {
        LOG_ERROR(
            "<%s [%d] %s>,UpdateOneRecFileIdx Fail, fileID=%d not in szPackage=%s, or FileIdx.segRecNums=%d ( >256 or "
            "<1 ) ERROR.",
            int(item.fileNo), pkg, segs);
        return false;
    }
    return true;
}

ZUL_BOOL CDravoRuntimeHelper::UpdateRecFileIdxBatch(const std::string& package, const IDX_BATCH_ITEM* items,
                                                    size_t count, bool* itemOk) {
    const uint64_t t0 = ZUL_GetTimeTick();
    const char* pkg = package.c_str();
    if (itemOk)
        for (size_t i = 0; i < count; ++i) itemOk[i] = false;
    FILEIDX* idx = FindFileIdx(package);
    if (!idx) {
        LOG_ERROR("<%s [%d] %s>,UpdateOneRecFileIdx Fail, m_mPackageToIdx not find szPackage=%s.", pkg);
        ReportError(DRAVO_DISK_FILE_ERROR, DRAVO_ERR_INDEX_FAILED, pkg);
        return ZUL_FALSE;
    }
    if (!items || count == 0) return ZUL_FALSE;
    // Refused entries are moved out of the way; the others keep their order.
    std::vector<IDX_BATCH_ITEM> accepted;
    std::vector<size_t> from;
    try {
        accepted.reserve(count);
        from.reserve(count);
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,UpdateOneRecFileIdx Fail, szPackage=%s, not enough memory for %d entries.", pkg,
                  int(count));
        return ZUL_FALSE;
    }
    for (size_t i = 0; i < count; ++i)
        if (IdxRecordAcceptable(pkg, idx, items[i])) {
            accepted.push_back(items[i]);
            from.push_back(i);
        }
    if (accepted.empty()) return ZUL_FALSE;
    const bool allAccepted = accepted.size() == count;
    items = accepted.data();
    count = accepted.size();
    const int fileNo = int(items[count - 1].fileNo);

    ZUL_Guard w(&m_oWriteHandleLock);
    auto h0 = m_mPackToIdxWrite.find(package);
    auto h1 = m_mPackToIdxRefWrite.find(package);
    // The copies never tear together: the second is touched only once the first is on the
    // device, and is itself flushed before this returns, so that the next update's first
    // copy starts with a whole second copy behind it.
    bool ok0 = h0 != m_mPackToIdxWrite.end() && h0->second != ZUL_INVALID_FILE &&
               WriteRecFileIdxBatchToDisk(h0->second, &idx->writeHeader, items, count) &&
               FlushOneIdxFile(h0->second, pkg, "Index00.bin");
    uint32_t err = ZUL_GetSystemLastError();
    bool ok1 = ok0 && h1 != m_mPackToIdxRefWrite.end() && h1->second != ZUL_INVALID_FILE &&
               WriteRecFileIdxBatchToDisk(h1->second, &idx->writeHeader, items, count) &&
               FlushOneIdxFile(h1->second, pkg, "Index01.bin");
    if (ok0) err = ZUL_GetSystemLastError();
    const FILE_IDX_HEADER written = idx->writeHeader;
    w.Release();
    PublishHeader(package, idx, written);
    if (!ok1) {
        // The error callback runs without any catalogue lock held, so that it may call back.
        MarkDiskError(package, DISK_ERR_WRITE);
        if (!ok0)
            LOG_ERROR(
                "<%s [%d] %s>,UpdateOneRecFileIdx Fail, szPackage=%s fileID=%d Index00.bin return ZUL_FALSE, "
                "ZUL_GetSystemLastError=%u.",
                pkg, fileNo, err);
        else
            LOG_ERROR(
                "<%s [%d] %s>,UpdateOneRecFileIdx Fail, szPackage=%s fileID=%d Index01.bin return ZUL_FALSE, "
                "ZUL_GetSystemLastError=%u.",
                pkg, fileNo, err);
        ReportError(DRAVO_DISK_FILE_ERROR, DRAVO_ERR_INDEX_FAILED, pkg);
        return ZUL_FALSE;
    }

    const uint64_t elapsed = ZUL_GetTimeTick() - t0;
    if (elapsed > 1000)
        LOG_NOTICE(
            "<%s [%d] %s>,UpdateOneRecFileIdx szPackage=%s fileID=%d Cost Time=%d seconds, more than 1 second, a "
            "little Long.",
            pkg, fileNo, int(elapsed / 1000));
    if (itemOk)
        for (size_t i : from) itemOk[i] = true;
    return allAccepted ? ZUL_TRUE : ZUL_FALSE;
}

bool CDravoRuntimeHelper::GetOneRecFileIdx(const std::string& package, uint32_t fileNo, FILE_IDX_RECORD* out,
                                           bool* inUse) {
    FILEIDX* idx = FindFileIdx(package);
    InstanceLockBase* lock = FindPackageLock(package);
    if (!idx || !lock || fileNo >= idx->avFiles()) return false;
    InstanceLockGuard g(lock);
    *out = idx->records[fileNo];
    if (inUse) *inUse = idx->inUse && idx->inUse[fileNo];
    return true;
}

ZUL_BOOL CDravoRuntimeHelper::FlushIdxFile() {
    LOG_TRACE("<%s [%d] %s>,Enter FlushIdxFile.");
    bool allFlushed = true;
    ZUL_Guard w(&m_oWriteHandleLock);
    for (const std::string& package : m_lsPackageList) {
        const char* pkg = package.c_str();
        LOG_DEBUG("<%s [%d] %s>,Begin FlushIdx packageIdxpath=%s ...", pkg);
        for (auto* m : {&m_mPackToIdxWrite, &m_mPackToIdxRefWrite}) {
            auto it = m->find(package);
            if (it == m->end() || it->second == ZUL_INVALID_FILE) continue;
            if (ZUL_FileFlush(it->second) != 0) {
                // The index writes of this package are not known to be durable.
                LOG_ERROR("<%s [%d] %s>,FlushIdx packageIdxpath=%s ZUL_FileFlush Fail, ZUL_GetSystemLastError=%u.",
                          pkg, ZUL_GetSystemLastError());
                allFlushed = false;
            }
        }
        LOG_DEBUG("<%s [%d] %s>,End FlushIdx packageIdxpath=%s.", pkg);
    }
    w.Release();
    if (!allFlushed) {
        LOG_ERROR("<%s [%d] %s>,Leave FlushIdxFile Fail, some index file not flushed.");
        return ZUL_FALSE;
    }
    LOG_TRACE("<%s [%d] %s>,Leave FlushIdxFile success.");
    return ZUL_TRUE;
}

FILEIDXTMPCOPY* CDravoRuntimeHelper::GetPackageIdxInfoCopy(const std::string& package) {
    const char* pkg = package.c_str();
    FILEIDX* idx = FindFileIdx(package);
    if (!idx) {
        LOG_ERROR("<%s [%d] %s>,GetPackageIdxInfoCopy return NULL, szPackage=%s not find in m_mPackageToIdx Fail.", pkg);
        return nullptr;
    }
    auto lit = m_mPackageToLock.find(package);
    if (lit == m_mPackageToLock.end()) {
        LOG_ERROR("<%s [%d] %s>,GetPackageIdxInfoCopy return NULL, Package=%s m_mPackageToLock not exist Fail.", pkg);
        return nullptr;
    }
    if (!lit->second) {
        LOG_ERROR("<%s [%d] %s>,GetPackageIdxInfoCopy return NULL, Package=%s m_mPackageToLock lock == NULL Fail.", pkg);
        return nullptr;
    }
    InstanceLockGuard g(lit->second.get());
    FILEIDXTMPCOPY* copy = new (std::nothrow) FILEIDXTMPCOPY;
    if (!copy) {
        LOG_ERROR(
            "<%s [%d] %s>,GetPackageIdxInfoCopy return NULL, Package=%s by new FILEIDXTMPCOPY return NULL(not enough "
            "memory) Fail, ZUL_GetSystemLastError=%u.",
            pkg, ZUL_GetSystemLastError());
        return nullptr;
    }
    copy->header = idx->header;
    const uint32_t n = idx->avFiles();
    copy->records = new (std::nothrow) FILE_IDX_RECORD[n ? n : 1];
    if (!copy->records) {
        delete copy;
        LOG_ERROR(
            "<%s [%d] %s>,GetPackageIdxInfoCopy return NULL, Package=%s by new FILE_IDX_RECORD return NULL(not enough "
            "memory) Fail, ZUL_GetSystemLastError=%u.",
            pkg, ZUL_GetSystemLastError());
        return nullptr;
    }
    if (n) std::memcpy(copy->records, idx->records, size_t(n) * sizeof(FILE_IDX_RECORD));
    return copy;
}

ZUL_BOOL CDravoRuntimeHelper::ReadOneRecFileSegIdx(const std::string& package, uint32_t fileNo, uint32_t segNum,
                                                   SEGMENT_IDX_RECORD* out) {
    const char* pkg = package.c_str();
    if (segNum > MAX_SEGMENTS_PER_FILE) {
        LOG_ERROR(
            "<%s [%d] %s>,ReadOneRecFileSegIdx return ZUL_FALSE, szPackage=%s fileID=%u segNum=%u( >256 ) by segNum Too "
            "Large over 256 Fail.",
            pkg, fileNo, segNum);
        return ZUL_FALSE;
    }
    if (!out && segNum > 0) {
        LOG_ERROR("<%s [%d] %s>,ReadOneRecFileSegIdx return ZUL_FALSE, szPackage=%s fileID=%u segNum=%u output NULL.",
                  pkg, fileNo, segNum);
        return ZUL_FALSE;
    }
    auto lit = m_mPackageToLock.find(package);
    if (lit == m_mPackageToLock.end()) {
        LOG_ERROR("<%s [%d] %s>,ReadOneRecFileSegIdx return ZUL_FALSE, szPackage=%s fileID=%u by m_mPackageToLock not "
                  "exist Fail.",
                  pkg, fileNo);
        return ZUL_FALSE;
    }
    if (!lit->second) {
        LOG_ERROR("<%s [%d] %s>,ReadOneRecFileSegIdx return ZUL_FALSE, szPackage=%s fileID=%u by m_mPackageToLock lock "
                  "== NULL Fail.",
                  pkg, fileNo);
        return ZUL_FALSE;
    }
    FILEIDX* idx = FindFileIdx(package);
    if (!idx) {
        LOG_ERROR("<%s [%d] %s>,ReadOneRecFileSegIdx return ZUL_FALSE, szPackage=%s fileID=%u segNum=%u by "
                  "m_mPackageToIdx Not Find szPackage Fail.",
                  pkg, fileNo, segNum);
        return ZUL_FALSE;
    }
    uint32_t avFiles = 0;
    {
        InstanceLockGuard g(lit->second.get());
        avFiles = idx->header.avFiles;
    }
    if (fileNo >= avFiles) {
        LOG_ERROR(
            "<%s [%d] %s>,ReadOneRecFileSegIdx return ZUL_FALSE, szPackage=%s fileID=%u segNum=%u by fileID > %u "
            "(idxHeader.avFiles), Is too large Fail",
            pkg, fileNo, segNum, avFiles);
        return ZUL_FALSE;
    }

    const uint64_t o = segment_block_offset(avFiles, fileNo);
    const uint32_t n = segNum * uint32_t(sizeof(SEGMENT_IDX_RECORD));
    ZUL_Guard r(&m_oReadHandleLock);
    auto hit = m_mPackToIdxRead.find(package);
    if (hit == m_mPackToIdxRead.end() || hit->second == ZUL_INVALID_FILE) {
        LOG_ERROR("<%s [%d] %s>,ReadOneRecFileSegIdx return ZUL_FALSE, szPackage=%s fileID=%u segNum=%u "
                  "m_mPackToIdxRead Not Find szPackage Fail.",
                  pkg, fileNo, segNum);
        return ZUL_FALSE;
    }
    const uint32_t s = GetPackageSectorSize(package);
    if (s == 0) {
        LOG_ERROR("<%s [%d] %s>,ReadOneRecFileSegIdx return ZUL_FALSE, szPackage=%s fileID=%u segNum=%u by "
                  "GetPackageSectorSize=0 Fail.",
                  pkg, fileNo, segNum);
        return ZUL_FALSE;
    }
    ALIGNED_WINDOW win;
    ALIGNED_READ_RESULT rr = read_aligned(hit->second, o, n, s, out, &win);
    uint32_t err = ZUL_GetSystemLastError();
    r.Release();
    switch (rr) {
        case ALIGNED_READ_OK:
            return ZUL_TRUE;
        case ALIGNED_READ_SEEK_FAIL:
            LOG_ERROR("<%s [%d] %s>,ReadOneRecFileSegIdx return ZUL_FALSE, szPackage=%s fileID=%u segNum=%u by "
                      "ZUL_FileSeek Error ZUL_GetSystemLastError=%u.",
                      pkg, fileNo, segNum, err);
            return ZUL_FALSE;
        case ALIGNED_READ_ALLOC_FAIL:
        case ALIGNED_READ_TOO_LARGE:
        case ALIGNED_READ_BAD_SECTOR:
            LOG_ERROR("<%s [%d] %s>,ReadOneRecFileSegIdx return ZUL_FALSE, szPackage=%s fileID=%u segNum=%u "
                      "buffersize=%d by ZUL_AlignedMalloc return NULL not enough memory, ZUL_GetSystemLastError=%u.",
                      pkg, fileNo, segNum, int(win.length), err);
            return ZUL_FALSE;
        case ALIGNED_READ_READ_FAIL:
            break;
    }
    MarkDiskError(package, DISK_ERR_SEG_READ);
    LOG_ERROR(
        "<%s [%d] %s>,ReadOneRecFileSegIdx return ZUL_FALSE, szPackage=%s fileID=%u segNum=%u by ZUL_ReadFile "
        "ZUL_GetSystemLastError=%d bufferSize=%d seekPos=%d Fail",
        pkg, fileNo, segNum, int(err), int(win.length), int(win.start));
    return ZUL_FALSE;
}

ZUL_BOOL CDravoRuntimeHelper::CheckRecDataExist(uint32_t beginTime, uint32_t endTime) {
    for (auto& kv : m_mPackageToIdx) {
        const char* pkg = kv.first.c_str();
        auto lit = m_mPackageToLock.find(kv.first);
        if (lit == m_mPackageToLock.end()) {
            LOG_WARN("<%s [%d] %s>,CheckRecDataExist beginTime=%u endTime=%u Package=%s continue by pLock not exist.",
                     beginTime, endTime, pkg);
            continue;
        }
        if (!lit->second) {
            LOG_WARN("<%s [%d] %s>,CheckRecDataExist beginTime=%u endTime=%u Package=%s continue by pLock == NULL Fail.",
                     beginTime, endTime, pkg);
            continue;
        }
        InstanceLockGuard g(lit->second.get());
        const FILEIDX* idx = kv.second.get();
        for (uint32_t j = 0; j < idx->avFiles(); ++j) {
            const FILE_IDX_RECORD& r = idx->records[j];
            if (r.fileStatus == FILE_STATUS_UNUSED || r.fileStartTime >= r.fileEndTime) continue;
            const uint32_t s = r.fileStartTime, e = r.fileEndTime;
            bool overlaps = (s < beginTime && e > beginTime) || (s >= beginTime && e <= endTime) ||
                            (s < endTime && e >= endTime);
            if (overlaps) {
                LOG_TRACE(
                    "<%s [%d] %s>,CheckRecDataExist beginTime=%u endTime=%u Package=%s fileId=%d fileStatus=%d "
                    "fileStartTime=%d fileEndTime=%d Success",
                    beginTime, endTime, pkg, int(r.fileNo), int(r.fileStatus), int(s), int(e));
                return ZUL_TRUE;
            }
        }
    }
    LOG_ERROR("<%s [%d] %s>,CheckRecDataExist beginTime=%u endTime=%u return false Fail, maybe No RecData Exist.",
              beginTime, endTime);
    return ZUL_FALSE;
}

int CDravoRuntimeHelper::GetLoopRecordFiles() {
    int total = 0;
    for (const std::string& package : m_lsPackageList) {
        auto lit = m_mPackageToLock.find(package);
        if (lit == m_mPackageToLock.end()) {
            LOG_WARN("<%s [%d] %s>,GetLoopRecordFiles continue by Package=%s pLock not exist.", package.c_str());
            continue;
        }
        if (!lit->second) {
            LOG_WARN("<%s [%d] %s>,GetLoopRecordFiles continue by Package=%s pLock == NULL.", package.c_str());
            continue;
        }
        FILEIDX* idx = FindFileIdx(package);
        if (!idx) continue;
        InstanceLockGuard g(lit->second.get());
        if (checkDiskError(disk_of_package_path(package).c_str())) continue;
        for (uint32_t j = 0; j < idx->avFiles(); ++j)
            if (idx->records[j].fileStatus == FILE_STATUS_UNUSED) ++total;
    }
    return total;
}

int CDravoRuntimeHelper::GetAllFileIndexList(FILE_INDEX_RANGES* result) {
    LOG_DEBUG("<%s [%d] %s>,Enter GetAllFileIndexList");
    if (!result) {
        LOG_ERROR("<%s [%d] %s>,GetAllFileIndexList Fail, result is NULL.");
        return 0;
    }
    result->clear();
    try {
        using Times = std::vector<std::pair<int64_t, int64_t>>;
        std::unordered_map<std::string, Times, CameraHash, std::equal_to<>> byCamera;
        // Each package's records are read under its own lock; no handle lock is involved.
        for (auto& kv : m_mPackageToIdx) {
            InstanceLockBase* lock = FindPackageLock(kv.first);
            if (!lock) continue;
            InstanceLockGuard g(lock);
            const FILEIDX* idx = kv.second.get();
            std::string_view lastCamera;
            Times* last = nullptr;
            for (uint32_t j = 0; j < idx->avFiles(); ++j) {
                const FILE_IDX_RECORD& r = idx->records[j];
                if (r.fileStatus == FILE_STATUS_UNUSED) continue;
                std::string_view camera(r.cameraId, strnlen(r.cameraId, sizeof(r.cameraId)));
                if (!last || camera != lastCamera) {
                    auto it = byCamera.find(camera);
                    if (it == byCamera.end()) it = byCamera.emplace(std::string(camera), Times()).first;
                    last = &it->second;
                    lastCamera = camera;
                }
                last->emplace_back(int64_t(r.fileStartTime), int64_t(r.fileEndTime));
            }
        }
        std::vector<std::pair<std::string, Times>> cameras;
        cameras.reserve(byCamera.size());
        for (auto& kv : byCamera) cameras.emplace_back(kv.first, std::move(kv.second));
        byCamera.clear();
        std::sort(cameras.begin(), cameras.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& cam : cameras) {
            auto& entries = cam.second;
            std::stable_sort(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            std::list<std::pair<int64_t, int64_t>> ranges;
            bool open = false;
            std::pair<int64_t, int64_t> cur{0, 0};
            for (const auto& e : entries) {
                if (e.first >= e.second) continue;
                if (!open) {
                    cur = e;
                    open = true;
                } else if (e.first - cur.second < RANGE_GAP_SECONDS) {
                    if (e.second > cur.second) cur.second = e.second;
                } else {
                    if (cur.first < cur.second) ranges.push_back(cur);
                    cur = e;
                }
            }
            if (open && cur.first < cur.second) ranges.push_back(cur);
            (*result)[cam.first] = std::move(ranges);
        }
    } catch (const std::bad_alloc&) {
        result->clear();
        LOG_ERROR("<%s [%d] %s>,GetAllFileIndexList Fail, not enough memory.");
        return 0;
    }
    LOG_DEBUG("<%s [%d] %s>,Leave GetAllFileIndexList...");
    return 0;
}
