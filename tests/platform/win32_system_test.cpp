// The module directory and raw volume devices of the Windows backend.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/plat.h"
#include "platform/zul.h"
#include "support/test_drive.h"

namespace {

// Checks where the running program lives and drives a raw volume through sector query, dismount,
// read, write and flush. The raw test fills the image file before opening the volume and compares
// it after closing the handle, so both views must agree. The last test needs no volume and covers
// refused input.
TEST(Win32System, ModuleDirectoryHoldsTheRunningProgram) {
    std::string dir = plat_module_dir();
    ASSERT_FALSE(dir.empty());
    EXPECT_NE('\\', dir.back());
    EXPECT_NE('/', dir.back());
    EXPECT_EQ(0, ZUL_AccessFile((dir + "\\dravo_tests.exe").c_str(), 0)) << dir;
}

// The wine run maps DRAVO_TEST_RAW_DRIVE as a device onto the image file DRAVO_TEST_RAW_IMAGE,
// so "\\.\V:" is a raw volume whose contents the test controls.
TEST(Win32System, RawVolumeReadsAndWritesWholeSectors) {
    const char* letterText = std::getenv("DRAVO_TEST_RAW_DRIVE");
    const char* image = std::getenv("DRAVO_TEST_RAW_IMAGE");
    // An empty variable counts as unset, and the test is skipped, not failed.
    if (!letterText || !*letterText || !image || !*image)
        GTEST_SKIP() << "no raw test volume (DRAVO_TEST_RAW_DRIVE / DRAVO_TEST_RAW_IMAGE unset)";
    std::string bytes(64 * 1024, '\0');
    // Marks the last two bytes of sector 0, so a short or shifted read shows up.
    bytes[510] = '\x55';
    bytes[511] = '\xAA';
    ASSERT_TRUE(write_whole_file(image, bytes));

    ZUL_FILE h = plat_open_raw_volume(letterText[0]);
    ASSERT_NE(ZUL_INVALID_FILE, h) << "error " << ZUL_GetSystemLastError();
    uint32_t sector = 0;
    ASSERT_TRUE(plat_raw_sector_size(h, &sector));
    EXPECT_EQ(512u, sector);
    EXPECT_TRUE(plat_dismount_volume(h));

    // Page-aligned memory suits raw volume transfers, which work in whole sectors.
    uint8_t* buf = static_cast<uint8_t*>(plat_page_alloc(4096));
    ASSERT_NE(nullptr, buf);
    uint32_t done = 0;
    int64_t pos = 0;
    ASSERT_EQ(0, ZUL_ReadFile(h, buf, 512, &done));
    EXPECT_EQ(512u, done);
    EXPECT_EQ(0x55, buf[510]);
    EXPECT_EQ(0xAA, buf[511]);
    std::memset(buf, 0xC3, 1024);
    // The read left the position at 512; this moves it to sector 2, so the two sectors cover bytes
    // 1024 to 2047.
    ASSERT_EQ(0, ZUL_FileSeek(h, 2 * 512, 0, &pos));
    ASSERT_EQ(0, ZUL_WriteFile(h, buf, 1024, &done));
    EXPECT_EQ(1024u, done);
    ASSERT_EQ(0, ZUL_FileFlush(h));
    EXPECT_EQ(0, ZUL_CloseFile(h));
    plat_page_free(buf, 4096);

    std::string after = read_whole_file(image);
    ASSERT_EQ(bytes.size(), after.size());
    EXPECT_EQ(bytes.substr(0, 1024), after.substr(0, 1024));
    EXPECT_EQ(std::string(1024, '\xC3'), after.substr(1024, 1024));
    // Together with the check of the first 1024 bytes, this proves the write spilled into no
    // neighbouring sector.
    EXPECT_EQ(bytes.substr(2048), after.substr(2048));
    ZUL_DeleteFile(image);
}

TEST(Win32System, RawVolumeRefusesNonLetters) {
    EXPECT_EQ(ZUL_INVALID_FILE, plat_open_raw_volume('1'));
    EXPECT_EQ(ZUL_INVALID_FILE, plat_open_raw_volume('\0'));
    uint32_t sector = 0;
    // Both calls must report failure on the invalid handle that a refused open returns.
    EXPECT_FALSE(plat_raw_sector_size(ZUL_INVALID_FILE, &sector));
    EXPECT_FALSE(plat_dismount_volume(ZUL_INVALID_FILE));
}

}  // namespace

#endif  // _WIN32
