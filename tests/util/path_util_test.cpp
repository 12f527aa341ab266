#include "util/path_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "support/test_drive.h"

namespace {

TEST(PathUtil, NormalizePath) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"C:\\a\\.\\b\\", "C:/a/b"},
        {"C:/.", "C:/"},
        {"C:/", "C:/"},
        {"C:\\", "C:/"},
        {"C:", "C:"},
        {"/.", "/"},
        {"/", "/"},
        {"./a/b", "a/b"},
        {"a/b/.", "a/b"},
        {"a//b///c//", "a/b/c"},
        {"a/././b/./c", "a/b/c"},
        {"D:/x/./.", "D:/x"},
        {"/tmp/dir/", "/tmp/dir"},
        {"\\\\srv\\share\\a\\b", "\\\\srv\\share/a/b"},
        {"\\\\srv\\share\\", "\\\\srv\\share"},
        {"\\\\srv", "\\\\srv"},
        {"", ""},
        {".", "."},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_path(c.in), c.out) << "input: " << c.in;
}

TEST(PathUtil, ParentDir) {
    EXPECT_EQ(parent_dir("C:\\a\\b\\"), "C:/a");
    EXPECT_EQ(parent_dir("C:/a"), "C:");
    EXPECT_EQ(parent_dir("/tmp/x"), "/tmp");
    EXPECT_EQ(parent_dir("/tmp"), "");
    EXPECT_EQ(parent_dir("name"), "");
}

TEST(PathUtil, StringHelpers) {
    EXPECT_EQ(to_upper("ab1:c"), "AB1:C");
    std::string s = "d:/x";
    to_upper_in_place(s);
    EXPECT_EQ(s, "D:/X");
    EXPECT_EQ(replace_all("a.b.c", ".", "::"), "a::b::c");
    EXPECT_EQ(replace_all("aaa", "a", "aa"), "aaaaaa");  // scanning goes on after the insert
    EXPECT_EQ(replace_all("abc", "", "x"), "abc");
    EXPECT_EQ(replace_all("", "a", "b"), "");
    EXPECT_EQ(substr_before("cam01_002", "_"), "cam01");
    EXPECT_EQ(substr_before("cam01", "_"), "cam01");
    EXPECT_EQ(substr_before("D:/KELDA_RECORD_FILE/Package001", "/KELDA_RECORD_FILE/Package"), "D:");
}

class PathUtilDrive : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(drive_.ok());
        fault_reset();
    }
    void TearDown() override { fault_reset(); }
    TestDrive drive_;
};

TEST_F(PathUtilDrive, MakeDirRecursive) {
    EXPECT_FALSE(make_dir_recursive("C:"));
    EXPECT_FALSE(make_dir_recursive("x$"));
    EXPECT_FALSE(make_dir_recursive("\\\\srv\\c$"));

    const std::string deep = drive_.path("a/b/c");
    EXPECT_FALSE(path_exists(deep));
    EXPECT_TRUE(make_dir_recursive(drive_.disk() + "\\a\\b\\c\\"));
    EXPECT_TRUE(path_exists(deep));
    EXPECT_TRUE(path_exists(drive_.disk() + "\\a\\b"));
    EXPECT_TRUE(make_dir_recursive(deep));  // existing directory

    // A file in the way cannot become a directory.
    ASSERT_TRUE(write_whole_file(drive_.path("file"), "x"));
    EXPECT_FALSE(make_dir_recursive(drive_.path("file/sub")));
}

TEST_F(PathUtilDrive, MakeDirCreatesMissingParents) {
    EXPECT_TRUE(make_dir(drive_.disk() + "\\p\\q\\r"));
    EXPECT_TRUE(path_exists(drive_.path("p/q/r")));
    EXPECT_TRUE(make_dir(drive_.path("p/s/t")));  // forward slashes are cut the same way
    EXPECT_TRUE(path_exists(drive_.path("p/s/t")));
    EXPECT_TRUE(make_dir(drive_.path("p/q/r")));  // already there

    FAULT_RULE r;
    r.op = FAULT_OP_MKDIR;
    r.pathContains = "p/fail";
    r.times = 0;
    fault_add_rule(r);
    EXPECT_FALSE(make_dir(drive_.path("p/fail")));
    EXPECT_FALSE(make_dir(drive_.path("p/fail/deeper")));
    EXPECT_FALSE(path_exists(drive_.path("p/fail")));
}

