// Volume, memory and identity services, and (on Linux) the drive map with its resolution of
// disk texts and raw volume images.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#if !defined(_WIN32)
#include <sys/statvfs.h>
#include <unistd.h>
#endif

#include "dravo/dravo.h"
#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "support/test_drive.h"

TEST(PlatformVolume, ScratchDriveIsAFixedVolume) {
    // A fault rule left by another suite in the same process could otherwise answer in place of
    // the drive.
    fault_reset();
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    EXPECT_EQ(plat_get_drive_type(drive.disk().c_str()), uint32_t(PLAT_DRIVE_FIXED));
    EXPECT_EQ(plat_get_drive_type((drive.disk() + "\\").c_str()), uint32_t(PLAT_DRIVE_FIXED));

    uint64_t freeBytes = 0, total = 0;
    ASSERT_TRUE(plat_get_disk_free_space(drive.disk().c_str(), &freeBytes, &total));
    EXPECT_GT(total, 0u);
    EXPECT_LE(freeBytes, total);

    uint32_t ss = plat_get_sector_size(drive.disk().c_str());
    EXPECT_GE(ss, 512u);
    EXPECT_LE(ss, 65536u);
    // A power of two has a single bit set, and ss & (ss - 1) clears the lowest one: 4096 & 4095 is
    // 0, while 4608 & 4607 leaves 4096.
    EXPECT_EQ(ss & (ss - 1), 0u);

    uint32_t serial1 = 0, serial2 = 0;
    std::string label, fs1, fs2;
    ASSERT_TRUE(plat_get_volume_info(drive.disk().c_str(), &serial1, &label, &fs1));
    ASSERT_EQ(plat_make_dir(drive.path("sub").c_str()), PLAT_MKDIR_OK);
    // Asked about a directory below the root, the call still answers for the volume that holds it.
    // A null pointer leaves out a result that is not wanted.
    ASSERT_TRUE(plat_get_volume_info(drive.path("sub").c_str(), &serial2, nullptr, &fs2));
    EXPECT_EQ(serial1, serial2);  // one volume, one serial
    EXPECT_EQ(fs1, fs2);
    EXPECT_FALSE(fs1.empty());
}

TEST(PlatformVolume, MemoryIdentityAndErrorTexts) {
    // Not a whole number of pages: 12388 bytes end 100 bytes into the fourth page.
    const size_t n = 3 * 4096 + 100;
    auto* p = static_cast<uint8_t*>(plat_page_alloc(n));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
    bool zero = true;
    // The zero fill has to be checked before the memset below overwrites it.
    for (size_t i = 0; i < n; ++i) zero = zero && p[i] == 0;
    EXPECT_TRUE(zero);
    std::memset(p, 0xAB, n);
    plat_page_free(p, n);
    EXPECT_EQ(plat_page_alloc(0), nullptr);

    // Large-page memory: aligned to the large page where there is one, zero-filled, writable to
    // its last byte, and given back whole by plat_page_free; sizes off the large page too.
    const size_t large = plat_large_page_bytes();
    // One page, one and a half pages plus 100 bytes, and a small block. With pages of 2 MiB the
    // second size is 3145828 bytes; in the fallback it is 6244.
    for (size_t m : {large ? large : size_t(4096), 3 * (large ? large : size_t(4096)) / 2 + 100, size_t(4096)}) {
        auto* q = static_cast<uint8_t*>(plat_large_page_alloc(m));
        ASSERT_NE(q, nullptr) << m;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % (large ? large : 4096), 0u) << m;
        bool clean = true;
        // Looks at one byte in 512 to keep large blocks quick. The last byte is tested separately,
        // because the steps need not land on it.
        for (size_t i = 0; i < m; i += 512) clean = clean && q[i] == 0;
        EXPECT_TRUE(clean && q[m - 1] == 0) << m;
        std::memset(q, 0x5C, m);
        plat_page_free(q, m);
    }
    EXPECT_EQ(plat_large_page_alloc(0), nullptr);

    std::set<std::string> seen;
    for (int i = 0; i < 16; ++i) {
        uint8_t u[16];
        ASSERT_TRUE(plat_uuid_create(u));
        EXPECT_EQ(u[6] >> 4, 4);       // version 4, RFC 4122 byte order
        EXPECT_EQ(u[8] & 0xC0, 0x80);  // RFC 4122 variant
        // The length is given because the bytes may contain zeros, which would end a C string
        // early.
        seen.insert(std::string(reinterpret_cast<char*>(u), 16));
    }
    EXPECT_EQ(seen.size(), 16u);

    std::string dir = plat_module_dir();
    // back() below needs a text that is not empty.
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(plat_is_dir(dir.c_str()));
    EXPECT_NE(dir.back(), '/');
    EXPECT_NE(dir.back(), '\\');

    std::string text = plat_error_text(2);  // no such file, on both systems
    EXPECT_FALSE(text.empty());
    // With no line break at its end or inside, the text can be put in the middle of a log line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(plat_error_text(20000), "");
}

