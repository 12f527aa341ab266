#include "read/ReadManagement.h"

#include "platform/zullog.h"

bool CReadManagement::Init(CDravoRuntimeHelper* pRuntimeHelper) {
    m_pRuntimeHelper = pRuntimeHelper;
    LOG_DEBUG("<%s [%d] %s>,CReadManagement Init this=%p", (void*)this);
    return true;
}

void CReadManagement::Release() {
    LOG_DEBUG("<%s [%d] %s>,CReadManagement Release this=%p", (void*)this);
    m_pRuntimeHelper = nullptr;
}
