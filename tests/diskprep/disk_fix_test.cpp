// Repairing a half-baked disk on a mounted volume: the damages a fix mends, what it refuses,
// cancel, and the exclusion of fixes, formats and managers on one disk.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_check.h"
#include "diskprep/disk_registry.h"
#include "diskprep/disk_repair.h"
#include "diskprep/fix_context.h"
#include "dravo/dravo.h"
#include "format_fixture.h"
#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "support/test_drive.h"
#include "util/path_util.h"

using namespace diskprep_test;

namespace {

class DiskFix : public DiskPrepTest {};

// Waits until the disk's fix has ended: progress 100 and no worker running.
bool wait_fix_end(const std::string& disk, uint32_t timeoutMs = 120000) {
    for (uint32_t waited = 0; waited < timeoutMs; waited += 5) {
        if (DRAVO_GetFixProgress(disk.c_str()) == 100 && !fix_job_table().running(disk)) return true;
        ZUL_Sleep(5);
    }
    return false;
}

::testing::AssertionResult run_fix(const std::string& disk) {
    const int rc = DRAVO_FixFormatedDiskByNTFS(disk.c_str(), disk.c_str());
    if (rc != DRAVO_DISK_DONE) return ::testing::AssertionFailure() << "fix returned " << rc;
    if (!wait_fix_end(disk)) return ::testing::AssertionFailure() << "fix did not end";
    return ::testing::AssertionSuccess();
}

std::string pkg0(const std::string& root) { return root + "/Package000"; }
std::string idx(const std::string& root, bool backup) { return index_file_path(pkg0(root), backup); }
std::string rec(const std::string& root, uint32_t j) { return record_file_path(pkg0(root), j); }

// What an index update cut between its two header writes leaves behind.
bool tear_header(const std::string& index) {
    const uint64_t seq = 41;
    return patch_file(index, 0, std::string(reinterpret_cast<const char*>(&seq), sizeof(seq)));
}

// Gives file j of the package a recording in both copies (camera id and one segment), as the
// index update writes it; the package has `files` files.
bool mark_recorded(const std::string& root, uint32_t j, uint32_t files, const std::string& camera) {
    FILE_IDX_RECORD r;
    std::memset(&r, 0, sizeof(r));
    r.fileNo = j;
    std::strncpy(r.cameraId, camera.c_str(), sizeof(r.cameraId) - 1);
    r.segRecNums = 1;
    r.fileStatus = FILE_STATUS_NORMAL;
    SEGMENT_IDX_RECORD s;
    std::memset(&s, 0, sizeof(s));
    s.recType = 1;
    s.segStartTime = 1700000000;
    s.segEndTime = 1700000060;
    s.dataEndPos = 4096;
    for (bool backup : {false, true}) {
        if (!patch_file(idx(root, backup), file_record_offset(j), bytes_of(r)) ||
            !patch_file(idx(root, backup), segment_block_offset(files, j), bytes_of(s)))
            return false;
    }
    return true;
}

// The index entry of file j in one copy.
FILE_IDX_RECORD entry(const std::string& root, bool backup, uint32_t j) {
    return record_at<FILE_IDX_RECORD>(read_range(idx(root, backup), file_record_offset(j), 0x60), 0);
}

struct Repair {
    const char* what;
    std::function<bool(const std::string& root)> apply;
    int recreated;  // record file made again (its entries reset), or -1
};

// A formatted package of 5 files where files 1 and 3 hold recordings; each damage is mended,
// the disk checks as formatted, and the recording in a file that was whole is kept.
TEST_F(DiskFix, MendsEveryDamageOfAHalfBakedDisk) {
    const Repair cases[] = {
        {"Index00 torn", [](const std::string& r) { return tear_header(idx(r, false)); }, -1},
        {"Index01 torn", [](const std::string& r) { return tear_header(idx(r, true)); }, -1},
        {"Index01 cut short", [](const std::string& r) { return resize_file(idx(r, true), 0x500 + 2 * 0x5060); }, -1},
        {"record file missing", [](const std::string& r) { return ZUL_DeleteFile(rec(r, 3).c_str()) == 0; }, 3},
        {"record file short", [](const std::string& r) { return resize_file(rec(r, 3), REC_FILE_SIZE - 4096); }, 3},
        {"record file read-only (kept)",
         [](const std::string& r) { return plat_set_file_attributes(rec(r, 3).c_str(), PLAT_ATTR_READONLY); }, -1},
        {"description missing", [](const std::string& r) { return ZUL_DeleteFile((r + "/AllocFiles.des").c_str()) == 0; },
         -1},
        {"description of no packages",
         [](const std::string& r) { return write_whole_file(r + "/AllocFiles.des", bytes_of(ALLOC_HEADER{0, 0})); }, -1},
        {"torn copy and a missing file",
         [](const std::string& r) { return tear_header(idx(r, false)) && ZUL_DeleteFile(rec(r, 3).c_str()) == 0; }, 3},
    };
    for (const Repair& c : cases) {
        SCOPED_TRACE(c.what);
        TestDrive drive;
        ASSERT_TRUE(drive.ok());
        ASSERT_TRUE(format_drive(drive, 1280));  // one package of 5 files
        const std::string root = drive.path("KELDA_RECORD_FILE");
        ASSERT_TRUE(mark_recorded(root, 1, 5, "cam-1"));
        ASSERT_TRUE(mark_recorded(root, 3, 5, "cam-3"));
        ASSERT_TRUE(patch_file(rec(root, 1), 100, "recorded video"));
        ASSERT_TRUE(patch_file(rec(root, 3), 100, "recorded video"));
        ASSERT_TRUE(c.apply(root));
        if (std::string(c.what).find("read-only") == std::string::npos)
            ASSERT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_HALF_BAKED);

        ASSERT_TRUE(run_fix(drive.disk()));
        EXPECT_EQ(DRAVO_GetFixProgress(drive.disk().c_str()), 100);
        EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_FORMATTED);
        EXPECT_EQ(read_whole_file(idx(root, false)).substr(0x500), read_whole_file(idx(root, true)).substr(0x500))
            << "both copies describe the same files";
        for (bool backup : {false, true}) {
            SCOPED_TRACE(backup ? "Index01" : "Index00");
            EXPECT_STREQ(entry(root, backup, 1).cameraId, "cam-1") << "a whole file keeps its recording";
            const FILE_IDX_RECORD e3 = entry(root, backup, 3);
            if (c.recreated == 3) {
                EXPECT_STREQ(e3.cameraId, "");
                EXPECT_EQ(copy(e3.fileNo), 3u);
                EXPECT_EQ(copy(e3.fileStatus), FILE_STATUS_UNUSED);
                EXPECT_EQ(copy(e3.segRecNums), 0u);
                const std::string block = read_range(idx(root, backup), segment_block_offset(5, 3), 0x5000);
                ASSERT_EQ(block.size(), 0x5000u);
                for (uint32_t s = 0; s < 256; ++s) {
                    SEGMENT_IDX_RECORD expected;
                    std::memset(&expected, 0, sizeof(expected));
                    expected.segStatus = SEG_STATUS_EXCLUDED;
                    ASSERT_EQ(block.substr(s * 0x50, 0x50), bytes_of(expected)) << "segment " << s;
                }
            } else {
                EXPECT_STREQ(e3.cameraId, "cam-3");
            }
        }
        EXPECT_EQ(get_file_size(rec(root, 3)), REC_FILE_SIZE);
        EXPECT_EQ(read_range(rec(root, 1), 100, 14), "recorded video");
        if (c.recreated != 3) EXPECT_EQ(read_range(rec(root, 3), 100, 14), "recorded video");
        const std::string desc = read_whole_file(root + "/AllocFiles.des");
        ASSERT_EQ(desc.size(), 16u);
        EXPECT_EQ(copy(record_at<ALLOC_HEADER>(desc, 0).uPackageCount), 1u);
        EXPECT_EQ(copy(record_at<PACKAGE_INFO>(desc, 12).fileCount), 5u);
    }
}

