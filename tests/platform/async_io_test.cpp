#include "platform/async_io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "support/test_drive.h"

namespace {

constexpr uint32_t kChunk = 4096;

std::string read_range(const std::string& path, uint64_t off, uint32_t len) {
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ, 0);
    if (h == ZUL_INVALID_FILE) return {};
    std::string out(len, '\0');
    uint32_t done = 0;
    if (ZUL_FileSeek(h, int64_t(off), 0, nullptr) != 0 || ZUL_ReadFile(h, out.data(), len, &done) != 0) done = 0;
    ZUL_CloseFile(h);
    out.resize(done);
    return out;
}

// Page-aligned memory for unbuffered transfers.
struct PageBuf {
    explicit PageBuf(size_t n) : size(n), p(static_cast<uint8_t*>(plat_page_alloc(n))) {}
    ~PageBuf() { plat_page_free(p, size); }
    size_t size;
    uint8_t* p;
};

class AsyncIo : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(drive.ok());
        path = drive.path("aio.bin");
        ASSERT_TRUE(plat_create_presized_file(path.c_str(), 4 << 20));
        port = ZUL_AIOCreateIoCompletionPort();
        ASSERT_NE(port, nullptr);
    }
    void TearDown() override {
        fault_reset();
        if (port) ZUL_AIOClosePort(port);
    }
    ZUL_AIO_FILE open_bound(uintptr_t key) {
        ZUL_AIO_FILE f = ZUL_AIOOpenFile(path.c_str());
        EXPECT_NE(f, ZUL_AIO_INVALID_FILE);
        if (f != ZUL_AIO_INVALID_FILE) {
            EXPECT_EQ(ZUL_AIOBindFile(port, f, key), 0);
        }
        return f;
    }
    // Issues one write; true when it is under way (a packet will come).
    static bool issue(ZUL_AIO_FILE f, const uint8_t* buf, uint32_t len, ZUL_AIO_OVERLAPPED* ov) {
        if (ZUL_AIOWriteFile(f, buf, len, ov) == 0) return true;
        return ZUL_GetSystemLastError() == ZUL_AIO_ERROR_IO_PENDING;
    }

    TestDrive drive;
    std::string path;
    ZUL_AIO_PORT port = nullptr;
};

TEST_F(AsyncIo, WritesCompleteOnThePortWithTheirRecords) {
    const int n = 64;
    PageBuf buf(size_t(n) * kChunk);
    ASSERT_NE(buf.p, nullptr);
    std::vector<ZUL_AIO_OVERLAPPED> ov(n);
    ZUL_AIO_FILE f = open_bound(77);
    for (int i = 0; i < n; ++i) {
        std::memset(buf.p + size_t(i) * kChunk, 'A' + i % 26, kChunk);
        // Out of order, spread over the file.
        ov[i].offset = uint64_t((i * 37) % n) * kChunk;
        ov[i].user = &ov[i];
        ASSERT_TRUE(issue(f, buf.p + size_t(i) * kChunk, kChunk, &ov[i])) << i;
    }
    std::vector<int> seen(n, 0);
    for (int i = 0; i < n; ++i) {
        ZUL_AIO_PACKET pkt{};
        ASSERT_EQ(ZUL_AIOGetQueuedCompletionStatus(port, &pkt, 10000), 0);
        ASSERT_NE(pkt.ov, nullptr);
        EXPECT_EQ(pkt.status, 0u);
        EXPECT_EQ(pkt.bytes, kChunk);
        EXPECT_EQ(pkt.key, 77u);
        EXPECT_EQ(pkt.ov->user, static_cast<void*>(pkt.ov));
        ++seen[pkt.ov - ov.data()];
    }
    for (int i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1) << i;
    ZUL_AIOCloseFile(f);
    for (int i = 0; i < n; ++i)
        EXPECT_EQ(read_range(path, ov[i].offset, kChunk), std::string(kChunk, char('A' + i % 26))) << i;
}

