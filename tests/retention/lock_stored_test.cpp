// Locking, unlocking and listing locks of stored record files, judged on the index files.
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fault.h"
#include "platform/zul.h"
#include "retention/retention_fixture.h"

namespace rettest {
namespace {

typedef std::vector<std::pair<uint32_t, int64_t>> Records;
const std::vector<int> N3 = {0, 0, 0};

class LockTest : public RetentionTest {
protected:
    // Three back-to-back segments of camera "a" in file 0.
    void SeedThree() { Seed(0, "a", {{T0 - 900, T0 - 800}, {T0 - 800, T0 - 700}, {T0 - 700, T0 - 600}}); }
};

TEST_F(LockTest, RangeEndsThatOnlyTouchTakeNothing) {
    SeedThree();
    ASSERT_TRUE(StartSeeded());
    struct Case {
        int64_t b, e;
        int rc, err;
        std::vector<int> taken;  // segments locked by the call
    } cases[] = {
        {T0 - 800, T0 - 700, 1, 0, {1}},            // exactly one segment; its neighbours only touch
        {T0 - 850, T0 - 800, 1, 0, {0}},            // ends where segment 1 begins
        {T0 - 750, T0 - 650, 1, 0, {1, 2}},         // covers the end of one and the start of the next
        {T0 - 600, T0 - 500, 0, -13, {}},           // begins where the file ends
        {T0 - 1000, T0 - 900, 0, -13, {}},          // ends where the file begins
        {T0 - 2000, T0, 1, 0, {0, 1, 2}},           // everything
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "range " << c.b - T0 << ".." << c.e - T0);
        int err = 0;
        EXPECT_EQ(Lock("a", c.b, c.e, &err), c.rc);
        EXPECT_EQ(err, c.err);
        Records want;
        std::vector<int> statuses = N3;
        for (int i : c.taken) {
            want.emplace_back(0u, T0 - 900 + 100 * i);
            statuses[i] = SEG_STATUS_LOCKED;
        }
        EXPECT_EQ(LastRecords(), want);
        EXPECT_EQ(StatusesOnDisk(0), statuses);
        EXPECT_EQ(int(RecordOnDisk(0).lockedSegNums), int(c.taken.size()));
        EXPECT_EQ(mgr->GetLockedFileNum(), c.taken.empty() ? 0 : 1);
        ASSERT_EQ(Unlock("a", T0 - 2000, T0), 1);
        EXPECT_EQ(StatusesOnDisk(0), N3);
    }
}

TEST_F(LockTest, LockTwiceUnlockPartUnlockAllKeepCountsTrue) {
    SeedThree();
    ASSERT_TRUE(StartSeeded());
    const Records first2 = {{0u, T0 - 900}, {0u, T0 - 800}};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(Lock("a", T0 - 900, T0 - 700), 1);
        EXPECT_EQ(LastRecords(), first2);
        EXPECT_EQ(StatusesOnDisk(0), (std::vector<int>{1, 1, 0}));
        const FILE_IDX_RECORD r = RecordOnDisk(0);
        EXPECT_EQ(int(r.fileStatus), int(STATUS_LOCK));
        EXPECT_EQ(int(r.lockedSegNums), 2) << "a second lock of the same segments counts nothing again";
        EXPECT_EQ(mgr->GetLockedFileNum(), 1);
    }
    // The marks live in the index: a new start counts them again.
    ASSERT_TRUE(Restart());
    EXPECT_EQ(mgr->GetLockedFileNum(), 1);

    // Segment 0 begins before the range: only segment 1 lies inside it.
    ASSERT_EQ(Unlock("a", T0 - 850, T0 - 700), 1);
    EXPECT_EQ(LastRecords(), (Records{{0u, T0 - 800}}));
    EXPECT_EQ(StatusesOnDisk(0), (std::vector<int>{1, 0, 0}));
    EXPECT_EQ(int(RecordOnDisk(0).lockedSegNums), 1);
    EXPECT_EQ(int(RecordOnDisk(0).fileStatus), int(STATUS_LOCK));
    EXPECT_EQ(mgr->GetLockedFileNum(), 1);

    ASSERT_EQ(Unlock("a", T0 - 900, T0 - 600), 1);
    EXPECT_EQ(StatusesOnDisk(0), N3);
    EXPECT_EQ(int(RecordOnDisk(0).lockedSegNums), 0);
    EXPECT_EQ(int(RecordOnDisk(0).fileStatus), int(FILE_STATUS_NORMAL));
    EXPECT_EQ(mgr->GetLockedFileNum(), 0);
    ASSERT_TRUE(Restart());
    EXPECT_EQ(mgr->GetLockedFileNum(), 0);
}

TEST_F(LockTest, RatioLimitIsReachedAtEquality) {
    for (uint32_t f = 0; f < 3; ++f) Seed(f, "a", {{T0 - 900 + 100 * f, T0 - 850 + 100 * f}});
    ASSERT_TRUE(StartSeeded(25));  // eight files: two locked are 25 %
    EXPECT_EQ(Lock("a", T0 - 900, T0 - 850), 1);
    EXPECT_EQ(Lock("a", T0 - 800, T0 - 750), 1);
    EXPECT_EQ(mgr->GetLockedFileNum(), 2);
    int err = 0;
    EXPECT_EQ(Lock("a", T0 - 700, T0 - 650, &err), 0);
    EXPECT_EQ(err, -12);
    EXPECT_EQ(StatusesOnDisk(2), (std::vector<int>{0}));
    ASSERT_EQ(Unlock("a", T0 - 800, T0 - 750), 1);
    EXPECT_EQ(Lock("a", T0 - 700, T0 - 650), 1) << "below the ratio again";
    EXPECT_EQ(StatusesOnDisk(2), (std::vector<int>{1}));
}

