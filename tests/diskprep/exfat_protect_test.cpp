// Clearing the VolumeFlags of a write-protected exFAT volume through its raw device. The
// volume is an image made by mkfs.exfat and mapped as the raw device of a scratch drive; its
// file-system name is reported through the seam, since the image is not mounted.
#include <gtest/gtest.h>

#if !defined(_WIN32)

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "diskprep/disk_check.h"
#include "dravo/dravo.h"
#include "format_fixture.h"
#include "platform/fault.h"
#include "platform/plat.h"
#include "support/test_drive.h"

using namespace diskprep_test;

namespace {

constexpr uint64_t VOLUME_FLAGS_OFFSET = 106;

bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool poke(const std::string& path, uint64_t offset, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!f) return false;
    f.seekp(std::streamoff(offset));
    f.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(f);
}

uint16_t volume_flags(const std::string& image) {
    const std::string b = slurp(image);
    if (b.size() < 512) return 0xFFFF;
    return uint16_t(uint8_t(b[VOLUME_FLAGS_OFFSET]) | (uint8_t(b[VOLUME_FLAGS_OFFSET + 1]) << 8));
}

// A scratch image file, removed with the object.
class ImageFile {
public:
    ImageFile() {
        static std::atomic<int> seq{0};
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/dravo-exfat-" + std::to_string(getpid()) + "-" +
                std::to_string(seq++) + ".img";
    }
    ~ImageFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

    bool make_exfat() {
        const std::string cmd = "truncate -s 32M '" + path_ + "' && mkfs.exfat '" + path_ + "' >/dev/null 2>&1";
        return std::system(cmd.c_str()) == 0;
    }
    bool make_zeros() { return std::system(("truncate -s 1M '" + path_ + "'").c_str()) == 0; }
    bool fsck_accepts() const {
        return std::system(("fsck.exfat -n '" + path_ + "' >/dev/null 2>&1").c_str()) == 0;
    }

private:
    std::string path_;
};

class ExfatProtect : public DiskPrepTest {
protected:
    void SetUp() override {
        DiskPrepTest::SetUp();
        if (!have_tool("mkfs.exfat") || !have_tool("fsck.exfat"))
            GTEST_SKIP() << "mkfs.exfat and fsck.exfat (exfatprogs) are needed";
    }
    // Puts the image behind the drive letter as its raw device.
    void map_raw(const TestDrive& drive, const std::string& image) {
        ASSERT_TRUE(plat_set_drive(drive.letter(), drive.native_dir(), image));
    }
};

TEST_F(ExfatProtect, ClearsTheFlagsAndKeepsTheVolumeValid) {
    TestDrive drive;
    ImageFile image;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(image.make_exfat());
    ASSERT_TRUE(poke(image.path(), VOLUME_FLAGS_OFFSET, std::string("\x02\x00", 2)));
    const std::string before = slurp(image.path());
    map_raw(drive, image.path());
    fault_set_fs_name(drive.disk(), "exFAT");

    EXPECT_EQ(FixDiskProtectedByFAT64(drive.letter()), 1);
    EXPECT_EQ(volume_flags(image.path()), 0u);
    std::string expected = before;
    expected[VOLUME_FLAGS_OFFSET] = 0;
    EXPECT_TRUE(slurp(image.path()) == expected) << "only the volume flags change";
    EXPECT_TRUE(image.fsck_accepts());
}

struct LeftAlone {
    const char* what;
    const char* fsName;
    bool exfatImage;  // else an image of zeros
    bool mapImage;
    uint16_t flags;
    int expected;
};

TEST_F(ExfatProtect, LeavesOtherVolumesAlone) {
    const LeftAlone cases[] = {
        {"flags already 0", "exFAT", true, true, 0, 1},
        {"not exFAT", "NTFS", true, true, 2, 1},
        {"name says exFAT, sector 0 does not", "EXFAT", false, true, 2, 0},
        {"no raw device", "exFAT", true, false, 2, 0},
    };
    for (const LeftAlone& c : cases) {
        SCOPED_TRACE(c.what);
        TestDrive drive;
        ImageFile image;
        ASSERT_TRUE(drive.ok());
        ASSERT_TRUE(c.exfatImage ? image.make_exfat() : image.make_zeros());
        if (c.flags) {
            ASSERT_TRUE(poke(image.path(), VOLUME_FLAGS_OFFSET, std::string(1, char(c.flags))));
        }
        const std::string before = slurp(image.path());
        if (c.mapImage) map_raw(drive, image.path());
        fault_set_fs_name(drive.disk(), c.fsName);
        EXPECT_EQ(FixDiskProtectedByFAT64(drive.letter()), c.expected);
        EXPECT_TRUE(slurp(image.path()) == before);
        fault_reset();
    }
}

TEST_F(ExfatProtect, CheckDiskRepairsAProtectedVolumeAndProbesAgain) {
    for (bool repairable : {true, false}) {
        SCOPED_TRACE(repairable ? "exFAT boot sector" : "no exFAT boot sector");
        TestDrive drive;
        ImageFile image;
        ASSERT_TRUE(drive.ok());
        ASSERT_TRUE(format_drive(drive, 1280));
        ASSERT_TRUE(repairable ? image.make_exfat() : image.make_zeros());
        ASSERT_TRUE(poke(image.path(), VOLUME_FLAGS_OFFSET, std::string("\x02", 1)));
        map_raw(drive, image.path());
        fault_set_fs_name(drive.disk(), "exFAT");
        // The protected volume refuses the first probe write.
        FAULT_RULE rule;
        rule.op = FAULT_OP_WRITE;
        rule.pathContains = "AccessTest";
        rule.times = 1;
        fault_add_rule(rule);

        EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), repairable ? 2 : 1);
        EXPECT_EQ(volume_flags(image.path()), repairable ? 0u : 2u);
        if (repairable) {
            EXPECT_TRUE(image.fsck_accepts());
        }
        fault_reset();
    }
}

}  // namespace

#endif  // !_WIN32
