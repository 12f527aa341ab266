#include "read/SmartReadSession.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/FileIdx.h"
#include "catalogue/storage_layout.h"
#include "platform/zullog.h"
#include "read/read_util.h"
#include "catalogue/record_file_layout.h"

typedef long long ll;

namespace {

constexpr uint32_t SMART_TABLE_BYTES = REC_INTELL_TABLE_END - REC_INTELL_TABLE_START;  // 1 MiB

struct CopyDeleter {
    void operator()(FILEIDXTMPCOPY* p) const { free_file_idx_copy(p); }
};

}  // namespace

void SmartReadSession::SetRuntimeHelper(CDravoRuntimeHelper* pRuntimeHelper) {
    ZUL_Guard g(&m_oLock);
    m_pRuntimeHelper = pRuntimeHelper;
}

int SmartReadSession::Open(const std::string& cameraId, int64_t beginTime, int64_t endTime, uint32_t intellType) {
    ZUL_Guard g(&m_oLock);
    if (m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,Open Fail, this=%p cameraId=%s, has Opened already.", (void*)this, cameraId.c_str());
        return 0;
    }
    int days = 0;
    read_camera_day_quote(m_pRuntimeHelper, cameraId, &days);
    int64_t begin = beginTime;
    if (days != 0) {
        // Items older than the camera's retention are not returned.
        const int64_t cutoff = ZUL_Time() - int64_t(days) * 86400;
        if (begin < cutoff) begin = cutoff;
    }
    try {
        m_sCameraId = cameraId;
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,Open Fail, this=%p cameraId=%s, not enough memory.", (void*)this, cameraId.c_str());
        return 0;
    }
    m_tBegin = begin;
    m_tEnd = endTime;
    m_uIntellType = intellType;
    m_bOpened = 1;
    LOG_TRACE("<%s [%d] %s>,Open success, this=%p cameraId=%s, timeBegin=%lld, timeEnd=%lld, intellType=%d.", (void*)this,
              m_sCameraId.c_str(), (ll)beginTime, (ll)endTime, (int)intellType);
    return 1;
}

int SmartReadSession::Close() {
    ZUL_Guard g(&m_oLock);
    return CloseLocked();
}

int SmartReadSession::CloseLocked() {
    if (!m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,Close Fail this=%p Fail has not Open!", (void*)this);
        return 0;
    }
    m_lsFiles.clear();
    m_uFileCursor = 0;
    FreeItems();
    m_bOpened = 0;
    return 1;
}

int SmartReadSession::Release() {
    ZUL_Guard g(&m_oLock);
    if (m_bOpened) CloseLocked();
    FreeItems();
    return 1;
}

void SmartReadSession::FreeItems() {
    m_lsItems.clear();
    m_uItemCursor = 0;
    m_pPayload.reset();
    m_uPayloadCapacity = 0;
    m_uPayloadLen = 0;
}

int SmartReadSession::QueryResult() {
    ZUL_Guard g(&m_oLock);
    if (!m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,QueryResult Fail, this=%p has not opened.", (void*)this);
        return 0;
    }
    m_lsFiles.clear();
    FreeItems();
    if (!m_pRuntimeHelper) {
        LOG_ERROR("<%s [%d] %s>,QueryResult Fail, this=%p has no catalogue.", (void*)this);
        return 0;
    }
    try {
        for (const std::string& package : m_pRuntimeHelper->GetPackageList()) {
            const std::string disk = disk_of_package_path(package);
            if (m_pRuntimeHelper->checkDiskError(disk.c_str())) continue;
            QueryResultFromPackage(package);
        }
        std::stable_sort(m_lsFiles.begin(), m_lsFiles.end(), [](const SMART_FILE_ENTRY& a, const SMART_FILE_ENTRY& b) {
            return a.fileStartTime < b.fileStartTime;
        });
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,QueryResult Fail, this=%p cameraId=%s not enough memory.", (void*)this,
                  m_sCameraId.c_str());
        m_lsFiles.clear();
        return 0;
    }
    m_uFileCursor = 0;
    if (!m_lsFiles.empty() && !LoadSmartReadInfo(true)) return 0;
    return 1;
}

