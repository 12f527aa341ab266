#include "record/WriteManagement.h"

#include "platform/zullog.h"

bool CWriteManagement::Init(CDravoRuntimeHelper* pRuntimeHelper, int recordOverQuote, int onlyBackupService,
                            uint32_t backupRetentionDays) {
    m_pRuntimeHelper = pRuntimeHelper;
    LOG_DEBUG("<%s [%d] %s>,CWriteManagement Init this=%p recordOverQuote=%d onlyBackupService=%d days=%u",
              (void*)this, recordOverQuote, onlyBackupService, backupRetentionDays);
    return true;
}

void CWriteManagement::Release() {
    LOG_DEBUG("<%s [%d] %s>,CWriteManagement Release this=%p", (void*)this);
    m_pRuntimeHelper = nullptr;
}
