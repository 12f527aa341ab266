#include "picture/pic_download.h"

#include <cctype>
#include <cstring>
#include <new>

#include "catalogue/DravoRuntimeHelper.h"
#include "picture/PicBuffer.h"
#include "picture/ReadPicObj.h"
#include "catalogue/pic_url.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/op_file.h"
#include "util/path_util.h"

namespace {
constexpr size_t DUMP_NAME_MAX = 200;

bool write_dump_file(const std::string& path, const uint8_t* data, uint32_t len) {
    OpFile f;
    if (!f.open(path, ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC, ZUL_ATTR_NORMAL)) return false;
    return len == 0 || f.write(data, len);
}
}  // namespace

static uint8_t* default_alloc(size_t n) { return new (std::nothrow) uint8_t[n ? n : 1]; }
static void default_release(uint8_t* p) { delete[] p; }

const PIC_HOST_HEAP& pic_default_heap() {
    static const PIC_HOST_HEAP heap{&default_alloc, &default_release};
    return heap;
}

std::string pic_dump_name(const std::string& url) {
    std::string name;
    name.reserve(url.size());
    for (char c : url) {
        const unsigned char u = static_cast<unsigned char>(c);
        const bool safe = (u < 0x80 && std::isalnum(u)) || u == '_' || u == '-';
        name += safe ? c : '_';
        if (name.size() >= DUMP_NAME_MAX) break;
    }
    return name;
}

void pic_debug_dump(const char* dirName, const std::string& url, const uint8_t* pic, uint32_t picLen,
                    const uint8_t* addition, uint32_t additionLen) {
    const std::string base = module_dir();
    if (base.empty() || !path_exists(base + "/debug.txt")) return;
    const std::string dir = base + "/" + dirName;
    if (!path_exists(dir) && !make_dir_recursive(dir)) {
        LOG_WARN("<%s [%d] %s>,debug dump: cannot create %s", dir.c_str());
        return;
    }
    const std::string name = dir + "/" + pic_dump_name(url);
    if (!write_dump_file(name + ".jpg", pic, picLen) || !write_dump_file(name + ".add", addition, additionLen))
        LOG_WARN("<%s [%d] %s>,debug dump of url=%s into %s failed", url.c_str(), dir.c_str());
}

int DownLoadPic(CPicBuffer* cache, CDravoRuntimeHelper* pRuntimeHelper, const PIC_HOST_HEAP& heap, const char* url,
                PIC_DATA* pic, uint32_t* picType, PIC_DATA* addition, int64_t* picTime) {
    LOG_DEBUG("<%s [%d] %s>,Enter DownLoadPic, url=%s", url ? url : "(null)");
    if (picType) *picType = 0;
    if (picTime) *picTime = 0;
    if (!url || !*url) {
        LOG_ERROR("<%s [%d] %s>,Leave DownLoadPic Error, ParsePicUrl Fail, url=%s", url ? url : "(null)");
        return 0;
    }
    if (cache) {
        SBuffer p, a;
        uint32_t t = 0;
        int64_t tm = 0;
        if (cache->Find(url, &t, &tm, &p, &a)) {
            const uint32_t pl = p.Length(), al = a.Length();
            // The cache's copies go into buffers of the caller's heap.
            uint8_t* pb = pic ? heap.alloc(pl) : nullptr;
            uint8_t* ab = addition ? heap.alloc(al) : nullptr;
            if ((pic && !pb) || (addition && !ab)) {
                heap.release(pb);
                heap.release(ab);
                LOG_ERROR("<%s [%d] %s>,memory not enough, new return null");
                return 0;
            }
            if (pic) {
                if (pl) std::memcpy(pb, p.Data(), pl);
                heap.release(pic->data);
                pic->len = pl;
                pic->data = pb;
            }
            if (addition) {
                if (al) std::memcpy(ab, a.Data(), al);
                heap.release(addition->data);
                addition->len = al;
                addition->data = ab;
            }
            if (picType) *picType = t;
            if (picTime) *picTime = tm;
            LOG_DEBUG("<%s [%d] %s>,Leave DownLoadPic Success from cache, url=%s, pic_len=%d, add_len=%d", url, int(pl),
                      int(al));
            return 1;
        }
    }
    PIC_LOCATION loc;
    std::string guid;
    if (!ParsePicUrl(pRuntimeHelper, url, &loc, &guid)) {
        LOG_ERROR("<%s [%d] %s>,Leave DownLoadPic Error, ParsePicUrl Fail, url=%s", url);
        return 0;
    }
    if (!loc.diskPartition.empty()) {
        const int r = CReadPicObj::ReadPic(loc, pic, addition, picType, picTime, heap);
        if (r != 1) {
            LOG_ERROR("<%s [%d] %s>,Leave DownLoadPic Error, ReadPic Fail, url=%s", url);
            return r == DRAVO_E_WRITE_BUSY ? r : 0;
        }
    } else {
        // The identifier is empty, unknown or no longer in the volume map: try every disk. The
        // head checks (check sum, serial) make sure only the picture the URL names is answered.
        std::vector<std::string> disks;
        if (pRuntimeHelper) disks = pRuntimeHelper->GetServiceParam()->diskPath;
        bool found = false;
        for (const std::string& d : disks) {
            if (d.empty()) continue;
            loc.diskPartition = std::string(1, char(std::toupper(static_cast<unsigned char>(d[0])))) + ":/";
            const int r = CReadPicObj::ReadPic(loc, pic, addition, picType, picTime, heap);
            if (r == DRAVO_E_WRITE_BUSY) {
                // The picture is on this disk and still being written.
                LOG_ERROR("<%s [%d] %s>,Leave DownLoadPic Error, ReadPic Fail, url=%s", url);
                return r;
            }
            if (r != 1) continue;
            found = true;
            if (!guid.empty()) {
                pRuntimeHelper->SetOldVolumeGuidDisk(guid, loc.diskPartition);
                LOG_WARN("<%s [%d] %s>,find old disk_guid=%s match strDisk=%s (now disk_guid=%s), may some one format "
                         "the disk, url=%s",
                         guid.c_str(), d.c_str(), pRuntimeHelper->GetVolumeGuidByDisk(loc.diskPartition).c_str(), url);
            }
            break;
        }
        if (!found) {
            LOG_ERROR("<%s [%d] %s>,Leave DownLoadPic Error, ParsePicUrl diskPartition is empty, and we could find "
                      "match disk, may disk broken, please check, url=%s",
                      url);
            return 0;
        }
    }
    const uint32_t pl = pic ? pic->len : 0, al = addition ? addition->len : 0;
    pic_debug_dump("debug_download", url, pic ? pic->data : nullptr, pl, addition ? addition->data : nullptr, al);
    LOG_DEBUG("<%s [%d] %s>,Leave DownLoadPic Success, url=%s, pic_len=%d, add_len=%d", url, int(pl), int(al));
    return 1;
}
