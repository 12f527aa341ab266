// Portable runtime: files, locks, semaphores, events, threads, time and small helpers.
// Every call of the engine into the operating system for these services goes through here.
// Results: 0 success, -1 failure (ZUL_INVALID_FILE for handles); after a failure
// ZUL_GetSystemLastError() gives the operating-system error code of the calling thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/thread_annotations.h"

typedef int ZUL_BOOL;
#define ZUL_TRUE 1
#define ZUL_FALSE 0

typedef void* ZUL_FILE;
#define ZUL_INVALID_FILE ((ZUL_FILE)(intptr_t)-1)

// Open flags (bit meanings are this runtime's own; callers pass fixed combinations):
//   0x001 ZUL_READ        read access
//   0x002 ZUL_WRITE       write access
//   0x004 ZUL_CREATE      create the file when it is absent (never truncates)
//   0x010 ZUL_TRUNC       truncate to zero length on open
//   0x020 ZUL_SHARE       other handles may read and write the file at the same time
//   0x040 ZUL_NOFOLLOW    a symbolic link (reparse point) at the path is refused, not followed
//   0x800 ZUL_SEQUENTIAL  access will be mostly sequential (a hint)
// Read or write alone never creates, truncates or moves data. ZUL_TRUNC needs ZUL_WRITE. A
// file without write permission (PLAT_ATTR_READONLY) is not opened for writing. Opening without ZUL_SHARE
// still lets other handles of this process open the file (Windows: no sharing deny for
// read; the engine's own usage never relies on exclusive opens).
enum : uint32_t {
    ZUL_READ = 0x001,
    ZUL_WRITE = 0x002,
    ZUL_CREATE = 0x004,
    ZUL_TRUNC = 0x010,
    ZUL_SHARE = 0x020,
    ZUL_NOFOLLOW = 0x040,
    ZUL_SEQUENTIAL = 0x800,
};

// Attribute word of ZUL_OpenFile:
//   0x1000 ZUL_ATTR_NOBUFFER  no system buffering (O_DIRECT / FILE_FLAG_NO_BUFFERING);
//                             reads and writes must then be sector aligned. Where the file
//                             system has no direct I/O the file is opened buffered instead.
//   0x2000 ZUL_ATTR_NORMAL    ordinary buffered access (same as 0)
enum : uint32_t {
    ZUL_ATTR_NOBUFFER = 0x1000,
    ZUL_ATTR_NORMAL = 0x2000,
};

struct ZUL_FILE_STAT {
    uint64_t size;
};

ZUL_FILE ZUL_OpenFile(const char* path, uint32_t flags, uint32_t attr);
int ZUL_CloseFile(ZUL_FILE h);
int ZUL_ReadFile(ZUL_FILE h, void* buf, uint32_t len, uint32_t* done);
int ZUL_WriteFile(ZUL_FILE h, const void* buf, uint32_t len, uint32_t* done);
// origin 0: from the start; 1: from the current position; 2: from the end.
int ZUL_FileSeek(ZUL_FILE h, int64_t offset, int origin, int64_t* newPos);
int ZUL_FileFlush(ZUL_FILE h);
int ZUL_FileStat(ZUL_FILE h, ZUL_FILE_STAT* st);
// Path of an open handle as given to ZUL_OpenFile (empty for an invalid handle).
const char* ZUL_FilePath(ZUL_FILE h);

// mode 0: existence test. Returns 0 when the path exists.
// Delete refuses a read-only file (PLAT_ATTR_READONLY); copy keeps the attributes and never
// copies a file onto itself; rename never replaces an existing destination.
int ZUL_AccessFile(const char* path, int mode);
int ZUL_DeleteFile(const char* path);
int ZUL_CopyFile(const char* from, const char* to, int failIfExists);
int ZUL_RenameFile(const char* from, const char* to);

uint32_t ZUL_GetSystemLastError();
void ZUL_SetSystemLastError(uint32_t code);

// ---- mutexes -------------------------------------------------------------------------
// A mutex object embedded in its owner. ZUL_MutexCreate must be called once before use.
struct ZUL_MUTEX {
    std::mutex m;
};
int ZUL_MutexCreate(ZUL_MUTEX* m, int flag);
int ZUL_MutexLock(ZUL_MUTEX* m);
int ZUL_MutexUnlock(ZUL_MUTEX* m);
int ZUL_MutexDestroy(ZUL_MUTEX* m);

class CAPABILITY("mutex") ZUL_Mutex {
public:
    ZUL_Mutex() = default;
    ZUL_Mutex(const ZUL_Mutex&) {}  // a copied owner gets a fresh, unlocked mutex
    ZUL_Mutex& operator=(const ZUL_Mutex&) { return *this; }
    ~ZUL_Mutex() = default;
    void Lock() ACQUIRE() { m_.lock(); }
    void Unlock() RELEASE() { m_.unlock(); }
    bool TryLock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    std::mutex m_;
};

