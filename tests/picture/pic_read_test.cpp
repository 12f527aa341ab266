// Reading one picture record from a record file: the head checks and the length checks that
// come before any allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "picture/ReadPicObj.h"
#include "catalogue/pic_head_check.h"
#include "support/test_drive.h"
#include "util/path_util.h"

namespace {

std::string record(uint32_t picLen, uint32_t addLen, pic_head* out) {
    PIC_WRITE_PARAM p;
    p.picLen = picLen;
    p.additionLen = addLen;
    p.picType = 3;
    p.pic_time = 42;
    pic_head h;
    pic_head_fill(&h, p);
    *out = h;
    std::string r(reinterpret_cast<const char*>(&h), sizeof h);
    for (uint32_t i = 0; i < picLen + addLen; ++i) r += char('A' + i % 26);
    return r;
}

void reseal(std::string* rec, void (*mutate)(pic_head&)) {
    pic_head h;
    std::memcpy(&h, rec->data(), sizeof h);
    mutate(h);
    h.check_sum = pic_head_sum(h);
    std::memcpy(rec->data(), &h, sizeof h);
}

TEST(ReadPic, HeadAndLengthChecks) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(make_dir_recursive(drive.path("KELDA_RECORD_FILE/Package001")));
    const std::string file = drive.path("KELDA_RECORD_FILE/Package001/rxv00002.mp4");

    struct Case {
        const char* what;
        void (*mutate)(pic_head&);  // applied with a fresh check sum; null: none
        bool flipSum;
        uint32_t urlSerialDelta;
        uint32_t offset;
        int expect;
    } cases[] = {
        {"good", nullptr, false, 0, 16, 1},
        {"serial of another picture", nullptr, false, 1, 16, 0},
        {"broken check sum", nullptr, true, 0, 16, 0},
        {"no head at the offset", nullptr, false, 0, 17, 0},
        {"lengths past the file end", [](pic_head& h) { h.total_len = 5000; }, false, 0, 16, 0},
        {"lengths far past the file end", [](pic_head& h) { h.total_len = 200u << 20; }, false, 0, 16, 0},
        {"addition longer than the record", [](pic_head& h) { h.addition_len = h.total_len + 1; }, false, 0, 16, 0},
        {"offset beyond a record file", nullptr, false, 0, 266338304u, 0},
    };
    for (const Case& c : cases) {
        pic_head h;
        std::string rec = record(300, 20, &h);
        if (c.mutate) reseal(&rec, c.mutate);
        if (c.flipSum) rec[76] ^= 1;
        ASSERT_TRUE(write_whole_file(file, std::string(16, 'x') + rec + std::string(100, 'y')));
        PIC_LOCATION loc;
        loc.diskPartition = drive.disk() + "/";
        loc.packageId = 1;
        loc.fileNo = 2;
        loc.offset = c.offset;
        loc.picLen = 300;
        loc.additionLen = 20;
        loc.random_flag = h.random_flag + c.urlSerialDelta;
        PIC_DATA pic{nullptr, 0}, add{nullptr, 0};
        uint32_t type = 0;
        int64_t t = 0;
        EXPECT_EQ(CReadPicObj::ReadPic(loc, &pic, &add, &type, &t), c.expect) << c.what;
        if (c.expect == 1) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(pic.data), pic.len), rec.substr(80, 300));
            EXPECT_EQ(std::string(reinterpret_cast<char*>(add.data), add.len), rec.substr(380, 20));
            EXPECT_EQ(type, 3u);
            EXPECT_EQ(t, 42);
        } else {
            EXPECT_EQ(pic.data, nullptr) << c.what;
            EXPECT_EQ(add.data, nullptr) << c.what;
        }
        delete[] pic.data;
        delete[] add.data;
    }
}

}  // namespace
