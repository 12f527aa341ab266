// The exFAT writer never destroys what it finds: a grown volume keeps the layout its
// recordings are in, a volume of another kind is refused untouched, and a mounted volume is
// recognised however the raw volume is named (a hard link to its image, another loop device).
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <unistd.h>

#include <cstdio>
#include <string>

#include "catalogue/storage_layout.h"
#include "diskprep/exfat_layout.h"
#include "diskprep/fix_context.h"
#include "dravo/dravo.h"
#include "exfat_image_reader.h"
#include "fat64_fixture.h"
#include "format_fixture.h"

using namespace exfat_test;
using diskprep_test::patch_file;

namespace {

const std::string PKG0 = "/" DRAVO_RECORD_ROOT "/Package000";

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class ExfatGuard : public Fat64ImageTest {};

// Formatted at 4 GiB, grown to 24 GiB, fixed: the tree, the index copies and the recordings
// are those of the 4 GiB layout, and the volume still passes fsck.exfat.
TEST_F(ExfatGuard, FixOfAGrownVolumeKeepsTheLayoutOfItsRecordings) {
    TestDrive drive;
    SparseImage image(4096);
    ASSERT_TRUE(drive.ok() && image.ok());
    map_raw(drive, image.path());
    ASSERT_TRUE(format(drive));
    EXFAT_LAYOUT small;
    ASSERT_TRUE(compute_exfat_layout(512, 4096ull << 20, 0, &small));
    std::string data(64 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 13 + 1);
    FILE_IDX_RECORD rec{};
    rec.fileNo = 3;
    rec.fileStatus = FILE_STATUS_NORMAL;
    rec.fileStartTime = 1700000000;
    rec.fileEndTime = 1700000900;
    std::string indexBefore;
    {
        ImageReader r(image.path());
        ASSERT_TRUE(r.load()) << r.why();
        ASSERT_TRUE(patch_file(image.path(), r.cluster_byte(r.entries().at(PKG0 + "/rxv00003.mp4").firstCluster), data));
        for (const char* idx : {DRAVO_INDEX_FILE, DRAVO_INDEX_FILE_BAK})
            ASSERT_TRUE(patch_file(image.path(),
                                   r.cluster_byte(r.entries().at(PKG0 + "/" + idx).firstCluster) + file_record_offset(3),
                                   diskprep_test::bytes_of(rec)));
        indexBefore = r.file_bytes(PKG0 + "/" DRAVO_INDEX_FILE, index_file_size(small.recordFiles));
    }
    ASSERT_TRUE(sh("truncate -s 24G '" + image.path() + "'"));

    bool ok = false;
    ASSERT_EQ(run_exfat_fix(drive, &ok), DRAVO_DISK_DONE);
    EXPECT_TRUE(ok);
    std::string report;
    EXPECT_TRUE(image.fsck(&report)) << report;
    ImageReader r(image.path());
    ASSERT_TRUE(r.load()) << r.why();
    expect_complete_tree(r, small.recordFiles, 512);
    const std::string i0 = r.file_bytes(PKG0 + "/" DRAVO_INDEX_FILE, index_file_size(small.recordFiles));
    const std::string i1 = r.file_bytes(PKG0 + "/" DRAVO_INDEX_FILE_BAK, index_file_size(small.recordFiles));
    EXPECT_TRUE(i0 == indexBefore) << "the index is where and what it was";
    EXPECT_TRUE(i1 == indexBefore);
    EXPECT_TRUE(r.read(r.cluster_byte(r.entries().at(PKG0 + "/rxv00003.mp4").firstCluster), data.size()) == data);
}

// A volume that carries no sign of the record layout is refused with 14 and not written: an
// ext4 file system, an exFAT volume made by another formatter, a volume of zeros.
TEST_F(ExfatGuard, FixRefusesAVolumeItDidNotMake) {
    struct Case {
        const char* what;
        const char* make;  // command run on the image ('%s')
        const char* oracle;
    } cases[] = {
        {"ext4", "mkfs.ext4 -q -F '%s'", "e2fsck -n -f '%s'"},
        {"exFAT of another formatter", "mkfs.exfat '%s'", "fsck.exfat -n '%s'"},
        {"zeros", "true '%s'", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string tool = std::string(c.make).substr(0, std::string(c.make).find(' '));
        if (!have_tool(tool.c_str())) {
            std::printf("skipped case %s: %s is not installed\n", c.what, tool.c_str());
            continue;
        }
        TestDrive drive;
        SparseImage image(1100);
        ASSERT_TRUE(drive.ok() && image.ok());
        char cmd[512];
        std::snprintf(cmd, sizeof cmd, c.make, image.path().c_str());
        ASSERT_TRUE(sh(cmd));
        ASSERT_TRUE(sh("cp --sparse=always '" + image.path() + "' '" + image.path() + ".before'"));
        map_raw(drive, image.path());
        bool ok = false;
        EXPECT_EQ(run_exfat_fix(drive, &ok), DRAVO_DISK_UNSUPPORTED);
        EXPECT_TRUE(sh("cmp -s '" + image.path() + "' '" + image.path() + ".before'")) << "nothing written";
        std::remove((image.path() + ".before").c_str());
        if (c.oracle) {
            std::snprintf(cmd, sizeof cmd, c.oracle, image.path().c_str());
            EXPECT_TRUE(sh(cmd)) << cmd;
        }
    }
}

// The image is mounted through one loop device; the writer is pointed at it through a hard
// link to the image, and through a second loop device over the same file. Both are refused as
// mounted (13), and the mounted file system keeps its file.
TEST_F(ExfatGuard, AMountedVolumeIsKnownByItsIdentityNotItsName) {
    if (!can_mount()) GTEST_SKIP() << "mounting needs root, /dev/fuse, mount.exfat-fuse and losetup";
    TestDrive drive;
    SparseImage image(1100);
    ASSERT_TRUE(drive.ok() && image.ok());
    map_raw(drive, image.path());
    ASSERT_TRUE(format(drive));
    Mount m(image.path(), drive.native_dir(), false);
    if (!m.looped()) GTEST_SKIP() << "no loop device for the image";
    ASSERT_TRUE(m.ok());
    const std::string userFile = drive.native_dir() + "/" DRAVO_RECORD_ROOT "/user.txt";
    {
        FILE* f = std::fopen(userFile.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs("kept", f);
        std::fclose(f);
    }

    const std::string link = image.path() + ".link";
    ASSERT_EQ(::link(image.path().c_str(), link.c_str()), 0);
    // Detached on every way out of the test.
    struct Detach {
        std::string dev;
        ~Detach() {
            if (!dev.empty()) sh("losetup -d '" + dev + "'");
        }
    } detach;
    std::string& second = detach.dev;
    {
        const std::string out = image.path() + ".loop2";
        if (std::system(("losetup -f --show '" + image.path() + "' >'" + out + "' 2>/dev/null").c_str()) == 0)
            second = SparseImage::read_text(out);
        std::remove(out.c_str());
        while (!second.empty() && (second.back() == '\n' || second.back() == ' ')) second.pop_back();
    }
    ASSERT_FALSE(second.empty()) << "a second loop device over the image";
    for (const std::string& raw : {link, second}) {
        SCOPED_TRACE(raw);
        TestDrive other;
        ASSERT_TRUE(other.ok());
        map_raw(other, raw);
        EXPECT_EQ(DRAVO_FormatDiskByFAT64(other.disk().c_str(), 0, other.disk().c_str()), DRAVO_DISK_IN_USE);
        EXPECT_EQ(DRAVO_FixFormatedDiskByFAT64(other.disk().c_str(), other.disk().c_str()), DRAVO_DISK_IN_USE);
    }
    std::remove(link.c_str());
    EXPECT_EQ(SparseImage::read_text(userFile), "kept");
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_FORMATTED);
}

}  // namespace

#endif  // !_WIN32
