// Record file allocation over hand-made catalogues: ranking, both retention modes, quota
// pressure, the alarms, locked and busy files, the reopen check and the search thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fault.h"
#include "record/IdxBufferManage.h"
#include "record/ValidFilesManagement.h"
#include "record/record_fixture.h"

namespace {

using recfix::StoredFile;
using recfix::LoadedCatalogue;
using recfix::CatalogueSetup;

constexpr int64_t NOW = 1700000000;
constexpr int64_t DAY = 86400;

// (fileNo, kind) of a list, front first.
std::vector<std::pair<uint32_t, uint32_t>> listed(CValidFilesManagement& vf, uint32_t type) {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const VALID_FILE_ELEMENT& e : vf.GetValidFilesSnapshot(type)) out.emplace_back(e.record.fileNo, e.kind);
    return out;
}

// A file handed out by the allocation; the test owns its handle.
struct TakenFile : VALID_FILE_ELEMENT {
    TakenFile() = default;
    TakenFile(const TakenFile&) = delete;
    TakenFile& operator=(const TakenFile&) = delete;
    ~TakenFile() { Close(); }
    void Close() {
        if (hFile != ZUL_AIO_INVALID_FILE) ZUL_AIOCloseFile(hFile);
        hFile = ZUL_AIO_INVALID_FILE;
    }
};

class ValidFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fault_set_time(NOW);
        fault_set_tick(1000);
    }
    void TearDown() override { fault_reset(); }
};

VALID_FILE_ELEMENT element(uint8_t sessionType, uint8_t dataType, uint32_t kind, uint32_t end) {
    VALID_FILE_ELEMENT e;
    std::memset(&e.record, 0, sizeof(e.record));
    e.record.sessionType = sessionType;
    e.record.dataSessionType = dataType;
    e.record.fileEndTime = end;
    e.kind = kind;
    return e;
}

