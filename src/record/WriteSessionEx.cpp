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
    m_iCurDataType = iDataType;
    if (!m_bInited) {
        LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p cameraid=%s has not Init!", (void*)this,
                  m_info.cameraid);
        return -1;
    }
    if (!m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p cameraid=%s has not Open!", (void*)this,
                  m_info.cameraid);
        return DRAVO_E_RECID_NOT_OPEN;
    }
    // A file whose writes failed, or no file at all: move on to a new one first.
    if (MoveOffFailedFile() != 1 || (!m_info.writeWrapHandle && ReOpenNewFile() != 1)) {
        LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p cameraid=%s ReOpenNewFile fail!",
                  (void*)this, m_info.cameraid);
        return 0;
    }

    if (iDataType == DRAVO_FILE_HEADER_DATA) {
        if (!pBuf || uBufLen < REC_STREAM_HEADER_MIN || uBufLen > REC_STREAM_HEADER_MAX) {
            LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p cameraid=%s header length %u refused",
                      (void*)this, m_info.cameraid, uBufLen);
            return -15;
        }
        StoreHeader(pBuf, uBufLen);
        return 1;
    }
    if (iDataType != DRAVO_IFRAME_DATA && iDataType != DRAVO_OTHER_FRAME_DATA && iDataType != DRAVO_FORCE_IFRAME_DATA) {
        LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p cameraid=%s iDataType=%d,iDataType Error "
                  "not allow error.",
                  (void*)this, m_info.cameraid, iDataType);
        return -24;
    }

    if (m_bArmSegTimes) {
        CurSeg().segStartTime = tFrame;
        LOG_DEBUG("<%s [%d] %s>,WriteMedieData WriteSessionEx obj=%p cameraid=%s First RecType=%d", (void*)this,
                  m_info.cameraid, int(uRecType));
    }
    if (m_bArmRecType) {
        m_info.curRecType = uRecType;
        SetSegmentRecType(CurSeg(), uRecType);
    }
    if (m_bArmFileStart) m_info.idx.fileRec.fileStartTime = uint32_t(tFrame);
    m_info.idx.fileRec.segRecNums = uint16_t(m_info.curRecSegmentPos + 1);

    if (iDataType == DRAVO_OTHER_FRAME_DATA) {
        if (WriteVideoData(pBuf, uBufLen, uRecType, tFrame, uIntellType, nullptr) != 1) {
            if (m_bNoRoom) return 0;
            LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p cameraid=%s WriteVideoData 1111 "
                      "DRAVO_OTHER_FRAME_DATA streamtype=2 fail!",
                      (void*)this, m_info.cameraid);
            return -27;
        }
    } else {
        const bool forced = iDataType == DRAVO_FORCE_IFRAME_DATA;
        if (!forced) {
            if (m_bForce || !m_bSeenFirstIFrame)
                CacheIFrame(pBuf, uBufLen);
            else
                ClearIFrameCache();
            m_bSeenFirstIFrame = true;
        } else {
            m_bForce = true;
        }
        // A frame earlier than the start of the segment before this one opens a new file; the
        // segment being written keeps the end it has.
        const uint16_t pos = m_info.curRecSegmentPos;
        const bool backwards = pos > 0 && tFrame < m_info.idx.segRec[pos - 1].segStartTime;
        const bool fileSwitch = backwards || m_bNearFull || !IFrameTableFits(forced ? 2 : 1);
        if (forced && fileSwitch && !CanTakeForcedPair(uBufLen)) return 0;
        if (backwards) {
            if (CurSeg().segEndTime == 0 && m_info.idx.fileRec.segRecNums > 0) m_info.idx.fileRec.segRecNums--;
            m_bSegmentClosed = true;
            m_bNearFull = true;
        }
        bool recheck = false;
        if (fileSwitch) {
            if (!SwithRecFile(tFrame)) {
                LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p cameraid=%s IFrame_Data "
                          "SwithRecFile return false!",
                          (void*)this, m_info.cameraid);
                return 0;
            }
            m_info.idx.fileRec.segRecNums = 1;
            if (forced) {
                const int f = WriteForceIFrameData(uRecType, tFrame);
                if (f != 1) {
                    LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, writeSession obj=%p cameraid=%s IFrame_Data, "
                              "WriteForceData return false!",
                              (void*)this, m_info.cameraid);
                    return f;
                }
                m_iCurDataType = DRAVO_FORCE_IFRAME_DATA;
                recheck = true;
            }
        }
        if (recheck && !CheckWriteBuffer(iDataType, uBufLen, 0)) return 0;
        IFRAME_MSG_BODY entry = MakeIFrameEntry(uBufLen, tFrame, 0, 0, forced ? IFRAME_KIND_FORCED : IFRAME_KIND_NORMAL);
        if (WriteVideoData(pBuf, uBufLen, uRecType, tFrame, 0, &entry) != 1) {
            if (m_bNoRoom) return 0;
            LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p cameraid=%s WriteVideoData 2222 "
                      "IFrame_Data Stream fail!",
                      (void*)this, m_info.cameraid);
            return -26;
        }
    }
    m_tLastFrame = tFrame;
    m_bArmSegTimes = false;
    m_bArmFileStart = false;
    m_bArmRecType = false;
    return 1;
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
    {
        ZUL_Guard s(&m_oSegLock);
        CurSeg().segEndTime = tPreTime;
        m_info.idx.fileRec.fileEndTime = uint32_t(tPreTime);
    }
    if (m_info.writeWrapHandle) {
        SyncIndex();
        m_pWriteWrap->FlushDataBuffer(m_info.writeWrapHandle, 1);
    }
    m_bSegmentClosed = true;
    return 1;
}

