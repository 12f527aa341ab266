// Video read session: open, close and the segment query.
#include "read/MediaReadSessionEx.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/FileIdx.h"
#include "catalogue/storage_layout.h"
#include "platform/zullog.h"

typedef long long ll;
typedef unsigned long long ull;

namespace {

struct CopyDeleter {
    void operator()(FILEIDXTMPCOPY* p) const { free_file_idx_copy(p); }
};

// Retention test of an end time: dayQuote 0 keeps everything, a negative one nothing.
bool within_day_quote(int dayQuote, int64_t endTime, int64_t cutoff) {
    if (dayQuote == 0) return true;
    return dayQuote > 0 && endTime > cutoff;
}

}  // namespace

CMediaReadSessionEx::CMediaReadSessionEx() = default;

CMediaReadSessionEx::~CMediaReadSessionEx() {
    // Release normally ran; this only frees what a failed open left behind.
    FreeResult();
    CloseVideoFile();
    ResetIFrameState();
}

void CMediaReadSessionEx::SetRuntimeHelper(CDravoRuntimeHelper* pRuntimeHelper) {
    ZUL_Guard g(&m_oLock);
    m_pRuntimeHelper = pRuntimeHelper;
}

int CMediaReadSessionEx::Open(const std::string& cameraId, int64_t beginTime, int64_t endTime, int dayQuote,
                              const std::set<uint16_t>& recTypes) {
    ZUL_Guard g(&m_oLock);
    if (m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,Open Fail, this=%p cameraId=%s, has Opened already.", (void*)this, cameraId.c_str());
        return 0;
    }
    try {
        m_sCameraId = cameraId;
        m_setRecType = recTypes;
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,Open Fail, this=%p cameraId=%s, not enough memory.", (void*)this, cameraId.c_str());
        return 0;
    }
    m_tQueryBegin = beginTime;
    m_tQueryEnd = endTime;
    m_iDayQuote = dayQuote;
    m_bGetAllRecType = recTypes.count(0xFFFF) ? 1 : 0;
    m_bOpened = 1;
    LOG_TRACE(
        "<%s [%d] %s>,Open success, this=%p cameraId=%s, query beginTime=%lld, query endTime=%lld, "
        "m_bGetAllRecType=%d (if 1 means get all recType).",
        (void*)this, m_sCameraId.c_str(), (ll)m_tQueryBegin, (ll)m_tQueryEnd, (int)m_bGetAllRecType);
    return 1;
}

int CMediaReadSessionEx::Close() {
    ZUL_Guard g(&m_oLock);
    return CloseLocked();
}

int CMediaReadSessionEx::CloseLocked() {
    if (!m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,Close Fail this=%p Fail has not Open!", (void*)this);
        return 0;
    }
    CloseVideoFile();
    ResetIFrameState();
    FreeResult();
    m_bOpened = 0;
    return 1;
}

int CMediaReadSessionEx::Release() {
    ZUL_Guard g(&m_oLock);
    if (m_bOpened) CloseLocked();
    LOG_TRACE("<%s [%d] %s>,Release success this=%p cameraId=%s query beginTime=%lld, query endTime=%lld.", (void*)this,
              m_sCameraId.c_str(), (ll)m_tQueryBegin, (ll)m_tQueryEnd);
    return 1;
}

void CMediaReadSessionEx::FreeResult() {
    for (READ_SEGMENT& s : m_vSegments) delete s.rec;
    m_vSegments.clear();
    m_SegIDtoDetail.clear();
    m_lsFiles.clear();
    // Segment ids and I-frame lists name records of the old result: drop every reference to
    // them so that a new record at a reused address is not taken for an old one.
    m_uCurSegment = 0;
    m_uCurSkip = 0;
    m_bHeaderJustRead = 0;
    m_mSkip.clear();
    m_oVideoFile.Close();
    m_oVideoAhead.Close();  // bytes read ahead may be older than what the new result describes
    ClearIFrameList();
    // Segments of a new result may name entries written since the table was read.
    m_sTablePath.clear();
}