TEST_F(ValidFiles, RankingOrdersByDataTypeWeightThenKindThenEndTime) {
    struct Case {
        const char* what;
        VALID_FILE_ELEMENT a, b;
        int order;  // -1: a first, 1: b first, 0: neither
    };
    const Case cases[] = {
        {"no data before data of another type", element(1, 0, 2, 900), element(1, 2, 0, 1), -1},
        {"heat-map data weighs like no data", element(1, 0, 1, 50), element(1, 3, 1, 10), 1},
        {"data of another type before own data", element(1, 2, 2, 900), element(1, 1, 0, 1), -1},
        {"picture file holding video data", element(2, 1, 0, 50), element(2, 2, 0, 10), -1},
        {"same weight: empty before reusable", element(1, 1, 0, 900), element(1, 1, 1, 1), -1},
        {"same weight: reusable before retained", element(1, 1, 1, 900), element(1, 1, 2, 1), -1},
        {"same weight and kind: older end first", element(1, 1, 1, 100), element(1, 1, 1, 50), 1},
        {"end time compared unsigned", element(1, 1, 1, 0x7FFFFFFF), element(1, 1, 1, 0x80000000u), -1},
        {"equal elements", element(1, 1, 1, 50), element(1, 1, 1, 50), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(valid_file_ranks_before(c.a, c.b), c.order < 0) << c.what;
        EXPECT_EQ(valid_file_ranks_before(c.b, c.a), c.order > 0) << c.what;
    }
}

TEST_F(ValidFiles, EmptyFilesFillTheListToCapacityAndTheScanStops) {
    CatalogueSetup s;
    s.disks[0].fileCounts = {10};
    s.maxRecordTasks = 4;
    LoadedCatalogue cat(s);
    ASSERT_TRUE(cat.ok());
    CValidFilesManagement vf;
    ASSERT_EQ(vf.Init(&cat.rt(), 0, 0, 0), 1);
    // A scan going on past the eighth file would swap files 8 and 9 in for the last ones.
    std::vector<std::pair<uint32_t, uint32_t>> want;
    for (uint32_t i = 0; i < 8; ++i) want.emplace_back(i, VALID_FILE_EMPTY);
    EXPECT_EQ(listed(vf, 1), want);
}

// Each case lays out package 0, loads it, runs the first search and compares every list.
TEST_F(ValidFiles, RetentionRulesDecideWhichFilesAreCandidates) {
    struct Case {
        const char* what;
        CatalogueSetup setup;
        int onlyBackup;
        uint32_t backupDays;
        std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> want;
    };
    std::vector<Case> cases;
    {
        Case c{"camera quota, video", {}, 0, 0, {}};
        c.setup.disks[0].fileCounts = {9};
        c.setup.maxRecordTasks = 8;
        c.setup.dayQuote = {{1, {{"A", 1}, {"C", 0}}}};
        c.setup.disks[0].files = {
            {0, "A", NOW - 3 * DAY, NOW - 2 * DAY},          // expired
            {1, "A", NOW - 7200, NOW - 3600},                // retained
            {2, "B", NOW - 200, NOW - 100},                  // no quota entry
            {3, "C", NOW - 200, NOW + 10},                   // quota 0: never retained
            {5, "A", NOW - 2 * DAY, NOW - DAY},              // exactly one day: retained
            {6, "A", NOW - 2 * DAY, NOW - DAY - 1},          // one second past
            {7, "A", NOW - 3 * DAY, NOW - 3 * DAY + 5, STATUS_LOCK},  // locked: never
            {8, "D", NOW - 300, NOW - 200, 7},               // a status never written: left alone
        };
        // File 4 stays unused: empty files lead, then reusable files oldest first.
        c.want[1] = {{4, 0}, {0, 1}, {6, 1}, {2, 1}, {3, 1}};
        cases.push_back(std::move(c));
    }
    {
        Case c{"only backup service: backup days for every camera", {}, 1, 2, {}};
        c.setup.disks[0].fileCounts = {4};
        c.setup.dayQuote = {{1, {{"A", 0}}}};  // ignored in this mode
        c.setup.disks[0].files = {
            {0, "A", NOW - 4 * DAY, NOW - 3 * DAY},
            {1, "A", NOW - 2 * DAY, NOW - DAY},
            {2, "B", NOW - 2 * DAY, NOW - DAY},
            {3, "B", NOW - 3 * DAY, NOW - 2 * DAY},  // boundary: retained
        };
        c.want[1] = {{0, 1}};
        cases.push_back(std::move(c));
    }
    {
        Case c{"pictures: picture retention days", {}, 0, 0, {}};
        c.setup.quota = {{2, 100}};
        c.setup.picRetentionDays = 1;
        c.setup.disks[0].fileCounts = {3};
        c.setup.disks[0].files = {
            {0, "P_002", NOW - 3 * DAY, NOW - 2 * DAY},
            {1, "P_002", NOW - 7200, NOW - 3600},
        };
        c.want[2] = {{2, 0}, {0, 1}};
        cases.push_back(std::move(c));
    }
    {
        // Files 0-2 hold pictures; the space division moves file 0 into the video share.
        Case c{"picture data in a video file ranks before video data", {}, 0, 0, {}};
        c.setup.quota = {{1, 50}, {2, 50}};
        c.setup.disks[0].fileCounts = {4};
        c.setup.disks[0].files = {
            {0, "P_002", NOW - 2 * DAY, NOW - DAY},
            {1, "P_002", NOW - 5 * DAY, NOW - 4 * DAY},
            {2, "P_002", NOW - 6 * DAY, NOW - 5 * DAY},
            {3, "A", NOW - 9 * DAY, NOW - 8 * DAY},
        };
        c.want[1] = {{0, 1}, {3, 1}};
        c.want[2] = {{2, 1}, {1, 1}};
        cases.push_back(std::move(c));
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoadedCatalogue cat(c.setup);
        ASSERT_TRUE(cat.ok());
        CValidFilesManagement vf;
        ASSERT_EQ(vf.Init(&cat.rt(), 0, c.onlyBackup, c.backupDays), 1);
        for (auto& kv : c.want) EXPECT_EQ(listed(vf, kv.first), kv.second) << "type " << kv.first;
    }
}

TEST_F(ValidFiles, HandingOutTakesTheOldestAndResetsItsRecord) {
    CatalogueSetup s;
    s.recordFiles = true;
    s.disks[0].fileCounts = {2};
    s.disks[0].files = {{0, "A", 60, 100, FILE_STATUS_NORMAL, 3}, {1, "A", 10, 50, FILE_STATUS_NORMAL, 2}};
    LoadedCatalogue cat(s);
    ASSERT_TRUE(cat.ok());
    CValidFilesManagement vf;
    ASSERT_EQ(vf.Init(&cat.rt(), 0, 0, 0), 1);
    const std::string pkg = cat.package();
    cat.rt().SetOverwriteTime(1, 999);

    TakenFile e;
    ASSERT_TRUE(vf.GetValidFile(1, &e));
    EXPECT_EQ(e.package, pkg);
    EXPECT_EQ(e.record.fileNo, 1u);
    EXPECT_NE(e.hFile, ZUL_AIO_INVALID_FILE) << "pre-opened for the writer";
    e.Close();
    EXPECT_EQ(cat.rt().GetOverwriteTime(1), 10u);
    for (const FILE_IDX_RECORD& r : {e.record, cat.Record(pkg, 1)}) {
        EXPECT_EQ(r.fileStatus, FILE_STATUS_UNUSED);
        EXPECT_EQ(r.fileStartTime, 0u);
        EXPECT_EQ(r.fileEndTime, 0u);
        EXPECT_EQ(r.segRecNums, 0u);
    }
    EXPECT_TRUE(cat.InUse(pkg, 1));
    EXPECT_STREQ(cat.Record(pkg, 1).cameraId, "A");

    ASSERT_TRUE(vf.GetValidFile(1, &e));
    EXPECT_EQ(e.record.fileNo, 0u);
    EXPECT_EQ(cat.rt().GetOverwriteTime(1), 60u);
    EXPECT_TRUE(e.reused);
    e.Close();
    EXPECT_TRUE(cat.Calls(DRAVO_ERR_NO_RECORD_FILE).empty());

    // A take given back before it reached the index (its open failed) left memory saying
    // "unused" while the index still holds A's recording: the next take of the file is held
    // for the index all the same.
    vf.ClearFileUsed(pkg, 0);
    ASSERT_EQ(cat.Record(pkg, 0).fileStatus, FILE_STATUS_UNUSED);
    ASSERT_TRUE(vf.SearchValidFileByQuotaInfo(1));
    TakenFile again;
    ASSERT_TRUE(vf.GetValidFile(1, &again));
    ASSERT_EQ(again.record.fileNo, 0u);
    EXPECT_TRUE(again.reused) << "the second take's first write would go out over the old entry";
}

TEST_F(ValidFiles, NothingToHaveWithoutRecordingOverQuoteReports10009) {
    CatalogueSetup s;
    s.disks[0].fileCounts = {3};
    s.dayQuote = {{1, {{"A", 30}}}};
    s.disks[0].files = {{0, "A", NOW - 100, NOW - 50}, {1, "A", NOW - 90, NOW - 40}, {2, "A", NOW - 80, NOW - 30}};
    LoadedCatalogue cat(s);
    ASSERT_TRUE(cat.ok());
    CValidFilesManagement vf;
    ASSERT_EQ(vf.Init(&cat.rt(), 0, 0, 0), 1);
    EXPECT_TRUE(listed(vf, 1).empty());
    VALID_FILE_ELEMENT e;
    EXPECT_FALSE(vf.GetValidFile(1, &e));
    auto calls = cat.Calls(DRAVO_ERR_NO_RECORD_FILE);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, DRAVO_DISK_FILE_ERROR);
    EXPECT_TRUE(calls[0].info.empty());
    EXPECT_FALSE(vf.GetValidFile(3, &e)) << "a type without a list";
    EXPECT_EQ(cat.Calls(DRAVO_ERR_NO_RECORD_FILE).size(), 1u);
}