int CWriteSessionEx::SwithRecSegment(int64_t t) {
    if (!m_bInited || !m_bOpened) return 0;
    LOG_TRACE("<%s [%d] %s>,SwithRecSegment WriteSessionEx obj=%p camerid=%s Begin CurSegmentPos=%d", (void*)this,
              m_info.cameraid, int(m_info.curRecSegmentPos));
    if (m_info.curRecSegmentPos >= REC_LAST_SEGMENT_POS) return SwithRecFile(t);
    if (m_bSegmentClosed) {
        m_bSegmentClosed = false;
    } else {
        {
            ZUL_Guard s(&m_oSegLock);
            CurSeg().segEndTime = t;
            m_info.idx.fileRec.fileEndTime = uint32_t(t);
        }
        if (m_info.writeWrapHandle) {
            SyncIndex();
            m_pWriteWrap->FlushDataBuffer(m_info.writeWrapHandle, 1);
        }
    }
    {
        ZUL_Guard s(&m_oSegLock);
        m_info.curRecSegmentPos++;
        OpenSegmentRecord(m_info.curRecSegmentPos, t);
        // Its end and record type come with the video write that follows.
        CurSeg().segEndTime = 0;
        m_info.idx.fileRec.segRecNums = uint16_t(m_info.curRecSegmentPos + 1);
    }
    m_bArmFirstIFrame = true;
    LOG_TRACE("<%s [%d] %s>,SwithRecSegment Success WriteSessionEx obj=%p cameraid=%s End SwithRecSegment now "
              "CurSegmentPos=%d",
              (void*)this, m_info.cameraid, int(m_info.curRecSegmentPos));
    return 1;
}

int CWriteSessionEx::SwithRecFile(int64_t t) {
    LOG_DEBUG("<%s [%d] %s>,SwithRecFile WriteSessionEx obj=%p cameraid=%s Begin SwitchRecFile", (void*)this,
              m_info.cameraid);
    if (!m_bInited || !m_bOpened) return 0;
    const uint64_t t0 = ZUL_GetTimeTick();
    if (m_bSegmentClosed) {
        m_bSegmentClosed = false;
    } else {
        CurSeg().segEndTime = t;
        m_info.idx.fileRec.fileEndTime = uint32_t(t);
    }
    if (m_info.writeWrapHandle) {
        LeaveFile();
    }
    LOG_DEBUG("<%s [%d] %s>,SwithRecFile WriteSessionEx obj=%p cameraid=%s WriteClose Cost times=%d ms", (void*)this,
              m_info.cameraid, int(ZUL_GetTimeTick() - t0));
    m_info.openTime = ZUL_Time();

    if (!GetRecFile()) {
        LOG_ERROR("<%s [%d] %s>,SwithRecFile Fail, WriteSessionEx obj=%p cameraid=%s GetRecFile return 222 false!",
                  (void*)this, m_info.cameraid);
        return 0;
    }
    SetSegmentRecType(m_info.idx.segRec[0], m_info.curRecType);
    if (CompareSectorSize() != 1) {
        ReleaseRecFile();
        LOG_ERROR("<%s [%d] %s>,SwithRecFile Fail, WriteSessionEx obj=%p cameraid=%s new char "
                  "m_WriteSessionInfo.curSectorsSize=%d return NULL, ZUL_GetSystemLastError=%u.",
                  (void*)this, m_info.cameraid, m_info.curSectorsSize, ZUL_GetSystemLastError());
        return 0;
    }
    PrepareTailsForNewFile();
    if (!OpenInWriter(true)) {
        ReleaseRecFile();
        LOG_ERROR("<%s [%d] %s>,SwithRecFile Fail, WriteSessionEx obj=%p cameraid=%s m_pWriteWrap->WriteOpen return "
                  "NULL, writeWrapHandle is NULL!",
                  (void*)this, m_info.cameraid);
        return 0;
    }
    m_info.idx.fileRec.fileStartTime = uint32_t(t);
    m_info.idx.segRec[0].segStartTime = int64_t(uint32_t(t));
    StampCameraIdInRecord();
    m_bArmFirstIFrame = true;
    m_bNearFull = false;
    LOG_DEBUG("<%s [%d] %s>,SwitchRecFile Success, WriteSessionEx obj=%p cameraid=%s Cost times=%d ms", (void*)this,
              m_info.cameraid, int(ZUL_GetTimeTick() - t0));
    return 1;
}

// ---- index and deletion ---------------------------------------------------------------------

int CWriteSessionEx::DelSessionRecordInfoEx(int64_t beginTime, int64_t endTime, std::string* path) {
    CMutexLock g(m_oSessionLock);
    ZUL_Guard s(&m_oSegLock);
    if (path) *path = m_info.openPath;
    if (m_info.curRecSegmentPos < 1) {
        LOG_TRACE("<%s [%d] %s>,DelSessionRecordInfoEx, cur segNum=0, this no seg to del, cameraid=%s",
                  m_info.cameraid);
        return 0;
    }
    int marked = 0;
    // Neither the segment being written nor the one before it.
    for (int i = 0; i + 2 <= int(m_info.curRecSegmentPos); ++i) {
        SEGMENT_IDX_RECORD& seg = m_info.idx.segRec[i];
        if (seg.segStatus != SEG_STATUS_NORMAL || seg.segStartTime > seg.segEndTime) continue;
        if (beginTime <= seg.segStartTime && seg.segEndTime <= endTime) {
            seg.segStatus = SEG_STATUS_EXCLUDED;
            ++marked;
            LOG_TRACE("<%s [%d] %s>,DelSessionRecordInfoEx,cid=%s seg i=%d invalid, starTime=%lld, endTime=%lld",
                      m_info.cameraid, i, (ll)seg.segStartTime, (ll)seg.segEndTime);
        }
    }
    return marked ? 1 : 0;
}
