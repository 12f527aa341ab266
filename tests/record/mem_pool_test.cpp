#include "record/memPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kChunk = 8192;

// Buffers handed out are whole, writable and never handed out twice; a take that cannot be
// met in full takes nothing, whether the buffers it lacks are in use or not made yet.
TEST(MemPoolTest, TakesAreAllOrNothingOverMadeAndUnmadeBuffers) {
    Pool pool;
    ASSERT_TRUE(pool.Init(0, kChunk, 5));
    EXPECT_EQ(pool.MakeAhead(2, 8), 2);
    EXPECT_EQ(pool.FreeMade(), 2);
    EXPECT_TRUE(pool.CanSupply(5)) << "buffers not made yet still count as available";

    IOCP_STRUCT_PARAM* a[3] = {};
    ASSERT_TRUE(pool.TakeN(3, a)) << "two made ahead and one made by the taker";
    EXPECT_EQ(pool.FreeMade(), 0);
    IOCP_STRUCT_PARAM* b[3] = {};
    EXPECT_FALSE(pool.TakeN(3, b)) << "only two are left";
    EXPECT_EQ(pool.UsedNum(), 3) << "the refused take holds nothing";
    // 3 + 2 reaches the maximum of 5, so this succeeds only if the refused take kept nothing.
    ASSERT_TRUE(pool.TakeN(2, b));
    EXPECT_FALSE(pool.CanSupply(1));
    EXPECT_EQ(pool.MakeAhead(4, 8), 0) << "every buffer is made";

    std::set<uint8_t*> seen;
    for (IOCP_STRUCT_PARAM* p : {a[0], a[1], a[2], b[0], b[1]}) {
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->nBufSize, kChunk);
        EXPECT_TRUE(seen.insert(p->pBuf).second) << "a buffer handed out twice";
        std::memset(p->pBuf, 0x5A, p->nBufSize);
    }
    for (IOCP_STRUCT_PARAM* p : {a[0], a[1], a[2], b[0], b[1]}) pool.free(p);
    EXPECT_EQ(pool.UsedNum(), 0);
    // Returned buffers stay made: all five are now free, against two after the first MakeAhead.
    EXPECT_EQ(pool.FreeMade(), 5);
    EXPECT_TRUE(pool.CanSupply(5));
}

