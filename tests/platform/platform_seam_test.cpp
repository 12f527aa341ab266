// The test seam seen through the file layer: injected failures and short transfers, rules that
// fire on chosen calls, volume-figure overrides, driven clocks and the simulated power cut.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "support/test_drive.h"

namespace {

class PlatformSeam : public ::testing::Test {
protected:
    void SetUp() override {
        fault_reset();
        ASSERT_TRUE(drive.ok());
    }
    void TearDown() override { fault_reset(); }

    ZUL_FILE open_rw(const std::string& rel) {
        return ZUL_OpenFile(drive.path(rel).c_str(), ZUL_READ | ZUL_WRITE | ZUL_CREATE, 0);
    }

    TestDrive drive;
};

FAULT_RULE rule(FAULT_OP op, const std::string& path, uint32_t skip = 0, uint32_t times = 1) {
    FAULT_RULE r;
    r.op = op;
    r.pathContains = path;
    r.skip = skip;
    r.times = times;
    return r;
}

}  // namespace

TEST_F(PlatformSeam, InjectedFailureSetsTheLastErrorAndChangesNothing) {
    ASSERT_TRUE(write_whole_file(drive.path("f.bin"), "original"));
    FAULT_RULE r = rule(FAULT_OP_WRITE, "f.bin");
    r.error = 112;
    int id = fault_add_rule(r);

    ZUL_FILE h = open_rw("f.bin");
    ASSERT_NE(h, ZUL_INVALID_FILE);
    uint32_t done = 99;
    EXPECT_EQ(ZUL_WriteFile(h, "XXXX", 4, &done), -1);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(ZUL_GetSystemLastError(), 112u);
    EXPECT_EQ(fault_fired(id), 1u);
    EXPECT_EQ(ZUL_WriteFile(h, "YY", 2, &done), 0);  // fired once only
    ZUL_CloseFile(h);
    EXPECT_EQ(read_whole_file(drive.path("f.bin")), "YYiginal");

    // Each operation has its own rules; a path given with backslashes matches too.
    fault_add_rule(rule(FAULT_OP_OPEN, "sub\\g.bin"));
    fault_add_rule(rule(FAULT_OP_DELETE, "f.bin"));
    ASSERT_EQ(plat_make_dir(drive.path("sub").c_str()), PLAT_MKDIR_OK);
    EXPECT_EQ(ZUL_OpenFile(drive.path("sub/g.bin").c_str(), ZUL_WRITE | ZUL_CREATE, 0), ZUL_INVALID_FILE);
    EXPECT_NE(ZUL_AccessFile(drive.path("sub/g.bin").c_str(), 0), 0);
    EXPECT_NE(ZUL_DeleteFile(drive.path("f.bin").c_str()), 0);
    EXPECT_EQ(ZUL_AccessFile(drive.path("f.bin").c_str(), 0), 0);
}

TEST_F(PlatformSeam, RulesFireOnTheChosenCalls) {
    const struct {
        uint32_t skip, times;
        const char* pattern;  // F = the call fails
    } cases[] = {
        {0, 1, "F....."},
        {2, 1, "..F..."},
        {1, 2, ".FF..."},
        {3, 0, "...FFF"},
        {0, 0, "FFFFFF"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.pattern);
        fault_reset();
        int id = fault_add_rule(rule(FAULT_OP_READ, "nth.bin", c.skip, c.times));
        fault_add_rule(rule(FAULT_OP_READ, "other.bin"));  // never matches here
        ASSERT_TRUE(write_whole_file(drive.path("nth.bin"), "0123456789"));
        ZUL_FILE h = ZUL_OpenFile(drive.path("nth.bin").c_str(), ZUL_READ, 0);
        ASSERT_NE(h, ZUL_INVALID_FILE);
        std::string seen;
        uint32_t expectedFires = 0;
        for (int i = 0; i < 6; ++i) {
            char b = 0;
            uint32_t done = 0;
            seen += ZUL_ReadFile(h, &b, 1, &done) == 0 ? '.' : 'F';
            if (c.pattern[i] == 'F') ++expectedFires;
        }
        ZUL_CloseFile(h);
        EXPECT_EQ(seen, c.pattern);
        EXPECT_EQ(fault_fired(id), expectedFires);
    }
}

