#include "record/WriteSession.h"

#include <cstring>

#include "catalogue/DravoRuntimeHelper.h"
#include "platform/zullog.h"
#include "record/ValidFilesManagement.h"
#include "record/ps_stream.h"

typedef long long ll;

namespace {
// A file switch within this many seconds of the last write continues the old file's time line.
constexpr int64_t CONTINUITY_GAP_SECONDS = 5;
}  // namespace

// ---- frames ---------------------------------------------------------------------------------

int CWriteSession::WriteMediaData(const uint8_t* pBuf, uint32_t uBufLen, int iDataType, uint16_t uRecType,
                                  const PIC_WRITE_PARAM* pPicInfo, PIC_LOCATION* retUrl, uint32_t uIntellType) {
    const bool picture = pPicInfo && retUrl;
    // A picture is stored as one record: its head, the picture and the addition.
    const uint32_t length = picture ? PictureRecordLength(*pPicInfo) : uBufLen;
    if (picture && length == 0) return -26;
    if (!picture && !pBuf && uBufLen) {
        LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, writeSession obj=%p pBuf=NULL uBufLen=%u", (void*)this, uBufLen);
        return 0;
    }
    CMutexLock g(m_oSessionLock);
    if (!CheckWriteBuffer(iDataType, length, uIntellType)) return 0;
    const int64_t now = ZUL_Time();
    m_iCurDataType = iDataType;
    if (!m_bInited) return -1;
    if (!m_bOpened) return DRAVO_E_RECID_NOT_OPEN;

    if (MoveOffFailedFile() != 1 || (!m_info.writeWrapHandle && ReOpenNewFile() != 1)) {
        LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, writeSession obj=%p cameraid=%s ReOpenNewFile Fail!", (void*)this,
                  m_info.cameraid);
        return 0;
    }

    if (iDataType == DRAVO_FILE_HEADER_DATA) {
        if (!pBuf || uBufLen < REC_STREAM_HEADER_MIN || uBufLen > REC_STREAM_HEADER_MAX) {
            LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, writeSession obj=%p cameraid=%s header length %u refused",
                      (void*)this, m_info.cameraid, uBufLen);
            return -15;
        }
        // The current file keeps its header; the next file starts with this one.
        StoreHeader(pBuf, uBufLen);
        return 1;
    }
    if (iDataType != DRAVO_IFRAME_DATA && iDataType != DRAVO_OTHER_FRAME_DATA && iDataType != DRAVO_FORCE_IFRAME_DATA) {
        LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, writeSession obj=%p cameraid=%s iDataType=%d, datatype Error not "
                  "allow fail!",
                  (void*)this, m_info.cameraid, iDataType);
        return -24;
    }

    if (m_bArmSegTimes) CurSeg().segStartTime = CurSeg().segEndTime = now;
    if (m_bArmRecType) {
        m_info.curRecType = uRecType;
        SetSegmentRecType(CurSeg(), uRecType);
    }
    if (m_bArmFileStart) {
        m_info.idx.fileRec.fileStartTime = uint32_t(now);
        m_info.idx.fileRec.dataSessionType = m_info.idx.fileRec.sessionType;
    }
    m_info.idx.fileRec.segRecNums = uint16_t(m_info.curRecSegmentPos + 1);

    int r;
    if (iDataType == DRAVO_OTHER_FRAME_DATA) {
        if (WriteVideoData(pBuf, uBufLen, uRecType, now, uIntellType, nullptr) != 1) {
            if (m_bNoRoom) return 0;
            LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, writeSession obj=%p cameraid=%s WriteVideoData 1111 "
                      "OTHER_FRAME_DATA streamtype=2 fail!",
                      (void*)this, m_info.cameraid);
            return -27;
        }
        r = 1;
    } else {
        if (picture) {
            // A picture is no video frame: nothing to cache for re-writing.
        } else if (iDataType == DRAVO_IFRAME_DATA) {
            if (m_bForce || !m_bSeenFirstIFrame)
                CacheIFrame(pBuf, uBufLen);
            else
                ClearIFrameCache();
            m_bSeenFirstIFrame = true;
        } else {
            m_bForce = true;
        }
        r = IFramePath(pBuf, length, iDataType, uRecType, now, picture ? pPicInfo : nullptr, picture ? retUrl : nullptr);
        if (r != 1) return r;
    }

    ReadPsTimestamps(pBuf, uBufLen);
    m_bArmSegTimes = false;
    m_bArmFileStart = false;
    m_bArmRecType = false;
    m_bJustSwitched = false;
    return 1;
}

