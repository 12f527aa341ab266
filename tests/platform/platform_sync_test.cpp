// Runtime helpers and synchronisation: decimal parsing, bounded copy, mutexes, semaphores,
// events, threads and the counter table.
#include <gtest/gtest.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "platform/zul.h"
#include "platform/zulcounter.h"

TEST(PlatformSync, Atoi64RoundTripsEveryPrintedValue) {
    // The values sit on both sides of the 32-bit, signed 64-bit and unsigned 64-bit limits.
    const uint64_t values[] = {0,
                               1,
                               9,
                               10,
                               4294967295ull,
                               4294967296ull,
                               uint64_t(INT64_MAX),
                               uint64_t(INT64_MAX) + 1,
                               (1ull << 63) + 12345,
                               0xFEDCBA9876543210ull,
                               UINT64_MAX - 1,
                               UINT64_MAX};
    for (uint64_t v : values) {
        char text[32];
        std::snprintf(text, sizeof text, "%llu", (unsigned long long)v);
        SCOPED_TRACE(text);
        // Values above INT64_MAX come back as negative numbers with the same bits: UINT64_MAX is
        // returned as -1, and the cast restores it.
        EXPECT_EQ(uint64_t(ZUL_Atoi64(text)), v);
    }
    const int64_t signedValues[] = {INT64_MIN, INT64_MIN + 1, -4294967296ll, -1, 0, 42, INT64_MAX};
    for (int64_t v : signedValues) {
        char text[32];
        std::snprintf(text, sizeof text, "%lld", (long long)v);
        SCOPED_TRACE(text);
        EXPECT_EQ(ZUL_Atoi64(text), v);
    }
}

TEST(PlatformSync, Atoi64TextForms) {
    // Leading blanks and one sign are accepted, the sign must touch the digits, and parsing stops
    // at the first other character. Without digits the result is 0. The limits differ by sign:
    // positive text may use all 64 bits before it saturates, negative text stops at INT64_MIN.
    const struct {
        const char* text;
        int64_t want;
    } cases[] = {
        {"  42", 42},
        {"\t+7", 7},
        {"-0", 0},
        {"123abc", 123},
        {"12 34", 12},
        {"", 0},
        {"abc", 0},
        {"- 5", 0},
        {"007", 7},
        {"18446744073709551616", -1},          // beyond 64 bits: saturates to all bits set
        {"99999999999999999999999", -1},
        {"-9223372036854775809", INT64_MIN},   // below the signed range: saturates
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ZUL_Atoi64(c.text), c.want);
    }
    EXPECT_EQ(ZUL_Atoi64(nullptr), 0);
}

TEST(PlatformSync, StrncpyAlwaysTerminates) {
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    // The size counts the terminator, so 4 leaves room for three characters.
    ZUL_Strncpy(buf, "abcdefghijk", 4);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[4], 'x');  // nothing written past n

    std::memset(buf, 'x', sizeof buf);
    ZUL_Strncpy(buf, "ab", sizeof buf);
    EXPECT_STREQ(buf, "ab");
    for (size_t i = 2; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '\0');  // no stale bytes in the field

    std::memset(buf, 'x', sizeof buf);
    ZUL_Strncpy(buf, "abc", 1);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    // buf[0] is already zero from the call before; what counts is that a size of zero copies no
    // 'a' into it.
    ZUL_Strncpy(buf, "abc", 0);
    EXPECT_EQ(buf[0], '\0');
    ZUL_Strncpy(buf, nullptr, sizeof buf);
    EXPECT_STREQ(buf, "");

    std::memset(buf, 'x', sizeof buf);
    ZUL_ZeroMemory(buf, 3);
    // Compared as raw bytes, since a string comparison would stop at the first zero and miss the
    // untouched tail.
    EXPECT_EQ(std::memcmp(buf, "\0\0\0xxxxx", 8), 0);
    EXPECT_GE(ZUL_GetCPUNumber(), 1);
}

