// Disk-health set: disks that failed, kept until their disk check passes again.
#include <cstring>
#include <new>
#include <string_view>

#include "catalogue/DravoRuntimeHelper.h"
#include "platform/zullog.h"

ZUL_BOOL CDravoRuntimeHelper::InsertDiskErrorInfo(const DISK_ERROR_INFO& info) {
    std::string disk(info.disk, strnlen(info.disk, sizeof(info.disk)));
    try {
        ZUL_Guard g(&m_oDiskErrorLock);
        if (m_mDiskError.count(disk)) return ZUL_FALSE;
        LOG_WARN("<%s [%d] %s>,InsertDiskErrorInfo disk=%s, now disk at bad status.", disk.c_str());
        DISK_ERROR_INFO stored = info;
        stored.disk[sizeof(stored.disk) - 1] = '\0';
        m_mDiskError.emplace(disk, stored);
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,InsertDiskErrorInfo disk=%s Fail, not enough memory.", disk.c_str());
        return ZUL_FALSE;
    }
    return ZUL_TRUE;
}

ZUL_BOOL CDravoRuntimeHelper::RemoveDiskErrorInfo(const char* disk) {
    if (!disk) return ZUL_FALSE;
    ZUL_Guard g(&m_oDiskErrorLock);
    auto it = m_mDiskError.find(std::string_view(disk));
    if (it == m_mDiskError.end()) return ZUL_FALSE;
    m_mDiskError.erase(it);
    LOG_WARN("<%s [%d] %s>,RemoveDiskErrorInfo disk=%s, now disk at normal status.", disk);
    return ZUL_TRUE;
}

ZUL_BOOL CDravoRuntimeHelper::checkDiskError(const char* disk) {
    if (!disk) return ZUL_FALSE;
    ZUL_Guard g(&m_oDiskErrorLock);
    if (m_mDiskError.find(std::string_view(disk)) == m_mDiskError.end()) return ZUL_FALSE;
    LOG_WARN("<%s [%d] %s>,checkDiskError disk=%s, disk at bad status", disk);
    return ZUL_TRUE;
}

bool CDravoRuntimeHelper::GetDiskErrorInfo(const std::string& disk, DISK_ERROR_INFO* out) {
    ZUL_Guard g(&m_oDiskErrorLock);
    auto it = m_mDiskError.find(std::string_view(disk));
    if (it == m_mDiskError.end()) return false;
    if (out) *out = it->second;
    return true;
}
