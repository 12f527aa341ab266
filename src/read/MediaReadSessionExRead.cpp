// Video read session: reading a segment's bytes and seeking by time.
#include <algorithm>
#include <cstring>
#include <new>

#include "catalogue/DravoRuntimeHelper.h"
#include "platform/zullog.h"
#include "read/MediaReadSessionEx.h"

typedef long long ll;
typedef unsigned long long ull;

void CMediaReadSessionEx::CloseVideoFile() {
    m_oVideoFile.Close();
    m_oVideoAhead.Close();
    m_uCurSegment = 0;
    m_mSkip.clear();
    m_uCurSkip = 0;
}

bool CMediaReadSessionEx::OpenVideoFile(const READ_SEGMENT& seg) {
    if (m_oVideoFile.IsOpen() && m_oVideoFile.Path() == seg.path) return true;
    CloseVideoFile();
    if (!m_oVideoFile.Open(seg.path)) {
        LOG_ERROR(
            "<%s [%d] %s>,InitVideoReadInfo ERROR, this=%p cameraId=%s 222 ZUL_OpenFile path=%s Fail, "
            "ZUL_GetSystemLastError=%u.",
            (void*)this, m_sCameraId.c_str(), seg.path.c_str(), ZUL_GetSystemLastError());
        return false;
    }
    // Read ahead no further than the end of the data of this file's segments in the result.
    uint64_t aheadEnd = 0;
    for (const READ_SEGMENT& s : m_vSegments)
        if (s.path == seg.path && read_segment_data_ok(s.detail))
            aheadEnd = std::max<uint64_t>(aheadEnd, uint64_t(s.detail.dataEndPos) + 1);
    if (!m_oVideoAhead.Open(seg.path, aheadEnd))
        LOG_WARN("<%s [%d] %s>,InitVideoReadInfo this=%p cameraId=%s path=%s no read-ahead, plain reads instead, "
                 "ZUL_GetSystemLastError=%u.",
                 (void*)this, m_sCameraId.c_str(), seg.path.c_str(), ZUL_GetSystemLastError());
    const uint8_t* table = FileIFrameTable(seg, m_oVideoFile);
    if (!table) {
        LOG_ERROR("<%s [%d] %s>,InitVideoReadInfo Fail this=%p, cameraid=%s filepath=%s, no I-frame table.", (void*)this,
                  m_sCameraId.c_str(), seg.path.c_str());
        CloseVideoFile();
        return false;
    }
    // Forced I-frame copies of this file. Only the slices of the file's segments are looked at:
    // entries past the table's frontier are left from an earlier use of the recycled file.
    try {
        for (const READ_SEGMENT& s : m_vSegments) {
            if (s.path != seg.path || !read_segment_iframes_ok(s.detail)) continue;
            const uint8_t* base = table + (s.detail.iframeStartPos - REC_IFRAME_TABLE_START);
            const uint32_t n = read_segment_iframe_count(s.detail);
            for (uint32_t k = 0; k < n; ++k) {
                IFRAME_MSG_BODY e;
                std::memcpy(&e, base + size_t(k) * sizeof(e), sizeof(e));
                if (!read_iframe_entry_empty(e) && e.kind == IFRAME_KIND_COPY) m_mSkip[e.Iframe_offset] = e.Iframe_length;
            }
        }
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,InitVideoReadInfo Fail this=%p, cameraid=%s filepath=%s not enough memory.", (void*)this,
                  m_sCameraId.c_str(), seg.path.c_str());
        CloseVideoFile();
        return false;
    }
    return true;
}