int CWriteSession::IFramePath(const uint8_t* pBuf, uint32_t length, int iDataType, uint16_t uRecType, int64_t now,
                              const PIC_WRITE_PARAM* pPicInfo, PIC_LOCATION* retUrl) {
    const bool forced = iDataType == DRAVO_FORCE_IFRAME_DATA;
    bool recheck = false;
    // A forced frame that opens a segment is preceded by a copy: room for two entries then.
    const bool segmentAhead = m_bPendingRecTypeSwitch && uRecType != m_info.curRecType;
    const uint32_t entries = forced && segmentAhead ? 2 : 1;
    const bool fileSwitch = m_bNearFull || !IFrameTableFits(entries) || !VideoFits(length);
    if (forced && (fileSwitch || (segmentAhead && !m_bJustSwitched)) && !CanTakeForcedPair(length)) return 0;
    if (fileSwitch) {
        const uint64_t t0 = ZUL_GetTimeTick();
        // The new file's first segment carries the type of the frame that opens it.
        m_info.curRecType = uRecType;
        if (!SwithRecFile(now)) {
            LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, writeSession obj=%p cameraid=%s IFrame_Data, SwithRecFile "
                      "return false!",
                      (void*)this, m_info.cameraid);
            return 0;
        }
        m_info.idx.fileRec.segRecNums = 1;
        m_bJustSwitched = true;
        if (forced) {
            const int f = WriteForcedCopy(uRecType, now);
            if (f != 1) return f;
            recheck = true;
        }
        LOG_DEBUG("<%s [%d] %s>,WriteMediaData writeSession obj=%p cameraid=%s IFrame_Data after SwithRecFile time=%u ms",
                  (void*)this, m_info.cameraid, unsigned(ZUL_GetTimeTick() - t0));
    }
    if (m_bPendingRecTypeSwitch) {
        m_bPendingRecTypeSwitch = false;
        if (!m_bJustSwitched && uRecType != m_info.curRecType) {
            m_info.curRecType = uRecType;
            if (!SwithRecSegment(now)) {
                LOG_ERROR("<%s [%d] %s>,SwithRecSegment Fail,CID:%s, FilePath:%s.", m_info.cameraid,
                          m_info.openPath.c_str());
                return 0;
            }
            if (forced) {
                const int f = WriteForcedCopy(uRecType, now);
                if (f != 1) return f;
                recheck = true;
            }
        }
    }
    if (recheck && !CheckWriteBuffer(iDataType, length, 0)) return 0;

    if (pPicInfo) return WritePicture(*pPicInfo, length, uRecType, now, retUrl);
    // The entry goes with the frame's bytes and names the frame where it lands, in a new file
    // when the write switched files.
    IFRAME_MSG_BODY entry = MakeIFrameEntry(length, now, 0, 0, forced ? IFRAME_KIND_FORCED : IFRAME_KIND_NORMAL);
    if (WriteVideoData(pBuf, length, uRecType, now, 0, &entry) != 1) {
        if (m_bNoRoom) return 0;
        LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, writeSession obj=%p cameraid=%s Fail, WriteVideoData 222 "
                  "IFrame_Data Stream fail!",
                  (void*)this, m_info.cameraid);
        return -26;
    }
    return 1;
}

int CWriteSession::WriteForcedCopy(uint16_t uRecType, int64_t now) {
    const int f = WriteForceIFrameData(uRecType, now);
    if (f != 1) {
        LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, writeSession obj=%p cameraid=%s IFrame_Data, WriteForceData "
                  "return false!",
                  (void*)this, m_info.cameraid);
        return f;
    }
    m_iCurDataType = DRAVO_FORCE_IFRAME_DATA;
    return 1;
}

