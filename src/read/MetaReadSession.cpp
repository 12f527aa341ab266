#include "read/MetaReadSession.h"

#include "platform/zullog.h"

int CMetaReadSession::Close() {
    ZUL_Guard g(&m_oLock);
    return CloseLocked();
}

int CMetaReadSession::CloseLocked() {
    if (!m_bOpened) return 0;
    m_lsResult.clear();
    m_uResultCount = 0;
    m_lsText.clear();
    m_bOpened = 0;
    return 1;
}

int CMetaReadSession::Release() {
    ZUL_Guard g(&m_oLock);
    if (m_bOpened) CloseLocked();
    LOG_TRACE("<%s [%d] %s>,Release success this=%p.", (void*)this);
    return 1;
}
