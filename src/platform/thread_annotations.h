// Lock annotations for clang's thread-safety analysis (-Wthread-safety), and a mutex, a shared
// mutex and their scoped locks that carry them. Other compilers see plain standard locks: every
// annotation expands to nothing.
//
// A member marked GUARDED_BY(m) is read and written only with m held; a function marked
// REQUIRES(m) is called only with m held; EXCLUDES(m) is called without it (it takes m itself).
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define DRAVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DRAVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DRAVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DRAVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DRAVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DRAVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DRAVO_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DRAVO_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) DRAVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) DRAVO_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) DRAVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) DRAVO_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) DRAVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) DRAVO_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) DRAVO_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DRAVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) DRAVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) DRAVO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DRAVO_THREAD_ANNOTATION(no_thread_safety_analysis)

// std::mutex with its capability: lockable by std::lock_guard too, but CMutexLock is what the
// analysis follows.
class CAPABILITY("mutex") CMutex {
public:
    CMutex() = default;
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    std::mutex m_;
};

// Holds a CMutex for its scope; Unlock() ends the hold early.
class SCOPED_CAPABILITY CMutexLock {
public:
    explicit CMutexLock(CMutex& m) ACQUIRE(m) : m_(&m) { m.lock(); }
    ~CMutexLock() RELEASE() {
        if (m_) m_->unlock();
    }
    void Unlock() RELEASE() {
        m_->unlock();
        m_ = nullptr;
    }
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

private:
    CMutex* m_;
};

// std::shared_mutex with its capability: held exclusively to change what it guards, shared to
// read it.
class CAPABILITY("shared mutex") CSharedMutex {
public:
    CSharedMutex() = default;
    CSharedMutex(const CSharedMutex&) = delete;
    CSharedMutex& operator=(const CSharedMutex&) = delete;
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    void lock_shared() ACQUIRE_SHARED() { m_.lock_shared(); }
    void unlock_shared() RELEASE_SHARED() { m_.unlock_shared(); }

private:
    std::shared_mutex m_;
};

// Holds a CSharedMutex exclusively for its scope.
class SCOPED_CAPABILITY CWriteLock {
public:
    explicit CWriteLock(CSharedMutex& m) ACQUIRE(m) : m_(m) { m.lock(); }
    ~CWriteLock() RELEASE() { m_.unlock(); }
    CWriteLock(const CWriteLock&) = delete;
    CWriteLock& operator=(const CWriteLock&) = delete;

private:
    CSharedMutex& m_;
};

// Holds a CSharedMutex shared for its scope.
class SCOPED_CAPABILITY CReadLock {
public:
    explicit CReadLock(CSharedMutex& m) ACQUIRE_SHARED(m) : m_(m) { m.lock_shared(); }
    ~CReadLock() RELEASE() { m_.unlock_shared(); }
    CReadLock(const CReadLock&) = delete;
    CReadLock& operator=(const CReadLock&) = delete;

private:
    CSharedMutex& m_;
};
