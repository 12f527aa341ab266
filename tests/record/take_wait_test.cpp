// A take from an empty list waits, bounded, for a search that lists files: a file that comes
// free while it waits is handed out, up to the search that ends its last wait.
#include <gtest/gtest.h>

#include <memory>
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

// One record file, taken and held from the start: every later take finds the list empty.
class OnlyFileHeld : public ::testing::Test {
protected:
    void SetUp() override {
        fault_set_time(NOW);
        fault_set_tick(1000);
        setup.disks[0].fileCounts = {1};
        cat.reset(new LoadedCatalogue(setup));
        ASSERT_TRUE(cat->ok());
        ASSERT_EQ(vf.Init(&cat->rt(), 0, 0, 0), 1);
        ASSERT_TRUE(vf.GetValidFile(1, &first));
        Close(&first);
    }
    void TearDown() override {
        vf.Release();
        cat.reset();
        fault_reset();
    }
    static void Close(VALID_FILE_ELEMENT* e) {
        if (e->hFile != ZUL_AIO_INVALID_FILE) ZUL_AIOCloseFile(e->hFile);
        e->hFile = ZUL_AIO_INVALID_FILE;
    }
    void GiveBack() { vf.ClearFileUsed(first.package, first.record.fileNo); }
    size_t Refusals() { return cat->Calls(DRAVO_ERR_NO_RECORD_FILE).size(); }

    CatalogueSetup setup;
    std::unique_ptr<LoadedCatalogue> cat;
    CValidFilesManagement vf;
    VALID_FILE_ELEMENT first;
};

class TakeWait : public OnlyFileHeld, public ::testing::WithParamInterface<int> {};

// The parameter is the wait (1 = the first) before which the only file is given back.
TEST_P(TakeWait, FileGivenBackDuringAWaitIsHandedOut) {
    int waits = 0;
    bool lastSeen = false;
    vf.SetTakeWaitHook([&](bool last) {
        ++waits;
        lastSeen = last;
        if (waits == GetParam()) GiveBack();
    });
    VALID_FILE_ELEMENT second;
    const int want = GetParam();
    if (want > 0) {
        ASSERT_TRUE(vf.GetValidFile(1, &second)) << "the file given back before wait " << want << " was not handed out";
        EXPECT_EQ(second.record.fileNo, first.record.fileNo);
        EXPECT_EQ(waits, want) << "the take goes on after its wait";
        EXPECT_EQ(Refusals(), 0u);
        Close(&second);
    } else {
        // Never given back: refused after every wait, once.
        EXPECT_FALSE(vf.GetValidFile(1, &second));
        EXPECT_EQ(waits, 5);
        EXPECT_TRUE(lastSeen);
        EXPECT_EQ(Refusals(), 1u);
    }
}

// 0: never; 1: before the first wait; 5: before the last of the five.
INSTANTIATE_TEST_SUITE_P(Waits, TakeWait, ::testing::Values(0, 1, 5));

// A search that finds nothing does not end a take's wait: the file let go after such a search,
// during the first wait, is handed out after that wait. The wait is made long enough that only
// the file's release can end it.
TEST_F(OnlyFileHeld, EmptySearchDoesNotEndTheWaitAndAFileLetGoIsHandedOut) {
    vf.SetTakeWaitRoundMs(600000);
    int waits = 0;
    std::thread giver;
    vf.SetTakeWaitHook([&](bool) {
        if (++waits != 1) return;
        giver = std::thread([&] {
            EXPECT_TRUE(vf.SearchValidFileByQuotaInfo(1));  // finds nothing: the file is held
            GiveBack();
        });
    });
    VALID_FILE_ELEMENT second;
    const bool got = vf.GetValidFile(1, &second);
    giver.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(second.record.fileNo, first.record.fileNo);
    EXPECT_EQ(waits, 1) << "the empty search ended the wait";
    EXPECT_EQ(Refusals(), 0u);
    Close(&second);
}

// Once a take has waited in vain, the next take with nothing let go or listed since is refused
// without waiting (a camera without a usable file is not held up at every frame); a file let go
// makes the take after it wait again, and get the file.
TEST_F(OnlyFileHeld, TakeAfterAVainWaitIsRefusedAtOnceUntilAFileIsLetGo) {
    vf.SetTakeWaitRoundMs(1);
    int waits = 0;
    vf.SetTakeWaitHook([&](bool) { ++waits; });
    VALID_FILE_ELEMENT out;
    EXPECT_FALSE(vf.GetValidFile(1, &out));
    EXPECT_EQ(waits, 5);
    EXPECT_FALSE(vf.GetValidFile(1, &out));
    EXPECT_EQ(waits, 5) << "the second take waited again with nothing changed";
    EXPECT_EQ(Refusals(), 2u) << "each refusal is reported";

    vf.SetTakeWaitRoundMs(600000);
    GiveBack();
    ASSERT_TRUE(vf.GetValidFile(1, &out)) << "the file let go was not handed out";
    EXPECT_EQ(out.record.fileNo, first.record.fileNo);
    Close(&out);
}

}  // namespace