int CWriteSession::WriteVideoData(const uint8_t* data, uint32_t length, uint16_t uRecType, int64_t now,
                                  uint32_t uIntellType, IFRAME_MSG_BODY* entry) {
    m_bNoRoom = false;
    if (!m_bInited) {
        LOG_ERROR("<%s [%d] %s>,WriteVideoData Fail, writeSession obj=%p cameraid=%s WriteVideoData Fail, has not Init!",
                  (void*)this, m_info.cameraid);
        return 0;
    }
    if (!m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,WriteVideoData Fail, writeSession obj=%p cameraid=%s WriteVideoData Fail, has not Open!",
                  (void*)this, m_info.cameraid);
        return 0;
    }

    const bool smart = uIntellType == REC_SMART_TYPE_KEPT;
    const uint64_t need = uint64_t(length) * (smart ? 2 : 1);
    if (!VideoFits(need) ||
        m_info.curRecSegmentPos >= REC_LAST_SEGMENT_POS ||
        m_info.idx.fileRec.intellCount >= REC_MAX_INTELL_ENTRIES) {
        LOG_DEBUG(
            "<%s [%d] %s>,WriteVideoData writesession obj=%p cameraid=%s m_writeSessionInfo.iDataPos[VIDEO_DATA]=(%d)+ "
            "uBufLen=(%d)> m_writeSessionInfo.iDataPos[SOURCE_DATA]=(%d), Or "
            "m_writeSessionInfo.curRecSegmentPos(%d) >= 255, Or intellCount(%d) >= %d, Will SwithRecFile.",
            (void*)this, m_info.cameraid, int(m_info.iDataPos[VIDEO_DATA]), int(length),
            int(m_info.iDataPos[SOURCE_DATA]), int(m_info.curRecSegmentPos), int(m_info.idx.fileRec.intellCount),
            int(REC_MAX_INTELL_ENTRIES));
        if (uRecType != m_info.curRecType) m_info.curRecType = uRecType;
        if (!SwithRecFile(now)) {
            LOG_ERROR("<%s [%d] %s>,WriteVideoData Fail, writeSession=%p cameraid=%s, SwithRecFile 2222 return false!",
                      (void*)this, m_info.cameraid);
            return 0;
        }
        m_info.idx.fileRec.segRecNums = 1;
        m_bJustSwitched = true;
        if (!VideoFits(need)) {
            // Larger than a whole file: it would run into the tables.
            LOG_ERROR("<%s [%d] %s>,WriteVideoData Fail, writeSession obj=%p cameraid=%s frame of %u bytes does not "
                      "fit in a record file",
                      (void*)this, m_info.cameraid, length);
            return 0;
        }
    }

    // All of the frame or none of it: a refusal leaves the session as it was.
    if (!HandFrame(data, length, now, entry, smart ? uint16_t(REC_SMART_TYPE_KEPT) : 0)) {
        LOG_ERROR("<%s [%d] %s>,WriteVideoData Fail, left data writeSession obj=%p cameraid=%s leftBufLen=%u "
                  "nBytesTranfered=%u WriteData return false 4444!",
                  (void*)this, m_info.cameraid, length, 0u);
        return 0;
    }
    if (uint64_t(m_info.iDataPos[VIDEO_DATA]) + REC_NEAR_FULL_MARGIN > m_info.iDataPos[SOURCE_DATA]) m_bNearFull = true;
    if (uRecType != m_info.curRecType && !m_bJustSwitched) {
        LOG_TRACE("<%s [%d] %s>,WriteSession obj=%p CID=%s, WriteVideoData from curRecType=%d change to uRecType=%d "
                  "tNowTime=%lld, recordType changes will SwithRecSegment, m_writeSessionInfo.curRecSegmentPos=%d",
                  (void*)this, m_info.cameraid, int(m_info.curRecType), int(uRecType), (ll)now,
                  int(m_info.curRecSegmentPos));
        m_bPendingRecTypeSwitch = true;
    }
    m_bJustSwitched = false;
    return 1;
}

// ---- segments and files ---------------------------------------------------------------------