#if !defined(_WIN32)

namespace {

// Saves the drive map and puts it back, so a test may replace it wholesale.
class PlatformDriveMap : public ::testing::Test {
protected:
    void SetUp() override { saved_ = plat_drive_map_text(); }
    void TearDown() override {
        // Also relies on the map's text form being accepted again by the parser, the empty map
        // included.
        ASSERT_TRUE(plat_set_drive_map(saved_.c_str()));
        fault_reset();
    }

private:
    std::string saved_;
};

}  // namespace

TEST_F(PlatformDriveMap, ParsesWellFormedMapsAndRefusesOthers) {
    // An accepted map is given back in normal form: letters in upper case, blanks and the optional
    // colon removed, a trailing slash cut, empty entries skipped. A repeated letter, a missing or
    // empty directory, an empty raw image or an unknown option refuses the whole text.
    const struct {
        const char* spec;
        bool ok;
        const char* text;  // the map afterwards
    } cases[] = {
        {"D=/srv/nvr/d;E=/mnt/e,raw=/dev/sdb1", true, "D=/srv/nvr/d;E=/mnt/e,raw=/dev/sdb1"},
        {" d = /srv/d/ ; ;e:=/mnt/e;", true, "D=/srv/d;E=/mnt/e"},
        {"", true, ""},
        {"D=/a;D=/b", false, nullptr},
        {"D", false, nullptr},
        {"DD=/a", false, nullptr},
        {"1=/a", false, nullptr},
        {"D=", false, nullptr},
        {"D=/a,raw=", false, nullptr},
        {"D=/a,size=5", false, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.spec);
        // A known map is set before each case, so that a refused text which had changed part of it
        // would show.
        ASSERT_TRUE(plat_set_drive_map("K=/before"));
        EXPECT_EQ(plat_set_drive_map(c.spec), c.ok);
        // The null text of a refused case is not read, because the condition picks the previous
        // map instead.
        EXPECT_EQ(plat_drive_map_text(), c.ok ? c.text : "K=/before");  // refused: left as it was
    }
    // The library's own call works on the same map and returns 1 or 0; a null text is refused and
    // does not clear the map.
    EXPECT_EQ(DRAVO_SetDriveMap("M=/m"), 1);
    EXPECT_EQ(plat_drive_map_text(), "M=/m");
    EXPECT_EQ(DRAVO_SetDriveMap("M"), 0);
    EXPECT_EQ(DRAVO_SetDriveMap(nullptr), 0);
    EXPECT_EQ(plat_drive_map_text(), "M=/m");
}

