#include "read/read_fixture.h"

#include <cstring>

#include "platform/fault.h"

namespace readfix {

std::string frame_bytes(uint32_t tag, uint32_t len) {
    std::string s(len, '\0');
    for (uint32_t i = 0; i < len; ++i) s[i] = char((tag * 131u + i * 7u + (i >> 8)) & 0xFF);
    if (len >= 4) std::memcpy(s.data(), &tag, 4);
    return s;
}

RecFileWriter::RecFileWriter(std::string package, uint32_t fileNo, std::string cameraId, std::string header)
    : m_package(std::move(package)),
      m_cameraId(std::move(cameraId)),
      m_header(std::move(header)),
      m_fileNo(fileNo),
      m_rec(new IDX_RECORD) {
    m_path = record_file_path(m_package, m_fileNo);
    std::memset(m_rec.get(), 0, sizeof(IDX_RECORD));
    FILE_IDX_RECORD& f = m_rec->fileRec;
    f.fileNo = fileNo;
    std::strncpy(f.cameraId, m_cameraId.c_str(), sizeof(f.cameraId) - 1);
    f.sessionType = SESSION_TYPE_VIDEO;
    f.dataSessionType = SESSION_TYPE_VIDEO;
    f.fileStatus = FILE_STATUS_NORMAL;
    f.fileInitMark = FILE_INIT_MARK;
}

void RecFileWriter::BeginSegment(uint16_t recType, int64_t t) {
    ++m_cur;
    SEGMENT_IDX_RECORD& s = m_rec->segRec[m_cur];
    std::memset(&s, 0, sizeof(s));
    s.recType = uint8_t(recType & 0xFF);
    s.intellType = uint8_t(recType >> 8);
    s.segStartTime = s.segEndTime = t;
    s.dataStartPos = s.dataEndPos = VideoFrontier();
    s.iframeStartPos = s.iframeEndPos = IFrameFrontier();
    s.srcStartPos = s.srcEndPos = SourceFrontier() - 1;
    m_rec->fileRec.segRecNums = uint16_t(m_cur + 1);
    if (!m_started) {
        m_rec->fileRec.fileStartTime = uint32_t(t);
        m_started = true;
    }
}

uint32_t RecFileWriter::AddFrame(const std::string& bytes, int64_t t, int kind) {
    const uint32_t offset = VideoFrontier();
    m_video += bytes;
    SEGMENT_IDX_RECORD& s = m_rec->segRec[m_cur];
    s.dataEndPos = VideoFrontier() - 1;
    s.segEndTime = t;
    m_rec->fileRec.fileEndTime = uint32_t(t);
    if (kind >= 0) {
        IFRAME_MSG_BODY e;
        std::memset(&e, 0, sizeof(e));
        e.Iframe_abstime = t;
        e.Iframe_offset = offset;
        e.Iframe_length = uint32_t(bytes.size());
        e.kind = uint8_t(kind);
        if (s.iframeEndPos == s.iframeStartPos && s.firstIFrameTime == 0) s.firstIFrameTime = t;
        m_iframes.push_back(e);
        s.iframeEndPos = IFrameFrontier() - 1;
        s.lastIFrameTime = uint32_t(t);
    }
    return offset;
}

void RecFileWriter::AddSmart(const std::string& payload, int64_t t, uint16_t type) {
    m_source = payload + m_source;
    INTELL_MSG_BODY e;
    std::memset(&e, 0, sizeof(e));
    e.time = t;
    e.offset = SourceFrontier();
    e.length = uint32_t(payload.size());
    e.type = type;
    m_smart.push_back(e);
    m_rec->fileRec.intellCount = uint16_t(m_smart.size());
    // Smart data comes with a frame write at the same time.
    m_rec->segRec[m_cur].segEndTime = t;
    m_rec->fileRec.fileEndTime = uint32_t(t);
}

void RecFileWriter::EndSegment(int64_t t) {
    m_rec->segRec[m_cur].segEndTime = t;
    m_rec->fileRec.fileEndTime = uint32_t(t);
}

std::string RecFileWriter::SegmentData(uint32_t i) const {
    const SEGMENT_IDX_RECORD& s = m_rec->segRec[i];
    const size_t start = s.dataStartPos - m_header.size();
    const size_t end = s.dataEndPos - m_header.size();  // inclusive
    if (s.dataEndPos < s.dataStartPos || end >= m_video.size()) return {};
    return m_video.substr(start, end - start + 1);
}

::testing::AssertionResult RecFileWriter::Commit(CDravoRuntimeHelper& rt) {
    using catfix::write_bytes;
    std::string head = m_header + m_video;
    if (!write_bytes(m_path, 0, head.data(), uint32_t(head.size())))
        return ::testing::AssertionFailure() << "video of " << m_path;
    if (!m_iframes.empty() &&
        !write_bytes(m_path, REC_IFRAME_TABLE_START, m_iframes.data(), uint32_t(m_iframes.size() * 32)))
        return ::testing::AssertionFailure() << "I-frame table of " << m_path;
    if (!m_smart.empty() &&
        !write_bytes(m_path, REC_INTELL_TABLE_START, m_smart.data(), uint32_t(m_smart.size() * 20)))
        return ::testing::AssertionFailure() << "smart table of " << m_path;
    if (!m_source.empty() && !write_bytes(m_path, SourceFrontier(), m_source.data(), uint32_t(m_source.size())))
        return ::testing::AssertionFailure() << "payloads of " << m_path;
    if (m_rec->fileRec.segRecNums == 0) return ::testing::AssertionSuccess();
    if (!rt.UpdateOneRecFileIdx(m_package, m_fileNo, m_rec.get(), 1) ||
        !rt.UpdateOneRecFileIdx(m_package, m_fileNo, m_rec.get(), 0))
        return ::testing::AssertionFailure() << "index record of " << m_path;
    return ::testing::AssertionSuccess();
}

ReadDisk::ReadDisk(std::vector<uint32_t> fileCounts, uint32_t maxPlaybackTasks) {
    if (!drive.ok()) return;
    catfix::DiskLayout layout;
    layout.fileCounts = std::move(fileCounts);
    layout.recordFiles = true;
    if (!catfix::lay_out_disk(drive.disk(), layout)) return;
    params = std::make_unique<catfix::Params>(std::vector<std::string>{drive.disk()});
    params->p.maxPlaybackTasks = maxPlaybackTasks;
    if (!catfix::load(rt, *params)) return;
    ok = rm.Init(&rt);
}

ReadDisk::~ReadDisk() {
    rm.Release();
    catfix::unload(rt);
}

::testing::AssertionResult ReadDisk::Ready() const {
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "scratch record disk not ready";
}

RecFileWriter ReadDisk::Writer(uint32_t pkg, uint32_t fileNo, const std::string& cameraId, const std::string& header) {
    return RecFileWriter(Package(pkg), fileNo, cameraId, header);
}

std::vector<DRAVO_REC_SEGMENT*> segments_of(DRAVO_REC_SEGMENT* head) {
    std::vector<DRAVO_REC_SEGMENT*> out;
    for (DRAVO_REC_SEGMENT* s = head; s; s = s->next) out.push_back(s);
    return out;
}

bool read_segment(CReadManagement& rm, DRAVO_HANDLE h, uint64_t segId, uint32_t bufLen, std::string* out) {
    out->clear();
    std::string buf(bufLen, '\0');
    for (;;) {
        const int n = rm.ReadVideoData(h, segId, 1, uint32_t(out->size()), reinterpret_cast<uint8_t*>(buf.data()),
                                       bufLen);
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buf.data(), size_t(n));
    }
}

}  // namespace readfix
