#include "catalogue/catalogue_fixture.h"

#include <cstring>
#include <memory>

#include "catalogue/report_notifier.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "util/path_util.h"

namespace catfix {

namespace {

// Creates a file of exactly n bytes: pre-sized, or sparse (one byte written at the end).
bool make_sized_file(const std::string& path, uint64_t n, bool sparse) {
    if (!sparse) return plat_create_presized_file(path.c_str(), n);
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ | ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC, 0);
    if (h == ZUL_INVALID_FILE) return false;
    bool ok = true;
    if (n > 0) {
        int64_t pos = -1;
        uint8_t zero = 0;
        uint32_t done = 0;
        ok = ZUL_FileSeek(h, int64_t(n - 1), 0, &pos) == 0 && ZUL_WriteFile(h, &zero, 1, &done) == 0 && done == 1;
    }
    ZUL_CloseFile(h);
    return ok;
}

}  // namespace

bool write_bytes(const std::string& path, uint64_t offset, const void* buf, uint32_t len) {
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ | ZUL_WRITE, 0);
    if (h == ZUL_INVALID_FILE) return false;
    int64_t pos = -1;
    uint32_t done = 0;
    bool ok = ZUL_FileSeek(h, int64_t(offset), 0, &pos) == 0 && ZUL_WriteFile(h, buf, len, &done) == 0 && done == len;
    ZUL_CloseFile(h);
    return ok;
}

bool read_bytes(const std::string& path, uint64_t offset, void* buf, uint32_t len) {
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ, 0);
    if (h == ZUL_INVALID_FILE) return false;
    int64_t pos = -1;
    uint32_t done = 0;
    bool ok = ZUL_FileSeek(h, int64_t(offset), 0, &pos) == 0 && ZUL_ReadFile(h, buf, len, &done) == 0 && done == len;
    ZUL_CloseFile(h);
    return ok;
}

FILE_IDX_RECORD fresh_record(uint32_t fileNo) {
    FILE_IDX_RECORD r;
    std::memset(&r, 0, sizeof(r));
    r.fileNo = fileNo;
    r.fileStatus = FILE_STATUS_UNUSED;
    return r;
}

FILE_IDX_RECORD camera_record(uint32_t fileNo, const std::string& cameraId, uint32_t start, uint32_t end,
                              uint16_t segs) {
    FILE_IDX_RECORD r = fresh_record(fileNo);
    std::strncpy(r.cameraId, cameraId.c_str(), sizeof(r.cameraId) - 1);
    r.fileStatus = FILE_STATUS_NORMAL;
    r.fileStartTime = start;
    r.fileEndTime = end;
    r.segRecNums = segs;
    r.fileInitMark = FILE_INIT_MARK;
    return r;
}

bool lay_out_disk(const std::string& disk, const DiskLayout& layout) {
    const std::string root = record_root_dir(disk);
    if (!make_dir_recursive(root)) return false;
    const uint32_t count = uint32_t(layout.fileCounts.size());
    const uint32_t claimed = layout.allocCount >= 0 ? uint32_t(layout.allocCount) : count;
    std::string alloc(sizeof(ALLOC_HEADER) + size_t(count) * sizeof(PACKAGE_INFO), '\0');
    ALLOC_HEADER ah{};
    ah.uPackageCount = claimed;
    ah.formatTime = 1700000000;
    std::memcpy(alloc.data(), &ah, sizeof(ah));
    for (uint32_t i = 0; i < count; ++i) {
        PACKAGE_INFO pi{uint16_t(i), uint16_t(layout.fileCounts[i])};
        std::memcpy(alloc.data() + sizeof(ah) + i * sizeof(pi), &pi, sizeof(pi));
    }
    const std::string allocPath = alloc_file_path(disk);
    ZUL_FILE h = ZUL_OpenFile(allocPath.c_str(), ZUL_READ | ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC, 0);
    if (h == ZUL_INVALID_FILE) return false;
    uint32_t done = 0;
    bool ok = ZUL_WriteFile(h, alloc.data(), uint32_t(alloc.size()), &done) == 0 && done == alloc.size();
    ZUL_CloseFile(h);
    if (!ok) return false;

    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t files = layout.fileCounts[i];
        const std::string pkg = package_dir(disk, i);
        if (!make_dir_recursive(pkg)) return false;
        FILE_IDX_HEADER hdr;
        init_file_idx_header(&hdr, files);
        hdr.writeSeq = layout.writeSeq;
        seal_file_idx_header(&hdr);
        std::unique_ptr<FILE_IDX_RECORD[]> recs(new FILE_IDX_RECORD[files ? files : 1]);
        for (uint32_t j = 0; j < files; ++j) recs[j] = fresh_record(j);
        for (bool backup : {false, true}) {
            const std::string path = index_file_path(pkg, backup);
            if (!make_sized_file(path, index_file_size(files), layout.sparse)) return false;
            if (!write_header(path, hdr)) return false;
            if (files && !write_bytes(path, file_record_offset(0), recs.get(), files * uint32_t(sizeof(FILE_IDX_RECORD))))
                return false;
        }
        if (layout.recordFiles)
            for (uint32_t j = 0; j < files; ++j)
                if (!make_sized_file(record_file_path(pkg, j), REC_FILE_SIZE, true)) return false;
    }
    return true;
}

