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
    // A camera that has just closed its session: its last file is released first.
    if (m_pWriteMgr) m_pWriteMgr->WaitKeptSessionsSettled(cameraId);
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
    if (!find_retention_files(m_pRuntimeHelper, cameraId, beginTime, endTime, true, "_SearchDelFileInfo", vecDelFile))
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

    // The live files are left to their sessions, so that their in-memory segment tables and
    // the index stay one.
    bool deleted = false;
    std::string pathA, pathB;
    if (std::shared_ptr<CWriteSession> s = m_pWriteMgr->GetWriteSession(cameraId)) {
        if (s->DelSessionRecordInfo(beginTime, endTime, &pathA)) {
            m_pWriteMgr->FlushData(s->Handle());
            deleted = true;
        }
    }
    const DRAVO_HANDLE hx = m_pWriteMgr->GetWriteSessionIDEx(cameraId);
    if (std::shared_ptr<CWriteSessionEx> x = hx ? m_pWriteMgr->GetWriteSessionEx(hx) : nullptr) {
        if (x->DelSessionRecordInfoEx(beginTime, endTime, &pathB)) {
            m_pWriteMgr->FlushDataEx(hx);
            deleted = true;
        }
    }
    drop_files_at(&vecDelFile, pathA, pathB);

    std::unique_ptr<IDX_RECORD> rec(new (std::nothrow) IDX_RECORD);
    if (!rec) {
        LOG_ERROR("<%s [%d] %s>,_DelCameraSegmentAndFile Fail, cameraId=%s, not enough memory.", cameraId);
        return deleted;
    }
    CRetentionWriteBack writes(m_pRuntimeHelper, m_pWriteMgr, &m_fnWriteBackHook);
    bool held = false;
    for (RETENTION_FILE& f : vecDelFile) {
        const char* pkg = f.package.c_str();
        const int fileNo = int(f.record.fileNo);
        // A file changed by another operation between the read and the write is read again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool reused = false;
            if (!writes.Read(f, rec.get(), &reused)) {
                if (!reused)
                    LOG_WARN("<%s [%d] %s>,_DelCameraSegmentAndFile ReadOneRecFileSegIdx Fail, cameraID=%s, "
                             "beginTime=%lld, endTime=%lld, package=%s, fileNo=%d.",
                             cameraId, (ll)beginTime, (ll)endTime, pkg, fileNo);
                break;
            }
            const uint32_t segs = std::min<uint32_t>(f.record.segRecNums, MAX_SEGMENTS_PER_FILE);
            int marked = 0, excluded = 0;
            for (uint32_t i = 0; i < segs; ++i) {
                SEGMENT_IDX_RECORD& seg = rec->segRec[i];
                if (seg.segStatus == SEG_STATUS_NORMAL && beginTime <= seg.segStartTime &&
                    seg.segStartTime <= seg.segEndTime && seg.segEndTime <= endTime) {
                    seg.segStatus = SEG_STATUS_EXCLUDED;
                    ++marked;
                    LOG_TRACE("<%s [%d] %s>,_DelCameraSegmentAndFile cameraId=%s del this seg, package=%s, fileId=%d, "
                              "seg i=%d, seg.startTime=%lld, seg.endTime=%lld",
                              cameraId, pkg, fileNo, int(i), (ll)seg.segStartTime, (ll)seg.segEndTime);
                } else {
                    LOG_TRACE("<%s [%d] %s>,_DelCameraSegmentAndFile cameraId=%s not del this seg,package=%s, "
                              "fileId=%d, seg i=%d, seg.startTime=%lld, seg.endTime=%lld status=%d(0 normal, 1 lock, "
                              "2 invalid)",
                              cameraId, pkg, fileNo, int(i), (ll)seg.segStartTime, (ll)seg.segEndTime,
                              int(seg.segStatus));
                }
                if (seg.segStatus == SEG_STATUS_EXCLUDED) ++excluded;
            }
            if (marked == 0) {
                writes.Done();
                break;
            }
            if (excluded == int(segs) && rec->fileRec.fileStatus != STATUS_LOCK)
                rec->fileRec.fileStatus = FILE_STATUS_UNUSED;
            const int res = writes.Write(f, rec.get());
            if (res == CDravoRuntimeHelper::WRITE_BACK_CHANGED) continue;
            if (res == CDravoRuntimeHelper::WRITE_BACK_BUSY) {
                held = true;
                LOG_ERROR("<%s [%d] %s>,_DelCameraSegmentAndFile cameraId=%s, package=%s, fileId=%d is still held by a "
                          "writer, its segments are not deleted.",
                          cameraId, pkg, fileNo);
                break;
            }
            if (res == CDravoRuntimeHelper::WRITE_BACK_DONE)
                deleted = true;
            else if (res == CDravoRuntimeHelper::WRITE_BACK_STALE)
                LOG_WARN("<%s [%d] %s>,_DelCameraSegmentAndFile skip, cameraId=%s, package=%s, fileId=%d: the file "
                         "was reused since it was read",
                         cameraId, pkg, fileNo);
            else
                LOG_WARN("<%s [%d] %s>,_DelCameraSegmentAndFile UpdateOneRecFileIdx Fail, cameraId=%s, package=%s, "
                         "fileId=%d",
                         cameraId, pkg, fileNo);
            break;
        }
    }
    if (!writes.WaitAll())
        LOG_ERROR("<%s [%d] %s>,_DelCameraSegmentAndFile cameraId=%s, an index write did not reach the disk.",
                  cameraId);
    // A file of the range still held by a writer kept its segments: the deletion is not done.
    if (held) return false;
    if (!deleted) {
        LOG_WARN("<%s [%d] %s>,_DelCameraSegmentAndFile warning, no seg to del, cameraid=%s, beginTime=%lld, "
                 "endTime=%lld",
                 cameraId, (ll)beginTime, (ll)endTime);
        return false;
    }
    return true;
}