TEST_F(ValidFiles, OverQuoteTakesTheOldestRetainedFileOfEachCamera) {
    CatalogueSetup s;
    s.disks[0].fileCounts = {6};
    s.maxRecordTasks = 4;
    s.loopRecordAlarm = 1;
    s.dayQuote = {{1, {{"A", 30}, {"B", 30}, {"C", 30}}}};
    s.disks[0].files = {
        {0, "A", NOW - 900, NOW - 800}, {1, "A", NOW - 990, NOW - 950}, {2, "B", NOW - 700, NOW - 600},
        {3, "B", NOW - 600, NOW - 500}, {4, "C", NOW - 999, NOW - 980}, {5, "C", NOW - 400, NOW - 300},
    };
    LoadedCatalogue cat(s);
    ASSERT_TRUE(cat.ok());
    CValidFilesManagement vf;
    ASSERT_EQ(vf.Init(&cat.rt(), 1, 0, 0), 1);
    using L = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(listed(vf, 1), (L{{4, 2}, {1, 2}, {2, 2}}));
    // Still short of files: the next search adds each camera's next oldest.
    ASSERT_TRUE(vf.SearchValidFileByQuotaInfo(1));
    EXPECT_EQ(listed(vf, 1), (L{{4, 2}, {1, 2}, {0, 2}, {2, 2}, {3, 2}, {5, 2}}));

    const size_t alarmsBefore = cat.Calls(DRAVO_ERR_LOOP_COVER_ALARM).size();
    EXPECT_GE(alarmsBefore, 1u) << "the searches found retained files in front";
    TakenFile e;
    ASSERT_TRUE(vf.GetValidFile(1, &e));
    EXPECT_EQ(e.record.fileNo, 4u);
    auto alarms = cat.Calls(DRAVO_ERR_LOOP_COVER_ALARM);
    ASSERT_EQ(alarms.size(), alarmsBefore + 1);
    EXPECT_EQ(alarms.back().kind, DRAVO_GENERAL_ERROR);
    EXPECT_EQ(alarms.back().info, "VIDEO_LOOP_COVER");
}

// Loop overwrite through a list taken empty: the next take waits for the search, which lists
// the camera's next oldest file over quota; the host hears 10008, never 10009.
TEST_F(ValidFiles, LoopOverwriteOfAnEmptiedListIsACoverNotANoFile) {
    CatalogueSetup s;
    s.disks[0].fileCounts = {3};
    s.maxRecordTasks = 4;
    s.loopRecordAlarm = 1;
    s.dayQuote = {{1, {{"A", 30}}}};
    s.disks[0].files = {{0, "A", NOW - 900, NOW - 800}, {1, "A", NOW - 700, NOW - 600}, {2, "A", NOW - 500, NOW - 400}};
    LoadedCatalogue cat(s);
    ASSERT_TRUE(cat.ok());
    CValidFilesManagement vf;
    ASSERT_EQ(vf.Init(&cat.rt(), 1, 0, 0), 1);
    ASSERT_EQ(listed(vf, 1).size(), 1u) << "one file of the camera per search";
    for (uint32_t want : {0u, 1u, 2u}) {
        TakenFile e;
        ASSERT_TRUE(vf.GetValidFile(1, &e)) << "file " << want;
        EXPECT_EQ(e.record.fileNo, want);
    }
    EXPECT_TRUE(cat.Calls(DRAVO_ERR_NO_RECORD_FILE).empty());
    // Raised by the searches that listed the files (how many searches ran is the thread's).
    const auto alarms = cat.Calls(DRAVO_ERR_LOOP_COVER_ALARM);
    ASSERT_GE(alarms.size(), 1u);
    for (const auto& a : alarms) EXPECT_EQ(a.info, "VIDEO_LOOP_COVER");
}

