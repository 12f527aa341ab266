// Raw exFAT volumes in service: a manager recording onto the mounted image and playing back.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <string>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_check.h"
#include "dravo/dravo.h"
#include "exfat_image_reader.h"
#include "fat64_fixture.h"
#include "format_fixture.h"
#include "record/recording_fixture.h"
#include "support/ps_stream_gen.h"

using namespace exfat_test;

namespace {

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

}  // namespace

#endif  // !_WIN32
