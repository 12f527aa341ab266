#include "record/WriteSession.h"

#include <cstring>

#include "catalogue/DravoRuntimeHelper.h"
#include "platform/zullog.h"
#include "record/ValidFilesManagement.h"
#include "record/ps_stream.h"

// The log formats use %lld, while int64_t may be long on some platforms, so those arguments are
// cast to this type.
typedef long long ll;

namespace {
// A file switch within this many seconds of the last write continues the old file's time line.
constexpr int64_t CONTINUITY_GAP_SECONDS = 5;
}  // namespace

// ---- frames ---------------------------------------------------------------------------------

int CWriteSession::WriteMediaData(const uint8_t* pBuf, uint32_t uBufLen, int iDataType, uint16_t uRecType,
                                  const PIC_WRITE_PARAM* pPicInfo, PIC_LOCATION* retUrl, uint32_t uIntellType) {
    // Both pointers are needed for a picture; with only one of them the call is handled as a plain
    // frame and neither is passed on.
    const bool picture = pPicInfo && retUrl;
    // A picture is stored as one record: its head, the picture and the addition.
    const uint32_t length = picture ? PictureRecordLength(*pPicInfo) : uBufLen;
    // Length 0 marks a picture that cannot be stored; it gets its own code, apart from the 0 of
    // other failures, before the lock is taken.
    if (picture && length == 0) return -26;
    // A null buffer is refused only when it claims to hold bytes; null with length 0 goes on to
    // the checks below.
    if (!picture && !pBuf && uBufLen) {
        LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, writeSession obj=%p pBuf=NULL uBufLen=%u", (void*)this, uBufLen);
        return 0;
    }
    CMutexLock g(m_oSessionLock);
    // The room check uses the whole record length, which for a picture includes its head and
    // addition, not just uBufLen.
    if (!CheckWriteBuffer(iDataType, length, uIntellType)) return 0;
    const FRAME_IN f{pBuf,        uBufLen, length, iDataType, uRecType,
                     uIntellType, picture ? pPicInfo : nullptr, picture ? retUrl : nullptr};
    return WriteFrame(f, ZUL_Time());
}

void CWriteSession::AfterFrame(const FRAME_IN& f, int64_t) {
    ReadPsTimestamps(f.data, f.dataLen);
    m_bJustSwitched = false;
}

// Settles where the frame goes before writing it: file switch first, then a pending segment
// switch, then the frame itself. A forced frame that opens a file or segment is preceded there by
// a copy, and any result of that copy other than 1 ends the call and is returned as it is.
int CWriteSession::WriteKeyFrame(const FRAME_IN& f, int64_t now) {
    const bool forced = f.dataType == DRAVO_FORCE_IFRAME_DATA;
    // A picture is no video frame: nothing to cache for re-writing.
    if (!f.pic) NoteKeyFrame(f.data, f.dataLen, forced);
    const uint32_t length = f.length;
    const uint16_t uRecType = f.recType;
    bool recheck = false;
    // A forced frame that opens a segment is preceded by a copy: room for two entries then.
    const bool segmentAhead = m_bPendingRecTypeSwitch && uRecType != m_info.curRecType;
    const uint32_t entries = forced && segmentAhead ? 2 : 1;
    // Switching here, when the file is nearly full or either the table or the video region lacks
    // room, lets the new file begin at a key frame.
    const bool fileSwitch = m_bNearFull || !IFrameTableFits(entries) || !VideoFits(length);
    // Asked before any switch, so that a forced frame whose copy and own data cannot both be taken
    // is turned down with the file and segment unchanged.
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
        // The first segment counts as soon as the file is open; EndFileForSwitch stamps an end
        // time only when this count is above 0.
        m_info.idx.fileRec.segRecNums = 1;
        m_bJustSwitched = true;
        if (forced) {
            const int copied = WriteForcedCopy(uRecType, now);
            if (copied != 1) return copied;
            recheck = true;
        }
        LOG_DEBUG("<%s [%d] %s>,WriteMediaData writeSession obj=%p cameraid=%s IFrame_Data after SwithRecFile time=%u ms",
                  (void*)this, m_info.cameraid, unsigned(ZUL_GetTimeTick() - t0));
    }
    if (m_bPendingRecTypeSwitch) {
        // The request is dropped at this key frame even if the type has gone back. With current
        // type 1, a type 2 frame sets the flag; if the next key frame is type 1 again, no segment
        // is opened.
        m_bPendingRecTypeSwitch = false;
        if (!m_bJustSwitched && uRecType != m_info.curRecType) {
            m_info.curRecType = uRecType;
            if (!SwithRecSegment(now)) {
                LOG_ERROR("<%s [%d] %s>,SwithRecSegment Fail,CID:%s, FilePath:%s.", m_info.cameraid,
                          m_info.openPath.c_str());
                return 0;
            }
            if (forced) {
                const int copied = WriteForcedCopy(uRecType, now);
                if (copied != 1) return copied;
                recheck = true;
            }
        }
    }
    // The copy has been handed over since the first check and may have used up buffer room, so the
    // frame itself is checked again.
    if (recheck && !CheckWriteBuffer(f.dataType, length, 0)) return 0;

    if (f.pic) return WritePicture(*f.pic, length, uRecType, now, f.url);
    return HandKeyFrame(f.data, length, uRecType, now, forced);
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
        // The last segment, opened by this very frame, holds nothing: it is not left in the old file.
        if (m_info.curRecSegmentPos >= REC_LAST_SEGMENT_POS) DropEmptyCurrentSegment();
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

