// Formatting a mounted volume through the exports: the tree it lays out, progress, refusals,
// cancel and expansion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_registry.h"
#include "diskprep/format_context.h"
#include "dravo/dravo.h"
#include "format_fixture.h"
#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "support/test_drive.h"
#include "util/path_util.h"

using namespace diskprep_test;

namespace {

class NtfsFormat : public DiskPrepTest {};

std::vector<std::string> entry_names(const std::string& dir) {
    std::vector<PLAT_DIRENT> ents;
    std::vector<std::string> names;
    if (plat_list_dir(dir.c_str(), &ents))
        for (auto& e : ents) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

// Checks one package laid out by a format: both index copies and every record file.
void expect_fresh_package(const std::string& dir, uint32_t files) {
    SCOPED_TRACE(dir);
    for (bool backup : {false, true}) {
        const std::string idx = read_whole_file(index_file_path(dir, backup));
        ASSERT_EQ(idx.size(), 0x500u + files * 0x5060u);
        const auto header = record_at<FILE_IDX_HEADER>(idx, 0);
        EXPECT_EQ(copy(header.writeSeq), 0u);
        EXPECT_EQ(copy(header.version), 2u);
        EXPECT_EQ(copy(header.avFiles), files);
        EXPECT_EQ(copy(header.checksum), reference_crc32(idx.data(), 0x4FC));
        EXPECT_EQ(idx.find_first_not_of('\0', 0x10), 0x4FCu) << "reserved header bytes are zero";
        for (uint32_t j = 0; j < files; ++j) {
            FILE_IDX_RECORD expected;
            std::memset(&expected, 0, sizeof(expected));
            expected.fileNo = j;
            expected.fileStatus = 2;
            EXPECT_EQ(idx.substr(0x500 + j * 0x60, 0x60), bytes_of(expected)) << "record " << j;
        }
    }
    for (uint32_t j = 0; j < files; ++j) EXPECT_EQ(get_file_size(record_file_path(dir, j)), 268435456u) << j;
    EXPECT_FALSE(path_exists(record_file_path(dir, files)));
}

TEST_F(NtfsFormat, LaysOutOnePackageOfEightFilesFor2GiB) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    // An earlier tree is replaced, not added to.
    ASSERT_TRUE(make_dir_recursive(drive.path("KELDA_RECORD_FILE/Package007")));
    fault_set_free_space(drive.disk(), 2048 * MIB);

    const int64_t before = ZUL_Time();
    ASSERT_EQ(DRAVO_FormatDiskByNTFS(drive.disk().c_str(), 0, drive.disk().c_str()), 1);
    int last = 0;
    bool monotonic = true;
    for (int i = 0; i < 24000 && (last != 100 || format_job_running(drive.disk())); ++i) {
        const int p = DRAVO_GetFormatProgress(drive.disk().c_str());
        monotonic = monotonic && p >= last;
        last = p;
        ZUL_Sleep(5);
    }
    ASSERT_EQ(last, 100);
    EXPECT_TRUE(monotonic);
    const int64_t after = ZUL_Time();

    const std::string root = drive.path("KELDA_RECORD_FILE");
    EXPECT_EQ(entry_names(root), (std::vector<std::string>{"AccessTest", "AllocFiles.des", "Package000"}));
    EXPECT_EQ(get_file_size(root + "/AccessTest"), 4096u);

    const std::string desc = read_whole_file(root + "/AllocFiles.des");
    ASSERT_EQ(desc.size(), 16u);
    const auto header = record_at<ALLOC_HEADER>(desc, 0);
    EXPECT_EQ(copy(header.uPackageCount), 1u);
    EXPECT_GE(copy(header.formatTime), before);
    EXPECT_LE(copy(header.formatTime), after);
    const auto info = record_at<PACKAGE_INFO>(desc, 12);
    EXPECT_EQ(copy(info.packageNo), 0u);
    EXPECT_EQ(copy(info.fileCount), 8u);

    expect_fresh_package(root + "/Package000", 8);
    EXPECT_EQ(entry_names(root + "/Package000").size(), 10u);

    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 2);
    EXPECT_EQ(DRAVO_GetFormatedSpace(drive.disk().c_str()), 2u);
    EXPECT_DOUBLE_EQ(DRAVO_GetFormatSpaceEx(drive.disk().c_str()), 2.0);
    EXPECT_EQ(CalculateFormatedSpace(drive.disk().c_str()), 2048u);
    EXPECT_EQ(DRAVO_GetFormatedError(drive.disk().c_str()), 1);
}

