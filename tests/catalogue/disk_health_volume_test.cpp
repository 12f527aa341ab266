// Disk-health set and volume map, with the remembered list file "guid_disk.txt".
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/catalogue_fixture.h"
#include "catalogue/guid_disk_text.h"
#include "platform/fault.h"
#include "support/test_drive.h"
#include "util/path_util.h"

namespace {

// Checks two records that CDravoRuntimeHelper keeps about disks: the set of disks marked as
// failed, and the map between volume serials and disk roots. The map has two sources:
// InitialMapDiskVolumeGuid reads the serials of the configured disks, and guid_disk.txt supplies
// remembered pairs, which GetDiskByVolumeGuid uses when the current map has no match. The text
// form of that list is also tested on its own through match_guid_disk_entry and
// parse_guid_disk_text. Tests that read or save the list first name its directory with
// SetGuidFileDir, and injected serials are cleared after each test.
class VolumeMap : public ::testing::Test {
protected:
    void TearDown() override { fault_reset(); }
    LogCapture quiet{4};
};

// The first failure of a disk is the one kept. A second insert returns false and changes neither
// kind nor time, until the entry is removed.
TEST(DiskHealth, FirstRecordStaysUntilRemoved) {
    CDravoRuntimeHelper rt;
    EXPECT_FALSE(rt.checkDiskError("Q:"));
    EXPECT_FALSE(rt.checkDiskError(nullptr));
    EXPECT_FALSE(rt.RemoveDiskErrorInfo(nullptr));
    DISK_ERROR_INFO first = make_disk_error_info("Q:", DISK_ERR_NO_RECORD_DIR);
    // A fixed time lets the later check tell this record from the second one.
    first.time = 111;
    DISK_ERROR_INFO second = make_disk_error_info("Q:", DISK_ERR_SEG_READ);
    LogCapture log(4);
    EXPECT_TRUE(rt.InsertDiskErrorInfo(first));
    EXPECT_TRUE(log.contains("InsertDiskErrorInfo disk=Q:, now disk at bad status."));
    EXPECT_FALSE(rt.InsertDiskErrorInfo(second));
    EXPECT_TRUE(rt.checkDiskError("Q:"));
    EXPECT_FALSE(rt.checkDiskError("R:"));
    DISK_ERROR_INFO got;
    ASSERT_TRUE(rt.GetDiskErrorInfo("Q:", &got));
    EXPECT_EQ(got.kind, DISK_ERR_NO_RECORD_DIR);
    EXPECT_EQ(got.time, 111u);
    EXPECT_TRUE(rt.RemoveDiskErrorInfo("Q:"));
    EXPECT_TRUE(log.contains("RemoveDiskErrorInfo disk=Q:, now disk at normal status."));
    EXPECT_FALSE(rt.RemoveDiskErrorInfo("Q:"));
    EXPECT_FALSE(rt.checkDiskError("Q:"));
    // After removal a new failure is recorded afresh.
    EXPECT_TRUE(rt.InsertDiskErrorInfo(second));
    ASSERT_TRUE(rt.GetDiskErrorInfo("Q:", &got));
    EXPECT_EQ(got.kind, DISK_ERR_SEG_READ);
}

TEST(GuidDiskText, EntryMatching) {
    struct Case {
        std::string text;
        size_t matched;  // 0: not an entry
        std::string serial, root;
    };
    const std::string f255(255, 's'), f256(256, 's');
    // The matched length covers the entry and all white space after it, so adding it to the offset
    // leads to the next entry: 8 + 5 + 2 = 15 in the first case and 9 + 4 = 13 in the third. A
    // serial may have 1 to 255 characters. The case with a zero byte gives its length, 12, because
    // the text would otherwise end at that byte.
    const Case cases[] = {
        {"<a1b2c3><E:/>\r\n", 15, "a1b2c3", "E:/"},
        {"<1f><F:/>", 9, "1f", "F:/"},                 // last line without CR LF
        {"<1f><F:/>\n\n  <2><G:/>", 13, "1f", "F:/"},  // any white space ends an entry
        {"<" + f255 + "><D:/>\r\n", 264, f255, "D:/"},
        {"<" + f256 + "><D:/>\r\n", 0, "", ""},
        {"<><D:/>\r\n", 0, "", ""},
        {"<1f>\r\n", 0, "", ""},
        {"<1f><F:/\r\n", 0, "", ""},
        {"1f><F:/>\r\n", 0, "", ""},
        {std::string("<1f\0><F:/>\r\n", 12), 0, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        std::string serial, root;
        EXPECT_EQ(match_guid_disk_entry(c.text.data(), c.text.size(), &serial, &root), c.matched);
        if (c.matched) {
            EXPECT_EQ(serial, c.serial);
            EXPECT_EQ(root, c.root);
        }
    }
}

// Entries before a malformed line are kept and those after it are not loaded, even when they are
// well formed.
TEST(GuidDiskText, ParseStopsAtTheFirstBadLine) {
    const std::string text = "<a1b2c3><E:/>\r\n<1f><F:/>\r\nnot an entry\r\n<99><G:/>\r\n";
    std::map<std::string, std::string> m;
    GUID_DISK_PARSE_RESULT r = parse_guid_disk_text(text.data(), text.size(), &m);
    EXPECT_FALSE(r.complete);
    // The offset points past the bad line, not at it: 15 + 11 bytes of good entries and 14 bytes
    // of bad line give 40, where <99> begins.
    EXPECT_EQ(r.errorOffset, text.find("<99>"));
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a1b2c3", "E:/"}, {"1f", "F:/"}}));

    const std::string dup = "<1f><F:/>\r\n<1f><H:/>\r\n";
    m.clear();
    EXPECT_TRUE(parse_guid_disk_text(dup.data(), dup.size(), &m).complete);
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"1f", "H:/"}}));  // a later line replaces

    const std::string noEnd = "<1f><F:/>\r\n<broken";
    m.clear();
    r = parse_guid_disk_text(noEnd.data(), noEnd.size(), &m);
    EXPECT_FALSE(r.complete);
    // The bad text has no line end, so the offset is the end of the text: 11 + 7 = 18.
    EXPECT_EQ(r.errorOffset, noEnd.size());
    EXPECT_EQ(m.size(), 1u);
}