TEST_F(PlatformDriveMap, DiskTextsResolveInsideTheMappedDirectory) {
    // R maps the root directory itself, the case where joining must not double the slash: "R:/x"
    // becomes "/x".
    ASSERT_TRUE(plat_set_drive_map("Q=/srv/q;R=/"));
    // For "Q:/a/../../../etc/passwd", the first ".." takes back "a", the other two find nothing
    // left to remove, and "etc/passwd" is then added below /srv/q. A letter without a mapping
    // gives an empty text, and paths without a letter pass unchanged.
    const struct {
        const char* path;
        const char* native;
    } cases[] = {
        {"Q:", "/srv/q"},
        {"q:", "/srv/q"},
        {"Q:/", "/srv/q"},
        {"Q:\\", "/srv/q"},
        {"Q:/a/b", "/srv/q/a/b"},
        {"Q:\\a\\b", "/srv/q/a/b"},
        {"Q:\\a/b\\c.bin", "/srv/q/a/b/c.bin"},
        {"Q:/./a//b/", "/srv/q/a/b"},
        {"Q:/a/../../../etc/passwd", "/srv/q/etc/passwd"},  // ".." stops at the drive root
        {"R:/x", "/x"},
        {"R:", "/"},
        {"Z:", ""},
        {"Z:/a/b", ""},
        {"/native/path", "/native/path"},
        {"relative/file", "relative/file"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(plat_native_path(c.path), c.native);
    }
}

TEST_F(PlatformDriveMap, UnmappedLetterIsAMissingDrive) {
    // An empty directory removes the letter from the map.
    ASSERT_TRUE(plat_set_drive('Z', "", ""));
    // Cleared first, so that the code read below can only come from this open.
    ZUL_SetSystemLastError(0);
    EXPECT_EQ(ZUL_OpenFile("Z:/a.bin", ZUL_READ | ZUL_WRITE | ZUL_CREATE, 0), ZUL_INVALID_FILE);
    EXPECT_EQ(ZUL_GetSystemLastError(), 2u);  // path not found
    EXPECT_NE(ZUL_AccessFile("Z:", 0), 0);
    EXPECT_EQ(plat_make_dir("Z:/d"), PLAT_MKDIR_PATH_NOT_FOUND);
    EXPECT_EQ(plat_get_drive_type("Z:"), uint32_t(PLAT_DRIVE_NO_ROOT_DIR));
    EXPECT_EQ(plat_get_drive_type("Z:\\"), uint32_t(PLAT_DRIVE_NO_ROOT_DIR));
    uint64_t f = 0;
    EXPECT_FALSE(plat_get_disk_free_space("Z:", &f, nullptr));
    EXPECT_FALSE(plat_get_volume_info("Z:", nullptr, nullptr, nullptr));
    EXPECT_EQ(plat_get_sector_size("Z:"), 0u);
    EXPECT_FALSE(plat_is_dir("Z:"));
    EXPECT_EQ(plat_open_raw_volume('Z'), ZUL_INVALID_FILE);
    // Only letters can name a drive.
    EXPECT_FALSE(plat_set_drive('7', "/tmp", ""));

    // A letter mapped to a directory that does not exist has no root either.
    ASSERT_TRUE(plat_set_drive('z', "/nonexistent/dravo-volume", ""));
    // The mapping itself was accepted without the directory existing; its absence shows when the
    // drive is used.
    EXPECT_EQ(plat_get_drive_type("Z:"), uint32_t(PLAT_DRIVE_NO_ROOT_DIR));
}

TEST_F(PlatformDriveMap, FileSystemNameAgreesWithTheMountTable) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    std::string fs;
    ASSERT_TRUE(plat_get_volume_info(drive.disk().c_str(), nullptr, nullptr, &fs));
    // Asks for the mount that holds the directory. popen starts a shell, so it can succeed even
    // where the tool is missing; the absence then shows as empty output, which the second skip
    // handles.
    FILE* p = ::popen(("findmnt -n -o FSTYPE -T '" + drive.native_dir() + "' 2>/dev/null").c_str(), "r");
    if (!p) GTEST_SKIP() << "findmnt not available";
    char buf[128] = {};
    bool got = std::fgets(buf, sizeof buf, p) != nullptr;
    ::pclose(p);
    if (!got) GTEST_SKIP() << "findmnt gave no answer";
    std::string kernel = buf;
    while (!kernel.empty() && (kernel.back() == '\n' || kernel.back() == ' ')) kernel.pop_back();
    // NTFS, exFAT and FAT32 are reported under their Windows names whatever the Linux driver is
    // called; other file systems keep the kernel's name.
    const std::string expected = kernel == "ntfs3" || kernel == "ntfs" ? "NTFS"
                                 : kernel == "exfat"                   ? "exFAT"
                                 : kernel == "vfat"                    ? "FAT32"
                                                                       : kernel;
    EXPECT_EQ(fs, expected);

    struct statvfs vs;
    ASSERT_EQ(::statvfs(drive.native_dir().c_str(), &vs), 0);
    uint64_t freeBytes = 0;
    ASSERT_TRUE(plat_get_disk_free_space(drive.disk().c_str(), &freeBytes, nullptr));
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize and not of
    // f_bsize.
    uint64_t want = uint64_t(vs.f_bavail) * vs.f_frsize;
    // Other processes may write meanwhile; the figures must still be the same order.
    EXPECT_LT(freeBytes > want ? freeBytes - want : want - freeBytes, (uint64_t(1) << 30));
}

