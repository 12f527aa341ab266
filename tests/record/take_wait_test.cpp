// A take from an empty list waits, bounded, for a search that lists files: a file that comes
// free while it waits is handed out, up to the search that ends its last wait.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "record/ValidFilesManagement.h"
#include "record/record_fixture.h"

namespace {

using recfix::CatalogueSetup;
using recfix::LoadedCatalogue;

constexpr int64_t NOW = 1700000000;

class TakeWait : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        fault_set_time(NOW);
        fault_set_tick(1000);
    }
    void TearDown() override { fault_reset(); }
};

// The parameter is the wait (1 = the first) before which the only file is given back.
TEST_P(TakeWait, FileGivenBackDuringAWaitIsHandedOut) {
    CatalogueSetup s;
    s.disks[0].fileCounts = {1};
    LoadedCatalogue cat(s);
    ASSERT_TRUE(cat.ok());
    CValidFilesManagement vf;
    ASSERT_EQ(vf.Init(&cat.rt(), 0, 0, 0), 1);

    VALID_FILE_ELEMENT first;
    ASSERT_TRUE(vf.GetValidFile(1, &first));  // the only file, held from now on
    if (first.hFile != ZUL_AIO_INVALID_FILE) ZUL_AIOCloseFile(first.hFile);

    int waits = 0;
    bool lastSeen = false;
    vf.SetTakeWaitHook([&](bool last) {
        ++waits;
        lastSeen = last;
        if (waits == GetParam()) vf.ClearFileUsed(first.package, first.record.fileNo);
    });
    VALID_FILE_ELEMENT second;
    const int want = GetParam();
    if (want > 0) {
        ASSERT_TRUE(vf.GetValidFile(1, &second)) << "the file given back before wait " << want << " was not handed out";
        EXPECT_EQ(second.record.fileNo, first.record.fileNo);
        EXPECT_EQ(waits, want) << "the take goes on after its wait";
        EXPECT_TRUE(cat.Calls(DRAVO_ERR_NO_RECORD_FILE).empty());
        if (second.hFile != ZUL_AIO_INVALID_FILE) ZUL_AIOCloseFile(second.hFile);
    } else {
        // Never given back: refused after every wait, once.
        EXPECT_FALSE(vf.GetValidFile(1, &second));
        EXPECT_EQ(waits, 5);
        EXPECT_TRUE(lastSeen);
        EXPECT_EQ(cat.Calls(DRAVO_ERR_NO_RECORD_FILE).size(), 1u);
    }
    vf.Release();
}

// 0: never; 1: before the first wait; 5: before the last of the five.
INSTANTIATE_TEST_SUITE_P(Waits, TakeWait, ::testing::Values(0, 1, 5));

class TakeEvents : public TakeWait {};

// A search that finds nothing does not end a take's wait: the file let go after such a search,
// during the first wait, is handed out after that wait. The wait is made long enough that only
// the file's release can end it.
TEST_F(TakeEvents, EmptySearchDoesNotEndTheWaitAndAFileLetGoIsHandedOut) {
    CatalogueSetup s;
    s.disks[0].fileCounts = {1};
    LoadedCatalogue cat(s);
    ASSERT_TRUE(cat.ok());
    CValidFilesManagement vf;
    ASSERT_EQ(vf.Init(&cat.rt(), 0, 0, 0), 1);
    VALID_FILE_ELEMENT first;
    ASSERT_TRUE(vf.GetValidFile(1, &first));
    if (first.hFile != ZUL_AIO_INVALID_FILE) ZUL_AIOCloseFile(first.hFile);

    vf.SetTakeWaitRoundMs(600000);
    int waits = 0;
    std::thread giver;
    vf.SetTakeWaitHook([&](bool) {
        if (++waits != 1) return;
        giver = std::thread([&] {
            EXPECT_TRUE(vf.SearchValidFileByQuotaInfo(1));  // finds nothing: the file is held
            vf.ClearFileUsed(first.package, first.record.fileNo);
        });
    });
    VALID_FILE_ELEMENT second;
    const bool got = vf.GetValidFile(1, &second);
    giver.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(second.record.fileNo, first.record.fileNo);
    EXPECT_EQ(waits, 1) << "the empty search ended the wait";
    EXPECT_TRUE(cat.Calls(DRAVO_ERR_NO_RECORD_FILE).empty());
    if (second.hFile != ZUL_AIO_INVALID_FILE) ZUL_AIOCloseFile(second.hFile);
    vf.Release();
}

// Once a take has waited in vain, the next take with nothing let go or listed since is refused
// without waiting (a camera without a usable file is not held up at every frame); a file let go
// makes the take after it wait again, and get the file.
TEST_F(TakeEvents, TakeAfterAVainWaitIsRefusedAtOnceUntilAFileIsLetGo) {
    CatalogueSetup s;
    s.disks[0].fileCounts = {1};
    LoadedCatalogue cat(s);
    ASSERT_TRUE(cat.ok());
    CValidFilesManagement vf;
    ASSERT_EQ(vf.Init(&cat.rt(), 0, 0, 0), 1);
    VALID_FILE_ELEMENT first;
    ASSERT_TRUE(vf.GetValidFile(1, &first));
    if (first.hFile != ZUL_AIO_INVALID_FILE) ZUL_AIOCloseFile(first.hFile);

    vf.SetTakeWaitRoundMs(1);
    int waits = 0;
    vf.SetTakeWaitHook([&](bool) { ++waits; });
    VALID_FILE_ELEMENT out;
    EXPECT_FALSE(vf.GetValidFile(1, &out));
    EXPECT_EQ(waits, 5);
    EXPECT_FALSE(vf.GetValidFile(1, &out));
    EXPECT_EQ(waits, 5) << "the second take waited again with nothing changed";
    EXPECT_EQ(cat.Calls(DRAVO_ERR_NO_RECORD_FILE).size(), 2u) << "each refusal is reported";

    vf.SetTakeWaitRoundMs(600000);
    vf.ClearFileUsed(first.package, first.record.fileNo);
    ASSERT_TRUE(vf.GetValidFile(1, &out)) << "the file let go was not handed out";
    EXPECT_EQ(out.record.fileNo, first.record.fileNo);
    if (out.hFile != ZUL_AIO_INVALID_FILE) ZUL_AIOCloseFile(out.hFile);
    vf.Release();
}

}  // namespace
