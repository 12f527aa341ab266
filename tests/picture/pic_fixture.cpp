#include "picture/pic_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "catalogue/pic_head_check.h"
#include "catalogue/pic_url.h"
#include "frame/interface_objects.h"
#include "support/test_drive.h"

namespace pictest {

#if !defined(_WIN32)
static bool have_tool(const char* probe) { return std::system(probe) == 0; }
#endif

std::vector<std::string> ffmpeg_jpegs(int n) {
    std::vector<std::string> out;
#if !defined(_WIN32)
    static const bool ffmpeg = have_tool("ffmpeg -version >/dev/null 2>&1");
    if (!ffmpeg) return out;
    TestDrive dir;
    if (!dir.ok()) return out;
    const char* sources[] = {"testsrc", "testsrc2", "rgbtestsrc", "smptebars", "mandelbrot"};
    for (int i = 0; i < n; ++i) {
        const std::string file = dir.native_dir() + "/p" + std::to_string(i) + ".jpg";
        const int w = 96 + 16 * (i % 7), h = 64 + 8 * (i % 5);
        const std::string cmd = std::string("ffmpeg -v quiet -y -f lavfi -i ") + sources[i % 5] + "=size=" +
                                std::to_string(w) + "x" + std::to_string(h) + " -frames:v 1 '" + file + "'";
        if (std::system(cmd.c_str()) != 0) return {};
        FILE* f = std::fopen(file.c_str(), "rb");
        if (!f) return {};
        std::string bytes;
        char buf[4096];
        size_t k;
        while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, k);
        std::fclose(f);
        if (bytes.empty()) return {};
        out.push_back(bytes);
    }
#else
    (void)n;
#endif
    return out;
}

bool real_jpegs() {
    static const bool real = !ffmpeg_jpegs(1).empty();
    return real;
}

std::vector<std::string> pictures(int n) {
    if (real_jpegs()) return ffmpeg_jpegs(n);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        std::string b = "\xFF\xD8\xFF\xE0";
        for (int k = 0; k < 3000 + 777 * i; ++k) b += char((k * 31 + i * 17) & 0xFF);
        b += "\xFF\xD9";
        out.push_back(b);
    }
    return out;
}

int djpeg_decodes(const std::string& nativePath) {
#if defined(_WIN32)
    (void)nativePath;
    return -1;
#else
    static const bool djpeg = have_tool("djpeg -version </dev/null >/dev/null 2>&1") ||
                              have_tool("command -v djpeg >/dev/null 2>&1");
    if (!djpeg) return -1;
    const std::string cmd = "djpeg -outfile /dev/null '" + nativePath + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? 1 : 0;
#endif
}

::testing::AssertionResult PicManagerTest::StartPictures(uint64_t freeMb) {
    rectest::Options o;
    o.freeMb = freeMb;
    o.quota = {{2, 100}};
    return Start(o);
}

::testing::AssertionResult PicManagerTest::Reopen() {
    Stop();
    DravoManager* m = mgr;
    DRAVO_DelDiskClass(&m);
    mgr = new CDravoManagerImpl();
    mgr->RuntimeHelper().SetGuidFileDir(guidDir->native_dir());
    const int rc = mgr->Initialize(&params->p, nullptr, 1, 0, 0);
    if (rc != 1) return ::testing::AssertionFailure() << "Initialize returned " << rc;
    started = true;
    return ::testing::AssertionSuccess();
}

int PicManagerTest::Put(DRAVO_HANDLE h, const std::string& pic, const std::string& add, std::string* url,
                        uint32_t type, int64_t time) {
    int r = 0;
    DRAVO_STRING hostUrl;
    for (int tries = 0; tries < 5000 && r == 0; ++tries) {
        r = mgr->WritePicData(h, reinterpret_cast<const uint8_t*>(pic.data()), uint32_t(pic.size()), type,
                              reinterpret_cast<const uint8_t*>(add.data()), uint32_t(add.size()), time, &hostUrl);
        if (r == 0) ZUL_Sleep(1);
    }
    if (url) *url = std::string(std::string_view(hostUrl));
    return r;
}

int PicManagerTest::Get(const std::string& url, std::string* pic, std::string* add, uint32_t* type, int64_t* time) {
    PIC_DATA p{nullptr, 0}, a{nullptr, 0};
    uint32_t t = 0;
    int64_t tm = 0;
    const int r = mgr->DownLoadPic(url.c_str(), &p, &t, &a, &tm);
    if (pic) pic->assign(reinterpret_cast<const char*>(p.data), p.data ? p.len : 0);
    if (add) add->assign(reinterpret_cast<const char*>(a.data), a.data ? a.len : 0);
    delete_host_bytes(p.data);
    delete_host_bytes(a.data);
    if (type) *type = t;
    if (time) *time = tm;
    return r;
}

int PicManagerTest::GetWhenWritten(const std::string& url, std::string* pic, std::string* add) {
    int r = DRAVO_E_WRITE_BUSY;
    for (int tries = 0; tries < 60 && r == DRAVO_E_WRITE_BUSY; ++tries) r = Get(url, pic, add);
    return r;
}

bool PicManagerTest::WaitForHeadOnDisk(const std::string& url) {
    PIC_LOCATION loc;
    if (parse_pic_url_fields(url.c_str(), &loc, nullptr) != 1) return false;
    for (int waited = 0; waited < 60000; ++waited) {
        const std::string b = FileBytes(loc.fileNo, loc.offset, PIC_HEAD_LEN);
        pic_head h;
        if (b.size() == sizeof(h)) {
            std::memcpy(&h, b.data(), sizeof(h));
            if (check_header(h) && h.random_flag == loc.random_flag) return true;
        }
        ZUL_Sleep(1);
    }
    return false;
}

std::string PicManagerTest::big_picture(size_t n, uint32_t seed) {
    std::string b(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : b) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    b.replace(0, 4, "\xFF\xD8\xFF\xE0");
    b.replace(n - 2, 2, "\xFF\xD9");
    return b;
}

std::list<std::string> PicManagerTest::texts(const DRAVO_LIST<DRAVO_STRING>& urls) {
    std::list<std::string> out;
    for (const DRAVO_STRING& u : urls) out.push_back(std::string(std::string_view(u)));
    return out;
}

int PicManagerTest::Search(const char* camera, int64_t begin, int64_t end, std::list<std::string>* out) {
    const DRAVO_HANDLE s = mgr->OpenSearchPicSession(camera, 2, begin, end);
    if (!s) return -100;
    DRAVO_LIST<DRAVO_STRING> urls;
    const int r = mgr->GetSearchPicResultList(s, &urls);
    EXPECT_EQ(mgr->CloseSearchPicSession(s), 1);
    *out = texts(urls);
    return r;
}

}  // namespace pictest