int CWriteSession::SwithRecSegment(int64_t now) {
    if (!m_bInited || !m_bOpened) return 0;
    LOG_TRACE("<%s [%d] %s>,SwithRecSegment cameraid(%s) SwithRecSegment CurSegmentPos %d", m_info.cameraid,
              int(m_info.curRecSegmentPos));
    // The last segment of a file cannot be followed by another in the same file.
    if (m_info.curRecSegmentPos >= REC_LAST_SEGMENT_POS) return SwithRecFile(now);
    {
        ZUL_Guard s(&m_oSegLock);
        CurSeg().segEndTime = now;
        m_info.idx.fileRec.fileEndTime = uint32_t(now);
    }
    // The writer queues what it holds; the finished segment reaches the index once it is on disk.
    if (m_info.writeWrapHandle) {
        SyncIndex();
        m_pWriteWrap->FlushDataBuffer(m_info.writeWrapHandle, 1);
    }
    const int prev = m_info.curRecSegmentPos;
    {
        ZUL_Guard s(&m_oSegLock);
        m_info.curRecSegmentPos++;
        OpenSegmentRecord(m_info.curRecSegmentPos, now);
        m_info.idx.fileRec.segRecNums = uint16_t(m_info.curRecSegmentPos + 1);
    }
    m_bArmFirstIFrame = true;
    LOG_TRACE("<%s [%d] %s>,SwithRecSegment Success,writeSession obj=%p cameraid=%s End PreSegmentPos=%d CurSegmentPos=%d",
              (void*)this, m_info.cameraid, prev, int(m_info.curRecSegmentPos));
    return 1;
}

int CWriteSession::SwithRecFile(int64_t now) {
    LOG_TRACE("<%s [%d] %s>,Begin SwithRecFile, writeSession obj=%p cameraid=%s tNowTime=%lld, "
              "m_writeSessionInfo.curRecSegmentPos=%d.",
              (void*)this, m_info.cameraid, (ll)now, int(m_info.curRecSegmentPos));
    if (!m_bInited || !m_bOpened) return 0;
    const uint64_t t0 = ZUL_GetTimeTick();
    const uint32_t lastEnd = uint32_t(CurSeg().segEndTime);
    if (m_info.idx.fileRec.segRecNums > 0) m_info.idx.fileRec.fileEndTime = lastEnd;
    if (m_info.writeWrapHandle) {
        LeaveFile();
    }
    m_info.openTime = now;

    if (!GetRecFile()) {
        LOG_ERROR("<%s [%d] %s>,SwithRecFile Fail, writeSession obj=%p cameraid=%s Fail, GetRecFile return false!",
                  (void*)this, m_info.cameraid);
        return 0;
    }
    SetSegmentRecType(m_info.idx.segRec[0], m_info.curRecType);
    if (CompareSectorSize() != 1) {
        ReleaseRecFile();
        LOG_ERROR("<%s [%d] %s>,SwithRecFile Fail, writeSession obj=%p cameraid=%s Fail, new buffer curSectorsSize=%d "
                  "return NULL ZUL_GetSystemLastError=%u!",
                  (void*)this, m_info.cameraid, m_info.curSectorsSize, ZUL_GetSystemLastError());
        return 0;
    }
    PrepareTailsForNewFile();
    const uint64_t t1 = ZUL_GetTimeTick();
    if (!OpenInWriter(true)) {
        LOG_ERROR("<%s [%d] %s>,SwithRecFile Fail, writeSession obj=%p cameraid=%s SwithRecFile Fail, "
                  "m_pWriteWrap->WriteOpen return NULL, writeWrapHandle is NULL!",
                  (void*)this, m_info.cameraid);
        ReleaseRecFile();
        return 0;
    }
    LOG_DEBUG("<%s [%d] %s>,SwithRecFile, writeSession obj=%p cameraid=%s WriteOpen Cost Times=%d ms", (void*)this,
              m_info.cameraid, int(ZUL_GetTimeTick() - t1));

    const int64_t gap = now - int64_t(lastEnd);
    uint32_t start;
    if (gap < 0 || gap > CONTINUITY_GAP_SECONDS) {
        LOG_DEBUG("<%s [%d] %s>,Buffer Not Enough Switch, m_bNoDatabuffer=%d, m_tPreNoBufferTime=%lld, tNowTime = "
                  "%lld, tmp_last_endtime == %lld",
                  0, 0LL, (ll)now, (ll)lastEnd);
        start = uint32_t(now);
    } else {
        LOG_DEBUG("<%s [%d] %s>,Normal Switch, m_bNoDatabuffer=%d, m_tPreNoBufferTime=%lld, tNowTime = %lld, "
                  "tmp_last_endtime == %lld",
                  0, 0LL, (ll)now, (ll)lastEnd);
        start = lastEnd;
    }
    m_info.idx.fileRec.fileStartTime = start;
    m_info.idx.segRec[0].segStartTime = int64_t(start);
    StampCameraIdInRecord();
    m_bArmFirstIFrame = true;
    m_bNearFull = false;
    m_bPendingRecTypeSwitch = false;
    m_bJustSwitched = false;
    LOG_TRACE("<%s [%d] %s>,SwithRecFile Success, writeSession obj=%p cameraid=%s Cost times=%u ms", (void*)this,
              m_info.cameraid, unsigned(ZUL_GetTimeTick() - t0));
    return 1;
}