void SmartReadSession::QueryResultFromPackage(const std::string& package) {
    std::unique_ptr<FILEIDXTMPCOPY, CopyDeleter> copy(m_pRuntimeHelper->GetPackageIdxInfoCopy(package));
    if (!copy) {
        LOG_ERROR("<%s [%d] %s>,QueryResultFromPackage return 0 this=%p, cameraId=%s fail! fileIndexCopy is NULL!",
                  (void*)this, m_sCameraId.c_str());
        return;
    }
    uint32_t count = copy->header.avFiles;
    if (FILEIDX* idx = m_pRuntimeHelper->FindFileIdx(package)) count = std::min(count, idx->avFiles());
    LOG_DEBUG("<%s [%d] %s>,QueryResultFromPackage this=%p, cameraId=%s in package=%s get avFiles fileCount=%d.",
              (void*)this, m_sCameraId.c_str(), package.c_str(), (int)count);
    for (uint32_t j = 0; j < count; ++j) {
        const FILE_IDX_RECORD& r = copy->records[j];
        if (r.fileInitMark < FILE_INIT_MARK || r.intellCount == 0 || r.fileStatus == FILE_STATUS_UNUSED) continue;
        if (!read_record_camera_is(r, m_sCameraId)) continue;
        const int64_t fs = r.fileStartTime, fe = r.fileEndTime;
        if (!read_local_time_ok(fs) || !read_local_time_ok(fe)) continue;
        if (!read_span_overlaps(fs, fe, m_tBegin, m_tEnd)) continue;
        m_lsFiles.push_back(SMART_FILE_ENTRY{record_file_path(package, r.fileNo), r.fileStartTime, r.intellCount});
    }
    LOG_TRACE(
        "<%s [%d] %s>,QueryResultFromPackage success this=%p, cameraId=%s, query beginTime=%lld, query endTime=%lld, "
        "in package=%s find fileList.size=%d.",
        (void*)this, m_sCameraId.c_str(), (ll)m_tBegin, (ll)m_tEnd, package.c_str(), (int)count);
}