// Damage the fix cannot mend ends the job without a new description file, and the disk stays
// half baked.
struct Unmendable {
    const char* what;
    std::function<bool(const std::string& root)> damage;
    FAULT_OP failingOp;  // FAULT_OP_COUNT: none
    const char* failingPath;
};

TEST_F(DiskFix, LeavesTheDescriptionWhenAPackageCannotBeMended) {
    const Unmendable cases[] = {
        {"both copies torn",
         [](const std::string& r) { return tear_header(idx(r, false)) && tear_header(idx(r, true)); }, FAULT_OP_COUNT,
         ""},
        {"record file cannot be made again", [](const std::string& r) { return resize_file(rec(r, 3), 4096); },
         FAULT_OP_PRESIZE, "/rxv00003"},
        {"entry of a missing file cannot be reset",
         [](const std::string& r) { return ZUL_DeleteFile(rec(r, 3).c_str()) == 0; }, FAULT_OP_WRITE,
         "Package000/Index01.bin"},
    };
    for (const Unmendable& c : cases) {
        SCOPED_TRACE(c.what);
        TestDrive drive;
        ASSERT_TRUE(drive.ok());
        ASSERT_TRUE(format_drive(drive, 1280));
        const std::string root = drive.path("KELDA_RECORD_FILE");
        // A description the fix would change if it finished (its time).
        const std::string desc = bytes_of(ALLOC_HEADER{1, 77}) + bytes_of(PACKAGE_INFO{0, 5});
        ASSERT_TRUE(write_whole_file(root + "/AllocFiles.des", desc));
        ASSERT_TRUE(c.damage(root));
        int rule = -1;
        if (c.failingOp != FAULT_OP_COUNT) {
            FAULT_RULE r;
            r.op = c.failingOp;
            r.pathContains = c.failingPath;
            r.times = 0;
            rule = fault_add_rule(r);
        }
        ASSERT_TRUE(run_fix(drive.disk()));
        if (rule >= 0) EXPECT_GT(fault_fired(rule), 0u);
        fault_reset();
        EXPECT_EQ(read_whole_file(root + "/AllocFiles.des"), desc);
        EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_HALF_BAKED);
    }
}

