// The extended write session: the same record files, regions and index records as the normal
// session, for callers that stamp every frame with their own time and decide themselves where
// a segment ends (SwitchSegmentEx). A record type change opens a new segment on any frame; a
// frame whose time goes back before the previous segment starts a new file. There is no
// no-buffer state, no stream timing patching and no picture path.
#pragma once

#include <cstdint>
#include <string>

#include "record/WriteSessionBase.h"

class CWriteSessionEx : public CWriteSessionBase {
public:
    CWriteSessionEx() = default;
    ~CWriteSessionEx() override = default;

    // The handle must be set (SetHandle) before the first Open: the writer knows the session by
    // its decimal text.
    int WriteMediaData(const uint8_t* pBuf, uint32_t uBufLen, int iDataType, uint16_t uRecType, int64_t tFrame,
                       uint32_t uIntellType) EXCLUDES(m_oSessionLock);
    // Ends the current segment at tPreTime; the next frame opens the next segment.
    int SwitchSegmentEx(int64_t tPreTime, int64_t tCurTime) EXCLUDES(m_oSessionLock);
    // Marks segments inside [beginTime, endTime] excluded, never the last two.
    int DelSessionRecordInfoEx(int64_t beginTime, int64_t endTime, std::string* path) EXCLUDES(m_oSessionLock);

protected:
    uint32_t KeptFinishedSegments() const override { return 1; }
    const char* KindName() const override { return "WriteSessionEx"; }
    bool Extended() const override { return true; }
    void OnClosed() REQUIRES(m_oSessionLock) override { m_bSegmentClosed = false; }
    std::string WriterIdFor(const std::string& cameraId) const override;
    // A reopened extended session continues its file whatever its segment count, while a
    // segment is left.
    uint16_t ReopenSegmentLimit() const override { return REC_LAST_SEGMENT_POS; }
    // A file switch outside a frame starts at the last frame's time, and the next frame stamps
    // the new file's start with its own time: the caller's times, never the system clock.
    int64_t ReopenTime() REQUIRES(m_oSessionLock) override;
    int WriteKeyFrame(const FRAME_IN& f, int64_t t) REQUIRES(m_oSessionLock) override;
    void AfterFrame(const FRAME_IN& f, int64_t t) REQUIRES(m_oSessionLock) override;
    // A file switch ends the file and starts the next one at the time of the frame that causes it.
    uint32_t EndFileForSwitch(int64_t t) REQUIRES(m_oSessionLock) override;
    uint32_t NewFileStart(int64_t t, uint32_t lastEnd) REQUIRES(m_oSessionLock) override;
    bool NewSegmentEndsOpen() const override { return true; }
    // A record type change (or a segment SwitchSegmentEx ended) opens a new segment at any
    // frame; a frame that would overrun the video region or the smart table moves to a new file.
    int WriteVideoData(const uint8_t* data, uint32_t length, uint16_t uRecType, int64_t t, uint32_t uIntellType,
                       IFRAME_MSG_BODY* entry) REQUIRES(m_oSessionLock) override;

private:
    int64_t m_tLastFrame GUARDED_BY(m_oSessionLock) = 0;  // time of the last frame accepted
};