TEST_F(PathUtilDrive, ListAndRemoveTree) {
    const std::string d = drive_.path("tree");
    ASSERT_TRUE(make_dir_recursive(d + "/s1/s2"));
    ASSERT_TRUE(make_dir_recursive(d + "/s3"));
    ASSERT_TRUE(write_whole_file(d + "/f1", "1"));
    ASSERT_TRUE(write_whole_file(d + "/s1/f2", "22"));
    ASSERT_TRUE(write_whole_file(d + "/s1/s2/f3", "333"));

    std::vector<std::string> subs;
    ASSERT_TRUE(list_sub_dirs(d + "/", subs));
    std::sort(subs.begin(), subs.end());
    EXPECT_EQ(subs, (std::vector<std::string>{d + "/s1", d + "/s3"}));
    std::vector<std::string> none;
    EXPECT_FALSE(list_sub_dirs(drive_.path("missing"), none));
    EXPECT_TRUE(none.empty());

    // Files go, directories stay.
    EXPECT_TRUE(remove_files_recursive(d));
    EXPECT_FALSE(path_exists(d + "/f1"));
    EXPECT_FALSE(path_exists(d + "/s1/f2"));
    EXPECT_FALSE(path_exists(d + "/s1/s2/f3"));
    EXPECT_TRUE(path_exists(d + "/s1/s2"));
    EXPECT_TRUE(path_exists(d + "/s3"));
    EXPECT_TRUE(remove_files_recursive(drive_.path("missing")));

    // A file that cannot be deleted is reported.
    ASSERT_TRUE(write_whole_file(d + "/s3/keep", "k"));
    FAULT_RULE r;
    r.op = FAULT_OP_DELETE;
    r.pathContains = "s3/keep";
    int id = fault_add_rule(r);
    EXPECT_FALSE(remove_files_recursive(d));
    EXPECT_EQ(fault_fired(id), 1u);
    EXPECT_TRUE(path_exists(d + "/s3/keep"));
    fault_reset();

    ASSERT_TRUE(write_whole_file(d + "/s1/s2/again", "a"));
    EXPECT_TRUE(remove_dir_recursive(d));
    EXPECT_FALSE(path_exists(d));
    EXPECT_FALSE(remove_dir_recursive(d));
}

TEST_F(PathUtilDrive, VolumeQueries) {
    EXPECT_EQ(get_sector_size(""), 0u);
    fault_set_sector_size(drive_.disk(), 4096);
    EXPECT_EQ(get_sector_size(drive_.path("any/file.bin")), 4096u);
    fault_reset();
    const uint32_t real = get_sector_size(drive_.path("x"));
    EXPECT_GE(real, 512u);
    EXPECT_EQ(real & (real - 1), 0u);  // a power of two

    fault_set_free_space(drive_.disk(), 123456789ull);
    EXPECT_EQ(get_disk_free_space(drive_.disk()), 123456789ull);
    fault_reset();
    const uint64_t free = get_disk_free_space(drive_.disk());
    EXPECT_NE(free, ~0ull);
    EXPECT_GT(free, 0ull);
}

TEST(PathUtil, UnknownVolume) {
    // J: is never mapped by the test drives.
    EXPECT_EQ(get_disk_free_space("J:"), ~0ull);
    EXPECT_EQ(get_sector_size("J:/x"), 512u);
    EXPECT_FALSE(path_exists("J:/x"));
}

TEST(PathUtil, ModuleDir) {
    const std::string d = module_dir();
    ASSERT_FALSE(d.empty());
    EXPECT_TRUE(path_exists(d));
    EXPECT_NE(d.back(), '\\');
    EXPECT_NE(d.back(), '/');
}

}  // namespace
