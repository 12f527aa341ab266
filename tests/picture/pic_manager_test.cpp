// Pictures through the manager: write, download from the cache and (with a fresh manager) from
// disk, stale and hostile URLs, the every-disk route, and search with its pieces.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <atomic>
#include <list>
#include <thread>
#include <string>
#include <vector>

#include "catalogue/storage_layout.h"
#include "diskprep/format_fixture.h"
#include "picture/pic_fixture.h"
#include "catalogue/pic_head_check.h"
#include "catalogue/pic_url.h"
#include "platform/fault.h"
#include "platform/zul.h"
#include "util/text_util.h"

namespace pictest {
namespace {

// The record file a URL names on the test drive.
std::string record_file_of(const std::string& disk, const std::string& url, PIC_LOCATION* loc) {
    std::string guid;
    EXPECT_EQ(parse_pic_url_fields(url.c_str(), loc, &guid), 1) << url;
    return record_file_path(package_dir(disk, loc->packageId), loc->fileNo);
}

bool overwrite_at(const std::string& path, uint64_t offset, const std::string& bytes) {
    ZUL_FILE f = ZUL_OpenFile(path.c_str(), ZUL_READ | ZUL_WRITE | ZUL_SHARE, ZUL_ATTR_NORMAL);
    if (f == ZUL_INVALID_FILE) return false;
    int64_t pos = 0;
    uint32_t done = 0;
    const bool ok = ZUL_FileSeek(f, int64_t(offset), 0, &pos) == 0 &&
                    ZUL_WriteFile(f, bytes.data(), uint32_t(bytes.size()), &done) == 0 && done == bytes.size();
    ZUL_CloseFile(f);
    return ok;
}

// The URL with its identifier field replaced.
std::string with_guid(const std::string& url, const std::string& guid) {
    const size_t a = url.find("i4/") + 3, b = url.find('/', a);
    return url.substr(0, a) + guid + url.substr(b);
}

TEST_F(PicManagerTest, WrittenPicturesComeBackFromCacheAndFromDisk) {
    ASSERT_TRUE(StartPictures());
    const DRAVO_HANDLE h = mgr->OpenWritePicSession("gate", 2);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(mgr->GetPicWriteSessionHandle("gate", 2), h);
    EXPECT_EQ(mgr->GetPicWriteSessionHandle("gate", 3), 0u);
    EXPECT_EQ(mgr->OpenWritePicSession(std::string(61, 'c').c_str(), 2), 0u);

    const std::vector<std::string> pics = pictures(5);
    struct Item {
        std::string pic, add, url;
        uint32_t type;
        int64_t time;
    };
    std::vector<Item> items;
    for (size_t i = 0; i < pics.size(); ++i)
        items.push_back({pics[i], i % 2 ? "analytics-" + std::to_string(i) : "", "", uint32_t(i + 1), 1700000000 + int64_t(i)});
    items.push_back({"", "addition only", "", 77, 5});  // a record of addition bytes alone
    for (Item& it : items) {
        ASSERT_EQ(Put(h, it.pic, it.add, &it.url, it.type, it.time), 1);
        ASSERT_EQ(it.url.rfind("/i4/", 0), 0u) << it.url;
    }
    DRAVO_STRING none;
    EXPECT_EQ(mgr->WritePicData(h, nullptr, 0, 0, nullptr, 0, 0, &none), 0);  // nothing to store
    EXPECT_EQ(mgr->PicBuffer().EntryCount(), items.size());

    auto check_all = [&](const char* from) {
        for (const Item& it : items) {
            std::string p, a;
            uint32_t type = 0;
            int64_t t = 0;
            ASSERT_EQ(Get(it.url, &p, &a, &type, &t), 1) << from << " " << it.url;
            EXPECT_EQ(p, it.pic) << from << " " << it.url;
            EXPECT_EQ(a, it.add) << from << " " << it.url;
            EXPECT_EQ(type, it.type) << from;
            EXPECT_EQ(t, it.time) << from;
        }
    };
    check_all("cache");
    EXPECT_EQ(mgr->CloseWritePicSession(h), 1);

    ASSERT_TRUE(Reopen());
    EXPECT_EQ(mgr->PicBuffer().EntryCount(), 0u);
    check_all("disk");
    EXPECT_EQ(mgr->PicBuffer().EntryCount(), 0u);  // downloads are not cached

    // The record on disk is head + picture + addition at the URL's offset.
    PIC_LOCATION loc;
    const std::string file = record_file_of(drive.disk(), items[1].url, &loc);
    const std::string rec = diskprep_test::read_range(file, loc.offset, 80 + uint32_t(items[1].pic.size() + items[1].add.size()));
    pic_head head;
    std::memcpy(&head, rec.data(), sizeof head);
    EXPECT_TRUE(verify_header(head, loc.random_flag));
    EXPECT_EQ(rec.substr(80), items[1].pic + items[1].add);
}

TEST_F(PicManagerTest, StaleAndHostileUrlsAreRefused) {
    ASSERT_TRUE(StartPictures());
    const DRAVO_HANDLE h = mgr->OpenWritePicSession(nullptr, 2);  // the default camera id
    ASSERT_NE(h, 0u);
    EXPECT_EQ(mgr->OpenWritePicSession(nullptr, 2), 0u);  // the same key is already open
    const std::vector<std::string> pics = pictures(2);
    std::string u1, u2;
    ASSERT_EQ(Put(h, pics[0], "one", &u1), 1);
    ASSERT_EQ(Put(h, pics[1], "two", &u2), 1);
    ASSERT_TRUE(Reopen());

    PIC_LOCATION l1, l2;
    const std::string file = record_file_of(drive.disk(), u1, &l1);
    record_file_of(drive.disk(), u2, &l2);
    const std::string rec2 = diskprep_test::read_range(file, l2.offset, 80 + uint32_t(pics[1].size() + 3));
    const std::string hostile[] = {
        format_pic_url("", l1.packageId, l1.fileNo, l1.random_flag + 1, l1.offset,
                       l1.picLen, l1.additionLen),  // another serial
        format_pic_url("", l1.packageId, l1.fileNo, l1.random_flag, l1.offset + 1, l1.picLen, l1.additionLen),
        format_pic_url("", l1.packageId, l1.fileNo + 1, l1.random_flag, l1.offset, l1.picLen, l1.additionLen),
        format_pic_url("", l1.packageId, l1.fileNo, l1.random_flag, 266338304u, l1.picLen, l1.additionLen),
        "/i4/../../../../etc/0/0/1/0/1/0",
        "/i4/abc/0/0/zz/0/1/0",
        "",
    };
    for (const std::string& u : hostile) EXPECT_EQ(Get(u, nullptr, nullptr), 0) << u;

    // The loop overwrites the place of the first picture with another record: the head checks
    // refuse the old URL instead of answering with other bytes.
    // (Only as many bytes as the first record had: the second stays as it was.)
    ASSERT_TRUE(overwrite_at(file, l1.offset, rec2.substr(0, 80 + pics[0].size() + 3)));
    std::string p, a;
    EXPECT_EQ(Get(u1, &p, &a), 0);
    EXPECT_TRUE(p.empty());
    ASSERT_EQ(Get(u2, &p, &a), 1);
    EXPECT_EQ(p, pics[1]);
    // Garbage where a head was: the check sum refuses it.
    ASSERT_TRUE(overwrite_at(file, l2.offset + 20, "\x01\x02\x03"));
    EXPECT_EQ(Get(u2, &p, &a), 0);
}

// A picture whose first buffer is on the disk while its last bytes are still staged in the
// writer (the driven clock never ages them): a download from the record file answers with the
// picture's own bytes or says it is still being written, never with other bytes.
TEST_F(PicManagerTest, PicturesStillOnTheirWayToTheDiskAreNeverAnsweredWithOtherBytes) {
    ASSERT_TRUE(StartPictures());
    const DRAVO_HANDLE h = mgr->OpenWritePicSession("dock", 2);
    ASSERT_NE(h, 0u);
    const std::string add = "analytics";
    const std::string small = big_picture(600 * 1000, 1);
    std::string url;
    ASSERT_EQ(Put(h, small, add, &url), 1);
    ASSERT_TRUE(WaitForHeadOnDisk(url));
    // Pushed out of the cache by a picture as large as the cache.
    const uint32_t cap = uint32_t(mgr->PicBuffer().Capacity());
    const std::string filler(cap, 'f');
    ASSERT_TRUE(mgr->PicBuffer().Insert("filler", 0, 0, reinterpret_cast<const uint8_t*>(filler.data()), cap,
                                        nullptr, 0));

    // With the writer holding its writes, the staged tail cannot reach the disk: busy.
    CWriteWrap& writer = Wm().Writer();
    writer.HoldIssuing(true);
    std::string p, a;
    EXPECT_EQ(Get(url, &p, &a), DRAVO_E_WRITE_BUSY);
    writer.HoldIssuing(false);
    ASSERT_EQ(GetWhenWritten(url, &p, &a), 1);
    EXPECT_TRUE(p == small) << "picture differs, " << p.size() << " of " << small.size() << " bytes";
    EXPECT_EQ(a, add);

    // Larger than the cache, so never cached, and read at once after its write.
    const std::string large = big_picture(10 * 1048576 + 524288, 2);
    ASSERT_EQ(Put(h, large, "", &url), 1);
    ASSERT_TRUE(WaitForHeadOnDisk(url));
    p.clear();
    ASSERT_EQ(GetWhenWritten(url, &p, &a), 1);
    EXPECT_TRUE(p == large) << "picture differs, " << p.size() << " of " << large.size() << " bytes";
    EXPECT_TRUE(a.empty());
}

TEST_F(PicManagerTest, PictureSessionsOfATypeWithoutFilesAreRefused) {
    // Video files too, so that a session recording into the video quota would find one.
    rectest::Options o;
    o.quota = {{1, 50}, {2, 50}};
    ASSERT_TRUE(Start(o));
    for (uint32_t type : {0u, 5u, 1000u}) EXPECT_EQ(mgr->OpenWritePicSession("pq", type), 0u) << type;
    const DRAVO_HANDLE h = mgr->OpenWritePicSession("pq", 2);
    EXPECT_NE(h, 0u);
    EXPECT_EQ(mgr->GetPicWriteSessionHandle("pq", 0), 0u);
}

TEST_F(PicManagerTest, EmptyAndUnknownIdentifiersTryEveryDisk) {
    ASSERT_TRUE(StartPictures());
    const DRAVO_HANDLE h = mgr->OpenWritePicSession("door", 2);
    ASSERT_NE(h, 0u);
    const std::string pic = pictures(1)[0];
    std::string url;
    ASSERT_EQ(Put(h, pic, "a", &url), 1);
    ASSERT_TRUE(Reopen());
    const std::string root = std::string(1, drive.disk()[0]) + ":/";
    // An empty identifier (a disk without a volume-map entry) and an identifier of a disk
    // formatted since: both found by trying the configured disks.
    for (const std::string& guid : {std::string(""), std::string("abc123")}) {
        std::string p, a;
        ASSERT_EQ(Get(with_guid(url, guid), &p, &a), 1) << guid;
        EXPECT_EQ(p, pic);
        EXPECT_EQ(a, "a");
    }
    EXPECT_EQ(mgr->RuntimeHelper().GetDiskByVolumeGuid("abc123"), root);
    EXPECT_EQ(mgr->RuntimeHelper().GetDiskByVolumeGuid(""), "");  // an empty identifier is not remembered
    // Found on no disk: refused.
    PIC_LOCATION l;
    record_file_of(drive.disk(), url, &l);
    EXPECT_EQ(Get(format_pic_url("", l.packageId, l.fileNo, l.random_flag ^ 0x55, l.offset, l.picLen, l.additionLen),
                  nullptr, nullptr),
              0);
}

TEST_F(PicManagerTest, SearchKeepsTheRangeBeginAndDropsItsEnd) {
    ASSERT_TRUE(StartPictures());
    const DRAVO_HANDLE h = mgr->OpenWritePicSession("yard", 2);
    ASSERT_NE(h, 0u);
    const std::vector<std::string> pics = pictures(3);
    std::vector<std::string> urls(3);
    const int64_t t0 = Now();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(Put(h, pics[i], "", &urls[i]), 1);
        Advance(1);
    }
    ASSERT_EQ(mgr->CloseWritePicSession(h), 1);
    ASSERT_TRUE(Reopen());

