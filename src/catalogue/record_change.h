// Changes sent to a record file's index record by those who do not own it (lock, unlock,
// deletion, the search's exclusion of a locked file's unlocked segments).
//
// A change is decided once, by the record's owner against the record as it stands then: which
// segments take which status. The decision is then applied to every copy of the record (the
// session's, the writer's mirror, durable record and snapshots, every record the index queue
// writes for the file until its owner lets it go). Applying a decided change sets statuses, so
// it can be applied again to a copy that has it already, and a list of them applied in order
// gives the same record whatever prefix a copy had before (a lock then an unlock leaves the
// segment unlocked).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "catalogue/storage_layout.h"
#include "platform/zul.h"

class CIdxWriteSignal;

enum RECORD_CHANGE_KIND : uint8_t {
    RECORD_CHANGE_LOCK = 1,     // lock the normal segments overlapping [begin, end]
    RECORD_CHANGE_UNLOCK = 2,   // unlock the locked segments inside [begin, end]
    RECORD_CHANGE_EXCLUDE = 3,  // exclude the normal segments inside [begin, end] (deletion)
    // The overwrite has passed a locked file: its segments that are not locked are excluded.
    RECORD_CHANGE_EXCLUDE_UNLOCKED = 4,
};

struct RECORD_CHANGE {
    RECORD_CHANGE_KIND kind = RECORD_CHANGE_LOCK;
    int64_t begin = 0;
    int64_t end = 0;
    // The recording meant: a file that holds another one by the time the change is decided is
    // left alone.
    char cameraId[sizeof(FILE_IDX_RECORD::cameraId)] = {};
    uint32_t fileStartTime = 0;
    // Set by a write session deciding a change of the file it writes: the segment being written
    // (an unlock takes it when it starts at begin), the segments from keepFrom on that a
    // deletion leaves alone, and how many segments the session has open (0: segRecNums).
    int writingSeg = -1;
    uint32_t keepFrom = MAX_SEGMENTS_PER_FILE;
    uint32_t segCount = 0;
};

// A change with its decision and its outcome, shared by the one who sent it and the copies it
// is applied to.
struct RECORD_CHANGE_ENTRY {
    RECORD_CHANGE change;
    uint64_t seq = 0;  // order among the file's changes (set by the catalogue)

    // The decision; written once (under the entry lock, by the owner) and read-only afterwards.
    bool decided = false;
    bool applies = false;  // the record held the recording meant
    int8_t status[MAX_SEGMENTS_PER_FILE];      // new segStatus per segment, -1 left alone
    int64_t segStart[MAX_SEGMENTS_PER_FILE];   // the segment's start when decided
    uint16_t assigned = 0;                     // segments given a status
    // What the sender reports: the segments the change met (a lock: every normal or locked
    // segment overlapping; the others: those whose status changed), as they stand afterwards.
    uint16_t met = 0;
    uint16_t metIndex[MAX_SEGMENTS_PER_FILE];
    SEGMENT_IDX_RECORD metSeg[MAX_SEGMENTS_PER_FILE];
    uint8_t fileStatusBefore = 0;
    uint8_t fileStatusAfter = 0;
    uint16_t lockedSegNumsAfter = 0;

    std::mutex lock;  // a leaf: the decision and `written`
    // Posted once an index write that carries the change has reached both index files.
    std::shared_ptr<CIdxWriteSignal> written;

    RECORD_CHANGE_ENTRY();
    // Null when out of memory (with its written signal).
    static std::shared_ptr<RECORD_CHANGE_ENTRY> Make(const RECORD_CHANGE& c);
    bool Decided() {
        std::lock_guard<std::mutex> g(lock);
        return decided;
    }
};

typedef std::shared_ptr<RECORD_CHANGE_ENTRY> RECORD_CHANGE_REF;

// True when rec holds the recording the change means.
bool record_change_meant(const RECORD_CHANGE& c, const FILE_IDX_RECORD& rec);

// Decides e against rec (once; a decided entry is only applied) and applies it to rec.
void decide_record_change(RECORD_CHANGE_ENTRY* e, IDX_RECORD* rec);

// Applies a decided change to a copy of the record: the segments whose start is the one the
// decision saw take their status, then the file's status and locked count follow. A copy of
// another recording, or an undecided change, leaves rec as it is.
void apply_record_change(const RECORD_CHANGE_ENTRY& e, IDX_RECORD* rec);