uint32_t CWriteSession::EndFileForSwitch(int64_t) {
    // The file ends where its last segment ended.
    const uint32_t lastEnd = uint32_t(CurSeg().segEndTime);
    // With no segments counted there is no end to record, so fileEndTime keeps its value; lastEnd
    // is returned either way for NewFileStart to compare with.
    if (m_info.idx.fileRec.segRecNums > 0) m_info.idx.fileRec.fileEndTime = lastEnd;
    return lastEnd;
}

uint32_t CWriteSession::NewFileStart(int64_t now, uint32_t lastEnd) {
    const int64_t gap = now - int64_t(lastEnd);
    // With lastEnd 1000, a switch at 1005 starts the new file at 1000, leaving no hole between the
    // files, while one at 1006 starts it at 1006. A clock set back to 999 gives a gap of -1 and
    // also starts at the current time.
    if (gap < 0 || gap > CONTINUITY_GAP_SECONDS) {
        LOG_DEBUG("<%s [%d] %s>,Buffer Not Enough Switch, m_bNoDatabuffer=%d, m_tPreNoBufferTime=%lld, tNowTime = "
                  "%lld, tmp_last_endtime == %lld",
                  0, 0LL, (ll)now, (ll)lastEnd);
        return uint32_t(now);
    }
    LOG_DEBUG("<%s [%d] %s>,Normal Switch, m_bNoDatabuffer=%d, m_tPreNoBufferTime=%lld, tNowTime = %lld, "
              "tmp_last_endtime == %lld",
              0, 0LL, (ll)now, (ll)lastEnd);
    return lastEnd;
}

void CWriteSession::OnFileSwitched() {
    m_bPendingRecTypeSwitch = false;
    // WriteKeyFrame and WriteVideoData set this flag to true only after SwithRecFile has returned,
    // so clearing it here does not undo their mark.
    m_bJustSwitched = false;
}

void CWriteSession::OnClosed() { m_bJustSwitched = false; }

// ---- stream timing --------------------------------------------------------------------------

void CWriteSession::ReadPsTimestamps(const uint8_t* frame, uint32_t len) {
    ps_read_timestamps(frame, len, &m_uStuffingWord, &m_uPts);
}

void CWriteSession::PatchPsTimestamps(uint8_t* frame, uint32_t len, int mode) {
    // Only mode 0 reads; any other value writes the stored pair into the frame, which is then
    // modified in place.
    if (mode == 0)
        ReadPsTimestamps(frame, len);
    else
        ps_write_timestamps(frame, len, m_uStuffingWord, m_uPts);
}

void CWriteSession::PrepareCachedCopy(uint8_t* frame, uint32_t len) {
    // The copy continues the stream's timing: the stuffing word and PTS of the last frame.
    PatchPsTimestamps(frame, len, 1);
}

// Takes the lock itself, so the caller must not hold it. A frame may be written between this call
// and LastPts, so the two values can belong to different frames.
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
    // The name must match the open path exactly. Comparing and reopening under one lock keeps a
    // writer from changing files in between, which would close the wrong one.
    if (!fileName || m_info.openPath != fileName) return 0;
    return ReOpenNewFile();
}

int CWriteSession::DelSessionRecordInfo(int64_t beginTime, int64_t endTime, std::string* path) {
    return ExcludeFinishedSegments(beginTime, endTime, path);
}
