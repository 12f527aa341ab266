// The byte ring and the picture cache: wrap-around, eviction oldest first in batches, the
// inconsistency reset, duplicates, pictures larger than the ring, and copies into the ring
// made without the cache's lock.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "picture/PicBuffer.h"

namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + size_t(seed) * 13) & 0xFF);
    return s;
}

TEST(CycleBuffer, WrapsOverwritesAndReadsOnlyTheUsedRegion) {
    CycleBuffer r;
    ASSERT_TRUE(r.Resize(10));
    ASSERT_TRUE(r.Write(bytes("abcdefgh"), 8));
    uint8_t out[16] = {};
    EXPECT_EQ(r.Read(8, out, 1), 0u);  // past the write position
    r.Skip(6);                          // read position 6, "gh" left
    ASSERT_TRUE(r.Write(bytes("ijkl"), 4));  // wraps: positions 8, 9, 0, 1
    EXPECT_EQ(r.Used(), 6u);
    EXPECT_EQ(r.Read(6, out, 6), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "ghijkl");
    EXPECT_EQ(r.Read(3, out, 1), 0u);  // in the free gap
    // More than is free: the oldest bytes go.
    ASSERT_TRUE(r.Write(bytes("mnopqr"), 6));
    EXPECT_EQ(r.Used(), 10u);
    EXPECT_EQ(r.ReadPos(), r.WritePos());
    EXPECT_FALSE(r.Write(bytes("01234567890"), 11));
    // Growing keeps the used bytes, oldest first, at the start.
    ASSERT_TRUE(r.Resize(20));
    EXPECT_EQ(r.Read(0, out, 10), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10), "ijklmnopqr");
}

TEST(PicBuffer, InsertFindEvictDuplicates) {
    CPicBuffer cache;  // 10 MiB
    const uint32_t cap = uint32_t(cache.Capacity());
    ASSERT_EQ(cap, CPicBuffer::MIN_CAPACITY);
    const std::string big = pattern(cap / 4, 1), add = "addition";
    // Larger than the ring: refused.
    EXPECT_FALSE(cache.Insert("/huge", 1, 1, bytes(pattern(cap, 0)), cap, bytes(add), 8));

    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(cache.Insert("/p" + std::to_string(i), 10 + i, 100 + i, bytes(pattern(cap / 4, i)), cap / 4,
                                 bytes(add), 8));
    // The same URL again keeps the first entry.
    ASSERT_TRUE(cache.Insert("/p0", 99, 99, bytes("other"), 5, nullptr, 0));
    SBuffer pic, a;
    uint32_t type = 0;
    int64_t t = 0;
    ASSERT_TRUE(cache.Find("/p0", &type, &t, &pic, &a));
    EXPECT_EQ(type, 10u);
    EXPECT_EQ(t, 100);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pic.Data()), pic.Length()), pattern(cap / 4, 0));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.Data()), a.Length()), add);

    // A fourth quarter does not fit beside three: eviction drops entries - 1 = 2 of the
    // oldest, and the new picture wraps round the end of the ring.
    ASSERT_TRUE(cache.Insert("/p3", 13, 103, bytes(pattern(cap / 4, 3)), cap / 4, bytes(add), 8));
    EXPECT_FALSE(cache.Find("/p0", &type, &t, &pic, &a));
    EXPECT_FALSE(cache.Find("/p1", &type, &t, &pic, &a));
    ASSERT_TRUE(cache.Find("/p2", &type, &t, &pic, &a));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pic.Data()), pic.Length()), pattern(cap / 4, 2));
    ASSERT_TRUE(cache.Find("/p3", &type, &t, &pic, &a));
    EXPECT_EQ(type, 13u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pic.Data()), pic.Length()), pattern(cap / 4, 3));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.Data()), a.Length()), add);
    EXPECT_EQ(cache.EntryCount(), 2u);
    EXPECT_EQ(cache.UsedBytes(), 2 * (cap / 4 + 8));
}

