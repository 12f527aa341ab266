#include "record/WriteSessionEx.h"

#include <cstdio>
#include <cstring>

#include "catalogue/DravoRuntimeHelper.h"
#include "platform/zullog.h"
#include "record/ValidFilesManagement.h"

typedef long long ll;

std::string CWriteSessionEx::WriterIdFor(const std::string&) const {
    char handleText[32];
    std::snprintf(handleText, sizeof handleText, "%llu", (unsigned long long)m_hHandle);
    return handleText;
}

int64_t CWriteSessionEx::ReopenTime() {
    m_bArmFileStart = true;
    return m_tLastFrame ? m_tLastFrame : int64_t(m_info.idx.fileRec.fileEndTime);
}

// ---- frames ---------------------------------------------------------------------------------

int CWriteSessionEx::WriteMediaData(const uint8_t* pBuf, uint32_t uBufLen, int iDataType, uint16_t uRecType,
                                    int64_t tFrame, uint32_t uIntellType) {
    if (!pBuf && uBufLen) {
        LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p pBuf=NULL uBufLen=%u", (void*)this, uBufLen);
        return 0;
    }
    if (tFrame < 0 || tFrame > int64_t(UINT32_MAX)) {
        // File times in the index are 32-bit unsigned seconds: such a time cannot be stored.
        LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p tFrame=%lld outside the index's time range "
                  "[0, %u], DRAVO_E_PARAM_ERROR",
                  (void*)this, (ll)tFrame, UINT32_MAX);
        return DRAVO_E_PARAM_ERROR;
    }
    CMutexLock g(m_oSessionLock);
    if (!CheckWriteBuffer(iDataType, uBufLen, uIntellType)) return 0;
    return WriteFrame(FRAME_IN{pBuf, uBufLen, uBufLen, iDataType, uRecType, uIntellType, nullptr, nullptr}, tFrame);
}

void CWriteSessionEx::AfterFrame(const FRAME_IN&, int64_t t) { m_tLastFrame = t; }

int CWriteSessionEx::WriteKeyFrame(const FRAME_IN& f, int64_t t) {
    const bool forced = f.dataType == DRAVO_FORCE_IFRAME_DATA;
    NoteKeyFrame(f.data, f.dataLen, forced);
    // A frame earlier than the start of the segment before this one opens a new file; the
    // segment being written keeps the end it has.
    const uint16_t pos = m_info.curRecSegmentPos;
    const bool backwards = pos > 0 && t < m_info.idx.segRec[pos - 1].segStartTime;
    const bool fileSwitch = backwards || m_bNearFull || !IFrameTableFits(forced ? 2 : 1);
    if (forced && fileSwitch && !CanTakeForcedPair(f.dataLen)) return 0;
    if (backwards) {
        if (CurSeg().segEndTime == 0 && m_info.idx.fileRec.segRecNums > 0) m_info.idx.fileRec.segRecNums--;
        m_bSegmentClosed = true;
        m_bNearFull = true;
    }
    bool recheck = false;
    if (fileSwitch) {
        if (!SwithRecFile(t)) {
            LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p cameraid=%s IFrame_Data "
                      "SwithRecFile return false!",
                      (void*)this, m_info.cameraid);
            return 0;
        }
        m_info.idx.fileRec.segRecNums = 1;
        if (forced) {
            const int copied = WriteForcedCopy(f.recType, t);
            if (copied != 1) return copied;
            recheck = true;
        }
    }
    if (recheck && !CheckWriteBuffer(f.dataType, f.dataLen, 0)) return 0;
    return HandKeyFrame(f.data, f.dataLen, f.recType, t, forced);
}

