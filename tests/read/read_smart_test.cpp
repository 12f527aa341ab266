// Smart-data reads over record files laid out by the test: items of several files in order,
// the type filter, the range ends, the retention cutoff, and the files that are never read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fault.h"
#include "read/SmartReadSession.h"
#include "read/read_fixture.h"

using namespace readfix;

namespace {

struct Item {
    int64_t time;
    uint32_t type;
    std::string payload;
    bool operator==(const Item& o) const { return time == o.time && type == o.type && payload == o.payload; }
};

class ReadSmartTest : public ::testing::Test {
protected:
    void SetUp() override {
        fault_reset();
        ASSERT_TRUE(disk.Ready());
        // Package 0 file 0: payloads of 100, 200 and 50 bytes.
        RecFileWriter a = disk.Writer(0, 0, "camS");
        a.BeginSegment(1, T0);
        a.AddFrame(frame_bytes(1, 1000), T0, 0);
        Keep(a, T0 + 1, 0x40, 100, 101);
        Keep(a, T0 + 2, 0x41, 200, 102);
        Keep(a, T0 + 3, 0x40, 50, 103);
        a.AddFrame(frame_bytes(2, 1000), T0 + 3);
        ASSERT_TRUE(a.Commit(disk.rt));
        // Package 1 file 0 starts earlier, so its items come first.
        RecFileWriter b = disk.Writer(1, 0, "camS");
        b.BeginSegment(1, T0 - 1000);
        b.AddFrame(frame_bytes(3, 1000), T0 - 1000, 0);
        Keep(b, T0 - 990, 0x40, 300, 104);
        Keep(b, T0 - 980, 0x40, 70000, 105);  // more than one source hand-over
        b.AddFrame(frame_bytes(4, 1000), T0 - 980);
        ASSERT_TRUE(b.Commit(disk.rt));
        // Files that are never read: not started by recording, unused, no smart entries.
        for (uint32_t f : {1u, 2u, 3u}) {
            RecFileWriter w = disk.Writer(0, f, "camS");
            w.BeginSegment(1, T0);
            w.AddFrame(frame_bytes(10 + f, 100), T0 + 1, 0);
            if (f != 3) Keep(w, T0 + 2, 0x40, 10, 110 + f);
            if (f == 1) w.Record().fileRec.fileInitMark = 0x0100;
            if (f == 2) w.Record().fileRec.fileStatus = FILE_STATUS_UNUSED;
            ASSERT_TRUE(w.Commit(disk.rt));
        }
    }
    void TearDown() override { fault_reset(); }

    void Keep(RecFileWriter& w, int64_t t, uint16_t type, uint32_t len, uint32_t tag) {
        Item it{t, type, frame_bytes(tag, len)};
        w.AddSmart(it.payload, t, type);
        written.push_back(it);
    }
    std::vector<Item> ReadAll(int64_t b, int64_t e, uint32_t type, std::vector<const uint8_t*>* ptrs = nullptr) {
        DRAVO_HANDLE h = disk.rm.OpenReadSmartSession("camS", b, e, type);
        EXPECT_NE(h, 0u);
        std::vector<Item> out;
        DRAVO_SMART_ITEM it;
        int rc;
        while ((rc = disk.rm.ReadNextSmartData(h, &it)) == SMART_READ_ITEM) {
            out.push_back(Item{it.time, it.type, std::string(reinterpret_cast<const char*>(it.payload), it.length)});
            if (ptrs) ptrs->push_back(it.payload);
        }
        EXPECT_EQ(rc, SMART_READ_END);
        EXPECT_EQ(disk.rm.ReadNextSmartData(h, &it), SMART_READ_END);
        EXPECT_TRUE(disk.rm.CloseReadSmartSession(h));
        return out;
    }
    std::vector<Item> Written(std::vector<int> idx) {
        std::vector<Item> out;
        for (int i : idx) out.push_back(written[size_t(i)]);
        return out;
    }

    ReadDisk disk;
    std::vector<Item> written;  // a: 0 1 2, b: 3 4, the files never read: 5 6
};

TEST_F(ReadSmartTest, ItemsInFileOrderWithTypeAndRangeFilters) {
    struct Case {
        const char* what;
        int64_t b, e;
        uint32_t type;
        std::vector<int> want;
    } cases[] = {
        {"every type", T0 - 2000, T0 + 100, SMART_TYPE_ALL, {3, 4, 0, 1, 2}},
        {"type 0x40", T0 - 2000, T0 + 100, 0x40, {3, 4, 0, 2}},
        {"type 0x41", T0 - 2000, T0 + 100, 0x41, {1}},
        {"range end inclusive", T0 - 2000, T0 + 2, SMART_TYPE_ALL, {3, 4, 0, 1}},
        {"range begin inclusive", T0 + 2, T0 + 100, SMART_TYPE_ALL, {1, 2}},
        {"first file only", T0 - 985, T0 - 980, SMART_TYPE_ALL, {4}},
        {"no file", T0 + 5000, T0 + 6000, SMART_TYPE_ALL, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(ReadAll(c.b, c.e, c.type), Written(c.want)) << c.what;

    // The payloads of one file lie one below the other in one buffer: 100, 200 and 50 bytes
    // give item 0 at 250, item 1 at 50 and item 2 at 0.
    std::vector<const uint8_t*> ptrs;
    ASSERT_EQ(ReadAll(T0, T0 + 100, SMART_TYPE_ALL, &ptrs).size(), 3u);
    EXPECT_EQ(ptrs[0] - ptrs[2], 250);
    EXPECT_EQ(ptrs[1] - ptrs[2], 50);
}

TEST_F(ReadSmartTest, RetentionCutsOffOlderItems) {
    disk.rt.SetCameraDayQuote("camS", SESSION_TYPE_VIDEO, 7);
    fault_set_time(T0 + 7 * 86400 + 2);
    EXPECT_EQ(ReadAll(T0 - 30 * 86400, T0 + 100, SMART_TYPE_ALL), Written({1, 2}));
}

TEST_F(ReadSmartTest, AFileWithoutMatchingItemsDoesNotEndTheRead) {
    // Two later files: d (only a 0x41 item) and after it c (a 0x40 item). A read of type 0x40
    // finds nothing in d and still reaches c.
    RecFileWriter d = disk.Writer(1, 2, "camS");
    d.BeginSegment(1, T0 + 200);
    d.AddFrame(frame_bytes(31, 100), T0 + 200, 0);
    Keep(d, T0 + 201, 0x41, 60, 131);  // item 7
    ASSERT_TRUE(d.Commit(disk.rt));
    RecFileWriter c = disk.Writer(1, 1, "camS");
    c.BeginSegment(1, T0 + 500);
    c.AddFrame(frame_bytes(30, 100), T0 + 500, 0);
    Keep(c, T0 + 501, 0x40, 40, 130);  // item 8
    ASSERT_TRUE(c.Commit(disk.rt));
    // Files in time order: b, a, d, c.
    EXPECT_EQ(ReadAll(T0 - 985, T0 + 1000, 0x40), Written({4, 0, 2, 8}));
    EXPECT_EQ(ReadAll(T0 - 2000, T0 + 1000, 0x41), Written({1, 7}));
}

}  // namespace
