// A live session whose move to a new file failed (no record file could be handed out) stays
// open without a file: the file it left is at rest, and a lock or deletion of its recording must
// change that file, not the session's copy of a record it no longer holds.
#include <string>
#include <vector>

#include "retention/retention_fixture.h"
#include "support/ps_stream_gen.h"

namespace rettest {
namespace {

using psgen::PsStreamGen;

class FilelessSessionTest : public RetentionTest {
protected:
    void SetUp() override {
        RetentionTest::SetUp();
        // Every other file holds a locked recording: nothing is left to move on to.
        for (uint32_t f = 1; f < 8; ++f)
            Seed(f, "other", {{T0 - 1000 - 10 * int64_t(f), T0 - 995 - 10 * int64_t(f), SEG_STATUS_LOCKED}});
        ASSERT_TRUE(StartSeeded(100, 4));
        const std::string hdr = PsStreamGen::stream_header(40);
        h = mgr->OpenWriteSession("cam", 1, U8(hdr), 40, 0);
        ASSERT_NE(h, 0u);
        file = CurrentFileNo(h);
        ASSERT_EQ(file, 0u);
        // Segments of record types 1, 2, 3 at T0, T0 + 10, T0 + 20.
        for (int k = 0; k < 3; ++k) {
            while (Now() < T0 + 10 * k) Advance(1);
            for (int i = 0; i < (k == 0 ? 1 : 2); ++i) ASSERT_EQ(WriteRetry(h, gen.iframe(2000), DRAVO_IFRAME_DATA, uint16_t(k + 1)), 1);
        }
        Advance(3);
        ASSERT_EQ(mgr->FlushData(h), 1);
        ASSERT_EQ(StatusesOnDisk(file), (std::vector<int>{0, 0, 0}));
        // A write error makes the session leave its file; there is no other to take.
        std::shared_ptr<CWriteSession> s = Session(h);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->CheckFileAndReOpenNewFile(s->OpenPath().c_str()), 0);
        Wm().WaitKeptSessionsSettled("cam");
        for (uint32_t f = 0; f < 8; ++f) Wm().WaitQueuedUpdate(Package(), f);
    }
    PsStreamGen gen{4};
    DRAVO_HANDLE h = 0;
    uint32_t file = ~0u;
};

TEST_F(FilelessSessionTest, LockReportedDoneIsOnDisk) {
    int err = 0;
    ASSERT_EQ(Lock("cam", T0 - 5, T0 + 15, &err), 1) << err;
    EXPECT_EQ(LastRecords(), (std::vector<std::pair<uint32_t, int64_t>>{{file, T0}, {file, T0 + 10}}));
    EXPECT_EQ(StatusesOnDisk(file), (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(int(RecordOnDisk(file).fileStatus), int(STATUS_LOCK));
    EXPECT_EQ(mgr->GetLockedFileNum(), 8);
}

TEST_F(FilelessSessionTest, DeletionReportedDoneIsOnDisk) {
    ASSERT_EQ(mgr->DelCameraRecord("cam", 1, T0 - 5, T0 + 100), 1);
    EXPECT_EQ(StatusesOnDisk(file), (std::vector<int>{2, 2, 2}));
    EXPECT_EQ(int(RecordOnDisk(file).fileStatus), int(FILE_STATUS_UNUSED)) << "every segment is removed";
}

}  // namespace
}  // namespace rettest
