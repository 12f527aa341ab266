// Conversion of the older layout: what it converts, what it leaves alone, and a second run
// after an interrupted one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_registry.h"
#include "diskprep/legacy_layout.h"
#include "dravo/dravo.h"
#include "format_fixture.h"
#include "platform/fault.h"
#include "platform/plat.h"
#include "support/test_drive.h"
#include "util/path_util.h"

using namespace diskprep_test;

namespace {

class Convert42 : public DiskPrepTest {};

std::string legacy_name(uint32_t j) {
    char name[32];
    std::snprintf(name, sizeof(name), "Rec%05u.mp4", j);
    return name;
}

// The segment block of file j of package p: recognisable bytes.
std::string segment_block(uint32_t p, uint32_t j) {
    std::string b(0x5000, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = char((i * 7 + p * 13 + j * 31) & 0xFF);
    return b;
}

FILE_IDX_RECORD_42 legacy_record(uint32_t p, uint32_t j) {
    FILE_IDX_RECORD_42 r;
    std::memset(&r, 0, sizeof(r));
    r.fileNo = j;
    r.cameraNo = uint16_t(12 + p);
    r.segRecNums = uint16_t(3 + j);
    r.fileStartTime = 1600000000 + j;
    r.fileEndTime = 1600000100 + j;
    r.fileStatus = STATUS_LOCK;
    r.reserved1 = 0;
    r.lockedSegNums = 2;
    std::memset(r.unused, 0x77, sizeof(r.unused));
    r.recReserved1 = 0xA1A2A3A4;
    r.recReserved2 = 0xB1B2B3B4;
    return r;
}

// Packages of the older layout under _NVR_DIR_, files record files each (full size, so that
// the converted disk checks as formatted).
bool make_legacy_disk(const TestDrive& drive, const std::vector<uint32_t>& numbers, uint32_t files) {
    const std::string root = drive.path("_NVR_DIR_");
    if (!make_dir(root)) return false;
    for (uint32_t p : numbers) {
        const std::string dir = package_dir_in_root(root, p);
        if (!make_dir(dir)) return false;
        FILE_IDX_HEADER h;
        init_file_idx_header(&h, files);
        std::string index = bytes_of(h);
        for (uint32_t j = 0; j < files; ++j) index += bytes_of(legacy_record(p, j));
        for (uint32_t j = 0; j < files; ++j) index += segment_block(p, j);
        for (bool backup : {false, true})
            if (!write_whole_file(index_file_path(dir, backup), index)) return false;
        for (uint32_t j = 0; j < files; ++j)
            if (!plat_create_presized_file((dir + "/" + legacy_name(j)).c_str(), REC_FILE_SIZE)) return false;
    }
    return true;
}

// Checks package p of the converted disk against what make_legacy_disk wrote.
void expect_converted(const TestDrive& drive, uint32_t p, uint32_t files) {
    SCOPED_TRACE("Package" + std::to_string(p));
    const std::string dir = package_dir(drive.disk(), p);
    for (bool backup : {false, true}) {
        const std::string index = read_whole_file(index_file_path(dir, backup));
        ASSERT_EQ(index.size(), index_file_size(files));
        for (uint32_t j = 0; j < files; ++j) {
            const FILE_IDX_RECORD r = record_at<FILE_IDX_RECORD>(index, file_record_offset(j));
            const FILE_IDX_RECORD_42 o = legacy_record(p, j);
            EXPECT_EQ(std::string(r.cameraId), std::to_string(12 + p));
            EXPECT_EQ(copy(r.fileNo), j);
            EXPECT_EQ(copy(r.segRecNums), copy(o.segRecNums));
            EXPECT_EQ(copy(r.fileStartTime), copy(o.fileStartTime));
            EXPECT_EQ(copy(r.fileEndTime), copy(o.fileEndTime));
            EXPECT_EQ(copy(r.fileStatus), STATUS_LOCK);
            EXPECT_EQ(copy(r.lockedSegNums), 2u);
            EXPECT_EQ(copy(r.sessionType), 0u);
            EXPECT_EQ(copy(r.fileInitMark), 0u);
            EXPECT_EQ(copy(r.recReserved1), 0xA1A2A3A4u);
            EXPECT_EQ(copy(r.recReserved2), 0xB1B2B3B4u);
            EXPECT_TRUE(index.substr(segment_block_offset(files, j), 0x5000) == segment_block(p, j));
            EXPECT_TRUE(path_exists(record_file_path(dir, j)));
            EXPECT_FALSE(path_exists(dir + "/" + legacy_name(j)));
        }
        FILE_IDX_HEADER h;
        init_file_idx_header(&h, files);
        EXPECT_EQ(index.substr(0, 0x500), bytes_of(h)) << "header unchanged";
    }
    EXPECT_FALSE(path_exists(dir + "/TmpIndex00.bin"));
    EXPECT_FALSE(path_exists(dir + "/TmpIndex01.bin"));
}

TEST_F(Convert42, ConvertsEveryPackageFoundByItsNumber) {
    struct Case {
        std::vector<uint32_t> packages;
        int check;  // a gap leaves a package the description counts but the disk lacks
    };
    for (const Case& c : {Case{{0, 1}, DRAVO_CHECK_FORMATTED}, Case{{0, 1, 3}, DRAVO_CHECK_HALF_BAKED}}) {
        SCOPED_TRACE(c.packages.size());
        TestDrive drive;
        ASSERT_TRUE(drive.ok());
        ASSERT_TRUE(make_legacy_disk(drive, c.packages, 1));
        ASSERT_TRUE(make_dir(drive.path("_NVR_DIR_/Package999")));  // not a package number
        ASSERT_TRUE(make_dir(drive.path("_NVR_DIR_/PackageLog")));
        ASSERT_TRUE(make_dir(drive.path("_NVR_DIR_/Package")));
        const int64_t before = ZUL_Time();
        ASSERT_EQ(DRAVO_Convert42IndexAndDir(drive.disk().c_str()), 1);
        EXPECT_FALSE(path_exists(drive.path("_NVR_DIR_")));
        for (uint32_t p : c.packages) expect_converted(drive, p, 1);
        const std::string desc = read_whole_file(drive.path("KELDA_RECORD_FILE/AllocFiles.des"));
        ASSERT_EQ(desc.size(), 12 + 4 * c.packages.size());
        EXPECT_EQ(copy(record_at<ALLOC_HEADER>(desc, 0).uPackageCount), c.packages.back() + 1);
        EXPECT_GE(copy(record_at<ALLOC_HEADER>(desc, 0).formatTime), before);
        for (size_t i = 0; i < c.packages.size(); ++i) {
            EXPECT_EQ(copy(record_at<PACKAGE_INFO>(desc, 12 + 4 * i).packageNo), c.packages[i]);
            EXPECT_EQ(copy(record_at<PACKAGE_INFO>(desc, 12 + 4 * i).fileCount), 1u);
        }
        EXPECT_FALSE(path_exists(drive.path("KELDA_RECORD_FILE/TmpAllocFiles.des")));
        EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), c.check);
    }
}