    auto search = [&](const char* cam, int64_t b, int64_t e, std::list<std::string>* out) {
        return Search(cam, b, e, out);
    };
    struct Case {
        int64_t b, e;
        std::vector<int> want;
    } cases[] = {
        {t0, t0 + 3, {0, 1, 2}},
        {t0 + 1, t0 + 2, {1}},  // begin kept, end dropped
        {t0 + 1, t0 + 3, {1, 2}},
        {t0 + 2, t0 + 3, {2}},  // the file's last write is in the range's first second
        {t0 - 100, t0, {}},
        {t0 + 3, t0 + 100, {}},
    };
    for (const Case& c : cases) {
        std::list<std::string> got;
        ASSERT_EQ(search("yard", c.b, c.e, &got), 1) << c.b - t0 << ".." << c.e - t0;
        std::list<std::string> want;
        for (int i : c.want) want.push_back(urls[i]);
        EXPECT_EQ(got, want) << c.b - t0 << ".." << c.e - t0;
    }
    std::list<std::string> none;
    EXPECT_EQ(search("other", t0, t0 + 3, &none), 1);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(mgr->OpenSearchPicSession("yard", 2, t0, t0), 0u);  // begin = end

    // File by file: the pieces give the same URLs; pieces that name no package are refused.
    const DRAVO_HANDLE s = mgr->OpenSearchPicSession("yard", 2, t0, t0 + 3);
    ASSERT_NE(s, 0u);
    DRAVO_LIST<PIC_PIECE_INFO> pieces;
    ASSERT_EQ(mgr->GetSearchPicFilePieceList(s, &pieces), 1);
    ASSERT_EQ(pieces.size(), 1u);
    const PIC_PIECE_INFO& piece = *pieces.begin();
    DRAVO_LIST<DRAVO_STRING> fromPieces;
    ASSERT_EQ(mgr->GetOnePicFilePieceUrlList(s, &piece, &fromPieces), 1);
    EXPECT_EQ(texts(fromPieces), std::list<std::string>(urls.begin(), urls.end()));
    // Results are appended to what the caller's list holds.
    DRAVO_LIST<DRAVO_STRING> appended;
    appended.push_back(DRAVO_STRING("kept"));
    ASSERT_EQ(mgr->GetSearchPicResultList(s, &appended), 1);
    std::list<std::string> want = {"kept"};
    want.insert(want.end(), urls.begin(), urls.end());
    EXPECT_EQ(texts(appended), want);

