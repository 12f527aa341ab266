// The write path both session kinds share: the common steps of a frame, the I-frame hand-over,
// segment and file switches, and the exclusion of finished segments. What the kinds do apart
// (their clocks, their switch rules, their words) comes through the hooks of CWriteSessionBase.
#include "catalogue/DravoRuntimeHelper.h"
#include "platform/zullog.h"
#include "record/WriteSessionBase.h"

typedef long long ll;

// ---- frames ---------------------------------------------------------------------------------

int CWriteSessionBase::WriteFrame(const FRAME_IN& f, int64_t t) {
    m_iCurDataType = f.dataType;
    if (!m_bInited) {
        if (Extended())
            LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p cameraid=%s has not Init!", (void*)this,
                      m_info.cameraid);
        return -1;
    }
    if (!m_bOpened) {
        if (Extended())
            LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p cameraid=%s has not Open!", (void*)this,
                      m_info.cameraid);
        return DRAVO_E_RECID_NOT_OPEN;
    }
    // A file whose writes failed, or no file at all: move on to a new one first.
    if (MoveOffFailedFile() != 1 || (!m_info.writeWrapHandle && ReOpenNewFile() != 1)) {
        SESSION_LOG(ZUL_LOG_ERROR,
                    "<%s [%d] %s>,WriteMediaData Fail, writeSession obj=%p cameraid=%s ReOpenNewFile Fail!",
                    "<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p cameraid=%s ReOpenNewFile fail!",
                    (void*)this, m_info.cameraid);
        return 0;
    }

    if (f.dataType == DRAVO_FILE_HEADER_DATA) {
        if (!f.data || f.dataLen < REC_STREAM_HEADER_MIN || f.dataLen > REC_STREAM_HEADER_MAX) {
            LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, %s obj=%p cameraid=%s header length %u refused", KindName(),
                      (void*)this, m_info.cameraid, f.dataLen);
            return -15;
        }
        // The current file keeps its header; the next file starts with this one.
        StoreHeader(f.data, f.dataLen);
        return 1;
    }
    if (f.dataType != DRAVO_IFRAME_DATA && f.dataType != DRAVO_OTHER_FRAME_DATA &&
        f.dataType != DRAVO_FORCE_IFRAME_DATA) {
        SESSION_LOG(ZUL_LOG_ERROR,
                    "<%s [%d] %s>,WriteMediaData Fail, writeSession obj=%p cameraid=%s iDataType=%d, datatype Error "
                    "not allow fail!",
                    "<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p cameraid=%s iDataType=%d,iDataType Error "
                    "not allow error.",
                    (void*)this, m_info.cameraid, f.dataType);
        return -24;
    }

    if (m_bArmSegTimes) {
        CurSeg().segStartTime = t;
        if (!NewSegmentEndsOpen()) CurSeg().segEndTime = t;
        if (Extended())
            LOG_DEBUG("<%s [%d] %s>,WriteMedieData WriteSessionEx obj=%p cameraid=%s First RecType=%d", (void*)this,
                      m_info.cameraid, int(f.recType));
    }
    if (m_bArmRecType) {
        m_info.curRecType = f.recType;
        SetSegmentRecType(CurSeg(), f.recType);
    }
    if (m_bArmFileStart) {
        m_info.idx.fileRec.fileStartTime = uint32_t(t);
        m_info.idx.fileRec.dataSessionType = m_info.idx.fileRec.sessionType;
    }
    m_info.idx.fileRec.segRecNums = uint16_t(m_info.curRecSegmentPos + 1);

    if (f.dataType == DRAVO_OTHER_FRAME_DATA) {
        if (WriteVideoData(f.data, f.dataLen, f.recType, t, f.intellType, nullptr) != 1) {
            if (m_bNoRoom) return 0;
            SESSION_LOG(ZUL_LOG_ERROR,
                        "<%s [%d] %s>,WriteMediaData Fail, writeSession obj=%p cameraid=%s WriteVideoData 1111 "
                        "OTHER_FRAME_DATA streamtype=2 fail!",
                        "<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p cameraid=%s WriteVideoData 1111 "
                        "DRAVO_OTHER_FRAME_DATA streamtype=2 fail!",
                        (void*)this, m_info.cameraid);
            return -27;
        }
    } else {
        const int r = WriteKeyFrame(f, t);
        if (r != 1) return r;
    }
    AfterFrame(f, t);
    m_bArmSegTimes = false;
    m_bArmFileStart = false;
    m_bArmRecType = false;
    return 1;
}