TEST_F(AsyncIo, EmptyPacketsWakeEveryWaiterAndTimeoutsReport) {
    ZUL_AIO_PACKET pkt{};
    EXPECT_EQ(ZUL_AIOGetQueuedCompletionStatus(port, &pkt, 20), -1);
    EXPECT_EQ(ZUL_GetSystemLastError(), uint32_t(ZUL_AIO_WAIT_TIMEOUT));

    const int waiters = 6;
    std::atomic<int> woke{0};
    std::atomic<uintptr_t> keys{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < waiters; ++i)
        ts.emplace_back([&] {
            ZUL_AIO_PACKET p{};
            if (ZUL_AIOGetQueuedCompletionStatus(port, &p, 20000) == 0 && p.ov == nullptr) {
                keys += p.key;
                ++woke;
            }
        });
    for (int i = 1; i <= waiters; ++i) ASSERT_EQ(ZUL_AIOPostQueuedCompletionStatus(port, 0, uintptr_t(i), nullptr), 0);
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke.load(), waiters);
    EXPECT_EQ(keys.load(), uintptr_t(waiters * (waiters + 1) / 2));
}

TEST_F(AsyncIo, FaultSeamFailsOrShortensWritesAndFailsOpens) {
    PageBuf buf(kChunk);
    ZUL_AIO_FILE f = open_bound(1);
    ZUL_AIO_OVERLAPPED ov{};

    FAULT_RULE fail;
    fail.op = FAULT_OP_WRITE;
    fail.pathContains = "aio.bin";
    fail.error = 112;
    int id = fault_add_rule(fail);
    EXPECT_EQ(ZUL_AIOWriteFile(f, buf.p, kChunk, &ov), -1);
    EXPECT_EQ(ZUL_GetSystemLastError(), 112u);
    EXPECT_EQ(fault_fired(id), 1u);
    ZUL_AIO_PACKET pkt{};
    EXPECT_EQ(ZUL_AIOGetQueuedCompletionStatus(port, &pkt, 50), -1) << "a write that was not issued has no packet";
    fault_reset();

    FAULT_RULE shortRule;
    shortRule.op = FAULT_OP_WRITE;
    shortRule.pathContains = "aio.bin";
    shortRule.action = FAULT_SHORT;
    shortRule.shortLen = 0;
    fault_add_rule(shortRule);
    ASSERT_TRUE(issue(f, buf.p, kChunk, &ov));
    ASSERT_EQ(ZUL_AIOGetQueuedCompletionStatus(port, &pkt, 10000), 0);
    EXPECT_EQ(pkt.ov, &ov);
    EXPECT_EQ(pkt.bytes, 0u);
    fault_reset();
    ZUL_AIOCloseFile(f);

    FAULT_RULE openRule;
    openRule.op = FAULT_OP_OPEN;
    openRule.pathContains = "aio.bin";
    openRule.error = 32;
    fault_add_rule(openRule);
    EXPECT_EQ(ZUL_AIOOpenFile(path.c_str()), ZUL_AIO_INVALID_FILE);
    EXPECT_EQ(ZUL_GetSystemLastError(), 32u);
}

// A gathered write puts its segments one after the other in one transfer; cut short by the seam,
// it keeps the whole sectors below the cut, which are those of its first segments.
TEST_F(AsyncIo, GatheredWritesLandInOrderAndATornOneKeepsItsFirstSegments) {
    constexpr uint32_t kSeg = 2 * kChunk;
    const std::string zeros(3 * kSeg, '\0');
    struct Case {
        const char* name;
        uint32_t shortLen;  // 0: no rule
        uint32_t expect;    // bytes transferred
    };
    for (const Case& c : {Case{"whole", 0, 3 * kSeg}, Case{"torn in the second segment", kSeg + kChunk, kSeg + kChunk},
                          Case{"torn in the first segment", kChunk, kChunk}}) {
        SCOPED_TRACE(c.name);
        ZUL_AIO_FILE f = open_bound(5);
        {
            PageBuf blank(3 * kSeg);
            ZUL_AIO_OVERLAPPED ov{};
            ov.offset = kChunk;
            ASSERT_TRUE(issue(f, blank.p, 3 * kSeg, &ov));
            ZUL_AIO_PACKET pkt{};
            ASSERT_EQ(ZUL_AIOGetQueuedCompletionStatus(port, &pkt, 10000), 0);
        }
        PageBuf a(kSeg), b(kSeg), d(kSeg);
        std::memset(a.p, 'a', kSeg);
        std::memset(b.p, 'b', kSeg);
        std::memset(d.p, 'c', kSeg);
        const ZUL_AIO_SEGMENT segs[3] = {{a.p, kSeg}, {b.p, kSeg}, {d.p, kSeg}};
        if (c.shortLen) {
            FAULT_RULE cut;
            cut.op = FAULT_OP_WRITE;
            cut.pathContains = "aio.bin";
            cut.action = FAULT_SHORT;
            cut.shortLen = c.shortLen;
            fault_add_rule(cut);
        }
        ZUL_AIO_OVERLAPPED ov{};
        ov.offset = kChunk;
        ov.user = &ov;
        const int rc = ZUL_AIOWriteFileGather(f, segs, 3, &ov);
        ASSERT_TRUE(rc == 0 || ZUL_GetSystemLastError() == ZUL_AIO_ERROR_IO_PENDING);
        ZUL_AIO_PACKET pkt{};
        ASSERT_EQ(ZUL_AIOGetQueuedCompletionStatus(port, &pkt, 10000), 0);
        EXPECT_EQ(pkt.ov, &ov);
        EXPECT_EQ(pkt.status, 0u);
        EXPECT_EQ(pkt.bytes, c.expect);
        fault_reset();
        ZUL_AIOCloseFile(f);
        const std::string want =
            (std::string(kSeg, 'a') + std::string(kSeg, 'b') + std::string(kSeg, 'c')).substr(0, c.expect) +
            zeros.substr(c.expect);
        EXPECT_TRUE(read_range(path, kChunk, 3 * kSeg) == want);
    }
}