TEST_F(PlatformSeam, ShortTransfersSucceedWithTheShortCount) {
    ASSERT_TRUE(write_whole_file(drive.path("s.bin"), "abcdefghij"));
    FAULT_RULE r = rule(FAULT_OP_READ, "s.bin");
    r.action = FAULT_SHORT;
    r.shortLen = 3;
    fault_add_rule(r);
    r.op = FAULT_OP_WRITE;
    r.shortLen = 2;
    fault_add_rule(r);

    ZUL_FILE h = open_rw("s.bin");
    ASSERT_NE(h, ZUL_INVALID_FILE);
    char buf[10] = {};
    uint32_t done = 0;
    ASSERT_EQ(ZUL_ReadFile(h, buf, 10, &done), 0);
    EXPECT_EQ(std::string(buf, done), "abc");
    ASSERT_EQ(ZUL_WriteFile(h, "XYZW", 4, &done), 0);  // lands at the position after "abc"
    EXPECT_EQ(done, 2u);
    ASSERT_EQ(ZUL_ReadFile(h, buf, 10, &done), 0);
    EXPECT_EQ(std::string(buf, done), "fghij");
    ZUL_CloseFile(h);
    EXPECT_EQ(read_whole_file(drive.path("s.bin")), "abcXYfghij");
}

TEST_F(PlatformSeam, PowerCutUndoesUnflushedWrites) {
    ASSERT_TRUE(write_whole_file(drive.path("idx.bin"), "AAAAAAAA"));
    ASSERT_TRUE(write_whole_file(drive.path("other.bin"), "other"));
    ASSERT_TRUE(write_whole_file(drive.path("small.des"), "0123456789"));
    fault_track_unflushed("idx.bin");
    fault_track_unflushed("small.des");

    ZUL_FILE h = open_rw("idx.bin");
    ASSERT_NE(h, ZUL_INVALID_FILE);
    int64_t pos = 0;
    uint32_t done = 0;
    ASSERT_EQ(ZUL_FileSeek(h, 2, 0, &pos), 0);
    ASSERT_EQ(ZUL_WriteFile(h, "BB", 2, &done), 0);
    ASSERT_EQ(ZUL_FileFlush(h), 0);  // durable from here on
    ASSERT_EQ(ZUL_FileSeek(h, 6, 0, &pos), 0);
    ASSERT_EQ(ZUL_WriteFile(h, "CCCCCC", 6, &done), 0);  // overwrites and grows: size 12
    // The same file under the other separator: one journal for both names.
    ZUL_FILE h2 = ZUL_OpenFile((drive.disk() + "\\idx.bin").c_str(), ZUL_WRITE, 0);
    ASSERT_NE(h2, ZUL_INVALID_FILE);
    ASSERT_EQ(ZUL_WriteFile(h2, "D", 1, &done), 0);

    // A truncating rewrite is a change too.
    ASSERT_TRUE(write_whole_file(drive.path("small.des"), "new"));
    ZUL_FILE ho = open_rw("other.bin");
    ASSERT_NE(ho, ZUL_INVALID_FILE);
    ASSERT_EQ(ZUL_WriteFile(ho, "OTHER", 5, &done), 0);

    fault_power_cut();
    EXPECT_EQ(read_whole_file(drive.path("idx.bin")), "AABBAAAA");
    EXPECT_EQ(read_whole_file(drive.path("small.des")), "0123456789");
    EXPECT_EQ(read_whole_file(drive.path("other.bin")), "OTHER");  // not tracked

    // After the cut, tracked files take no more writes or flushes; others still do.
    EXPECT_EQ(ZUL_WriteFile(h, "E", 1, &done), -1);
    EXPECT_NE(ZUL_GetSystemLastError(), 0u);
    EXPECT_EQ(ZUL_FileFlush(h), -1);
    EXPECT_EQ(ZUL_WriteFile(ho, "!", 1, &done), 0);
    ZUL_CloseFile(h);
    ZUL_CloseFile(h2);
    ZUL_CloseFile(ho);
    EXPECT_EQ(read_whole_file(drive.path("idx.bin")), "AABBAAAA");

    fault_reset();
    EXPECT_TRUE(write_whole_file(drive.path("idx.bin"), "again"));
    EXPECT_EQ(read_whole_file(drive.path("idx.bin")), "again");
}

