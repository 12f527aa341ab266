// Deletes the recordings of one camera in a time span on every disk: the segments wholly
// inside the span that are neither locked nor being written become excluded (segStatus 2),
// and a file left with nothing but excluded segments becomes unused (fileStatus 2), so that
// the file allocation reuses it first. The record data stays until the file is reused.
//
// Locks: one mutex serialises whole deletions; inside it the write sessions' locks (through
// the sessions) and the catalogue's package locks (inside its calls), each briefly.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "retention/retention_files.h"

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

    // 1 when something was deleted, 0 otherwise.
    int DelCameraRecord(const char* cameraId, int64_t beginTime, int64_t endTime);

    // Test seam: runs for each file found, before its change is sent.
    void SetChangeHook(RECORD_CHANGE_HOOK hook) {
        std::lock_guard<std::mutex> g(m_lock);
        m_fnChangeHook = std::move(hook);
    }

private:
    bool _SearchDelFileInfo(const char* cameraId, int64_t beginTime, int64_t endTime,
                            std::vector<RETENTION_FILE>* vecDelFile);
    bool _DelCameraSegmentAndFile(const char* cameraId, int64_t beginTime, int64_t endTime,
                                  std::vector<RETENTION_FILE>& vecDelFile);

    std::mutex m_lock;  // one deletion at a time
    CDravoRuntimeHelper* m_pRuntimeHelper = nullptr;
    CWriteManagement* m_pWriteMgr = nullptr;
    RECORD_CHANGE_HOOK m_fnChangeHook;
};
