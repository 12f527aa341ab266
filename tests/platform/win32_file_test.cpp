// Files and directories of the Windows backend: the system's error codes, sharing of open
// files, pre-sizing of unbuffered files and the power-cut journal on unbuffered handles.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "support/test_drive.h"

namespace {

// Runs the ZUL_ and plat_ file calls against real files on a scratch drive and checks both their
// return values and the last system error. The fixture owns the drive, hands out paths on it and
// clears fault rules after each test. One test compares genuine refusals with injected ones, and
// the others follow open handles through sharing, resizing and a simulated power cut. In the
// power-cut test, order matters: tracking starts before the writes it must undo, and faults are
// reset before the file is read back.
constexpr uint32_t kFileNotFound = 2;   // ERROR_FILE_NOT_FOUND
constexpr uint32_t kPathNotFound = 3;   // ERROR_PATH_NOT_FOUND
constexpr uint32_t kAccessDenied = 5;   // ERROR_ACCESS_DENIED
constexpr uint32_t kInvalidParam = 87;  // ERROR_INVALID_PARAMETER
constexpr uint32_t kDiskFull = 112;     // ERROR_DISK_FULL
constexpr uint32_t kDirNotEmpty = 145;  // ERROR_DIR_NOT_EMPTY
constexpr uint32_t kExists = 183;       // ERROR_ALREADY_EXISTS

class Win32File : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(drive_.ok()); }
    void TearDown() override {
        fault_reset();
        // Comes after fault_reset because a leftover attribute rule would make this call fail too.
        // A file still marked read-only refuses deletion, which would get in the way of emptying
        // the drive. The result is ignored since only one test creates ro.bin.
        plat_set_file_attributes(path("ro.bin").c_str(), PLAT_ATTR_ARCHIVE);
    }
    std::string path(const std::string& rel) const { return drive_.path(rel); }
    TestDrive drive_;
};

// Page-aligned buffer for unbuffered transfers.
struct PageBuffer {
    // The allocation can yield null, so each test asserts p before using it. size is declared
    // first because the destructor must hand the same length back to plat_page_free.
    explicit PageBuffer(size_t n) : size(n), p(static_cast<uint8_t*>(plat_page_alloc(n))) {}
    ~PageBuffer() { plat_page_free(p, size); }
    size_t size;
    uint8_t* p;
};

// After a failed open it returns at once, so the last error the caller reads is still the one the
// open left. A successful probe closes its handle and leaves nothing open.
bool opens(const std::string& p, uint32_t flags) {
    ZUL_FILE h = ZUL_OpenFile(p.c_str(), flags, 0);
    if (h == ZUL_INVALID_FILE) return false;
    ZUL_CloseFile(h);
    return true;
}