TEST_F(LockTest, CameraIdsAndGuards) {
    SeedThree();
    ASSERT_TRUE(StartSeeded());
    const std::string id64(64, 'c'), id65(65, 'c');
    struct Case {
        const char* id;
        int rc, err;
    } cases[] = {{id64.c_str(), 0, -13}, {id65.c_str(), -19, -19}, {"", 0, -19}, {nullptr, -19, -19}};
    for (const Case& c : cases) {
        int err = 0;
        PDRAVO_LOCK_INFO_DETAIL_LIST list = nullptr;
        EXPECT_EQ(mgr->LockVideoData(c.id, 1, T0 - 1000, T0, &list, &err), c.rc);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(list, nullptr);
        err = 0;
        const int urc = mgr->UnlockVideoData(c.id, 1, T0 - 1000, T0, &list, &err);
        if (c.err == -19) EXPECT_EQ(err, -19);
        if (c.err == -13) EXPECT_EQ(urc, 1) << "nothing to unlock is no failure";
        mgr->ReleaseLockSegmentList(&list);
    }
    CDravoManagerImpl idle;
    int err = 0;
    EXPECT_EQ(idle.LockVideoData("a", 1, 0, 1, nullptr, &err), 0);
    EXPECT_EQ(err, -1);
    EXPECT_EQ(idle.GetLockedFileNum(), -1);
    EXPECT_EQ(idle.DelCameraRecord("a", 1, 0, 1), -1);
}

TEST_F(LockTest, QueryListsOneNodePerCameraInOrder) {
    Seed(0, "b", {{T0 - 900, T0 - 800}, {T0 - 800, T0 - 700}});
    Seed(1, "a", {{T0 - 900, T0 - 700}});
    Seed(2, "b", {{T0 - 700, T0 - 600}});
    ASSERT_TRUE(StartSeeded());
    ASSERT_EQ(Lock("b", T0 - 800, T0 - 600), 1);
    PDRAVO_LOCK_INFO_DETAIL_LIST list = nullptr;
    int err = 7;
    ASSERT_EQ(mgr->GetLockSegmentList(0, 0, 0, T0 - 1000, T0, &list, &err), 1);
    EXPECT_EQ(err, 7) << "nothing is stored on success";
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list->cameraId, "a");
    EXPECT_EQ(list->pLockSegment, nullptr) << "a camera without locks still has its node";
    ASSERT_NE(list->next, nullptr);
    EXPECT_STREQ(list->next->cameraId, "b");
    std::vector<std::pair<int64_t, uint32_t>> got;
    for (DRAVO_LOCK_SEGMENT* s = list->next->pLockSegment; s; s = s->next) {
        got.emplace_back(s->startTime, s->continuedInFile);
        EXPECT_EQ(s->locked, 1u);
        EXPECT_EQ(s->dataLength, s->dataEnd - s->dataStart + 1);
    }
    EXPECT_EQ(got, (std::vector<std::pair<int64_t, uint32_t>>{{T0 - 800, 0}, {T0 - 700, 0}}));
    EXPECT_EQ(list->next->next, nullptr);
    EXPECT_EQ(mgr->ReleaseLockSegmentList(&list), 1);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(mgr->ReleaseLockSegmentList(&list), 0);
    EXPECT_EQ(mgr->ReleaseLockSegmentList(nullptr), 0);
}

}  // namespace
}  // namespace rettest

namespace rettest {
namespace {

// The search's rewrite of a locked file the overwrite cycle has passed keeps a segment locked a
// moment before, while that lock is in memory and not yet on disk.
TEST_F(LockTest, RewriteOfAPassedLockedFileKeepsALockJustMade) {
    SeedThree();
    ASSERT_TRUE(StartSeeded(100, 8));
    ASSERT_EQ(Lock("a", T0 - 900, T0 - 800), 1);
    // The cycle has passed the file; no search has run since.
    mgr->RuntimeHelper().SetOverwriteTime(SESSION_TYPE_VIDEO, uint64_t(T0));
    FAULT_RULE slow;
    slow.op = FAULT_OP_WRITE;
    slow.pathContains = "Index0";
    slow.action = FAULT_DELAY;
    slow.delayMs = 300;
    slow.times = 0;
    fault_add_rule(slow);
    int rc = -100;
    std::thread locker([&] { rc = Lock("a", T0 - 800, T0 - 700); });
    // Segment 1's lock is in memory (the file's count says two) and on its way to the disk.
    for (int i = 0; i < 20000; ++i) {
        FILE_IDX_RECORD r;
        bool inUse = false;
        if (mgr->RuntimeHelper().GetOneRecFileIdx(Package(), 0, &r, &inUse) && r.lockedSegNums == 2) break;
        ZUL_Sleep(1);
    }
    ASSERT_TRUE(Wm().ValidFiles().SearchValidFileByQuotaInfo(SESSION_TYPE_VIDEO));
    locker.join();
    ASSERT_EQ(rc, 1);
    Wm().WaitQueuedUpdate(Package(), 0);
    EXPECT_EQ(StatusesOnDisk(0), (std::vector<int>{1, 1, 2})) << "the lock reported done was undone";
}

}  // namespace
}  // namespace rettest
