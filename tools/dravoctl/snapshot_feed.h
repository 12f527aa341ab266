// A snapshot camera of the demo: one picture per second of camera time with a small addition,
// written through a picture session as fast as the writer takes them (with a short pause
// between pictures), until the loop has reused one of its files and a set number of pictures
// went in after that, or it has written more than its files hold; and the check of what a
// fresh manager still answers for every URL.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "dravo/dravo.h"

struct SnapshotConfig {
    std::string camera = "demo-snap";
    uint32_t seed = 500;
    int64_t startTime = 0;     // picture time of picture 0; picture i is one second later each
    uint32_t pauseMs = 1;      // between pictures
    uint32_t minBytes = 120 << 10, maxBytes = 280 << 10;
    uint64_t picturesAfterReuse = 50;  // ends this many pictures after the first reuse of a file
    uint64_t poolBytes = UINT64_MAX;   // ... or once it has written more than this (its files)
    double maxBytesPerSecond = 0;      // caps the rate of pictures; 0: as fast as taken
};

struct SnapshotWritten {
    uint32_t index;
    std::string url;
    uint32_t packageId, fileNo, offset, picLen, addLen;
};

struct SnapshotResult {
    std::vector<SnapshotWritten> written;  // in write order
    std::atomic<uint64_t> pictures{0}, bytes{0};
    std::atomic<uint64_t> reuses{0};  // times a picture went into a file before earlier ones
    std::atomic<uint64_t> afterReuse{0};  // pictures written since the first reuse
    int code = 1;
    std::string error;
    std::atomic<bool> finished{false};
};

// The bytes of picture i and of its addition.
std::string snapshot_picture(const SnapshotConfig& cfg, uint32_t i);
std::string snapshot_addition(const SnapshotConfig& cfg, uint32_t i);

void run_snapshot(DravoManager* m, const SnapshotConfig& cfg, SnapshotResult* res, const std::atomic<bool>& stop);

struct SnapshotCheck {
    uint64_t answered = 0;     // URLs answered with exactly the bytes written
    uint64_t refused = 0;      // URLs of overwritten areas, refused
    uint64_t edgeRefused = 0;  // refused in the sector a later write ended in
    std::string problem;       // the first URL answered wrongly, or refused while its bytes are there
};

// Downloads every URL through m (a fresh manager: nothing comes from the cache). A URL whose
// head a later use of its file covered must be refused; one beyond everything written later
// into its file must come back byte for byte.
SnapshotCheck check_snapshots(DravoManager* m, const SnapshotConfig& cfg, const SnapshotResult& res);
