// Export of pictures from raw files: chunk edges (a head in a chunk's last head-length bytes,
// a picture straddling two chunks, short last chunks, tiny files), the flag variants, names,
// the callback, and the export of a record file written through the manager, judged by djpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "catalogue/storage_layout.h"
#include "diskprep/format_fixture.h"
#include "dravo/dravo.h"
#include "picture/ExportPic.h"
#include "picture/pic_fixture.h"
#include "catalogue/pic_head_check.h"
#include "catalogue/pic_url.h"
#include "platform/plat.h"
#include "support/test_drive.h"

namespace pictest {
namespace {

// Sets the chunk size for one scope.
struct ChunkSeam {
    explicit ChunkSeam(uint32_t bytes) { pic_export_set_chunk_for_test(bytes); }
    ~ChunkSeam() { pic_export_set_chunk_for_test(0); }
};

std::string record_bytes(const std::string& pic, const std::string& add, uint32_t flag, uint32_t serial,
                         int64_t tickMs = 1700000000000LL) {
    PIC_WRITE_PARAM p;
    p.picLen = uint32_t(pic.size());
    p.additionLen = uint32_t(add.size());
    pic_head h;
    pic_head_fill(&h, p);
    h.zor_pic = flag;
    h.random_flag = serial;
    h.tick = tickMs;
    h.check_sum = pic_head_sum(h);
    return std::string(reinterpret_cast<const char*>(&h), sizeof h) + pic + add;
}

// A file of filler bytes with records placed at given offsets.
std::string layout(size_t size, const std::vector<std::pair<size_t, std::string>>& records) {
    std::string f(size, '\0');
    for (size_t i = 0; i < size; ++i) f[i] = char("filler"[i % 6]);
    for (const auto& r : records) f.replace(r.first, std::min(r.second.size(), size - r.first), r.second.substr(0, size - r.first));
    return f;
}

struct Exported {
    int result = -1;
    int total = -1;
    std::vector<int> progress;
    std::map<std::string, std::string> files;  // name -> bytes
};

int DRAVO_CALL keep_progress(const char*, int progress, void* user) {
    static_cast<Exported*>(user)->progress.push_back(progress);
    return 1;
}

int DRAVO_CALL stop_at_once(const char*, int, void*) { return 0; }

Exported run_export(const std::string& source, const std::string& dir, int dravoHeader = 1,
                    DRAVO_EXPORT_PROCESS_CB cb = keep_progress) {
    Exported e;
    e.total = 12345;
    e.result = DRAVO_ExportPicFromFile(source.c_str(), dir.c_str(), 1, &e.total, cb, &e, dravoHeader);
    std::vector<PLAT_DIRENT> entries;
    if (plat_list_dir(dir.c_str(), &entries))
        for (const PLAT_DIRENT& d : entries) e.files[d.name] = read_whole_file(dir + "/" + d.name);
    return e;
}

std::vector<std::string> sorted_values(const std::map<std::string, std::string>& m) {
    std::vector<std::string> v;
    for (const auto& kv : m) v.push_back(kv.second);
    std::sort(v.begin(), v.end());
    return v;
}

TEST(ExportPic, ChunkEdgesTinyFilesAndVariants) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    const uint32_t C = 4096;
    ChunkSeam seam(C);
    const std::vector<std::string> pics = pictures(4);
    const std::string small = "\xFF\xD8tiny\xFF\xD9";
    const std::string a = record_bytes(small, "", PIC_HEAD_FLAG, 1);
    const std::string b = record_bytes(small + "b", "add", PIC_HEAD_FLAG, 2);
    const std::string v = record_bytes(small + "v", "", ZOR_VRB_PIC_FLAG, 3);
    // Records longer than a chunk cannot be exported with this chunk size; these fit.
    const std::string big = record_bytes(std::string(1500, 'B'), "", PIC_HEAD_FLAG, 4);
    const std::string cut = record_bytes(std::string(900, 'X'), "", PIC_HEAD_FLAG, 5);

