// The write session of one camera: lays its program stream out in record files (stream header,
// video data, I-frame table, smart-data table and payloads), cuts it into segments at record
// type changes and write gaps, moves on to the next file when one is full and keeps the file's
// index record up to date in memory. Times are the system clock's, taken when a frame arrives.
#pragma once

#include <cstdint>
#include <string>

#include "record/WriteSessionBase.h"

class CWriteSession : public CWriteSessionBase {
public:
    CWriteSession() = default;
    ~CWriteSession() override;

    // One frame, a new stream header (data type 3) or a picture.
    int WriteMediaData(const uint8_t* pBuf, uint32_t uBufLen, int iDataType, uint16_t uRecType,
                       const PIC_WRITE_PARAM* pPicInfo, PIC_LOCATION* retUrl, uint32_t uIntellType)
        EXCLUDES(m_oSessionLock);
    // Moves on to a new file when fileName is the file being written.
    int CheckFileAndReOpenNewFile(const char* fileName) EXCLUDES(m_oSessionLock);
    // Marks the finished segments of the live file inside [beginTime, endTime] excluded.
    int DelSessionRecordInfo(int64_t beginTime, int64_t endTime, std::string* path) EXCLUDES(m_oSessionLock);

    // Stuffing word and PTS of the last frame written (white-box view for the tests).
    uint16_t LastStuffingWord() EXCLUDES(m_oSessionLock);
    uint64_t LastPts() EXCLUDES(m_oSessionLock);

protected:
    const char* KindName() const override { return "writeSession"; }
    bool Extended() const override { return false; }
    int WriteKeyFrame(const FRAME_IN& f, int64_t now) REQUIRES(m_oSessionLock) override;
    void AfterFrame(const FRAME_IN& f, int64_t now) REQUIRES(m_oSessionLock) override;
    // A file switch continues the old file's time line when it comes within 5 s of its end.
    uint32_t EndFileForSwitch(int64_t now) REQUIRES(m_oSessionLock) override;
    uint32_t NewFileStart(int64_t now, uint32_t lastEnd) REQUIRES(m_oSessionLock) override;
    void OnFileSwitched() REQUIRES(m_oSessionLock) override;
    void OnClosed() REQUIRES(m_oSessionLock) override;
    void PrepareCachedCopy(uint8_t* frame, uint32_t len) REQUIRES(m_oSessionLock) override;
    // A frame that would overrun the video region, the file's last segment or its smart table
    // moves to a new file first; a record type change opens a segment at the next I-frame.
    int WriteVideoData(const uint8_t* data, uint32_t length, uint16_t uRecType, int64_t now, uint32_t uIntellType,
                       IFRAME_MSG_BODY* entry) REQUIRES(m_oSessionLock) override;

private:
    // mode 0 reads the frame's stuffing word and PTS into the session, 1 writes them into it.
    void PatchPsTimestamps(uint8_t* frame, uint32_t len, int mode) REQUIRES(m_oSessionLock);
    void ReadPsTimestamps(const uint8_t* frame, uint32_t len) REQUIRES(m_oSessionLock);
    // Bytes of the picture record (head + picture + addition); 0 when it cannot be stored.
    static uint32_t PictureRecordLength(const PIC_WRITE_PARAM& p);
    // Writes one picture record at the video frontier with its I-frame table entry, in one
    // hand-over, and fills its place (WriteSessionPic.cpp).
    int WritePicture(const PIC_WRITE_PARAM& p, uint32_t length, uint16_t uRecType, int64_t now, PIC_LOCATION* loc)
        REQUIRES(m_oSessionLock);

    bool m_bPendingRecTypeSwitch GUARDED_BY(m_oSessionLock) = false;
    bool m_bJustSwitched GUARDED_BY(m_oSessionLock) = false;
    uint16_t m_uStuffingWord GUARDED_BY(m_oSessionLock) = 0;
    uint64_t m_uPts GUARDED_BY(m_oSessionLock) = 0;

    // Staging buffer of picture records, grown in steps of 32 bytes.
    uint8_t* m_pPicBuf GUARDED_BY(m_oSessionLock) = nullptr;
    uint32_t m_uPicBufCap GUARDED_BY(m_oSessionLock) = 0;
};
