#include "playback.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "output.h"

namespace {

constexpr uint32_t kReadBuffer = 256 * 1024;
constexpr int kBusyRetries = 2000;  // x 5 ms: how long a writer-busy refusal is waited out

bool same_segment(const SEGMENT_DETAIL& a, const SEGMENT_DETAIL& b) {
    return a.fileNo == b.fileNo && a.segIndex == b.segIndex && a.dataStartPos == b.dataStartPos &&
           std::strncmp(a.packageDir, b.packageDir, sizeof a.packageDir) == 0;
}

// Offset within the target segment's data of its first I-frame at or after t, found through a
// session over [t, t] (the segments that contain t). 1 found, 0 the segment has no I-frame at
// or after t, -1 no answer for this segment.
int iframe_offset_at(DravoManager* m, const std::string& camera, int64_t t, const SEGMENT_DETAIL& target,
                     uint32_t* offset) {
    ReadSession s(m);
    if (!s.open(camera, t, t)) return -1;
    std::vector<SegmentRow> rows;
    s.list(&rows);
    if (rows.empty()) return -1;
    uint64_t segId = 0;
    uint32_t off = 0;
    if (!m->SeekVideoByTime(s.handle(), t, &segId, &off)) return 0;
    SEGMENT_DETAIL d{};
    if (!m->GetSegmentInfo(s.handle(), segId, &d)) return -1;
    if (!same_segment(d, target)) return -1;
    *offset = off;
    return 1;
}

}  // namespace

bool ReadSession::open(const std::string& camera, int64_t from, int64_t to) {
    close();
    const uint16_t all = 0xFFFF;  // every non-zero record type
    h_ = m_->OpenReadSession_T16(camera.c_str(), DRAVO_SESSION_VIDEO, &all, 1, from, to);
    return h_ != 0;
}

void ReadSession::close() {
    if (h_) m_->CloseReadSession(h_);
    h_ = 0;
}

void ReadSession::list(std::vector<SegmentRow>* rows) {
    rows->clear();
    if (!h_) return;
    DRAVO_REC_SEGMENT* head = nullptr;
    int64_t b = 0, e = 0;
    int n = m_->GetSegmentList(h_, &head, &b, &e);
    if (n <= 0) return;
    size_t order = 0;
    for (DRAVO_REC_SEGMENT* s = head; s; s = s->next) {
        SegmentRow r;
        r.id = s->segmentID;
        r.start = s->startTime;
        r.stop = s->stopTime;
        r.recType = s->recType;
        r.dataLength = s->dataLength;
        r.srcLength = s->srcLength;
        r.locked = s->locked != 0;
        r.continued = s->continued != 0;
        r.lastInFile = s->lastInFile != 0;
        r.filePath.assign(s->filePath, strnlen(s->filePath, sizeof s->filePath));
        m_->GetSegmentInfo(h_, s->segmentID, &r.detail);
        r.order = order++;
        rows->push_back(r);
    }
    std::stable_sort(rows->begin(), rows->end(), [](const SegmentRow& a, const SegmentRow& b) {
        if (a.start != b.start) return a.start < b.start;
        if (a.stop != b.stop) return a.stop < b.stop;
        return a.order < b.order;
    });
}

bool play_range(DravoManager* m, const std::string& camera, int64_t from, int64_t to, const ByteSink& sink,
                PlayStats* stats, std::string* error, const std::function<void(uint64_t, uint64_t)>& progress) {
    *stats = PlayStats();
    ReadSession s(m);
    if (!s.open(camera, from, to)) {
        *error = "the library refused a read session for " + camera;
        return false;
    }
    std::vector<SegmentRow> rows;
    s.list(&rows);
    if (rows.empty()) return true;

    // Cut points: where the range begins or ends inside a segment.
    std::vector<uint32_t> begin(rows.size(), 0), end(rows.size(), UINT32_MAX);
    std::vector<bool> skip(rows.size(), false);
    if (from > rows.front().start) {
        uint32_t off = 0;
        int r = iframe_offset_at(m, camera, from, rows.front().detail, &off);
        if (r == 1) {
            begin[0] = off;
            stats->cutStart = true;
        } else if (r == 0) {
            skip[0] = true;  // no I-frame of this segment at or after the range's start
            stats->cutStart = true;
        }
    }
    if (to < rows.back().stop && to < FAR_FUTURE) {
        uint32_t off = 0;
        if (iframe_offset_at(m, camera, to + 1, rows.back().detail, &off) == 1) {
            end[rows.size() - 1] = off;
            stats->cutEnd = true;
        }
    }
    uint64_t total = 0;
    for (size_t i = 0; i < rows.size(); ++i)
        if (!skip[i])
            total += std::min<uint64_t>(rows[i].dataLength, end[i]) - std::min<uint64_t>(begin[i], rows[i].dataLength);

    std::vector<uint8_t> buf(kReadBuffer);
    bool first = true;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (skip[i] || begin[i] >= end[i]) continue;
        const SegmentRow& seg = rows[i];
        uint32_t offset = begin[i];
        int busy = 0;
        while (offset < end[i]) {
            uint32_t want = std::min<uint32_t>(kReadBuffer, end[i] - offset);
            int r = m->ReadVideoData(s.handle(), seg.id, 1, offset, buf.data(), want);
            if (r == DRAVO_E_WRITE_BUSY && ++busy < kBusyRetries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            if (r < 0) {
                *error = "reading segment " + std::to_string(i) + " of " + seg.filePath + " at offset " +
                         std::to_string(offset) + " failed: " + code_text(CodeFamily::ReadSession, r);
                return false;
            }
            if (r == 0) break;
            busy = 0;
            if (!sink(buf.data(), size_t(r))) {
                *error = "writing the played stream failed";
                return false;
            }
            offset += uint32_t(r);
            stats->bytes += uint64_t(r);
            if (progress) progress(stats->bytes, total);
        }
        if (end[i] == UINT32_MAX && offset < seg.dataLength) {
            ++stats->shortSegments;
            stats->missingBytes += seg.dataLength - offset;
        }
        ++stats->segments;
        if (first) stats->firstStart = seg.start;
        first = false;
        stats->lastStop = seg.stop;
    }
    return true;
}
