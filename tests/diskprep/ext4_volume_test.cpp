// A format on a real, bounded file system: a small ext4 image mounted through a loop device,
// so that the free-space arithmetic meets the space the file system really has.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "catalogue/storage_layout.h"
#include "dravo/dravo.h"
#include "format_fixture.h"
#include "platform/plat.h"
#include "support/test_drive.h"
#include "util/path_util.h"

using namespace diskprep_test;

namespace {

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Mounts an ext4 image over a directory; unmounts and deletes it on every way out.
class LoopMount {
public:
    LoopMount(const std::string& image, std::string dir, std::string disk)
        : image_(image), dir_(std::move(dir)), disk_(std::move(disk)) {}
    ~LoopMount() {
        if (mounted_) {
            wait_job_end(disk_, 60000);  // the worker must let go of the volume first
            if (!run("umount '" + dir_ + "'")) run("umount -l '" + dir_ + "'");
        }
        std::remove(image_.c_str());
    }
    bool make(const std::string& size) {
        return run("truncate -s " + size + " '" + image_ + "'") && run("mkfs.ext4 -q -F -m 0 '" + image_ + "'");
    }
    bool mount() {
        mounted_ = run("mount -o loop '" + image_ + "' '" + dir_ + "'");
        return mounted_;
    }

private:
    std::string image_, dir_, disk_;
    bool mounted_ = false;
};

TEST(Ext4Volume, FormatFillsARealFileSystemWithReserveZero) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a loop image needs root";
    if (!run("command -v mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 is not installed";
    fault_reset();
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    const char* tmp = std::getenv("TMPDIR");
    const std::string image =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/dravo-ext4-" + std::to_string(getpid()) + ".img";
    LoopMount mnt(image, drive.native_dir(), drive.disk());
    ASSERT_TRUE(mnt.make("3G"));
    if (!mnt.mount()) GTEST_SKIP() << "mount -o loop is not allowed here";

    // Reserve 0 on the volume as mkfs left it.
    const uint64_t freeBytes = get_disk_free_space(drive.disk() + "\\");
    // The drive must be the small image, never the machine's own disk.
    ASSERT_LT(freeBytes, 3ull << 30);
    const uint32_t files = uint32_t(freeBytes / REC_FILE_SIZE);
    ASSERT_GE(files, 8u);
    ASSERT_EQ(DRAVO_FormatDiskByNTFS(drive.disk().c_str(), 0, drive.disk().c_str()), 1);
    ASSERT_TRUE(wait_job_end(drive.disk()));
    std::string desc = read_whole_file(drive.path("KELDA_RECORD_FILE/AllocFiles.des"));
    const uint32_t made = copy(record_at<PACKAGE_INFO>(desc, 12).fileCount);
    EXPECT_TRUE(made == files || made == files - 1) << made << " of " << files;
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 2);
    EXPECT_EQ(DRAVO_CheckFilesystem(drive.disk().c_str(), "ext4"), 1);
    EXPECT_LT(get_disk_free_space(drive.disk() + "\\"), 2 * REC_FILE_SIZE);

    // Now shape the free space so that the planned record files fill it to 64 KiB: the index
    // files, which need room beside them, cannot all fit. The disk must still come out whole,
    // one record file shorter.
    ASSERT_EQ(DRAVO_CancelFormatDisk(drive.disk().c_str()), 1);  // removes the tree
    const uint64_t before = get_disk_free_space(drive.disk() + "\\");
    uint64_t filler = before % REC_FILE_SIZE;
    filler = filler >= (64u << 10) + (4u << 20) ? filler - (64u << 10) : filler + REC_FILE_SIZE - (64u << 10);
    ASSERT_TRUE(plat_create_presized_file(drive.path("filler").c_str(), filler));
    const uint64_t shaped = get_disk_free_space(drive.disk() + "\\");
    const uint32_t planned = uint32_t(shaped / REC_FILE_SIZE);
    ASSERT_LT(shaped % REC_FILE_SIZE, 1u << 20);

    ASSERT_EQ(DRAVO_FormatDiskByNTFS(drive.disk().c_str(), 0, drive.disk().c_str()), 1);
    ASSERT_TRUE(wait_job_end(drive.disk()));
    desc = read_whole_file(drive.path("KELDA_RECORD_FILE/AllocFiles.des"));
    EXPECT_EQ(copy(record_at<PACKAGE_INFO>(desc, 12).fileCount), planned - 1);
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), 2);
}

}  // namespace

#endif  // !_WIN32