// Scoped lock: locks at construction; Release() or destruction unlocks once.
class SCOPED_CAPABILITY ZUL_Guard {
public:
    explicit ZUL_Guard(ZUL_Mutex* m) ACQUIRE(m) : m_(m) {
        if (m_) m_->Lock();
    }
    ~ZUL_Guard() RELEASE() { Release(); }
    void Release() RELEASE() {
        if (m_) {
            m_->Unlock();
            m_ = nullptr;
        }
    }
    ZUL_Guard(const ZUL_Guard&) = delete;
    ZUL_Guard& operator=(const ZUL_Guard&) = delete;

private:
    ZUL_Mutex* m_;
};

class zul_recursive_mutex {
public:
    zul_recursive_mutex() = default;
    zul_recursive_mutex(const zul_recursive_mutex&) {}
    zul_recursive_mutex& operator=(const zul_recursive_mutex&) { return *this; }
    ~zul_recursive_mutex() = default;
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    bool try_lock() { return m_.try_lock(); }

private:
    std::recursive_mutex m_;
};

// ---- semaphores and events -----------------------------------------------------------
struct ZUL_SEM {
    std::mutex m;
    std::condition_variable cv;
    long count = 0;
};
int ZUL_SemCreate(ZUL_SEM* s, long initial);
int ZUL_SemWait(ZUL_SEM* s);
// Waits at most timeoutMs; 0 when taken, -1 on timeout.
int ZUL_SemTimedWait(ZUL_SEM* s, uint32_t timeoutMs);
int ZUL_SemPost(ZUL_SEM* s);
int ZUL_SemDestroy(ZUL_SEM* s);

class zul_sem {
public:
    zul_sem() { ZUL_SemCreate(&s_, 0); }
    zul_sem(const zul_sem&) { ZUL_SemCreate(&s_, 0); }
    zul_sem& operator=(const zul_sem&) { return *this; }
    ~zul_sem() { ZUL_SemDestroy(&s_); }
    int wait() { return ZUL_SemWait(&s_); }
    int timed_wait(uint32_t ms) { return ZUL_SemTimedWait(&s_, ms); }
    int post() { return ZUL_SemPost(&s_); }

private:
    ZUL_SEM s_;
};

// Auto- or manual-reset event.
struct ZUL_EVENT_OBJ;
typedef ZUL_EVENT_OBJ* ZUL_EVENT;
ZUL_EVENT ZUL_CreateEvent(ZUL_BOOL manualReset, ZUL_BOOL initialState);
int ZUL_SetEvent(ZUL_EVENT e);
int ZUL_ResetEvent(ZUL_EVENT e);
// 0 when signalled, -1 on timeout; timeoutMs 0xFFFFFFFF waits for ever.
int ZUL_WaitEvent(ZUL_EVENT e, uint32_t timeoutMs);
int ZUL_CloseEvent(ZUL_EVENT e);

// ---- threads -------------------------------------------------------------------------
typedef unsigned int (*ZUL_THREAD_PROC)(void* arg);
struct ZUL_THREAD_OBJ;
typedef ZUL_THREAD_OBJ* ZUL_THREAD;
#define ZUL_INVALID_THREAD ((ZUL_THREAD) nullptr)

// A joinable thread. The four further values are a priority hint, a stack size in bytes
// (0 = default) and two reserved words.
ZUL_THREAD ZUL_Thread_Create(ZUL_THREAD_PROC proc, void* arg, int priority = 0, uint32_t stackSize = 0,
                             uint32_t reserved1 = 0, uint32_t reserved2 = 0);
// Waits for the thread to end and frees the handle.
int ZUL_Thread_Wait(ZUL_THREAD t);
// A detached thread; returns 0 when it was started.
int ZUL_ThreadDetached_Create(ZUL_THREAD_PROC proc, void* arg, uint32_t stackSize = 0);
// Marks the end of a detached thread procedure; the procedure returns right after it.
void ZUL_Thread_Exit(unsigned int code);
uint64_t ZUL_Thread_GetSelfId();

// ---- time and helpers ----------------------------------------------------------------
// Monotonic milliseconds; tests may drive it through the fault seam (platform/fault.h).
uint64_t ZUL_GetTimeTick();
// Sleeps ms milliseconds; tests may drive it through the fault seam (fault_drive_sleep).
void ZUL_Sleep(uint32_t ms);
// Calendar time in seconds since 1970 UTC; tests may drive it through the fault seam.
int64_t ZUL_Time();
uint32_t ZUL_Rand();
int64_t ZUL_Atoi64(const char* text);
char* ZUL_Strncpy(char* dst, const char* src, size_t n);
void ZUL_ZeroMemory(void* p, size_t n);
int ZUL_GetCPUNumber();
