#include "util/op_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/zul.h"
#include "support/test_drive.h"
#include "util/path_util.h"

namespace {

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 256) & 0xFF);
    return s;
}

int64_t current_pos(const OpFile& f) {
    int64_t pos = -1;
    if (ZUL_FileSeek(f.handle(), 0, 1, &pos) != 0) return -1;
    return pos;
}

class OpFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(drive_.ok());
        reset_faults();
    }
    // Drops the rules of a case; the drive keeps reporting 4096-byte sectors.
    void reset_faults() {
        fault_reset();
        fault_set_sector_size(drive_.disk(), 4096);
    }
    void TearDown() override { fault_reset(); }
    TestDrive drive_;
};

// A short transfer goes on with the rest; a write that stops making progress (a full disk)
// fails instead of passing a cut-short file off as whole.
TEST_F(OpFileTest, ShortWritesCompleteOrFail) {
    struct Case {
        const char* name;
        uint32_t shortLen, times;
        bool thenFull;  // after the rule, the disk takes nothing
        bool ok;
        const char* onDisk;
    } cases[] = {
        {"one short transfer, then the rest", 3, 1, false, true, "0123456789"},
        {"three bytes a call", 3, 0, false, true, "0123456789"},
        {"nothing taken any more", 0, 0, false, false, ""},
        {"part taken, then nothing", 4, 1, true, false, "0123"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_faults();
        const std::string path = drive_.path("short_write.bin");
        OpFile f;
        ASSERT_TRUE(f.open(path, ZUL_READ | ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC | ZUL_SHARE, ZUL_ATTR_NORMAL));
        FAULT_RULE r;
        r.op = FAULT_OP_WRITE;
        r.pathContains = "short_write.bin";
        r.action = FAULT_SHORT;
        r.shortLen = c.shortLen;
        r.times = c.times;
        int id = fault_add_rule(r);
        if (c.thenFull) {
            FAULT_RULE full = r;
            full.shortLen = 0;
            full.times = 0;
            fault_add_rule(full);
        }
        LogCapture log;
        const std::string data = "0123456789";
        EXPECT_EQ(f.write(data.data(), uint32_t(data.size())), c.ok);
        EXPECT_GE(fault_fired(id), 1u);
        if (!c.ok) EXPECT_TRUE(log.contains("ZUL_WriteFile wrote nothing, path_=" + path));
        f.close();
        reset_faults();
        EXPECT_EQ(read_whole_file(path), c.onDisk);
    }
}

TEST_F(OpFileTest, FailedAndShortReadsFail) {
    const std::string path = drive_.path("reads.bin");
    ASSERT_TRUE(write_whole_file(path, pattern(100)));
    OpFile f;
    ASSERT_TRUE(f.open(path, ZUL_READ | ZUL_SHARE, ZUL_ATTR_NORMAL));
    char buf[32];

    {
        FAULT_RULE r;
        r.op = FAULT_OP_READ;
        r.pathContains = "reads.bin";
        r.action = FAULT_SHORT;
        r.shortLen = 4;
        fault_add_rule(r);
        LogCapture log;
        EXPECT_FALSE(f.read(buf, 10, 0));
        EXPECT_TRUE(log.contains("need len(10) != actually read len(4)"));
        reset_faults();
    }
    {
        FAULT_RULE r;
        r.op = FAULT_OP_READ;
        r.pathContains = "reads.bin";
        fault_add_rule(r);
        LogCapture log;
        EXPECT_FALSE(f.read(buf, 10, 0));
        EXPECT_TRUE(log.contains("read(" + path + ") fail"));
        reset_faults();
    }
    {
        FAULT_RULE r;
        r.op = FAULT_OP_SEEK;
        r.pathContains = "reads.bin";
        fault_add_rule(r);
        LogCapture log;
        EXPECT_FALSE(f.read(buf, 10, 5));
        EXPECT_TRUE(log.contains("offset 5 --out -- fail"));
        reset_faults();
    }
    // Reading past the end is a short read too.
    EXPECT_FALSE(f.read(buf, 10, 95));
    // The handle stays open after failures, and a good read still works.
    ASSERT_TRUE(f.read(buf, 10, 90));
    EXPECT_EQ(std::string(buf, 10), pattern(100).substr(90, 10));
}

TEST_F(OpFileTest, GuardsAndOpenFailure) {
    OpFile f;
    char buf[8] = {};
    {
        LogCapture log;
        EXPECT_FALSE(f.read(buf, 8));
        EXPECT_FALSE(f.write(buf, 8));
        EXPECT_FALSE(f.file_seek(0));
        EXPECT_EQ(f.get_file_size(), ~0ull);
        EXPECT_TRUE(log.contains("not open yet"));
    }
    const std::string missing = drive_.path("no/such/file.bin");
    {
        LogCapture log;
        EXPECT_FALSE(f.open(missing, ZUL_READ | ZUL_SHARE, ZUL_ATTR_NORMAL));
        EXPECT_FALSE(f.is_open());
        EXPECT_TRUE(log.contains("open(" + missing + ") fail, err id="));
    }
    {
        // The failure's own error code reaches the log line.
        FAULT_RULE r;
        r.op = FAULT_OP_OPEN;
        r.pathContains = "injected.bin";
        r.error = 112;
        fault_add_rule(r);
        LogCapture log;
        EXPECT_FALSE(f.open(drive_.path("injected.bin"), ZUL_READ | ZUL_WRITE | ZUL_CREATE, ZUL_ATTR_NORMAL));
        EXPECT_TRUE(log.contains("fail, err id=112, msg="));
        reset_faults();
    }
    const std::string path = drive_.path("guards.bin");
    ASSERT_TRUE(write_whole_file(path, pattern(12345)));
    ASSERT_TRUE(f.open(path, ZUL_READ | ZUL_SHARE, ZUL_ATTR_NORMAL));
    EXPECT_EQ(f.sector_size(), 4096u);
    EXPECT_EQ(f.get_file_size(), 12345u);
    {
        LogCapture log;
        EXPECT_FALSE(f.read(nullptr, 8));
        EXPECT_FALSE(f.write(nullptr, 8));
        EXPECT_TRUE(log.contains("buf=null"));
    }
    f.close();
    EXPECT_FALSE(f.is_open());
    f.close();  // closing twice does nothing

    EXPECT_EQ(get_file_size(path), 12345u);
    EXPECT_EQ(get_file_size(missing), ~0ull);
}

TEST_F(OpFileTest, ReadDirectUsesSectorWindow) {
    const std::string full = pattern(3 * 4096);
    const std::string fullPath = drive_.path("direct_full.bin");
    const std::string tailPath = drive_.path("direct_tail.bin");
    const std::string tail = pattern(4096 + 100);  // ends inside its second sector
    ASSERT_TRUE(write_whole_file(fullPath, full));
    ASSERT_TRUE(write_whole_file(tailPath, tail));

    struct Case {
        bool tailFile;
        int64_t offset;
        uint32_t len;
        bool ok;
        int64_t posAfter;  // end of the window read
    };
    const Case cases[] = {
        {false, 4097, 10, true, 8192},     // window 4096..8191
        {false, 4096, 4096, true, 8192},   // aligned: read straight
        {false, 4090, 10, true, 8192},     // spans a sector boundary: window 0..8191
        {false, 0, 1, true, 4096},
        {false, 8191, 4097, true, 3 * 4096},
        {true, 4100, 50, true, 4196},      // window runs past the end of the file
        {true, 4190, 6, true, 4196},       // the last bytes of the file
        {true, 4190, 20, false, -1},       // asks beyond the end
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " len " + std::to_string(c.len));
        OpFile f;
        ASSERT_TRUE(f.open(c.tailFile ? tailPath : fullPath, ZUL_READ | ZUL_SHARE, ZUL_ATTR_NORMAL));
        ASSERT_EQ(f.sector_size(), 4096u);
        std::vector<char> buf(c.len + 2, '#');
        EXPECT_EQ(f.read_direct(buf.data() + 1, c.len, c.offset), c.ok);
        if (!c.ok) continue;
        const std::string& src = c.tailFile ? tail : full;
        EXPECT_EQ(std::string(buf.data() + 1, c.len), src.substr(size_t(c.offset), c.len));
        EXPECT_EQ(buf.front(), '#');
        EXPECT_EQ(buf.back(), '#');
        EXPECT_EQ(current_pos(f), c.posAfter);
    }

    OpFile f;
    ASSERT_TRUE(f.open(fullPath, ZUL_READ | ZUL_SHARE, ZUL_ATTR_NORMAL));
    char b[16];
    LogCapture log;
    EXPECT_FALSE(f.read_direct(nullptr, 10, 0));
    EXPECT_FALSE(f.read_direct(b, 0, 0));
    EXPECT_FALSE(f.read_direct(b, 10, -1));
    EXPECT_TRUE(log.contains("param error: len=10, offset=-1"));
}

}  // namespace