TEST_F(NtfsFormat, ReserveIsLeftFree) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(format_drive(drive, 3072 + 300, 1024 + 300));
    const std::string desc = read_whole_file(drive.path("KELDA_RECORD_FILE/AllocFiles.des"));
    EXPECT_EQ(copy(record_at<PACKAGE_INFO>(desc, 12).fileCount), 8u);
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 2);
}

struct Refusal {
    const char* what;
    const char* disk;  // "@" stands for the test drive
    int reserve;
    const char* mnt;
    int expected;
};

TEST_F(NtfsFormat, RefusesBadArgumentsAndKeepsTheTree) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    const std::string marker = drive.path("KELDA_RECORD_FILE/keep.txt");
    ASSERT_TRUE(make_dir_recursive(drive.path("KELDA_RECORD_FILE")));
    ASSERT_TRUE(write_whole_file(marker, "old recordings"));
    fault_set_free_space(drive.disk(), 4096 * MIB);
    const std::string climbing = drive.disk() + "/../x";

    const Refusal cases[] = {
        {"null disk", nullptr, 0, "x", 3},
        {"null mount text", "@", 0, nullptr, 3},
        {"empty disk", "", 0, "x", 3},
        {"not a letter", "1:", 0, "x", 3},
        {"climbs out of the disk", climbing.c_str(), 0, "x", 3},
        {"negative reserve", "@", -1, "x", 3},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        const char* disk = c.disk && std::string(c.disk) == "@" ? drive.disk().c_str() : c.disk;
        EXPECT_EQ(DRAVO_FormatDiskByNTFS(disk, c.reserve, c.mnt), c.expected);
        if (c.mnt) {
            EXPECT_EQ(DRAVO_ReallocateNtfsSpace(disk, c.reserve), c.expected);  // it takes no mount text
        }
        EXPECT_TRUE(path_exists(marker));
    }

    fault_set_drive_type(drive.disk(), PLAT_DRIVE_REMOVABLE);
    EXPECT_EQ(DRAVO_FormatDiskByNTFS(drive.disk().c_str(), 0, "x"), 4);
    EXPECT_EQ(DRAVO_ReallocateNtfsSpace(drive.disk().c_str(), 0), 4);
    EXPECT_TRUE(path_exists(marker));
    fault_set_drive_type(drive.disk(), PLAT_DRIVE_REMOTE);
    fault_set_free_space(drive.disk(), 1024 * MIB);  // not more than reserve + 1024 MiB
    EXPECT_EQ(DRAVO_ReallocateNtfsSpace(drive.disk().c_str(), 0), 6);
    EXPECT_TRUE(path_exists(marker)) << "an expand deletes nothing";
    EXPECT_EQ(DRAVO_FormatDiskByNTFS(drive.disk().c_str(), 0, "x"), 6);
    EXPECT_FALSE(path_exists(marker)) << "a format removes the old tree before it measures";

    fault_set_free_space(drive.disk(), UINT64_MAX);  // unknown
    EXPECT_EQ(DRAVO_FormatDiskByNTFS(drive.disk().c_str(), 0, "x"), 6);
}

TEST_F(NtfsFormat, UnmappedDriveHasTheWrongType) {
#if defined(_WIN32)
    GTEST_SKIP() << "every letter may be a real drive on Windows";
#else
    EXPECT_EQ(DRAVO_FormatDiskByNTFS("J:", 0, "J:"), 4);
#endif
}

