// Catalogue construction, the stored service parameters, the day quota and overwrite time
// tables and the error callback.
#include "catalogue/DravoRuntimeHelper.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "platform/zullog.h"

DISK_ERROR_INFO make_disk_error_info(const char* disk, uint32_t kind) {
    DISK_ERROR_INFO info;
    std::memset(&info, 0, sizeof(info));
    if (disk) ZUL_Strncpy(info.disk, disk, sizeof(info.disk) - 1);
    info.time = uint32_t(uint64_t(ZUL_Time()) & 0xFFFFFFFFull);
    info.kind = kind;
    return info;
}

CDravoRuntimeHelper::CDravoRuntimeHelper(DravoManager* manager) : m_pManager(manager) {}

CDravoRuntimeHelper::~CDravoRuntimeHelper() {
    m_oNotifier.Drain();
    // Handles still open (a manager destroyed without Release) are closed quietly.
    for (auto* m : {&m_mPackToIdxRead, &m_mPackToIdxWrite, &m_mPackToIdxRefWrite}) {
        for (auto& kv : *m)
            if (kv.second != ZUL_INVALID_FILE) ZUL_CloseFile(kv.second);
        m->clear();
    }
}

ZUL_BOOL CDravoRuntimeHelper::SetServiceParam(const DRAVO_STORE_SERVICE_PARAM* p) {
    if (p == nullptr) {
        LOG_ERROR("<%s [%d] %s>,SetServiceParam Fail, pServiceParam is NULL.");
        return ZUL_FALSE;
    }
    try {
        STORE_SERVICE_PARAM s;
        s.maxRecordTasks = p->maxRecordTasks;
        s.maxPlaybackTasks = p->maxPlaybackTasks;
        s.lockRatio = p->lockRatio;
        s.LoopRecordAlarm = p->LoopRecordAlarm;
        for (int i = 0; p->diskPath && i < p->diskNum; ++i)
            if (p->diskPath[i]) s.diskPath.push_back(normalize_disk_text(p->diskPath[i]));
        s.diskNum = int32_t(s.diskPath.size());
        s.errorCallBack = p->errorCallBack;
        s.userData = p->userData;
        s.picMemCacheSize = p->picMemCacheSize;
        // Read entry by entry: the caller's map may have another library's layout.
        for (const auto& kv : p->mapSpaceQuoteRate) s.mapSpaceQuoteRate[kv.first] = kv.second;
        s.picRetentionDays = p->picRetentionDays;
        s.reserved = p->reserved;

        if (s.mapSpaceQuoteRate.empty()) {
            LOG_WARN(
                "<%s [%d] %s>,something wrong, not set space quote, m_stStoreServiceParam.mapSpaceQuoteRate is empty, "
                "set video quote to 100 as default");
            s.mapSpaceQuoteRate[SESSION_TYPE_VIDEO] = 100;
        }

        uint64_t bytes = uint64_t(p->bufLevel) * 1024u;
        int shown = int(std::min<uint64_t>(bytes, INT_MAX));
        if (bytes < STORE_BUFF_LEVEL_MIN) {
            s.buffLevel = STORE_BUFF_LEVEL_MIN;
            LOG_WARN("<%s [%d] %s>,m_stStoreServiceParam.buffLevel=%d less than 128KB, set to 128KB, now buffLevel=%d",
                     shown, int(s.buffLevel));
        } else if (bytes > STORE_BUFF_LEVEL_MAX) {
            s.buffLevel = STORE_BUFF_LEVEL_MAX;
            LOG_WARN(
                "<%s [%d] %s>,m_stStoreServiceParam.buffLevel=%d more than 2048KB, set to 2048KB, now buffLevel=%d",
                shown, int(s.buffLevel));
        } else {
            s.buffLevel = uint32_t(bytes);
        }

        std::map<uint32_t, uint64_t> overwrite;
        for (auto& kv : s.mapSpaceQuoteRate) overwrite[kv.first] = 0;

        m_stStoreServiceParam = std::move(s);
        ZUL_Guard g(&m_oOverwriteTimeLock);
        m_mOverwriteTime = std::move(overwrite);
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,SetServiceParam Fail, not enough memory.");
        return ZUL_FALSE;
    }
    return ZUL_TRUE;
}

void CDravoRuntimeHelper::SetSessionTypeCameraDayQuote(const DRAVO_CAMERA_DAY_QUOTE* quote) {
    if (!quote) return;
    try {
        ZUL_Guard g(&m_oDayQuoteLock);
        for (auto& byType : *quote)
            for (auto& byCamera : byType.second)
                m_mCameraDayQuote[make_session_camera_id(byCamera.first.c_str(), byType.first)] =
                    int(byCamera.second);
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,SetSessionTypeCameraDayQuote Fail, not enough memory.");
    }
}

void CDravoRuntimeHelper::SetLoopRecordAlarm(int alarm) {
    std::atomic_ref<int32_t>(m_stStoreServiceParam.LoopRecordAlarm).store(alarm, std::memory_order_relaxed);
}

int CDravoRuntimeHelper::GetLoopRecordAlarm() const {
    return std::atomic_ref<int32_t>(const_cast<int32_t&>(m_stStoreServiceParam.LoopRecordAlarm))
        .load(std::memory_order_relaxed);
}

void CDravoRuntimeHelper::GetCameraDayQuoteCopy(std::map<std::string, int>* out) {
    if (!out) return;
    ZUL_Guard g(&m_oDayQuoteLock);
    *out = m_mCameraDayQuote;
}

void CDravoRuntimeHelper::SetCameraDayQuote(const char* cameraId, uint32_t sessionType, int days) {
    std::string key = make_session_camera_id(cameraId, sessionType);
    ZUL_Guard g(&m_oDayQuoteLock);
    m_mCameraDayQuote[key] = days;
}

uint64_t CDravoRuntimeHelper::GetOverwriteTime(uint32_t sessionType) {
    ZUL_Guard g(&m_oOverwriteTimeLock);
    auto it = m_mOverwriteTime.find(sessionType);
    return it == m_mOverwriteTime.end() ? 0 : it->second;
}

void CDravoRuntimeHelper::SetOverwriteTime(uint32_t sessionType, uint64_t startTime) {
    ZUL_Guard g(&m_oOverwriteTimeLock);
    m_mOverwriteTime[sessionType] = startTime;
}

void CDravoRuntimeHelper::ReportError(int kind, int code, const char* info) {
    m_oNotifier.Post(m_stStoreServiceParam.errorCallBack, m_pManager, m_stStoreServiceParam.userData, kind, code, info);
}

uint32_t CDravoRuntimeHelper::GetPackageSectorSize(const std::string& package) {
    auto it = m_mPackToSectorSize.find(package);
    return it == m_mPackToSectorSize.end() ? 0 : it->second.load(std::memory_order_relaxed);
}

FILEIDX* CDravoRuntimeHelper::FindFileIdx(const std::string& package) {
    auto it = m_mPackageToIdx.find(package);
    return it == m_mPackageToIdx.end() ? nullptr : it->second.get();
}

InstanceLockBase* CDravoRuntimeHelper::FindPackageLock(const std::string& package) {
    auto it = m_mPackageToLock.find(package);
    return it == m_mPackageToLock.end() ? nullptr : it->second.get();
}

double CDravoRuntimeHelper::GetFormatSpace(const std::string& disk) {
    auto it = m_mDiskFormatSpace.find(disk);
    return it == m_mDiskFormatSpace.end() ? 0.0 : it->second;
}

std::map<std::string, double> CDravoRuntimeHelper::GetFormatSpaceTable() { return m_mDiskFormatSpace; }