TEST(PlatformSync, MutexesExcludeEachOther) {
    ZUL_MUTEX cm;
    ASSERT_EQ(ZUL_MutexCreate(&cm, -1), 0);
    ZUL_Mutex om;
    zul_recursive_mutex rm;
    // Plain integers on purpose: without mutual exclusion, concurrent increments could be lost and
    // the totals would fall short of 4 * 20000 = 80000.
    long a = 0, b = 0, c = 0;
    // The thread function is a lambda without captures, so that it converts to a function pointer;
    // all it needs travels through this struct. The struct is on the stack and must outlive the
    // threads.
    struct Ctx {
        ZUL_MUTEX* cm;
        ZUL_Mutex* om;
        zul_recursive_mutex* rm;
        long *a, *b, *c;
    } ctx{&cm, &om, &rm, &a, &b, &c};
    auto proc = [](void* p) -> unsigned {
        Ctx* x = static_cast<Ctx*>(p);
        for (int i = 0; i < 20000; ++i) {
            ZUL_MutexLock(x->cm);
            ++*x->a;
            ZUL_MutexUnlock(x->cm);
            {
                ZUL_Guard g(x->om);
                ++*x->b;
            }
            // Locked twice by the same thread, which would block for ever on a mutex that is not
            // recursive. Each lock needs its own unlock before another thread can enter.
            x->rm->lock();
            x->rm->lock();
            ++*x->c;
            x->rm->unlock();
            x->rm->unlock();
        }
        return 0;
    };
    std::vector<ZUL_THREAD> threads;
    for (int i = 0; i < 4; ++i) {
        ZUL_THREAD t = ZUL_Thread_Create(proc, &ctx);
        ASSERT_NE(t, ZUL_INVALID_THREAD);
        threads.push_back(t);
    }
    // The joins also make the counters readable without a lock and the mutex free to be destroyed.
    for (ZUL_THREAD t : threads) EXPECT_EQ(ZUL_Thread_Wait(t), 0);
    EXPECT_EQ(a, 80000);
    EXPECT_EQ(b, 80000);
    EXPECT_EQ(c, 80000);
    EXPECT_EQ(ZUL_MutexDestroy(&cm), 0);

    // A guard released early unlocks once; its destructor does nothing more.
    ZUL_Mutex m;
    {
        ZUL_Guard g(&m);
        g.Release();
        // Succeeds while the guard is still in scope, so Release has already unlocked the mutex.
        EXPECT_TRUE(m.TryLock());
        m.Unlock();
    }
    EXPECT_TRUE(m.TryLock());
    m.Unlock();
}

TEST(PlatformSync, SemaphoreCountsPosts) {
    ZUL_SEM s;
    ASSERT_EQ(ZUL_SemCreate(&s, 0), 0);
    // A timeout of 0 only polls. From here the count goes 0, 1, 2 with the posts, then 1, 0 with
    // the two waits, and the last wait times out.
    EXPECT_EQ(ZUL_SemTimedWait(&s, 0), -1);
    EXPECT_EQ(ZUL_SemPost(&s), 0);
    EXPECT_EQ(ZUL_SemPost(&s), 0);
    EXPECT_EQ(ZUL_SemWait(&s), 0);
    EXPECT_EQ(ZUL_SemTimedWait(&s, 10), 0);
    EXPECT_EQ(ZUL_SemTimedWait(&s, 10), -1);

    // A waiter on another thread is woken by a post.
    zul_sem done;
    struct Ctx {
        ZUL_SEM* s;
        zul_sem* done;
    } ctx{&s, &done};
    ZUL_THREAD t = ZUL_Thread_Create(
        [](void* p) -> unsigned {
            Ctx* c = static_cast<Ctx*>(p);
            ZUL_SemWait(c->s);
            c->done->post();
            return 0;
        },
        &ctx);
    ASSERT_NE(t, ZUL_INVALID_THREAD);
    // Holds whether or not the thread has started yet: the count of s is zero here, so it cannot
    // get past its wait before the post below.
    EXPECT_EQ(done.timed_wait(0), -1);
    ZUL_SemPost(&s);
    EXPECT_EQ(done.wait(), 0);
    // The thread must be finished with s before s is destroyed.
    EXPECT_EQ(ZUL_Thread_Wait(t), 0);
    EXPECT_EQ(ZUL_SemDestroy(&s), 0);
}

TEST(PlatformSync, AutoAndManualEvents) {
    // The first argument chooses manual reset, the second the initial state: this one starts unset
    // and resets itself, the one below starts set and stays so.
    ZUL_EVENT autoEv = ZUL_CreateEvent(ZUL_FALSE, ZUL_FALSE);
    ASSERT_NE(autoEv, nullptr);
    EXPECT_EQ(ZUL_WaitEvent(autoEv, 0), -1);
    ZUL_SetEvent(autoEv);
    EXPECT_EQ(ZUL_WaitEvent(autoEv, 0), 0);
    EXPECT_EQ(ZUL_WaitEvent(autoEv, 0), -1);  // consumed by the one waiter

    ZUL_EVENT manual = ZUL_CreateEvent(ZUL_TRUE, ZUL_TRUE);
    ASSERT_NE(manual, nullptr);
    EXPECT_EQ(ZUL_WaitEvent(manual, 0), 0);
    EXPECT_EQ(ZUL_WaitEvent(manual, 0), 0);  // stays set
    ZUL_ResetEvent(manual);
    EXPECT_EQ(ZUL_WaitEvent(manual, 10), -1);

    // A thread waiting for ever is released by a set from another.
    ZUL_THREAD t = ZUL_Thread_Create(
        [](void* p) -> unsigned { return ZUL_WaitEvent(static_cast<ZUL_EVENT>(p), 0xFFFFFFFFu) == 0 ? 0 : 1; },
        autoEv);
    ASSERT_NE(t, ZUL_INVALID_THREAD);
    // The order against the thread's wait does not matter, because a set event stays set until a
    // wait takes it.
    ZUL_SetEvent(autoEv);
    EXPECT_EQ(ZUL_Thread_Wait(t), 0);
    // The thread's wait used up the set.
    EXPECT_EQ(ZUL_WaitEvent(autoEv, 0), -1);
    EXPECT_EQ(ZUL_CloseEvent(autoEv), 0);
    EXPECT_EQ(ZUL_CloseEvent(manual), 0);
}