const CMediaReadSessionEx::READ_SEGMENT* CMediaReadSessionEx::FindSegment(uint64_t segId) const {
    auto it = m_SegIDtoDetail.find(segId);
    return it == m_SegIDtoDetail.end() ? nullptr : &m_vSegments[it->second];
}

ZUL_BOOL CMediaReadSessionEx::GetSegmentInfo(uint64_t segId, SEGMENT_DETAIL* pDetail) {
    ZUL_Guard g(&m_oLock);
    const READ_SEGMENT* seg = FindSegment(segId);
    if (!seg) {
        LOG_ERROR(
            "<%s [%d] %s>,GetSegmentInfo return false, this=%p, cameraid=%s, segID=%llu not exist in m_SegIDtoDetail "
            "Fail.",
            (void*)this, m_sCameraId.c_str(), (ull)segId);
        return 0;
    }
    if (!pDetail) {
        LOG_ERROR("<%s [%d] %s>,GetSegmentInfo return false, this=%p, cameraid=%s, segID=%llu pSegInfo is NULL.",
                  (void*)this, m_sCameraId.c_str(), (ull)segId);
        return 0;
    }
    *pDetail = seg->detail;
    return 1;
}

// ---- the segment query -------------------------------------------------------------------

int CMediaReadSessionEx::GetSegmentList(DRAVO_REC_SEGMENT** ppSegmentList, int64_t* pBeginTime, int64_t* pEndTime) {
    ZUL_Guard g(&m_oLock);
    if (!m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,GetSegmentList Fail, this=%p has not opened.", (void*)this);
        return 0;
    }
    FreeResult();
    if (!m_pRuntimeHelper) {
        LOG_ERROR("<%s [%d] %s>,GetSegmentList Fail, this=%p cameraid=%s has no catalogue.", (void*)this,
                  m_sCameraId.c_str());
        return 0;
    }
    const int64_t now = ZUL_Time();

    // File stage.
    for (const std::string& package : m_pRuntimeHelper->GetPackageList()) {
        if (!QueryPackage(package, now)) {
            LOG_ERROR("<%s [%d] %s>,GetSegmentList fail, this=%p cameraid=%s, Package=%s not enough memory.",
                      (void*)this, m_sCameraId.c_str(), package.c_str());
            FreeResult();
            return 0;
        }
    }

    // Segment stage.
    int total = 0;
    int64_t resultBegin = 0;
    int64_t resultEnd = 0;
    uint32_t parity = 0;
    for (size_t f = 0; f < m_lsFiles.size(); ++f) {
        const READ_FILE_ENTRY& file = m_lsFiles[f];
        int64_t fileBegin = 0, fileEnd = 0;
        int kept = 0;
        if (!QueryFile(file, now, parity, &fileBegin, &fileEnd, &kept)) {
            LOG_ERROR(
                "<%s [%d] %s>,GetSegmentList fail, this=%p cameraid=%s, GetOneFileSegmentQueryResult return 0 "
                "fileIdxInfo Package=%s FileId=%d Fail.",
                (void*)this, m_sCameraId.c_str(), file.packageDir.c_str(), (int)file.fileNo);
            FreeResult();
            return 0;
        }
        if (f == 0) resultBegin = kept ? fileBegin : 0;
        if (kept) {
            resultEnd = fileEnd;
            parity ^= 1u;
            total += kept;
        }
    }

    if (ppSegmentList) *ppSegmentList = m_vSegments.empty() ? nullptr : m_vSegments.front().rec;
    if (pBeginTime) *pBeginTime = resultBegin;
    if (pEndTime) *pEndTime = resultEnd;
    LOG_TRACE(
        "<%s [%d] %s>,GetSegmentList Success, this=%p cameraid=%s, query beginTime=%lld, query endTime=%lld, find "
        "total SegmentCount=%d at result startTime=%lld, result endTime=%lld.",
        (void*)this, m_sCameraId.c_str(), (ll)m_tQueryBegin, (ll)m_tQueryEnd, total, (ll)resultBegin, (ll)resultEnd);
    return total;
}

