// The log's limit per message on its file (and stderr): within a second of the tick clock only
// the first line of a message is written; the count of the others goes out with its next line
// after the second, or on its own when the file is closed. Other messages and the capture see
// every line.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/zullog.h"
#include "support/test_drive.h"

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

void fail_write(int i) { LOG_ERROR("<%s [%d] %s>,write %d failed", i); }
void fail_index(int i) { LOG_WARN("<%s [%d] %s>,index %d failed", i); }

}  // namespace

TEST(LogLimit, RepeatsOfAMessageWithinASecondAreCountedNotWritten) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    const std::string path = drive.path("limit.log");
    const int old = zullog_get_level();
    zullog_set_level(ZUL_LOG_NOTICE);
    fault_set_tick(100000);
    LogCapture cap(ZUL_LOG_NOTICE);
    ASSERT_TRUE(zullog_set_file(path));
    for (int i = 0; i < 500; ++i) fail_write(i);  // second 1: the first written, 499 held
    for (int i = 0; i < 3; ++i) fail_index(i);    // another message: its own window
    for (int i = 0; i < 3; ++i) LOG_NOTICE("<%s [%d] %s>,notice %d", i);  // below the limited levels
    fault_advance(999);
    fail_write(500);                               // still the same second
    fault_advance(1);
    fail_write(501);                               // next second: written with the count
    fail_write(502);                               // held
    fault_advance(1500);
    LOG_NOTICE("<%s [%d] %s>,later");              // any line writes the passed windows' counts
    fail_write(503);                               // a new second: written
    fail_write(504);                               // held
    ASSERT_TRUE(zullog_set_file(""));              // closing writes what is held
    fault_release_clocks();
    zullog_set_level(old);

    std::string text = read_whole_file(path);
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());  // Windows writes lines as text
    EXPECT_EQ(count_of(text, "write 0 failed\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "write 1 failed"), 0u);
    EXPECT_EQ(count_of(text, "write 501 failed [500 more lines of this message in 1.0 s not written]"), 1u) << text;
    EXPECT_EQ(count_of(text, "index 0 failed\n"), 1u);
    EXPECT_EQ(count_of(text, "index 2 failed [2 more lines of this message in 1.0 s"), 1u) << text;
    EXPECT_EQ(count_of(text, "notice "), 3u);
    EXPECT_EQ(count_of(text, "write 502 failed [1 more line of this message in 1.5 s"), 1u) << text;
    EXPECT_EQ(count_of(text, "write 503 failed\n"), 1u) << text;
    EXPECT_EQ(count_of(text, "write 504 failed [1 more line"), 1u) << text;
    EXPECT_EQ(count_of(text, " failed"), 7u) << text;  // write 0, 501, 502, 503, 504; index 0, 2
    // The capture still sees every line.
    size_t captured = 0;
    for (const std::string& l : cap.lines())
        if (l.find(" failed") != std::string::npos) ++captured;
    EXPECT_EQ(captured, 508u);
}