    auto b64 = [](const std::string& text) {
        char* out = nullptr;
        base64_encode(reinterpret_cast<const unsigned char*>(text.data()), uint32_t(text.size()), &out);
        std::string r = out ? out : "";
        std::free(out);
        return r;
    };
    const std::string hostile[] = {
        b64(package_dir(drive.disk(), 0) + "/../../x"),
        b64("/etc"),
        std::string(4000, 'A'),  // decodes to more than the buffer holds
        "!!!not base64!!!",
        "",
    };
    for (const std::string& text : hostile) {
        PIC_PIECE_INFO bad{DRAVO_STRING(text), piece.fileNo, piece.segCount};
        DRAVO_LIST<DRAVO_STRING> out;
        EXPECT_EQ(mgr->GetOnePicFilePieceUrlList(s, &bad, &out), 0) << text.substr(0, 40);
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(mgr->GetOnePicFilePieceUrlList(s, nullptr, &fromPieces), -1);
    EXPECT_EQ(mgr->CloseSearchPicSession(s), 1);
    EXPECT_EQ(mgr->CloseSearchPicSession(s), 0);
    DRAVO_LIST<DRAVO_STRING> after;
    EXPECT_EQ(mgr->GetSearchPicResultList(s, &after), 0);
}

}  // namespace
}  // namespace pictest

