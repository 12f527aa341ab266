#include "catalogue/record_change.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "catalogue/lock_segment.h"
#include "catalogue/idx_write_signal.h"

RECORD_CHANGE_ENTRY::RECORD_CHANGE_ENTRY() {
    std::memset(status, -1, sizeof(status));
    std::memset(segStart, 0, sizeof(segStart));
    std::memset(metIndex, 0, sizeof(metIndex));
    std::memset(metSeg, 0, sizeof(metSeg));
}

std::shared_ptr<RECORD_CHANGE_ENTRY> RECORD_CHANGE_ENTRY::Make(const RECORD_CHANGE& c) {
    std::shared_ptr<RECORD_CHANGE_ENTRY> e;
    try {
        e = std::make_shared<RECORD_CHANGE_ENTRY>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    e->change = c;
    e->written = CIdxWriteSignal::Create();
    if (!e->written) return nullptr;
    return e;
}

bool record_change_meant(const RECORD_CHANGE& c, const FILE_IDX_RECORD& rec) {
    return std::strncmp(rec.cameraId, c.cameraId, sizeof(rec.cameraId)) == 0 && rec.fileStartTime == c.fileStartTime;
}

namespace {

uint32_t segments_of(const RECORD_CHANGE& c, const IDX_RECORD& rec) {
    const uint32_t n = c.segCount ? c.segCount : rec.fileRec.segRecNums;
    return std::min<uint32_t>(n, MAX_SEGMENTS_PER_FILE);
}

bool inside(const SEGMENT_IDX_RECORD& s, int64_t b, int64_t e) {
    return b <= s.segStartTime && s.segStartTime <= s.segEndTime && s.segEndTime <= e;
}

}  // namespace

namespace {

// Applies a decided entry (its fields are no longer written).
void apply_decided(const RECORD_CHANGE_ENTRY& e, IDX_RECORD* rec) {
    if (!e.applies || e.assigned == 0 || !record_change_meant(e.change, rec->fileRec)) return;
    uint32_t top = 0;
    for (uint32_t i = 0; i < MAX_SEGMENTS_PER_FILE; ++i) {
        if (e.status[i] < 0) continue;
        top = i + 1;
        if (rec->segRec[i].segStartTime == e.segStart[i]) rec->segRec[i].segStatus = uint8_t(e.status[i]);
    }
    FILE_IDX_RECORD& f = rec->fileRec;
    const uint32_t n = std::min<uint32_t>(std::max<uint32_t>(f.segRecNums, top), MAX_SEGMENTS_PER_FILE);
    uint32_t locked = 0, excluded = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const SEGMENT_IDX_RECORD& s = rec->segRec[i];
        // A segment beyond the file's counted ones that holds no byte (one a session has just
        // opened) locks the file only once a frame makes it one of them: a copy in which it
        // never came to hold one is not left locked with no locked segment.
        const bool holds = i < f.segRecNums || s.dataEndPos > s.dataStartPos;
        if (holds && s.segStatus == SEG_STATUS_LOCKED) ++locked;
        if (i < f.segRecNums && s.segStatus == SEG_STATUS_EXCLUDED) ++excluded;
    }
    switch (e.change.kind) {
    case RECORD_CHANGE_LOCK:
        if (locked)
            f.fileStatus = STATUS_LOCK;
        else if (f.fileStatus == STATUS_LOCK)
            f.fileStatus = FILE_STATUS_NORMAL;
        f.lockedSegNums = uint16_t(locked);
        break;
    case RECORD_CHANGE_UNLOCK:
        f.lockedSegNums = uint16_t(locked);
        if (locked == 0 && f.fileStatus == STATUS_LOCK) f.fileStatus = FILE_STATUS_NORMAL;
        break;
    case RECORD_CHANGE_EXCLUDE:
        if (f.segRecNums > 0 && excluded == f.segRecNums && f.fileStatus != STATUS_LOCK)
            f.fileStatus = FILE_STATUS_UNUSED;
        break;
    case RECORD_CHANGE_EXCLUDE_UNLOCKED:
        break;
    }
}

}  // namespace

void decide_record_change(RECORD_CHANGE_ENTRY* e, IDX_RECORD* rec) {
    std::unique_lock<std::mutex> g(e->lock);
    if (e->decided) {
        g.unlock();
        apply_decided(*e, rec);
        return;
    }
    const RECORD_CHANGE& c = e->change;
    e->applies = record_change_meant(c, rec->fileRec);
    e->fileStatusBefore = e->fileStatusAfter = rec->fileRec.fileStatus;
    e->lockedSegNumsAfter = rec->fileRec.lockedSegNums;
    if (e->applies) {
        const uint32_t n = segments_of(c, *rec);
        for (uint32_t i = 0; i < n; ++i) {
            const SEGMENT_IDX_RECORD& s = rec->segRec[i];
            int target = -1;
            bool met = false;
            switch (c.kind) {
            case RECORD_CHANGE_LOCK:
                if ((s.segStatus == SEG_STATUS_NORMAL || s.segStatus == SEG_STATUS_LOCKED) &&
                    s.segStartTime <= s.segEndTime && segment_overlaps(s, c.begin, c.end)) {
                    met = true;
                    if (s.segStatus == SEG_STATUS_NORMAL) target = SEG_STATUS_LOCKED;
                }
                break;
            case RECORD_CHANGE_UNLOCK:
                // A segment still being written grows: it is inside when it starts at begin.
                if (s.segStatus == SEG_STATUS_LOCKED && s.segStartTime <= s.segEndTime && s.segStartTime >= c.begin &&
                    (s.segEndTime <= c.end || (s.segStartTime == c.begin && int(i) == c.writingSeg)))
                    target = SEG_STATUS_NORMAL;
                break;
            case RECORD_CHANGE_EXCLUDE:
                if (i < c.keepFrom && s.segStatus == SEG_STATUS_NORMAL && inside(s, c.begin, c.end))
                    target = SEG_STATUS_EXCLUDED;
                break;
            case RECORD_CHANGE_EXCLUDE_UNLOCKED:
                if (rec->fileRec.fileStatus == STATUS_LOCK && s.segStatus != SEG_STATUS_LOCKED &&
                    s.segStatus != SEG_STATUS_EXCLUDED)
                    target = SEG_STATUS_EXCLUDED;
                break;
            }
            if (target >= 0) {
                e->status[i] = int8_t(target);
                e->segStart[i] = s.segStartTime;
                ++e->assigned;
                met = true;
            }
            if (met) e->metIndex[e->met++] = uint16_t(i);
        }
    }
    e->decided = true;
    apply_decided(*e, rec);
    // The outcome as the deciding copy shows it.
    for (uint16_t k = 0; k < e->met; ++k) e->metSeg[k] = rec->segRec[e->metIndex[k]];
    e->fileStatusAfter = rec->fileRec.fileStatus;
    e->lockedSegNumsAfter = rec->fileRec.lockedSegNums;
}

void apply_record_change(const RECORD_CHANGE_ENTRY& e, IDX_RECORD* rec) {
    {
        std::lock_guard<std::mutex> g(const_cast<RECORD_CHANGE_ENTRY&>(e).lock);
        if (!e.decided) return;
    }
    apply_decided(e, rec);
}