TEST_F(PlatformSeam, PowerCutRestoresSizeChangedByPresize) {
    ASSERT_TRUE(write_whole_file(drive.path("rec.bin"), "0123456789"));
    fault_track_unflushed("rec.bin");
    ZUL_FILE h = open_rw("rec.bin");
    ASSERT_NE(h, ZUL_INVALID_FILE);
    ASSERT_TRUE(plat_presize_file(h, 4));
    ASSERT_TRUE(plat_presize_file(h, 1 << 20));
    ZUL_CloseFile(h);
    fault_power_cut();
    EXPECT_EQ(read_whole_file(drive.path("rec.bin")), "0123456789");
}

TEST_F(PlatformSeam, VolumeOverridesMatchDiskTextOrNativePrefix) {
    const std::string q = drive.disk();
    fault_set_free_space(q, 12345);
    fault_set_sector_size(q, 512);
    fault_set_sector_size(q + "/sub", 4096);
    fault_set_drive_type(q + "\\", PLAT_DRIVE_REMOTE);
    fault_set_volume_serial(drive.native_dir(), 0xDEADBEEF);
    fault_set_fs_name(q, "NTFS");

    uint64_t freeBytes = 0, total = 0;
    ASSERT_TRUE(plat_get_disk_free_space(drive.path("x").c_str(), &freeBytes, &total));
    EXPECT_EQ(freeBytes, 12345u);
    EXPECT_GE(total, freeBytes);
    EXPECT_EQ(plat_get_sector_size(drive.path("sub/f").c_str()), 4096u);
    EXPECT_EQ(plat_get_sector_size(drive.path("subway").c_str()), 512u);  // a prefix ends at a separator
    EXPECT_EQ(plat_get_sector_size(q.c_str()), 512u);
    EXPECT_EQ(plat_get_drive_type(q.c_str()), uint32_t(PLAT_DRIVE_REMOTE));
    uint32_t serial = 0;
    std::string label, fs;
    ASSERT_TRUE(plat_get_volume_info((q + "\\").c_str(), &serial, &label, &fs));
    EXPECT_EQ(serial, 0xDEADBEEFu);
    EXPECT_EQ(fs, "NTFS");

    // The lower-case disk text names the same volume.
    std::string lowerQ = std::string(1, char(q[0] - 'A' + 'a')) + ":";
    EXPECT_EQ(plat_get_drive_type(lowerQ.c_str()), uint32_t(PLAT_DRIVE_REMOTE));

    fault_reset();
    EXPECT_EQ(plat_get_drive_type(q.c_str()), uint32_t(PLAT_DRIVE_FIXED));
}

TEST_F(PlatformSeam, DrivenClocksMoveOnlyWhenTold) {
    fault_set_time(1700000000);
    fault_set_tick(5000);
    EXPECT_EQ(ZUL_Time(), 1700000000);
    EXPECT_EQ(ZUL_GetTimeTick(), 5000u);
    ZUL_Sleep(20);
    EXPECT_EQ(ZUL_GetTimeTick(), 5000u);
    fault_advance(1500);
    EXPECT_EQ(ZUL_GetTimeTick(), 6500u);
    EXPECT_EQ(ZUL_Time(), 1700000001);
    fault_advance(500);  // the half seconds add up
    EXPECT_EQ(ZUL_Time(), 1700000002);

    fault_release_clocks();
    int64_t now = int64_t(std::time(nullptr));
    EXPECT_LE(std::llabs(ZUL_Time() - now), 5);
    uint64_t t1 = ZUL_GetTimeTick();
    ZUL_Sleep(2);
    EXPECT_GE(ZUL_GetTimeTick(), t1);
}