TEST_F(NtfsFormat, RegisteredDiskIsRefusedByEveryJob) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(format_drive(drive, 2048));
    const std::string desc = read_whole_file(drive.path("KELDA_RECORD_FILE/AllocFiles.des"));
    std::string lower = drive.disk();
    lower[0] = char(std::tolower(lower[0]));

    AddPartionInUsing({lower});
    EXPECT_EQ(PartionInUsing(drive.disk().c_str()), 1);
    fault_set_free_space(drive.disk(), 4096 * MIB);
    EXPECT_EQ(DRAVO_FormatDiskByNTFS(drive.disk().c_str(), 0, "x"), 13);
    EXPECT_EQ(DRAVO_ReallocateNtfsSpace(drive.disk().c_str(), 0), 13);
    EXPECT_EQ(DRAVO_CancelFormatDisk(drive.disk().c_str()), 13);
    RemovePartionInUsing({drive.disk()});
    EXPECT_EQ(PartionInUsing(lower.c_str()), 0);

    EXPECT_EQ(read_whole_file(drive.path("KELDA_RECORD_FILE/AllocFiles.des")), desc);
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 2);
}

TEST_F(NtfsFormat, SmallQueriesAnswerWithoutAJob) {
    EXPECT_EQ(DRAVO_GetFormatProgress(nullptr), 3);
    EXPECT_EQ(DRAVO_GetFormatProgress("never-formatted:"), 0);
    EXPECT_EQ(DRAVO_GetFormatedError(nullptr), 3);
    EXPECT_EQ(DRAVO_GetFormatedError("never-formatted:"), 1);
    EXPECT_EQ(DRAVO_CancelFormatDisk(nullptr), 3);
    EXPECT_EQ(DRAVO_CancelFormatDisk(""), 0);
}

TEST_F(NtfsFormat, CancelWithoutAJobDeletesNothing) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    std::string other = drive.disk();
    other[0] = char(std::tolower(other[0]));  // a text no job of this process has used
    {
        ZUL_Guard guard(&format_ctx_lock());
        ASSERT_EQ(find_format_ctx(other, false), nullptr);
    }
    ASSERT_TRUE(make_dir_recursive(drive.path("KELDA_RECORD_FILE")));
    ASSERT_TRUE(write_whole_file(drive.path("KELDA_RECORD_FILE/keep.txt"), "x"));
    EXPECT_EQ(DRAVO_CancelFormatDisk(other.c_str()), 1);
    EXPECT_TRUE(path_exists(drive.path("KELDA_RECORD_FILE/keep.txt")));
}

uint64_t allocated_mb(const std::string& disk) {
    ZUL_Guard guard(&format_ctx_lock());
    FormatCtx* ctx = find_format_ctx(disk, false);
    return ctx ? ctx->allocated_mb.load() : 0;
}

// A format of 100 full packages; record files are not given space (their pre-sizing fails),
// so the job runs long without filling the machine's disk.
void start_long_job(const TestDrive& drive, bool expand) {
    FAULT_RULE rule;
    rule.op = FAULT_OP_PRESIZE;
    rule.pathContains = "/rxv";
    rule.times = 0;
    fault_add_rule(rule);
    fault_set_free_space(drive.disk(), 150 * PACKAGE_BYTES);
    const int rc = expand ? DRAVO_ReallocateNtfsSpace(drive.disk().c_str(), 0)
                          : DRAVO_FormatDiskByNTFS(drive.disk().c_str(), 0, drive.disk().c_str());
    ASSERT_EQ(rc, 1);
    // Wait for the first record file, so that the job is well under way.
    for (int i = 0; i < 20000 && allocated_mb(drive.disk()) == 0 && format_job_running(drive.disk()); ++i)
        ZUL_Sleep(1);
}

