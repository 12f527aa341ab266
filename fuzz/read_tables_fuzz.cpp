// The read sessions over hostile tables: the input supplies a record file's index entry (file
// record and segments), its I-frame table and its smart-data table. Listing segments, reading
// their data, seeking, walking I-frames and reading smart items refuse what does not fit and
// never read outside what they were given.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "catalogue/storage_layout.h"
#include "fuzz_check.h"
#include "fuzz_disk.h"
#include "read/ReadManagement.h"
#include "read/SmartReadSession.h"
#include "catalogue/record_file_layout.h"

namespace {

constexpr uint32_t kTableBytes = 64 << 10;  // the part of each table an input may fill
constexpr int64_t kEnd = 4000000000LL;

// Takes a little-endian 16-bit length and that many bytes (fewer at the end of the input).
std::vector<uint8_t> take(const uint8_t*& p, const uint8_t* end) {
    if (end - p < 2) {
        p = end;
        return {};
    }
    size_t n = size_t(p[0]) | size_t(p[1]) << 8;
    p += 2;
    if (n > size_t(end - p)) n = size_t(end - p);
    std::vector<uint8_t> out(p, p + n);
    p += n;
    return out;
}

// Puts bytes at the start of a table whose first *used bytes the previous input filled: only
// what either input covers is written, the rest of those *used bytes as zeros.
void put_table(const std::string& path, uint32_t at, std::vector<uint8_t> bytes, size_t* used) {
    const size_t n = bytes.size();
    if (bytes.size() < *used) bytes.resize(*used, 0);
    if (!bytes.empty()) FUZZ_CHECK(catfix::write_bytes(path, at, bytes.data(), uint32_t(bytes.size())));
    *used = n;
}

// A smart table whose last listed entry puts its payloads further below the top of the source
// region than this makes the session allocate and read all of that (up to a quarter GiB), which
// runs the same checks as a short claim at a few inputs a second.
constexpr uint32_t kClaimAtSpeed = 2u << 20;

bool claims_much(const IDX_RECORD& rec, const std::vector<uint8_t>& smart) {
    const uint32_t n = rec.fileRec.intellCount;
    const size_t at = size_t(n - 1) * sizeof(INTELL_MSG_BODY);
    if (n == 0 || at >= smart.size()) return false;  // the entry reads as zeros: refused
    INTELL_MSG_BODY last;
    std::memset(&last, 0, sizeof(last));  // the table is zero past the input
    std::memcpy(&last, smart.data() + at, std::min(sizeof(last), smart.size() - at));
    return last.offset >= REC_STREAM_HEADER_MIN && last.offset < REC_SOURCE_REGION_TOP - kClaimAtSpeed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 18)) return 0;
    const std::string& disk = fuzzdisk::disk(1);
    const std::string pkg = package_dir(disk, 0);
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    std::vector<uint8_t> recBytes = take(p, end);
    std::vector<uint8_t> iframes = take(p, end);
    std::vector<uint8_t> smart(p, end);
    if (smart.size() > kTableBytes) smart.resize(kTableBytes);
    if (iframes.size() > kTableBytes) iframes.resize(kTableBytes);

    auto rec = std::make_unique<IDX_RECORD>();
    std::memset(rec.get(), 0, sizeof(IDX_RECORD));
    if (!recBytes.empty()) std::memcpy(rec.get(), recBytes.data(), std::min(recBytes.size(), sizeof(IDX_RECORD)));
    rec->fileRec.fileNo = 0;  // the file the tables are put into, under a camera the reads ask for
    std::memset(rec->fileRec.cameraId, 0, sizeof(rec->fileRec.cameraId));
    std::strcpy(rec->fileRec.cameraId, "fz");
    for (bool backup : {false, true}) {
        const std::string idx = index_file_path(pkg, backup);
        FUZZ_CHECK(catfix::write_bytes(idx, file_record_offset(0), &rec->fileRec, sizeof(rec->fileRec)));
        FUZZ_CHECK(catfix::write_bytes(idx, segment_block_offset(fuzzdisk::kFiles, 0), rec->segRec,
                                       sizeof(rec->segRec)));
    }
    const std::string file = record_file_path(pkg, 0);
    static size_t iframesUsed = kTableBytes, smartUsed = kTableBytes;  // as the layout may have left them
    put_table(file, REC_IFRAME_TABLE_START, iframes, &iframesUsed);
    put_table(file, REC_INTELL_TABLE_START, smart, &smartUsed);
    const bool smartSession = !kFuzzLoop || !claims_much(*rec, smart);

    CDravoRuntimeHelper rt;
    if (fuzzdisk::load(rt)) {
        CReadManagement rm;
        FUZZ_CHECK(rm.Init(&rt));
        std::vector<uint8_t> buf(64 << 10);
        DRAVO_HANDLE h = rm.OpenReadSession("fz", {0xFFFF}, 0, kEnd);
        if (h) {
            DRAVO_REC_SEGMENT* list = nullptr;
            int64_t b = 0, e = 0;
            const int n = rm.GetSegmentList(h, &list, &b, &e);
            FUZZ_CHECK(n <= int(MAX_SEGMENTS_PER_FILE));
            int walked = 0;
            for (DRAVO_REC_SEGMENT* s = list; s && walked < 300; s = s->next, ++walked) {
                SEGMENT_DETAIL d{};
                rm.GetSegmentInfo(h, s->segmentID, &d);
                uint32_t off = 0;
                for (int r = 0; r < 16; ++r) {
                    const int got = rm.ReadVideoData(h, s->segmentID, r == 0 ? 0 : 1, off, buf.data(), 4096);
                    FUZZ_CHECK(got <= 4096);
                    if (got <= 0) break;
                    if (r > 0) off += uint32_t(got);
                }
                uint64_t segId = 0;
                uint32_t at = 0;
                rm.SeekVideoByTime(h, s->startTime, &segId, &at);
            }
            FUZZ_CHECK(walked == n || n <= 0);
            for (int type = 0; type < 3; ++type) {
                uint32_t len = uint32_t(buf.size());
                const int got = rm.ReadIFrameData(h, type, b, buf.data(), &len);
                if (got > 0) FUZZ_CHECK(uint32_t(got) <= buf.size());
                for (int r = 0; r < 8 && got > 0; ++r) {
                    len = uint32_t(buf.size());
                    const int next = rm.ReadNextIFrameData(h, buf.data(), &len);
                    if (next > 0) FUZZ_CHECK(uint32_t(next) <= buf.size());
                    if (next <= 0) break;
                }
            }
            rm.CloseReadSession(h);
        }
        DRAVO_HANDLE s = smartSession ? rm.OpenReadSmartSession("fz", 0, kEnd, SMART_TYPE_ALL) : DRAVO_HANDLE(0);
        if (s) {
            for (int r = 0; r < 300; ++r) {
                DRAVO_SMART_ITEM item{};
                if (rm.ReadNextSmartData(s, &item) != SMART_READ_ITEM) break;
                FUZZ_CHECK(item.length == 0 || item.payload != nullptr);
                // The payload is readable for its whole length.
                volatile uint8_t sum = 0;
                for (uint32_t i = 0; i < item.length; ++i) sum = uint8_t(sum + item.payload[i]);
                (void)sum;
            }
            rm.CloseReadSmartSession(s);
        }
        rm.Release();
    }
    catfix::unload(rt);
    return 0;
}
