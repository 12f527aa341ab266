// Classifying disks, the verification steps, the formatted-space queries and the file-system
// test.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_check.h"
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

class DiskCheck : public DiskPrepTest {};

struct Damage {
    const char* what;
    std::function<bool(const std::string& root)> apply;  // root: the record directory
    int expected;
};

std::string idx0(const std::string& root) { return root + "/Package000/Index00.bin"; }
std::string idx1(const std::string& root) { return root + "/Package000/Index01.bin"; }
std::string rec(const std::string& root, int j) { return record_file_path(root + "/Package000", uint32_t(j)); }
std::string desc(const std::string& root) { return root + "/AllocFiles.des"; }

TEST_F(DiskCheck, ClassifiesDamagedLayouts) {
    const Damage cases[] = {
        {"intact", [](const std::string&) { return true; }, 2},
        {"description missing", [](const std::string& r) { return ZUL_DeleteFile(desc(r).c_str()) == 0; }, 1},
        {"description shorter than its header",
         [](const std::string& r) { return write_whole_file(desc(r), std::string(8, '\1')); }, 1},
        {"description one byte too long", [](const std::string& r) { return resize_file(desc(r), 17); }, 1},
        {"101 packages",
         [](const std::string& r) {
             return write_whole_file(desc(r), bytes_of(ALLOC_HEADER{101, 0}) + std::string(4 * 101, '\0'));
         },
         1},
        {"no packages", [](const std::string& r) { return write_whole_file(desc(r), bytes_of(ALLOC_HEADER{0, 0})); }, 1},
        {"package directory missing", [](const std::string& r) { return remove_dir_recursive(r + "/Package000"); }, 1},
        {"bad CRC in Index00 only", [](const std::string& r) { return patch_file(idx0(r), 0x100, "x"); }, 1},
        {"bad CRC in Index01 only", [](const std::string& r) { return patch_file(idx1(r), 0x200, "x"); }, 1},
        {"Index01 one byte short", [](const std::string& r) { return resize_file(idx1(r), 0x500 + 5 * 0x5060 - 1); }, 1},
        {"copies disagree on the file count",
         [](const std::string& r) {
             FILE_IDX_HEADER h;
             init_file_idx_header(&h, 4);
             return patch_file(idx1(r), 0, bytes_of(h)) && resize_file(idx1(r), 0x500 + 4 * 0x5060);
         },
         1},
        {"record file missing", [](const std::string& r) { return ZUL_DeleteFile(rec(r, 3).c_str()) == 0; }, 1},
        {"record file short", [](const std::string& r) { return resize_file(rec(r, 4), 268435456 - 4096); }, 1},
        {"record file too long", [](const std::string& r) { return resize_file(rec(r, 0), 268435456 + 1); }, 1},
        {"extra files beside the package are ignored",
         [](const std::string& r) { return write_whole_file(r + "/Package000/rxv00009.mp4", "x"); }, 2},
        {"probe file missing is made again",
         [](const std::string& r) { return ZUL_DeleteFile((r + "/AccessTest").c_str()) == 0; }, 2},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.what);
        TestDrive drive;
        ASSERT_TRUE(drive.ok());
        ASSERT_TRUE(format_drive(drive, 1280));  // one package of 5 files
        ASSERT_TRUE(c.apply(drive.path("KELDA_RECORD_FILE")));
        EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), c.expected);
    }
}

TEST_F(DiskCheck, UnformattedAndInvalidTexts) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 0);
    ASSERT_TRUE(write_whole_file(drive.path("other.txt"), "x"));
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 0);
    EXPECT_EQ(DRAVO_CheckDisk(""), 0);
    EXPECT_EQ(DRAVO_CheckDisk(nullptr), 3);
    ASSERT_TRUE(make_dir_recursive(drive.path("KELDA_RECORD_FILE")));
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 1) << "a tree without its description is half made";
}

TEST_F(DiskCheck, ReadOnlyRecordFileIsMadeWritableAgain) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(format_drive(drive, 1280));
    const std::string file = drive.path("KELDA_RECORD_FILE/Package000/rxv00002.mp4");
    ASSERT_TRUE(plat_set_file_attributes(file.c_str(), PLAT_ATTR_READONLY));
    uint32_t attr = 0;
    ASSERT_TRUE(plat_get_file_attributes(file.c_str(), &attr));
    ASSERT_NE(attr & PLAT_ATTR_READONLY, 0u);

    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 2);
    ASSERT_TRUE(plat_get_file_attributes(file.c_str(), &attr));
    EXPECT_EQ(attr, uint32_t(PLAT_ATTR_ARCHIVE));
    EXPECT_TRUE(patch_file(file, 0, "writable"));
}

TEST_F(DiskCheck, ProbeIsTriedTwiceOnAVolumeThatNeedsNoRepair) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(format_drive(drive, 1280));
    fault_set_fs_name(drive.disk(), "NTFS");
    FAULT_RULE rule;
    rule.op = FAULT_OP_WRITE;
    rule.pathContains = "AccessTest";
    rule.times = 1;
    const int once = fault_add_rule(rule);
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 2) << "the second probe succeeds";
    EXPECT_EQ(fault_fired(once), 1u);

    rule.times = 0;
    const int always = fault_add_rule(rule);
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 1);
    EXPECT_EQ(fault_fired(always), 2u);
    EXPECT_EQ(CheckWriteTestFile(drive.path("KELDA_RECORD_FILE/AccessTest")), -1);
    FAULT_RULE open;
    open.op = FAULT_OP_OPEN;
    open.pathContains = "AccessTest";
    open.times = 0;
    fault_add_rule(open);
    EXPECT_EQ(CheckWriteTestFile(drive.path("KELDA_RECORD_FILE/AccessTest")), -2);
}