TEST_F(Win32File, FailuresReportTheSystemErrorCode) {
    ASSERT_TRUE(write_whole_file(path("ro.bin"), "data"));
    ASSERT_TRUE(write_whole_file(path("other.bin"), "other"));
    ASSERT_EQ(PLAT_MKDIR_OK, plat_make_dir(path("full").c_str()));
    ASSERT_TRUE(write_whole_file(path("full/f.bin"), "f"));
    // Set only after the contents are written, since a write open of a read-only file is refused.
    ASSERT_TRUE(plat_set_file_attributes(path("ro.bin").c_str(), PLAT_ATTR_READONLY));

    // ZUL_ calls signal failure with a nonzero result and plat_ calls with false; each lambda
    // turns its own convention into true for "refused", so one loop can check them all.
    struct Case {
        const char* what;
        std::function<bool()> fails;
        uint32_t error;
    } cases[] = {
        {"read open of a missing file", [&] { return !opens(path("absent.bin"), ZUL_READ); }, kFileNotFound},
        {"open in a missing directory", [&] { return !opens(path("no/dir/x.bin"), ZUL_WRITE | ZUL_CREATE); },
         kPathNotFound},
        {"truncation without write access", [&] { return !opens(path("other.bin"), ZUL_READ | ZUL_TRUNC); },
         kInvalidParam},
        {"write open of a read-only file", [&] { return !opens(path("ro.bin"), ZUL_READ | ZUL_WRITE); },
         kAccessDenied},
        {"truncation of a read-only file",
         [&] { return !opens(path("ro.bin"), ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC); }, kAccessDenied},
        {"delete of a read-only file", [&] { return ZUL_DeleteFile(path("ro.bin").c_str()) != 0; }, kAccessDenied},
        {"copy onto a read-only file",
         [&] { return ZUL_CopyFile(path("other.bin").c_str(), path("ro.bin").c_str(), 0) != 0; }, kAccessDenied},
        {"write-access test of a read-only file", [&] { return ZUL_AccessFile(path("ro.bin").c_str(), 2) != 0; },
         kAccessDenied},
        {"rename onto an existing file",
         [&] { return ZUL_RenameFile(path("other.bin").c_str(), path("ro.bin").c_str()) != 0; }, kExists},
        {"delete of a missing file", [&] { return ZUL_DeleteFile(path("absent.bin").c_str()) != 0; }, kFileNotFound},
        {"attributes of a missing file",
         [&] {
             uint32_t a = 0;
             return !plat_get_file_attributes(path("absent.bin").c_str(), &a);
         },
         kFileNotFound},
        {"removal of a directory with files", [&] { return !plat_remove_dir(path("full").c_str()); }, kDirNotEmpty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared before each case because neighbouring cases expect the same code: a call that
        // failed without setting an error would otherwise pass on the previous case's 5.
        ZUL_SetSystemLastError(0);
        EXPECT_TRUE(c.fails());
        EXPECT_EQ(c.error, ZUL_GetSystemLastError());
    }
    // None of the refused calls touched the files.
    EXPECT_EQ("data", read_whole_file(path("ro.bin")));
    EXPECT_EQ("other", read_whole_file(path("other.bin")));
    EXPECT_NE(0, ZUL_AccessFile(path("absent.bin").c_str(), 0));
    EXPECT_EQ(0, ZUL_AccessFile(path("ro.bin").c_str(), 0));
    EXPECT_TRUE(plat_is_dir(path("full").c_str()));
    EXPECT_EQ(PLAT_MKDIR_EXISTS, plat_make_dir((drive_.disk() + "\\full").c_str()));

    // Seam failures carry the rule's code on the calls that have no transfer to shorten.
    FAULT_RULE rule;
    rule.error = kDiskFull;
    // The rules differ only in their operation, so directory creation, attribute change and
    // pre-sizing must each report 112 on their own.
    for (FAULT_OP op : {FAULT_OP_MKDIR, FAULT_OP_ATTR, FAULT_OP_PRESIZE}) {
        rule.op = op;
        fault_add_rule(rule);
    }
    EXPECT_EQ(PLAT_MKDIR_FAILED, plat_make_dir(path("Package001").c_str()));
    EXPECT_EQ(kDiskFull, ZUL_GetSystemLastError());
    EXPECT_FALSE(plat_is_dir(path("Package001").c_str()));
    EXPECT_FALSE(plat_set_file_attributes(path("ro.bin").c_str(), PLAT_ATTR_ARCHIVE));
    EXPECT_EQ(kDiskFull, ZUL_GetSystemLastError());
    EXPECT_FALSE(plat_create_presized_file(path("rec.bin").c_str(), 1 << 20));
    EXPECT_EQ(kDiskFull, ZUL_GetSystemLastError());
    // Checks the length only: a file left behind at its requested 1048576 bytes would fail here.
    EXPECT_EQ(0u, read_whole_file(path("rec.bin")).size());
}

TEST_F(Win32File, OpenFilesCanBeSharedRenamedAndDeleted) {
    const std::string a = path("a.bin"), b = path("b.bin");
    ASSERT_TRUE(write_whole_file(a, "0123456789"));
    // Opened without ZUL_CREATE or ZUL_TRUNC, so the ten bytes stay in place for the partial
    // overwrite below.
    ZUL_FILE w = ZUL_OpenFile(a.c_str(), ZUL_WRITE, 0);
    ASSERT_NE(ZUL_INVALID_FILE, w);
    ZUL_FILE r = ZUL_OpenFile(a.c_str(), ZUL_READ, 0);
    ASSERT_NE(ZUL_INVALID_FILE, r);

    int64_t pos = 0;
    uint32_t done = 0;
    ASSERT_EQ(0, ZUL_FileSeek(w, 4, 0, &pos));
    ASSERT_EQ(0, ZUL_WriteFile(w, "XY", 2, &done));
    char buf[16] = {};
    // The reader has its own position, still 0 after the writer's seek to 4. It asks for 16 bytes
    // and gets 10, with XY in place of offsets 4 and 5, so done bounds the string.
    ASSERT_EQ(0, ZUL_ReadFile(r, buf, sizeof buf, &done));
    EXPECT_EQ("0123XY6789", std::string(buf, done));

    // Neither rename nor delete waits for the open handles; the handles keep their path text.
    EXPECT_EQ(0, ZUL_RenameFile(a.c_str(), b.c_str()));
    EXPECT_STREQ(a.c_str(), ZUL_FilePath(w));
    EXPECT_EQ(0, ZUL_DeleteFile(b.c_str()));
    EXPECT_EQ(0, ZUL_CloseFile(w));
    EXPECT_EQ(0, ZUL_CloseFile(r));
    // Checked after both closes, because Windows may keep a deleted file's name until its last
    // handle is gone.
    EXPECT_NE(0, ZUL_AccessFile(a.c_str(), 0));
    EXPECT_NE(0, ZUL_AccessFile(b.c_str(), 0));
    EXPECT_STREQ("", ZUL_FilePath(ZUL_INVALID_FILE));
}

TEST_F(Win32File, UnbufferedFileIsPresizedInPlace) {
    // Record files are opened unbuffered; pre-sizing such a handle keeps what was written
    // below the new end and leaves the position at 0.
    const std::string f = path("rec00000.bin");
    const uint64_t n = 256ull << 20;
    ASSERT_TRUE(plat_create_presized_file(f.c_str(), n));
    std::vector<PLAT_DIRENT> ents;
    ASSERT_TRUE(plat_list_dir(drive_.disk().c_str(), &ents));
    ASSERT_EQ(1u, ents.size());
    EXPECT_EQ(n, ents[0].size);

    ZUL_FILE h = ZUL_OpenFile(f.c_str(), ZUL_READ | ZUL_WRITE, ZUL_ATTR_NOBUFFER);
    ASSERT_NE(ZUL_INVALID_FILE, h);
    // Unbuffered transfers need sector-aligned offsets, lengths and buffer addresses; 4096 bytes
    // at offset 8192 from a page allocation meets all three.
    PageBuffer page(4096);
    ASSERT_NE(nullptr, page.p);
    int64_t pos = 0;
    uint32_t done = 0;
    std::memset(page.p, 0x5A, page.size);
    ASSERT_EQ(0, ZUL_FileSeek(h, 8192, 0, &pos));
    ASSERT_EQ(0, ZUL_WriteFile(h, page.p, 4096, &done));
    // Shrinks the file from 268435456 to 1048576 bytes. The written page ends at 12288, well below
    // the new end, so it must survive.
    ASSERT_TRUE(plat_presize_file(h, 1ull << 20));
    // Moving by 0 from the current position only reports it. The write left it at 12288, so
    // reading 0 shows that pre-sizing moved it.
    ASSERT_EQ(0, ZUL_FileSeek(h, 0, 1, &pos));
    EXPECT_EQ(0, pos);
    ZUL_FILE_STAT st{};
    ASSERT_EQ(0, ZUL_FileStat(h, &st));
    EXPECT_EQ(1ull << 20, st.size);
    ASSERT_EQ(0, ZUL_FileSeek(h, 8192, 0, &pos));
    // Wiped so that the 0x5A bytes checked below can only have come from the file.
    std::memset(page.p, 0, page.size);
    ASSERT_EQ(0, ZUL_ReadFile(h, page.p, 4096, &done));
    EXPECT_EQ(4096u, done);
    EXPECT_TRUE(std::all_of(page.p, page.p + 4096, [](uint8_t b) { return b == 0x5A; }));
    EXPECT_EQ(0, ZUL_CloseFile(h));
}

TEST_F(Win32File, PowerCutRestoresUnbufferedWrites) {
    const std::string f = path("Index00.bin");
    ASSERT_TRUE(plat_create_presized_file(f.c_str(), 16384));
    PageBuffer page(4096);
    ASSERT_NE(nullptr, page.p);
    ZUL_FILE h = ZUL_OpenFile(f.c_str(), ZUL_READ | ZUL_WRITE, ZUL_ATTR_NOBUFFER);
    ASSERT_NE(ZUL_INVALID_FILE, h);
    uint32_t done = 0;
    int64_t pos = 0;

    // A flushed write survives; unflushed ones, and the growth they caused, are undone.
    fault_track_unflushed("Index00");
    std::memset(page.p, 0x11, 4096);
    ASSERT_EQ(0, ZUL_WriteFile(h, page.p, 4096, &done));
    ASSERT_EQ(0, ZUL_FileFlush(h));
    // Overwrites the flushed page, so the undo has to bring back 0x11 and not the zeros the file
    // began with.
    std::memset(page.p, 0x22, 4096);
    ASSERT_EQ(0, ZUL_FileSeek(h, 0, 0, &pos));
    ASSERT_EQ(0, ZUL_WriteFile(h, page.p, 4096, &done));
    // Starts exactly at the old end, so this write grows the file from 16384 to 20480 bytes.
    ASSERT_EQ(0, ZUL_FileSeek(h, 16384, 0, &pos));
    ASSERT_EQ(0, ZUL_WriteFile(h, page.p, 4096, &done));
    fault_power_cut();
    // After the cut the open handle refuses writes and flushes, yet it must still be closed, and
    // that close succeeds.
    EXPECT_NE(0, ZUL_WriteFile(h, page.p, 4096, &done));
    EXPECT_NE(0u, ZUL_GetSystemLastError());
    EXPECT_NE(0, ZUL_FileFlush(h));
    EXPECT_EQ(0, ZUL_CloseFile(h));
    fault_reset();
    std::string bytes = read_whole_file(f);
    ASSERT_EQ(16384u, bytes.size());
    EXPECT_EQ(std::string(4096, '\x11'), bytes.substr(0, 4096));
    // The remaining 16384 - 4096 = 12288 bytes were never written and still read as zeros.
    EXPECT_EQ(std::string(12288, '\0'), bytes.substr(4096));
}

}  // namespace

#endif  // _WIN32
