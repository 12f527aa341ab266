// Picture heads, session keys, URL parsing and debug dump names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "catalogue/storage_layout.h"
#include "picture/pic_download.h"
#include "catalogue/pic_head_check.h"
#include "catalogue/pic_url.h"

namespace {

pic_head filled_head(uint32_t picLen, uint32_t addLen) {
    PIC_WRITE_PARAM p;
    p.picLen = picLen;
    p.additionLen = addLen;
    p.picType = 9;
    p.pic_time = 1700000123;
    pic_head h;
    pic_head_fill(&h, p);
    return h;
}

TEST(PicHead, FillAndChecks) {
    pic_serial_set(0xFFFFFFFEu);
    const pic_head a = filled_head(100, 20);
    const pic_head b = filled_head(5, 0);
    EXPECT_EQ(a.zor_pic, PIC_HEAD_FLAG);
    EXPECT_EQ(a.total_len, 120u);
    EXPECT_EQ(a.addition_len, 20u);
    EXPECT_EQ(a.picType, 9u);
    EXPECT_EQ(a.pic_time, 1700000123);
    // The serial advances by one per head and wraps.
    EXPECT_EQ(a.random_flag, 0xFFFFFFFEu);
    EXPECT_EQ(b.random_flag, 0xFFFFFFFFu);
    EXPECT_EQ(filled_head(1, 0).random_flag, 0u);
    // The check sum is the CRC-32 of the first 76 bytes.
    EXPECT_EQ(a.check_sum, crc32_calc(&a, 76));
    EXPECT_NE(std::memcmp(a.uuid, b.uuid, 16), 0);
    for (uint8_t r : a.reserved) EXPECT_EQ(r, 0);

    struct Case {
        const char* what;
        void (*mutate)(pic_head&);
        bool dravo, vrb;
    } cases[] = {
        {"as written", [](pic_head&) {}, true, false},
        {"status 1 checks as 0", [](pic_head& h) { h.status = 1; }, true, false},
        {"status 2 breaks the sum", [](pic_head& h) { h.status = 2; }, false, false},
        {"one byte of the uuid", [](pic_head& h) { h.uuid[3] ^= 1; }, false, false},
        {"the sum itself", [](pic_head& h) { h.check_sum ^= 0x100; }, false, false},
        {"second variant flag, resealed",
         [](pic_head& h) {
             h.zor_pic = ZOR_VRB_PIC_FLAG;
             h.check_sum = pic_head_sum(h);
         },
         false, true},
    };
    for (const Case& c : cases) {
        pic_head h = a;
        c.mutate(h);
        EXPECT_EQ(check_header(h), c.dravo) << c.what;
        EXPECT_EQ(check_vrb_header(h), c.vrb) << c.what;
    }
    EXPECT_TRUE(verify_header(a, a.random_flag));
    EXPECT_FALSE(verify_header(a, a.random_flag + 1));
}

TEST(PicSessionKey, DefaultIdAndThreeDigitType) {
    EXPECT_EQ(pic_session_key("gate", 2), "gate_002");
    EXPECT_EQ(pic_session_key(nullptr, 2), PIC_DEFAULT_CAMERA_ID "_002");
    EXPECT_EQ(pic_session_key("", 3), PIC_DEFAULT_CAMERA_ID "_003");
    EXPECT_EQ(pic_session_key("c", 1234), "c_123");
    EXPECT_EQ(pic_session_key("c", 45), "c_045");
}

TEST(PicUrl, FormatParseRoundTrip) {
    const std::string url = format_pic_url("8a3f01", 3, 4012, 0xdeadbeef, 268435000u, 123456, 77);
    EXPECT_EQ(url, "/i4/8a3f01/3/4012/deadbeef/268435000/123456/77");
    PIC_LOCATION loc;
    std::string guid;
    ASSERT_EQ(parse_pic_url_fields(url.c_str(), &loc, &guid), 1);
    EXPECT_EQ(guid, "8a3f01");
    EXPECT_EQ(loc.packageId, 3u);
    EXPECT_EQ(loc.fileNo, 4012u);
    EXPECT_EQ(loc.random_flag, 0xdeadbeefu);
    EXPECT_EQ(loc.offset, 268435000u);
    EXPECT_EQ(loc.picLen, 123456u);
    EXPECT_EQ(loc.additionLen, 77u);
    EXPECT_TRUE(loc.diskPartition.empty());
}

TEST(PicUrl, GoodAndHostileUrls) {
    const std::string guid35(35, 'a'), guid36(36, 'a');
    struct Case {
        std::string url;
        bool ok;
        std::string guid;
        uint32_t offset;
    } cases[] = {
        {"/i4/abc/0/1/ff/80/10/0", true, "abc", 80},
        {"http://nvr:8080/i4/abc/0/1/ff/80/10/0", true, "abc", 80},  // "i4/" anywhere
        {"/i4//0/1/ff/80/10/0", true, "", 80},                      // no volume-map entry
        {"/i4/" + guid35 + "/0/1/1/2/3/4", true, guid35, 2},
        {"/i4/abc/0/1/FF/80/10/0?x=1", true, "abc", 80},
        // Text after the seventh field, as a host may append it.
        {"/i4/abc/0/1/ff/80/10/77/extra?x=1", true, "abc", 80},
        {"/i4/abc/0/1/ff/80/10/0/", true, "abc", 80},
        {"/i4/abc/0/1/ff/80/10/0#top", true, "abc", 80},
        {"/i4/abc/0/1/ff/80/10/0&t=5", true, "abc", 80},
        {"/i4/abc/0/1/ff/80/10/0.jpg", true, "abc", 80},
        {"/i4/abc/0/1/ff/80/10/0 ; rm -rf /", true, "abc", 80},  // only the numbers are used
        {"/i4/abc/0/1/ff/4294967295/10/0", true, "abc", 4294967295u},
        {"", false, "", 0},
        {"/i5/abc/0/1/ff/80/10/0", false, "", 0},
        {"/i4/abc/0/1/ff/80/10", false, "", 0},           // six numbers
        {"/i4/" + guid36 + "/0/1/1/2/3/4", false, "", 0},  // identifier too long
        {"/i4/abc/-1/1/ff/80/10/0", false, "", 0},         // signs
        {"/i4/abc/0/1/ff/+80/10/0", false, "", 0},
        {"/i4/abc/0/1/ff/4294967296/10/0", false, "", 0},  // beyond 32 bits
        {"/i4/abc/0/1/ff/80/10/0/9", false, "", 0},        // trailing field
        {"/i4/abc/0/1/ff/80/10/0/9?x=1", false, "", 0},
        {"/i4/abc/0/1/ff/80/10/0\\9", false, "", 0},
        {"/i4/abc/0/1/ff/80/10/0/77/88", false, "", 0},
        {"/i4/abc/0/1/ff/80/10/0?x=\n1", false, "", 0},    // control character in the tail
        {"/i4/abc/0/1/xyz/80/10/0", false, "", 0},         // not hex
        {"/i4/abc/0x1/1/ff/80/10/0", false, "", 0},
        {"/i4/abc/0//ff/80/10/0", false, "", 0},           // empty number
        {"/i4/a\tb/0/1/ff/80/10/0", false, "", 0},          // control character
    };
    for (const Case& c : cases) {
        PIC_LOCATION loc;
        std::string g = "unchanged";
        const int r = parse_pic_url_fields(c.url.c_str(), &loc, &g);
        EXPECT_EQ(r, c.ok ? 1 : 0) << c.url;
        if (c.ok && r) {
            EXPECT_EQ(g, c.guid) << c.url;
            EXPECT_EQ(loc.offset, c.offset) << c.url;
        } else {
            EXPECT_EQ(g, "unchanged") << c.url;
        }
    }
    EXPECT_EQ(parse_pic_url_fields(nullptr, nullptr, nullptr), 0);
}

TEST(PicUrl, NumbersAndDiskOfARecordFilePath) {
    const std::string path = "D:/KELDA_RECORD_FILE/Package012/rxv03456.mp4";
    uint32_t pkg = 0, file = 0;
    ASSERT_TRUE(pic_numbers_of_path(path, &pkg, &file));
    EXPECT_EQ(pkg, 12u);
    EXPECT_EQ(file, 3456u);
    EXPECT_EQ(pic_disk_partition_of_path(path), "D:/");
    EXPECT_FALSE(pic_numbers_of_path("D:/elsewhere/file.mp4", &pkg, &file));
    PIC_LOCATION loc;
    loc.diskPartition = "D:/";
    loc.packageId = 12;
    loc.fileNo = 3456;
    EXPECT_EQ(pic_record_file_path(loc), path);
}

TEST(PicDumpName, StaysInsideTheDumpDirectory) {
    // The name of an ordinary URL is the URL with "_" for "/".
    EXPECT_EQ(pic_dump_name("/i4/8a3f/0/1/ff/80/10/0"), "_i4_8a3f_0_1_ff_80_10_0");
    const char* hostile[] = {
        "/i4/../../../etc/0/1/ff/80/10/0", "\\..\\..\\windows\\x", "C:/Windows/system32/x", "..",
        "a\nb\rc\x01d", "/i4/%2e%2e/0/1/ff/80/10/0", "\xC0\xAE\xC0\xAE/x",
    };
    for (const char* u : hostile) {
        const std::string n = pic_dump_name(u);
        EXPECT_EQ(n.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
                  std::string::npos)
            << u << " -> " << n;
        EXPECT_EQ(n.find(".."), std::string::npos) << u;
    }
    EXPECT_LE(pic_dump_name(std::string(5000, 'a')).size(), 200u);
}

}  // namespace