TEST_F(ValidFiles, LoopCoverAlarmNamesTheSessionType) {
    struct Case {
        uint32_t type;
        int onlyBackup;
        const char* camera;
        const char* name;
        size_t files;
        size_t listedAfterInit;
    };
    const Case cases[] = {
        {1, 0, "A", "VIDEO_LOOP_COVER", 3, 1},          // one camera: its oldest file
        {2, 0, "P_002", "IMAGE_LOOP_COVER", 3, 3},      // retention days: up to ten files
        {3, 0, "H_003", "HEATMAP_LOOP_COVER", 3, 1},    // camera quota for heat maps too
        {4, 1, "O_004", "type=4 loop cover", 12, 10},   // backup days: at most ten
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int alarm : {0, 1}) {
            CatalogueSetup s;
            s.quota = {{c.type, 100}};
            s.maxRecordTasks = 16;
            s.picRetentionDays = 30;
            s.loopRecordAlarm = alarm;
            s.dayQuote = {{c.type, {{c.camera, 30}}}};
            s.disks[0].fileCounts = {uint32_t(c.files)};
            for (uint32_t i = 0; i < c.files; ++i)
                s.disks[0].files.push_back({i, c.camera, NOW - 1000 + i, NOW - 500 + i});
            LoadedCatalogue cat(s);
            ASSERT_TRUE(cat.ok());
            CValidFilesManagement vf;
            ASSERT_EQ(vf.Init(&cat.rt(), 1, c.onlyBackup, 30), 1);
            auto list = listed(vf, c.type);
            ASSERT_EQ(list.size(), c.listedAfterInit);
            EXPECT_EQ(list.front(), std::make_pair(0u, uint32_t(VALID_FILE_RETAINED)));
            auto alarms = cat.Calls(DRAVO_ERR_LOOP_COVER_ALARM);
            if (!alarm) {
                EXPECT_TRUE(alarms.empty());
                continue;
            }
            ASSERT_EQ(alarms.size(), 1u);
            EXPECT_EQ(alarms[0].info, c.name);
        }
    }
}

