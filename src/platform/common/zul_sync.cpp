// Portable part of the runtime: mutexes, semaphores, events, threads, clocks and small helpers,
// all over the C++ standard library.
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <new>
#include <random>
#include <system_error>
#include <thread>

#include "platform/fault.h"
#include "platform/zul.h"

namespace {

// Error reported when a thread cannot be started. The standard library reports errno-style
// codes; on Windows the last-error space differs, so the nearest Windows code is used there.
uint32_t thread_start_error(const std::system_error& e) {
#if defined(_WIN32)
    (void)e;
    return 8;  // ERROR_NOT_ENOUGH_MEMORY
#else
    return e.code().value() > 0 ? uint32_t(e.code().value()) : 11u;  // EAGAIN
#endif
}

}  // namespace

// ---- mutexes -------------------------------------------------------------------------------
// The std::mutex inside ZUL_MUTEX is ready once constructed; create and destroy only check.
int ZUL_MutexCreate(ZUL_MUTEX* m, int) { return m ? 0 : -1; }

int ZUL_MutexLock(ZUL_MUTEX* m) {
    if (!m) return -1;
    m->m.lock();
    return 0;
}

int ZUL_MutexUnlock(ZUL_MUTEX* m) {
    if (!m) return -1;
    m->m.unlock();
    return 0;
}

int ZUL_MutexDestroy(ZUL_MUTEX* m) { return m ? 0 : -1; }

// ---- semaphores ----------------------------------------------------------------------------
int ZUL_SemCreate(ZUL_SEM* s, long initial) {
    if (!s || initial < 0) return -1;
    std::lock_guard<std::mutex> g(s->m);
    s->count = initial;
    return 0;
}

int ZUL_SemWait(ZUL_SEM* s) {
    if (!s) return -1;
    std::unique_lock<std::mutex> g(s->m);
    s->cv.wait(g, [s] { return s->count > 0; });
    --s->count;
    return 0;
}

int ZUL_SemTimedWait(ZUL_SEM* s, uint32_t timeoutMs) {
    if (!s) return -1;
    std::unique_lock<std::mutex> g(s->m);
    if (!s->cv.wait_for(g, std::chrono::milliseconds(timeoutMs), [s] { return s->count > 0; })) return -1;
    --s->count;
    return 0;
}

// Notified under the lock: a waiter that owns the semaphore may destroy it as soon as its
// wait returns, which it cannot do before this thread lets go of the mutex.
int ZUL_SemPost(ZUL_SEM* s) {
    if (!s) return -1;
    std::lock_guard<std::mutex> g(s->m);
    if (s->count == LONG_MAX) return -1;
    ++s->count;
    s->cv.notify_one();
    return 0;
}

int ZUL_SemDestroy(ZUL_SEM* s) { return s ? 0 : -1; }

// ---- events --------------------------------------------------------------------------------
struct ZUL_EVENT_OBJ {
    std::mutex m;
    std::condition_variable cv;
    bool manual = false;
    bool signalled = false;
};

ZUL_EVENT ZUL_CreateEvent(ZUL_BOOL manualReset, ZUL_BOOL initialState) {
    ZUL_EVENT e = new (std::nothrow) ZUL_EVENT_OBJ;
    if (!e) {
        ZUL_SetSystemLastError(
#if defined(_WIN32)
            8
#else
            12  // ENOMEM
#endif
        );
        return nullptr;
    }
    e->manual = manualReset != ZUL_FALSE;
    e->signalled = initialState != ZUL_FALSE;
    return e;
}

int ZUL_SetEvent(ZUL_EVENT e) {
    if (!e) return -1;
    // Notified under the lock, as for semaphores: a woken owner may close the event at once.
    std::lock_guard<std::mutex> g(e->m);
    e->signalled = true;
    // An auto-reset event releases one waiter; a manual one releases all until reset.
    if (e->manual)
        e->cv.notify_all();
    else
        e->cv.notify_one();
    return 0;
}

int ZUL_ResetEvent(ZUL_EVENT e) {
    if (!e) return -1;
    std::lock_guard<std::mutex> g(e->m);
    e->signalled = false;
    return 0;
}

int ZUL_WaitEvent(ZUL_EVENT e, uint32_t timeoutMs) {
    if (!e) return -1;
    std::unique_lock<std::mutex> g(e->m);
    auto ready = [e] { return e->signalled; };
    if (timeoutMs == 0xFFFFFFFFu) {
        e->cv.wait(g, ready);
    } else if (!e->cv.wait_for(g, std::chrono::milliseconds(timeoutMs), ready)) {
        return -1;
    }
    if (!e->manual) e->signalled = false;
    return 0;
}

int ZUL_CloseEvent(ZUL_EVENT e) {
    if (!e) return -1;
    delete e;
    return 0;
}

// ---- threads -------------------------------------------------------------------------------
struct ZUL_THREAD_OBJ {
    std::thread t;
};

