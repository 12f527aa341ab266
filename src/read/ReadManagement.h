// Read management: the registry of read, smart and picture-search sessions.
#pragma once

class CDravoRuntimeHelper;

class CReadManagement {
public:
    CReadManagement() = default;
    CReadManagement(const CReadManagement&) = delete;
    CReadManagement& operator=(const CReadManagement&) = delete;

    bool Init(CDravoRuntimeHelper* pRuntimeHelper);
    void Release();

private:
    CDravoRuntimeHelper* m_pRuntimeHelper = nullptr;
};
