// Video read session: the I-frame list of a segment and the I-frame walk in both directions.
//
// The list holds a segment's I-frame entries in file order. Kinds 0 and 2 are real I-frames;
// kind-1 entries (forced I-frames) hang off the real I-frame before them. While appending,
// each node remembers the nearest earlier real I-frame, and each real I-frame remembers the
// next real I-frame and the last kind-1 entry that followed it.
#include <cstring>
#include <new>

#include "platform/zullog.h"
#include "read/MediaReadSessionEx.h"

typedef long long ll;
typedef unsigned long long ull;

void CMediaReadSessionEx::ClearIFrameList() {
    m_uIFrameSegment = 0;
    m_vIFrameList.clear();
    m_iHead = m_iTail = m_iCursor = -1;
    m_iDirection = -1;
    m_uToggle = 1;
}

void CMediaReadSessionEx::ResetIFrameState() {
    ClearIFrameList();
    m_oIFrameFile.Close();
}

const uint8_t* CMediaReadSessionEx::FileIFrameTable(const READ_SEGMENT& seg, ReadFileHandle& file) {
    if (m_pIFrameTable && !m_sTablePath.empty() && m_sTablePath == seg.path) return m_pIFrameTable.get();
    m_sTablePath.clear();
    if (!m_pIFrameTable) m_pIFrameTable.reset(new (std::nothrow) uint8_t[READ_IFRAME_TABLE_BYTES]);
    if (!m_pIFrameTable) {
        LOG_ERROR("<%s [%d] %s>,InitIFrameReadInfo ERROR, this=%p cameraId=%s 222 new data Fail, "
                  "ZUL_GetSystemLastError=%u.",
                  (void*)this, m_sCameraId.c_str(), ZUL_GetSystemLastError());
        return nullptr;
    }
    if (!file.ReadAt(REC_IFRAME_TABLE_START, m_pIFrameTable.get(), READ_IFRAME_TABLE_BYTES)) {
        LOG_ERROR(
            "<%s [%d] %s>,InitFileReadStatus Fail this=%p, cameraid=%s ZUL_ReadFile filepath=%s readBufferSize=%d Fail, "
            "ZUL_GetSystemLastError=%u.",
            (void*)this, m_sCameraId.c_str(), seg.path.c_str(), (int)READ_IFRAME_TABLE_BYTES, ZUL_GetSystemLastError());
        return nullptr;
    }
    try {
        m_sTablePath = seg.path;
    } catch (const std::bad_alloc&) {
        return nullptr;  // the table stays unnamed: it is read again next time
    }
    return m_pIFrameTable.get();
}

bool CMediaReadSessionEx::OpenIFrameFile(const READ_SEGMENT& seg) {
    if (m_oIFrameFile.IsOpen() && m_oIFrameFile.Path() == seg.path && FileIFrameTable(seg, m_oIFrameFile)) return true;
    ResetIFrameState();
    if (!m_oIFrameFile.Open(seg.path)) {
        LOG_ERROR(
            "<%s [%d] %s>,InitIFrameReadInfo ERROR, this=%p cameraId=%s 222 ZUL_OpenFile path=%s Fail, "
            "ZUL_GetSystemLastError=%u.",
            (void*)this, m_sCameraId.c_str(), seg.path.c_str(), ZUL_GetSystemLastError());
        ResetIFrameState();
        return false;
    }
    if (!FileIFrameTable(seg, m_oIFrameFile)) {
        ResetIFrameState();
        return false;
    }
    return true;
}

void CMediaReadSessionEx::AppendIFrameNode(const IFRAME_MSG_BODY& entry) {
    const int32_t n = int32_t(m_vIFrameList.size());
    m_vIFrameList.push_back(IFRAME_NODE{entry, m_iTail, -1, -1, -1, -1});
    IFRAME_NODE& node = m_vIFrameList.back();
    if (m_iTail < 0) {
        m_iHead = m_iTail = n;
        return;
    }
    IFRAME_NODE& tail = m_vIFrameList[size_t(m_iTail)];
    tail.next = n;
    // The nearest real I-frame at or before the old tail.
    const int32_t p = tail.entry.kind != IFRAME_KIND_FORCED ? m_iTail : tail.prevReal;
    node.prevReal = p;
    if (p >= 0) {
        if (entry.kind == IFRAME_KIND_FORCED)
            m_vIFrameList[size_t(p)].nextKind1 = n;
        else
            m_vIFrameList[size_t(p)].nextReal = n;
    }
    m_iTail = n;
}

