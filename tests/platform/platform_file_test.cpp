// Runtime file functions: open flag semantics, positions, copy/rename/delete, attributes and
// pre-sizing, on a scratch drive.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "support/test_drive.h"

namespace {

class PlatformFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(drive.ok()); }
    void TearDown() override { fault_reset(); }

    bool exists(const std::string& rel) { return ZUL_AccessFile(drive.path(rel).c_str(), 0) == 0; }

    TestDrive drive;
};

int write_at(ZUL_FILE h, int64_t off, const std::string& bytes) {
    int64_t pos = -1;
    if (ZUL_FileSeek(h, off, 0, &pos) != 0 || pos != off) return -1;
    uint32_t done = 0;
    if (ZUL_WriteFile(h, bytes.data(), uint32_t(bytes.size()), &done) != 0) return -1;
    return int(done);
}

}  // namespace

TEST_F(PlatformFile, ReadOrWriteAloneNeverCreatesOrTruncates) {
    const struct {
        uint32_t flags;
    } alone[] = {{ZUL_READ}, {ZUL_WRITE}, {ZUL_READ | ZUL_WRITE}, {ZUL_READ | ZUL_WRITE | ZUL_SHARE | ZUL_SEQUENTIAL}};
    for (auto& c : alone) {
        SCOPED_TRACE(c.flags);
        ZUL_SetSystemLastError(0);
        EXPECT_EQ(ZUL_OpenFile(drive.path("absent.bin").c_str(), c.flags, 0), ZUL_INVALID_FILE);
        EXPECT_EQ(ZUL_GetSystemLastError(), 2u);  // ENOENT and ERROR_FILE_NOT_FOUND are both 2
        EXPECT_FALSE(exists("absent.bin"));

        ASSERT_TRUE(write_whole_file(drive.path("keep.bin"), "hello world"));
        ZUL_FILE h = ZUL_OpenFile(drive.path("keep.bin").c_str(), c.flags, 0);
        ASSERT_NE(h, ZUL_INVALID_FILE);
        if (c.flags & ZUL_WRITE) {
            EXPECT_EQ(write_at(h, 0, "J"), 1);
        }
        ZUL_CloseFile(h);
        EXPECT_EQ(read_whole_file(drive.path("keep.bin")), (c.flags & ZUL_WRITE) ? "Jello world" : "hello world");
    }
}

TEST_F(PlatformFile, CreateKeepsContentsAndTruncEmpties) {
    const std::string p = drive.path("f.bin");
    ZUL_FILE h = ZUL_OpenFile(p.c_str(), ZUL_READ | ZUL_WRITE | ZUL_CREATE, 0);
    ASSERT_NE(h, ZUL_INVALID_FILE);
    EXPECT_EQ(write_at(h, 0, "abcdef"), 6);
    ZUL_CloseFile(h);

    // Opened 7 again and rewritten at a chosen offset: the rest stays.
    h = ZUL_OpenFile(p.c_str(), ZUL_READ | ZUL_WRITE | ZUL_CREATE, 0);
    ASSERT_NE(h, ZUL_INVALID_FILE);
    EXPECT_EQ(write_at(h, 2, "XY"), 2);
    ZUL_CloseFile(h);
    EXPECT_EQ(read_whole_file(p), "abXYef");

    h = ZUL_OpenFile(p.c_str(), ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC, 0);
    ASSERT_NE(h, ZUL_INVALID_FILE);
    ZUL_FILE_STAT st{};
    ASSERT_EQ(ZUL_FileStat(h, &st), 0);
    EXPECT_EQ(st.size, 0u);
    ZUL_CloseFile(h);
}