void CWriteSessionBase::NoteKeyFrame(const uint8_t* data, uint32_t len, bool forced) {
    if (forced) {
        m_bForce = true;
        return;
    }
    if (m_bForce || !m_bSeenFirstIFrame)
        CacheIFrame(data, len);
    else
        ClearIFrameCache();
    m_bSeenFirstIFrame = true;
}

int CWriteSessionBase::WriteForcedCopy(uint16_t uRecType, int64_t t) {
    const int f = WriteForceIFrameData(uRecType, t);
    if (f != 1) {
        LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, writeSession obj=%p cameraid=%s IFrame_Data, WriteForceData "
                  "return false!",
                  (void*)this, m_info.cameraid);
        return f;
    }
    m_iCurDataType = DRAVO_FORCE_IFRAME_DATA;
    return 1;
}

int CWriteSessionBase::HandKeyFrame(const uint8_t* data, uint32_t len, uint16_t uRecType, int64_t t, bool forced) {
    IFRAME_MSG_BODY entry = MakeIFrameEntry(len, t, 0, 0, forced ? IFRAME_KIND_FORCED : IFRAME_KIND_NORMAL);
    if (WriteVideoData(data, len, uRecType, t, 0, &entry) != 1) {
        if (m_bNoRoom) return 0;
        SESSION_LOG(ZUL_LOG_ERROR,
                    "<%s [%d] %s>,WriteMediaData Fail, writeSession obj=%p cameraid=%s Fail, WriteVideoData 222 "
                    "IFrame_Data Stream fail!",
                    "<%s [%d] %s>,WriteMediaData Fail, WriteSessionEx obj=%p cameraid=%s WriteVideoData 2222 "
                    "IFrame_Data Stream fail!",
                    (void*)this, m_info.cameraid);
        return -26;
    }
    return 1;
}

// ---- segments and files ---------------------------------------------------------------------

int CWriteSessionBase::SwithRecSegment(int64_t t) {
    if (!m_bInited || !m_bOpened) return 0;
    if (Extended())
        LOG_TRACE("<%s [%d] %s>,SwithRecSegment WriteSessionEx obj=%p camerid=%s Begin CurSegmentPos=%d", (void*)this,
                  m_info.cameraid, int(m_info.curRecSegmentPos));
    else
        LOG_TRACE("<%s [%d] %s>,SwithRecSegment cameraid(%s) SwithRecSegment CurSegmentPos %d", m_info.cameraid,
                  int(m_info.curRecSegmentPos));
    // The last segment of a file cannot be followed by another in the same file.
    if (m_info.curRecSegmentPos >= REC_LAST_SEGMENT_POS) return SwithRecFile(t);
    if (m_bSegmentClosed)
        m_bSegmentClosed = false;
    else
        EndSegmentAt(t);
    const int prev = m_info.curRecSegmentPos;
    {
        ZUL_Guard s(&m_oSegLock);
        m_info.curRecSegmentPos++;
        OpenSegmentRecord(m_info.curRecSegmentPos, t);
        // Its end comes with the frame that follows.
        if (NewSegmentEndsOpen()) CurSeg().segEndTime = 0;
        m_info.idx.fileRec.segRecNums = uint16_t(m_info.curRecSegmentPos + 1);
    }
    m_bArmFirstIFrame = true;
    if (Extended())
        LOG_TRACE("<%s [%d] %s>,SwithRecSegment Success WriteSessionEx obj=%p cameraid=%s End SwithRecSegment now "
                  "CurSegmentPos=%d",
                  (void*)this, m_info.cameraid, int(m_info.curRecSegmentPos));
    else
        LOG_TRACE("<%s [%d] %s>,SwithRecSegment Success,writeSession obj=%p cameraid=%s End PreSegmentPos=%d "
                  "CurSegmentPos=%d",
                  (void*)this, m_info.cameraid, prev, int(m_info.curRecSegmentPos));
    return 1;
}

void CWriteSessionBase::EndSegmentAt(int64_t t) {
    {
        ZUL_Guard s(&m_oSegLock);
        CurSeg().segEndTime = t;
        m_info.idx.fileRec.fileEndTime = uint32_t(t);
    }
    // The writer queues what it holds; the finished segment reaches the index once it is on disk.
    if (m_info.writeWrapHandle) {
        SyncIndex();
        m_pWriteWrap->FlushDataBuffer(m_info.writeWrapHandle, 1);
    }
}