TEST(PlatformSync, ThreadsJoinableAndDetached) {
    struct Ctx {
        std::atomic<uint64_t> id{0};
        zul_sem done;
    } ctx;
    auto proc = [](void* p) -> unsigned {
        Ctx* c = static_cast<Ctx*>(p);
        // The id is stored before the post, because for the detached thread the semaphore is the
        // only sign that the id is ready.
        c->id = ZUL_Thread_GetSelfId();
        c->done.post();
        ZUL_Thread_Exit(0);
        return 0;
    };
    ZUL_THREAD t = ZUL_Thread_Create(proc, &ctx);
    ASSERT_NE(t, ZUL_INVALID_THREAD);
    EXPECT_EQ(ZUL_Thread_Wait(t), 0);
    uint64_t joinedId = ctx.id;
    // Takes the joined thread's post off the semaphore. Left there, it would let the wait for the
    // detached thread return at once, with the old id still in place.
    EXPECT_EQ(ctx.done.timed_wait(0), 0);

    ASSERT_EQ(ZUL_ThreadDetached_Create(proc, &ctx), 0);
    EXPECT_EQ(ctx.done.wait(), 0);
    uint64_t detachedId = ctx.id;

    uint64_t self = ZUL_Thread_GetSelfId();
    EXPECT_NE(self, 0u);
    EXPECT_EQ(ZUL_Thread_GetSelfId(), self);
    // Equal ids would collapse in the set, so three entries also mean that the detached thread did
    // not get the id of the finished one.
    std::set<uint64_t> ids{self, joinedId, detachedId};
    EXPECT_EQ(ids.size(), 3u);

    EXPECT_EQ(ZUL_Thread_Create(nullptr, nullptr), ZUL_INVALID_THREAD);
    EXPECT_EQ(ZUL_Thread_Wait(ZUL_INVALID_THREAD), -1);
}

TEST(PlatformSync, CounterTable) {
    // A counter of its own: other suites report under the writer's counter in the same process.
    ZulCounter_Init();
    // The last argument is the mode: 0 replaces the value, 1 adds to it. So cam1 goes from 100 to
    // 150 and cam2 from 7 to 9; mode 5 is refused and leaves cam2 at 9.
    EXPECT_EQ(ZulCounter_SetCounterStateByName("CounterTableTest", "cam1", 100, 0), 0);
    EXPECT_EQ(ZulCounter_SetCounterStateByName("CounterTableTest", "cam1", 50, 1), 0);
    EXPECT_EQ(ZulCounter_SetCounterStateByName("CounterTableTest", "cam2", 7, 0), 0);
    EXPECT_EQ(ZulCounter_SetCounterStateByName("CounterTableTest", "cam2", 9, 0), 0);
    EXPECT_EQ(ZulCounter_SetCounterStateByName("CounterTableTest", "cam2", 1, 5), -1);
    EXPECT_EQ(ZulCounter_Get("CounterTableTest", "cam1"), 150);
    auto snap = ZulCounter_Snapshot("CounterTableTest");
    ASSERT_EQ(snap.size(), 2u);
    EXPECT_EQ(snap["cam2"], 9);
    // An unknown counter reads as 0, so a reader cannot tell it from one that stands at zero.
    EXPECT_EQ(ZulCounter_Get("Other", "cam1"), 0);

    ZulCounter_Init();  // a second user keeps the table alive past the first one's end
    ZulCounter_Fini();
    EXPECT_EQ(ZulCounter_Get("CounterTableTest", "cam1"), 150);
    ZulCounter_Fini();
    // The second Fini matches the first Init and drops the values.
    EXPECT_EQ(ZulCounter_Get("CounterTableTest", "cam1"), 0);
}