    struct Case {
        const char* what;
        std::string file;
        int dravoHeader;
        int result;
        std::vector<std::string> want;  // exported pictures
    } cases[] = {
        {"head in the last 80 bytes of the first chunk", layout(3 * C, {{100, b}, {C - 40, a}}), 1, 1,
         {small, small + "b"}},
        {"picture straddling two chunks", layout(3 * C, {{C - 700, big}}), 1, 1, {std::string(1500, 'B')}},
        {"picture cut off by the file end", layout(2 * C, {{10, a}, {2 * C - 300, cut}}), 1, 1, {small}},
        // The scan goes on after the picture, 30 bytes before the end: a last chunk of 30 bytes.
        {"picture ending in the file's last 80 bytes", layout(2 * C, {{2 * C - 30 - b.size(), b}}), 1, 1,
         {small + "b"}},
        {"tiny file cutting its only picture", layout(85, {{0, a}}), 1, 1, {}},
        {"file shorter than a head", layout(50, {{0, a.substr(0, 50)}}), 1, 1, {}},
        {"empty file", "", 1, 0, {}},
        {"second variant only when asked", layout(2 * C, {{10, a}, {500, v}}), 0, 1, {small + "v"}},
        {"own heads only by default", layout(2 * C, {{10, a}, {500, v}}), 1, 1, {small}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string src = drive.path("src" + std::to_string(n) + ".bin");
        const std::string out = drive.path("out" + std::to_string(n++));
        ASSERT_TRUE(write_whole_file(src, c.file) || c.file.empty()) << c.what;
        if (c.file.empty()) ASSERT_TRUE(write_whole_file(src, ""));
        const Exported e = run_export(src, out, c.dravoHeader);
        EXPECT_EQ(e.result, c.result) << c.what;
        std::vector<std::string> want = c.want;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(sorted_values(e.files), want) << c.what;
        EXPECT_EQ(e.total, int(c.want.size())) << c.what;
        if (c.result == 1) {
            ASSERT_GE(e.progress.size(), 2u) << c.what;
            EXPECT_EQ(e.progress.front(), 0) << c.what;
            EXPECT_EQ(e.progress.back(), 100) << c.what;
            EXPECT_TRUE(std::is_sorted(e.progress.begin(), e.progress.end())) << c.what;
        }
    }
    // Real pictures at chunk edges decode.
    std::vector<std::pair<size_t, std::string>> recs;
    size_t at = 7;
    for (size_t i = 0; i < pics.size(); ++i) {
        recs.push_back({at, record_bytes(pics[i], "x", PIC_HEAD_FLAG, uint32_t(10 + i))});
        at += recs.back().second.size() + 13;
    }
    ChunkSeam wide(uint32_t(std::max_element(recs.begin(), recs.end(), [](auto& l, auto& r) {
                                 return l.second.size() < r.second.size();
                             })->second.size() + 300));
    const std::string src = drive.path("real.bin");
    ASSERT_TRUE(write_whole_file(src, layout(at + 100, recs)));
    const Exported e = run_export(src, drive.path("real"));
    ASSERT_EQ(e.result, 1);
    std::vector<std::string> want = pics;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted_values(e.files), want);
    for (const auto& f : e.files) {
        const int d = djpeg_decodes(drive.native_dir() + "/real/" + f.first);
        if (d >= 0 && real_jpegs()) EXPECT_EQ(d, 1) << f.first;
    }
}

TEST(ExportPic, NamesCallbackAndArguments) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    // Two pictures of the same second and serial: the second name carries its offset.
    const std::string one = record_bytes("first", "", PIC_HEAD_FLAG, 0xab, 1700000000100LL);
    const std::string two = record_bytes("second", "", PIC_HEAD_FLAG, 0xab, 1700000000900LL);
    const std::string src = drive.path("dup.bin");
    ASSERT_TRUE(write_whole_file(src, layout(4000, {{0, one}, {1000, two}})));
    const Exported e = run_export(src, drive.path("dup"));
    ASSERT_EQ(e.result, 1);
    ASSERT_EQ(e.files.size(), 2u);
    std::string plain, suffixed;
    for (const auto& f : e.files) (f.first.find("_ab_1000.jpg") != std::string::npos ? suffixed : plain) = f.first;
    ASSERT_FALSE(suffixed.empty());
    EXPECT_EQ(e.files.at(suffixed), "second");
    EXPECT_EQ(plain.substr(plain.size() - 7), "_ab.jpg");
    EXPECT_EQ(e.files.at(plain), "first");
    EXPECT_EQ(plain.substr(0, plain.size() - 7), suffixed.substr(0, suffixed.size() - 12));
    // Again into the same directory: names its files held before count as taken, so the first
    // picture now carries its offset too and the files of the first export keep their bytes.
    const Exported again = run_export(src, drive.path("dup"));
    ASSERT_EQ(again.result, 1);
    EXPECT_EQ(again.total, 2);
    ASSERT_EQ(again.files.size(), 3u);
    const std::string first0 = plain.substr(0, plain.size() - 4) + "_0.jpg";
    ASSERT_EQ(again.files.count(first0), 1u) << first0;
    EXPECT_EQ(again.files.at(first0), "first");
    EXPECT_EQ(again.files.at(plain), "first");
    EXPECT_EQ(again.files.at(suffixed), "second");

    // A callback that stops at once: nothing written, the count is 0.
    const Exported stopped = run_export(src, drive.path("stopped"), 1, stop_at_once);
    EXPECT_EQ(stopped.result, 0);
    EXPECT_EQ(stopped.total, 0);
    EXPECT_TRUE(stopped.files.empty());

