// The index update queue against the index files: merging, waiting flushes, the drain at
// stop, the exhausted queue, failed in-memory updates and the periodic flush.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "record/IdxBufferManage.h"
#include "record/ValidFilesManagement.h"
#include "record/record_fixture.h"

namespace {

constexpr uint32_t FILES = 8;
constexpr int64_t T0 = 1700000000;

class IdxQueue : public ::testing::Test {
protected:
    void SetUp() override {
        fault_set_time(T0);
        recfix::CatalogueSetup s;
        s.disks[0].fileCounts = {FILES};
        cat = std::make_unique<recfix::LoadedCatalogue>(s);
        ASSERT_TRUE(cat->ok());
        pkg = cat->package();
        ASSERT_EQ(vf.Init(&cat->rt(), 0, 0, 0), 1);
    }
    void TearDown() override {
        q.Release();
        vf.Release();
        fault_reset();
    }

    // The entry as both index files hold it equals rec (record and its segments).
    void ExpectOnDisk(const IDX_RECORD& rec) {
        const uint32_t f = rec.fileRec.fileNo;
        for (bool backup : {false, true}) {
            const std::string path = index_file_path(pkg, backup);
            FILE_IDX_RECORD r;
            ASSERT_TRUE(catfix::read_record(path, f, &r));
            EXPECT_EQ(std::memcmp(&r, &rec.fileRec, sizeof(r)), 0) << path << " file " << f;
            std::vector<SEGMENT_IDX_RECORD> segs(rec.fileRec.segRecNums);
            ASSERT_TRUE(catfix::read_segments(path, FILES, f, rec.fileRec.segRecNums, segs.data()));
            EXPECT_EQ(std::memcmp(segs.data(), rec.segRec, segs.size() * sizeof(SEGMENT_IDX_RECORD)), 0)
                << path << " segments of file " << f;
        }
    }
    // Both copies are written with one running sequence: the second copy's header advances
    // by two with every index write of the package.
    uint64_t DiskWriteSeq() {
        FILE_IDX_HEADER h;
        EXPECT_TRUE(catfix::read_header(index_file_path(pkg, true), &h));
        return h.writeSeq;
    }
    static std::unique_ptr<IDX_RECORD> Rec(uint32_t fileNo, uint32_t seed, uint16_t segs = 3) {
        auto r = std::make_unique<IDX_RECORD>(catfix::make_idx_record(fileNo, "CAM", segs, seed));
        return r;
    }
    // Waits until the index thread has written everything queued before this call.
    void Barrier() {
        auto r = Rec(FILES - 1, 99);
        ASSERT_EQ(q.FlushOneRecFileIdx(pkg, FILES - 1, r.get()), ZUL_TRUE);
    }

