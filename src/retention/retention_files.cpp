#include "retention/retention_files.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <new>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/lock_segment.h"
#include "platform/zullog.h"
#include "platform/zul.h"
#include "record/WriteManagement.h"

bool find_retention_files(CDravoRuntimeHelper* helper, CWriteManagement* writeMgr, const char* cameraId,
                          int64_t beginTime, int64_t endTime, bool skipUnused, const char* who,
                          std::vector<RETENTION_FILE>* out) {
    std::map<std::string, FILE_IDX_RECORD> newest;
    if (writeMgr) writeMgr->Writer().NewestRecords(&newest);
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
            const FILE_IDX_RECORD* held = nullptr;
            if (!newest.empty()) {
                auto it = newest.find(record_file_path(package, j));
                if (it != newest.end()) held = &it->second;
            }
            const FILE_IDX_RECORD& r = held ? *held : copy->records[j];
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

void CRetentionChanges::ToSession(CWriteSessionBase* s, const RECORD_CHANGE& c, std::string* path) {
    path->clear();
    if (!s) return;
    RECORD_CHANGE_REF e = m_pWriteMgr->SendChangeToSession(s, c, path);
    if (!e) {
        path->clear();
        return;
    }
    try {
        m_vSent.push_back(SENT{e, *path, true});
    } catch (const std::bad_alloc&) {
        // Sent all the same: in force, only not reported.
    }
}

void CRetentionChanges::ToFile(const RETENTION_FILE& f, RECORD_CHANGE c) {
    if (m_pHook && *m_pHook) (*m_pHook)(f.package, f.record.fileNo);
    std::memcpy(c.cameraId, f.record.cameraId, sizeof(c.cameraId));
    c.fileStartTime = f.record.fileStartTime;
    RECORD_CHANGE_REF e = m_pWriteMgr->SendRecordChange(f.package, f.record.fileNo, c);
    try {
        m_vSent.push_back(SENT{e, f.Path(), false});
    } catch (const std::bad_alloc&) {
    }
}

bool CRetentionChanges::WaitAll(uint32_t ms) {
    // The signals wait in real time, so the call's wait is measured in real time too.
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(ms);
    bool all = true;
    for (SENT& s : m_vSent) {
        if (!s.entry) {
            all = false;
            continue;
        }
        const clock::time_point now = clock::now();
        const uint32_t left =
            now < deadline ? uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) : 0;
        bool written = false;
        if (!s.entry->written->TimedWait(left ? left : 1, &written)) {
            // A decided change is in force in memory and goes out with the file's next index
            // write. One its owner has not decided yet has changed nothing so far: the call
            // cannot say the range is changed.
            if (s.entry->Decided()) {
                LOG_ERROR("<%s [%d] %s>,WaitAll file=%s, its change is not written yet (in force, written with the "
                          "file's next index write)",
                          s.path.c_str());
                continue;
            }
            LOG_ERROR("<%s [%d] %s>,WaitAll file=%s, its change was not decided in time (not in force yet)",
                      s.path.c_str());
            all = false;
            continue;
        }
        if (!written) all = false;
    }
    return all;
}

bool change_took_effect(RECORD_CHANGE_ENTRY* e) {
    if (!e) return false;  // never sent (out of memory)
    std::lock_guard<std::mutex> g(e->lock);
    return e->decided && e->applies;
}