TEST_F(PlatformFile, PositionsFollowReadsWritesAndSeeks) {
    const std::string p = drive.path("pos.bin");
    ZUL_FILE h = ZUL_OpenFile(p.c_str(), ZUL_READ | ZUL_WRITE | ZUL_CREATE, 0);
    ASSERT_NE(h, ZUL_INVALID_FILE);
    EXPECT_STREQ(ZUL_FilePath(h), p.c_str());
    uint32_t done = 0;
    ASSERT_EQ(ZUL_WriteFile(h, "0123456789", 10, &done), 0);
    EXPECT_EQ(done, 10u);

    int64_t pos = -1;
    ASSERT_EQ(ZUL_FileSeek(h, -4, 2, &pos), 0);
    EXPECT_EQ(pos, 6);
    char buf[16] = {};
    ASSERT_EQ(ZUL_ReadFile(h, buf, 2, &done), 0);
    EXPECT_EQ(std::string(buf, done), "67");
    ASSERT_EQ(ZUL_FileSeek(h, -5, 1, &pos), 0);
    EXPECT_EQ(pos, 3);
    ASSERT_EQ(ZUL_ReadFile(h, buf, 16, &done), 0);  // a short count at the end is no failure
    EXPECT_EQ(std::string(buf, done), "3456789");
    ASSERT_EQ(ZUL_ReadFile(h, buf, 16, &done), 0);
    EXPECT_EQ(done, 0u);

    EXPECT_EQ(ZUL_FileSeek(h, -1, 0, &pos), -1);  // before the start
    EXPECT_EQ(ZUL_FileSeek(h, 0, 7, &pos), -1);   // unknown origin

    // Writing past the end leaves a zero-filled gap.
    EXPECT_EQ(write_at(h, 12, "Z"), 1);
    ZUL_FILE_STAT st{};
    ASSERT_EQ(ZUL_FileStat(h, &st), 0);
    EXPECT_EQ(st.size, 13u);
    ZUL_CloseFile(h);
    EXPECT_EQ(read_whole_file(p), std::string("0123456789\0\0Z", 13));

    EXPECT_EQ(ZUL_CloseFile(ZUL_INVALID_FILE), -1);
    EXPECT_EQ(ZUL_ReadFile(ZUL_INVALID_FILE, buf, 1, &done), -1);
    EXPECT_STREQ(ZUL_FilePath(ZUL_INVALID_FILE), "");
}