bool SmartReadSession::LoadSmartReadInfo(bool first) {
    if (first) m_uFileCursor = 0;
    if (m_uFileCursor >= m_lsFiles.size()) return false;
    FreeItems();
    const SMART_FILE_ENTRY& file = m_lsFiles[m_uFileCursor];
    const char* path = file.path.c_str();

    ReadFileHandle h;
    if (!h.Open(file.path)) {
        LOG_ERROR(
            "<%s [%d] %s>,LoadSmartReadInfo ERROR, this=%p cameraId=%s 222 ZUL_OpenFile path=%s Fail, "
            "ZUL_GetSystemLastError=%u.",
            (void*)this, m_sCameraId.c_str(), path, ZUL_GetSystemLastError());
        return false;
    }
    std::unique_ptr<uint8_t[]> table(new (std::nothrow) uint8_t[SMART_TABLE_BYTES]);
    if (!table) {
        LOG_ERROR("<%s [%d] %s>,LoadSmartReadInfo ERROR, this=%p cameraId=%s 222 new data Fail, ZUL_GetSystemLastError=%u.",
                  (void*)this, m_sCameraId.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    std::memset(table.get(), 0, SMART_TABLE_BYTES);
    if (!h.ReadAt(REC_INTELL_TABLE_START, table.get(), SMART_TABLE_BYTES)) {
        LOG_ERROR(
            "<%s [%d] %s>,LoadSmartReadInfo Fail this=%p, cameraid=%s ZUL_ReadFile filepath=%s readBufferSize=%d Fail, "
            "ZUL_GetSystemLastError=%u.",
            (void*)this, m_sCameraId.c_str(), path, (int)SMART_TABLE_BYTES, ZUL_GetSystemLastError());
        return false;
    }
    auto entry = [&](uint32_t k) {
        INTELL_MSG_BODY e;
        std::memcpy(&e, table.get() + size_t(k) * sizeof(e), sizeof(e));
        return e;
    };

    // The count and the lowest payload come from the index and the table: both are checked
    // against the table and the source region before anything is read or sized by them.
    const uint32_t n = file.intellCount;
    if (n == 0 || n > REC_MAX_INTELL_ENTRIES) {
        LOG_ERROR("<%s [%d] %s>,LoadSmartReadInfo Fail this=%p, cameraid=%s filepath=%s intellCount=%u out of range.",
                  (void*)this, m_sCameraId.c_str(), path, n);
        return false;
    }
    const uint32_t lowest = entry(n - 1).offset;
    if (lowest >= REC_SOURCE_REGION_TOP || lowest < REC_STREAM_HEADER_MIN) {
        LOG_ERROR(
            "<%s [%d] %s>,LoadSmartReadInfo Fail this=%p, cameraid=%s filepath=%s last offset=%u outside the source "
            "region.",
            (void*)this, m_sCameraId.c_str(), path, lowest);
        return false;
    }
    const uint32_t size = REC_SOURCE_REGION_TOP - lowest;
    const uint32_t capacity = (size | 31u) + 1;
    m_pPayload.reset(new (std::nothrow) uint8_t[capacity]);
    if (!m_pPayload) {
        LOG_ERROR("<%s [%d] %s>,LoadSmartReadInfo ERROR, this=%p cameraId=%s new payload %u bytes Fail.", (void*)this,
                  m_sCameraId.c_str(), capacity);
        FreeItems();
        return false;
    }
    m_uPayloadCapacity = capacity;
    if (!h.ReadAt(lowest, m_pPayload.get(), size)) {
        LOG_ERROR(
            "<%s [%d] %s>,LoadSmartReadInfo Fail this=%p, cameraid=%s ZUL_ReadFile filepath=%s readBufferSize=%d Fail, "
            "ZUL_GetSystemLastError=%u.",
            (void*)this, m_sCameraId.c_str(), path, (int)size, ZUL_GetSystemLastError());
        FreeItems();
        return false;
    }
    m_uPayloadLen = size;

    // Payloads lie one below the other from the top of the source region down.
    uint32_t cursor = size;
    try {
        for (uint32_t k = 0; k < n; ++k) {
            const INTELL_MSG_BODY e = entry(k);
            if (e.length > cursor) {
                LOG_ERROR(
                    "<%s [%d] %s>,LoadSmartReadInfo Fail this=%p, cameraid=%s filepath=%s entry=%u length=%u passes the "
                    "loaded %u bytes.",
                    (void*)this, m_sCameraId.c_str(), path, k, e.length, size);
                FreeItems();
                return false;
            }
            cursor -= e.length;
            if (e.time < m_tBegin || e.time > m_tEnd) continue;
            if (m_uIntellType != SMART_TYPE_ALL && e.type != m_uIntellType) continue;
            m_lsItems.push_back(DRAVO_SMART_ITEM{m_pPayload.get() + cursor, e.length, e.type, e.time});
        }
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,LoadSmartReadInfo Fail this=%p, cameraid=%s not enough memory.", (void*)this,
                  m_sCameraId.c_str());
        FreeItems();
        return false;
    }
    m_uItemCursor = 0;
    return true;
}

int SmartReadSession::ReadNextSmartData(DRAVO_SMART_ITEM* pItem) {
    // The session lock keeps a close on another thread from emptying the lists under the call.
    ZUL_Guard g(&m_oLock);
    if (!m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,ReadNextSmartData Fail this=%p has not opened.", (void*)this);
        return SMART_READ_FAILED;
    }
    if (!pItem) {
        LOG_ERROR("<%s [%d] %s>,ReadNextSmartData Fail this=%p pItem is NULL.", (void*)this);
        return SMART_READ_FAILED;
    }
    // Files whose items are all filtered out are passed over: the end is reported only at
    // the end of the file list. A file that fails to load is reported once; the next call
    // goes on with the file after it.
    while (m_uItemCursor >= m_lsItems.size()) {
        if (m_uFileCursor < m_lsFiles.size()) ++m_uFileCursor;
        if (m_uFileCursor >= m_lsFiles.size()) return SMART_READ_END;
        if (!LoadSmartReadInfo(false)) return SMART_READ_FAILED;
    }
    *pItem = m_lsItems[m_uItemCursor++];
    return SMART_READ_ITEM;
}
