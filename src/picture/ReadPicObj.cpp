#include "picture/ReadPicObj.h"

#include <memory>
#include <new>

#include "picture/pic_url.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/op_file.h"

typedef long long ll;

int CReadPicObj::ReadPic(const PIC_LOCATION& loc, PIC_DATA* pic, PIC_DATA* addition, uint32_t* picType,
                         int64_t* picTime) {
    if (loc.offset >= PIC_MAX_RECORD_SPAN) {
        LOG_ERROR("<%s [%d] %s>,ReadPic Param wrong, offset=%d >= 254MB, should be less", int(loc.offset));
        return 0;
    }
    const std::string path = pic_record_file_path(loc);
    LOG_DEBUG("<%s [%d] %s>,ReadPic file_path=%s", path.c_str());
    OpFile file;
    // Read access is all a download needs; the writer keeps its own handle.
    if (path.empty() || !file.open(path, ZUL_READ | ZUL_SHARE, ZUL_ATTR_NORMAL)) {
        LOG_ERROR("<%s [%d] %s>,ReadPic Fail, open file fail path=%s, sys_error=%d", path.c_str(),
                  int(ZUL_GetSystemLastError()));
        return 0;
    }
    pic_head head;
    if (!file.read(&head, sizeof(head), loc.offset)) {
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
    const uint64_t fileSize = file.get_file_size();
    if (fileSize == ~uint64_t(0) || end > fileSize) {
        LOG_ERROR("<%s [%d] %s>,ReadPic Fail, record of %u bytes at offset=%u runs past the file end %llu, path=%s",
                  head.total_len, loc.offset, (unsigned long long)fileSize, path.c_str());
        return 0;
    }
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[head.total_len ? head.total_len : 1]);
    std::unique_ptr<uint8_t[]> picBuf(new (std::nothrow) uint8_t[picLen ? picLen : 1]);
    std::unique_ptr<uint8_t[]> addBuf(new (std::nothrow) uint8_t[head.addition_len ? head.addition_len : 1]);
    if (!data || !picBuf || !addBuf) {
        LOG_ERROR("<%s [%d] %s>,memory not enough, new return null");
        return 0;
    }
    if (head.total_len && !file.read(data.get(), head.total_len, uint64_t(loc.offset) + PIC_HEAD_LEN)) {
        LOG_ERROR("<%s [%d] %s>,op_file read fail, path=%s, read data_len=%d, sys_error=%d", path.c_str(),
                  int(head.total_len), int(ZUL_GetSystemLastError()));
        return 0;
    }
    std::copy(data.get(), data.get() + picLen, picBuf.get());
    std::copy(data.get() + picLen, data.get() + head.total_len, addBuf.get());
    // Handed over only once the read succeeded: a failed download leaves the caller's buffers alone.
    if (pic) {
        delete[] pic->data;
        pic->data = picBuf.release();
        pic->len = picLen;
    }
    if (addition) {
        delete[] addition->data;
        addition->data = addBuf.release();
        addition->len = head.addition_len;
    }
    if (picType) *picType = head.picType;
    if (picTime) *picTime = head.pic_time;
    return 1;
}