// Power is cut while a lost file's entries are reset: Index00 is done and flushed, Index01's
// writes are lost. The disk stays half baked, and the next fix finishes the job.
TEST_F(DiskFix, PowerCutBetweenTheTwoCopiesLeavesARepairableDisk) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(format_drive(drive, 1280));
    const std::string root = drive.path("KELDA_RECORD_FILE");
    ASSERT_TRUE(mark_recorded(root, 3, 5, "cam-3"));
    const std::string before1 = read_whole_file(idx(root, true));
    ASSERT_EQ(ZUL_DeleteFile(rec(root, 3).c_str()), 0);

    fault_track_unflushed("Package000/Index01.bin");
    FAULT_RULE stall;  // the flush that would have made Index01's writes durable never happens
    stall.op = FAULT_OP_FLUSH;
    stall.pathContains = "Package000/Index01.bin";
    stall.times = 0;
    fault_add_rule(stall);
    ASSERT_TRUE(run_fix(drive.disk()));
    fault_power_cut();
    fault_reset();

    EXPECT_STREQ(entry(root, false, 3).cameraId, "") << "Index00 was reset and flushed first";
    EXPECT_EQ(read_whole_file(idx(root, true)), before1) << "Index01 is its old whole self again";
    EXPECT_FALSE(path_exists(rec(root, 3))) << "the file is made only after both copies were reset";
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_HALF_BAKED);

    ASSERT_TRUE(run_fix(drive.disk()));
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_FORMATTED);
    EXPECT_STREQ(entry(root, true, 3).cameraId, "");
    EXPECT_EQ(copy(entry(root, true, 3).fileStatus), FILE_STATUS_UNUSED);
}