bool CMediaReadSessionEx::QueryPackage(const std::string& package, int64_t now) {
    const std::string disk = disk_of_package_path(package);
    if (m_pRuntimeHelper->checkDiskError(disk.c_str())) {
        LOG_DEBUG("<%s [%d] %s>,GetOnePackageQueryResult this=%p, cameraid=%s skip Package=%s, disk in error.",
                  (void*)this, m_sCameraId.c_str(), package.c_str());
        return true;
    }
    std::unique_ptr<FILEIDXTMPCOPY, CopyDeleter> copy(m_pRuntimeHelper->GetPackageIdxInfoCopy(package));
    if (!copy) {
        LOG_ERROR("<%s [%d] %s>,GetOnePackageQueryResult return 0 this=%p, cameraid=%s fail! fileIndexCopy is NULL!",
                  (void*)this, m_sCameraId.c_str());
        return true;
    }
    // The records array holds as many records as the loaded index; a header that claims more
    // is not trusted beyond that.
    uint32_t count = copy->header.avFiles;
    if (FILEIDX* idx = m_pRuntimeHelper->FindFileIdx(package)) count = std::min(count, idx->avFiles());
    const int64_t cutoff = now - int64_t(m_iDayQuote) * 86400;
    try {
        for (uint32_t j = 0; j < count; ++j) {
            const FILE_IDX_RECORD& r = copy->records[j];
            if (r.fileStatus == FILE_STATUS_UNUSED) continue;
            if (!read_record_camera_is(r, m_sCameraId)) continue;
            const int64_t fs = r.fileStartTime, fe = r.fileEndTime;
            if (!read_local_time_ok(fs) || !read_local_time_ok(fe)) continue;
            if (!within_day_quote(m_iDayQuote, fe, cutoff)) continue;
            // The file holds its last second too: a one-second segment there is decided below.
            if (!read_span_overlaps(fs, fe + 1, m_tQueryBegin, m_tQueryEnd)) continue;
            m_lsFiles.push_back(READ_FILE_ENTRY{package, r.fileNo, r.fileStartTime, r.fileEndTime, r.segRecNums});
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

bool CMediaReadSessionEx::QueryFile(const READ_FILE_ENTRY& file, int64_t now, uint32_t parity, int64_t* fileBegin,
                                    int64_t* fileEnd, int* kept) {
    *kept = 0;
    SEGMENT_IDX_RECORD segs[MAX_SEGMENTS_PER_FILE];
    if (!m_pRuntimeHelper->ReadOneRecFileSegIdx(file.packageDir, file.fileNo, file.segCount, segs)) {
        LOG_ERROR(
            "<%s [%d] %s>,GetOneFileSegmentQueryResult Fail, this=%p cameraid=%s szPackage=%s, fileId=%u "
            "ReadOneRecFileSegIdx return false!",
            (void*)this, m_sCameraId.c_str(), file.packageDir.c_str(), file.fileNo);
        return true;
    }
    const int64_t cutoff = now - int64_t(m_iDayQuote) * 86400;
    const std::string path = record_file_path(file.packageDir, file.fileNo);
    for (uint32_t i = 0; i < file.segCount; ++i) {
        const SEGMENT_IDX_RECORD& s = segs[i];
        const int64_t start = s.segStartTime, end = s.segEndTime;
        const uint16_t recType = segment_rec_type(s);
        if (!read_local_time_ok(start) || !read_local_time_ok(end)) {
            LOG_WARN(
                "<%s [%d] %s>,GetOneFileSegmentQueryResult this=%p cameraid=%s localtime Error! pFileIdxInfo "
                "fileNo=%u, segIdx id=%d, startTime=%llu, endTime=%llu",
                (void*)this, m_sCameraId.c_str(), file.fileNo, (int)i, (ull)start, (ull)end);
            continue;
        }
        // A one-second record that holds no byte has nothing to play and is not listed: a
        // file's first segment left empty when the first I-frame opened the next one (data end
        // below data start), or a segment opened and never written, as a reopened session
        // leaves one it closes again at once (data end at data start, no I-frame entry: its one
        // byte would be the next segment's first). A longer span with such positions is
        // damage: it is listed, and its reads are refused.
        const bool opened_only = s.dataEndPos == s.dataStartPos && s.iframeEndPos == s.iframeStartPos;
        const bool holdsData = start != end || (s.dataEndPos >= s.dataStartPos && !opened_only);
        const bool fits = holdsData && s.segStatus != SEG_STATUS_EXCLUDED && recType != 0 &&
                          (m_bGetAllRecType || m_setRecType.count(recType)) &&
                          within_day_quote(m_iDayQuote, end, cutoff) && start >= int64_t(file.fileStartTime) &&
                          read_span_overlaps(start, end, m_tQueryBegin, m_tQueryEnd);
        if (!fits) {
            LOG_DEBUG(
                "<%s [%d] %s>,GetOneFileSegmentQueryResult this=%p cameraid=%s fileNo=%u segIdx=%d recType=%u "
                "segStatus=%u startTime=%lld endTime=%lld (Not fit the Condition, exclude)",
                (void*)this, m_sCameraId.c_str(), file.fileNo, (int)i, (unsigned)recType, (unsigned)s.segStatus,
                (ll)start, (ll)end);
            continue;
        }

        DRAVO_REC_SEGMENT* rec = new (std::nothrow) DRAVO_REC_SEGMENT;
        if (!rec) return false;
        std::memset(rec, 0, sizeof(*rec));
        rec->segmentID = read_handle_of(rec);
        rec->flag = 1;
        rec->startTime = start;
        rec->stopTime = end;
        rec->recType = recType;
        rec->dataLength = s.dataEndPos - s.dataStartPos + 1;
        rec->srcLength = s.srcEndPos - s.srcStartPos + 1;
        rec->locked = s.segStatus == SEG_STATUS_LOCKED ? 1 : 0;
        rec->fileParity = parity;
        std::snprintf(rec->filePath, sizeof(rec->filePath), "%s", path.c_str());
        rec->lastInFile = (i + 1 == file.segCount) ? 1 : 0;

        READ_SEGMENT seg;
        seg.rec = rec;
        std::memset(&seg.detail, 0, sizeof(seg.detail));
        seg.detail.segIndex = i;
        seg.detail.fileNo = file.fileNo;
        seg.detail.dataStartPos = s.dataStartPos;
        seg.detail.dataEndPos = s.dataEndPos;
        seg.detail.srcStartPos = s.srcStartPos;
        seg.detail.srcEndPos = s.srcEndPos;
        seg.detail.iframeStartPos = s.iframeStartPos;
        seg.detail.iframeEndPos = s.iframeEndPos;
        ZUL_Strncpy(seg.detail.packageDir, file.packageDir.c_str(), sizeof(seg.detail.packageDir) - 1);
        seg.startTime = start;
        seg.stopTime = end;
        seg.continued = false;
        seg.listPos = m_vSegments.size();
        if (!m_vSegments.empty()) {
            // Continues the previous record without a gap: a file's first segment after the
            // last segment of the previous file, or the next segment of the same file.
            const READ_SEGMENT& prev = m_vSegments.back();
            const bool sameFile = prev.detail.fileNo == file.fileNo && prev.path == path;
            if ((i == 0 && prev.rec->lastInFile) || (sameFile && prev.detail.segIndex + 1 == i)) seg.continued = true;
        }
        rec->continued = seg.continued ? 1 : 0;
        try {
            seg.packageDir = file.packageDir;
            seg.path = path;
            m_vSegments.push_back(seg);
        } catch (const std::bad_alloc&) {
            delete rec;
            return false;
        }
        try {
            m_SegIDtoDetail[rec->segmentID] = seg.listPos;
        } catch (const std::bad_alloc&) {
            return false;  // the record is in m_vSegments and freed with it
        }
        if (m_vSegments.size() > 1) {
            DRAVO_REC_SEGMENT* prevRec = m_vSegments[m_vSegments.size() - 2].rec;
            prevRec->next = rec;
            rec->prev = prevRec;
        }
        if (*kept == 0 || start < *fileBegin) *fileBegin = start;
        if (*kept == 0 || end > *fileEnd) *fileEnd = end;
        ++*kept;
    }
    return true;
}