// A candidate that was locked, or taken into use, after it was found is skipped.
TEST_F(ValidFiles, FilesLockedOrInUseAfterBecomingCandidatesAreNeverHandedOut) {
    struct Case {
        const char* what;
        void (*change)(FILE_IDX_RECORD*, FILEIDX*, uint32_t);
    };
    const Case cases[] = {
        {"locked", [](FILE_IDX_RECORD* r, FILEIDX*, uint32_t) { r->fileStatus = STATUS_LOCK; }},
        {"in use", [](FILE_IDX_RECORD*, FILEIDX* idx, uint32_t n) { idx->inUse[n] = ZUL_TRUE; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CatalogueSetup s;
        s.disks[0].fileCounts = {3};
        s.disks[0].files = {{0, "A", 10, 20}, {1, "A", 30, 40}, {2, "A", 50, 60}};
        LoadedCatalogue cat(s);
        ASSERT_TRUE(cat.ok());
        CValidFilesManagement vf;
        ASSERT_EQ(vf.Init(&cat.rt(), 0, 0, 0), 1);
        ASSERT_EQ(listed(vf, 1).size(), 3u);
        const std::string pkg = cat.package();
        cat.Modify(pkg, 0, c.change);
        const FILE_IDX_RECORD before = cat.Record(pkg, 0);

        TakenFile e;
        ASSERT_TRUE(vf.GetValidFile(1, &e));
        EXPECT_EQ(e.record.fileNo, 1u);
        const FILE_IDX_RECORD after = cat.Record(pkg, 0);
        EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0) << "the skipped record is untouched";
        // Every candidate changes under the lists: nothing is handed out at all.
        cat.Modify(pkg, 2, c.change);
        EXPECT_FALSE(vf.GetValidFile(1, &e));
        EXPECT_EQ(cat.Calls(DRAVO_ERR_NO_RECORD_FILE).size(), 1u);
    }
}

TEST_F(ValidFiles, LockedFilePassedByTheCycleLosesOnlyItsUnlockedSegments) {
    CatalogueSetup s;
    s.disks[0].fileCounts = {3};
    s.maxRecordTasks = 8;
    s.disks[0].files = {
        {0, "A", 1000, 2000, STATUS_LOCK, 4},  // starts before the cover time
        {1, "A", 6000, 7000, STATUS_LOCK, 4},  // starts after it
    };
    LoadedCatalogue cat(s);
    ASSERT_TRUE(cat.ok());
    const std::string pkg = cat.package();
    const uint8_t stored[4] = {SEG_STATUS_LOCKED, SEG_STATUS_NORMAL, SEG_STATUS_EXCLUDED, SEG_STATUS_NORMAL};
    for (uint32_t f : {0u, 1u}) {
        SEGMENT_IDX_RECORD segs[4];
        std::memset(segs, 0, sizeof(segs));
        for (int i = 0; i < 4; ++i) segs[i].segStatus = stored[i];
        for (bool backup : {false, true})
            ASSERT_TRUE(catfix::write_segments(index_file_path(pkg, backup), 3, f, 4, segs));
    }
    CValidFilesManagement vf;
    ASSERT_EQ(vf.Init(&cat.rt(), 0, 0, 0), 1);
    cat.rt().SetOverwriteTime(1, 5000);
    ASSERT_TRUE(vf.SearchValidFileByQuotaInfo(1));

    const uint8_t passed[4] = {SEG_STATUS_LOCKED, SEG_STATUS_EXCLUDED, SEG_STATUS_EXCLUDED, SEG_STATUS_EXCLUDED};
    for (bool backup : {false, true}) {
        const std::string idx = index_file_path(pkg, backup);
        for (uint32_t f : {0u, 1u}) {
            SEGMENT_IDX_RECORD segs[4];
            ASSERT_TRUE(catfix::read_segments(idx, 3, f, 4, segs));
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(segs[i].segStatus, f == 0 ? passed[i] : stored[i]) << idx << " file " << f << " seg " << i;
            FILE_IDX_RECORD r;
            ASSERT_TRUE(catfix::read_record(idx, f, &r));
            EXPECT_EQ(r.fileStatus, STATUS_LOCK);
        }
    }
    for (const auto& e : listed(vf, 1)) EXPECT_NE(e.first, 0u) << "a locked file is never a candidate";
}

// The search thread rewrites a locked file's segment records after releasing the list lock:
// a session taking a file meanwhile is not held up by that index I/O.
TEST_F(ValidFiles, LockedFileSegmentRewriteHoldsNoListLock) {
    CatalogueSetup s;
    s.disks[0].fileCounts = {3};
    s.maxRecordTasks = 8;
    s.disks[0].files = {{0, "A", 1000, 2000, STATUS_LOCK, 2}};
    LoadedCatalogue cat(s);
    ASSERT_TRUE(cat.ok());
    const std::string pkg = cat.package();
    SEGMENT_IDX_RECORD segs[2];
    std::memset(segs, 0, sizeof(segs));
    for (bool backup : {false, true}) ASSERT_TRUE(catfix::write_segments(index_file_path(pkg, backup), 3, 0, 2, segs));
    CValidFilesManagement vf;
    ASSERT_EQ(vf.Init(&cat.rt(), 0, 0, 0), 1);
    cat.rt().SetOverwriteTime(1, 5000);

    FAULT_RULE slow;
    slow.op = FAULT_OP_READ;
    slow.pathContains = index_file_path(pkg, false);
    slow.action = FAULT_DELAY;
    slow.delayMs = 2000;
    const int rule = fault_add_rule(slow);
    FAULT_RULE rewrite;  // counts the index writes, changing nothing
    rewrite.op = FAULT_OP_WRITE;
    rewrite.pathContains = slow.pathContains;
    rewrite.action = FAULT_DELAY;
    rewrite.times = 0;
    const int written = fault_add_rule(rewrite);
    std::atomic<bool> searched{false};
    std::thread search([&] {
        vf.SearchValidFileByQuotaInfo(1);
        searched.store(true);
    });
    while (fault_fired(rule) == 0 && !searched.load()) std::this_thread::yield();
    ASSERT_FALSE(searched.load()) << "the search read no segment records";
    // Inside the delayed read now: the list must be free to take from.
    TakenFile e;
    EXPECT_TRUE(vf.GetValidFile(1, &e));
    EXPECT_EQ(fault_fired(written), 0u) << "the take waited for the segment rewrite";
    search.join();
    EXPECT_GT(fault_fired(written), 0u);
    SEGMENT_IDX_RECORD after[2];
    ASSERT_TRUE(catfix::read_segments(index_file_path(pkg, false), 3, 0, 2, after));
    EXPECT_EQ(+after[0].segStatus, SEG_STATUS_EXCLUDED);
}

// With the index queue in place the search's exclusion of a locked file's unlocked segments is
// a change sent to the file, applied by the queue in order with every other change: an unlock
// sent while the queue is still reading the file's segments for the exclusion comes after it,
// and is in force at the end (the exclusion never undoes it, nor it the exclusion).
TEST_F(ValidFiles, LockedFileExclusionAndAConcurrentUnlockApplyInOrder) {
    CatalogueSetup s;
    s.disks[0].fileCounts = {3};
    s.maxRecordTasks = 8;
    s.disks[0].files = {{0, "A", 1000, 2000, STATUS_LOCK, 2}};
    LoadedCatalogue cat(s);
    ASSERT_TRUE(cat.ok());
    const std::string pkg = cat.package();
    SEGMENT_IDX_RECORD segs[2];
    std::memset(segs, 0, sizeof(segs));
    segs[0].segStatus = SEG_STATUS_LOCKED;
    segs[0].segStartTime = 1000;
    segs[0].segEndTime = 1500;
    segs[1].segStartTime = 1500;
    segs[1].segEndTime = 2000;
    for (bool backup : {false, true}) ASSERT_TRUE(catfix::write_segments(index_file_path(pkg, backup), 3, 0, 2, segs));
    CValidFilesManagement vf;
    ASSERT_EQ(vf.Init(&cat.rt(), 0, 0, 0), 1);
    CIdxBufferManage queue;
    ASSERT_TRUE(queue.Initialize(16, &cat.rt(), &vf));
    ASSERT_TRUE(queue.StartWriteIndexThread());
    vf.SetIndexQueue(&queue);
    cat.rt().SetOverwriteTime(1, 5000);

    FAULT_RULE slow;
    slow.op = FAULT_OP_READ;
    slow.pathContains = index_file_path(pkg, false);
    slow.action = FAULT_DELAY;
    slow.delayMs = 1500;
    const int rule = fault_add_rule(slow);
    std::atomic<bool> searched{false};
    std::thread search([&] {
        vf.SearchValidFileByQuotaInfo(1);
        searched.store(true);
    });
    while (fault_fired(rule) == 0 && !searched.load()) std::this_thread::yield();
    ASSERT_FALSE(searched.load()) << "the exclusion read no segment records";
    // The unlock of segment 0 is sent while the queue reads the segments for the exclusion.
    RECORD_CHANGE c;
    c.kind = RECORD_CHANGE_UNLOCK;
    c.begin = 900;
    c.end = 1600;
    std::memcpy(c.cameraId, "A", 2);
    c.fileStartTime = 1000;
    const RECORD_CHANGE_REF unlock = RECORD_CHANGE_ENTRY::Make(c);
    ASSERT_TRUE(unlock);
    ASSERT_TRUE(cat.rt().AddRecordChange(pkg, 0, unlock));
    ASSERT_TRUE(queue.QueueRecordChange(pkg, 0));
    EXPECT_TRUE(unlock->written->Wait());
    search.join();
    queue.StopWriteIndexThread();  // writes everything queued

    EXPECT_EQ(+cat.Record(pkg, 0).fileStatus, FILE_STATUS_NORMAL) << "the catalogue keeps the unlock";
    EXPECT_EQ(+cat.Record(pkg, 0).lockedSegNums, 0);
    for (bool backup : {false, true}) {
        FILE_IDX_RECORD r;
        ASSERT_TRUE(catfix::read_record(index_file_path(pkg, backup), 0, &r));
        EXPECT_EQ(+r.fileStatus, FILE_STATUS_NORMAL) << "backup " << backup;
        SEGMENT_IDX_RECORD after[2];
        ASSERT_TRUE(catfix::read_segments(index_file_path(pkg, backup), 3, 0, 2, after));
        EXPECT_EQ(+after[0].segStatus, SEG_STATUS_NORMAL) << "the unlock stays, backup " << backup;
        EXPECT_EQ(+after[1].segStatus, SEG_STATUS_EXCLUDED) << "the exclusion stays, backup " << backup;
    }
    EXPECT_FALSE(cat.rt().HasRecordChanges(pkg, 0)) << "a file at rest keeps no change once written";
    vf.SetIndexQueue(nullptr);
    queue.Release();
}

// A change sent to a file at rest when the index queue had no free request stays registered,
// and the take refuses the file while it does: the search gets the change written, so that the
// file is handed out again and the index has the change.
TEST_F(ValidFiles, ChangeThatCouldNotBeQueuedIsWrittenByTheNextSearch) {
    CatalogueSetup s;
    s.disks[0].fileCounts = {2};
    s.maxRecordTasks = 8;
    s.disks[0].files = {{0, "A", 10, 20, FILE_STATUS_NORMAL, 1}, {1, "A", 30, 40, FILE_STATUS_NORMAL, 1}};
    LoadedCatalogue cat(s);
    ASSERT_TRUE(cat.ok());
    const std::string pkg = cat.package();
    SEGMENT_IDX_RECORD seg;
    std::memset(&seg, 0, sizeof(seg));
    seg.segStatus = SEG_STATUS_NORMAL;
    seg.segStartTime = 10;
    seg.segEndTime = 20;
    for (bool backup : {false, true}) ASSERT_TRUE(catfix::write_segments(index_file_path(pkg, backup), 2, 0, 1, &seg));
    CValidFilesManagement vf;
    ASSERT_EQ(vf.Init(&cat.rt(), 0, 0, 0), 1);
    CIdxBufferManage queue;
    ASSERT_TRUE(queue.Initialize(1, &cat.rt(), &vf));
    vf.SetIndexQueue(&queue);

    // The queue's only request is taken (its thread not running yet): the deletion of file 0
    // is registered but cannot be queued, as a sender finds it.
    IDX_RECORD other;
    std::memset(&other, 0, sizeof(other));
    other.fileRec = cat.Record(pkg, 1);
    ASSERT_EQ(queue.UpdateOneRecFileIdx(pkg, 1, &other, nullptr, ZUL_FALSE), ZUL_TRUE);
    RECORD_CHANGE c;
    c.kind = RECORD_CHANGE_EXCLUDE;
    c.begin = 0;
    c.end = 100;
    std::memcpy(c.cameraId, "A", 2);
    c.fileStartTime = 10;
    const RECORD_CHANGE_REF del = RECORD_CHANGE_ENTRY::Make(c);
    ASSERT_TRUE(del);
    ASSERT_TRUE(cat.rt().AddRecordChange(pkg, 0, del));
    ASSERT_FALSE(queue.QueueRecordChange(pkg, 0));
    ASSERT_TRUE(queue.StartWriteIndexThread());

    ASSERT_TRUE(vf.SearchValidFileByQuotaInfo(1));
    queue.StopWriteIndexThread();  // writes everything queued
    EXPECT_FALSE(cat.rt().HasRecordChanges(pkg, 0)) << "the change is settled";
    for (bool backup : {false, true}) {
        SEGMENT_IDX_RECORD after;
        ASSERT_TRUE(catfix::read_segments(index_file_path(pkg, backup), 2, 0, 1, &after));
        EXPECT_EQ(+after.segStatus, SEG_STATUS_EXCLUDED) << "backup " << backup;
    }
    ASSERT_TRUE(vf.SearchValidFileByQuotaInfo(1));
    TakenFile e;
    ASSERT_TRUE(vf.GetValidFile(1, &e));
    EXPECT_EQ(e.record.fileNo, 0u) << "the emptied file is handed out first";
    vf.SetIndexQueue(nullptr);
    queue.Release();
}

TEST_F(ValidFiles, ReopenCheckAcceptsOnlyAnUnchangedUnclaimedFile) {
    struct Case {
        const char* what;
        void (*change)(FILE_IDX_RECORD*, FILEIDX*, uint32_t);
        bool ok;
    };
    const Case cases[] = {
        {"unchanged", nullptr, true},
        {"taken by another session", [](FILE_IDX_RECORD* r, FILEIDX*, uint32_t) { r->fileStartTime = 0; r->fileStatus = FILE_STATUS_UNUSED; }, false},
        {"another camera", [](FILE_IDX_RECORD* r, FILEIDX*, uint32_t) { r->cameraId[0] = 'Z'; }, false},
        {"locked while away", [](FILE_IDX_RECORD* r, FILEIDX*, uint32_t) { r->fileStatus = STATUS_LOCK; }, false},
        {"still in use", [](FILE_IDX_RECORD*, FILEIDX* idx, uint32_t n) { idx->inUse[n] = ZUL_TRUE; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CatalogueSetup s;
        s.recordFiles = true;
        s.disks[0].fileCounts = {2};
        s.disks[0].files = {{0, "A", 100, 200}};
        LoadedCatalogue cat(s);
        ASSERT_TRUE(cat.ok());
        CValidFilesManagement vf;
        ASSERT_EQ(vf.Init(&cat.rt(), 0, 0, 0), 1);
        const std::string pkg = cat.package();
        ASSERT_EQ(listed(vf, 1).size(), 2u) << "the closed file is a candidate again";
        const FILE_IDX_RECORD session = cat.Record(pkg, 0);
        if (c.change) cat.Modify(pkg, 0, c.change);
        const bool wasInUse = cat.InUse(pkg, 0);
        EXPECT_EQ(vf.CheckFileNotChangedAndSignedUsed(pkg, 0, &session), c.ok);
        EXPECT_EQ(cat.InUse(pkg, 0), c.ok || wasInUse);
        if (c.ok) {
            EXPECT_EQ(listed(vf, 1).size(), 1u) << "a file signed used is no candidate";
            vf.ClearFileUsed(pkg, 0);
            EXPECT_FALSE(cat.InUse(pkg, 0));
        }
        EXPECT_TRUE(cat.Calls(DRAVO_ERR_INDEX_FAILED).empty());
        EXPECT_FALSE(vf.CheckFileNotChangedAndSignedUsed("Z:/KELDA_RECORD_FILE/Package000", 0, &session));
        auto calls = cat.Calls(DRAVO_ERR_INDEX_FAILED);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].info, "Z:/KELDA_RECORD_FILE/Package000");
    }
}

TEST_F(ValidFiles, FailingDiskLosesItsCandidatesAndIsSkippedBySearches) {
    CatalogueSetup s;
    s.disks = {recfix::DiskPlan(), recfix::DiskPlan()};
    s.disks[0].fileCounts = {3};
    s.disks[1].fileCounts = {3};
    s.maxRecordTasks = 8;
    LoadedCatalogue cat(s);
    ASSERT_TRUE(cat.ok());
    CValidFilesManagement vf;
    ASSERT_EQ(vf.Init(&cat.rt(), 0, 0, 0), 1);
    ASSERT_EQ(vf.GetValidFilesSnapshot(1).size(), 6u);

    const std::string bad = cat.disk(1);
    ASSERT_TRUE(cat.rt().InsertDiskErrorInfo(make_disk_error_info(bad.c_str(), DISK_ERR_WRITE)));
    vf.RemoveAllThisDiskValidFile(bad);
    ASSERT_TRUE(vf.SearchValidFileByQuotaInfo(1));
    auto left = vf.GetValidFilesSnapshot(1);
    ASSERT_EQ(left.size(), 3u);
    for (auto& e : left) EXPECT_EQ(e.package, cat.package(0));

    EXPECT_TRUE(vf.RemoveValidFile(cat.package(0), 1));
    EXPECT_FALSE(vf.RemoveValidFile(cat.package(0), 1));
    EXPECT_EQ(vf.GetValidFilesSnapshot(1).size(), 2u);
}

// The search thread refills lists on the driven tick, without the caller searching.
TEST_F(ValidFiles, SearchThreadRefillsListsEverySixtySecondsOfTick) {
    CatalogueSetup s;
    s.disks[0].fileCounts = {1};
    s.dayQuote = {{1, {{"A", 1}}}};
    s.disks[0].files = {{0, "A", NOW - 7200, NOW - 3600}};
    LoadedCatalogue cat(s);
    ASSERT_TRUE(cat.ok());
    CValidFilesManagement vf;
    ASSERT_EQ(vf.Init(&cat.rt(), 0, 0, 0), 1);
    ASSERT_TRUE(listed(vf, 1).empty());

    fault_set_time(NOW + 2 * DAY);  // the file's retention is over, but no search ran yet
    ZUL_Sleep(600);
    EXPECT_TRUE(listed(vf, 1).empty());
    fault_advance(60000);
    bool found = false;
    for (int i = 0; i < 300 && !found; ++i) {
        found = !listed(vf, 1).empty();
        if (!found) ZUL_Sleep(10);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(listed(vf, 1), (std::vector<std::pair<uint32_t, uint32_t>>{{0, VALID_FILE_REUSABLE}}));
    vf.Release();
    EXPECT_FALSE(vf.IsInit());
    EXPECT_TRUE(listed(vf, 1).empty());
}

// A take from an empty list waits for the search thread it wakes and gets the file that search
// lists; only when the search finds nothing is the take refused (10009, once).
TEST_F(ValidFiles, EmptyListTakeWaitsForTheSearchItWakes) {
    CatalogueSetup s;
    s.disks[0].fileCounts = {1};
    s.dayQuote = {{1, {{"A", 1}}}};
    s.disks[0].files = {{0, "A", NOW - 7200, NOW - 3600}};
    LoadedCatalogue cat(s);
    ASSERT_TRUE(cat.ok());
    CValidFilesManagement vf;
    ASSERT_EQ(vf.Init(&cat.rt(), 0, 0, 0), 1);
    ASSERT_TRUE(listed(vf, 1).empty());
    fault_set_time(NOW + 2 * DAY);  // reusable now, but not listed until a search runs

    TakenFile e;
    ASSERT_TRUE(vf.GetValidFile(1, &e)) << "the take did not wait for the search it woke";
    EXPECT_EQ(e.record.fileNo, 0u);
    EXPECT_TRUE(cat.Calls(DRAVO_ERR_NO_RECORD_FILE).empty());
    e.Close();
    // In use now: the searches find nothing, and the take is refused after its waits.
    TakenFile none;
    EXPECT_FALSE(vf.GetValidFile(1, &none));
    EXPECT_EQ(cat.Calls(DRAVO_ERR_NO_RECORD_FILE).size(), 1u);
}

// Takes hand out the front of the list whether it is opened yet or not, in list order, and
// never open a file on the caller's thread (the writer opens one without a handle); a list
// that runs below maxRecordTasks wakes the search thread, which lists the files given back.
TEST_F(ValidFiles, TakesHandOutTheFrontOpenedOrNotAndRefillWhenLow) {
    CatalogueSetup s;
    s.disks[0].fileCounts = {6};
    s.maxRecordTasks = 2;
    LoadedCatalogue cat(s);
    ASSERT_TRUE(cat.ok());
    CValidFilesManagement vf;
    ASSERT_EQ(vf.Init(&cat.rt(), 0, 0, 0), 1);
    std::vector<uint32_t> order;
    for (const auto& f : listed(vf, 1)) order.push_back(f.first);
    ASSERT_EQ(order.size(), 4u);
    // From here on every open is slow: the search thread is still opening when the takes come.
    FAULT_RULE slow;
    slow.op = FAULT_OP_OPEN;
    slow.pathContains = "KELDA_RECORD_FILE";
    slow.action = FAULT_DELAY;
    slow.delayMs = 300;
    slow.times = 0;
    const int id = fault_add_rule(slow);
    const std::thread::id caller = std::this_thread::get_id();

    // Four quick take and give-back cycles, then four more takes: none is refused.
    for (uint32_t i = 0; i < 4; ++i) {
        TakenFile e;
        ASSERT_TRUE(vf.GetValidFile(1, &e)) << "cycle " << i;
        vf.ClearFileUsed(e.package, e.record.fileNo);
    }
    std::vector<uint32_t> taken;
    for (uint32_t i = 0; i < 6; ++i) {
        TakenFile e;
        ASSERT_TRUE(vf.GetValidFile(1, &e)) << "take " << i << " refused while files are unused";
        taken.push_back(e.record.fileNo);
        EXPECT_EQ(cat.Record(e.package, e.record.fileNo).fileStatus, FILE_STATUS_UNUSED);
        EXPECT_TRUE(cat.InUse(e.package, e.record.fileNo));
    }
    std::vector<uint32_t> sorted = taken;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5})) << "every unused file, each once";
    EXPECT_TRUE(cat.Calls(DRAVO_ERR_NO_RECORD_FILE).empty());
    EXPECT_EQ(fault_fired_on(id, caller), 0u) << "a take opened a file";
}

TEST_F(ValidFiles, InitNeedsACatalogue) {
    CValidFilesManagement vf;
    EXPECT_EQ(vf.Init(nullptr, 0, 0, 0), DRAVO_E_FAILED);
    EXPECT_FALSE(vf.IsInit());
}

}  // namespace
