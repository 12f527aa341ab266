// The writer's answer to readers of bytes just handed over: which video bytes of a file are on
// the disk, with staged bytes pushed out on request, through held, failed and closed writes.
#include "record/WriteRangeState.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "record/WriteWrap.h"
#include "support/test_drive.h"

namespace {

constexpr uint32_t kVideoBuf = 131072;
constexpr uint32_t kHeader = 40;
constexpr uint32_t kLen = 200000;  // one full buffer queued, the rest staged

std::string pattern(uint32_t n) {
    std::string s(n, '\0');
    for (uint32_t i = 0; i < n; ++i) s[i] = char(i * 7 + i / 251);
    return s;
}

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

// Waits on a condition that the writer's threads bring about.
template <class F>
bool eventually(F cond) {
    for (int i = 0; i < 60000; ++i) {
        if (cond()) return true;
        ZUL_Sleep(1);
    }
    return cond();
}

class WriteRangeStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(drive.ok());
        fault_set_time(1700000000);
        path = drive.path("rxv00001.mp4");
        ASSERT_TRUE(plat_create_presized_file(path.c_str(), 0x10000000));
        writer = std::make_unique<CWriteWrap>();
        ASSERT_TRUE(writer->InitializeWrite(kVideoBuf, nullptr, nullptr, nullptr, 65536, 8192, 8192, 2));
    }
    void TearDown() override {
        writer.reset();
        fault_reset();
    }
    // Opens the file with a stream header at offset 0 and hands over kLen video bytes after it.
    WRITE_CONTEXT* OpenAndHand() {
        const uint32_t frontier[WRITE_REGION_NUM] = {kHeader, 0x0FD00000, 0x0FE00000, 0x0FD00000};
        const uint8_t* tails[WRITE_REGION_NUM] = {reinterpret_cast<const uint8_t*>(header.data()), nullptr, nullptr,
                                                  nullptr};
        const uint32_t lens[WRITE_REGION_NUM] = {kHeader, 0, 0, 0};
        WRITE_CONTEXT* ctx =
            writer->WriteOpen(path.c_str(), frontier, tails, lens, 512, ZUL_AIO_INVALID_FILE, true, "cam");
        if (!ctx) return nullptr;
        const WRITE_PIECE piece{VIDEO_DATA, data.data(), kLen};
        return writer->WriteBatch(ctx, &piece, 1, nullptr) ? ctx : nullptr;
    }
    int State(uint64_t b, uint64_t e, bool push = false, int64_t* grow = nullptr) {
        return writer->VideoRangeState(path.c_str(), b, e, push, grow);
    }

    TestDrive drive;
    std::string path;
    std::unique_ptr<CWriteWrap> writer;
    const std::string header = std::string(kHeader, 'H');
    const std::string data = pattern(kLen);
};

