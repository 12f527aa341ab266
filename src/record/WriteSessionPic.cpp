// The picture branch of the write session: a picture becomes one record of stream data (head,
// picture bytes, addition bytes) at the video frontier, described by an I-frame table entry
// whose length covers the record, whose picture-length word holds the addition length and
// whose serial word holds the head's serial.
#include <cstring>
#include <new>

#include "catalogue/pic_head_check.h"
#include "catalogue/pic_url.h"
#include "platform/zullog.h"
#include "record/WriteSession.h"

CWriteSession::~CWriteSession() { delete[] m_pPicBuf; }

uint32_t CWriteSession::PictureRecordLength(const PIC_WRITE_PARAM& p) {
    const uint64_t n = uint64_t(PIC_HEAD_LEN) + p.picLen + p.additionLen;
    return n > PIC_MAX_RECORD_SPAN ? 0 : uint32_t(n);
}

int CWriteSession::WritePicture(const PIC_WRITE_PARAM& p, uint32_t length, uint16_t uRecType, int64_t now,
                                PIC_LOCATION* loc) {
    if (length > m_uPicBufCap) {
        const uint32_t cap = (length + 31) / 32 * 32;
        uint8_t* fresh = new (std::nothrow) uint8_t[cap];
        if (!fresh) {
            LOG_ERROR("<%s [%d] %s>,WriteMediaData pic Fail, not enough memory, camera_id=%s, total_len=%d, pic_len=%d",
                      m_info.cameraid, int(length - PIC_HEAD_LEN), int(p.picLen));
            return -26;
        }
        delete[] m_pPicBuf;
        m_pPicBuf = fresh;
        m_uPicBufCap = cap;
    }
    pic_head head;
    pic_head_fill(&head, p);
    std::memcpy(m_pPicBuf, &head, sizeof(head));
    if (p.picLen) std::memcpy(m_pPicBuf + PIC_HEAD_LEN, p.picData, p.picLen);
    if (p.additionLen) std::memcpy(m_pPicBuf + PIC_HEAD_LEN + p.picLen, p.additionData, p.additionLen);

    // The record and its I-frame entry are handed over together: both are stored, or neither.
    IFRAME_MSG_BODY entry = MakeIFrameEntry(length, now, p.additionLen, head.random_flag, IFRAME_KIND_NORMAL);
    if (WriteVideoData(m_pPicBuf, length, uRecType, now, 0, &entry) != 1) {
        if (m_bNoRoom) return 0;
        LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, writeSession obj=%p cameraid=%s Fail, WriteVideoData 222 "
                  "IFrame_Data Stream fail!",
                  (void*)this, m_info.cameraid);
        return -26;
    }
    // The record landed at m_uFrameOffset, in a new file when the write switched files.
    const uint32_t offset = m_uFrameOffset;
    loc->diskPartition = pic_disk_partition_of_path(m_info.openPath);
    pic_numbers_of_path(m_info.openPath, &loc->packageId, &loc->fileNo);
    loc->offset = offset;
    loc->picLen = p.picLen;
    loc->additionLen = p.additionLen;
    loc->random_flag = head.random_flag;
    return 1;
}
