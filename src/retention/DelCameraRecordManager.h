// Deletes a camera's recordings in a time range.
#pragma once

#include <mutex>

class CDravoRuntimeHelper;
class CWriteManagement;

class CDelCameraRecordManager {
public:
    CDelCameraRecordManager() = default;
    CDelCameraRecordManager(const CDelCameraRecordManager&) = delete;
    CDelCameraRecordManager& operator=(const CDelCameraRecordManager&) = delete;

    void SetParam(CDravoRuntimeHelper* pRuntimeHelper, CWriteManagement* pWriteMgr) {
        std::lock_guard<std::mutex> g(m_lock);
        m_pRuntimeHelper = pRuntimeHelper;
        m_pWriteMgr = pWriteMgr;
    }

private:
    std::mutex m_lock;
    CDravoRuntimeHelper* m_pRuntimeHelper = nullptr;
    CWriteManagement* m_pWriteMgr = nullptr;
};