int CWriteSessionBase::SwithRecFile(int64_t t) {
    if (Extended())
        LOG_DEBUG("<%s [%d] %s>,SwithRecFile WriteSessionEx obj=%p cameraid=%s Begin SwitchRecFile", (void*)this,
                  m_info.cameraid);
    else
        LOG_TRACE("<%s [%d] %s>,Begin SwithRecFile, writeSession obj=%p cameraid=%s tNowTime=%lld, "
                  "m_writeSessionInfo.curRecSegmentPos=%d.",
                  (void*)this, m_info.cameraid, (ll)t, int(m_info.curRecSegmentPos));
    if (!m_bInited || !m_bOpened) return 0;
    const uint64_t t0 = ZUL_GetTimeTick();
    const uint32_t lastEnd = EndFileForSwitch(t);
    if (m_info.writeWrapHandle) LeaveFile();
    if (Extended())
        LOG_DEBUG("<%s [%d] %s>,SwithRecFile WriteSessionEx obj=%p cameraid=%s WriteClose Cost times=%d ms",
                  (void*)this, m_info.cameraid, int(ZUL_GetTimeTick() - t0));
    m_info.openTime = ZUL_Time();

    if (!GetRecFile()) {
        SESSION_LOG(ZUL_LOG_ERROR,
                    "<%s [%d] %s>,SwithRecFile Fail, writeSession obj=%p cameraid=%s Fail, GetRecFile return false!",
                    "<%s [%d] %s>,SwithRecFile Fail, WriteSessionEx obj=%p cameraid=%s GetRecFile return 222 false!",
                    (void*)this, m_info.cameraid);
        return 0;
    }
    SetSegmentRecType(m_info.idx.segRec[0], m_info.curRecType);
    if (CompareSectorSize() != 1) {
        ReleaseRecFile();
        SESSION_LOG(ZUL_LOG_ERROR,
                    "<%s [%d] %s>,SwithRecFile Fail, writeSession obj=%p cameraid=%s Fail, new buffer "
                    "curSectorsSize=%d return NULL ZUL_GetSystemLastError=%u!",
                    "<%s [%d] %s>,SwithRecFile Fail, WriteSessionEx obj=%p cameraid=%s new char "
                    "m_WriteSessionInfo.curSectorsSize=%d return NULL, ZUL_GetSystemLastError=%u.",
                    (void*)this, m_info.cameraid, m_info.curSectorsSize, ZUL_GetSystemLastError());
        return 0;
    }
    PrepareTailsForNewFile();
    const uint64_t t1 = ZUL_GetTimeTick();
    if (!OpenInWriter(true)) {
        SESSION_LOG(ZUL_LOG_ERROR,
                    "<%s [%d] %s>,SwithRecFile Fail, writeSession obj=%p cameraid=%s SwithRecFile Fail, "
                    "m_pWriteWrap->WriteOpen return NULL, writeWrapHandle is NULL!",
                    "<%s [%d] %s>,SwithRecFile Fail, WriteSessionEx obj=%p cameraid=%s m_pWriteWrap->WriteOpen "
                    "return NULL, writeWrapHandle is NULL!",
                    (void*)this, m_info.cameraid);
        ReleaseRecFile();
        return 0;
    }
    if (!Extended())
        LOG_DEBUG("<%s [%d] %s>,SwithRecFile, writeSession obj=%p cameraid=%s WriteOpen Cost Times=%d ms",
                  (void*)this, m_info.cameraid, int(ZUL_GetTimeTick() - t1));

    const uint32_t start = NewFileStart(t, lastEnd);
    m_info.idx.fileRec.fileStartTime = start;
    m_info.idx.segRec[0].segStartTime = int64_t(start);
    StampCameraIdInRecord();
    m_bArmFirstIFrame = true;
    m_bNearFull = false;
    OnFileSwitched();
    if (Extended())
        LOG_DEBUG("<%s [%d] %s>,SwitchRecFile Success, WriteSessionEx obj=%p cameraid=%s Cost times=%d ms",
                  (void*)this, m_info.cameraid, int(ZUL_GetTimeTick() - t0));
    else
        LOG_TRACE("<%s [%d] %s>,SwithRecFile Success, writeSession obj=%p cameraid=%s Cost times=%u ms", (void*)this,
                  m_info.cameraid, unsigned(ZUL_GetTimeTick() - t0));
    return 1;
}

// ---- deletion -------------------------------------------------------------------------------

