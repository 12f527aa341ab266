// Reading recordings back through a manager: the segments of a camera in time order, and the
// recorded stream of a time range, cut at I-frames where the range begins or ends inside a
// segment.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dravo/dravo.h"

// Far enough ahead for "until the end"; still a valid local calendar time everywhere.
constexpr int64_t FAR_FUTURE = 4102444800;  // 2100-01-01

struct SegmentRow {
    uint64_t id = 0;
    int64_t start = 0;
    int64_t stop = 0;
    uint32_t recType = 0;
    uint32_t dataLength = 0;
    uint32_t srcLength = 0;
    bool locked = false;
    bool continued = false;
    bool lastInFile = false;
    std::string filePath;
    SEGMENT_DETAIL detail{};
    size_t order = 0;  // position in the library's list (catalogue order)
};

// One video read session of all record types.
class ReadSession {
public:
    explicit ReadSession(DravoManager* m) : m_(m) {}
    ~ReadSession() { close(); }
    ReadSession(const ReadSession&) = delete;
    ReadSession& operator=(const ReadSession&) = delete;

    bool open(const std::string& camera, int64_t from, int64_t to);
    // The segments sorted by start time (then stop time, then catalogue order).
    void list(std::vector<SegmentRow>* rows);
    void close();
    DRAVO_HANDLE handle() const { return h_; }

private:
    DravoManager* m_;
    DRAVO_HANDLE h_ = 0;
};

struct PlayStats {
    uint64_t bytes = 0;
    uint32_t segments = 0;
    uint32_t shortSegments = 0;  // segments that gave fewer bytes than their data length
    uint64_t missingBytes = 0;   // the bytes they fell short by
    bool cutStart = false;       // the range began inside a segment: started at an I-frame
    bool cutEnd = false;         // the range ended inside a segment: stopped at an I-frame
    int64_t firstStart = 0;
    int64_t lastStop = 0;
};

// Receives the played bytes; false stops the play (a write error).
typedef std::function<bool(const uint8_t*, size_t)> ByteSink;

// Writes the recorded stream of [from, to] in time order. A range that begins inside a
// segment starts at its first I-frame at or after from; one that ends inside a segment stops
// before its first I-frame after to. False with *error on a read failure.
bool play_range(DravoManager* m, const std::string& camera, int64_t from, int64_t to, const ByteSink& sink,
                PlayStats* stats, std::string* error,
                const std::function<void(uint64_t done, uint64_t total)>& progress = nullptr);
