// Hand-made record disks for the catalogue tests: the record root, AllocFiles.des, package
// directories and both index files of each package, laid out on a scratch drive without the
// formatter, plus readers of what the index files hold.
#pragma once

#include <cstdint>
#include <map>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/storage_layout.h"
#include "dravo/dravo.h"

namespace catfix {

struct DiskLayout {
    std::vector<uint32_t> fileCounts;  // one entry per package: its record file count
    uint64_t writeSeq = 0;             // writeSeq of both headers
    bool sparse = false;               // index files made sparse instead of pre-sized
    bool recordFiles = false;          // also create the 256 MiB record files (sparse)
    // When set, AllocFiles.des claims this many packages instead of fileCounts.size().
    int64_t allocCount = -1;
};

// Lays the disk out. Index files get a sealed header (version 2, writeSeq as given) and
// records that are zero except fileNo and fileStatus 2, as a fresh format writes them.
bool lay_out_disk(const std::string& disk, const DiskLayout& layout);

// A freshly formatted record: zero except fileNo and fileStatus 2.
FILE_IDX_RECORD fresh_record(uint32_t fileNo);
// A record in use by a camera, with times.
FILE_IDX_RECORD camera_record(uint32_t fileNo, const std::string& cameraId, uint32_t start, uint32_t end,
                              uint16_t segs = 1);

// Raw access to an index file (through the platform layer, not the catalogue).
bool read_header(const std::string& indexPath, FILE_IDX_HEADER* out);
bool write_header(const std::string& indexPath, const FILE_IDX_HEADER& h);
bool read_record(const std::string& indexPath, uint32_t fileNo, FILE_IDX_RECORD* out);
// Writes the record into both index files of the package (headers untouched).
bool put_record(const std::string& package, const FILE_IDX_RECORD& r);
bool read_segments(const std::string& indexPath, uint32_t avFiles, uint32_t fileNo, uint32_t count,
                   SEGMENT_IDX_RECORD* out);
bool write_segments(const std::string& indexPath, uint32_t avFiles, uint32_t fileNo, uint32_t count,
                    const SEGMENT_IDX_RECORD* segs);
bool write_bytes(const std::string& path, uint64_t offset, const void* buf, uint32_t len);
bool read_bytes(const std::string& path, uint64_t offset, void* buf, uint32_t len);

// Service parameters over a set of disks; keeps the disk texts alive.
struct Params {
    explicit Params(const std::vector<std::string>& disks, std::map<uint32_t, uint32_t> quota = {{1, 100}});
    Params(const Params&) = delete;
    Params& operator=(const Params&) = delete;
    std::vector<std::string> texts;
    std::vector<const char*> ptrs;
    DRAVO_STORE_SERVICE_PARAM p;
};

// SetServiceParam and the five load steps; false at the first step that fails.
bool load(CDravoRuntimeHelper& rt, const Params& params);
void unload(CDravoRuntimeHelper& rt);

// Collects the error callbacks of the service parameters it is attached to.
struct ErrorSink {
    struct Call {
        DravoManager* manager;
        int kind;
        int code;
        std::string info;
    };
    void attach(DRAVO_STORE_SERVICE_PARAM* p);
    // Every call so far, once the callbacks queued until now have been made.
    std::vector<Call> calls();
    // Run for each call after it is recorded, outside the sink's lock (it may call back into
    // the manager); set it before the manager starts.
    std::function<void(const Call&)> onCall;

private:
    std::mutex m_;
    std::vector<Call> calls_;
    static int DRAVO_CALL callback(DravoManager* manager, void* userData, int kind, int code, void* info);
};

// An IDX_RECORD whose segments carry recognisable values derived from seed.
IDX_RECORD make_idx_record(uint32_t fileNo, const std::string& cameraId, uint16_t segs, uint32_t seed);

}  // namespace catfix