TEST(GuidDiskText, RandomBytesNeverOverrun) {
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    const char alphabet[] = "<>\r\n ab:/\0\x7f";
    for (int round = 0; round < 5000; ++round) {
        std::string text(rng() % 64, '\0');
        // Subtracting 1 leaves out the terminator that the compiler adds, while the zero byte
        // inside the alphabet stays among the choices.
        for (char& ch : text) ch = alphabet[rng() % (sizeof(alphabet) - 1)];
        std::map<std::string, std::string> m;
        GUID_DISK_PARSE_RESULT r = parse_guid_disk_text(text.data(), text.size(), &m);
        ASSERT_LE(r.errorOffset, text.size());
        // Whatever was accepted must still obey the format: no empty serial, and no closing
        // bracket inside either part.
        for (auto& kv : m) {
            ASSERT_FALSE(kv.first.empty());
            ASSERT_EQ(kv.first.find('>'), std::string::npos);
            ASSERT_EQ(kv.second.find('>'), std::string::npos);
        }
    }
}

TEST_F(VolumeMap, SerialsNameTheConfiguredDisks) {
    TestDrive e, f;
    ASSERT_TRUE(e.ok() && f.ok());
    fault_set_volume_serial(e.disk(), 10597059);  // a1b2c3
    // Serials are looked up as lower-case hexadecimal without leading zeros, so 0x1F becomes "1f".
    fault_set_volume_serial(f.disk(), 0x1F);
    std::string lowerE = e.disk();
    lowerE[0] = char(std::tolower(lowerE[0]));
    // The first disk is listed twice, in lower and upper case, and the map must still load.
    catfix::Params params({lowerE, f.disk(), e.disk()});
    CDravoRuntimeHelper rt;
    rt.SetGuidFileDir(e.disk());
    ASSERT_TRUE(rt.SetServiceParam(&params.p));
    ASSERT_TRUE(rt.InitialMapDiskVolumeGuid());

    const std::string rootE = e.disk() + "/", rootF = f.disk() + "/";
    // Any path on the disk will do for the lookup: the case of the drive letter, the kind of slash
    // and the directories after it do not matter.
    EXPECT_EQ(rt.GetVolumeGuidByDisk(lowerE + "/KELDA_RECORD_FILE"), "a1b2c3");
    EXPECT_EQ(rt.GetVolumeGuidByDisk(f.disk() + "\\KELDA_RECORD_FILE\\Package000"), "1f");
    EXPECT_EQ(rt.GetVolumeGuidByDisk("K:/KELDA_RECORD_FILE"), "");
    EXPECT_EQ(rt.GetDiskByVolumeGuid("a1b2c3"), rootE);
    EXPECT_EQ(rt.GetDiskByVolumeGuid("1f"), rootF);
    EXPECT_EQ(rt.GetDiskByVolumeGuid("dead"), "");

    // A disk formatted anew elsewhere is found through the remembered pairs.
    rt.SetOldVolumeGuidDisk("dead", rootF);
    EXPECT_EQ(rt.GetDiskByVolumeGuid("dead"), rootF);
    // The current map wins over a remembered pair of the same serial.
    rt.SetOldVolumeGuidDisk("1f", rootE);
    EXPECT_EQ(rt.GetDiskByVolumeGuid("1f"), rootF);

    // A second load inserts again; a serial keeps its first disk.
    fault_set_volume_serial(f.disk(), 10597059);
    ASSERT_TRUE(rt.InitialMapDiskVolumeGuid());
    EXPECT_EQ(rt.GetDiskByVolumeGuid("a1b2c3"), rootE);
}

