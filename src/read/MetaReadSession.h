// Meta read session. Meta-data reading is not offered (the manager answers it as not
// supported), so read management never creates one; the class keeps its close and release.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "platform/zul.h"

class CMetaReadSession {
public:
    CMetaReadSession() = default;
    CMetaReadSession(const CMetaReadSession&) = delete;
    CMetaReadSession& operator=(const CMetaReadSession&) = delete;

    // 1 when it was open (both lists emptied), else 0.
    int Close();
    // Closes when open; always 1.
    int Release();

private:
    int CloseLocked();

    ZUL_Mutex m_oLock;
    uint32_t m_bOpened = 0;
    std::list<std::string> m_lsResult;
    uint32_t m_uResultCount = 0;
    std::list<std::string> m_lsText;
};
