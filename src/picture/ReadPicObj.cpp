#include "picture/ReadPicObj.h"

#include <cstring>
#include <memory>
#include <new>

#include "catalogue/pic_url.h"
#include "record/WriteRangeState.h"
#include "platform/zul.h"
#include "platform/zullog.h"

typedef long long ll;

int CReadPicObj::ReadPic(const PIC_LOCATION& loc, PIC_DATA* pic, PIC_DATA* addition, uint32_t* picType,
                         int64_t* picTime, const PIC_HOST_HEAP& heap) {
    if (loc.offset >= PIC_MAX_RECORD_SPAN) {
        LOG_ERROR("<%s [%d] %s>,ReadPic Param wrong, offset=%d >= 254MB, should be less", int(loc.offset));
        return 0;
    }
    const std::string path = pic_record_file_path(loc);
    LOG_DEBUG("<%s [%d] %s>,ReadPic file_path=%s", path.c_str());
    // Read access is all a download needs; the writer keeps its own handle.
    ZUL_FILE f = path.empty() ? ZUL_INVALID_FILE : ZUL_OpenFile(path.c_str(), ZUL_READ | ZUL_SHARE, ZUL_ATTR_NORMAL);
    if (f == ZUL_INVALID_FILE) {
        LOG_ERROR("<%s [%d] %s>,ReadPic Fail, open file fail path=%s, sys_error=%d", path.c_str(),
                  int(ZUL_GetSystemLastError()));
        return 0;
    }
    struct Closer {
        ZUL_FILE f;
        ~Closer() { ZUL_CloseFile(f); }
    } closer{f};
    auto read_at = [f](uint64_t offset, void* buf, uint32_t len) {
        int64_t pos = -1;
        uint32_t got = 0;
        return ZUL_FileSeek(f, int64_t(offset), 0, &pos) == 0 && pos == int64_t(offset) &&
               ZUL_ReadFile(f, buf, len, &got) == 0 && got == len;
    };
    // The head and the bytes the URL names may still be on their way to the disk when the
    // picture was just written: they are read only once they are there.
    const uint64_t named = uint64_t(loc.offset) + PIC_HEAD_LEN + uint64_t(loc.picLen) + loc.additionLen;
    if (!write_video_range_wait(path.c_str(), loc.offset, named, PIC_WRITE_WAIT_MS)) {
        LOG_WARN("<%s [%d] %s>,ReadPic path=%s offset=%u, the picture is still being written, ask again",
                 path.c_str(), loc.offset);
        return DRAVO_E_WRITE_BUSY;
    }
    pic_head head;
    if (!read_at(loc.offset, &head, sizeof(head))) {
        LOG_ERROR("<%s [%d] %s>,ReadPic Fail, opfile read pic_head fail, path=%s, sys_error=%d", path.c_str(),
                  int(ZUL_GetSystemLastError()));
        return 0;
    }
    LOG_DEBUG("<%s [%d] %s>,pic_head in file, zor_pic=%x, status=%d, tick=%lld, total_len=%u, addition_len=%u, "
              "pic_time=%lld, picType=%d, random_flag=%x, check_sum=%u",
              head.zor_pic, int(head.status), (ll)head.tick, head.total_len, head.addition_len, (ll)head.pic_time,
              int(head.picType), head.random_flag, head.check_sum);
    if (!verify_header(head, loc.random_flag)) {
        LOG_ERROR("<%s [%d] %s>,ReadPic Fail, verify_header fail, pic may be covered...");
        return 0;
    }
    if (head.addition_len > head.total_len) {
        LOG_ERROR("<%s [%d] %s>,param is wrong, addition_len=%u more than total_len=%u", head.addition_len,
                  head.total_len);
        return 0;
    }
    const uint32_t picLen = head.total_len - head.addition_len;
    if (picLen != loc.picLen || head.addition_len != loc.additionLen) {
        LOG_WARN("<%s [%d] %s>,url param different from file, url pic_len=%u, add_len=%u, in mp4 file "
                 "pic_head.pic_len=%u, pic_head.addition_len=%u",
                 loc.picLen, loc.additionLen, picLen, head.addition_len);
    }
    if (head.total_len > PIC_MAX_RECORD_SPAN) {
        LOG_ERROR("<%s [%d] %s>,param is wrong, total_len=%u more than 266338304 (254MB)", head.total_len);
        return 0;
    }
    // A record cannot run past the end of its file: refused before anything is allocated.
    const uint64_t end = uint64_t(loc.offset) + PIC_HEAD_LEN + head.total_len;
    ZUL_FILE_STAT st{};
    if (ZUL_FileStat(f, &st) != 0 || end > st.size) {
        LOG_ERROR("<%s [%d] %s>,ReadPic Fail, record of %u bytes at offset=%u runs past the file end %llu, path=%s",
                  head.total_len, loc.offset, (unsigned long long)st.size, path.c_str());
        return 0;
    }
    // The record is read in one piece into the picture's buffer; the addition is copied out of
    // its tail.
    // Buffers of the caller's heap, released here unless handed over.
    struct HeapBuffer {
        const PIC_HOST_HEAP& heap;
        uint8_t* p;
        ~HeapBuffer() { heap.release(p); }
        uint8_t* get() const { return p; }
        uint8_t* release() {
            uint8_t* r = p;
            p = nullptr;
            return r;
        }
    };
    HeapBuffer picBuf{heap, heap.alloc(head.total_len)};
    HeapBuffer addBuf{heap, heap.alloc(head.addition_len)};
    if (!picBuf.get() || !addBuf.get()) {
        LOG_ERROR("<%s [%d] %s>,memory not enough, new return null");
        return 0;
    }
    // A record longer than the URL says was not all covered by the wait above.
    if (end > named && !write_video_range_wait(path.c_str(), named, end, PIC_WRITE_WAIT_MS)) {
        LOG_WARN("<%s [%d] %s>,ReadPic path=%s offset=%u, the picture is still being written, ask again",
                 path.c_str(), loc.offset);
        return DRAVO_E_WRITE_BUSY;
    }
    if (head.total_len && !read_at(uint64_t(loc.offset) + PIC_HEAD_LEN, picBuf.get(), head.total_len)) {
        LOG_ERROR("<%s [%d] %s>,op_file read fail, path=%s, read data_len=%d, sys_error=%d", path.c_str(),
                  int(head.total_len), int(ZUL_GetSystemLastError()));
        return 0;
    }
    // The recording cycle may have written over the record while it was read: its writes run
    // upwards, so a head still in place after the bytes were read means they are the record's.
    pic_head again;
    if (!read_at(loc.offset, &again, sizeof(again)) || std::memcmp(&again, &head, sizeof(head)) != 0) {
        LOG_ERROR("<%s [%d] %s>,ReadPic Fail, verify_header fail, pic may be covered...");
        return 0;
    }
    if (head.addition_len) std::memcpy(addBuf.get(), picBuf.get() + picLen, head.addition_len);
    // Handed over only once the read succeeded: a failed download leaves the caller's buffers alone.
    if (pic) {
        heap.release(pic->data);
        pic->data = picBuf.release();
        pic->len = picLen;
    }
    if (addition) {
        heap.release(addition->data);
        addition->data = addBuf.release();
        addition->len = head.addition_len;
    }
    if (picType) *picType = head.picType;
    if (picTime) *picTime = head.pic_time;
    return 1;
}