    std::unique_ptr<recfix::LoadedCatalogue> cat;
    std::string pkg;
    CValidFilesManagement vf;
    CIdxBufferManage q;
};

// Three updates of one file while the index thread is away: the in-memory record follows each
// at once, the disk gets one write with the third, both waiting flushes return, and a release
// among them is kept: a later update without one never cancels it.
TEST_F(IdxQueue, BurstOfOneFileCostsOneWriteWithTheNewestRecord) {
    struct Case {
        ZUL_BOOL release[3];
        bool inUseAfter;
    };
    const Case cases[] = {{{0, 0, 0}, true}, {{0, 1, 0}, false}, {{1, 0, 0}, false}, {{1, 0, 1}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.release[0] << c.release[1] << c.release[2]);
        ASSERT_TRUE(q.Initialize(8, &cat->rt(), &vf));
        vf.SetFileUsed(pkg, 2);
        const uint64_t seqBefore = DiskWriteSeq();
        IDX_WRITE_SIGNAL first = CIdxWriteSignal::Create(), last = CIdxWriteSignal::Create();
        ASSERT_TRUE(first && last);
        std::unique_ptr<IDX_RECORD> recs[3] = {Rec(2, 1), Rec(2, 2, 5), Rec(2, 3, 7)};
        ASSERT_EQ(q.UpdateOneRecFileIdx(pkg, 2, recs[0].get(), first, c.release[0]), ZUL_TRUE);
        ASSERT_EQ(q.UpdateOneRecFileIdx(pkg, 2, recs[1].get(), nullptr, c.release[1]), ZUL_TRUE);
        ASSERT_EQ(q.UpdateOneRecFileIdx(pkg, 2, recs[2].get(), last, c.release[2]), ZUL_TRUE);
        EXPECT_EQ(q.GetUsedBufNum(), 1u);
        EXPECT_EQ(q.GetFreeBufNum(), 7u);
        FILE_IDX_RECORD mem = cat->Record(pkg, 2);
        EXPECT_EQ(std::memcmp(&mem, &recs[2]->fileRec, sizeof(mem)), 0) << "memory follows at once";
        EXPECT_EQ(DiskWriteSeq(), seqBefore) << "nothing written before the thread runs";

        ASSERT_TRUE(q.StartWriteIndexThread());
        EXPECT_TRUE(first->Wait());
        EXPECT_TRUE(last->Wait());
        ExpectOnDisk(*recs[2]);
        EXPECT_EQ(DiskWriteSeq(), seqBefore + 2) << "one write for the burst";
        EXPECT_EQ(cat->InUse(pkg, 2), c.inUseAfter);
        q.Release();
    }
}

// Room for every file's request being written, every file's request queued behind it and the
// one an update takes before it merges: no update waits for a free request however slowly the
// index thread writes, so the outcome depends on no timing.
TEST_F(IdxQueue, EveryQueuedUpdateIsWrittenBeforeTheThreadEnds) {
    ASSERT_TRUE(q.Initialize(2 * FILES + 1, &cat->rt(), &vf));
    ASSERT_TRUE(q.StartWriteIndexThread());
    std::vector<std::unique_ptr<IDX_RECORD>> newest(FILES);
    for (uint32_t round = 0; round < 4; ++round)
        for (uint32_t f = 0; f < FILES; ++f) {
            newest[f] = Rec(f, 10 * round + f, uint16_t(1 + (round + f) % 9));
            ASSERT_EQ(q.UpdateOneRecFileIdx(pkg, f, newest[f].get(), nullptr, ZUL_FALSE), ZUL_TRUE);
        }
    q.StopWriteIndexThread();
    for (uint32_t f = 0; f < FILES; ++f) ExpectOnDisk(*newest[f]);
    EXPECT_EQ(q.GetUsedBufNum(), 0u);
    EXPECT_EQ(q.GetFreeBufNum(), 2 * FILES + 1);
}

// With every request waiting and no index thread, the sixth request finds no buffer: its disk
// write is lost, but the in-memory index still takes the record and a release still frees the
// file (else it would stay in use for ever and its recording could not be played).
TEST_F(IdxQueue, ExhaustedQueueLosesTheDiskWriteButNotTheRecordNorTheRelease) {
    ASSERT_TRUE(q.Initialize(2, &cat->rt(), &vf));
    IDX_WRITE_SIGNAL queued = CIdxWriteSignal::Create(), lost = CIdxWriteSignal::Create();
    auto r0 = Rec(0, 1), r1 = Rec(1, 2), r2 = Rec(2, 3);
    ASSERT_EQ(q.UpdateOneRecFileIdx(pkg, 0, r0.get(), queued, ZUL_FALSE), ZUL_TRUE);
    ASSERT_EQ(q.UpdateOneRecFileIdx(pkg, 1, r1.get(), nullptr, ZUL_FALSE), ZUL_TRUE);
    vf.SetFileUsed(pkg, 2);
    const uint64_t seqBefore = DiskWriteSeq();

    LogCapture log(4);
    EXPECT_EQ(q.UpdateOneRecFileIdx(pkg, 2, r2.get(), lost, ZUL_TRUE), ZUL_FALSE);
    int misses = 0;
    for (const std::string& l : log.lines())
        if (l.find("OutputFreeDataBuffer Return Null Sleep") != std::string::npos) ++misses;
    EXPECT_EQ(misses, 5);
    auto calls = cat->Calls(DRAVO_BUFFER_FULL);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, DRAVO_DISK_FILE_ERROR);
    EXPECT_TRUE(calls[0].info.empty());
    bool written = true;
    EXPECT_TRUE(lost->TimedWait(0, &written)) << "the waiting flush returns at once";
    EXPECT_FALSE(written);
    const FILE_IDX_RECORD after = cat->Record(pkg, 2);
    EXPECT_EQ(std::memcmp(&after, &r2->fileRec, sizeof(after)), 0) << "memory has the record";
    EXPECT_FALSE(cat->InUse(pkg, 2)) << "the closed file went back to the allocation";
    EXPECT_EQ(DiskWriteSeq(), seqBefore) << "nothing was written";

    // Freed unwritten: the waiter of a queued request is released too.
    EXPECT_FALSE(queued->TimedWait(0, nullptr));
    q.Release();
    written = true;
    EXPECT_TRUE(queued->TimedWait(0, &written));
    EXPECT_FALSE(written);
}