int CMediaReadSessionEx::ReadVideoData(uint64_t segId, uint32_t dataType, uint32_t offset, uint8_t* pBuf,
                                       uint32_t bufLen) {
    ZUL_Guard g(&m_oLock);
    if (!m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,ReadVideoData Fail, this=%p, cameraId=%s, has not open", (void*)this,
                  m_sCameraId.c_str());
        return -1;
    }
    const READ_SEGMENT* seg = FindSegment(segId);
    if (!seg) {
        LOG_ERROR(
            "<%s [%d] %s>,ReadVideoData return -1, this=%p, cameraId=%s, segID=%llu Not exist in m_SegIDtoDetail Fail.",
            (void*)this, m_sCameraId.c_str(), (ull)segId);
        return -1;
    }
    if (!pBuf || bufLen == 0) {
        LOG_ERROR("<%s [%d] %s>,ReadVideoData return -1, this=%p, cameraId=%s, segID=%llu pDataBuf=%p uBufLen=%u Fail.",
                  (void*)this, m_sCameraId.c_str(), (ull)segId, (void*)pBuf, bufLen);
        return -1;
    }
    if (!OpenVideoFile(*seg)) return -1;
    if (segId != m_uCurSegment) {
        m_uCurSegment = segId;
        m_uCurSkip = 0;
    }

    uint64_t pos = 0;
    uint32_t len = 0;
    if (dataType == 0) {
        // The stream header: always its first 40 bytes, which the buffer must hold.
        if (bufLen < READ_STREAM_HEADER_LEN) {
            LOG_ERROR(
                "<%s [%d] %s>,ReadVideoData return -1, this=%p, cameraId=%s, segID=%llu uBufLen=%u < %u, header does "
                "not fit.",
                (void*)this, m_sCameraId.c_str(), (ull)segId, bufLen, READ_STREAM_HEADER_LEN);
            return -1;
        }
        pos = 0;
        len = READ_STREAM_HEADER_LEN;
        m_bHeaderJustRead = 1;
    } else if (dataType == 1) {
        const SEGMENT_DETAIL& d = seg->detail;
        if (!read_segment_data_ok(d)) {
            LOG_ERROR(
                "<%s [%d] %s>,ReadVideoData return -1, this=%p, cameraId=%s, segID=%llu dataStartPos=%u dataEndPos=%u "
                "out of range Fail.",
                (void*)this, m_sCameraId.c_str(), (ull)segId, d.dataStartPos, d.dataEndPos);
            return -1;
        }
        const uint64_t dataStart = d.dataStartPos;
        const uint64_t dataEnd = d.dataEndPos;  // inclusive
        if (!m_bHeaderJustRead && seg->continued && dataStart + offset <= UINT32_MAX) {
            // A segment that continues the previous one starts with a copy of an I-frame the
            // caller already has: the copy is stepped over.
            auto it = m_mSkip.find(uint32_t(dataStart + offset));
            if (it != m_mSkip.end()) m_uCurSkip = it->second;
        }
        pos = uint64_t(m_uCurSkip) + dataStart + offset;
        if (pos > dataEnd) {
            LOG_WARN("<%s [%d] %s>,ReadVideoData return 0, this=%p, cameraId=%s, segID=%llu Need Read Next Segment.",
                     (void*)this, m_sCameraId.c_str(), (ull)segId);
            return 0;
        }
        len = uint32_t(std::min<uint64_t>(bufLen, dataEnd - pos + 1));
        m_bHeaderJustRead = 0;
    } else {
        LOG_ERROR("<%s [%d] %s>,ReadVideoData return -1, this=%p, cameraId=%s, segID=%llu dataType=%u unknown Fail.",
                  (void*)this, m_sCameraId.c_str(), (ull)segId, dataType);
        return -1;
    }

    if (dataType == 1 && m_oVideoAhead.IsOpen()) {
        uint32_t done = 0;
        if (!m_oVideoAhead.Read(pos, pBuf, len, uint64_t(seg->detail.dataEndPos) + 1, &done)) {
            LOG_ERROR(
                "<%s [%d] %s>,ReadVideoData ERROR, this=%p cameraId=%s, ZUL_ReadFile path=%s needReadLen=%d Fail, "
                "ZUL_GetSystemLastError=%u.",
                (void*)this, m_sCameraId.c_str(), seg->path.c_str(), (int)len, ZUL_GetSystemLastError());
            return -1;
        }
        return int(done);
    }
    if (!m_oVideoFile.Seek(pos)) {
        LOG_ERROR(
            "<%s [%d] %s>,ReadVideoData ERROR, this=%p cameraId=%s, ZUL_FileSeek path=%s rPos=%d Fail, "
            "ZUL_GetSystemLastError=%u.",
            (void*)this, m_sCameraId.c_str(), seg->path.c_str(), (int)pos, ZUL_GetSystemLastError());
        return -1;
    }
    uint32_t done = 0;
    if (!m_oVideoFile.Read(pBuf, len, &done)) {
        LOG_ERROR(
            "<%s [%d] %s>,ReadVideoData ERROR, this=%p cameraId=%s, ZUL_ReadFile path=%s needReadLen=%d Fail, "
            "ZUL_GetSystemLastError=%u.",
            (void*)this, m_sCameraId.c_str(), seg->path.c_str(), (int)len, ZUL_GetSystemLastError());
        return -1;
    }
    return int(done);
}

