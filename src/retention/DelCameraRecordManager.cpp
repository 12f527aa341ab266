#include "retention/DelCameraRecordManager.h"

#include <cstring>
#include <memory>
#include <new>

#include "catalogue/DravoRuntimeHelper.h"
#include "platform/zullog.h"
#include "record/WriteManagement.h"

typedef long long ll;

namespace {
constexpr size_t CAMERA_ID_MAX = 64;
// How long a deletion waits for its changes to be written.
constexpr uint32_t CHANGE_WAIT_MS = 10000;
}

int CDelCameraRecordManager::DelCameraRecord(const char* cameraId, int64_t beginTime, int64_t endTime) {
    if (!cameraId || strnlen(cameraId, CAMERA_ID_MAX + 1) > CAMERA_ID_MAX) {
        LOG_ERROR("<%s [%d] %s>,DelCameraRecord Fail, param error cameraid is null or length>64, cameraId=%.*s",
                  int(CAMERA_ID_MAX + 1), cameraId ? cameraId : "(null)");
        return 0;
    }
    if (beginTime >= endTime) {
        LOG_ERROR("<%s [%d] %s>,DelCameraRecord Fail, cameraId=%s, beginTime=%lld large than endTime=%lld", cameraId,
                  (ll)beginTime, (ll)endTime);
        return 0;
    }
    LOG_TRACE("<%s [%d] %s>,Enter DelCameraRecord, cameraId=%s, beginTime=%lld, endtime=%lld", cameraId,
              (ll)beginTime, (ll)endTime);
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<RETENTION_FILE> files;
    if (m_pRuntimeHelper && m_pWriteMgr && _SearchDelFileInfo(cameraId, beginTime, endTime, &files) &&
        _DelCameraSegmentAndFile(cameraId, beginTime, endTime, files)) {
        LOG_TRACE("<%s [%d] %s>,Leave DelCameraRecord success, cameraId=%s, beginTime=%lld, endtime=%lld", cameraId,
                  (ll)beginTime, (ll)endTime);
        return 1;
    }
    LOG_ERROR("<%s [%d] %s>,Leave DelCameraRecord Fail, cameraId=%s, beginTime=%lld, endtime=%lld", cameraId,
              (ll)beginTime, (ll)endTime);
    return 0;
}

bool CDelCameraRecordManager::_SearchDelFileInfo(const char* cameraId, int64_t beginTime, int64_t endTime,
                                                 std::vector<RETENTION_FILE>* vecDelFile) {
    if (!cameraId || beginTime >= endTime) {
        LOG_ERROR("<%s [%d] %s>,_SearchDelFileInfo Fail, param error, cameraId=%s, beginTime=%lld, endtime=%lld",
                  cameraId ? cameraId : "(null)", (ll)beginTime, (ll)endTime);
        return false;
    }
    LOG_TRACE("<%s [%d] %s>,Enter _SearchDelFileInfo cameraId=%s, beginTime=%lld, endTime=%lld", cameraId,
              (ll)beginTime, (ll)endTime);
    if (!find_retention_files(m_pRuntimeHelper, m_pWriteMgr, cameraId, beginTime, endTime, true, "_SearchDelFileInfo", vecDelFile))
        return false;
    for (const RETENTION_FILE& f : *vecDelFile)
        LOG_TRACE("<%s [%d] %s>,_SearchDelFileInfo cameraid=%s, add one file szPackage=%s, fileNo=%d", cameraId,
                  f.package.c_str(), int(f.record.fileNo));
    LOG_TRACE("<%s [%d] %s>,Leave _SearchDelFileInfo cameraId=%s, beginTime=%lld, endTime=%lld, vecDelFile.size=%d",
              cameraId, (ll)beginTime, (ll)endTime, int(vecDelFile->size()));
    return true;
}

bool CDelCameraRecordManager::_DelCameraSegmentAndFile(const char* cameraId, int64_t beginTime, int64_t endTime,
                                                       std::vector<RETENTION_FILE>& vecDelFile) {
    if (!cameraId || beginTime >= endTime) {
        LOG_ERROR("<%s [%d] %s>,_DelCameraSegmentAndFile Fail, param error, cameraId=%s, beginTime=%lld, endtime=%lld",
                  cameraId ? cameraId : "(null)", (ll)beginTime, (ll)endTime);
        return false;
    }
    if (vecDelFile.empty()) return false;

    // The files live sessions of the camera record now are changed through them, the other
    // files found by whoever holds each: a session, the writer (a file left at a switch or a
    // close whose last writes are on their way), or the index queue.
    RECORD_CHANGE c;
    c.kind = RECORD_CHANGE_EXCLUDE;
    c.begin = beginTime;
    c.end = endTime;
    CRetentionChanges changes(m_pWriteMgr, &m_fnChangeHook);
    std::string pathA, pathB;
    if (std::shared_ptr<CWriteSession> s = m_pWriteMgr->GetWriteSession(cameraId)) changes.ToSession(s.get(), c, &pathA);
    const DRAVO_HANDLE hx = m_pWriteMgr->GetWriteSessionIDEx(cameraId);
    if (std::shared_ptr<CWriteSessionEx> x = hx ? m_pWriteMgr->GetWriteSessionEx(hx) : nullptr)
        changes.ToSession(x.get(), c, &pathB);
    drop_files_at(&vecDelFile, pathA, pathB);
    for (const RETENTION_FILE& f : vecDelFile) changes.ToFile(f, c);
    if (!changes.WaitAll(CHANGE_WAIT_MS))
        LOG_ERROR("<%s [%d] %s>,_DelCameraSegmentAndFile cameraId=%s, an index write did not reach the disk.",
                  cameraId);
    bool deleted = false;
    for (CRetentionChanges::SENT& sent : changes.Sent()) {
        if (!change_took_effect(sent.entry.get())) {
            if (sent.entry && sent.entry->Decided())
                LOG_WARN("<%s [%d] %s>,_DelCameraSegmentAndFile skip, cameraId=%s, file=%s: the file was reused since "
                         "it was found",
                         cameraId, sent.path.c_str());
            continue;
        }
        const RECORD_CHANGE_ENTRY& e = *sent.entry;
        for (uint16_t k = 0; k < e.met; ++k)
            LOG_TRACE("<%s [%d] %s>,_DelCameraSegmentAndFile cameraId=%s del this seg, file=%s, seg i=%d, "
                      "seg.startTime=%lld, seg.endTime=%lld",
                      cameraId, sent.path.c_str(), int(e.metIndex[k]), (ll)e.metSeg[k].segStartTime,
                      (ll)e.metSeg[k].segEndTime);
        if (e.assigned) deleted = true;
    }
    if (!deleted) {
        LOG_WARN("<%s [%d] %s>,_DelCameraSegmentAndFile warning, no seg to del, cameraid=%s, beginTime=%lld, "
                 "endTime=%lld",
                 cameraId, (ll)beginTime, (ll)endTime);
        return false;
    }
    return true;
}
