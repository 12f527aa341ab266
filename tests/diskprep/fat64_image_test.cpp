// Raw exFAT volumes written over sparse image files: what fsck.exfat says of them, what an
// independent reader finds in them, how the writer fails and cancels, and (with FUSE and
// root) the mounted volume as the engine uses it.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_check.h"
#include "diskprep/exfat_layout.h"
#include "diskprep/fat64.h"
#include "dravo/dravo.h"
#include "exfat_image_reader.h"
#include "fat64_fixture.h"
#include "format_fixture.h"
#include "platform/fault.h"
#include "platform/plat.h"
#include "support/test_drive.h"

using namespace diskprep_test;
using exfat_test::ImageReader;
using namespace exfat_test;

namespace {

class Fat64Image : public Fat64ImageTest {};

TEST_F(Fat64Image, UpCaseFileIsTheTableMkfsWrites) {
    if (!have_tool("mkfs.exfat")) GTEST_SKIP() << "mkfs.exfat is needed";
    SparseImage image(64);
    ASSERT_TRUE(image.ok());
    ASSERT_EQ(std::system(("mkfs.exfat '" + image.path() + "' >/dev/null 2>&1").c_str()), 0);
    ImageReader r(image.path());
    ASSERT_TRUE(r.load()) << r.why();
    const std::string ours = SparseImage::read_text(fat64_data_file("UpCase.dat"));
    ASSERT_EQ(ours.size(), EXFAT_UPCASE_TABLE_BYTES);
    EXPECT_EQ(r.upcase_checksum(), EXFAT_UPCASE_TABLE_CHECKSUM);
    EXPECT_TRUE(r.upcase_table() == ours) << "UpCase.dat differs from the table mkfs.exfat writes";
}

struct FormatCase {
    const char* what;
    uint32_t sector;
    uint64_t mb;
    uint32_t files;
};

TEST_F(Fat64Image, FsckAcceptsWhatTheWriterMakes) {
    const FormatCase cases[] = {
        {"512-byte sectors", 512, 1100, 2},
        {"4096-byte sectors", 4096, 2200, 6},
        {"two packages", 512, 1024836, 4001},
    };
    // The time stamps carry the host's local time: their UTC offset must be the host's.
    const char* oldTz = std::getenv("TZ");
    const std::string savedTz = oldTz ? oldTz : "";
    setenv("TZ", "DRV-05:30", 1);
    tzset();
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.what);
        TestDrive drive;
        SparseImage image(c.mb);
        ASSERT_TRUE(drive.ok() && image.ok());
        map_raw(drive, image.path(), c.sector);
        ASSERT_TRUE(format(drive));
        std::string report;
        EXPECT_TRUE(image.fsck(&report)) << report;
        ImageReader r(image.path());
        ASSERT_TRUE(r.load()) << r.why();
        expect_complete_tree(r, c.files, c.sector);
        EXPECT_EQ(r.entries().at("/" DRAVO_RECORD_ROOT).utcOffset, 0x80 | 22) << "+5:30 in 15-minute steps";
    }
    if (oldTz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(Fat64Image, RefusesWhatItCannotFormat) {
    TestDrive drive;
    SparseImage image(1024 + 100);
    ASSERT_TRUE(drive.ok() && image.ok());
    map_raw(drive, image.path());
    EXPECT_EQ(DRAVO_FormatDiskByFAT64(drive.disk().c_str(), 100, drive.disk().c_str()), DRAVO_DISK_NO_SPACE)
        << "exactly reserve + 1024 MiB";
    EXPECT_EQ(DRAVO_FormatDiskByFAT64(nullptr, 0, "x"), DRAVO_DISK_BAD_ARGUMENT);
    EXPECT_EQ(DRAVO_FormatDiskByFAT64("", 0, ""), DRAVO_DISK_BAD_ARGUMENT);
    EXPECT_EQ(DRAVO_FormatDiskByFAT64("1:", 0, ""), DRAVO_DISK_BAD_ARGUMENT);
    TestDrive noRaw;
    ASSERT_TRUE(noRaw.ok());
    EXPECT_EQ(DRAVO_FormatDiskByFAT64(noRaw.disk().c_str(), 0, noRaw.disk().c_str()), DRAVO_DISK_FAILED)
        << "no raw volume behind the letter";
}

// A hidden data file, put back when the object goes.
class HiddenFile {
public:
    explicit HiddenFile(const std::string& path) : path_(path) { ok_ = std::rename(path.c_str(), (path + ".away").c_str()) == 0; }
    ~HiddenFile() {
        if (ok_) std::rename((path_ + ".away").c_str(), path_.c_str());
    }
    bool ok() const { return ok_; }

private:
    std::string path_;
    bool ok_ = false;
};

TEST_F(Fat64Image, FailuresEndTheJobAsFailed) {
    for (const char* name : {"UpCase.dat", "BootCode.dat"}) {
        SCOPED_TRACE(name);
        TestDrive drive;
        SparseImage image(1100);
        ASSERT_TRUE(drive.ok() && image.ok());
        map_raw(drive, image.path());
        HiddenFile hidden(fat64_data_file(name));
        ASSERT_TRUE(hidden.ok());
        EXPECT_FALSE(format(drive));
        struct stat st;
        ASSERT_EQ(stat(image.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_blocks, 0) << "nothing written without the data file";
    }
    // A failed write anywhere (boot region, FAT, bitmap, directories, index files).
    for (uint32_t skip : {0u, 1u, 3u, 5u, 8u, 12u}) {
        SCOPED_TRACE("write " + std::to_string(skip));
        TestDrive drive;
        SparseImage image(1100);
        ASSERT_TRUE(drive.ok() && image.ok());
        map_raw(drive, image.path());
        FAULT_RULE rule;
        rule.op = FAULT_OP_WRITE;
        rule.pathContains = image.path();
        rule.skip = skip;
        const int id = fault_add_rule(rule);
        EXPECT_FALSE(format(drive));
        EXPECT_EQ(fault_fired(id), 1u);
        fault_reset();
    }
}

TEST_F(Fat64Image, CancelDuringTheEntriesLeavesASoundVolume) {
    TestDrive drive;
    SparseImage image(1024836);
    ASSERT_TRUE(drive.ok() && image.ok());
    map_raw(drive, image.path());
    LogCapture log(2);
    ASSERT_EQ(DRAVO_FormatDiskByFAT64(drive.disk().c_str(), 0, drive.disk().c_str()), DRAVO_DISK_DONE);
    // The writer looks at the cancel flag only while it writes entry sets.
    EXPECT_EQ(DRAVO_CancelFormatDisk(drive.disk().c_str()), DRAVO_DISK_DONE);
    EXPECT_EQ(DRAVO_GetFormatProgress(drive.disk().c_str()), 0);
    EXPECT_TRUE(log.contains("FormatFat64FS Failed"));
    std::string report;
    EXPECT_TRUE(image.fsck(&report)) << report;
    ImageReader r(image.path());
    ASSERT_TRUE(r.load()) << r.why();
    EXPECT_TRUE(r.entries().count("/" DRAVO_RECORD_ROOT "/Package000"));
    EXPECT_FALSE(r.entries().count("/" DRAVO_RECORD_ROOT "/" DRAVO_ALLOC_FILE)) << "a cancelled tree is not described";
    EXPECT_FALSE(r.entries().count("/" DRAVO_RECORD_ROOT "/Package001/rxv00000.mp4"));
}

TEST_F(Fat64Image, MountedVolumeHoldsTheTreeAndChecksFormatted) {
    if (!can_mount()) GTEST_SKIP() << "mounting needs root, /dev/fuse and mount.exfat-fuse";
    TestDrive drive;
    SparseImage image(2200);
    ASSERT_TRUE(drive.ok() && image.ok());
    map_raw(drive, image.path());
    ASSERT_TRUE(format(drive));
    {
        Mount m(image.path(), drive.native_dir(), true);
        if (!m.looped()) GTEST_SKIP() << "no loop device for the image";
        ASSERT_TRUE(m.ok());
        EXPECT_EQ(DRAVO_FormatDiskByFAT64(drive.disk().c_str(), 0, drive.disk().c_str()), DRAVO_DISK_IN_USE)
            << "a mounted volume is not written";
        const std::string pkg = drive.native_dir() + "/" DRAVO_RECORD_ROOT "/Package000";
        struct stat st;
        ASSERT_EQ(stat((pkg + "/rxv00005.mp4").c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_size), REC_FILE_SIZE);
        ASSERT_EQ(stat((pkg + "/" DRAVO_INDEX_FILE_BAK).c_str(), &st), 0);
        EXPECT_EQ(uint64_t(st.st_size), index_file_size(6));
        EXPECT_NE(stat((pkg + "/rxv00006.mp4").c_str(), &st), 0);
        uint32_t count = 0;
        EXPECT_TRUE(VerifyPackIdx(pkg + "/" DRAVO_INDEX_FILE, &count));
        EXPECT_EQ(count, 6u);
    }
    Mount rw(image.path(), drive.native_dir(), false);
    ASSERT_TRUE(rw.ok());
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 2);
}

}  // namespace

#endif  // !_WIN32