ZUL_BOOL CMediaReadSessionEx::SeekVideoByTime(int64_t t, uint64_t* pSegId, uint32_t* pOffset) {
    ZUL_Guard g(&m_oLock);
    if (!m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,SeekVideoByTime Fail, this=%p has not open", (void*)this);
        return 0;
    }
    if (!pSegId || !pOffset) {
        LOG_ERROR("<%s [%d] %s>,SeekVideoByTime Fail, this=%p, cameraid=%s, pSegID=%p pOffset=%p NULL Fail", (void*)this,
                  m_sCameraId.c_str(), (void*)pSegId, (void*)pOffset);
        return 0;
    }
    const READ_SEGMENT* seg = nullptr;
    for (const READ_SEGMENT& s : m_vSegments) {
        if (!(t <= s.startTime || t <= s.stopTime)) continue;
        if (s.detail.iframeEndPos == s.detail.iframeStartPos) continue;
        seg = &s;
        break;
    }
    if (!seg) {
        LOG_ERROR("<%s [%d] %s>,SeekVideoByTime Fail, this=%p, cameraid=%s, Not find segment pRecSegment == NULL Fail",
                  (void*)this, m_sCameraId.c_str());
        return 0;
    }
    const SEGMENT_DETAIL& d = seg->detail;
    if (!read_segment_iframes_ok(d) || !read_segment_data_ok(d)) {
        LOG_ERROR(
            "<%s [%d] %s>,SeekVideoByTime Fail, this=%p cameraid=%s, path=%s iframeStartPos=%u iframeEndPos=%u "
            "dataStartPos=%u dataEndPos=%u out of range Fail.",
            (void*)this, m_sCameraId.c_str(), seg->path.c_str(), d.iframeStartPos, d.iframeEndPos, d.dataStartPos,
            d.dataEndPos);
        return 0;
    }
    ReadFileHandle file;
    if (!file.Open(seg->path)) {
        LOG_ERROR("<%s [%d] %s>,SeekVideoByTime Fail, this=%p cameraid=%s, ZUL_OpenFile path=%s Fail, "
                  "ZUL_GetSystemLastError=%u.",
                  (void*)this, m_sCameraId.c_str(), seg->path.c_str(), ZUL_GetSystemLastError());
        return 0;
    }
    // Only the segment's slice of the table, widened to whole sectors.
    uint32_t sector = m_pRuntimeHelper ? m_pRuntimeHelper->GetPackageSectorSize(seg->packageDir) : 0;
    if (sector == 0) sector = 512;
    const uint64_t alignedStart = d.iframeStartPos - d.iframeStartPos % sector;
    const uint64_t needed = uint64_t(d.iframeEndPos) + 1 - alignedStart;
    const uint64_t readLen = (needed + sector - 1) / sector * sector;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size_t(readLen)]);
    if (!buf) {
        LOG_ERROR(
            "<%s [%d] %s>,SeekVideoByTime Fail, this=%p cameraid=%s, new buffer return NULL, readBufferSize=%d, "
            "ZUL_GetSystemLastError=%u Fail.",
            (void*)this, m_sCameraId.c_str(), (int)readLen, ZUL_GetSystemLastError());
        return 0;
    }
    uint32_t done = 0;
    if (!file.Seek(alignedStart) || !file.Read(buf.get(), uint32_t(readLen), &done) || done < needed) {
        LOG_ERROR(
            "<%s [%d] %s>,SeekVideoByTime Fail, this=%p cameraid=%s, ReadFile Path=%s readBufferSize=%d fail, "
            "ZUL_GetSystemLastError=%u.",
            (void*)this, m_sCameraId.c_str(), seg->path.c_str(), (int)readLen, ZUL_GetSystemLastError());
        return 0;
    }
    const uint8_t* base = buf.get() + (d.iframeStartPos - alignedStart);
    const uint32_t count = read_segment_iframe_count(d);
    for (uint32_t k = 0; k < count; ++k) {
        IFRAME_MSG_BODY e;
        std::memcpy(&e, base + size_t(k) * sizeof(e), sizeof(e));
        if (read_iframe_entry_empty(e) || e.Iframe_abstime < t) continue;
        if (e.Iframe_offset < d.dataStartPos || e.Iframe_offset > d.dataEndPos) {
            LOG_ERROR(
                "<%s [%d] %s>,SeekVideoByTime Fail, this=%p cameraid=%s, path=%s Iframe_offset=%u outside data "
                "[%u, %u] Fail.",
                (void*)this, m_sCameraId.c_str(), seg->path.c_str(), e.Iframe_offset, d.dataStartPos, d.dataEndPos);
            return 0;
        }
        *pSegId = read_handle_of(seg->rec);
        *pOffset = e.Iframe_offset - d.dataStartPos;
        LOG_TRACE(
            "<%s [%d] %s>,SeekVideoByTime Get IFrame OK, this=%p cameraid=%s, iFrameInfoCount=%d, SeekTime=%lld, "
            "Iframe_abstime=%lld pIFreammsgBody->Iframe_offset=%d, segID=%lld, offset=%u",
            (void*)this, m_sCameraId.c_str(), (int)count, (ll)t, (ll)e.Iframe_abstime, (int)e.Iframe_offset,
            (ll)*pSegId, *pOffset);
        return 1;
    }
    LOG_ERROR("<%s [%d] %s>,SeekVideoByTime Fail, this=%p cameraId=%s tTime=%lld, not find IframeInfo!!", (void*)this,
              m_sCameraId.c_str(), (ll)t);
    return 0;
}