void CWriteSession::OnClosed() { m_bJustSwitched = false; }

// ---- stream timing --------------------------------------------------------------------------

void CWriteSession::ReadPsTimestamps(const uint8_t* frame, uint32_t len) {
    ps_read_timestamps(frame, len, &m_uStuffingWord, &m_uPts);
}

void CWriteSession::PatchPsTimestamps(uint8_t* frame, uint32_t len, int mode) {
    if (mode == 0)
        ReadPsTimestamps(frame, len);
    else
        ps_write_timestamps(frame, len, m_uStuffingWord, m_uPts);
}

void CWriteSession::PrepareCachedCopy(uint8_t* frame, uint32_t len) {
    // The copy continues the stream's timing: the stuffing word and PTS of the last frame.
    PatchPsTimestamps(frame, len, 1);
}

uint16_t CWriteSession::LastStuffingWord() {
    CMutexLock g(m_oSessionLock);
    return m_uStuffingWord;
}

uint64_t CWriteSession::LastPts() {
    CMutexLock g(m_oSessionLock);
    return m_uPts;
}

// ---- index, errors, deletion ----------------------------------------------------------------

int CWriteSession::CheckFileAndReOpenNewFile(const char* fileName) {
    CMutexLock g(m_oSessionLock);
    LOG_DEBUG("<%s [%d] %s>,CheckFileAndReOpenNewFile writeSession obj=%p cameraid=%s "
              "m_writeSessionInfo.curUseFile=%s, szFileName=%s",
              (void*)this, m_info.cameraid, m_info.openPath.c_str(), fileName ? fileName : "");
    if (!fileName || m_info.openPath != fileName) return 0;
    return ReOpenNewFile();
}

int CWriteSession::DelSessionRecordInfo(int64_t beginTime, int64_t endTime, std::string* path) {
    CMutexLock g(m_oSessionLock);
    ZUL_Guard s(&m_oSegLock);
    if (path) *path = m_info.openPath;
    if (m_info.curRecSegmentPos < 1) {
        LOG_TRACE("<%s [%d] %s>,DelSessionRecordInfo, cur segNum=0, this no seg to del, cameraid=%s", m_info.cameraid);
        return 0;
    }
    int marked = 0;
    for (int i = 0; i < int(m_info.curRecSegmentPos); ++i) {
        SEGMENT_IDX_RECORD& seg = m_info.idx.segRec[i];
        if (seg.segStatus != SEG_STATUS_NORMAL || seg.segStartTime > seg.segEndTime) continue;
        if (beginTime <= seg.segStartTime && seg.segEndTime <= endTime) {
            seg.segStatus = SEG_STATUS_EXCLUDED;
            ++marked;
            LOG_TRACE("<%s [%d] %s>,DelSessionRecordInfo,cid=%s seg i=%d invalid, starTime=%lld, endTime=%lld",
                      m_info.cameraid, i, (ll)seg.segStartTime, (ll)seg.segEndTime);
        }
    }
    return marked ? 1 : 0;
}