TEST_F(AsyncIo, OpensExistingFilesOnly) {
    const std::string missing = drive.path("missing.bin");
    EXPECT_EQ(ZUL_AIOOpenFile(missing.c_str()), ZUL_AIO_INVALID_FILE);
    EXPECT_NE(ZUL_AccessFile(missing.c_str(), 0), 0) << "the open must not create the file";
    EXPECT_EQ(ZUL_AIOOpenFile(""), ZUL_AIO_INVALID_FILE);
}

// Every issued write yields exactly one packet, whether it ran or was cancelled, and closing the
// handle early loses none of them.
TEST_F(AsyncIo, CancelAndEarlyCloseAccountForEveryWrite) {
    const int n = 512;
    PageBuf buf(kChunk);
    std::memset(buf.p, 0x5A, kChunk);
    std::vector<ZUL_AIO_OVERLAPPED> ov(n);
    ZUL_AIO_FILE f = open_bound(3);
    int issued = 0;
    for (int i = 0; i < n; ++i) {
        ov[i].offset = uint64_t(i % 1024) * kChunk;
        if (issue(f, buf.p, kChunk, &ov[i])) ++issued;
    }
    EXPECT_EQ(issued, n);
    EXPECT_EQ(ZUL_AIOCancelIo(f), 0);
    int done = 0, aborted = 0;
    for (int i = 0; i < issued; ++i) {
        ZUL_AIO_PACKET pkt{};
        ASSERT_EQ(ZUL_AIOGetQueuedCompletionStatus(port, &pkt, 10000), 0);
        if (pkt.status == ZUL_AIO_ERROR_ABORTED)
            ++aborted;
        else if (pkt.status == 0 && pkt.bytes == kChunk)
            ++done;
    }
    EXPECT_EQ(done + aborted, issued);

    // Closed while its writes are still queued.
    for (int i = 0; i < n; ++i) {
        ov[i].offset = uint64_t(i) * kChunk;
        ASSERT_TRUE(issue(f, buf.p, kChunk, &ov[i]));
    }
    EXPECT_EQ(ZUL_AIOCloseFile(f), 0);
    int ok = 0;
    for (int i = 0; i < n; ++i) {
        ZUL_AIO_PACKET pkt{};
        ASSERT_EQ(ZUL_AIOGetQueuedCompletionStatus(port, &pkt, 10000), 0);
        if (pkt.status == 0 && pkt.bytes == kChunk) ++ok;
    }
#if !defined(_WIN32)
    EXPECT_EQ(ok, n) << "the descriptor stays open until its queued writes are done";
    EXPECT_EQ(read_range(path, uint64_t(n - 1) * kChunk, kChunk), std::string(kChunk, char(0x5A)));
#else
    (void)ok;  // closing may cancel what is still outstanding there
#endif
    ZUL_AIO_PACKET pkt{};
    EXPECT_EQ(ZUL_AIOGetQueuedCompletionStatus(port, &pkt, 20), -1);
}

}  // namespace
