#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "read/read_util.h"
#include "support/test_drive.h"

namespace {

const uint32_t kChunk = read_ahead_chunk_bytes();

class ReadAheadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(drive.ok());
        path = drive.path("ahead.bin");
        // Three and a half chunks of a pattern that differs at every offset.
        bytes.resize(size_t(kChunk) * 7 / 2);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 2654435761u) >> 13);
        ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC, 0);
        ASSERT_NE(h, ZUL_INVALID_FILE);
        uint32_t done = 0;
        ASSERT_EQ(ZUL_WriteFile(h, bytes.data(), uint32_t(bytes.size()), &done), 0);
        ASSERT_EQ(ZUL_FileFlush(h), 0);
        ZUL_CloseFile(h);
    }
    void TearDown() override { fault_reset(); }

    // Reads [offset, offset + len) below limit and checks it against the file.
    void expect_read(ReadAheadFile& f, uint64_t offset, uint32_t len, uint64_t limit) {
        SCOPED_TRACE("offset " + std::to_string(offset) + " len " + std::to_string(len));
        std::string got(len, '\0');
        uint32_t done = 0;
        ASSERT_TRUE(f.Read(offset, got.data(), len, limit, &done));
        const uint64_t end = std::min<uint64_t>({offset + len, limit, bytes.size()});
        ASSERT_EQ(done, end > offset ? end - offset : 0);
        got.resize(done);
        EXPECT_TRUE(got == bytes.substr(size_t(offset), done));
    }

    TestDrive drive;
    std::string path;
    std::string bytes;
};

// Reads on through the file, across chunks, with jumps back and ahead, at the limit and past the
// end of the file: every read returns exactly the file's bytes.
TEST_F(ReadAheadTest, ReadsReturnTheFilesBytesWhereverTheyStart) {
    ReadAheadFile f;
    ASSERT_TRUE(f.Open(path));
    const uint64_t size = bytes.size();
    uint64_t at = 0;
    for (uint32_t len : {100u, 300001u, kChunk, 777777u, 1u, kChunk + 5}) {
        expect_read(f, at, len, size);
        at += len;
    }
    expect_read(f, 10, 4096, size);                  // back to the start
    expect_read(f, 3 * uint64_t(kChunk) - 7, 20, size);  // ahead, across a chunk boundary
    expect_read(f, kChunk / 2, kChunk, kChunk);      // stops at the limit
    expect_read(f, size - 100, 4096, UINT64_MAX);    // stops at the end of the file
    expect_read(f, size, 10, UINT64_MAX);            // nothing past it
    f.Close();
    EXPECT_FALSE(f.IsOpen());
}

// Nothing is read ahead at or past the end given to the open, while a read there still gets its
// bytes: reads of the file are counted by a rule that lets each one go ahead.
TEST_F(ReadAheadTest, NothingIsReadAheadPastTheEndGiven) {
    FAULT_RULE count;
    count.op = FAULT_OP_READ;
    count.pathContains = "ahead.bin";
    count.action = FAULT_DELAY;
    count.delayMs = 0;
    count.times = 0;
    const int rule = fault_add_rule(count);
    ReadAheadFile f;
    ASSERT_TRUE(f.Open(path, kChunk / 2));
    expect_read(f, 0, 1000, bytes.size());
    expect_read(f, kChunk - 10, 10, bytes.size());
    f.Close();  // joins the helpers: every read they began is done
    EXPECT_EQ(fault_fired(rule), 1u);  // the first chunk, read for the copy
    ASSERT_TRUE(f.Open(path, kChunk / 2));
    expect_read(f, kChunk + 10, 100, bytes.size());  // past the end given: read all the same
    f.Close();
    EXPECT_EQ(fault_fired(rule), 2u);
}

// A read of the file that fails is reported, and the reader goes on once reads succeed again.
TEST_F(ReadAheadTest, AFailedReadIsReported) {
    ReadAheadFile f;
    ASSERT_TRUE(f.Open(path));
    FAULT_RULE rule;
    rule.op = FAULT_OP_READ;
    rule.pathContains = "ahead.bin";
    rule.error = 23;
    rule.times = 0;
    fault_add_rule(rule);
    std::string buf(4096, '\0');
    uint32_t done = 7;
    EXPECT_FALSE(f.Read(0, buf.data(), 4096, bytes.size(), &done));
    EXPECT_EQ(ZUL_GetSystemLastError(), 23u);
    fault_reset();
    expect_read(f, 0, 4096, bytes.size());
}

}  // namespace
