// Locks recordings against overwrite within the lock ratio.
#pragma once

#include <mutex>

class CDravoRuntimeHelper;
class CWriteManagement;

class CVideoLockManager {
public:
    CVideoLockManager() = default;
    CVideoLockManager(const CVideoLockManager&) = delete;
    CVideoLockManager& operator=(const CVideoLockManager&) = delete;

    bool Init(CWriteManagement* pWriteMgr, CDravoRuntimeHelper* pRuntimeHelper);
    // Count of locked record files, read under the lock manager's lock.
    int GetLockedFileNum();

private:
    std::mutex m_lock;
    int m_nLockedFileNum = 0;
    CWriteManagement* m_pWriteMgr = nullptr;
    CDravoRuntimeHelper* m_pRuntimeHelper = nullptr;
};
