// Reversed and empty time ranges: lock, unlock and deletion refuse them alike, before anything
// in the index changes.
#include <functional>
#include <vector>

#include "retention/retention_fixture.h"

namespace rettest {
namespace {

TEST_F(RetentionTest, ReversedAndEmptyRangesAreRefusedByLockUnlockAndDelete) {
    Seed(0, "a", {{T0 - 900, T0 - 800}, {T0 - 800, T0 - 700}, {T0 - 700, T0 - 600, SEG_STATUS_LOCKED}});
    ASSERT_TRUE(StartSeeded());
    const std::vector<int> before = StatusesOnDisk(0);
    ASSERT_EQ(mgr->GetLockedFileNum(), 1);
    struct Op {
        const char* name;
        std::function<int(int64_t, int64_t, int*)> run;
        int err;  // stored through the error pointer
    } ops[] = {
        {"lock", [&](int64_t b, int64_t e, int* err) { return Lock("a", b, e, err); }, DRAVO_E_PARAM_ERROR},
        {"unlock", [&](int64_t b, int64_t e, int* err) { return Unlock("a", b, e, err); }, DRAVO_E_PARAM_ERROR},
        {"delete", [&](int64_t b, int64_t e, int*) { return mgr->DelCameraRecord("a", 1, b, e); }, 0},
    };
    struct Range {
        int64_t b, e;
    } ranges[] = {
        {T0 - 750, T0 - 850},  // reversed: ordered, it would take segments 0 and 1
        {T0 - 600, T0 - 700},  // reversed over the locked segment
        {T0 - 850, T0 - 850},  // empty, inside segment 0
        {T0, T0 - 2000},       // reversed over the whole file
    };
    for (const Op& op : ops)
        for (const Range& r : ranges) {
            SCOPED_TRACE(testing::Message() << op.name << " " << r.b - T0 << ".." << r.e - T0);
            int err = 0;
            EXPECT_EQ(op.run(r.b, r.e, &err), 0);
            EXPECT_EQ(err, op.err);
            EXPECT_TRUE(LastRecords().empty());
            EXPECT_EQ(StatusesOnDisk(0), before);
            EXPECT_EQ(mgr->GetLockedFileNum(), 1);
        }
    // The same spans in order are taken.
    int err = 0;
    EXPECT_EQ(Lock("a", T0 - 850, T0 - 750, &err), 1);
    EXPECT_EQ(StatusesOnDisk(0), (std::vector<int>{SEG_STATUS_LOCKED, SEG_STATUS_LOCKED, SEG_STATUS_LOCKED}));
}

}  // namespace
}  // namespace rettest
