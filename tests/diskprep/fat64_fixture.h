// Sparse image files as the raw volumes of scratch drives for the exFAT writer's tests:
// formatting through the export, fsck.exfat's verdict, and (with FUSE and root) mounting the
// image at the drive's directory.
#pragma once

#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <ctime>

#include "catalogue/storage_layout.h"
#include "diskprep/fix_context.h"
#include "dravo/dravo.h"
#include "exfat_image_reader.h"
#include "format_fixture.h"
#include "platform/plat.h"
#include "support/test_drive.h"

namespace exfat_test {

inline bool have_tool(const char* name) {
    return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool can_mount() {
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

// The image as the raw volume of the drive, with the image's sector size; the drive map's
// other letters are kept.
inline bool map_raw_image(const TestDrive& drive, const std::string& image, uint32_t sector = 512) {
    const std::string spec = std::string(1, drive.letter()) + "=" + drive.native_dir() + ",raw=" + image +
                             (sector != 512 ? ",sector=" + std::to_string(sector) : std::string());
    const std::string map = plat_drive_map_text();
    std::string rebuilt;
    size_t start = 0;
    while (start <= map.size()) {
        size_t end = map.find(';', start);
        if (end == std::string::npos) end = map.size();
        const std::string item = map.substr(start, end - start);
        if (!item.empty() && item[0] != drive.letter()) rebuilt += item + ";";
        start = end + 1;
    }
    return plat_set_drive_map((rebuilt + spec).c_str());
}

// Formats through the export and waits for the job; the job's own verdict from the log.
inline bool format_exfat(const TestDrive& drive, int reserveMb = 0) {
    LogCapture log(2);
    const int rc = DRAVO_FormatDiskByFAT64(drive.disk().c_str(), reserveMb, drive.disk().c_str());
    EXPECT_EQ(rc, DRAVO_DISK_DONE);
    if (rc != DRAVO_DISK_DONE) return false;
    EXPECT_TRUE(diskprep_test::wait_job_end(drive.disk(), 600000));
    return log.contains("FormatFat64FS Succeed");
}

// Runs the exFAT fix to its end: the export's result, and in *ok the job's own verdict from the log.
inline int run_exfat_fix(const TestDrive& drive, bool* ok) {
    LogCapture log(2);
    *ok = false;
    const int rc = DRAVO_FixFormatedDiskByFAT64(drive.disk().c_str(), drive.disk().c_str());
    if (rc != DRAVO_DISK_DONE) return rc;
    for (int i = 0; i < 24000; ++i) {
        if (DRAVO_GetFixProgress(drive.disk().c_str()) == 100 && !fix_job_table().running(drive.disk())) break;
        ZUL_Sleep(5);
    }
    *ok = !fix_job_table().running(drive.disk()) &&
          log.contains("Leave FixThreadProcByFat64 disk_path=" + drive.disk() + " true");
    return rc;
}

class Fat64ImageTest : public diskprep_test::DiskPrepTest {
protected:
    void SetUp() override {
        DiskPrepTest::SetUp();
        if (!have_tool("fsck.exfat")) GTEST_SKIP() << "fsck.exfat (exfatprogs) is needed";
    }
    void map_raw(const TestDrive& drive, const std::string& image, uint32_t sector = 512) {
        ASSERT_TRUE(map_raw_image(drive, image, sector));
    }
    bool format(const TestDrive& drive, int reserveMb = 0) { return format_exfat(drive, reserveMb); }
};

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

// What a complete tree holds: every package with both index files and its record files, the
// description file naming them, sound index headers.
inline void expect_complete_tree(ImageReader& r, uint32_t files, uint32_t sector, int64_t now = std::time(nullptr)) {
    const auto& e = r.entries();
    const std::string root = "/" DRAVO_RECORD_ROOT;
    ASSERT_TRUE(e.count(root) && e.at(root).dir);
    const uint32_t packages = (files + 3999) / 4000;
    const std::string desc = r.file_bytes(root + "/" DRAVO_ALLOC_FILE, 4096);
    ASSERT_EQ(desc.size(), alloc_file_size(packages));
    ALLOC_HEADER h = diskprep_test::record_at<ALLOC_HEADER>(desc, 0);
    EXPECT_EQ(diskprep_test::copy(h.uPackageCount), packages);
    EXPECT_NEAR(double(diskprep_test::copy(h.formatTime)), double(now), 600.0);
    ASSERT_TRUE(e.count(root + "/" DRAVO_ACCESS_TEST_FILE));
    EXPECT_EQ(e.at(root + "/" DRAVO_ACCESS_TEST_FILE).length, ACCESS_TEST_FILE_SIZE);
    uint32_t seen = 0;
    for (uint32_t p = 0; p < packages; ++p) {
        const uint32_t n = p + 1 < packages ? 4000 : files - (packages - 1) * 4000;
        PACKAGE_INFO info = diskprep_test::record_at<PACKAGE_INFO>(desc, sizeof(ALLOC_HEADER) + p * sizeof(PACKAGE_INFO));
        EXPECT_EQ(diskprep_test::copy(info.packageNo), p);
        EXPECT_EQ(diskprep_test::copy(info.fileCount), n);
        char dir[64];
        std::snprintf(dir, sizeof dir, "%s/Package%03u", root.c_str(), unsigned(p));
        for (const char* idx : {DRAVO_INDEX_FILE, DRAVO_INDEX_FILE_BAK}) {
            const std::string path = std::string(dir) + "/" + idx;
            ASSERT_TRUE(e.count(path)) << path;
            EXPECT_EQ(e.at(path).length, index_file_size(n));
            const std::string head = r.file_bytes(path, sizeof(FILE_IDX_HEADER) + 2 * sizeof(FILE_IDX_RECORD));
            FILE_IDX_HEADER ih = diskprep_test::record_at<FILE_IDX_HEADER>(head, 0);
            EXPECT_TRUE(file_idx_header_valid(ih)) << path;
            EXPECT_EQ(diskprep_test::copy(ih.avFiles), n);
            FILE_IDX_RECORD rec = diskprep_test::record_at<FILE_IDX_RECORD>(head, file_record_offset(1));
            if (n > 1) {
                EXPECT_EQ(diskprep_test::copy(rec.fileNo), 1u);
                EXPECT_EQ(diskprep_test::copy(rec.fileStatus), FILE_STATUS_UNUSED);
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

}  // namespace exfat_test

#endif  // !_WIN32