TEST(PicBuffer, ManySmallPicturesEvictInBatchesOfFive) {
    CPicBuffer cache;
    const uint32_t n = CPicBuffer::MIN_CAPACITY / 10;  // ten fill the ring
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(cache.Insert("/s" + std::to_string(i), 0, i, bytes(pattern(n, i)), n, nullptr, 0));
    ASSERT_TRUE(cache.Insert("/s10", 0, 10, bytes(pattern(n, 10)), n, nullptr, 0));
    EXPECT_EQ(cache.EntryCount(), 6u);  // five dropped at once
    SBuffer pic, a;
    uint32_t type;
    int64_t t;
    EXPECT_FALSE(cache.Find("/s4", &type, &t, &pic, &a));
    for (int i = 5; i <= 10; ++i) {
        ASSERT_TRUE(cache.Find("/s" + std::to_string(i), &type, &t, &pic, &a)) << i;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(pic.Data()), pic.Length()), pattern(n, i)) << i;
    }
}

TEST(PicBuffer, InconsistentRingEmptiesTheCache) {
    CPicBuffer cache;
    const uint32_t q = CPicBuffer::MIN_CAPACITY / 4;
    ASSERT_TRUE(cache.Insert("/a", 0, 0, bytes(pattern(q, 1)), q, nullptr, 0));
    ASSERT_TRUE(cache.Insert("/b", 0, 0, bytes(pattern(q, 2)), q, nullptr, 0));
    // Bytes behind the index's back overwrite the oldest entry and move the read position.
    const std::string stray = pattern(2 * q + 100, 3);
    cache.WriteRingForTest(bytes(stray), uint32_t(stray.size()));
    // The next insert must evict, finds the oldest entry where the ring no longer has it, and
    // starts over instead of answering with other bytes.
    ASSERT_TRUE(cache.Insert("/c", 0, 0, bytes(pattern(q, 4)), q, nullptr, 0));
    SBuffer pic, a;
    uint32_t type;
    int64_t t;
    EXPECT_FALSE(cache.Find("/a", &type, &t, &pic, &a));
    EXPECT_FALSE(cache.Find("/b", &type, &t, &pic, &a));
    ASSERT_TRUE(cache.Find("/c", &type, &t, &pic, &a));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pic.Data()), pic.Length()), pattern(q, 4));
    EXPECT_EQ(cache.EntryCount(), 1u);
    EXPECT_EQ(cache.UsedBytes(), q);
}

TEST(PicBuffer, ResizeNeverShrinksAndKeepsEntries) {
    CPicBuffer cache;
    ASSERT_TRUE(cache.Insert("/k", 4, 5, bytes("keep"), 4, bytes("me"), 2));
    ASSERT_TRUE(cache.Resize(0));
    EXPECT_EQ(cache.Capacity(), uint64_t(CPicBuffer::MIN_CAPACITY));
    ASSERT_TRUE(cache.Resize(12));
    EXPECT_EQ(cache.Capacity(), 12ull << 20);
    SBuffer pic, a;
    uint32_t type;
    int64_t t;
    ASSERT_TRUE(cache.Find("/k", &type, &t, &pic, &a));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(pic.Data()), pic.Length()), "keep");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.Data()), a.Length()), "me");
}

// Holds the copy of one URL's bytes into the ring (or out of it) until released.
struct CopyGate {
    std::mutex m;
    std::condition_variable cv;
    std::string held;
    bool heldReading = false;
    bool entered = false, released = false;
    static void hook(const std::string& url, bool reading, void* user) {
        CopyGate* g = static_cast<CopyGate*>(user);
        std::unique_lock<std::mutex> l(g->m);
        if (url != g->held || reading != g->heldReading) return;
        g->entered = true;
        g->cv.notify_all();
        g->cv.wait(l, [&] { return g->released; });
    }
    void wait_entered() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> l(m);
        released = true;
        cv.notify_all();
    }
};