TEST_F(NtfsFormat, RunningJobRefusesASecondOneAndCancelRemovesTheTree) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    start_long_job(drive, false);
    ASSERT_TRUE(format_job_running(drive.disk())) << "the job ended before the test could look at it";
    const int progress = DRAVO_GetFormatProgress(drive.disk().c_str());
    EXPECT_GE(progress, 0);
    EXPECT_LT(progress, 100);

    EXPECT_EQ(DRAVO_FormatDiskByNTFS(drive.disk().c_str(), 0, "x"), 5);
    EXPECT_EQ(DRAVO_ReallocateNtfsSpace(drive.disk().c_str(), 0), 5);
    std::string lower = drive.disk();
    lower[0] = char(std::tolower(lower[0]));
    EXPECT_EQ(DRAVO_FormatDiskByNTFS(lower.c_str(), 0, "x"), 5) << "the same disk spelt another way";
    EXPECT_TRUE(path_exists(drive.path("KELDA_RECORD_FILE/Package000"))) << "a refused call changes nothing";
    EXPECT_EQ(DRAVO_GetFormatedSpace(drive.disk().c_str()), 0u);
    EXPECT_EQ(DRAVO_GetFormatSpaceEx(drive.disk().c_str()), 0.0);

    EXPECT_EQ(DRAVO_CancelFormatDisk(drive.disk().c_str()), 1);
    EXPECT_FALSE(format_job_running(drive.disk()));
    EXPECT_EQ(DRAVO_GetFormatProgress(drive.disk().c_str()), 0);
    EXPECT_LT(allocated_mb(drive.disk()), 400000u * 256u) << "the worker stopped early";
    EXPECT_FALSE(path_exists(drive.path("KELDA_RECORD_FILE")));
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 0);

    // After the cancel the disk can be formatted again.
    fault_reset();
    ASSERT_TRUE(format_drive(drive, 1280));
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 2);
}

TEST_F(NtfsFormat, CancelAfterAFinishedFormatRemovesItsTree) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(format_drive(drive, 1280));
    EXPECT_EQ(DRAVO_CancelFormatDisk(drive.disk().c_str()), 1);
    EXPECT_FALSE(path_exists(drive.path("KELDA_RECORD_FILE")));
    EXPECT_EQ(DRAVO_GetFormatedSpace(drive.disk().c_str()), 0u);
}

TEST_F(NtfsFormat, ExpandAddsAPackageBehindTheExistingOne) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(format_drive(drive, 2048));
    const std::string root = drive.path("KELDA_RECORD_FILE");
    // Recorded data in the existing package must survive.
    ASSERT_TRUE(patch_file(root + "/Package000/rxv00003.mp4", 4096, "recorded frame"));
    ASSERT_TRUE(patch_file(root + "/Package000/Index00.bin", 0x500 + 3 * 0x60 + 4, "cam-7"));
    const std::string index0 = read_whole_file(root + "/Package000/Index00.bin");

    fault_set_free_space(drive.disk(), 1280 * MIB);
    const int64_t before = ZUL_Time();
    ASSERT_EQ(DRAVO_ReallocateNtfsSpace(drive.disk().c_str(), 0), 1);
    ASSERT_TRUE(wait_job_end(drive.disk()));

    const std::string desc = read_whole_file(root + "/AllocFiles.des");
    ASSERT_EQ(desc.size(), 20u);
    EXPECT_EQ(copy(record_at<ALLOC_HEADER>(desc, 0).uPackageCount), 2u);
    EXPECT_GE(copy(record_at<ALLOC_HEADER>(desc, 0).formatTime), before);
    EXPECT_EQ(copy(record_at<PACKAGE_INFO>(desc, 12).fileCount), 8u);
    EXPECT_EQ(copy(record_at<PACKAGE_INFO>(desc, 16).packageNo), 1u);
    EXPECT_EQ(copy(record_at<PACKAGE_INFO>(desc, 16).fileCount), 5u);
    expect_fresh_package(root + "/Package001", 5);

    EXPECT_EQ(read_whole_file(root + "/Package000/Index00.bin"), index0);
    EXPECT_EQ(read_range(root + "/Package000/rxv00003.mp4", 4096, 14), "recorded frame");
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 2);
    EXPECT_EQ(CalculateFormatedSpace(drive.disk().c_str()), 13u * 256u);
    // The whole disk's space, not only what the expand added.
    EXPECT_EQ(DRAVO_GetFormatedSpace(drive.disk().c_str()), 3u);
    EXPECT_DOUBLE_EQ(DRAVO_GetFormatSpaceEx(drive.disk().c_str()), 3.25);
}