    int total = 7;
    EXPECT_EQ(DRAVO_ExportPicFromFile(nullptr, drive.path("x").c_str(), 1, &total, nullptr, nullptr, 1), 0);
    EXPECT_EQ(DRAVO_ExportPicFromFile(src.c_str(), nullptr, 1, &total, nullptr, nullptr, 1), 0);
    EXPECT_EQ(DRAVO_ExportPicFromFile(src.c_str(), drive.path("x").c_str(), 1, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(DRAVO_ExportPicFromFile(drive.path("missing.bin").c_str(), drive.path("x").c_str(), 1, &total, nullptr,
                                      nullptr, 1),
              0);
    EXPECT_EQ(DRAVO_ExportPicFromFile(src.c_str(), drive.path("nocb").c_str(), 1, &total, nullptr, nullptr, 1), 1);
    EXPECT_EQ(total, 2);
}

// A record file written through the manager: every picture comes out, also when a chunk edge
// falls in a head's last bytes or cuts a picture in two.
TEST_F(PicManagerTest, ExportOfARecordFileFindsExactlyItsPictures) {
    ASSERT_TRUE(StartPictures());
    const DRAVO_HANDLE h = mgr->OpenWritePicSession("snap", 2);
    ASSERT_NE(h, 0u);
    std::vector<std::string> pics = pictures(6);
    // A large first addition puts the later pictures a megabyte in, so that chunks stay large.
    std::vector<std::string> urls(pics.size());
    for (size_t i = 0; i < pics.size(); ++i)
        ASSERT_EQ(Put(h, pics[i], i == 0 ? std::string(1 << 20, 'a') : "meta", &urls[i]), 1);
    ASSERT_EQ(mgr->CloseWritePicSession(h), 1);
    Stop();

    std::vector<PIC_LOCATION> locs(urls.size());
    for (size_t i = 0; i < urls.size(); ++i) ASSERT_EQ(parse_pic_url_fields(urls[i].c_str(), &locs[i], nullptr), 1);
    const std::string file = record_file_path(package_dir(drive.disk(), locs[0].packageId), locs[0].fileNo);
    for (const PIC_LOCATION& l : locs) ASSERT_EQ(l.fileNo, locs[0].fileNo);
    std::vector<std::string> want = pics;
    std::sort(want.begin(), want.end());

    const uint32_t edges[] = {
        locs[3].offset + 40,   // the head of the fourth picture in the first chunk's last 80 bytes
        locs[2].offset + 100,  // the third picture straddles the first and second chunk
    };
    int n = 0;
    for (uint32_t chunk : edges) {
        ChunkSeam seam(chunk);
        const std::string out = drive.path("export" + std::to_string(n++));
        const Exported e = run_export(file, out);
        ASSERT_EQ(e.result, 1) << chunk;
        EXPECT_EQ(e.total, int(pics.size())) << chunk;
        EXPECT_EQ(sorted_values(e.files), want) << chunk;
        for (const auto& f : e.files) {
            const int d = djpeg_decodes(drive.native_dir() + "/export" + std::to_string(n - 1) + "/" + f.first);
            if (d >= 0 && real_jpegs()) EXPECT_EQ(d, 1) << f.first;
        }
    }
}

// The export of a file being recorded, while a picture's first buffer is on the disk and its
// last bytes are still staged: the picture is saved whole once it is written, never torn.
TEST_F(PicManagerTest, ExportOfAFileBeingRecordedNeverSavesATornPicture) {
    ASSERT_TRUE(StartPictures());
    const DRAVO_HANDLE h = mgr->OpenWritePicSession("live", 2);
    ASSERT_NE(h, 0u);
    const std::string pic = big_picture(600 * 1000, 3);
    std::string url;
    ASSERT_EQ(Put(h, pic, "meta", &url), 1);
    ASSERT_TRUE(WaitForHeadOnDisk(url));
    PIC_LOCATION loc;
    ASSERT_EQ(parse_pic_url_fields(url.c_str(), &loc, nullptr), 1);
    const std::string file = record_file_path(package_dir(drive.disk(), loc.packageId), loc.fileNo);

    // While the writer holds its writes the export cannot have the picture: it fails (the
    // caller may try again) and saves nothing.
    Wm().Writer().HoldIssuing(true);
    const Exported held = run_export(file, drive.path("held"));
    Wm().Writer().HoldIssuing(false);
    EXPECT_EQ(held.result, 0);
    EXPECT_TRUE(held.files.empty());

    const Exported e = run_export(file, drive.path("live"));
    ASSERT_EQ(e.result, 1);
    EXPECT_EQ(e.total, 1);
    ASSERT_EQ(e.files.size(), 1u);
    EXPECT_TRUE(e.files.begin()->second == pic) << "exported " << e.files.begin()->second.size() << " bytes";
}

}  // namespace
}  // namespace pictest
