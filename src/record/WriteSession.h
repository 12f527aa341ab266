// The write session of one camera: lays its program stream out in record files (stream header,
// video data, I-frame table, smart-data table and payloads), cuts it into segments at record
// type changes and write gaps, moves on to the next file when one is full and keeps the file's
// index record up to date in memory. Times are the system clock's, taken when a frame arrives.
#pragma once

#include <cstdint>
#include <string>

#include "record/WriteSessionBase.h"

// Picture write parameters and the place a picture was written to (the picture records).
struct PIC_WRITE_PARAM;
struct PIC_LOCATION;

class CWriteSession : public CWriteSessionBase {
public:
    CWriteSession() = default;
    ~CWriteSession() override;

    // One frame, a new stream header (data type 3) or a picture.
    int WriteMediaData(const uint8_t* pBuf, uint32_t uBufLen, int iDataType, uint16_t uRecType,
                       const PIC_WRITE_PARAM* pPicInfo, PIC_LOCATION* retUrl, uint32_t uIntellType);
    // Moves on to a new file when fileName is the file being written.
    int CheckFileAndReOpenNewFile(const char* fileName);
    // Marks the finished segments of the live file inside [beginTime, endTime] excluded.
    int DelSessionRecordInfo(int64_t beginTime, int64_t endTime, std::string* path);

    // Stuffing word and PTS of the last frame written (white-box view for the tests).
    uint16_t LastStuffingWord();
    uint64_t LastPts();

protected:
    const char* KindName() const override { return "writeSession"; }
    int SwithRecFile(int64_t now) override;
    void OnClosed() override;
    void PrepareCachedCopy(uint8_t* frame, uint32_t len) override;
    int WriteVideoData(const uint8_t* data, uint32_t length, uint16_t uRecType, int64_t now, uint32_t uIntellType,
                       IFRAME_MSG_BODY* entry) override;

private:
    int SwithRecSegment(int64_t now);
    // mode 0 reads the frame's stuffing word and PTS into the session, 1 writes them into it.
    void PatchPsTimestamps(uint8_t* frame, uint32_t len, int mode);
    void ReadPsTimestamps(const uint8_t* frame, uint32_t len);
    int IFramePath(const uint8_t* pBuf, uint32_t length, int iDataType, uint16_t uRecType, int64_t now,
                   const PIC_WRITE_PARAM* pPicInfo, PIC_LOCATION* retUrl);
    // Bytes of the picture record (head + picture + addition); 0 when it cannot be stored.
    static uint32_t PictureRecordLength(const PIC_WRITE_PARAM& p);
    // Writes one picture record at the video frontier with its I-frame table entry, in one
    // hand-over, and fills its place (WriteSessionPic.cpp).
    int WritePicture(const PIC_WRITE_PARAM& p, uint32_t length, uint16_t uRecType, int64_t now, PIC_LOCATION* loc);

    bool m_bPendingRecTypeSwitch = false;
    bool m_bJustSwitched = false;
    bool m_bSeenFirstIFrame = false;
    uint16_t m_uStuffingWord = 0;
    uint64_t m_uPts = 0;

    // Staging buffer of picture records, grown in steps of 32 bytes.
    uint8_t* m_pPicBuf = nullptr;
    uint32_t m_uPicBufCap = 0;
};