TEST_F(NtfsFormat, ExpandNumbersNewPackagesAfterTheExistingDirectories) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    const std::string root = drive.path("KELDA_RECORD_FILE");
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(make_dir_recursive(package_dir_in_root(root, i)));
    ASSERT_TRUE(make_dir_recursive(root + "/Other"));  // not a package
    std::string desc;
    ALLOC_HEADER header{3, 1234};
    desc += bytes_of(header);
    for (uint16_t i = 0; i < 3; ++i) desc += bytes_of(PACKAGE_INFO{i, 4000});
    ASSERT_TRUE(write_whole_file(root + "/AllocFiles.des", desc));

    // Room for one more full package; record files get no space of their own here.
    FAULT_RULE rule;
    rule.op = FAULT_OP_PRESIZE;
    rule.pathContains = "/rxv";
    rule.times = 0;
    fault_add_rule(rule);
    fault_set_free_space(drive.disk(), PACKAGE_BYTES + 512 * MIB);
    ASSERT_EQ(DRAVO_ReallocateNtfsSpace(drive.disk().c_str(), 0), 1);
    ASSERT_TRUE(wait_job_end(drive.disk()));

    const std::string after = read_whole_file(root + "/AllocFiles.des");
    ASSERT_EQ(after.size(), 28u);
    EXPECT_EQ(copy(record_at<ALLOC_HEADER>(after, 0).uPackageCount), 4u);
    EXPECT_EQ(after.substr(12, 12), desc.substr(12, 12)) << "existing package records kept";
    EXPECT_EQ(copy(record_at<PACKAGE_INFO>(after, 24).packageNo), 3u);
    EXPECT_EQ(copy(record_at<PACKAGE_INFO>(after, 24).fileCount), 4000u);
    EXPECT_EQ(get_file_size(root + "/Package003/Index01.bin"), 0x500u + 4000u * 0x5060u);
    EXPECT_FALSE(path_exists(root + "/Package004"));
}

TEST_F(NtfsFormat, CancelledExpandKeepsTheExistingDisk) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(format_drive(drive, 1280));
    const std::string root = drive.path("KELDA_RECORD_FILE");
    const std::string desc = read_whole_file(root + "/AllocFiles.des");
    const std::string index0 = read_whole_file(root + "/Package000/Index00.bin");

    start_long_job(drive, true);
    ASSERT_TRUE(format_job_running(drive.disk())) << "the job ended before the test could look at it";
    EXPECT_EQ(DRAVO_CancelFormatDisk(drive.disk().c_str()), 1);
    EXPECT_FALSE(format_job_running(drive.disk()));
    EXPECT_EQ(DRAVO_GetFormatProgress(drive.disk().c_str()), 0);
    EXPECT_LT(allocated_mb(drive.disk()), 400000u * 256u);

    EXPECT_EQ(read_whole_file(root + "/AllocFiles.des"), desc);
    EXPECT_EQ(read_whole_file(root + "/Package000/Index00.bin"), index0);
    EXPECT_FALSE(path_exists(root + "/Package001"));
    fault_reset();
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 2);
    EXPECT_DOUBLE_EQ(DRAVO_GetFormatSpaceEx(drive.disk().c_str()), 1.25);

    // A second cancel with no job running leaves the disk alone too.
    EXPECT_EQ(DRAVO_CancelFormatDisk(drive.disk().c_str()), 1);
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 2);
}