// A change sent to a file the writer still holds while its last record is on its way to the
// queue (the writer has noted it, the queue does not have it yet): the queue leaves the change
// to that record instead of deciding it against the stored one, which lacks the newest segment.
TEST_F(IdxQueue, ChangeOfAHeldFileIsDecidedByItsNextRecordNotTheStoredOne) {
    ASSERT_TRUE(q.Initialize(8, &cat->rt(), &vf));
    ASSERT_TRUE(q.StartWriteIndexThread());
    auto stored = Rec(0, 1, 2), last = Rec(0, 1, 3);
    ASSERT_EQ(q.FlushOneRecFileIdx(pkg, 0, stored.get()), ZUL_TRUE);
    vf.SetFileUsed(pkg, 0);

    RECORD_CHANGE c;
    c.kind = RECORD_CHANGE_LOCK;
    c.begin = last->segRec[2].segStartTime;
    c.end = last->segRec[2].segEndTime;
    std::memcpy(c.cameraId, last->fileRec.cameraId, sizeof(c.cameraId));
    c.fileStartTime = last->fileRec.fileStartTime;
    const RECORD_CHANGE_REF lock = RECORD_CHANGE_ENTRY::Make(c);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(cat->rt().AddRecordChange(pkg, 0, lock));
    ASSERT_EQ(q.QueueRecordChange(pkg, 0), ZUL_TRUE);
    Barrier();  // the change's write has been made ready

    IDX_WRITE_SIGNAL released = CIdxWriteSignal::Create();
    ASSERT_EQ(q.UpdateOneRecFileIdx(pkg, 0, last.get(), released, ZUL_TRUE), ZUL_TRUE);
    ASSERT_TRUE(released->Wait());
    bool written = false;
    ASSERT_TRUE(lock->written->TimedWait(0, &written)) << "settled with the release";
    EXPECT_TRUE(written);
    EXPECT_TRUE(lock->applies);
    EXPECT_EQ(lock->assigned, 1) << "the newest segment is locked";
    FILE_IDX_RECORD r;
    ASSERT_TRUE(catfix::read_record(index_file_path(pkg, false), 0, &r));
    EXPECT_EQ(+r.fileStatus, STATUS_LOCK);
    SEGMENT_IDX_RECORD segs[3];
    for (bool backup : {false, true}) {
        ASSERT_TRUE(catfix::read_segments(index_file_path(pkg, backup), FILES, 0, 3, segs));
        EXPECT_EQ(+segs[2].segStatus, SEG_STATUS_LOCKED) << "backup " << backup;
    }
    EXPECT_FALSE(cat->InUse(pkg, 0));
    EXPECT_FALSE(cat->rt().HasRecordChanges(pkg, 0));
}

// An update whose in-memory step fails has already been queued with the flush's signal; the
// flush returns at once and drops its reference while the index thread still posts later.
TEST_F(IdxQueue, FlushThatGivesUpNeverLeavesTheIndexThreadPostingIntoFreedMemory) {
    LogCapture quiet(5);  // every refused update logs
    ASSERT_TRUE(q.Initialize(8, &cat->rt(), &vf));
    ASSERT_TRUE(q.StartWriteIndexThread());
    for (int i = 0; i < 50; ++i) {
        auto bad = Rec(3, uint32_t(i));
        bad->fileRec.segRecNums = 0;  // refused by the catalogue
        EXPECT_EQ(q.FlushOneRecFileIdx(pkg, 3, bad.get()), ZUL_FALSE);
        IDX_WRITE_SIGNAL s = CIdxWriteSignal::Create();
        EXPECT_EQ(q.UpdateOneRecFileIdx(pkg, FILES + 5, bad.get(), s, ZUL_FALSE), ZUL_FALSE);
    }
    Barrier();  // every request above has been written (or refused) and posted by now
    auto good = Rec(3, 77);
    EXPECT_EQ(q.FlushOneRecFileIdx(pkg, 3, good.get()), ZUL_TRUE);
    ExpectOnDisk(*good);
}

TEST_F(IdxQueue, IndexFilesAreFlushedOnceMoreThan180SecondsHavePassed) {
    LogCapture log(2);
    ASSERT_TRUE(q.Initialize(8, &cat->rt(), &vf));
    ASSERT_TRUE(q.StartWriteIndexThread());
    const std::string flushed = "Enter FlushIdxFile.";
    Barrier();  // the thread runs and has started counting at T0

    fault_set_time(T0 + 180);
    Barrier();
    Barrier();  // the thread has looked at the clock after the first barrier's write
    EXPECT_FALSE(log.contains(flushed)) << "180 seconds are not more than 180";

    fault_set_time(T0 + 181);
    Barrier();
    Barrier();
    EXPECT_TRUE(log.contains(flushed));

    // No request at all: the idle loop flushes too.
    log.clear();
    fault_set_time(T0 + 181 + 181);
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
        seen = log.contains(flushed);
        if (!seen) ZUL_Sleep(10);
    }
    EXPECT_TRUE(seen);
}

}  // namespace
