// Changes sent to a record: decided once against the owner's record, then applied to other
// copies of it. A list of decided changes applied in order to a copy that already had any
// prefix of it gives the owner's record; a copy of another recording is left alone.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/record_change.h"

namespace {

// A recording of camera "c" from 100 with segments [100,110], [110,120], [120,130], of the
// statuses given.
IDX_RECORD make_record(std::vector<int> statuses, uint8_t fileStatus) {
    IDX_RECORD r;
    std::memset(&r, 0, sizeof(r));
    std::memcpy(r.fileRec.cameraId, "c", 2);
    r.fileRec.fileStartTime = 100;
    r.fileRec.fileEndTime = 130;
    r.fileRec.segRecNums = uint16_t(statuses.size());
    r.fileRec.fileStatus = fileStatus;
    for (size_t i = 0; i < statuses.size(); ++i) {
        r.segRec[i].segStartTime = 100 + 10 * int64_t(i);
        r.segRec[i].segEndTime = 110 + 10 * int64_t(i);
        r.segRec[i].segStatus = uint8_t(statuses[i]);
        if (statuses[i] == SEG_STATUS_LOCKED) ++r.fileRec.lockedSegNums;
    }
    return r;
}

RECORD_CHANGE change(RECORD_CHANGE_KIND kind, int64_t b, int64_t e) {
    RECORD_CHANGE c;
    c.kind = kind;
    c.begin = b;
    c.end = e;
    std::memcpy(c.cameraId, "c", 2);
    c.fileStartTime = 100;
    return c;
}

std::vector<int> statuses(const IDX_RECORD& r) {
    std::vector<int> v;
    for (uint32_t i = 0; i < r.fileRec.segRecNums; ++i) v.push_back(r.segRec[i].segStatus);
    return v;
}

struct Case {
    const char* what;
    std::vector<int> start;
    uint8_t fileStatus;
    std::vector<RECORD_CHANGE> changes;
    std::vector<int> want;
    uint8_t wantFile;
    uint16_t wantLocked;
};

TEST(RecordChange, DecidedChangesApplyInOrderToAnyCopy) {
    const std::vector<Case> cases = {
        {"lock then unlock", {0, 0, 0}, FILE_STATUS_NORMAL,
         {change(RECORD_CHANGE_LOCK, 90, 115), change(RECORD_CHANGE_UNLOCK, 90, 130)}, {0, 0, 0}, FILE_STATUS_NORMAL, 0},
        {"unlock then lock", {1, 1, 0}, STATUS_LOCK,
         {change(RECORD_CHANGE_UNLOCK, 90, 130), change(RECORD_CHANGE_LOCK, 115, 125)}, {0, 1, 1}, STATUS_LOCK, 2},
        {"a deletion keeps a locked segment that an unlock frees later", {1, 0, 0}, STATUS_LOCK,
         {change(RECORD_CHANGE_EXCLUDE, 90, 130), change(RECORD_CHANGE_UNLOCK, 90, 130)}, {0, 2, 2},
         FILE_STATUS_NORMAL, 0},
        {"everything deleted leaves the file unused", {0, 0, 0}, FILE_STATUS_NORMAL,
         {change(RECORD_CHANGE_EXCLUDE, 100, 130)}, {2, 2, 2}, FILE_STATUS_UNUSED, 0},
        {"the overwrite's exclusion after an unlock excludes nothing", {1, 0, 0}, STATUS_LOCK,
         {change(RECORD_CHANGE_UNLOCK, 90, 130), change(RECORD_CHANGE_EXCLUDE_UNLOCKED, 0, 0)}, {0, 0, 0},
         FILE_STATUS_NORMAL, 0},
        {"the overwrite's exclusion keeps what a lock took", {1, 0, 0}, STATUS_LOCK,
         {change(RECORD_CHANGE_LOCK, 110, 115), change(RECORD_CHANGE_EXCLUDE_UNLOCKED, 0, 0)}, {1, 1, 2}, STATUS_LOCK,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IDX_RECORD owner = make_record(c.start, c.fileStatus);
        std::vector<RECORD_CHANGE_REF> list;
        for (const RECORD_CHANGE& ch : c.changes) {
            list.push_back(RECORD_CHANGE_ENTRY::Make(ch));
            ASSERT_TRUE(list.back());
            decide_record_change(list.back().get(), &owner);
        }
        EXPECT_EQ(statuses(owner), c.want);
        EXPECT_EQ(+owner.fileRec.fileStatus, +c.wantFile);
        EXPECT_EQ(+owner.fileRec.lockedSegNums, +c.wantLocked);
        // A copy that had the first k changes (a note made meanwhile) and then gets the whole
        // list again, and a copy made before all of them.
        for (size_t k = 0; k <= list.size(); ++k) {
            IDX_RECORD copy = make_record(c.start, c.fileStatus);
            for (size_t j = 0; j < k; ++j) apply_record_change(*list[j], &copy);
            for (const RECORD_CHANGE_REF& e : list) apply_record_change(*e, &copy);
            EXPECT_EQ(statuses(copy), c.want) << "prefix " << k;
            EXPECT_EQ(+copy.fileRec.fileStatus, +c.wantFile) << "prefix " << k;
            EXPECT_EQ(+copy.fileRec.lockedSegNums, +c.wantLocked) << "prefix " << k;
        }
    }
}

TEST(RecordChange, AnotherRecordingIsLeftAlone) {
    IDX_RECORD owner = make_record({0, 0, 0}, FILE_STATUS_NORMAL);
    const RECORD_CHANGE_REF e = RECORD_CHANGE_ENTRY::Make(change(RECORD_CHANGE_LOCK, 90, 130));
    ASSERT_TRUE(e);
    decide_record_change(e.get(), &owner);
    EXPECT_EQ(e->met, 3);
    // The file was taken by another recording; a copy whose segment 1 was reopened at another
    // time keeps that segment.
    IDX_RECORD reused = make_record({0, 0, 0}, FILE_STATUS_NORMAL);
    reused.fileRec.fileStartTime = 500;
    apply_record_change(*e, &reused);
    EXPECT_EQ(statuses(reused), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(+reused.fileRec.fileStatus, +FILE_STATUS_NORMAL);
    IDX_RECORD moved = make_record({0, 0, 0}, FILE_STATUS_NORMAL);
    moved.segRec[1].segStartTime = 115;
    apply_record_change(*e, &moved);
    EXPECT_EQ(statuses(moved), (std::vector<int>{1, 0, 1}));
    // Decided against another recording: it means nothing there.
    IDX_RECORD other = make_record({0, 0, 0}, FILE_STATUS_NORMAL);
    std::memcpy(other.fileRec.cameraId, "d", 2);
    const RECORD_CHANGE_REF f = RECORD_CHANGE_ENTRY::Make(change(RECORD_CHANGE_EXCLUDE, 90, 130));
    ASSERT_TRUE(f);
    decide_record_change(f.get(), &other);
    EXPECT_FALSE(f->applies);
    EXPECT_EQ(statuses(other), (std::vector<int>{0, 0, 0}));
}

// A session's view counts the segment it has just opened, which holds no byte yet and lies
// beyond the file's counted segments. A lock that meets only that segment locks the file once
// the segment holds a frame; a copy in which it never came to hold one (the session closed
// first) is left unlocked, not locked with no locked segment, which no unlock could undo.
TEST(RecordChange, SegmentWithoutAFrameLocksTheFileOnlyOnceItHoldsOne) {
    IDX_RECORD session = make_record({0, 0, 0}, FILE_STATUS_NORMAL);
    session.segRec[3].segStartTime = session.segRec[3].segEndTime = 140;  // opened, no frame yet
    session.segRec[3].dataStartPos = session.segRec[3].dataEndPos = 4096;
    RECORD_CHANGE c = change(RECORD_CHANGE_LOCK, 135, 145);
    c.writingSeg = 3;
    c.segCount = 4;
    c.keepFrom = 3;
    std::shared_ptr<RECORD_CHANGE_ENTRY> e = RECORD_CHANGE_ENTRY::Make(c);
    ASSERT_TRUE(e);
    const IDX_RECORD before = session;
    decide_record_change(e.get(), &session);
    ASSERT_EQ(int(e->assigned), 1) << "the session's segment is locked";
    EXPECT_EQ(int(session.segRec[3].segStatus), int(SEG_STATUS_LOCKED));

    struct Copy {
        const char* what;
        uint16_t segRecNums;
        int64_t start;       // of segment 3 in the copy
        uint32_t dataEnd;    // of segment 3 in the copy
        uint8_t wantFile;
        uint16_t wantLocked;
    };
    const std::vector<Copy> copies = {
        {"closed before a frame came", 3, 140, 4096, FILE_STATUS_NORMAL, 0},
        {"a frame came (stamps the segment anew)", 4, 142, 8192, STATUS_LOCK, 1},
        {"a copy made before the frame was counted", 3, 140, 8192, STATUS_LOCK, 1},
    };
    for (const Copy& k : copies) {
        IDX_RECORD r = before;
        r.segRec[3].segStatus = SEG_STATUS_LOCKED;  // the session's status, carried by its copies
        r.fileRec.segRecNums = k.segRecNums;
        r.segRec[3].segStartTime = r.segRec[3].segEndTime = k.start;
        r.segRec[3].dataEndPos = k.dataEnd;
        apply_record_change(*e, &r);
        EXPECT_EQ(int(r.fileRec.fileStatus), int(k.wantFile)) << k.what;
        EXPECT_EQ(int(r.fileRec.lockedSegNums), int(k.wantLocked)) << k.what;
    }
}

}  // namespace