bool read_header(const std::string& indexPath, FILE_IDX_HEADER* out) {
    return read_bytes(indexPath, 0, out, sizeof(*out));
}

bool write_header(const std::string& indexPath, const FILE_IDX_HEADER& h) {
    return write_bytes(indexPath, 0, &h, sizeof(h));
}

bool read_record(const std::string& indexPath, uint32_t fileNo, FILE_IDX_RECORD* out) {
    return read_bytes(indexPath, file_record_offset(fileNo), out, sizeof(*out));
}

bool put_record(const std::string& package, const FILE_IDX_RECORD& r) {
    for (bool backup : {false, true})
        if (!write_bytes(index_file_path(package, backup), file_record_offset(r.fileNo), &r, sizeof(r))) return false;
    return true;
}

bool read_segments(const std::string& indexPath, uint32_t avFiles, uint32_t fileNo, uint32_t count,
                   SEGMENT_IDX_RECORD* out) {
    return read_bytes(indexPath, segment_block_offset(avFiles, fileNo), out,
                      count * uint32_t(sizeof(SEGMENT_IDX_RECORD)));
}

bool write_segments(const std::string& indexPath, uint32_t avFiles, uint32_t fileNo, uint32_t count,
                    const SEGMENT_IDX_RECORD* segs) {
    return write_bytes(indexPath, segment_block_offset(avFiles, fileNo), segs,
                       count * uint32_t(sizeof(SEGMENT_IDX_RECORD)));
}

Params::Params(const std::vector<std::string>& disks, std::map<uint32_t, uint32_t> quota) : texts(disks) {
    for (auto& t : texts) ptrs.push_back(t.c_str());
    p.maxRecordTasks = 16;
    p.maxPlaybackTasks = 16;
    p.lockRatio = 10;
    p.bufLevel = 512;
    p.diskNum = int32_t(ptrs.size());
    p.diskPath = ptrs.data();
    p.picMemCacheSize = 10;
    p.mapSpaceQuoteRate = std::move(quota);
}

bool load(CDravoRuntimeHelper& rt, const Params& params) {
    return rt.SetServiceParam(&params.p) && rt.GetAllPackageDir() && rt.OpenIdxFile() && rt.ReadIdxInfo() &&
           rt.DivideStoreSpace() && rt.CalculateFormatSpace();
}

void unload(CDravoRuntimeHelper& rt) {
    rt.CloseIdxFile();
    rt.ReleaseTempParam();
}

void ErrorSink::attach(DRAVO_STORE_SERVICE_PARAM* p) {
    p->errorCallBack = &ErrorSink::callback;
    p->userData = this;
}

std::vector<ErrorSink::Call> ErrorSink::calls() {
    // Callbacks are made by the notifier threads: every one queued so far is counted.
    CReportNotifier::WaitAllDelivered();
    std::lock_guard<std::mutex> g(m_);
    return calls_;
}

int DRAVO_CALL ErrorSink::callback(DravoManager* manager, void* userData, int kind, int code, void* info) {
    auto* self = static_cast<ErrorSink*>(userData);
    const Call c{manager, kind, code, info ? std::string(static_cast<const char*>(info)) : std::string()};
    {
        std::lock_guard<std::mutex> g(self->m_);
        self->calls_.push_back(c);
    }
    if (self->onCall) self->onCall(c);
    return 0;
}

IDX_RECORD make_idx_record(uint32_t fileNo, const std::string& cameraId, uint16_t segs, uint32_t seed) {
    IDX_RECORD rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.fileRec = camera_record(fileNo, cameraId, 1000 + seed, 2000 + seed, segs);
    rec.fileRec.sessionType = SESSION_TYPE_VIDEO;
    rec.fileRec.dataSessionType = SESSION_TYPE_VIDEO;
    rec.fileRec.recReserved1 = 0xA5A50000u + seed;  // carried unchanged by the index layer
    for (uint32_t i = 0; i < MAX_SEGMENTS_PER_FILE; ++i) {
        SEGMENT_IDX_RECORD& s = rec.segRec[i];
        s.recType = uint8_t(i + seed);
        s.intellType = uint8_t(seed);
        s.segStartTime = int64_t(seed) * 100000 + i * 10;
        s.segEndTime = s.segStartTime + 9;
        s.dataStartPos = 0x1000u * i + seed;
        s.dataEndPos = s.dataStartPos + 0xFFF;
        s.srcStartPos = SRC_REGION_EMPTY_POS - i;
        s.srcEndPos = SRC_REGION_EMPTY_POS;
        std::memset(s.recReserved, int(0x40 + (seed & 0x3F)), sizeof(s.recReserved));
    }
    return rec;
}

}  // namespace catfix