ZUL_THREAD ZUL_Thread_Create(ZUL_THREAD_PROC proc, void* arg, int, uint32_t, uint32_t, uint32_t) {
    if (!proc) return ZUL_INVALID_THREAD;
    ZUL_THREAD th = new (std::nothrow) ZUL_THREAD_OBJ;
    if (!th) {
        ZUL_SetSystemLastError(
#if defined(_WIN32)
            8
#else
            12
#endif
        );
        return ZUL_INVALID_THREAD;
    }
    try {
        th->t = std::thread([proc, arg] { proc(arg); });
    } catch (const std::system_error& e) {
        ZUL_SetSystemLastError(thread_start_error(e));
        delete th;
        return ZUL_INVALID_THREAD;
    } catch (const std::bad_alloc&) {
        ZUL_SetSystemLastError(thread_start_error(std::system_error(std::make_error_code(std::errc::not_enough_memory))));
        delete th;
        return ZUL_INVALID_THREAD;
    }
    return th;
}

int ZUL_Thread_Wait(ZUL_THREAD t) {
    if (!t) return -1;
    if (t->t.joinable()) {
        if (t->t.get_id() == std::this_thread::get_id()) return -1;  // a thread cannot wait for itself
        try {
            t->t.join();
        } catch (const std::system_error& e) {
            ZUL_SetSystemLastError(thread_start_error(e));
            return -1;
        }
    }
    delete t;
    return 0;
}

int ZUL_ThreadDetached_Create(ZUL_THREAD_PROC proc, void* arg, uint32_t) {
    if (!proc) return -1;
    try {
        std::thread([proc, arg] { proc(arg); }).detach();
    } catch (const std::system_error& e) {
        ZUL_SetSystemLastError(thread_start_error(e));
        return -1;
    } catch (const std::bad_alloc&) {
        ZUL_SetSystemLastError(thread_start_error(std::system_error(std::make_error_code(std::errc::not_enough_memory))));
        return -1;
    }
    return 0;
}

// The procedure returns right after this call; the thread object needs nothing more.
void ZUL_Thread_Exit(unsigned int) {}

uint64_t ZUL_Thread_GetSelfId() {
    // A process-unique number per thread, assigned on first use; never 0.
    static std::atomic<uint64_t> next{1};
    thread_local uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
    return id;
}

// ---- time and helpers ----------------------------------------------------------------------
uint64_t ZUL_GetTimeTick() {
    uint64_t driven = 0;
    if (fault_internal::tick_now(&driven)) return driven;
    using namespace std::chrono;
    return uint64_t(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void ZUL_Sleep(uint32_t ms) {
    if (fault_internal::sleep_driven(ms)) return;  // a test drives time
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t ZUL_Time() {
    int64_t driven = 0;
    if (fault_internal::time_now(&driven)) return driven;
    using namespace std::chrono;
    return int64_t(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

uint32_t ZUL_Rand() {
    static std::mutex lock;
    static std::mt19937 engine = [] {
        std::seed_seq::result_type extra = 0;
        try {
            std::random_device rd;
            extra = rd();
        } catch (...) {
            // No entropy source: the clock alone seeds the engine.
        }
        auto now = uint64_t(std::chrono::high_resolution_clock::now().time_since_epoch().count());
        std::seed_seq seq{uint32_t(now), uint32_t(now >> 32), extra};
        return std::mt19937(seq);
    }();
    std::lock_guard<std::mutex> g(lock);
    return uint32_t(engine());
}

// Decimal text to a 64-bit value: leading white space, an optional sign, then digits up to the
// first non-digit. Every value printed with "%llu" or "%lld" reads back to the same 64 bits
// (values above INT64_MAX keep their unsigned bits). Magnitudes beyond that range saturate:
// UINT64_MAX's bits for positive text, INT64_MIN for negative text.
int64_t ZUL_Atoi64(const char* text) {
    if (!text) return 0;
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    uint64_t v = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        uint64_t d = uint64_t(*p - '0');
        if (v > (UINT64_MAX - d) / 10) overflow = true;
        if (!overflow) v = v * 10 + d;
    }
    if (negative) {
        if (overflow || v > uint64_t(INT64_MAX) + 1) return INT64_MIN;
        return int64_t(0 - v);  // two's complement of the magnitude
    }
    if (overflow) v = UINT64_MAX;
    int64_t out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

// Copies at most n-1 characters and always ends the text when n > 0; the rest of the n bytes
// is zeroed so that fixed-size fields carry no stale bytes.
char* ZUL_Strncpy(char* dst, const char* src, size_t n) {
    if (!dst || n == 0) return dst;
    size_t i = 0;
    if (src)
        for (; i + 1 < n && src[i]; ++i) dst[i] = src[i];
    std::memset(dst + i, 0, n - i);
    return dst;
}

void ZUL_ZeroMemory(void* p, size_t n) {
    if (p && n) std::memset(p, 0, n);
}

int ZUL_GetCPUNumber() {
    unsigned n = std::thread::hardware_concurrency();
    return n ? int(n) : 1;
}
