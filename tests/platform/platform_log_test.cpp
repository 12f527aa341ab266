// The log writer: prefix filling, level filter, capture, the file form of a line and writers on
// several threads.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "platform/zul.h"
#include "platform/zullog.h"
#include "support/test_drive.h"

TEST(PlatformLog, PrefixIsFilledWithFileLineAndFunction) {
    LogCapture cap(ZUL_LOG_DEBUG);
    const int line = __LINE__ + 1;
    LOG_NOTICE("<%s [%d] %s>,opened %s, handle %llu", "Q:/a.bin", (unsigned long long)42);
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_EQ(cap.lines()[0],
              "<platform_log_test.cpp [" + std::to_string(line) + "] TestBody>,opened Q:/a.bin, handle 42");

    cap.clear();
    zullog_write(ZUL_LOG_ERROR, "dravo", "<%s [%d] %s>,code %u", "src\\x\\y.cpp", 7, "fn", 5u);
    zullog_write(ZUL_LOG_ERROR, "dravo", "plain %d", "y.cpp", 8, "fn", 3);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "<y.cpp [7] fn>,code 5");
    EXPECT_EQ(lines[1], "plain 3");

    cap.clear();
    std::string big(5000, 'b');
    LOG_ERROR("<%s [%d] %s>,%s|", big.c_str());
    ASSERT_EQ(cap.lines().size(), 1u);
    EXPECT_NE(cap.lines()[0].find(big + "|"), std::string::npos);
}

TEST(PlatformLog, LevelFilterDropsLowerLevels) {
    LogCapture cap(ZUL_LOG_WARN);
    int evaluated = 0;
    auto arg = [&] { return ++evaluated; };
    LOG_DEBUG("<%s [%d] %s>,debug %d", arg());
    LOG_TRACE("<%s [%d] %s>,trace %d", arg());
    LOG_NOTICE("<%s [%d] %s>,notice %d", arg());
    LOG_WARN("<%s [%d] %s>,warn %d", arg());
    LOG_ERROR("<%s [%d] %s>,error %d", arg());
    EXPECT_EQ(evaluated, 2);  // a disabled level formats nothing, not even its arguments
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("warn 1"), std::string::npos);
    EXPECT_NE(lines[1].find("error 2"), std::string::npos);

    zullog_set_level(ZUL_LOG_ERROR);
    EXPECT_EQ(zullog_get_level(), ZUL_LOG_ERROR);
    LOG_WARN("<%s [%d] %s>,dropped");
    EXPECT_EQ(cap.lines().size(), 2u);
    zullog_write(ZUL_LOG_WARN, "dravo", "<%s [%d] %s>,dropped too", "f.cpp", 1, "f");
    EXPECT_EQ(cap.lines().size(), 2u);
}

TEST(PlatformLog, FileLinesCarryTimeLevelAndModule) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    const std::string path = drive.path("dravo.log");
    int old = zullog_get_level();
    zullog_set_level(ZUL_LOG_NOTICE);
    ASSERT_TRUE(zullog_set_file(path));
    const int line = __LINE__ + 1;
    LOG_ERROR("<%s [%d] %s>,disk %s failed, err %u", "Q:", 5u);
    LOG_NOTICE("<%s [%d] %s>,second");
    LOG_DEBUG("<%s [%d] %s>,not written");
    ASSERT_TRUE(zullog_set_file(""));
    zullog_set_level(old);

    std::string text = read_whole_file(path);
    std::regex form("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} L5 \\[dravo\\] <platform_log_test\\.cpp \\[" +
                    std::to_string(line) + "\\] TestBody>,disk Q: failed, err 5\r?\n" +
                    "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} L3 \\[dravo\\] <[^>]*>,second\r?\n");
    EXPECT_TRUE(std::regex_match(text, form)) << text;

    EXPECT_FALSE(zullog_set_file(drive.path("no/such/dir/x.log")));
    EXPECT_NE(zullog_get_logger("default"), nullptr);
    EXPECT_EQ(zullog_get_logger("index"), zullog_get_logger("index"));
    EXPECT_NE(zullog_get_logger("index"), zullog_get_logger("default"));
}

TEST(PlatformLog, LinesFromManyThreadsStayWhole) {
    LogCapture cap(ZUL_LOG_DEBUG);
    auto proc = [](void*) -> unsigned {
        for (int i = 0; i < 200; ++i) LOG_DEBUG("<%s [%d] %s>,worker line %d end", i);
        return 0;
    };
    std::vector<ZUL_THREAD> threads;
    for (int i = 0; i < 4; ++i) threads.push_back(ZUL_Thread_Create(proc, nullptr));
    for (ZUL_THREAD t : threads) ASSERT_EQ(ZUL_Thread_Wait(t), 0);
    size_t mine = 0;
    std::regex whole("<platform_log_test\\.cpp \\[\\d+\\] [^>]+>,worker line \\d+ end");
    for (auto& l : cap.lines()) {
        if (l.find("worker line") == std::string::npos) continue;
        ++mine;
        EXPECT_TRUE(std::regex_match(l, whole)) << l;
    }
    EXPECT_EQ(mine, 800u);
}