// A configured disk whose volume cannot be read makes the whole call fail.
TEST_F(VolumeMap, UnreadableVolumeFails) {
    catfix::Params params({"K:"});
    CDravoRuntimeHelper rt;
    ASSERT_TRUE(rt.SetServiceParam(&params.p));
    LogCapture log(5);
    EXPECT_FALSE(rt.InitialMapDiskVolumeGuid());
    EXPECT_TRUE(log.contains("GetVolumeInformation Fail, str_disk=K:/"));
}

TEST_F(VolumeMap, RememberedListRoundTrip) {
    TestDrive d;
    ASSERT_TRUE(d.ok());
    const std::string file = d.disk() + "/guid_disk.txt";
    {
        CDravoRuntimeHelper rt;
        // The directory is given with a trailing slash here and without one further down; both
        // must lead to the same file.
        rt.SetGuidFileDir(d.disk() + "/");
        EXPECT_EQ(rt.GuidFilePath(), file);
        rt.SetOldVolumeGuidDisk("a1b2c3", "E:/");
        rt.SetOldVolumeGuidDisk("1f", "F:/");
        rt.SaveAllOldGuidDiskToFile();
    }
    // The file is written in order of serial, not of insertion, so 1f comes before a1b2c3.
    EXPECT_EQ(read_whole_file(file), "<1f><F:/>\r\n<a1b2c3><E:/>\r\n");
    {
        CDravoRuntimeHelper rt;
        rt.SetGuidFileDir(d.disk());
        rt.ReadOldVolumeGuidDiskFromFile();
        EXPECT_EQ(rt.GetDiskByVolumeGuid("a1b2c3"), "E:/");
        EXPECT_EQ(rt.GetDiskByVolumeGuid("1f"), "F:/");
        // Saving a smaller map replaces the whole file.
        CDravoRuntimeHelper other;
        other.SetGuidFileDir(d.disk());
        other.SetOldVolumeGuidDisk("7", "G:/");
        other.SaveAllOldGuidDiskToFile();
    }
    EXPECT_EQ(read_whole_file(file), "<7><G:/>\r\n");
}