TEST_F(PlatformDriveMap, RawVolumeImageReadsAndWritesSectors) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    const std::string image = drive.native_dir() + "/volume.img";
    ASSERT_TRUE(plat_create_presized_file(image.c_str(), 64 * 512));
    // The letter gets both a directory and a raw image; the image is named by its native path.
    ASSERT_TRUE(plat_set_drive('P', drive.native_dir(), image));

    ZUL_FILE h = plat_open_raw_volume('p');
    ASSERT_NE(h, ZUL_INVALID_FILE);
    uint32_t ss = 0;
    ASSERT_TRUE(plat_raw_sector_size(h, &ss));
    EXPECT_EQ(ss, 512u);
    {
        LogCapture cap(ZUL_LOG_TRACE);
        // An image file has nothing to dismount, so the call succeeds and only logs that it was
        // skipped.
        EXPECT_TRUE(plat_dismount_volume(h));
        EXPECT_TRUE(cap.contains("skipped"));
    }
    std::string sector(512, '\0');
    // Bytes 3 to 10 carry a mark, so data written at a shifted position would not compare equal.
    std::memcpy(&sector[3], "EXFAT   ", 8);
    int64_t pos = 0;
    uint32_t done = 0;
    // Byte 2560, the start of sector 5. Position and length are both whole sectors, as raw volume
    // access requires on a real device.
    ASSERT_EQ(ZUL_FileSeek(h, 512 * 5, 0, &pos), 0);
    ASSERT_EQ(ZUL_WriteFile(h, sector.data(), 512, &done), 0);
    ASSERT_EQ(ZUL_FileFlush(h), 0);
    ZUL_FILE_STAT st{};
    ASSERT_EQ(ZUL_FileStat(h, &st), 0);
    // Writing inside the image must leave its size at 32768 bytes.
    EXPECT_EQ(st.size, 64u * 512u);
    ZUL_CloseFile(h);

    std::string bytes = read_whole_file(image);
    ASSERT_EQ(bytes.size(), 64u * 512u);
    EXPECT_EQ(bytes.substr(512 * 5, 512), sector);
    // Sector 0 is still zero, so the write went to the position set by the seek and not to the
    // start.
    EXPECT_EQ(bytes.substr(0, 512), std::string(512, '\0'));

    // Mapping the letter again without an image takes away raw access while the directory stays
    // mapped.
    ASSERT_TRUE(plat_set_drive('P', drive.native_dir(), ""));
    EXPECT_EQ(plat_open_raw_volume('P'), ZUL_INVALID_FILE);
    EXPECT_FALSE(plat_dismount_volume(ZUL_INVALID_FILE));
    plat_set_drive('P', "", "");
}

#endif