bool CMediaReadSessionEx::LoadIFrameSegment(const READ_SEGMENT& seg, int readType) {
    const uint64_t segId = read_handle_of(seg.rec);
    if (!m_pIFrameTable || m_sTablePath != seg.path || !FindSegment(segId)) {
        LOG_ERROR("<%s [%d] %s>,LoadFileReadStatusIFrameList Fail, this=%p cameraid=%s, segId found.", (void*)this,
                  m_sCameraId.c_str());
        return false;
    }
    const SEGMENT_DETAIL& d = seg.detail;
    if (!read_segment_iframes_ok(d)) {
        LOG_ERROR(
            "<%s [%d] %s>,LoadFileReadStatusIFrameList Fail, this=%p cameraid=%s, segID=%llu iframeStartPos=%u "
            "iframeEndPos=%u out of range.",
            (void*)this, m_sCameraId.c_str(), (ull)segId, d.iframeStartPos, d.iframeEndPos);
        return false;
    }
    ClearIFrameList();
    const uint32_t count = read_segment_iframe_count(d);
    const uint8_t* base = m_pIFrameTable.get() + (d.iframeStartPos - REC_IFRAME_TABLE_START);
    try {
        m_vIFrameList.reserve(count);
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,LoadFileReadStatusIFrameList Fail, this=%p cameraid=%s, not enough memory.",
                  (void*)this, m_sCameraId.c_str());
        return false;
    }
    for (uint32_t k = 0; k < count; ++k) {
        IFRAME_MSG_BODY e;
        std::memcpy(&e, base + size_t(k) * sizeof(e), sizeof(e));
        if (read_iframe_entry_empty(e)) continue;
        AppendIFrameNode(e);
    }
    m_uIFrameSegment = segId;
    m_iDirection = readType;
    m_uToggle = 1;
    m_iCursor = readType == 0 ? m_iHead : m_iTail;
    if (m_iCursor >= 0) {
        const IFRAME_NODE& c = m_vIFrameList[size_t(m_iCursor)];
        if (c.entry.kind == IFRAME_KIND_FORCED && c.prevReal >= 0) m_iCursor = c.prevReal;
    }
    return true;
}

int CMediaReadSessionEx::CopyFrame(int32_t nodePos, uint8_t* pBuf, uint32_t* pBufLen) {
    const IFRAME_MSG_BODY e = m_vIFrameList[size_t(nodePos)].entry;
    // The entry must name bytes of its segment's data (in the video region).
    const READ_SEGMENT* seg = FindSegment(m_uIFrameSegment);
    const uint64_t frameEnd = uint64_t(e.Iframe_offset) + e.Iframe_length;  // exclusive
    if (e.Iframe_length == 0 || frameEnd > REC_SOURCE_REGION_TOP || !seg || !read_segment_data_ok(seg->detail) ||
        e.Iframe_offset < seg->detail.dataStartPos || frameEnd > uint64_t(seg->detail.dataEndPos) + 1) {
        LOG_ERROR(
            "<%s [%d] %s>,ReadIFrameData Fail this=%p, cameraid=%s Iframe_offset=%u Iframe_length=%u out of range "
            "Fail.",
            (void*)this, m_sCameraId.c_str(), e.Iframe_offset, e.Iframe_length);
        ClearIFrameList();
        return READ_IFRAME_READ_FAILED;
    }
    if (*pBufLen < e.Iframe_length) {
        LOG_ERROR(
            "<%s [%d] %s>,ReadIFrameData Fail this=%p, cameraid=%s Not Enough BufLen for IFrame your uBufLen=%d < "
            "Iframe_length=%d, buffer Too Small",
            (void*)this, m_sCameraId.c_str(), (int)*pBufLen, (int)e.Iframe_length);
        *pBufLen = e.Iframe_length;
        ClearIFrameList();
        return READ_IFRAME_BUFFER_SMALL;
    }
    if (!pBuf || !m_oIFrameFile.ReadAt(e.Iframe_offset, pBuf, e.Iframe_length)) {
        LOG_ERROR("<%s [%d] %s>,ReadIFrameData Fail this=%p, cameraid=%s length=%d Fail, ZUL_GetSystemLastError=%u.",
                  (void*)this, m_sCameraId.c_str(), (int)e.Iframe_length, ZUL_GetSystemLastError());
        ClearIFrameList();
        return READ_IFRAME_READ_FAILED;
    }
    return int(e.Iframe_length);
}