// Takers and a maker racing: no buffer is held by two takers at once, no more than the maximum
// is out at any time, and every buffer comes back.
TEST(MemPoolTest, MakingAheadWhileTakersTakeAndReturnLosesNothing) {
    // Six takers holding at most four buffers each can just reach 24.
    constexpr int kMax = 24;
    Pool pool;
    ASSERT_TRUE(pool.Init(0, kChunk, kMax));
    std::mutex heldLock;
    std::set<IOCP_STRUCT_PARAM*> held;
    std::atomic<bool> stop{false};
    std::atomic<int> twice{0}, over{0}, taken{0};
    std::thread maker([&] {
        while (!stop.load()) {
            pool.MakeAhead(kMax / 2, 4);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> takers;
    for (int t = 0; t < 6; ++t)
        takers.emplace_back([&, t] {
            // A fixed seed per taker repeats its sequence of sizes; only the interleaving varies
            // between runs.
            std::mt19937 rng(uint32_t(t) + 1);
            for (int i = 0; i < 3000; ++i) {
                const uint32_t n = 1 + rng() % 4;
                IOCP_STRUCT_PARAM* got[4] = {};
                if (!pool.TakeN(n, got)) continue;
                taken += int(n);
                {
                    std::lock_guard<std::mutex> g(heldLock);
                    for (uint32_t k = 0; k < n; ++k)
                        if (!held.insert(got[k]).second) ++twice;
                    if (held.size() > size_t(kMax)) ++over;
                }
                got[0]->pBuf[kChunk - 1] = uint8_t(i);
                {
                    // Erase before freeing: once freed, a buffer may go to another taker at once,
                    // whose insert would find the stale entry and count a false double hand-out.
                    std::lock_guard<std::mutex> g(heldLock);
                    for (uint32_t k = 0; k < n; ++k) held.erase(got[k]);
                }
                for (uint32_t k = 0; k < n; ++k) pool.free(got[k]);
            }
        });
    for (auto& t : takers) t.join();
    // Stopped only after the takers have joined, so the maker can race them to their last take.
    stop = true;
    maker.join();
    // Without one successful take, the zero counts below would prove nothing.
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(twice.load(), 0) << "a buffer was held by two takers";
    EXPECT_EQ(over.load(), 0) << "more than the maximum was out";
    EXPECT_EQ(pool.UsedNum(), 0);
    EXPECT_TRUE(pool.CanSupply(kMax)) << "every buffer came back";
    // How many buffers were ever made depends on timing, so only the upper bound is checked.
    EXPECT_LE(pool.FreeMade(), kMax);
}

// Takes and returns take no lock: many threads at once on a small pool, with no lock of the
// test in between, still never get one buffer twice or more than the maximum, a take stays all
// or nothing, and every buffer comes back.
TEST(MemPoolTest, TakesWithoutALockUnderContentionLoseAndShareNothing) {
    constexpr int kMax = 8;
    Pool pool;
    ASSERT_TRUE(pool.Init(0, kChunk, kMax));
    std::atomic<int> out{0}, twice{0}, over{0}, partial{0}, taken{0};
    std::atomic<bool> stop{false};
    std::thread maker([&] {
        while (!stop.load()) pool.MakeAhead(kMax / 2, 2);
    });
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            std::mt19937 rng(uint32_t(t) + 11);
            for (int i = 0; i < 20000; ++i) {
                const uint32_t n = 1 + rng() % 3;
                IOCP_STRUCT_PARAM* got[3] = {};
                if (!pool.TakeN(n, got)) continue;
                if (out.fetch_add(int(n)) + int(n) > kMax) ++over;
                for (uint32_t k = 0; k < n; ++k) {
                    if (!got[k]) {
                        ++partial;
                        continue;
                    }
                    // The first byte marks a buffer as held: a second holder finds it set.
                    auto* mark = reinterpret_cast<std::atomic<uint8_t>*>(got[k]->pBuf);
                    if (mark->exchange(1) != 0) ++twice;
                }
                taken += int(n);
                for (uint32_t k = 0; k < n; ++k)
                    if (got[k]) reinterpret_cast<std::atomic<uint8_t>*>(got[k]->pBuf)->store(0);
                out -= int(n);
                for (uint32_t k = 0; k < n; ++k) pool.free(got[k]);
            }
        });
    for (auto& t : ts) t.join();
    stop = true;
    maker.join();
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(twice.load(), 0) << "a buffer was held twice";
    EXPECT_EQ(over.load(), 0) << "more than the maximum was out";
    EXPECT_EQ(partial.load(), 0) << "a take returned true without all its buffers";
    EXPECT_EQ(pool.UsedNum(), 0);
    EXPECT_EQ(pool.FreeMade(), kMax);
    IOCP_STRUCT_PARAM* all[kMax] = {};
    ASSERT_TRUE(pool.TakeN(kMax, all)) << "every buffer came back";
    EXPECT_EQ(std::set<IOCP_STRUCT_PARAM*>(all, all + kMax).size(), size_t(kMax));
    for (IOCP_STRUCT_PARAM* p : all) pool.free(p);
}

// Pages given back at shutdown: only free buffers lose their bytes (they read as zeros where the
// system gives pages back), buffers handed out keep theirs, and every buffer stays free, counted
// and usable, also while buffers come back during the discarding.
TEST(MemPoolTest, DiscardingGivesBackOnlyFreeBuffersAndLosesNone) {
    constexpr int kMax = 6;
    Pool pool;
    ASSERT_TRUE(pool.Init(0, kChunk, kMax));
    IOCP_STRUCT_PARAM* all[kMax] = {};
    ASSERT_TRUE(pool.TakeN(kMax, all));
    for (IOCP_STRUCT_PARAM* p : all) std::memset(p->pBuf, 0x5A, p->nBufSize);
    for (int i = 0; i < 3; ++i) pool.free(all[i]);

    int given = 0;
    for (int n; (n = pool.DiscardFree(2)) > 0;) {
        EXPECT_LE(n, 2);
        given += n;
    }
    const bool gives = given > 0;  // Windows keeps the pages
    if (gives) EXPECT_EQ(given, 3);
    EXPECT_EQ(pool.UsedNum(), 3);
    EXPECT_TRUE(pool.CanSupply(3));
    for (int i = 3; i < kMax; ++i)
        EXPECT_EQ(all[i]->pBuf[0], 0x5A) << "a buffer handed out lost its bytes";
    for (int i = 0; i < 3 && gives; ++i)
        EXPECT_EQ(all[i]->pBuf[kChunk - 1], 0) << "a free buffer kept its pages";
    for (int i = 3; i < kMax; ++i) pool.free(all[i]);

    // Buffers coming back while another thread discards.
    IOCP_STRUCT_PARAM* again[kMax] = {};
    ASSERT_TRUE(pool.TakeN(kMax, again)) << "discarded buffers are handed out like the others";
    std::set<IOCP_STRUCT_PARAM*> distinct(again, again + kMax);
    EXPECT_EQ(distinct.size(), size_t(kMax));
    std::thread back([&] {
        for (IOCP_STRUCT_PARAM* p : again) {
            std::memset(p->pBuf, 0x33, p->nBufSize);
            pool.free(p);
            std::this_thread::yield();
        }
    });
    for (int k = 0; k < 2000 && pool.UsedNum() > 0; ++k) pool.DiscardFree(1);
    back.join();
    while (pool.DiscardFree(4) > 0) {
    }
    EXPECT_EQ(pool.UsedNum(), 0);
    EXPECT_EQ(pool.FreeMade(), kMax);
    IOCP_STRUCT_PARAM* last[kMax] = {};
    ASSERT_TRUE(pool.TakeN(kMax, last)) << "no buffer was lost";
    std::set<IOCP_STRUCT_PARAM*> lastSet(last, last + kMax);
    EXPECT_EQ(lastSet, distinct);
    for (IOCP_STRUCT_PARAM* p : last) pool.free(p);
}

}  // namespace
