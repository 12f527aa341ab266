// Write management: the registry of write sessions and the machinery under them.
#pragma once

#include <cstdint>

class CDravoRuntimeHelper;

class CWriteManagement {
public:
    CWriteManagement() = default;
    CWriteManagement(const CWriteManagement&) = delete;
    CWriteManagement& operator=(const CWriteManagement&) = delete;

    // Starts the write machinery over the catalogue; true on success.
    bool Init(CDravoRuntimeHelper* pRuntimeHelper, int recordOverQuote, int onlyBackupService,
              uint32_t backupRetentionDays);
    void Release();

    // Write tasks the writer has accepted and not yet completed.
    int PendingWriteTasks() const { return 0; }

private:
    CDravoRuntimeHelper* m_pRuntimeHelper = nullptr;
};