// Package000 and Package002 on the disk (001 lost): new packages follow 002, and neither a
// finished nor a cancelled expand touches what is there.
TEST_F(NtfsFormat, ExpandAfterAGapLeavesEveryExistingPackageAlone) {
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "finished");
        TestDrive drive;
        ASSERT_TRUE(drive.ok());
        const std::string root = drive.path("KELDA_RECORD_FILE");
        for (const char* name : {"Package000", "Package002", "PackageX1", "Package150"})
            ASSERT_TRUE(make_dir_recursive(root + "/" + name));
        ASSERT_TRUE(write_whole_file(root + "/Package002/Index00.bin", "recorded index"));
        ASSERT_TRUE(write_whole_file(root + "/Package002/rxv00000.mp4", "recorded video"));
        std::string desc = bytes_of(ALLOC_HEADER{3, 1234});
        for (uint16_t i = 0; i < 3; ++i) desc += bytes_of(PACKAGE_INFO{i, 4000});
        ASSERT_TRUE(write_whole_file(root + "/AllocFiles.des", desc));

        if (cancel) {
            start_long_job(drive, true);
            ASSERT_TRUE(format_job_running(drive.disk()));
            EXPECT_EQ(DRAVO_CancelFormatDisk(drive.disk().c_str()), 1);
            EXPECT_FALSE(path_exists(root + "/Package003"));
            EXPECT_EQ(read_whole_file(root + "/AllocFiles.des"), desc);
        } else {
            fault_set_free_space(drive.disk(), 1280 * MIB);
            ASSERT_EQ(DRAVO_ReallocateNtfsSpace(drive.disk().c_str(), 0), 1);
            ASSERT_TRUE(wait_job_end(drive.disk()));
            const std::string after = read_whole_file(root + "/AllocFiles.des");
            ASSERT_EQ(after.size(), 28u);
            EXPECT_EQ(copy(record_at<ALLOC_HEADER>(after, 0).uPackageCount), 4u);
            EXPECT_EQ(copy(record_at<PACKAGE_INFO>(after, 24).packageNo), 3u);
            expect_fresh_package(root + "/Package003", 5);
        }
        EXPECT_EQ(read_whole_file(root + "/Package002/Index00.bin"), "recorded index");
        EXPECT_EQ(read_whole_file(root + "/Package002/rxv00000.mp4"), "recorded video");
        EXPECT_TRUE(path_exists(root + "/Package000"));
        fault_reset();
    }
}

// Two managers over one disk: the disk stays registered until both have released it, and a
// preparation job and a manager exclude each other in one step.
TEST_F(NtfsFormat, RegistrationsAreCountedAndExcludeJobs) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(format_drive(drive, 1280));
    const std::string disk = drive.disk();
    ASSERT_TRUE(AddPartionInUsing({disk}));
    ASSERT_TRUE(AddPartionInUsing({disk}));
    RemovePartionInUsing({disk});
    EXPECT_EQ(PartionInUsing(disk.c_str()), 1);
    EXPECT_EQ(DRAVO_FormatDiskByNTFS(disk.c_str(), 0, "x"), 13);
    EXPECT_EQ(claim_disk_job(disk), 13);
    RemovePartionInUsing({disk});
    EXPECT_EQ(PartionInUsing(disk.c_str()), 0);

    ASSERT_EQ(claim_disk_job(disk), 1);
    EXPECT_EQ(claim_disk_job(disk), 5) << "one job per disk";
    EXPECT_FALSE(AddPartionInUsing({"Z:", disk})) << "a manager cannot take a disk a job holds";
    EXPECT_EQ(PartionInUsing("Z:"), 0) << "a refused registration registers nothing";
    EXPECT_EQ(DRAVO_FormatDiskByNTFS(disk.c_str(), 0, "x"), 5);
    EXPECT_EQ(DRAVO_ReallocateNtfsSpace(disk.c_str(), 0), 5);
    release_disk_job(disk);
    EXPECT_TRUE(AddPartionInUsing({disk}));
    RemovePartionInUsing({disk});
    EXPECT_EQ(DRAVO_CheckDisk(disk.c_str()), 2) << "the refused calls changed nothing";
}