// Reading the list returns no status, so each case is judged by the log text and by which serials
// can be found afterwards.
TEST_F(VolumeMap, BadRememberedListsLoadWhatTheyCan) {
    TestDrive d;
    ASSERT_TRUE(d.ok());
    const std::string file = d.disk() + "/guid_disk.txt";
    struct Case {
        const char* what;
        std::string content;
        std::string logNeedle;
        std::map<std::string, std::string> want;  // serial -> root found afterwards
    };
    const std::string body = "<a1b2c3><E:/>\r\n<1f><F:/>\r\nmalformed\r\n<99><G:/>\r\n";
    const Case cases[] = {
        {"malformed line", body, "parse error in offset " + std::to_string(body.find("<99>")),
         {{"a1b2c3", "E:/"}, {"1f", "F:/"}, {"99", ""}}},
        {"empty file", "", "is empty", {{"a1b2c3", ""}}},
        {"no file", "-", "", {{"a1b2c3", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The result is not checked, because in the first round there is no file to delete.
        ZUL_DeleteFile(file.c_str());
        // The content "-" is a marker for the case without a file and is never written.
        if (c.content != "-") ASSERT_TRUE(write_whole_file(file, c.content));
        CDravoRuntimeHelper rt;
        rt.SetGuidFileDir(d.disk());
        LogCapture log(1);
        rt.ReadOldVolumeGuidDiskFromFile();
        if (!c.logNeedle.empty()) EXPECT_TRUE(log.contains(c.logNeedle));
        for (auto& w : c.want) EXPECT_EQ(rt.GetDiskByVolumeGuid(w.first), w.second) << w.first;
    }
}

TEST_F(VolumeMap, FourGibListIsRefusedUnread) {
    TestDrive d;
    ASSERT_TRUE(d.ok());
    const std::string file = d.disk() + "/guid_disk.txt";
    // The list starts with a valid entry, so the empty lookup at the end shows that nothing was
    // parsed.
    ASSERT_TRUE(write_whole_file(file, "<a1b2c3><E:/>\r\n"));
    // Sparse: one byte written at 4 GiB - 1.
    ZUL_FILE h = ZUL_OpenFile(file.c_str(), ZUL_READ | ZUL_WRITE, 0);
    ASSERT_NE(h, ZUL_INVALID_FILE);
    int64_t pos = -1;
    uint32_t done = 0;
    const char nl = '\n';
    // One byte written at offset 0xFFFFFFFF makes the size exactly 2^32. Its low 32 bits are all
    // zero, so a size held in 32 bits would look like an empty file.
    ASSERT_EQ(ZUL_FileSeek(h, int64_t(0xFFFFFFFFll), 0, &pos), 0);
    ASSERT_EQ(ZUL_WriteFile(h, &nl, 1, &done), 0);
    ZUL_CloseFile(h);
    ASSERT_EQ(get_file_size(file), 0x100000000ull);

    CDravoRuntimeHelper rt;
    rt.SetGuidFileDir(d.disk());
    LogCapture log(4);
    rt.ReadOldVolumeGuidDiskFromFile();
    EXPECT_TRUE(log.contains("too large file_size=4294967296"));
    EXPECT_EQ(rt.GetDiskByVolumeGuid("a1b2c3"), "");
    ASSERT_EQ(ZUL_DeleteFile(file.c_str()), 0);
}

TEST_F(VolumeMap, InitialMapReadsTheRememberedList) {
    TestDrive d;
    ASSERT_TRUE(d.ok());
    fault_set_volume_serial(d.disk(), 0xBEEF);
    // R: is not among the configured disks, so abc can only be found if InitialMapDiskVolumeGuid
    // itself has read the list.
    ASSERT_TRUE(write_whole_file(d.disk() + "/guid_disk.txt", "<abc><R:/>\r\n"));
    catfix::Params params({d.disk()});
    CDravoRuntimeHelper rt;
    rt.SetGuidFileDir(d.disk());
    ASSERT_TRUE(rt.SetServiceParam(&params.p));
    ASSERT_TRUE(rt.InitialMapDiskVolumeGuid());
    EXPECT_EQ(rt.GetDiskByVolumeGuid("beef"), d.disk() + "/");
    EXPECT_EQ(rt.GetDiskByVolumeGuid("abc"), "R:/");
}

}  // namespace