// Each step of a conversion cut short: the disk is left between the layouts, and a second run
// finishes it with the same result as an uninterrupted one.
TEST_F(Convert42, SecondRunFinishesAnInterruptedConversion) {
    struct Cut {
        const char* what;
        FAULT_OP op;
        const char* path;
    };
    const Cut cuts[] = {
        {"second package's first copy", FAULT_OP_RENAME, "Package001/TmpIndex00.bin"},
        {"second package's second copy", FAULT_OP_RENAME, "Package001/TmpIndex01.bin"},
        {"a record file of the second package", FAULT_OP_RENAME, "Package001/Rec00001.mp4"},
        {"writing a converted copy", FAULT_OP_WRITE, "Package001/TmpIndex01.bin"},
        {"the description", FAULT_OP_RENAME, "TmpAllocFiles.des"},
        {"the final rename", FAULT_OP_RENAME, "/KELDA_RECORD_FILE"},
    };
    for (const Cut& c : cuts) {
        SCOPED_TRACE(c.what);
        TestDrive drive;
        ASSERT_TRUE(drive.ok());
        ASSERT_TRUE(make_legacy_disk(drive, {0, 1}, 2));
        FAULT_RULE rule;
        rule.op = c.op;
        rule.pathContains = c.path;
        const int id = fault_add_rule(rule);
        EXPECT_EQ(DRAVO_Convert42IndexAndDir(drive.disk().c_str()), 0);
        EXPECT_EQ(fault_fired(id), 1u);
        fault_reset();
        EXPECT_TRUE(path_exists(drive.path("_NVR_DIR_")));
        EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_UNFORMATTED);

        ASSERT_EQ(DRAVO_Convert42IndexAndDir(drive.disk().c_str()), 1);
        expect_converted(drive, 0, 2);
        expect_converted(drive, 1, 2);
        EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_FORMATTED);
        // A converted disk has nothing left to convert.
        EXPECT_EQ(DRAVO_Convert42IndexAndDir(drive.disk().c_str()), 0);
    }
}

TEST_F(Convert42, RefusesWithoutTouchingTheDisk) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    EXPECT_EQ(DRAVO_Convert42IndexAndDir(nullptr), 3);
    EXPECT_EQ(DRAVO_Convert42IndexAndDir(""), 3);
    EXPECT_EQ(DRAVO_Convert42IndexAndDir("7:"), 3);
    EXPECT_EQ(DRAVO_Convert42IndexAndDir(drive.disk().c_str()), 0) << "no legacy directory";
    ASSERT_TRUE(make_dir(drive.path("_NVR_DIR_")));
    ASSERT_TRUE(make_dir(drive.path("_NVR_DIR_/Package999")));
    EXPECT_EQ(DRAVO_Convert42IndexAndDir(drive.disk().c_str()), 0) << "no package below 999";
    EXPECT_FALSE(path_exists(drive.path("KELDA_RECORD_FILE")));
    ASSERT_TRUE(remove_dir_recursive(drive.path("_NVR_DIR_")));

    ASSERT_TRUE(make_legacy_disk(drive, {0}, 1));
    const std::string index = read_whole_file(drive.path("_NVR_DIR_/Package000/Index00.bin"));
    ASSERT_TRUE(AddPartionInUsing({drive.disk()}));
    EXPECT_EQ(DRAVO_Convert42IndexAndDir(drive.disk().c_str()), 13);
    RemovePartionInUsing({drive.disk()});
    ASSERT_EQ(claim_disk_job(drive.disk()), 1);
    EXPECT_EQ(DRAVO_Convert42IndexAndDir(drive.disk().c_str()), 5) << "a format or fix holds the disk";
    release_disk_job(drive.disk());
    ASSERT_TRUE(make_dir(drive.path("KELDA_RECORD_FILE")));
    EXPECT_EQ(DRAVO_Convert42IndexAndDir(drive.disk().c_str()), 0) << "a current record directory is there already";
    EXPECT_EQ(read_whole_file(drive.path("_NVR_DIR_/Package000/Index00.bin")), index);
    EXPECT_TRUE(path_exists(drive.path("_NVR_DIR_/Package000/Rec00000.mp4")));
}

}  // namespace
