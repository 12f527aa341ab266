#include "catalogue/lock_segment.h"

#include <cstdio>
#include <cstring>

void fill_lock_segment(DRAVO_LOCK_SEGMENT* out, const SEGMENT_IDX_RECORD& seg, const std::string& path,
                       uint32_t locked) {
    out->startTime = seg.segStartTime;
    out->stopTime = seg.segEndTime;
    out->recType = segment_rec_type(seg);
    out->dataLength = seg.dataEndPos - seg.dataStartPos + 1;
    out->dataStart = seg.dataStartPos;
    out->dataEnd = seg.dataEndPos;
    out->iframeStart = seg.iframeStartPos;
    out->iframeEnd = seg.iframeEndPos;
    out->srcLength = seg.srcEndPos - seg.srcStartPos + 1;
    out->locked = locked;
    out->flag = 1;
    std::snprintf(out->filePath, sizeof(out->filePath), "%s", path.c_str());
}
