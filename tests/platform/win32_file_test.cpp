// Files, directories, attributes and pre-sizing of the Windows backend, with the system's own
// error codes.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "support/test_drive.h"

namespace {

constexpr uint32_t kFileNotFound = 2;   // ERROR_FILE_NOT_FOUND
constexpr uint32_t kPathNotFound = 3;   // ERROR_PATH_NOT_FOUND
constexpr uint32_t kAccessDenied = 5;   // ERROR_ACCESS_DENIED
constexpr uint32_t kDiskFull = 112;     // ERROR_DISK_FULL
constexpr uint32_t kDirNotEmpty = 145;  // ERROR_DIR_NOT_EMPTY
constexpr uint32_t kExists = 183;       // ERROR_ALREADY_EXISTS

class Win32File : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(drive_.ok()); }
    void TearDown() override { fault_reset(); }
    std::string path(const std::string& rel) const { return drive_.path(rel); }
    TestDrive drive_;
};

// Page-aligned buffer for unbuffered transfers.
struct PageBuffer {
    explicit PageBuffer(size_t n) : size(n), p(static_cast<uint8_t*>(plat_page_alloc(n))) {}
    ~PageBuffer() { plat_page_free(p, size); }
    size_t size;
    uint8_t* p;
};

TEST_F(Win32File, OpenFlagsMapToTheRightDisposition) {
    const std::string f = path("flags.bin");
    struct Case {
        const char* what;
        bool exists;        // file holds "abcdef" before the open
        uint32_t flags;
        bool opens;
        uint32_t error;     // when it does not open
        const char* after;  // contents afterwards; null = no file
    } cases[] = {
        {"read of a missing file", false, ZUL_READ, false, kFileNotFound, nullptr},
        {"write of a missing file", false, ZUL_WRITE, false, kFileNotFound, nullptr},
        {"create of a missing file", false, ZUL_WRITE | ZUL_CREATE, true, 0, ""},
        {"create keeps an existing file", true, ZUL_READ | ZUL_WRITE | ZUL_CREATE, true, 0, "abcdef"},
        {"write alone keeps the contents", true, ZUL_WRITE, true, 0, "abcdef"},
        {"truncate empties an existing file", true, ZUL_WRITE | ZUL_TRUNC, true, 0, ""},
        {"truncate without create needs the file", false, ZUL_WRITE | ZUL_TRUNC, false, kFileNotFound, nullptr},
        {"create and truncate", true, ZUL_READ | ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC | ZUL_SHARE, true, 0, ""},
        {"sequential hint", true, ZUL_READ | ZUL_SEQUENTIAL, true, 0, "abcdef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZUL_DeleteFile(f.c_str());
        if (c.exists) {
            ASSERT_TRUE(write_whole_file(f, "abcdef"));
        }
        ZUL_FILE h = ZUL_OpenFile(f.c_str(), c.flags, 0);
        if (c.opens) {
            ASSERT_NE(ZUL_INVALID_FILE, h);
            EXPECT_STREQ(f.c_str(), ZUL_FilePath(h));
            EXPECT_EQ(0, ZUL_CloseFile(h));
        } else {
            ASSERT_EQ(ZUL_INVALID_FILE, h);
            EXPECT_EQ(c.error, ZUL_GetSystemLastError());
        }
        if (c.after) {
            EXPECT_EQ(0, ZUL_AccessFile(f.c_str(), 0));
            EXPECT_EQ(c.after, read_whole_file(f));
        } else {
            EXPECT_NE(0, ZUL_AccessFile(f.c_str(), 0));
        }
    }
    EXPECT_EQ(ZUL_INVALID_FILE, ZUL_OpenFile(path("no/such/dir/x.bin").c_str(), ZUL_WRITE | ZUL_CREATE, 0));
    EXPECT_EQ(kPathNotFound, ZUL_GetSystemLastError());
    EXPECT_STREQ("", ZUL_FilePath(ZUL_INVALID_FILE));
}

TEST_F(Win32File, OpenFilesCanBeSharedRenamedAndDeleted) {
    const std::string a = path("a.bin"), b = path("b.bin"), c = path("c.bin");
    ASSERT_TRUE(write_whole_file(a, "0123456789"));
    ZUL_FILE w = ZUL_OpenFile(a.c_str(), ZUL_WRITE, 0);
    ASSERT_NE(ZUL_INVALID_FILE, w);
    ZUL_FILE r = ZUL_OpenFile(a.c_str(), ZUL_READ, 0);
    ASSERT_NE(ZUL_INVALID_FILE, r);

    // Writes through one handle are seen by the other; the positions are their own.
    int64_t pos = 0;
    ASSERT_EQ(0, ZUL_FileSeek(w, 4, 0, &pos));
    EXPECT_EQ(4, pos);
    uint32_t done = 0;
    ASSERT_EQ(0, ZUL_WriteFile(w, "XY", 2, &done));
    EXPECT_EQ(2u, done);
    ASSERT_EQ(0, ZUL_FileSeek(w, -1, 1, &pos));
    EXPECT_EQ(5, pos);
    ASSERT_EQ(0, ZUL_FileSeek(w, -2, 2, &pos));
    EXPECT_EQ(8, pos);
    EXPECT_NE(0, ZUL_FileSeek(w, -1, 0, &pos));
    char buf[16] = {};
    ASSERT_EQ(0, ZUL_ReadFile(r, buf, sizeof buf, &done));
    EXPECT_EQ(10u, done);
    EXPECT_EQ(std::string("0123XY6789"), std::string(buf, done));
    ASSERT_EQ(0, ZUL_ReadFile(r, buf, sizeof buf, &done));  // at the end: a zero count, no failure
    EXPECT_EQ(0u, done);

    // Rename and delete do not wait for the handles to close; a rename never replaces.
    ASSERT_TRUE(write_whole_file(c, "keep"));
    EXPECT_NE(0, ZUL_RenameFile(a.c_str(), c.c_str()));
    EXPECT_EQ(kExists, ZUL_GetSystemLastError());
    EXPECT_EQ("keep", read_whole_file(c));
    EXPECT_EQ(0, ZUL_RenameFile(a.c_str(), b.c_str()));
    EXPECT_STREQ(a.c_str(), ZUL_FilePath(w));
    EXPECT_EQ(0, ZUL_DeleteFile(b.c_str()));
    EXPECT_EQ(0, ZUL_CloseFile(w));
    EXPECT_EQ(0, ZUL_CloseFile(r));
    EXPECT_NE(0, ZUL_AccessFile(b.c_str(), 0));
    EXPECT_NE(0, ZUL_DeleteFile(b.c_str()));
    EXPECT_EQ(kFileNotFound, ZUL_GetSystemLastError());

    EXPECT_EQ(0, ZUL_CopyFile(c.c_str(), a.c_str(), 0));
    EXPECT_NE(0, ZUL_CopyFile(c.c_str(), a.c_str(), 1));
    EXPECT_EQ("keep", read_whole_file(a));
}

TEST_F(Win32File, ReadOnlyAttributeRefusesWritesUntilCleared) {
    const std::string f = path("ro.bin");
    ASSERT_TRUE(write_whole_file(f, "data"));
    uint32_t attr = 0;
    ASSERT_TRUE(plat_get_file_attributes(f.c_str(), &attr));
    EXPECT_EQ(0u, attr & (PLAT_ATTR_READONLY | PLAT_ATTR_DIRECTORY));

    ASSERT_TRUE(plat_set_file_attributes(f.c_str(), PLAT_ATTR_READONLY));
    ASSERT_TRUE(plat_get_file_attributes(f.c_str(), &attr));
    EXPECT_NE(0u, attr & PLAT_ATTR_READONLY);
    EXPECT_EQ(ZUL_INVALID_FILE, ZUL_OpenFile(f.c_str(), ZUL_READ | ZUL_WRITE, 0));
    EXPECT_EQ(kAccessDenied, ZUL_GetSystemLastError());
    EXPECT_NE(0, ZUL_AccessFile(f.c_str(), 2));
    EXPECT_EQ(0, ZUL_AccessFile(f.c_str(), 0));
    EXPECT_NE(0, ZUL_DeleteFile(f.c_str()));
    EXPECT_EQ("data", read_whole_file(f));

    ASSERT_TRUE(plat_set_file_attributes(f.c_str(), PLAT_ATTR_ARCHIVE));
    ASSERT_TRUE(plat_get_file_attributes(f.c_str(), &attr));
    EXPECT_EQ(0u, attr & PLAT_ATTR_READONLY);
    EXPECT_TRUE(write_whole_file(f, "new"));
    EXPECT_EQ(0, ZUL_DeleteFile(f.c_str()));

    EXPECT_FALSE(plat_get_file_attributes(path("missing").c_str(), &attr));
    EXPECT_EQ(kFileNotFound, ZUL_GetSystemLastError());
    FAULT_RULE rule;
    rule.op = FAULT_OP_ATTR;
    rule.pathContains = "ro.bin";
    rule.error = kAccessDenied;
    fault_add_rule(rule);
    ASSERT_TRUE(write_whole_file(f, "x"));
    EXPECT_FALSE(plat_set_file_attributes(f.c_str(), PLAT_ATTR_READONLY));
    EXPECT_EQ(kAccessDenied, ZUL_GetSystemLastError());
    ASSERT_TRUE(plat_get_file_attributes(f.c_str(), &attr));
    EXPECT_EQ(0u, attr & PLAT_ATTR_READONLY);
}

TEST_F(Win32File, DirectoriesCreateListAndRemove) {
    const std::string dir = path("KELDA_RECORD_FILE");
    EXPECT_EQ(PLAT_MKDIR_PATH_NOT_FOUND, plat_make_dir(path("a/b").c_str()));
    ASSERT_EQ(PLAT_MKDIR_OK, plat_make_dir(dir.c_str()));
    EXPECT_EQ(PLAT_MKDIR_EXISTS, plat_make_dir(dir.c_str()));
    EXPECT_EQ(PLAT_MKDIR_EXISTS, plat_make_dir((drive_.disk() + "\\KELDA_RECORD_FILE").c_str()));
    EXPECT_TRUE(plat_is_dir(dir.c_str()));
    uint32_t attr = 0;
    ASSERT_TRUE(plat_get_file_attributes(dir.c_str(), &attr));
    EXPECT_NE(0u, attr & PLAT_ATTR_DIRECTORY);

    ASSERT_EQ(PLAT_MKDIR_OK, plat_make_dir((dir + "/Package000").c_str()));
    ASSERT_TRUE(write_whole_file(dir + "/AllocFiles.des", std::string(1000, 'a')));
    std::vector<PLAT_DIRENT> ents;
    ASSERT_TRUE(plat_list_dir(dir.c_str(), &ents));
    std::sort(ents.begin(), ents.end(), [](const PLAT_DIRENT& x, const PLAT_DIRENT& y) { return x.name < y.name; });
    ASSERT_EQ(2u, ents.size());
    EXPECT_EQ("AllocFiles.des", ents[0].name);
    EXPECT_FALSE(ents[0].isDir);
    EXPECT_EQ(1000u, ents[0].size);
    EXPECT_EQ(0u, ents[0].attr & PLAT_ATTR_DIRECTORY);
    EXPECT_EQ("Package000", ents[1].name);
    EXPECT_TRUE(ents[1].isDir);
    EXPECT_NE(0u, ents[1].attr & PLAT_ATTR_DIRECTORY);

    ASSERT_TRUE(plat_list_dir((dir + "/Package000").c_str(), &ents));
    EXPECT_TRUE(ents.empty());
    EXPECT_FALSE(plat_list_dir(path("missing").c_str(), &ents));
    EXPECT_FALSE(plat_is_dir((dir + "/AllocFiles.des").c_str()));

    EXPECT_FALSE(plat_remove_dir(dir.c_str()));
    EXPECT_EQ(kDirNotEmpty, ZUL_GetSystemLastError());
    EXPECT_TRUE(plat_remove_dir((dir + "/Package000").c_str()));
    EXPECT_FALSE(plat_is_dir((dir + "/Package000").c_str()));

    FAULT_RULE rule;
    rule.op = FAULT_OP_MKDIR;
    rule.pathContains = "Package001";
    rule.error = kDiskFull;
    fault_add_rule(rule);
    EXPECT_EQ(PLAT_MKDIR_FAILED, plat_make_dir((dir + "/Package001").c_str()));
    EXPECT_EQ(kDiskFull, ZUL_GetSystemLastError());
    EXPECT_FALSE(plat_is_dir((dir + "/Package001").c_str()));
}

TEST_F(Win32File, PresizedFilesHaveTheirSizeAndReadAsZeros) {
    const std::string f = path("rec00000.bin");
    const uint64_t n = 256ull << 20;
    ASSERT_TRUE(plat_create_presized_file(f.c_str(), n));
    std::vector<PLAT_DIRENT> ents;
    ASSERT_TRUE(plat_list_dir(drive_.disk().c_str(), &ents));
    ASSERT_EQ(1u, ents.size()) << ents[0].name << " " << ents.back().name;
    EXPECT_EQ(n, ents[0].size);

    // Unbuffered, as the writer uses record files: the end reads back as zeros, an aligned
    // write lands where it was put, and pre-sizing an open handle leaves its position at 0.
    ZUL_FILE h = ZUL_OpenFile(f.c_str(), ZUL_READ | ZUL_WRITE, ZUL_ATTR_NOBUFFER);
    ASSERT_NE(ZUL_INVALID_FILE, h);
    ZUL_FILE_STAT st{};
    ASSERT_EQ(0, ZUL_FileStat(h, &st));
    EXPECT_EQ(n, st.size);
    PageBuffer page(4096);
    ASSERT_NE(nullptr, page.p);
    int64_t pos = 0;
    uint32_t done = 0;
    ASSERT_EQ(0, ZUL_FileSeek(h, int64_t(n) - 4096, 0, &pos));
    std::memset(page.p, 0xEE, page.size);
    ASSERT_EQ(0, ZUL_ReadFile(h, page.p, 4096, &done));
    ASSERT_EQ(4096u, done);
    EXPECT_TRUE(std::all_of(page.p, page.p + 4096, [](uint8_t b) { return b == 0; }));

    std::memset(page.p, 0x5A, page.size);
    ASSERT_EQ(0, ZUL_FileSeek(h, 8192, 0, &pos));
    ASSERT_EQ(0, ZUL_WriteFile(h, page.p, 4096, &done));
    ASSERT_TRUE(plat_presize_file(h, 1ull << 20));
    ASSERT_EQ(0, ZUL_FileSeek(h, 0, 1, &pos));
    EXPECT_EQ(0, pos);
    ASSERT_EQ(0, ZUL_FileStat(h, &st));
    EXPECT_EQ(1ull << 20, st.size);
    ASSERT_EQ(0, ZUL_FileSeek(h, 8192, 0, &pos));
    std::memset(page.p, 0, page.size);
    ASSERT_EQ(0, ZUL_ReadFile(h, page.p, 4096, &done));
    EXPECT_TRUE(std::all_of(page.p, page.p + 4096, [](uint8_t b) { return b == 0x5A; }));
    EXPECT_EQ(0, ZUL_CloseFile(h));

    // A refused pre-size leaves no file behind and reports the error.
    FAULT_RULE rule;
    rule.op = FAULT_OP_PRESIZE;
    rule.pathContains = "rec00001";
    rule.error = kDiskFull;
    fault_add_rule(rule);
    EXPECT_FALSE(plat_create_presized_file(path("rec00001.bin").c_str(), n));
    EXPECT_EQ(kDiskFull, ZUL_GetSystemLastError());
    EXPECT_NE(0, ZUL_AccessFile(path("rec00001.bin").c_str(), 0));
}

TEST_F(Win32File, SeamFailuresCarryTheirErrorAndPowerCutRestoresUnbufferedWrites) {
    const std::string f = path("Index00.bin");
    ASSERT_TRUE(plat_create_presized_file(f.c_str(), 16384));
    PageBuffer page(4096);
    ASSERT_NE(nullptr, page.p);
    ZUL_FILE h = ZUL_OpenFile(f.c_str(), ZUL_READ | ZUL_WRITE, ZUL_ATTR_NOBUFFER);
    ASSERT_NE(ZUL_INVALID_FILE, h);
    uint32_t done = 0;
    int64_t pos = 0;

    // A flushed write survives; an unflushed one is undone by the cut, as is the growth.
    fault_track_unflushed("Index00");
    std::memset(page.p, 0x11, 4096);
    ASSERT_EQ(0, ZUL_WriteFile(h, page.p, 4096, &done));
    ASSERT_EQ(0, ZUL_FileFlush(h));
    std::memset(page.p, 0x22, 4096);
    ASSERT_EQ(0, ZUL_FileSeek(h, 0, 0, &pos));
    ASSERT_EQ(0, ZUL_WriteFile(h, page.p, 4096, &done));
    ASSERT_EQ(0, ZUL_FileSeek(h, 16384, 0, &pos));
    ASSERT_EQ(0, ZUL_WriteFile(h, page.p, 4096, &done));
    fault_power_cut();
    EXPECT_NE(0, ZUL_WriteFile(h, page.p, 4096, &done));
    EXPECT_NE(0u, ZUL_GetSystemLastError());
    EXPECT_NE(0, ZUL_FileFlush(h));
    EXPECT_EQ(0, ZUL_CloseFile(h));
    fault_reset();
    std::string bytes = read_whole_file(f);
    ASSERT_EQ(16384u, bytes.size());
    EXPECT_EQ(std::string(4096, '\x11'), bytes.substr(0, 4096));
    EXPECT_EQ(std::string(12288, '\0'), bytes.substr(4096));

    // A failing write reports the rule's code and changes nothing; a short one moves what it says.
    FAULT_RULE fail;
    fail.op = FAULT_OP_WRITE;
    fail.pathContains = "Index00";
    fail.error = kDiskFull;
    int failId = fault_add_rule(fail);
    FAULT_RULE shortRule;
    shortRule.op = FAULT_OP_WRITE;
    shortRule.pathContains = "Index00";
    shortRule.action = FAULT_SHORT;
    shortRule.shortLen = 3;
    fault_add_rule(shortRule);
    h = ZUL_OpenFile(f.c_str(), ZUL_WRITE, 0);
    ASSERT_NE(ZUL_INVALID_FILE, h);
    EXPECT_EQ(-1, ZUL_WriteFile(h, "abcdef", 6, &done));
    EXPECT_EQ(kDiskFull, ZUL_GetSystemLastError());
    EXPECT_EQ(0u, done);
    EXPECT_EQ(1u, fault_fired(failId));
    EXPECT_EQ(0, ZUL_WriteFile(h, "abcdef", 6, &done));
    EXPECT_EQ(3u, done);
    EXPECT_EQ(0, ZUL_CloseFile(h));
    fault_reset();
    EXPECT_EQ("abc\x11", read_whole_file(f).substr(0, 4));
}

}  // namespace

#endif  // _WIN32