// While one picture's bytes are being copied in, the cache answers others: that picture is not
// found yet, other pictures go in and come out, and no eviction passes over it (an insert that
// would need its room is refused). Once its copy is done it is found with its bytes.
TEST(PicBuffer, APictureBeingCopiedInHoldsNoOneElseUp) {
    CPicBuffer cache;  // 10 MiB
    const uint32_t q = CPicBuffer::MIN_CAPACITY / 4 + 1000;  // three fit, a fourth does not
    CopyGate gate;
    gate.held = "/slow";
    cache.SetCopyHookForTest(&CopyGate::hook, &gate);
    const std::string slow = pattern(q, 7);
    std::thread t([&] { EXPECT_TRUE(cache.Insert("/slow", 1, 11, bytes(slow), q, bytes("s"), 1)); });
    gate.wait_entered();
    SBuffer pic, a;
    uint32_t type = 0;
    int64_t when = 0;
    EXPECT_FALSE(cache.Find("/slow", &type, &when, &pic, &a));
    // Done on another thread, so that a cache still held by the slow copy fails the test instead
    // of hanging it.
    auto others = std::async(std::launch::async, [&] {
        bool ok = cache.Insert("/b", 2, 22, bytes(pattern(q, 8)), q, nullptr, 0) &&
                  cache.Insert("/c", 3, 33, bytes(pattern(q, 9)), q, nullptr, 0);
        SBuffer p2, a2;
        uint32_t ty = 0;
        int64_t w = 0;
        ok = ok && cache.Find("/b", &ty, &w, &p2, &a2) && ty == 2 &&
             std::string(reinterpret_cast<char*>(p2.Data()), p2.Length()) == pattern(q, 8);
        // A fourth needs the room of the oldest, which is still being copied in.
        ok = ok && !cache.Insert("/d", 4, 44, bytes(pattern(q, 10)), q, nullptr, 0);
        return ok;
    });
    const bool answered = others.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    gate.release();
    t.join();
    ASSERT_TRUE(answered) << "the cache waited for another insert's copy";
    EXPECT_TRUE(others.get());
    ASSERT_TRUE(cache.Find("/slow", &type, &when, &pic, &a));
    EXPECT_EQ(type, 1u);
    EXPECT_EQ(when, 11);
    EXPECT_TRUE(std::string(reinterpret_cast<char*>(pic.Data()), pic.Length()) == slow);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.Data()), a.Length()), "s");
    // Now the oldest can go.
    cache.SetCopyHookForTest(nullptr, nullptr);
    EXPECT_TRUE(cache.Insert("/d", 4, 44, bytes(pattern(q, 10)), q, nullptr, 0));
    EXPECT_FALSE(cache.Find("/slow", &type, &when, &pic, &a));
    EXPECT_TRUE(cache.Find("/c", &type, &when, &pic, &a));
}

// While a picture is being copied out for a reader, cameras' inserts go on, the picture is not
// evicted (an insert that would need its room is refused) and the reader gets its bytes.
TEST(PicBuffer, APictureBeingReadIsNeitherWaitedForNorEvicted) {
    CPicBuffer cache;  // 10 MiB
    const uint32_t q = CPicBuffer::MIN_CAPACITY / 4 + 1000;  // three fit, a fourth does not
    const std::string first = pattern(q, 3);
    ASSERT_TRUE(cache.Insert("/first", 5, 55, bytes(first), q, bytes("add"), 3));
    CopyGate gate;
    gate.held = "/first";
    gate.heldReading = true;
    cache.SetCopyHookForTest(&CopyGate::hook, &gate);
    SBuffer pic, a;
    uint32_t type = 0;
    int64_t when = 0;
    bool found = false;
    std::thread reader([&] { found = cache.Find("/first", &type, &when, &pic, &a); });
    gate.wait_entered();
    auto others = std::async(std::launch::async, [&] {
        bool ok = cache.Insert("/b", 2, 22, bytes(pattern(q, 8)), q, nullptr, 0) &&
                  cache.Insert("/c", 3, 33, bytes(pattern(q, 9)), q, nullptr, 0);
        // A fourth needs the room of the oldest, which is being read.
        return ok && !cache.Insert("/d", 4, 44, bytes(pattern(q, 10)), q, nullptr, 0);
    });
    const bool answered = others.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    gate.release();
    reader.join();
    ASSERT_TRUE(answered) << "an insert waited for a reader's copy";
    EXPECT_TRUE(others.get());
    ASSERT_TRUE(found);
    EXPECT_EQ(type, 5u);
    EXPECT_EQ(when, 55);
    EXPECT_TRUE(std::string(reinterpret_cast<char*>(pic.Data()), pic.Length()) == first);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(a.Data()), a.Length()), "add");
    cache.SetCopyHookForTest(nullptr, nullptr);
    EXPECT_TRUE(cache.Insert("/d", 4, 44, bytes(pattern(q, 10)), q, nullptr, 0));  // now it may go
    EXPECT_FALSE(cache.Find("/first", &type, &when, &pic, &a));
}

}  // namespace