namespace pictest {
namespace {

// Cameras writing at once while others download what was written: every URL answers with its
// own bytes, from the cache while the writers run and from disk afterwards.
TEST_F(PicManagerTest, ConcurrentWritersAndReaders) {
    ASSERT_TRUE(StartPictures());
    constexpr int kCams = 4, kEach = 15;
    std::vector<std::vector<std::string>> urls(kCams);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int c = 0; c < kCams; ++c)
        threads.emplace_back([&, c] {
            const DRAVO_HANDLE h = mgr->OpenWritePicSession(("cam" + std::to_string(c)).c_str(), 2);
            if (!h) {
                bad++;
                return;
            }
            for (int i = 0; i < kEach; ++i) {
                const std::string pic(20000 + 1000 * i + c, char('a' + c)), add = std::to_string(c * 100 + i);
                std::string url;
                if (Put(h, pic, add, &url) != 1) bad++;
                std::string p, a;
                // Read back at once, and an earlier picture of the same camera.
                if (Get(url, &p, &a) != 1 || p != pic || a != add) bad++;
                if (i > 0 && (Get(urls[size_t(c)].front(), &p, &a) != 1 || p != std::string(20000 + c, char('a' + c))))
                    bad++;
                urls[size_t(c)].push_back(url);
            }
            mgr->CloseWritePicSession(h);
        });
    for (auto& t : threads) t.join();
    ASSERT_EQ(bad.load(), 0);
    ASSERT_TRUE(Reopen());
    for (int c = 0; c < kCams; ++c)
        for (int i = 0; i < kEach; ++i) {
            std::string p, a;
            ASSERT_EQ(Get(urls[size_t(c)][size_t(i)], &p, &a), 1);
            EXPECT_EQ(p, std::string(20000 + 1000 * i + c, char('a' + c)));
            EXPECT_EQ(a, std::to_string(c * 100 + i));
        }
}

// A power cut takes the pictures whose writes had not reached the disk (here: all of them):
// their URLs are refused afterwards, not answered with whatever the file holds there.
TEST_F(PicManagerTest, PowerCutLeavesNoWrongAnswers) {
    ASSERT_TRUE(StartPictures());
    const DRAVO_HANDLE h = mgr->OpenWritePicSession("cut", 2);
    ASSERT_NE(h, 0u);
    const std::vector<std::string> pics = pictures(3);
    std::vector<std::string> urls(pics.size());
    fault_track_unflushed("rxv");
    for (size_t i = 0; i < pics.size(); ++i) ASSERT_EQ(Put(h, pics[i], "x", &urls[i]), 1);
    fault_power_cut();
    mgr->CloseWritePicSession(h);
    Stop();
    fault_reset();
    fault_set_time(rectest::T0 + 100);
    fault_set_tick(rectest::TICK0 + 100000);
    ASSERT_TRUE(Reopen());
    for (size_t i = 0; i < pics.size(); ++i) {
        std::string p, a;
        EXPECT_EQ(Get(urls[i], &p, &a), 0) << urls[i];
        EXPECT_TRUE(p.empty());
    }
}

}  // namespace
}  // namespace pictest