TEST_F(DiskCheck, VerifyPackIdxReportsTheFileCount) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(format_drive(drive, 2048));
    const std::string dir = drive.path("KELDA_RECORD_FILE/Package000");
    uint32_t count = 99;
    EXPECT_TRUE(VerifyPackIdx(index_file_path(dir, true), &count));
    EXPECT_EQ(count, 8u);
    EXPECT_FALSE(VerifyPackIdx(dir + "/Index02.bin", &count));
    EXPECT_EQ(count, 0u);

    const RECORD_FILE_SET files = CollectRecordFiles(dir);
    ASSERT_EQ(files.size(), 8u);
    EXPECT_EQ(files.begin()->first, "rxv00000.mp4");
    EXPECT_EQ(files.begin()->second, uint32_t(PLAT_ATTR_ARCHIVE));
}

// A description made by hand: 2 packages of 4000 files, no format job of this process.
TEST_F(DiskCheck, FormattedSpaceComesFromTheDescription) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    std::string disk = drive.disk();
    disk[0] = char(std::tolower(disk[0]));  // a text that no format job has used
    {
        ZUL_Guard guard(&format_ctx_lock());
        ASSERT_EQ(find_format_ctx(disk, false), nullptr);
    }
    ASSERT_TRUE(make_dir_recursive(drive.path("KELDA_RECORD_FILE")));
    const std::string path = drive.path("KELDA_RECORD_FILE/AllocFiles.des");
    const std::string two =
        bytes_of(ALLOC_HEADER{2, 7}) + bytes_of(PACKAGE_INFO{0, 4000}) + bytes_of(PACKAGE_INFO{1, 4000});
    ASSERT_TRUE(write_whole_file(path, two));
    EXPECT_EQ(DRAVO_GetFormatedSpace(disk.c_str()), 2000u);
    EXPECT_DOUBLE_EQ(DRAVO_GetFormatSpaceEx(disk.c_str()), 2000.0);
    EXPECT_EQ(CalculateFormatedSpace(disk.c_str()), 2048000u);

    // The header promises more records than the file holds: the ones present count.
    ASSERT_TRUE(write_whole_file(path, bytes_of(ALLOC_HEADER{3, 7}) + two.substr(12) + "\x01"));
    EXPECT_EQ(CalculateFormatedSpace(disk.c_str()), 2048000u);
    // Not a multiple of 1024 MB.
    ASSERT_TRUE(write_whole_file(path, bytes_of(ALLOC_HEADER{1, 7}) + bytes_of(PACKAGE_INFO{0, 6})));
    EXPECT_EQ(DRAVO_GetFormatedSpace(disk.c_str()), 1u);
    EXPECT_DOUBLE_EQ(DRAVO_GetFormatSpaceEx(disk.c_str()), 1.5);

    ASSERT_TRUE(write_whole_file(path, "short"));
    EXPECT_EQ(CalculateFormatedSpace(disk.c_str()), 0u);
    ASSERT_EQ(ZUL_DeleteFile(path.c_str()), 0);
    EXPECT_EQ(CalculateFormatedSpace(disk.c_str()), 0u);

    EXPECT_EQ(DRAVO_GetFormatedSpace(nullptr), 3u);
    EXPECT_DOUBLE_EQ(DRAVO_GetFormatSpaceEx(nullptr), 3.0);
}

TEST_F(DiskCheck, FileSystemNameIsComparedIgnoringCase) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    fault_set_fs_name(drive.disk(), "exFAT");
    EXPECT_EQ(DRAVO_CheckFilesystem(drive.disk().c_str(), "EXFAT"), 1);
    EXPECT_EQ(DRAVO_CheckFilesystem(drive.disk().c_str(), "exfat"), 1);
    EXPECT_EQ(DRAVO_CheckFilesystem(drive.disk().c_str(), "NTFS"), 0);
    EXPECT_EQ(DRAVO_CheckFilesystem(drive.disk().c_str(), "exFA"), 0);
    EXPECT_EQ(DRAVO_CheckFilesystem(nullptr, "NTFS"), 0);
    EXPECT_EQ(DRAVO_CheckFilesystem(drive.disk().c_str(), nullptr), 0);
#if !defined(_WIN32)
    EXPECT_EQ(DRAVO_CheckFilesystem("J:", "NTFS"), 0) << "an unmapped drive has no file system";
#endif
}

TEST_F(DiskCheck, Ext2EntryPointsAreUnsupported) {
    EXPECT_EQ(DRAVO_FormatDiskByEXT2("D:", 0, "/mnt/d"), 14);
    EXPECT_EQ(DRAVO_FormatDiskByEXT2(nullptr, 0, "/mnt/d"), 3);
    EXPECT_EQ(DRAVO_FormatDiskByEXT2("D:", 0, nullptr), 3);
    EXPECT_EQ(DRAVO_FixFormatedDiskByEXT2("D:", "/mnt/d"), 14);
    EXPECT_EQ(DRAVO_FixFormatedDiskByEXT2(nullptr, "/mnt/d"), 3);
    EXPECT_EQ(DRAVO_FixFormatedDiskByEXT2("D:", nullptr), 3);
}

}  // namespace
