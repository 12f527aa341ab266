// Repair and conversion judged through a manager: cameras record, the disk is damaged (or
// turned into the older layout), the fix (or the conversion) runs, and a manager initialized
// afterwards plays back every recording that was consistent, byte for byte, and records on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_registry.h"
#include "diskprep/fix_context.h"
#include "diskprep/format_fixture.h"
#include "diskprep/legacy_layout.h"
#include "platform/fault.h"
#include "platform/plat.h"
#include "record/recording_fixture.h"
#include "support/ps_stream_gen.h"
#include "support/test_drive.h"
#include "util/path_util.h"

using rectest::T0;

namespace {

class RepairRoundTrip : public rectest::RecordingTest {
protected:
    ::testing::AssertionResult Restart() {
        Stop();
        const int rc = mgr->Initialize(&params->p, nullptr, 1, 0, 0);
        if (rc != 1) return ::testing::AssertionFailure() << "Initialize returned " << rc;
        started = true;
        return ::testing::AssertionSuccess();
    }

    std::string Root() const { return drive.path("KELDA_RECORD_FILE"); }
};

bool wait_fix_end(const std::string& disk) {
    for (int i = 0; i < 24000; ++i) {
        if (DRAVO_GetFixProgress(disk.c_str()) == 100 && !fix_job_table().running(disk)) return true;
        ZUL_Sleep(5);
    }
    return false;
}

bool tear_header(const std::string& index) {
    const uint64_t seq = 41;
    return diskprep_test::patch_file(index, 0, std::string(reinterpret_cast<const char*>(&seq), sizeof(seq)));
}

// A torn index copy and a lost record file: the fix returns the disk to service, the camera
// whose file was whole plays back all of it, the one whose file was lost records again.
TEST_F(RepairRoundTrip, FixReturnsADiskWithATornCopyToService) {
    for (const bool tornBackup : {false, true}) {
        SCOPED_TRACE(tornBackup ? "Index01 torn" : "Index00 torn");
        if (mgr) {
            TearDown();
            SetUp();
        }
        ASSERT_TRUE(Start());
        psgen::PsStreamGen genA(5), genB(6);
        const DRAVO_HANDLE a = OpenCamera("camA");
        const DRAVO_HANDLE b = OpenCamera("camB");
        ASSERT_NE(a, 0u);
        ASSERT_NE(b, 0u);
        std::string wantA = RecordGops(a, genA, 10);
        RecordGops(b, genB, 10);
        const uint32_t fileA = CurrentFileNo(a), fileB = CurrentFileNo(b);
        ASSERT_NE(fileA, fileB);
        ASSERT_TRUE(mgr->CloseWriteSession(a, 0));
        ASSERT_TRUE(mgr->CloseWriteSession(b, 0));
        Stop();

        ASSERT_EQ(ZUL_DeleteFile(record_file_path(Package(), fileB).c_str()), 0);
        EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_HALF_BAKED);
        EXPECT_NE(mgr->Initialize(&params->p, nullptr, 1, 0, 0), 1) << "a lost record file needs the fix";
        // Torn after that refusal: Initialize would restore a torn copy itself, the fix must do it here.
        ASSERT_TRUE(tear_header(index_file_path(Package(), tornBackup)));

        // The fix is held inside its index restore while a manager tries to take the disk.
        FAULT_RULE hold;
        hold.op = FAULT_OP_RENAME;
        hold.pathContains = "TmpIndex";
        hold.action = FAULT_DELAY;
        hold.delayMs = 300;
        const int held = fault_add_rule(hold);
        ASSERT_EQ(DRAVO_FixFormatedDiskByNTFS(drive.disk().c_str(), drive.disk().c_str()), 1);
        for (int i = 0; i < 20000 && fault_fired(held) == 0; ++i) ZUL_Sleep(1);
        EXPECT_EQ(mgr->Initialize(&params->p, nullptr, 1, 0, 0), DRAVO_E_STORAGE_ERROR);
        EXPECT_EQ(PartionInUsing(drive.disk().c_str()), 0) << "the refused manager registered nothing";
        ASSERT_TRUE(wait_fix_end(drive.disk()));
        ASSERT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_FORMATTED);

        ASSERT_TRUE(Restart());
        EXPECT_TRUE(PlayCamera("camA") == wantA) << "camA: the whole file plays back";
        EXPECT_TRUE(PlayCamera("camB").empty()) << "camB: its lost file is described as unused, not played as zeros";
        const DRAVO_HANDLE b2 = OpenCamera("camB");
        ASSERT_NE(b2, 0u);
        psgen::PsStreamGen genB2(7);
        const std::string wantB = RecordGops(b2, genB2, 5);
        ASSERT_TRUE(mgr->CloseWriteSession(b2, 0));
        ASSERT_TRUE(Restart());
        EXPECT_TRUE(PlayCamera("camB") == wantB);
        EXPECT_TRUE(PlayCamera("camA") == wantA);
    }
}

