// Raw exFAT volumes in service: a manager recording onto the mounted image, and the exFAT fix
// over images whose file-system structures and index copies were damaged, judged by
// fsck.exfat, by an independent reader of the image, by the disk check and by playback.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <cstdio>
#include <string>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_check.h"
#include "diskprep/disk_registry.h"
#include "diskprep/fix_context.h"
#include "platform/fault.h"
#include "dravo/dravo.h"
#include "exfat_image_reader.h"
#include "fat64_fixture.h"
#include "format_fixture.h"
#include "record/recording_fixture.h"
#include "support/ps_stream_gen.h"

using namespace exfat_test;
using diskprep_test::patch_file;

namespace {

bool wait_fix_end(const std::string& disk) {
    for (int i = 0; i < 24000; ++i) {
        if (DRAVO_GetFixProgress(disk.c_str()) == 100 && !fix_job_table().running(disk)) return true;
        ZUL_Sleep(5);
    }
    return false;
}

// Runs the exFAT fix to its end; the job's own verdict from the log.
bool fix_exfat(const TestDrive& drive) {
    bool ok = false;
    EXPECT_EQ(run_exfat_fix(drive, &ok), DRAVO_DISK_DONE);
    return ok;
}

// Damage of the kind a crash or a stray writer leaves: parts of an image overwritten.
enum DAMAGE : unsigned {
    BOOT_SECTOR = 1,     // the main boot sector
    FAT = 2,             // the first sector of the FAT
    ROOT_DIR = 4,        // the root directory's first sector
    INDEX00 = 8,         // Index00.bin's header
    INDEX01 = 16,        // Index01.bin's header
};

const std::string PKG0 = "/" DRAVO_RECORD_ROOT "/Package000";

::testing::AssertionResult damage(const std::string& image, unsigned what) {
    ImageReader r(image);
    if (!r.load()) return ::testing::AssertionFailure() << "image unreadable before the damage: " << r.why();
    const std::string junk(512, '\x5A');
    const std::string bs = r.read(0, 512);
    const uint32_t fatOffset = *reinterpret_cast<const uint32_t*>(bs.data() + 80);
    const uint32_t rootCluster = *reinterpret_cast<const uint32_t*>(bs.data() + 96);
    const uint32_t sectorShift = uint8_t(bs[108]);
    bool ok = true;
    if (what & INDEX00) ok = ok && patch_file(image, r.cluster_byte(r.entries().at(PKG0 + "/" DRAVO_INDEX_FILE).firstCluster) + 8, junk.substr(0, 16));
    if (what & INDEX01) ok = ok && patch_file(image, r.cluster_byte(r.entries().at(PKG0 + "/" DRAVO_INDEX_FILE_BAK).firstCluster) + 8, junk.substr(0, 16));
    if (what & ROOT_DIR) ok = ok && patch_file(image, r.cluster_byte(rootCluster), junk);
    if (what & FAT) ok = ok && patch_file(image, uint64_t(fatOffset) << sectorShift, junk);
    if (what & BOOT_SECTOR) ok = ok && patch_file(image, 0, junk);
    return ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "cannot write the image";
}

class Fat64Fix : public Fat64ImageTest {};

// The fix rebuilds whatever of the file system is damaged and restores a damaged index copy
// from its partner; the contents of record files and of the sound index copy stay as they
// were. With both copies damaged the package cannot be repaired: the tree is rebuilt, but the
// description file is left empty so that the disk checks as half baked.
TEST_F(Fat64Fix, RebuildsTheVolumeAndRestoresAnIndexCopy) {
    struct Case {
        const char* what;
        unsigned damage;
        uint32_t sector;
        bool repaired;
    } cases[] = {
        {"boot sector, FAT and Index00", BOOT_SECTOR | FAT | INDEX00, 512, true},
        {"root directory and Index01, 4096-byte sectors", ROOT_DIR | INDEX01, 4096, true},
        {"nothing damaged", 0, 512, true},
        {"both index copies", BOOT_SECTOR | INDEX00 | INDEX01, 512, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDrive drive;
        SparseImage image(2200);
        ASSERT_TRUE(drive.ok() && image.ok());
        map_raw(drive, image.path(), c.sector);
        ASSERT_TRUE(format(drive));
        // What recording left: a record file's bytes and its file record in both index copies.
        std::string sound, data(64 * 1024, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + 3);
        FILE_IDX_RECORD rec{};
        rec.fileNo = 2;
        rec.fileStatus = 0;
        rec.fileStartTime = 1700000000;
        rec.fileEndTime = 1700000600;
        {
            ImageReader r(image.path());
            ASSERT_TRUE(r.load()) << r.why();
            ASSERT_TRUE(patch_file(image.path(), r.cluster_byte(r.entries().at(PKG0 + "/rxv00002.mp4").firstCluster) + 4096, data));
            for (const char* idx : {DRAVO_INDEX_FILE, DRAVO_INDEX_FILE_BAK})
                ASSERT_TRUE(patch_file(image.path(), r.cluster_byte(r.entries().at(PKG0 + "/" + idx).firstCluster) + file_record_offset(2), diskprep_test::bytes_of(rec)));
        }
        ASSERT_TRUE(damage(image.path(), c.damage));
        std::string report;
        if (c.damage & (BOOT_SECTOR | FAT | ROOT_DIR)) EXPECT_FALSE(image.fsck(&report)) << "the damage is real";

        EXPECT_EQ(fix_exfat(drive), c.repaired);
        EXPECT_TRUE(image.fsck(&report)) << report;
        ImageReader r(image.path());
        ASSERT_TRUE(r.load()) << r.why();
        const auto& e = r.entries();
        ASSERT_TRUE(e.count(PKG0 + "/rxv00005.mp4")) << "every record file is described again";
        EXPECT_TRUE(r.read(r.cluster_byte(e.at(PKG0 + "/rxv00002.mp4").firstCluster) + 4096, data.size()) == data)
            << "record file contents are kept";
        if (!c.repaired) {
            EXPECT_EQ(e.at("/" DRAVO_RECORD_ROOT "/" DRAVO_ALLOC_FILE).length, 0u) << "no description of a package that failed";
            continue;
        }
        expect_complete_tree(r, 6, c.sector);
        const std::string i0 = r.file_bytes(PKG0 + "/" DRAVO_INDEX_FILE, index_file_size(6));
        const std::string i1 = r.file_bytes(PKG0 + "/" DRAVO_INDEX_FILE_BAK, index_file_size(6));
        EXPECT_TRUE(i0 == i1) << "the damaged copy is the sound one again";
        FILE_IDX_RECORD got = diskprep_test::record_at<FILE_IDX_RECORD>(i0, file_record_offset(2));
        EXPECT_EQ(diskprep_test::copy(got.fileEndTime), diskprep_test::copy(rec.fileEndTime)) << "index records are kept";
    }
}

TEST_F(Fat64Fix, RefusesWhatItCannotFix) {
    EXPECT_EQ(DRAVO_FixFormatedDiskByFAT64(nullptr, "x"), DRAVO_DISK_BAD_ARGUMENT);
    EXPECT_EQ(DRAVO_FixFormatedDiskByFAT64("Q:", nullptr), DRAVO_DISK_BAD_ARGUMENT);
    EXPECT_EQ(DRAVO_FixFormatedDiskByFAT64("1:", ""), DRAVO_DISK_BAD_ARGUMENT);
    TestDrive noRaw;
    ASSERT_TRUE(noRaw.ok());
    EXPECT_FALSE(fix_exfat(noRaw)) << "no raw volume behind the letter";

    // A fix while the disk's fix or format runs, or while a manager uses the disk.
    TestDrive drive;
    SparseImage image(1100);
    ASSERT_TRUE(drive.ok() && image.ok());
    map_raw(drive, image.path());
    ASSERT_TRUE(format(drive));
    FAULT_RULE hold;
    hold.op = FAULT_OP_WRITE;
    hold.pathContains = image.path();
    hold.action = FAULT_DELAY;
    hold.delayMs = 300;
    const int held = fault_add_rule(hold);
    ASSERT_EQ(DRAVO_FixFormatedDiskByFAT64(drive.disk().c_str(), drive.disk().c_str()), DRAVO_DISK_DONE);
    for (int i = 0; i < 20000 && fault_fired(held) == 0; ++i) ZUL_Sleep(1);
    EXPECT_EQ(DRAVO_FixFormatedDiskByFAT64(drive.disk().c_str(), drive.disk().c_str()), DRAVO_DISK_FAILED);
    EXPECT_EQ(DRAVO_FormatDiskByFAT64(drive.disk().c_str(), 0, drive.disk().c_str()), DRAVO_DISK_BUSY);
    ASSERT_TRUE(wait_fix_end(drive.disk()));
    EXPECT_FALSE(disk_job_claimed(drive.disk())) << "the claim is given back";
    ASSERT_TRUE(AddPartionInUsing({drive.disk()}));
    EXPECT_EQ(DRAVO_FixFormatedDiskByFAT64(drive.disk().c_str(), drive.disk().c_str()), DRAVO_DISK_IN_USE);
    RemovePartionInUsing({drive.disk()});
}

class Fat64Volume : public rectest::RecordingTest {
protected:
    void SetUp() override {
        RecordingTest::SetUp();
        if (!have_tool("fsck.exfat")) GTEST_SKIP() << "fsck.exfat (exfatprogs) is needed";
    }
    // A manager over the mounted volume, initialized again after a release.
    ::testing::AssertionResult Restart() {
        if (!mgr) return StartFormatted();
        Stop();
        const int rc = mgr->Initialize(&params->p, nullptr, 1, 0, 0);
        if (rc != 1) return ::testing::AssertionFailure() << "Initialize returned " << rc;
        started = true;
        return ::testing::AssertionSuccess();
    }
};

TEST_F(Fat64Volume, ManagerRecordsAndPlaysBackOnTheMountedVolume) {
    if (!can_mount()) GTEST_SKIP() << "mounting needs root, /dev/fuse and mount.exfat-fuse";
    SparseImage image(2200);
    ASSERT_TRUE(drive.ok() && image.ok());
    ASSERT_TRUE(map_raw_image(drive, image.path()));
    ASSERT_TRUE(format_exfat(drive));
    Mount m(image.path(), drive.native_dir(), false);
    if (!m.looped()) GTEST_SKIP() << "no loop device for the image";
    ASSERT_TRUE(m.ok());
    ASSERT_TRUE(Restart());
    psgen::PsStreamGen genA(5), genB(6);
    const DRAVO_HANDLE a = OpenCamera("camA");
    const DRAVO_HANDLE b = OpenCamera("camB");
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    const std::string wantA = RecordGops(a, genA, 12);
    const std::string wantB = RecordGops(b, genB, 8);
    ASSERT_TRUE(mgr->CloseWriteSession(a, 0));
    ASSERT_TRUE(mgr->CloseWriteSession(b, 0));
    ASSERT_TRUE(Restart());
    EXPECT_TRUE(PlayCamera("camA") == wantA) << "camA plays back byte for byte";
    EXPECT_TRUE(PlayCamera("camB") == wantB) << "camB plays back byte for byte";
    Stop();
}

// Recordings survive damage to the boot region, the FAT and one index copy: after the fix
// fsck.exfat accepts the volume, the disk checks as formatted and a manager plays every
// recording back byte for byte and records on.
TEST_F(Fat64Volume, FixKeepsTheRecordingsPlaying) {
    if (!can_mount()) GTEST_SKIP() << "mounting needs root, /dev/fuse and mount.exfat-fuse";
    SparseImage image(2200);
    ASSERT_TRUE(drive.ok() && image.ok());
    ASSERT_TRUE(map_raw_image(drive, image.path()));
    ASSERT_TRUE(format_exfat(drive));
    psgen::PsStreamGen genA(5), genB(6);
    std::string wantA;
    {
        Mount m(image.path(), drive.native_dir(), false);
        if (!m.looped()) GTEST_SKIP() << "no loop device for the image";
        ASSERT_TRUE(m.ok());
        ASSERT_TRUE(Restart());
        const DRAVO_HANDLE a = OpenCamera("camA");
        ASSERT_NE(a, 0u);
        wantA = RecordGops(a, genA, 12);
        ASSERT_TRUE(mgr->CloseWriteSession(a, 0));
        EXPECT_EQ(DRAVO_FixFormatedDiskByFAT64(drive.disk().c_str(), drive.disk().c_str()), DRAVO_DISK_IN_USE)
            << "a disk a manager uses is not fixed";
        Stop();
        EXPECT_EQ(DRAVO_FixFormatedDiskByFAT64(drive.disk().c_str(), drive.disk().c_str()), DRAVO_DISK_IN_USE)
            << "a mounted volume is not rewritten";
    }
    ASSERT_TRUE(damage(image.path(), BOOT_SECTOR | FAT | INDEX00));
    std::string report;
    EXPECT_FALSE(image.fsck(&report));
    ASSERT_TRUE(fix_exfat(drive));
    EXPECT_TRUE(image.fsck(&report)) << report;
    std::printf("fsck.exfat -n after the fix:\n%s", report.c_str());

    Mount m(image.path(), drive.native_dir(), false);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_FORMATTED);
    ASSERT_TRUE(Restart());
    EXPECT_TRUE(PlayCamera("camA") == wantA) << "camA plays back byte for byte after the fix";
    const DRAVO_HANDLE b = OpenCamera("camB");
    ASSERT_NE(b, 0u);
    const std::string wantB = RecordGops(b, genB, 6);
    ASSERT_TRUE(mgr->CloseWriteSession(b, 0));
    ASSERT_TRUE(Restart());
    EXPECT_TRUE(PlayCamera("camB") == wantB) << "the fixed disk records on";
    EXPECT_TRUE(PlayCamera("camA") == wantA);
    Stop();
}

}  // namespace

#endif  // !_WIN32
