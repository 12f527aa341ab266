#include "retention/VideoLockManager.h"

bool CVideoLockManager::Init(CWriteManagement* pWriteMgr, CDravoRuntimeHelper* pRuntimeHelper) {
    std::lock_guard<std::mutex> g(m_lock);
    m_pWriteMgr = pWriteMgr;
    m_pRuntimeHelper = pRuntimeHelper;
    return true;
}

int CVideoLockManager::GetLockedFileNum() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_nLockedFileNum;
}