// The older layout of a recorded package: 32-byte file records (camera number instead of the
// id text), record files named Rec%05d.mp4, and the directory _NVR_DIR_.
bool make_legacy_package(const std::string& dir) {
    for (bool backup : {false, true}) {
        const std::string path = index_file_path(dir, backup);
        const std::string cur = read_whole_file(path);
        if (cur.size() < sizeof(FILE_IDX_HEADER)) return false;
        FILE_IDX_HEADER h;
        std::memcpy(&h, cur.data(), sizeof(h));
        std::string legacy = cur.substr(0, sizeof(h));
        for (uint32_t j = 0; j < h.avFiles; ++j) {
            FILE_IDX_RECORD r;
            std::memcpy(&r, cur.data() + file_record_offset(j), sizeof(r));
            FILE_IDX_RECORD_42 o;
            std::memset(&o, 0, sizeof(o));
            o.fileNo = r.fileNo;
            o.cameraNo = uint16_t(std::atoi(r.cameraId));
            o.segRecNums = r.segRecNums;
            o.fileStartTime = r.fileStartTime;
            o.fileEndTime = r.fileEndTime;
            o.fileStatus = r.fileStatus;
            o.lockedSegNums = r.lockedSegNums;
            o.unused[0] = 0x5A;  // dropped by the conversion
            legacy.append(reinterpret_cast<const char*>(&o), sizeof(o));
        }
        legacy += cur.substr(segment_block_offset(h.avFiles, 0));
        if (!write_whole_file(path, legacy)) return false;
        for (uint32_t j = 0; j < h.avFiles && !backup; ++j) {
            char name[32];
            std::snprintf(name, sizeof(name), "/Rec%05u.mp4", j);
            if (ZUL_RenameFile(record_file_path(dir, j).c_str(), (dir + name).c_str()) != 0) return false;
        }
    }
    return true;
}

// A legacy disk of two packages, camera number 12 recorded in the first, is converted; the
// recording plays back, and the camera records on.
TEST_F(RepairRoundTrip, ConvertedLegacyDiskPlaysBackAndRecordsOn) {
    ASSERT_TRUE(Start());
    psgen::PsStreamGen gen(12);
    const DRAVO_HANDLE h = OpenCamera("12");
    ASSERT_NE(h, 0u);
    const std::string before = RecordGops(h, gen, 12);
    const uint32_t file = CurrentFileNo(h);
    ASSERT_TRUE(mgr->CloseWriteSession(h, 0));
    Stop();

    // A second package of 2 files, made the way a format makes one.
    const std::string p1 = package_dir_in_root(Root(), 1);
    ASSERT_TRUE(make_dir(p1));
    FILE_IDX_HEADER hdr;
    init_file_idx_header(&hdr, 2);
    std::string index = diskprep_test::bytes_of(hdr);
    for (uint32_t j = 0; j < 2; ++j) {
        FILE_IDX_RECORD r;
        std::memset(&r, 0, sizeof(r));
        r.fileNo = j;
        r.fileStatus = FILE_STATUS_UNUSED;
        index += diskprep_test::bytes_of(r);
    }
    index += std::string(2 * 0x5000, '\0');
    ASSERT_TRUE(write_whole_file(index_file_path(p1, false), index));
    ASSERT_TRUE(write_whole_file(index_file_path(p1, true), index));
    for (uint32_t j = 0; j < 2; ++j) ASSERT_TRUE(plat_create_presized_file(record_file_path(p1, j).c_str(), REC_FILE_SIZE));

    const std::string segments = read_whole_file(index_file_path(Package(), false)).substr(segment_block_offset(8, 0));
    ASSERT_TRUE(make_legacy_package(Package()));
    ASSERT_TRUE(make_legacy_package(p1));
    ASSERT_EQ(ZUL_DeleteFile((Root() + "/AllocFiles.des").c_str()), 0);
    ASSERT_TRUE(make_dir(Root() + "/Package999"));  // not a package number of the older layout
    ASSERT_TRUE(make_dir(Root() + "/PackageOld"));
    const std::string legacy = drive.path("_NVR_DIR_");
    ASSERT_EQ(ZUL_RenameFile(Root().c_str(), legacy.c_str()), 0);
    ASSERT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_UNFORMATTED);

    ASSERT_EQ(DRAVO_Convert42IndexAndDir(drive.disk().c_str()), 1);
    EXPECT_FALSE(path_exists(legacy));
    ASSERT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_FORMATTED);
    const std::string converted = read_whole_file(index_file_path(Package(), true));
    EXPECT_TRUE(converted.substr(segment_block_offset(8, 0)) == segments) << "segment records unchanged";
    FILE_IDX_RECORD r = diskprep_test::record_at<FILE_IDX_RECORD>(converted, file_record_offset(file));
    EXPECT_STREQ(r.cameraId, "12");
    EXPECT_EQ(diskprep_test::copy(r.recReserved1), 0u);
    for (uint32_t j = 0; j < 2; ++j) EXPECT_TRUE(path_exists(record_file_path(p1, j)));
    EXPECT_FALSE(path_exists(Package() + "/Rec00000.mp4"));
    const std::string desc = read_whole_file(Root() + "/AllocFiles.des");
    ASSERT_EQ(desc.size(), 20u);
    EXPECT_EQ(diskprep_test::copy(diskprep_test::record_at<PACKAGE_INFO>(desc, 12).fileCount), 8u);
    EXPECT_EQ(diskprep_test::copy(diskprep_test::record_at<PACKAGE_INFO>(desc, 16).fileCount), 2u);

    ASSERT_TRUE(Restart());
    EXPECT_TRUE(PlayCamera("12") == before) << "the recording of the older layout plays back";
    const DRAVO_HANDLE h2 = OpenCamera("12");
    ASSERT_NE(h2, 0u);
    const std::string after = RecordGops(h2, gen, 6);
    ASSERT_TRUE(mgr->CloseWriteSession(h2, 0));
    ASSERT_TRUE(Restart());
    EXPECT_TRUE(PlayCamera("12") == before + after);
}

}  // namespace
