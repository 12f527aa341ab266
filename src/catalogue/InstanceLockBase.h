// The lock of one package's loaded index (FILEIDX): every read or change of that package's
// in-memory header, records or in-use flags after loading happens while it is held.
#pragma once

#include "platform/zul.h"

class CAPABILITY("mutex") InstanceLockBase {
public:
    InstanceLockBase() = default;
    InstanceLockBase(const InstanceLockBase&) = delete;
    InstanceLockBase& operator=(const InstanceLockBase&) = delete;

    void Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { m_oMutex.Lock(); }
    void Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { m_oMutex.Unlock(); }
    ZUL_Mutex* Mutex() { return &m_oMutex; }

private:
    ZUL_Mutex m_oMutex;
};

// Holds a package lock for one scope; a null lock is ignored.
class SCOPED_CAPABILITY InstanceLockGuard {
public:
    explicit InstanceLockGuard(InstanceLockBase* lock) ACQUIRE(lock) : m_pLock(lock) {
        if (m_pLock) m_pLock->Lock();
    }
    ~InstanceLockGuard() RELEASE() {
        if (m_pLock) m_pLock->Unlock();
    }
    InstanceLockGuard(const InstanceLockGuard&) = delete;
    InstanceLockGuard& operator=(const InstanceLockGuard&) = delete;

private:
    InstanceLockBase* m_pLock;
};
