// What a lock, unlock or deletion may answer from the changes it sent: a change whose write did
// not come in time counts only if its owner decided it (it is in force in memory and goes out
// with the file's next index write); one still undecided has changed nothing yet.
#include <gtest/gtest.h>

#include <memory>

#include "catalogue/idx_write_signal.h"
#include "catalogue/record_change.h"
#include "retention/retention_files.h"

namespace {

TEST(RetentionChanges, AChangeNotWrittenInTimeCountsOnlyWhenDecided) {
    struct Case {
        const char* name;
        bool decided;
        int posted;  // -1 not posted, 0 posted as failed, 1 posted as written
        bool expect;
    } cases[] = {
        {"written", true, 1, true},
        {"write failed", true, 0, false},
        {"decided, write still on its way", true, -1, true},
        {"undecided, its owner stalled", false, -1, false},
        {"written once decided late", false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RECORD_CHANGE rc;
        rc.kind = RECORD_CHANGE_LOCK;
        std::shared_ptr<RECORD_CHANGE_ENTRY> e = RECORD_CHANGE_ENTRY::Make(rc);
        ASSERT_TRUE(e);
        e->decided = c.decided;
        if (c.posted >= 0) e->written->Post(c.posted == 1);
        CRetentionChanges changes(nullptr, nullptr);
        changes.Sent().push_back(CRetentionChanges::SENT{e, "file", false});
        EXPECT_EQ(changes.WaitAll(20), c.expect);
    }
    // A change that could not be sent at all fails the call.
    CRetentionChanges none(nullptr, nullptr);
    none.Sent().push_back(CRetentionChanges::SENT{nullptr, "file", false});
    EXPECT_FALSE(none.WaitAll(20));
}

}  // namespace
