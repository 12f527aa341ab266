#include "read/read_util.h"

#include <map>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/session_camera_id.h"
#include "util/text_util.h"

bool read_camera_day_quote(CDravoRuntimeHelper* pRuntimeHelper, const std::string& cameraId, int* days) {
    *days = 0;
    if (!pRuntimeHelper) return false;
    try {
        std::map<std::string, int> quota;
        pRuntimeHelper->GetCameraDayQuoteCopy(&quota);
        auto it = quota.find(make_session_camera_id(cameraId.c_str(), SESSION_TYPE_VIDEO));
        if (it == quota.end()) it = quota.find(cameraId);
        if (it == quota.end()) return false;
        *days = it->second;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool read_local_time_ok(int64_t t) {
    // The calendar conversion of both runtimes covers 1970 to the end of the year 3000; only
    // within two days of either end does the time zone decide, so only there is it asked.
    const int64_t margin = 2 * 86400;
    if (t < 0 || t > MAX_LOCAL_TIME) return false;
    if (t >= margin && t <= MAX_LOCAL_TIME - margin) return true;
    return !time_to_text("%Y", t).empty();
}

bool ReadFileHandle::Open(const std::string& path) {
    Close();
    m_hFile = ZUL_OpenFile(path.c_str(), ZUL_READ, 0);
    if (m_hFile == ZUL_INVALID_FILE) return false;
    m_sPath = path;
    return true;
}

void ReadFileHandle::Close() {
    if (m_hFile != ZUL_INVALID_FILE) ZUL_CloseFile(m_hFile);
    m_hFile = ZUL_INVALID_FILE;
    m_sPath.clear();
}

bool ReadFileHandle::Seek(uint64_t offset) {
    if (m_hFile == ZUL_INVALID_FILE) return false;
    int64_t pos = -1;
    return ZUL_FileSeek(m_hFile, int64_t(offset), 0, &pos) == 0;
}

bool ReadFileHandle::Read(void* buf, uint32_t len, uint32_t* done) {
    *done = 0;
    if (m_hFile == ZUL_INVALID_FILE) return false;
    return ZUL_ReadFile(m_hFile, buf, len, done) == 0;
}

bool ReadFileHandle::ReadAt(uint64_t offset, void* buf, uint32_t len) {
    uint32_t done = 0;
    if (!Seek(offset) || !Read(buf, len, &done)) return false;
    // A short read means the file ends inside the range asked for.
    return done == len;
}