TEST_F(WriteRangeStateTest, HandedBytesArePendingUntilWrittenAndAPushSendsTheStagedOnes) {
    EXPECT_EQ(State(0, 100), WRITE_RANGE_SETTLED) << "a file no context has open";
    writer->HoldIssuing(true);
    WRITE_CONTEXT* ctx = OpenAndHand();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(writer->QueuedTaskCount(), 1u) << "the first full buffer";

    int64_t grow = 0;
    EXPECT_EQ(State(kHeader, kHeader + kLen, false, &grow), WRITE_RANGE_PENDING);
    EXPECT_EQ(grow, int64_t(kHeader + kLen)) << "the context hands over from its frontier on";
    EXPECT_EQ(State(kVideoBuf + 100, kVideoBuf + 200), WRITE_RANGE_PENDING) << "a range in the staged tail";
    EXPECT_EQ(State(kHeader + kLen, kHeader + kLen + 4096), WRITE_RANGE_SETTLED) << "not handed over";
    EXPECT_EQ(State(kHeader + kLen - 1, 0x1000000), WRITE_RANGE_PENDING) << "its first byte was handed over";
    EXPECT_EQ(State(100, 100), WRITE_RANGE_SETTLED) << "an empty range";
    // The file named as a host may name it.
    std::string other = path;
    for (char& c : other) c = c == '/' ? '\\' : char(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(writer->VideoRangeState(other.c_str(), kHeader, kHeader + 10, false), WRITE_RANGE_PENDING);
    // Every running writer of the process is asked.
    EXPECT_EQ(write_video_range_state(path.c_str(), kHeader, kHeader + kLen, false), WRITE_RANGE_PENDING);

    // Only a push queues the staged tail; held, the range stays pending however long one waits.
    EXPECT_EQ(writer->QueuedTaskCount(), 1u);
    EXPECT_EQ(State(kVideoBuf + 100, kVideoBuf + 200, true), WRITE_RANGE_PENDING);
    EXPECT_EQ(writer->QueuedTaskCount(), 2u);
    EXPECT_FALSE(write_video_range_wait(path.c_str(), kHeader, kHeader + kLen, 50));
    EXPECT_EQ(writer->QueuedTaskCount(), 2u) << "nothing staged is left in the range to push";

    writer->HoldIssuing(false);
    ASSERT_TRUE(eventually([&] { return State(kHeader, kHeader + kLen) == WRITE_RANGE_SETTLED; }));
    EXPECT_TRUE(read_range(path, 0, kHeader + kLen) == header + data) << "settled means on the disk";

    // Closed and done: the context is gone and nothing of the file is pending.
    writer->WriteClose(ctx, false, nullptr, nullptr);
    ASSERT_TRUE(eventually([&] {
        int64_t g = 0;
        return State(0, 0x1000000, false, &g) == WRITE_RANGE_SETTLED && g == INT64_MAX;
    }));
    writer->Destroy();
    EXPECT_EQ(write_video_range_state(path.c_str(), kHeader, kHeader + kLen, false), WRITE_RANGE_SETTLED);
}

// A reader waits for the bytes handed over when it began, not for those a camera hands over
// while it waits (they stay staged until their buffer fills).
TEST_F(WriteRangeStateTest, AWaitIsNotKeptPendingByBytesHandedOverWhileItWaits) {
    writer->HoldIssuing(true);
    WRITE_CONTEXT* ctx = OpenAndHand();
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(writer->QueuedTaskCount(), 1u);
    bool settled = false;
    std::thread reader([&] { settled = write_video_range_wait(path.c_str(), kHeader, 0x1000000, 60000); });
    // The reader's first look pushed the staged tail out.
    ASSERT_TRUE(eventually([&] { return writer->QueuedTaskCount() == 2u; }));
    const std::string more(1000, 'm');
    const WRITE_PIECE piece{VIDEO_DATA, more.data(), uint32_t(more.size())};
    ASSERT_TRUE(writer->WriteBatch(ctx, &piece, 1, nullptr));
    EXPECT_EQ(State(kHeader + kLen, kHeader + kLen + 1000), WRITE_RANGE_PENDING);
    writer->HoldIssuing(false);
    reader.join();
    EXPECT_TRUE(settled);
    EXPECT_EQ(State(kHeader + kLen, kHeader + kLen + 1000), WRITE_RANGE_PENDING) << "still staged";
    writer->WriteClose(ctx, false, nullptr, nullptr);
}

// A failed video write: the bytes before it are on the disk, the ones from it on never all are
// while the file stays open, whatever completed after it.
TEST_F(WriteRangeStateTest, AFailedWriteKeepsTheBytesFromItOnPending) {
    struct Range {
        uint64_t b, e;
        int state;
    };
    struct Case {
        const char* name;
        uint32_t skip;  // writes of the file let through before the failing one
        std::vector<Range> ranges;
    } cases[] = {
        {"the first buffer fails",
         0,
         {{kHeader, kHeader + 10, WRITE_RANGE_PENDING}, {kVideoBuf + 100, kVideoBuf + 200, WRITE_RANGE_PENDING}}},
        {"the tail fails",
         1,
         {{kHeader, kVideoBuf, WRITE_RANGE_SETTLED}, {kVideoBuf - 100, kVideoBuf + 100, WRITE_RANGE_PENDING}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writer.reset();
        path = drive.path("failing" + std::to_string(n++) + ".mp4");
        ASSERT_TRUE(plat_create_presized_file(path.c_str(), 0x10000000));
        writer = std::make_unique<CWriteWrap>();
        ASSERT_TRUE(writer->InitializeWrite(kVideoBuf, nullptr, nullptr, nullptr, 65536, 8192, 8192, 2));
        FAULT_RULE rule;
        rule.op = FAULT_OP_WRITE;
        rule.pathContains = path.substr(path.rfind('/') + 1);
        rule.skip = c.skip;
        rule.action = FAULT_FAIL;
        rule.error = 23;
        fault_add_rule(rule);
        WRITE_CONTEXT* ctx = OpenAndHand();
        ASSERT_NE(ctx, nullptr);
        ASSERT_TRUE(writer->FlushDataBuffer(ctx, 0));
        ASSERT_TRUE(eventually([&] { return writer->PendingTasks() == 0 && writer->QueuedTaskCount() == 0; }));
        for (const Range& r : c.ranges) {
            EXPECT_EQ(State(r.b, r.e), r.state) << r.b << ".." << r.e;
            EXPECT_EQ(write_video_range_wait(path.c_str(), r.b, r.e, 20), r.state == WRITE_RANGE_SETTLED);
        }
        writer->WriteClose(ctx, false, nullptr, nullptr);
        fault_reset();
        fault_set_time(1700000000);
    }
}

}  // namespace