int CWriteSessionEx::WriteVideoData(const uint8_t* data, uint32_t length, uint16_t uRecType, int64_t t,
                                    uint32_t uIntellType, IFRAME_MSG_BODY* entry) {
    m_bNoRoom = false;
    if (!m_bInited || !m_bOpened) return 0;

    if (uRecType != m_info.curRecType || m_bSegmentClosed) {
        if (m_info.curRecSegmentPos >= REC_LAST_SEGMENT_POS) {
            // The file's last segment: the new file carries on with the current type, and the
            // next frame opens its segment 1 with the new one.
            if (!SwithRecFile(t)) {
                LOG_ERROR("<%s [%d] %s>,WriteVideoData Fail, WriteSessionEx obj=%p cameraid=%s SwithRecFile 111 return "
                          "false!",
                          (void*)this, m_info.cameraid);
                return 0;
            }
            m_info.idx.fileRec.segRecNums = 1;
        } else {
            LOG_TRACE("<%s [%d] %s>,WriteVideoData WriteSessionEx obj=%p cameraid=%s SwithRecSegment uRecType=%d, "
                      "m_WriteSessionInfo.curRecType=%d",
                      (void*)this, m_info.cameraid, int(uRecType), int(m_info.curRecType));
            if (!SwithRecSegment(t)) {
                LOG_ERROR("<%s [%d] %s>,WriteVideoData Fail, WriteSessionEx obj=%p cameraid=%s SwithRecSegment return "
                          "false!",
                          (void*)this, m_info.cameraid);
                return 0;
            }
            LOG_TRACE("<%s [%d] %s>,WriteVideoData WriteSessionEx obj=%p cameraid=%s SwithRecSegment RecType From "
                      "curRecType=%d to uRecType=%d",
                      (void*)this, m_info.cameraid, int(m_info.curRecType), int(uRecType));
            m_info.curRecType = uRecType;
            SetSegmentRecType(CurSeg(), uRecType);
        }
    }

    const uint64_t need = uint64_t(length) * (uIntellType ? 2 : 1);
    if (!VideoFits(need) ||
        (uIntellType && m_info.idx.fileRec.intellCount >= REC_MAX_INTELL_ENTRIES)) {
        if (!SwithRecFile(t)) {
            LOG_ERROR("<%s [%d] %s>,WriteVideoData Fail, WriteSessionEx obj=%p cameraid=%s SwithRecFile 2222 return "
                      "false!",
                      (void*)this, m_info.cameraid);
            return 0;
        }
        m_info.idx.fileRec.segRecNums = 1;
        if (!VideoFits(need)) {
            LOG_ERROR("<%s [%d] %s>,WriteVideoData Fail, WriteSessionEx obj=%p cameraid=%s frame of %u bytes does not "
                      "fit in a record file",
                      (void*)this, m_info.cameraid, length);
            return 0;
        }
    }
    // All of the frame or none of it: a refusal leaves the session as it was.
    if (!HandFrame(data, length, t, entry, uint16_t(uIntellType))) {
        LOG_ERROR("<%s [%d] %s>,WriteVideoData Fail, left data writeSessionEx obj=%p cameraid=%s leftBufLen=%u "
                  "m_pWriteWrap->WriteData return false!",
                  (void*)this, m_info.cameraid, length);
        return 0;
    }
    if (uint64_t(m_info.iDataPos[VIDEO_DATA]) + REC_NEAR_FULL_MARGIN > m_info.iDataPos[SOURCE_DATA]) m_bNearFull = true;
    return 1;
}

// ---- segments and files ---------------------------------------------------------------------

int CWriteSessionEx::SwitchSegmentEx(int64_t tPreTime, int64_t tCurTime) {
    CMutexLock g(m_oSessionLock);
    if (!m_bInited) return -1;
    if (!m_bOpened) return DRAVO_E_RECID_NOT_OPEN;
    LOG_TRACE("<%s [%d] %s>,SwitchSegmentEx WriteSessionEx obj=%p cameraid=%s tPreTime=%lld tCurTime=%lld",
              (void*)this, m_info.cameraid, (ll)tPreTime, (ll)tCurTime);
    EndSegmentAt(tPreTime);
    m_bSegmentClosed = true;
    return 1;
}

uint32_t CWriteSessionEx::EndFileForSwitch(int64_t t) {
    // The file ends at the time of the frame that leaves it, unless SwitchSegmentEx fixed it.
    if (m_bSegmentClosed) {
        m_bSegmentClosed = false;
    } else {
        CurSeg().segEndTime = t;
        m_info.idx.fileRec.fileEndTime = uint32_t(t);
    }
    return uint32_t(t);
}

uint32_t CWriteSessionEx::NewFileStart(int64_t t, uint32_t) { return uint32_t(t); }

// ---- index and deletion ---------------------------------------------------------------------

int CWriteSessionEx::DelSessionRecordInfoEx(int64_t beginTime, int64_t endTime, std::string* path) {
    // Neither the segment being written nor the one before it.
    return ExcludeFinishedSegments(beginTime, endTime, path);
}
