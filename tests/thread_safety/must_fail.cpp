// Code the lock analysis must refuse: make test-thread-safety compiles this file once per case
// (THREAD_SAFETY_CASE=1, 2, ...) and fails when any case compiles, so that a silent analysis
// (annotations that expand to nothing, a flag that no longer applies) cannot pass for a clean one.
#include "record/WriteManagement.h"

struct ProbeSession : CWriteSession {
#if THREAD_SAFETY_CASE == 1
    // A guarded member read without its lock.
    uint32_t HeaderLen() { return m_info.headerLen; }
#elif THREAD_SAFETY_CASE == 2
    // A helper that needs the session lock, called without it.
    int Switch() { return SwithRecFile(0); }
#elif THREAD_SAFETY_CASE == 3
    // A public operation, which takes the session lock itself, called with it held.
    int Relock() {
        CMutexLock g(m_oSessionLock);
        return CheckFileAndReOpenNewFile("x");
    }
#endif
};
