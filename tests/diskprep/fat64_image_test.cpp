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
#include "format_fixture.h"
#include "platform/fault.h"
#include "platform/plat.h"
#include "support/test_drive.h"

using namespace diskprep_test;
using exfat_test::ImageReader;

namespace {

bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool can_mount() {
    return geteuid() == 0 && access("/dev/fuse", R_OK | W_OK) == 0 && have_tool("mount.exfat-fuse") && have_tool("losetup");
}

// A sparse image of the given size, removed with the object.
class SparseImage {
public:
    explicit SparseImage(uint64_t mb) {
        static std::atomic<int> seq{0};
        const char* tmp = std::getenv("TMPDIR");
        path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/dravo-fat64-" + std::to_string(getpid()) + "-" +
                std::to_string(seq++) + ".img";
        ok_ = std::system(("truncate -s " + std::to_string(mb) + "M '" + path_ + "'").c_str()) == 0;
    }
    ~SparseImage() { std::remove(path_.c_str()); }
    bool ok() const { return ok_; }
    const std::string& path() const { return path_; }
    // fsck.exfat -n's verdict, with its report for the failure message.
    bool fsck(std::string* report) const {
        const std::string out = path_ + ".fsck";
        const int rc = std::system(("fsck.exfat -n '" + path_ + "' >'" + out + "' 2>&1").c_str());
        *report = read_text(out);
        std::remove(out.c_str());
        return rc == 0;
    }
    static std::string read_text(const std::string& p) {
        std::string s;
        if (FILE* f = std::fopen(p.c_str(), "rb")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
            std::fclose(f);
        }
        return s;
    }

private:
    std::string path_;
    bool ok_ = false;
};

class Fat64Image : public DiskPrepTest {
protected:
    void SetUp() override {
        DiskPrepTest::SetUp();
        if (!have_tool("fsck.exfat")) GTEST_SKIP() << "fsck.exfat (exfatprogs) is needed";
    }
    // The image as the raw volume of the drive, with the image's sector size.
    void map_raw(const TestDrive& drive, const std::string& image, uint32_t sector = 512) {
        const std::string spec = std::string(1, drive.letter()) + "=" + drive.native_dir() + ",raw=" + image +
                                 (sector != 512 ? ",sector=" + std::to_string(sector) : std::string());
        std::string map = plat_drive_map_text();
        // Replace this letter's entry, keep the others.
        std::string rebuilt;
        size_t start = 0;
        while (start <= map.size()) {
            size_t end = map.find(';', start);
            if (end == std::string::npos) end = map.size();
            const std::string item = map.substr(start, end - start);
            if (!item.empty() && item[0] != drive.letter()) rebuilt += item + ";";
            start = end + 1;
        }
        ASSERT_TRUE(plat_set_drive_map((rebuilt + spec).c_str()));
    }
    // Formats through the export and waits for the job; the job's own verdict from the log.
    bool format(const TestDrive& drive, int reserveMb = 0) {
        LogCapture log(2);
        const int rc = DRAVO_FormatDiskByFAT64(drive.disk().c_str(), reserveMb, drive.disk().c_str());
        EXPECT_EQ(rc, DRAVO_DISK_DONE);
        if (rc != DRAVO_DISK_DONE) return false;
        EXPECT_TRUE(wait_job_end(drive.disk(), 600000));
        return log.contains("FormatFat64FS Succeed");
    }
};

// What a complete tree holds: every package with both index files and its record files, the
// description file naming them, sound index headers.
void expect_complete_tree(ImageReader& r, uint32_t files, uint32_t sector) {
    const auto& e = r.entries();
    const std::string root = "/" DRAVO_RECORD_ROOT;
    ASSERT_TRUE(e.count(root) && e.at(root).dir);
    const uint32_t packages = (files + 3999) / 4000;
    const std::string desc = r.file_bytes(root + "/" DRAVO_ALLOC_FILE, 4096);
    ASSERT_EQ(desc.size(), alloc_file_size(packages));
    ALLOC_HEADER h = record_at<ALLOC_HEADER>(desc, 0);
    EXPECT_EQ(copy(h.uPackageCount), packages);
    EXPECT_NEAR(double(copy(h.formatTime)), double(std::time(nullptr)), 600.0);
    ASSERT_TRUE(e.count(root + "/" DRAVO_ACCESS_TEST_FILE));
    EXPECT_EQ(e.at(root + "/" DRAVO_ACCESS_TEST_FILE).length, ACCESS_TEST_FILE_SIZE);
    uint32_t seen = 0;
    for (uint32_t p = 0; p < packages; ++p) {
        const uint32_t n = p + 1 < packages ? 4000 : files - (packages - 1) * 4000;
        PACKAGE_INFO info = record_at<PACKAGE_INFO>(desc, sizeof(ALLOC_HEADER) + p * sizeof(PACKAGE_INFO));
        EXPECT_EQ(copy(info.packageNo), p);
        EXPECT_EQ(copy(info.fileCount), n);
        char dir[64];
        std::snprintf(dir, sizeof dir, "%s/Package%03u", root.c_str(), unsigned(p));
        for (const char* idx : {DRAVO_INDEX_FILE, DRAVO_INDEX_FILE_BAK}) {
            const std::string path = std::string(dir) + "/" + idx;
            ASSERT_TRUE(e.count(path)) << path;
            EXPECT_EQ(e.at(path).length, index_file_size(n));
            const std::string head = r.file_bytes(path, sizeof(FILE_IDX_HEADER) + 2 * sizeof(FILE_IDX_RECORD));
            FILE_IDX_HEADER ih = record_at<FILE_IDX_HEADER>(head, 0);
            EXPECT_TRUE(file_idx_header_valid(ih)) << path;
            EXPECT_EQ(copy(ih.avFiles), n);
            FILE_IDX_RECORD rec = record_at<FILE_IDX_RECORD>(head, file_record_offset(1));
            if (n > 1) {
                EXPECT_EQ(copy(rec.fileNo), 1u);
                EXPECT_EQ(copy(rec.fileStatus), FILE_STATUS_UNUSED);
            }
        }
        for (uint32_t j = 0; j < n; ++j) {
            const std::string path = std::string(dir) + "/" + record_file_name(j);
            auto it = e.find(path);
            ASSERT_TRUE(it != e.end()) << path;
            EXPECT_EQ(it->second.length, REC_FILE_SIZE);
            ++seen;
        }
    }
    EXPECT_EQ(seen, files);
    EXPECT_EQ(r.sector_size(), sector);
}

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

// The image mounted through FUSE at the drive's directory (over a loop device, as FUSE block
// mounts need one), unmounted with the object.
class Mount {
public:
    Mount(const std::string& image, const std::string& dir, bool readOnly) : dir_(dir) {
        const std::string out = image + ".loop";
        if (std::system(("losetup -f --show '" + image + "' >'" + out + "' 2>/dev/null").c_str()) != 0) return;
        loop_ = SparseImage::read_text(out);
        std::remove(out.c_str());
        while (!loop_.empty() && (loop_.back() == '\n' || loop_.back() == ' ')) loop_.pop_back();
        looped_ = !loop_.empty();
        ok_ = looped_ && std::system(("mount.exfat-fuse " + std::string(readOnly ? "-o ro " : "") + "'" + loop_ +
                                      "' '" + dir + "' >/dev/null 2>&1")
                                         .c_str()) == 0;
    }
    ~Mount() {
        if (ok_) std::system(("umount '" + dir_ + "' >/dev/null 2>&1").c_str());
        if (looped_) std::system(("losetup -d '" + loop_ + "' >/dev/null 2>&1").c_str());
    }
    bool looped() const { return looped_; }
    bool ok() const { return ok_; }

private:
    std::string dir_, loop_;
    bool looped_ = false, ok_ = false;
};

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