TEST_F(PlatformFile, UnbufferedOpenReadsAlignedBlocks) {
    std::string data(8192, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
    ASSERT_TRUE(write_whole_file(drive.path("direct.bin"), data));
    ZUL_FILE h = ZUL_OpenFile(drive.path("direct.bin").c_str(), ZUL_READ | ZUL_WRITE, ZUL_ATTR_NOBUFFER);
    ASSERT_NE(h, ZUL_INVALID_FILE);
    void* buf = plat_page_alloc(8192);
    ASSERT_NE(buf, nullptr);
    int64_t pos = 0;
    ASSERT_EQ(ZUL_FileSeek(h, 4096, 0, &pos), 0);
    uint32_t done = 0;
    ASSERT_EQ(ZUL_ReadFile(h, buf, 4096, &done), 0);
    EXPECT_EQ(done, 4096u);
    EXPECT_EQ(std::memcmp(buf, data.data() + 4096, 4096), 0);
    std::memset(buf, 0x5A, 4096);
    ASSERT_EQ(ZUL_FileSeek(h, 0, 0, &pos), 0);
    ASSERT_EQ(ZUL_WriteFile(h, buf, 4096, &done), 0);
    EXPECT_EQ(ZUL_FileFlush(h), 0);
    ZUL_CloseFile(h);
    plat_page_free(buf, 8192);
    EXPECT_EQ(read_whole_file(drive.path("direct.bin")), std::string(4096, 'Z') + data.substr(4096));
}

TEST_F(PlatformFile, CopyRenameDeleteNeverClobberSilently) {
    ASSERT_TRUE(write_whole_file(drive.path("a.txt"), "alpha"));
    ASSERT_TRUE(write_whole_file(drive.path("b.txt"), "beta"));
    const std::string a = drive.path("a.txt"), b = drive.path("b.txt"), c = drive.path("c.txt");

    EXPECT_NE(ZUL_CopyFile(a.c_str(), b.c_str(), 1), 0);
    EXPECT_EQ(read_whole_file(b), "beta");
    EXPECT_EQ(ZUL_CopyFile(a.c_str(), b.c_str(), 0), 0);
    EXPECT_EQ(read_whole_file(b), "alpha");
    EXPECT_EQ(ZUL_CopyFile(a.c_str(), c.c_str(), 1), 0);
    EXPECT_EQ(read_whole_file(c), "alpha");

    ASSERT_TRUE(write_whole_file(b, "beta"));
    EXPECT_NE(ZUL_RenameFile(a.c_str(), b.c_str()), 0);  // an existing destination stays
    EXPECT_EQ(read_whole_file(b), "beta");
    EXPECT_EQ(ZUL_RenameFile(a.c_str(), drive.path("moved.txt").c_str()), 0);
    EXPECT_FALSE(exists("a.txt"));
    EXPECT_EQ(read_whole_file(drive.path("moved.txt")), "alpha");

    EXPECT_EQ(ZUL_DeleteFile(c.c_str()), 0);
    EXPECT_FALSE(exists("c.txt"));
    EXPECT_NE(ZUL_DeleteFile(c.c_str()), 0);
    EXPECT_NE(ZUL_CopyFile(c.c_str(), drive.path("d.txt").c_str(), 0), 0);
    EXPECT_FALSE(exists("d.txt"));
}

#if !defined(_WIN32)
TEST_F(PlatformFile, CopyOntoItselfKeepsTheFile) {
    ASSERT_TRUE(write_whole_file(drive.path("self.txt"), "precious"));
    const std::string p = drive.path("self.txt");
    const std::string alias = drive.native_dir() + "/self.txt";
    EXPECT_NE(ZUL_CopyFile(p.c_str(), alias.c_str(), 0), 0);
    EXPECT_EQ(read_whole_file(p), "precious");
}
#endif

TEST_F(PlatformFile, ReadOnlyAttributeRoundTrip) {
    const std::string p = drive.path("ro.bin");
    ASSERT_TRUE(write_whole_file(p, "data"));
    uint32_t attr = 0;
    ASSERT_TRUE(plat_get_file_attributes(p.c_str(), &attr));
    EXPECT_EQ(attr & (PLAT_ATTR_READONLY | PLAT_ATTR_DIRECTORY), 0u);

    ASSERT_TRUE(plat_set_file_attributes(p.c_str(), PLAT_ATTR_ARCHIVE | PLAT_ATTR_READONLY));
    ASSERT_TRUE(plat_get_file_attributes(p.c_str(), &attr));
    EXPECT_NE(attr & PLAT_ATTR_READONLY, 0u);
    // Read-only holds whoever runs the process: no write open, no delete.
    EXPECT_EQ(ZUL_OpenFile(p.c_str(), ZUL_WRITE, 0), ZUL_INVALID_FILE);
    EXPECT_NE(ZUL_DeleteFile(p.c_str()), 0);
    ZUL_FILE h = ZUL_OpenFile(p.c_str(), ZUL_READ, 0);
    EXPECT_NE(h, ZUL_INVALID_FILE);
    ZUL_CloseFile(h);

    ASSERT_TRUE(plat_set_file_attributes(p.c_str(), PLAT_ATTR_ARCHIVE));
    ASSERT_TRUE(plat_get_file_attributes(p.c_str(), &attr));
    EXPECT_EQ(attr & PLAT_ATTR_READONLY, 0u);
    h = ZUL_OpenFile(p.c_str(), ZUL_WRITE, 0);
    ASSERT_NE(h, ZUL_INVALID_FILE);
    ZUL_CloseFile(h);
    EXPECT_EQ(read_whole_file(p), "data");

    ASSERT_EQ(plat_make_dir(drive.path("sub").c_str()), PLAT_MKDIR_OK);
    ASSERT_TRUE(plat_get_file_attributes(drive.path("sub").c_str(), &attr));
    EXPECT_NE(attr & PLAT_ATTR_DIRECTORY, 0u);
#if !defined(_WIN32)
    struct stat st;
    ASSERT_EQ(::stat((drive.native_dir() + "/ro.bin").c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IWUSR, 0u);
    ASSERT_TRUE(plat_get_file_attributes(p.c_str(), &attr));
    EXPECT_EQ(attr, 0x20u);
    ASSERT_TRUE(plat_set_file_attributes(p.c_str(), 0x21));
    ASSERT_EQ(::stat((drive.native_dir() + "/ro.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0222, 0u);
    ASSERT_TRUE(plat_get_file_attributes(p.c_str(), &attr));
    EXPECT_EQ(attr, 0x21u);
    ASSERT_TRUE(plat_get_file_attributes(drive.path("sub").c_str(), &attr));
    EXPECT_EQ(attr, 0x10u);
    plat_set_file_attributes(p.c_str(), 0x20);
#endif
}

TEST_F(PlatformFile, DirectoriesMakeListRemove) {
    EXPECT_EQ(plat_make_dir(drive.path("d1").c_str()), PLAT_MKDIR_OK);
    EXPECT_EQ(plat_make_dir(drive.path("d1").c_str()), PLAT_MKDIR_EXISTS);
    EXPECT_EQ(plat_make_dir(drive.path("missing/d2").c_str()), PLAT_MKDIR_PATH_NOT_FOUND);
    ASSERT_TRUE(write_whole_file(drive.path("d1/f2.bin"), "xx"));
    ASSERT_TRUE(write_whole_file(drive.path("d1/f1.bin"), "yyy"));
    ASSERT_EQ(plat_make_dir(drive.path("d1/sub").c_str()), PLAT_MKDIR_OK);

    std::vector<PLAT_DIRENT> ents;
    ASSERT_TRUE(plat_list_dir(drive.path("d1").c_str(), &ents));
    ASSERT_EQ(ents.size(), 3u);
    EXPECT_EQ(ents[0].name, "f1.bin");
    EXPECT_EQ(ents[0].size, 3u);
    EXPECT_FALSE(ents[0].isDir);
    EXPECT_EQ(ents[1].name, "f2.bin");
    EXPECT_EQ(ents[2].name, "sub");
    EXPECT_TRUE(ents[2].isDir);
    EXPECT_NE(ents[2].attr & PLAT_ATTR_DIRECTORY, 0u);
    EXPECT_FALSE(plat_list_dir(drive.path("nope").c_str(), &ents));

    EXPECT_TRUE(plat_is_dir(drive.path("d1\\sub").c_str()));
    EXPECT_FALSE(plat_is_dir(drive.path("d1/f1.bin").c_str()));
    EXPECT_FALSE(plat_remove_dir(drive.path("d1").c_str()));  // not empty
    EXPECT_TRUE(plat_remove_dir(drive.path("d1/sub").c_str()));
    EXPECT_FALSE(plat_is_dir(drive.path("d1/sub").c_str()));
}

TEST_F(PlatformFile, PresizeSetsExactSizesWithoutWriting) {
    const uint64_t n = 256ull << 20;
    const std::string p = drive.path("rec.bin");
    ASSERT_TRUE(write_whole_file(p, "stale bytes"));
    ASSERT_TRUE(plat_create_presized_file(p.c_str(), n));
    ZUL_FILE h = ZUL_OpenFile(p.c_str(), ZUL_READ | ZUL_WRITE, 0);
    ASSERT_NE(h, ZUL_INVALID_FILE);
    ZUL_FILE_STAT st{};
    ASSERT_EQ(ZUL_FileStat(h, &st), 0);
    EXPECT_EQ(st.size, n);
    char head[11] = {1};
    uint32_t done = 0;
    ASSERT_EQ(ZUL_ReadFile(h, head, sizeof head, &done), 0);
    EXPECT_EQ(std::string(head, done), std::string(11, '\0'));  // a replaced file holds no old bytes

    // On an open handle: contents kept, size exact (a longer file shrinks), position at 0.
    EXPECT_EQ(write_at(h, 0, "keep"), 4);
    ASSERT_TRUE(plat_presize_file(h, 4096));
    ASSERT_EQ(ZUL_FileStat(h, &st), 0);
    EXPECT_EQ(st.size, 4096u);
    ASSERT_EQ(ZUL_ReadFile(h, head, 4, &done), 0);
    EXPECT_EQ(std::string(head, done), "keep");
    ASSERT_TRUE(plat_presize_file(h, 0));
    ASSERT_EQ(ZUL_FileStat(h, &st), 0);
    EXPECT_EQ(st.size, 0u);
    ZUL_CloseFile(h);
    EXPECT_FALSE(plat_presize_file(ZUL_INVALID_FILE, 10));
}

#if !defined(_WIN32)
TEST_F(PlatformFile, PresizeReservesTheBlocks) {
    const uint64_t n = 256ull << 20;
    // Only meaningful where the file system can reserve space at all.
    std::string probe = drive.native_dir() + "/probe";
    int fd = ::open(probe.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    bool canReserve = ::fallocate(fd, 0, 0, 4096) == 0;
    ::close(fd);
    ::unlink(probe.c_str());
    if (!canReserve) GTEST_SKIP() << "file system without fallocate";

    ASSERT_TRUE(plat_create_presized_file(drive.path("rec.bin").c_str(), n));
    struct stat st;
    ASSERT_EQ(::stat((drive.native_dir() + "/rec.bin").c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), n);
    EXPECT_GE(uint64_t(st.st_blocks) * 512u, n);
}
#endif
