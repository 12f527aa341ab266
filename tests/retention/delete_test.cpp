// Deleting a camera's recordings, and the write-back of lock and delete when a file changes
// hands between the search and the write: judged on the index files.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "retention/retention_fixture.h"

namespace rettest {
namespace {

TEST_F(RetentionTest, DeletionLeavesLockedAndPartialSegmentsAlone) {
    Seed(0, "a", {{T0 - 900, T0 - 800, SEG_STATUS_LOCKED}, {T0 - 800, T0 - 700}, {T0 - 700, T0 - 600}});
    Seed(1, "a", {{T0 - 600, T0 - 500}, {T0 - 500, T0 - 400}});
    Seed(2, "b", {{T0 - 900, T0 - 400}});
    ASSERT_TRUE(StartSeeded());
    const int unused = mgr->GetLoopRecordFileNum();

    ASSERT_EQ(mgr->DelCameraRecord("a", 1, T0 - 850, T0 - 450), 1);
    EXPECT_EQ(StatusesOnDisk(0), (std::vector<int>{1, 2, 2})) << "the locked segment stays";
    EXPECT_EQ(int(RecordOnDisk(0).fileStatus), int(STATUS_LOCK)) << "a locked file stays locked";
    EXPECT_EQ(StatusesOnDisk(1), (std::vector<int>{2, 0})) << "a segment only partly inside stays";
    EXPECT_EQ(int(RecordOnDisk(1).fileStatus), int(FILE_STATUS_NORMAL));
    EXPECT_EQ(StatusesOnDisk(2), (std::vector<int>{0})) << "another camera's file is untouched";

    // The file's last segment goes: the file is unused and back in the pool's count.
    ASSERT_EQ(mgr->DelCameraRecord("a", 1, T0 - 500, T0 - 400), 1);
    EXPECT_EQ(StatusesOnDisk(1), (std::vector<int>{2, 2}));
    EXPECT_EQ(int(RecordOnDisk(1).fileStatus), int(FILE_STATUS_UNUSED));
    EXPECT_EQ(mgr->GetLoopRecordFileNum(), unused + 1);

    const std::string id65(65, 'a');
    struct Case {
        const char* id;
        int64_t b, e;
        int rc;
    } refused[] = {
        {"a", T0 - 500, T0 - 400, 0},         // already deleted: the file is unused, no candidate
        {"a", T0 - 650, T0 - 610, 0},         // inside one segment only
        {"a", T0 - 800, T0 - 800, 0},         // empty span
        {"a", T0 - 700, T0 - 800, 0},         // reversed
        {id65.c_str(), T0 - 1000, T0, -19},
    };
    for (const Case& c : refused) EXPECT_EQ(mgr->DelCameraRecord(c.id, 1, c.b, c.e), c.rc) << c.b - T0;
    EXPECT_EQ(StatusesOnDisk(0), (std::vector<int>{1, 2, 2}));
}

TEST_F(RetentionTest, DiskInErrorSetIsSkippedOthersChange) {
    TestDrive second;
    Seed(0, "a", {{T0 - 900, T0 - 800}, {T0 - 800, T0 - 700}});
    Seed(1, "a", {{T0 - 700, T0 - 600}});
    ASSERT_TRUE(StartSeeded(100, 4, {&second}));
    const std::string bad = package_dir(second.disk(), 0);
    ASSERT_TRUE(mgr->RuntimeHelper().InsertDiskErrorInfo(make_disk_error_info(second.disk().c_str(), 1)));

    ASSERT_EQ(Lock("a", T0 - 900, T0 - 800), 1);
    ASSERT_EQ(mgr->DelCameraRecord("a", 1, T0 - 800, T0 - 600), 1);
    EXPECT_EQ(StatusesOnDisk(0), (std::vector<int>{1, 2}));
    EXPECT_EQ(StatusesOnDisk(1), (std::vector<int>{2}));
    EXPECT_EQ(StatusesOnDisk(0, bad), (std::vector<int>{0, 0}));
    EXPECT_EQ(StatusesOnDisk(1, bad), (std::vector<int>{0}));
    EXPECT_EQ(mgr->GetLockedFileNum(), 1);
}

// A deletion of the same file runs while a lock holds its copy of the file's index: neither
// change may be written over by the other.
TEST_F(RetentionTest, LockAndDeletionOfOneFileKeepBothChanges) {
    Seed(0, "a", {{T0 - 900, T0 - 800}, {T0 - 800, T0 - 700}, {T0 - 700, T0 - 600}});
    ASSERT_TRUE(StartSeeded());
    std::thread deleter;
    int delRc = -100;
    mgr->VideoLockMgr().SetChangeHook([&](const std::string&, uint32_t) {
        if (deleter.joinable()) return;
        deleter = std::thread([&] { delRc = mgr->DelCameraRecord("a", 1, T0 - 800, T0 - 600); });
        // Time for the deletion to finish if nothing held it back.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    ASSERT_EQ(Lock("a", T0 - 900, T0 - 800), 1);
    ASSERT_TRUE(deleter.joinable());
    deleter.join();
    EXPECT_EQ(delRc, 1);
    EXPECT_EQ(StatusesOnDisk(0), (std::vector<int>{1, 2, 2}));
    EXPECT_EQ(int(RecordOnDisk(0).fileStatus), int(STATUS_LOCK));
    EXPECT_EQ(int(RecordOnDisk(0).lockedSegNums), 1);
}

// Between the search's copy of file 7 and its write-back the allocation hands the file to a
// new recording of camera "b". The write-back must leave b's record as it is.
class ReuseRaceTest : public RetentionTest {
protected:
    void SetUp() override {
        RetentionTest::SetUp();
        Seed(7, "a", {{T0 - 900, T0 - 800}, {T0 - 800, T0 - 700}});
        ASSERT_TRUE(StartSeeded());
        hook = [this](const std::string& pkg, uint32_t fileNo) {
            if (reused || pkg != Package() || fileNo != 7) return;
            VALID_FILE_ELEMENT e;
            for (int i = 0; i < 16 && !reused; ++i) {
                if (!Wm().ValidFiles().GetValidFile(1, &e)) break;
                reused = e.record.fileNo == 7 && e.package == Package();
                if (!reused) ZUL_AIOCloseFile(e.hFile);
            }
            ASSERT_TRUE(reused) << "the allocation never handed out file 7";
            ZUL_AIOCloseFile(e.hFile);  // the taker owns the pre-opened handle
            e.hFile = ZUL_AIO_INVALID_FILE;
            IDX_RECORD rec;
            std::memset(&rec, 0, sizeof(rec));
            rec.fileRec = e.record;
            std::memcpy(rec.fileRec.cameraId, "b", 2);
            rec.fileRec.segRecNums = 1;
            rec.fileRec.fileStatus = FILE_STATUS_NORMAL;
            rec.fileRec.dataSessionType = 1;
            rec.fileRec.fileStartTime = uint32_t(T0 - 850);
            rec.fileRec.fileEndTime = uint32_t(T0 - 750);
            rec.segRec[0].segStartTime = T0 - 850;
            rec.segRec[0].segEndTime = T0 - 750;
            IDX_WRITE_SIGNAL done = CIdxWriteSignal::Create();
            ASSERT_TRUE(Wm().UpdateOneRecFileIdx(Package(), 7, &rec, done, ZUL_FALSE));
            ASSERT_TRUE(done->Wait());
        };
    }
    void ExpectBStillOwns() {
        ASSERT_TRUE(reused);
        const FILE_IDX_RECORD r = RecordOnDisk(7);
        EXPECT_STREQ(r.cameraId, "b");
        EXPECT_EQ(int(r.fileStatus), int(FILE_STATUS_NORMAL));
        EXPECT_EQ(int(r.segRecNums), 1);
        EXPECT_EQ(StatusesOnDisk(7), (std::vector<int>{0}));
        // Memory agrees with the disk.
        FILEIDX* idx = mgr->RuntimeHelper().FindFileIdx(Package());
        ASSERT_NE(idx, nullptr);
        EXPECT_STREQ(idx->records[7].cameraId, "b");
        EXPECT_EQ(int(idx->records[7].fileStatus), int(FILE_STATUS_NORMAL));
    }
    RECORD_CHANGE_HOOK hook;
    bool reused = false;
};

TEST_F(ReuseRaceTest, LockSkipsAFileReusedBeforeItsWriteBack) {
    mgr->VideoLockMgr().SetChangeHook(hook);
    EXPECT_EQ(Lock("a", T0 - 1000, T0), 1);
    ExpectBStillOwns();
    EXPECT_TRUE(LastRecords().empty()) << "nothing was locked";
    EXPECT_EQ(mgr->GetLockedFileNum(), 0);
}

TEST_F(ReuseRaceTest, DeleteSkipsAFileReusedBeforeItsWriteBack) {
    mgr->DelCameraRecordMgr().SetChangeHook(hook);
    EXPECT_EQ(mgr->DelCameraRecord("a", 1, T0 - 1000, T0), 0) << "nothing was deleted";
    ExpectBStillOwns();
}

}  // namespace
}  // namespace rettest