int CMediaReadSessionEx::ReadIFrameData(int readType, int64_t t, uint8_t* pBuf, uint32_t* pBufLen) {
    ZUL_Guard g(&m_oLock);
    if (!m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,ReadIFrameData Fail this=%p, has not open.", (void*)this);
        return READ_IFRAME_NOT_OPEN;
    }
    if (readType != 0 && readType != 1) {
        LOG_ERROR("<%s [%d] %s>,ReadIFrameData Fail this=%p, cameraid=%s readType=%d not 0 or 1.", (void*)this,
                  m_sCameraId.c_str(), readType);
        return READ_IFRAME_BAD_TYPE;
    }
    if (!pBufLen) {
        LOG_ERROR("<%s [%d] %s>,ReadIFrameData Fail this=%p, cameraid=%s pBufLen is NULL.", (void*)this,
                  m_sCameraId.c_str());
        return READ_IFRAME_READ_FAILED;
    }
    const READ_SEGMENT* seg = nullptr;
    if (readType == 0) {
        for (const READ_SEGMENT& s : m_vSegments)
            if (t <= s.stopTime) {
                seg = &s;
                break;
            }
    } else {
        for (auto it = m_vSegments.rbegin(); it != m_vSegments.rend(); ++it)
            if (t >= it->startTime) {
                seg = &*it;
                break;
            }
    }
    if (!seg) {
        LOG_ERROR("<%s [%d] %s>,ReadIFrameData Fail this=%p, cameraid=%s No segment, pRecSegment==NULL.", (void*)this,
                  m_sCameraId.c_str());
        return READ_IFRAME_NO_SEGMENT;
    }
    if (!OpenIFrameFile(*seg) || !LoadIFrameSegment(*seg, readType)) return 0;

    int32_t found = -1;
    if (readType == 0) {
        for (int32_t i = m_iHead; i >= 0; i = m_vIFrameList[size_t(i)].next)
            if (m_vIFrameList[size_t(i)].entry.Iframe_abstime >= t) {
                found = i;
                break;
            }
    } else {
        for (int32_t i = m_iTail; i >= 0; i = m_vIFrameList[size_t(i)].prev)
            if (m_vIFrameList[size_t(i)].entry.Iframe_abstime <= t) {
                found = i;
                break;
            }
    }
    if (found < 0) {
        ClearIFrameList();
        LOG_ERROR("<%s [%d] %s>,ReadIFrameData Fail this=%p, cameraid=%s not found likely iFrameInfo!", (void*)this,
                  m_sCameraId.c_str());
        return READ_IFRAME_NOT_FOUND;
    }
    const IFRAME_NODE& f = m_vIFrameList[size_t(found)];
    int32_t frame;
    if (f.entry.kind == IFRAME_KIND_FORCED) {
        // A forced I-frame is read after the real I-frame it follows.
        m_iCursor = found;
        m_uToggle = 0;
        frame = f.prevReal;
        if (frame < 0) {
            ClearIFrameList();
            LOG_ERROR("<%s [%d] %s>,ReadIFrameData Fail this=%p, cameraid=%s not found likely iFrameInfo!", (void*)this,
                      m_sCameraId.c_str());
            return READ_IFRAME_NOT_FOUND;
        }
    } else {
        frame = found;
        m_iCursor = readType == 0 ? f.next : f.prevReal;
        m_uToggle = 1;
    }
    return CopyFrame(frame, pBuf, pBufLen);
}

int CMediaReadSessionEx::ReadNextIFrameData(uint8_t* pBuf, uint32_t* pBufLen) {
    ZUL_Guard g(&m_oLock);
    if (!m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,ReadNextIFrameData Fail this=%p, has not open.", (void*)this);
        return READ_IFRAME_NOT_OPEN;
    }
    if (m_uIFrameSegment == 0) {
        LOG_ERROR("<%s [%d] %s>,ReadNextIFrameData Fail this=%p, Not ReadIFrame yet m_bReadIFrame==false!", (void*)this);
        return READ_IFRAME_NOT_STARTED;
    }
    if (!pBufLen) {
        LOG_ERROR("<%s [%d] %s>,ReadNextIFrameData Fail this=%p, cameraid=%s pBufLen is NULL.", (void*)this,
                  m_sCameraId.c_str());
        return READ_IFRAME_READ_FAILED;
    }
    if (m_iCursor < 0) {
        // The list of this segment is used up: continue with the neighbouring segment.
        const READ_SEGMENT* cur = FindSegment(m_uIFrameSegment);
        const int direction = m_iDirection;
        if (!cur) {
            ClearIFrameList();
            return READ_IFRAME_NOT_STARTED;
        }
        const size_t pos = cur->listPos;
        if ((direction == 0 && pos + 1 >= m_vSegments.size()) || (direction == 1 && pos == 0)) {
            LOG_ERROR("<%s [%d] %s>,ReadNextIFrameData Fail this=%p, cameraid=%s no neighbouring segment.", (void*)this,
                      m_sCameraId.c_str());
            return READ_IFRAME_NO_NEIGHBOUR;
        }
        const READ_SEGMENT& next = m_vSegments[direction == 0 ? pos + 1 : pos - 1];
        if (!OpenIFrameFile(next) || !LoadIFrameSegment(next, direction)) {
            LOG_ERROR("<%s [%d] %s>,ReadNextIFrameData Fail this=%p, cameraid=%s loading the neighbouring segment failed.",
                      (void*)this, m_sCameraId.c_str());
            return READ_IFRAME_NEIGHBOUR_FAILED;
        }
        if (m_iCursor < 0) {
            LOG_ERROR("<%s [%d] %s>,ReadNextIFrameData Fail this=%p, cameraid=%s not found likely iFrameInfo!",
                      (void*)this, m_sCameraId.c_str());
            return READ_IFRAME_NOT_FOUND;
        }
    }
    const int32_t c = m_iCursor;
    const IFRAME_NODE& node = m_vIFrameList[size_t(c)];
    if (m_iDirection == 0) {
        m_iCursor = node.next;
    } else if (node.entry.kind == IFRAME_KIND_FORCED) {
        m_iCursor = node.prev;
    } else {
        m_iCursor = (m_uToggle == 1 && node.nextKind1 >= 0) ? node.nextKind1 : node.prevReal;
        m_uToggle ^= 1u;
    }
    return CopyFrame(c, pBuf, pBufLen);
}