TEST_F(NtfsFormat, ExpandOfAFullDiskIsRefused) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    const std::string root = drive.path("KELDA_RECORD_FILE");
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(make_dir_recursive(package_dir_in_root(root, i)));
    ASSERT_TRUE(write_whole_file(root + "/AllocFiles.des", bytes_of(ALLOC_HEADER{100, 1})));
    fault_set_free_space(drive.disk(), 4096 * MIB);
    EXPECT_EQ(DRAVO_ReallocateNtfsSpace(drive.disk().c_str(), 0), 0) << "refused: Package099 is the last package";
    EXPECT_FALSE(format_job_running(drive.disk())) << "no job was started";
    EXPECT_FALSE(path_exists(root + "/Package100"));
    EXPECT_EQ(read_whole_file(root + "/AllocFiles.des"), bytes_of(ALLOC_HEADER{100, 1}));
}

// The error a full volume reports.
#if defined(_WIN32)
constexpr uint32_t DISK_FULL = 112;
#else
constexpr uint32_t DISK_FULL = 28;
#endif

struct FullCase {
    const char* what;
    bool expand;              // expand a formatted disk of 5 files instead of formatting
    const char* fullAt;       // the record file whose creation finds the volume full
    int check;                // DRAVO_CheckDisk afterwards
    std::vector<uint16_t> files;  // record files per package in AllocFiles.des
};

TEST_F(NtfsFormat, VolumeRunningFullEndsTheDiskAtTheLastFileMade) {
    const FullCase cases[] = {
        {"format", false, "Package000/rxv00003", 2, {3}},
        {"expand, first new file", true, "Package001/rxv00000", 2, {5}},
        {"expand, later file", true, "Package001/rxv00002", 2, {5, 2}},
        {"not one file fits", false, "Package000/rxv00000", 1, {}},
    };
    for (const FullCase& c : cases) {
        SCOPED_TRACE(c.what);
        TestDrive drive;
        ASSERT_TRUE(drive.ok());
        if (c.expand) {
            ASSERT_TRUE(format_drive(drive, 1280));
        }
        FAULT_RULE rule;
        rule.op = FAULT_OP_PRESIZE;
        rule.pathContains = c.fullAt;
        rule.error = DISK_FULL;
        rule.times = 0;
        fault_add_rule(rule);
        fault_set_free_space(drive.disk(), 2048 * MIB);
        const int rc = c.expand ? DRAVO_ReallocateNtfsSpace(drive.disk().c_str(), 0)
                                : DRAVO_FormatDiskByNTFS(drive.disk().c_str(), 0, drive.disk().c_str());
        ASSERT_EQ(rc, 1);
        ASSERT_TRUE(wait_job_end(drive.disk()));
        fault_reset();

        const std::string root = drive.path("KELDA_RECORD_FILE");
        const std::string desc = read_whole_file(root + "/AllocFiles.des");
        ASSERT_EQ(desc.size(), 12 + 4 * c.files.size());
        EXPECT_EQ(copy(record_at<ALLOC_HEADER>(desc, 0).uPackageCount), c.files.size());
        for (size_t i = 0; i < c.files.size(); ++i) {
            EXPECT_EQ(copy(record_at<PACKAGE_INFO>(desc, 12 + 4 * i).packageNo), i);
            EXPECT_EQ(copy(record_at<PACKAGE_INFO>(desc, 12 + 4 * i).fileCount), c.files[i]);
        }
        if (!c.files.empty() && !c.expand) expect_fresh_package(root + "/Package000", c.files.back());
        if (c.files.size() == 2) expect_fresh_package(root + "/Package001", c.files.back());
        EXPECT_FALSE(path_exists(root + "/" + c.fullAt));
        EXPECT_FALSE(path_exists(package_dir_in_root(root, uint32_t(c.files.size()))));
        EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), c.check);
    }
}

}  // namespace
