// Volume services of the Windows backend on a drive letter mapped for the test run.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <string>

#include "dravo/dravo.h"
#include "platform/plat.h"
#include "support/test_drive.h"

namespace {

class Win32Volume : public ::testing::Test {};

// A letter the system does not know, or 0 when every letter is in use.
char unused_letter() {
    for (char c = 'B'; c <= 'Z'; ++c) {
        std::string root = std::string(1, c) + ":\\";
        if (plat_get_drive_type(root.c_str()) == PLAT_DRIVE_NO_ROOT_DIR) return c;
    }
    return 0;
}

TEST_F(Win32Volume, MappedLetterAnswersForItsVolumeInEveryPathForm) {
    TestDrive d;
    ASSERT_TRUE(d.ok());
    ASSERT_EQ(PLAT_MKDIR_OK, plat_make_dir(d.path("sub").c_str()));
    const std::string forms[] = {d.disk(), d.disk() + "/", d.disk() + "\\", d.path("sub"), d.path("sub/missing")};

    uint32_t serial0 = 0;
    std::string label0, fs0;
    ASSERT_TRUE(plat_get_volume_info(d.disk().c_str(), &serial0, &label0, &fs0));
    EXPECT_FALSE(fs0.empty());
    for (const std::string& p : forms) {
        SCOPED_TRACE(p);
        EXPECT_EQ(PLAT_DRIVE_FIXED, plat_get_drive_type(p.c_str()));
        uint64_t freeBytes = 0, total = 0;
        ASSERT_TRUE(plat_get_disk_free_space(p.c_str(), &freeBytes, &total));
        EXPECT_GT(freeBytes, 0u);
        EXPECT_LE(freeBytes, total);
        uint32_t sector = plat_get_sector_size(p.c_str());
        EXPECT_GE(sector, 512u);
        EXPECT_EQ(0u, sector & (sector - 1)) << "sector size " << sector << " is not a power of two";
        uint32_t serial = 0;
        std::string fs;
        ASSERT_TRUE(plat_get_volume_info(p.c_str(), &serial, nullptr, &fs));
        EXPECT_EQ(serial0, serial);
        EXPECT_EQ(fs0, fs);
    }
}

TEST_F(Win32Volume, UnknownLetterHasNoVolume) {
    char c = unused_letter();
    if (!c) GTEST_SKIP() << "every drive letter is in use";
    std::string disk = std::string(1, c) + ":";
    uint64_t freeBytes = 1, total = 1;
    uint32_t serial = 0;
    std::string fs;
    EXPECT_FALSE(plat_get_disk_free_space(disk.c_str(), &freeBytes, &total));
    EXPECT_EQ(0u, plat_get_sector_size(disk.c_str()));
    EXPECT_FALSE(plat_get_volume_info(disk.c_str(), &serial, nullptr, &fs));
    EXPECT_NE(0u, ZUL_GetSystemLastError());
    EXPECT_EQ(PLAT_MKDIR_PATH_NOT_FOUND, plat_make_dir((disk + "/KELDA_RECORD_FILE").c_str()));
    EXPECT_EQ(ZUL_INVALID_FILE, plat_open_raw_volume(c));
}

TEST_F(Win32Volume, NoDriveMapOnWindows) {
    EXPECT_EQ(0, DRAVO_SetDriveMap("D=/srv/d"));
    EXPECT_FALSE(plat_set_drive_map("D=/srv/d"));
    EXPECT_FALSE(plat_set_drive('D', "/srv/d", ""));
    EXPECT_EQ("Q:/a/b", plat_native_path("Q:/a/b"));
    EXPECT_EQ("D:\\x", plat_native_path("D:\\x"));
}

}  // namespace

#endif  // _WIN32
