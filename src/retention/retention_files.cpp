#include "retention/retention_files.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/lock_segment.h"
#include "platform/zullog.h"
#include "record/WriteManagement.h"

bool find_retention_files(CDravoRuntimeHelper* helper, const char* cameraId, int64_t beginTime, int64_t endTime,
                          bool skipUnused, const char* who, std::vector<RETENTION_FILE>* out) {
    for (const std::string& package : helper->GetPackageList()) {
        const std::string disk = disk_of_package_path(package);
        if (helper->checkDiskError(disk.c_str())) {
            LOG_WARN("<%s [%d] %s>,%s continue checkDiskError return false diskpath=%s.", who, disk.c_str());
            continue;
        }
        FILEIDXTMPCOPY* copy = helper->GetPackageIdxInfoCopy(package);
        if (!copy) {
            LOG_WARN("<%s [%d] %s>,%s continue GetPackageIdxInfoCopy fail, pFileIdxInfo is NULL, diskpath=%s.", who,
                     disk.c_str());
            continue;
        }
        bool ok = true;
        for (uint32_t j = 0; j < copy->header.avFiles; ++j) {
            const FILE_IDX_RECORD& r = copy->records[j];
            if (cameraId && std::strncmp(r.cameraId, cameraId, sizeof(r.cameraId)) != 0) continue;
            if (r.fileStartTime >= r.fileEndTime) continue;
            if (!span_overlaps<int64_t>(r.fileStartTime, r.fileEndTime, beginTime, endTime)) continue;
            if (skipUnused && r.fileStatus == FILE_STATUS_UNUSED) {
                LOG_DEBUG("<%s [%d] %s>,%s cameraid=%s pass one file,szPackage=%s, fileNo=%d, status=%d (0 normal, 1 "
                          "lock, 2 invalid)",
                          who, cameraId ? cameraId : "", package.c_str(), int(r.fileNo), int(r.fileStatus));
                continue;
            }
            try {
                out->push_back(RETENTION_FILE{package, r});
            } catch (const std::bad_alloc&) {
                ok = false;
                break;
            }
        }
        free_file_idx_copy(copy);
        if (!ok) {
            LOG_ERROR("<%s [%d] %s>,%s Fail, not enough memory for the file list.", who);
            return false;
        }
    }
    return true;
}

int lock_candidate_priority(const FILE_IDX_RECORD& r) {
    if (r.dataSessionType != SESSION_TYPE_VIDEO && r.dataSessionType != SESSION_TYPE_PICTURE) return 0;
    return r.dataSessionType == r.sessionType ? 2 : 1;
}

void sort_lock_candidates(std::vector<RETENTION_FILE>* files, bool byCameraFirst) {
    std::stable_sort(files->begin(), files->end(), [byCameraFirst](const RETENTION_FILE& a, const RETENTION_FILE& b) {
        if (byCameraFirst) {
            const int c = std::memcmp(a.record.cameraId, b.record.cameraId, sizeof(a.record.cameraId));
            if (c != 0) return c < 0;
        }
        const int pa = lock_candidate_priority(a.record), pb = lock_candidate_priority(b.record);
        if (pa != pb) return pa < pb;
        return a.record.fileEndTime < b.record.fileEndTime;
    });
}

void drop_files_at(std::vector<RETENTION_FILE>* files, const std::string& pathA, const std::string& pathB) {
    if (pathA.empty() && pathB.empty()) return;
    files->erase(std::remove_if(files->begin(), files->end(),
                                [&](const RETENTION_FILE& f) {
                                    const std::string p = f.Path();
                                    return (!pathA.empty() && p == pathA) || (!pathB.empty() && p == pathB);
                                }),
                 files->end());
}

CRetentionWriteBack::CRetentionWriteBack(CDravoRuntimeHelper* helper, CWriteManagement* writeMgr,
                                         const WRITE_BACK_HOOK* hook)
    : m_pHelper(helper), m_pWriteMgr(writeMgr), m_pHook(hook), m_hold(writeMgr->RetentionWriteLock(), std::defer_lock) {}

bool CRetentionWriteBack::Read(RETENTION_FILE& f, IDX_RECORD* rec, bool* reused) {
    *reused = false;
    Done();
    m_hold.lock();
    // A close's last update (which frees the file) or another change of the file still queued
    // is written first, so that the index read below is the file's latest.
    m_pWriteMgr->WaitQueuedUpdate(f.package, f.record.fileNo);
    FILE_IDX_RECORD now;
    bool inUse = false;
    if (!m_pHelper->GetOneRecFileIdx(f.package, f.record.fileNo, &now, &inUse)) {
        Done();
        return false;
    }
    if (std::strncmp(now.cameraId, f.record.cameraId, sizeof(now.cameraId)) != 0 ||
        now.fileStartTime != f.record.fileStartTime || now.fileStatus == FILE_STATUS_UNUSED) {
        *reused = true;
        Done();
        return false;
    }
    f.record = now;
    const uint32_t segs = std::min<uint32_t>(f.record.segRecNums, MAX_SEGMENTS_PER_FILE);
    std::memset(rec, 0, sizeof(*rec));
    rec->fileRec = f.record;
    if (!m_pHelper->ReadOneRecFileSegIdx(f.package, f.record.fileNo, segs, rec->segRec)) {
        Done();
        return false;
    }
    if (m_pHook && *m_pHook) (*m_pHook)(f.package, f.record.fileNo);
    return true;
}

int CRetentionWriteBack::Write(const RETENTION_FILE& f, const IDX_RECORD* record) {
    IDX_WRITE_SIGNAL signal = CIdxWriteSignal::Create();
    if (!signal) return CDravoRuntimeHelper::WRITE_BACK_FAILED;
    try {
        m_vSignals.reserve(m_vSignals.size() + 1);
    } catch (const std::bad_alloc&) {
        return CDravoRuntimeHelper::WRITE_BACK_FAILED;
    }
    const int res = m_pWriteMgr->UpdateOneRecFileIdxIfUnchanged(f.package, f.record.fileNo, record, f.record, signal);
    Done();
    if (res == CDravoRuntimeHelper::WRITE_BACK_DONE) m_vSignals.push_back(signal);
    return res;
}

bool CRetentionWriteBack::WaitAll() {
    Done();
    bool all = true;
    for (IDX_WRITE_SIGNAL& s : m_vSignals)
        if (!s->Wait()) all = false;
    m_vSignals.clear();
    return all;
}