// Package directories 0, 1 and 3 of a disk described with 4: the description gets a header of
// 4 packages and the records of the three found, over the start of the old file, which keeps
// its length; the disk still lacks Package002.
TEST_F(DiskFix, RewritesTheDescriptionFromThePackagesFound) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(format_drive(drive, 1280));
    const std::string root = drive.path("KELDA_RECORD_FILE");
    for (uint32_t p : {1u, 3u}) {
        const std::string dir = package_dir_in_root(root, p);
        ASSERT_TRUE(make_dir(dir));
        FILE_IDX_HEADER h;
        init_file_idx_header(&h, 1);
        FILE_IDX_RECORD r;
        std::memset(&r, 0, sizeof(r));
        r.fileStatus = FILE_STATUS_UNUSED;
        const std::string index = bytes_of(h) + bytes_of(r) + std::string(0x5000, '\0');
        ASSERT_TRUE(write_whole_file(index_file_path(dir, false), index));
        ASSERT_TRUE(write_whole_file(index_file_path(dir, true), index));
        ASSERT_TRUE(plat_create_presized_file(record_file_path(dir, 0).c_str(), REC_FILE_SIZE));
    }
    ASSERT_TRUE(make_dir(root + "/Package150"));  // beyond what a disk holds: not a package of it
    ASSERT_TRUE(make_dir(root + "/PackageX"));
    std::string desc = bytes_of(ALLOC_HEADER{4, 5});
    for (uint16_t i = 0; i < 4; ++i) desc += bytes_of(PACKAGE_INFO{i, 9});
    ASSERT_TRUE(write_whole_file(root + "/AllocFiles.des", desc));

    const int64_t before = ZUL_Time();
    ASSERT_TRUE(run_fix(drive.disk()));
    const std::string after = read_whole_file(root + "/AllocFiles.des");
    ASSERT_EQ(after.size(), desc.size());
    EXPECT_EQ(copy(record_at<ALLOC_HEADER>(after, 0).uPackageCount), 4u);
    EXPECT_GE(copy(record_at<ALLOC_HEADER>(after, 0).formatTime), before);
    const uint16_t expected[3][2] = {{0, 5}, {1, 1}, {3, 1}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(copy(record_at<PACKAGE_INFO>(after, 12 + 4 * i).packageNo), expected[i][0]);
        EXPECT_EQ(copy(record_at<PACKAGE_INFO>(after, 12 + 4 * i).fileCount), expected[i][1]);
    }
    EXPECT_EQ(after.substr(24), desc.substr(24)) << "bytes beyond the new records are the old ones";
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_HALF_BAKED);
}

// Holds the fix worker inside its first index restore long enough for the calls below.
int slow_first_restore(uint32_t ms) {
    FAULT_RULE rule;
    rule.op = FAULT_OP_RENAME;
    rule.pathContains = "TmpIndex";
    rule.action = FAULT_DELAY;
    rule.delayMs = ms;
    return fault_add_rule(rule);
}

// Waits until the worker has reached the held restore.
bool wait_fired(int rule) {
    for (int i = 0; i < 20000 && fault_fired(rule) == 0; ++i) ZUL_Sleep(1);
    return fault_fired(rule) > 0;
}

// Two packages with torn Index00 copies.
::testing::AssertionResult two_torn_packages(const TestDrive& drive) {
    ::testing::AssertionResult f = format_drive(drive, 1280);
    if (!f) return f;
    const std::string root = drive.path("KELDA_RECORD_FILE");
    const std::string p1 = package_dir_in_root(root, 1);
    if (!make_dir(p1) || ZUL_CopyFile(idx(root, false).c_str(), index_file_path(p1, false).c_str(), 1) != 0 ||
        ZUL_CopyFile(idx(root, true).c_str(), index_file_path(p1, true).c_str(), 1) != 0)
        return ::testing::AssertionFailure() << "second package";
    for (uint32_t j = 0; j < 5; ++j)
        if (!plat_create_presized_file(record_file_path(p1, j).c_str(), REC_FILE_SIZE))
            return ::testing::AssertionFailure() << "record file";
    if (!tear_header(idx(root, false)) || !tear_header(index_file_path(p1, false)))
        return ::testing::AssertionFailure() << "tear";
    return ::testing::AssertionSuccess();
}

TEST_F(DiskFix, RunningFixExcludesEveryOtherJobAndManager) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(two_torn_packages(drive));
    const std::string disk = drive.disk();
    const std::string desc = read_whole_file(drive.path("KELDA_RECORD_FILE/AllocFiles.des"));
    const int held = slow_first_restore(1500);
    ASSERT_EQ(DRAVO_FixFormatedDiskByNTFS(disk.c_str(), disk.c_str()), 1);
    ASSERT_TRUE(fix_job_table().running(disk));
    ASSERT_TRUE(wait_fired(held));

    EXPECT_EQ(DRAVO_FixFormatedDiskByNTFS(disk.c_str(), disk.c_str()), 0) << "one fix per disk";
    fault_set_free_space(disk, 4096 * MIB);
    EXPECT_EQ(DRAVO_FormatDiskByNTFS(disk.c_str(), 0, "x"), 5);
    EXPECT_EQ(DRAVO_ReallocateNtfsSpace(disk.c_str(), 0), 5);
    EXPECT_EQ(DRAVO_Convert42IndexAndDir(disk.c_str()), 5);
    EXPECT_FALSE(AddPartionInUsing({disk})) << "a manager cannot take the disk";
    EXPECT_EQ(DRAVO_CancelFormatDisk(disk.c_str()), 5) << "a format cancel deletes no tree a fix works on";
    EXPECT_TRUE(fix_job_table().running(disk)) << "the calls above ran while the fix was running";
    EXPECT_TRUE(path_exists(drive.path("KELDA_RECORD_FILE/Package001"))) << "the refused format deleted nothing";

    ASSERT_TRUE(wait_fix_end(disk));
    EXPECT_EQ(DRAVO_CheckDisk(disk.c_str()), DRAVO_CHECK_FORMATTED);
    EXPECT_EQ(read_whole_file(drive.path("KELDA_RECORD_FILE/AllocFiles.des")).size(), desc.size() + 4);
    // Once it has ended, a format may take the disk, and a fix refuses while that runs.
    ASSERT_EQ(claim_disk_job(disk), 1);
    EXPECT_EQ(DRAVO_FixFormatedDiskByNTFS(disk.c_str(), disk.c_str()), 5);
    release_disk_job(disk);
    ASSERT_TRUE(AddPartionInUsing({disk}));
    EXPECT_EQ(DRAVO_FixFormatedDiskByNTFS(disk.c_str(), disk.c_str()), 13);
    RemovePartionInUsing({disk});
}