// A random cut leaves every unflushed write lost, whole, or torn after whole sectors, applied
// over the flushed state; across seeds all three happen, and the same seed gives the same disk.
TEST_F(PlatformSeam, RandomPowerCutKeepsWholeLostOrTornWrites) {
    const uint32_t kRec = 2048, kN = 24;  // four sectors a write
    const std::string base(kRec * kN, '.');
    auto record = [&](uint32_t i) { return std::string(kRec, char('A' + i)); };
    auto run = [&](uint64_t seed) {
        fault_reset();
        EXPECT_TRUE(write_whole_file(drive.path("r.bin"), base));
        fault_track_unflushed("r.bin");
        ZUL_FILE h = open_rw("r.bin");
        EXPECT_NE(h, ZUL_INVALID_FILE);
        int64_t pos = 0;
        uint32_t done = 0;
        for (uint32_t i = 0; i < kN; ++i) {
            EXPECT_EQ(ZUL_FileSeek(h, int64_t(i) * kRec, 0, &pos), 0);
            EXPECT_EQ(ZUL_WriteFile(h, record(i).data(), kRec, &done), 0);
            if (i == 3) EXPECT_EQ(ZUL_FileFlush(h), 0);  // the first four are durable
        }
        ZUL_CloseFile(h);
        EXPECT_GT(fault_power_cut_random(seed), 0u);
        return read_whole_file(drive.path("r.bin"));
    };
    int lost = 0, whole = 0, torn = 0;
    for (uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
        const std::string disk = run(seed);
        ASSERT_EQ(disk.size(), base.size());
        for (uint32_t i = 0; i < kN; ++i) {
            const std::string got = disk.substr(size_t(i) * kRec, kRec);
            if (i < 4) {
                EXPECT_EQ(got, record(i)) << "a flushed write is never undone";
                continue;
            }
            size_t keep = 0;
            while (keep < kRec && got[keep] == char('A' + i)) ++keep;
            ASSERT_EQ(keep % 512, 0u) << "seed " << seed << " write " << i << ": not cut at a sector";
            ASSERT_EQ(got.substr(keep), std::string(kRec - keep, '.')) << "seed " << seed << " write " << i;
            (keep == 0 ? lost : keep == kRec ? whole : torn)++;
        }
        EXPECT_EQ(run(seed), disk) << "the subset is chosen by the seed alone";
    }
    EXPECT_GT(lost, 0);
    EXPECT_GT(whole, 0);
    EXPECT_GT(torn, 0);
}

// An armed cut falls on the chosen write: that one and all later ones fail, and what was not
// flushed before it is undone.
TEST_F(PlatformSeam, ArmedPowerCutFallsOnTheChosenWrite) {
    ASSERT_TRUE(write_whole_file(drive.path("a.bin"), "--------"));
    fault_track_unflushed("a.bin");
    fault_arm_power_cut(3, 0);
    ZUL_FILE h = open_rw("a.bin");
    ASSERT_NE(h, ZUL_INVALID_FILE);
    uint32_t done = 0;
    ASSERT_EQ(ZUL_WriteFile(h, "AA", 2, &done), 0);
    ASSERT_EQ(ZUL_FileFlush(h), 0);
    ASSERT_EQ(ZUL_WriteFile(h, "BB", 2, &done), 0);
    EXPECT_FALSE(fault_power_is_cut());
    EXPECT_EQ(ZUL_WriteFile(h, "CC", 2, &done), -1) << "the third write meets the cut";
    EXPECT_TRUE(fault_power_is_cut());
    EXPECT_EQ(fault_tracked_writes(), 3u);
    EXPECT_EQ(ZUL_WriteFile(h, "DD", 2, &done), -1);
    ZUL_CloseFile(h);
    EXPECT_EQ(read_whole_file(drive.path("a.bin")), "AA------");
}

// A driven sleep ends when the test moves the clock past it, not with real time.
TEST_F(PlatformSeam, DrivenSleepEndsWhenTheClockIsMoved) {
    fault_set_tick(100);
    fault_drive_sleep(true);
    std::atomic<bool> woke{false};
    std::thread t([&] {
        ZUL_Sleep(1000);
        woke = true;
    });
    while (fault_sleepers() == 0) std::this_thread::yield();
    fault_advance(999);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(woke) << "1 ms of driven time is still to go";
    fault_advance(1);
    t.join();
    EXPECT_TRUE(woke);
    EXPECT_EQ(ZUL_GetTimeTick(), 1100u);

    std::thread late([] { ZUL_Sleep(60000); });
    while (fault_sleepers() == 0) std::this_thread::yield();
    fault_release_clocks();  // wakes every sleeper
    late.join();
    EXPECT_EQ(fault_sleepers(), 0u);
}
