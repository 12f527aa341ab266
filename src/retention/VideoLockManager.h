// Locks stretches of one camera's recording against loop overwrite, unlocks them and lists
// what is locked. Locks live in the index only: a locked segment has segStatus 1, a file with
// a locked segment fileStatus 1 and a non-zero lockedSegNums, and such a file is never handed
// out for overwrite. The share of locked files is kept below the lockRatio percentage.
//
// Locks: the operation lock is held for a whole lock or unlock; inside it, a write session's
// locks (through the session), then separately and briefly the counter lock, the catalogue's
// package locks and the file allocation's lock (inside their calls). Queries take no
// operation lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "dravo/dravo.h"
#include "retention/retention_files.h"

class CDravoRuntimeHelper;
class CWriteManagement;

class CVideoLockManager {
public:
    CVideoLockManager() = default;
    CVideoLockManager(const CVideoLockManager&) = delete;
    CVideoLockManager& operator=(const CVideoLockManager&) = delete;

    // Stores the pointers and counts the record files and the locked ones; 0 when a pointer is
    // null, the catalogue holds no record file or the counts disagree.
    int Init(CDravoRuntimeHelper* pRuntimeHelper, CWriteManagement* pWriteMgr);

    // The error pointer may be null; codes are stored through it only on failure.
    int LockVideoData(const char* cameraID, int64_t beginTime, int64_t endTime,
                      PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList, int* pErrorCode);
    int UnlockVideoData(const char* cameraID, int64_t beginTime, int64_t endTime,
                        PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList, int* pErrorCode);
    int GetLockSegmentList(int64_t beginTime, int64_t endTime, PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList,
                           int* pErrorCode);
    // Frees a chain of nodes with all their records and nulls the caller's pointer; 0 when
    // the address or the pointer is null.
    static int ReleaseLockSegmentList(PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList);

    int GetLockedFileNum();
    int GetTotalFileNum() const { return m_nTotalFileNum; }

    // Test seam: runs for each stored file found, before its change is sent.
    void SetChangeHook(RECORD_CHANGE_HOOK hook) { m_fnChangeHook = std::move(hook); }

private:
    void GetDiscLockFile(int* total, int* locked);
    bool SearchLockFile(const char* cameraID, int64_t beginTime, int64_t endTime, std::vector<RETENTION_FILE>* out);
    bool SearchLockedFile(const char* cameraID, int64_t beginTime, int64_t endTime, std::vector<RETENTION_FILE>* out);
    int LockSegmentAndFile(const char* cameraID, int64_t beginTime, int64_t endTime,
                           std::vector<RETENTION_FILE>& candidates, PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList,
                           int* pErrorCode);
    int UnlockSegmentAndFile(const char* cameraID, PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList, int64_t beginTime,
                             int64_t endTime, std::vector<RETENTION_FILE>& candidates, int* pErrorCode);
    int SearchLockSegment(int64_t beginTime, int64_t endTime, const std::vector<RETENTION_FILE>& candidates,
                          PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList, int* pErrorCode);
    void AddLockedFiles(int delta);
    // Sends c to the camera's live files and to the other candidates.
    void SendChanges(const char* cameraID, const RECORD_CHANGE& c, std::vector<RETENTION_FILE>& candidates,
                     CRetentionChanges* changes);

    CDravoRuntimeHelper* m_pRuntimeHelper = nullptr;
    CWriteManagement* m_pWriteMgr = nullptr;
    int m_nTotalFileNum = 0;  // counted once by Init: the ratio's denominator
    std::mutex m_oCounterLock;
    int m_nLockedFileNum = 0;  // files whose fileStatus is 1
    std::mutex m_oOperationLock;
    RECORD_CHANGE_HOOK m_fnChangeHook;
};