// A cancel stops the fix after the package it is working on; the description is not
// rewritten; the next fix finishes the job.
TEST_F(DiskFix, CancelStopsAfterTheCurrentPackage) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(two_torn_packages(drive));
    const std::string disk = drive.disk();
    const std::string root = drive.path("KELDA_RECORD_FILE");
    const std::string desc = read_whole_file(root + "/AllocFiles.des");
    const int held = slow_first_restore(500);
    ASSERT_EQ(DRAVO_FixFormatedDiskByNTFS(disk.c_str(), disk.c_str()), 1);
    ASSERT_TRUE(wait_fired(held));
    EXPECT_EQ(DRAVO_CancelFixDisk(disk.c_str()), 1);
    EXPECT_FALSE(fix_job_table().running(disk));
    EXPECT_EQ(DRAVO_GetFixProgress(disk.c_str()), 0);
    EXPECT_EQ(read_whole_file(root + "/AllocFiles.des"), desc);
    uint32_t n = 0;
    EXPECT_TRUE(VerifyPackIdx(idx(root, false), &n)) << "the package under way was finished";
    EXPECT_FALSE(VerifyPackIdx(index_file_path(package_dir_in_root(root, 1), false), &n)) << "the next one not begun";

    fault_reset();
    ASSERT_TRUE(run_fix(disk));
    EXPECT_EQ(DRAVO_CheckDisk(disk.c_str()), DRAVO_CHECK_FORMATTED);
}

TEST_F(DiskFix, ArgumentsAndDisksWithoutAFix) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    EXPECT_EQ(DRAVO_FixFormatedDiskByNTFS(nullptr, "x"), 3);
    EXPECT_EQ(DRAVO_FixFormatedDiskByNTFS(drive.disk().c_str(), nullptr), 3);
    EXPECT_EQ(DRAVO_FixFormatedDiskByNTFS("1:", "x"), 3);
    EXPECT_EQ(DRAVO_FixFormatedDiskByNTFS("", "x"), 3);
    EXPECT_EQ(DRAVO_CancelFixDisk(nullptr), 3);
    EXPECT_EQ(DRAVO_GetFixProgress(nullptr), 3);
    fault_set_drive_type(drive.disk(), PLAT_DRIVE_CDROM);
    EXPECT_EQ(DRAVO_FixFormatedDiskByNTFS(drive.disk().c_str(), "x"), 4);
    fault_reset();

    // A disk that never had a fix: cancel does nothing, progress is 0.
    std::string other = drive.disk();
    other[0] = char(std::tolower(other[0]));
    EXPECT_EQ(DRAVO_CancelFixDisk(other.c_str()), 1);
    EXPECT_EQ(DRAVO_GetFixProgress(other.c_str()), 0);

    // An unformatted disk: the fix runs, ends at 100 and leaves the disk unformatted.
    ASSERT_TRUE(run_fix(drive.disk()));
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_UNFORMATTED);
    // A record directory without packages: nothing to repair, no description written.
    ASSERT_TRUE(make_dir(drive.path("KELDA_RECORD_FILE")));
    ASSERT_TRUE(run_fix(drive.disk()));
    EXPECT_FALSE(path_exists(drive.path("KELDA_RECORD_FILE/AllocFiles.des")));
}

}  // namespace
