// One synthetic camera recording through a manager, the way the server hands a camera's
// stream over: a live camera through a normal session, paced in real time (the library stamps
// the frames with its clock); an imported one through an extended session as fast as the
// writer takes it, each frame stamped with its stream time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dravo/dravo.h"
#include "synth_stream.h"

struct FeedConfig {
    std::string camera;
    SynthParams stream;
    bool live = false;
    int64_t startTime = 0;           // extended: time of frame 0
    int64_t stopBefore = INT64_MAX;  // extended: end before a frame's time reaches this
    uint64_t maxFrames = UINT64_MAX;
    uint16_t recType = 1;
    uint32_t alarmEverySeconds = 0;  // record type 2 in every other such period (switched at I-frames)
    // Holds the feed between frames: it sends frames while their index is below *runUntil and
    // otherwise waits for the value to grow (or for stop). Before it waits, an import flushes
    // its session, so that everything it handed over is on disk and in the index. Null: never.
    const std::atomic<uint64_t>* runUntil = nullptr;
    // Caps the rate at which frames are handed over (bytes a second); 0: as fast as taken.
    double maxBytesPerSecond = 0;
};

struct FeedResult {
    std::atomic<uint64_t> bytes{0};       // bytes of accepted frames
    std::atomic<uint64_t> frames{0};      // accepted frames
    uint64_t refusals = 0;                // extended: writes refused for full buffers and retried
    uint64_t dropped = 0;                 // live: frames the writer refused for a second, dropped
    uint64_t smartFrames = 0;             // accepted frames that carried smart data
    uint64_t entryRefusals = 0;           // I-frames stored whose I-frame table entry was refused
    std::vector<uint32_t> accepted;       // indices of accepted frames, in order
    int64_t firstTime = 0, lastTime = 0;  // extended: stream times of the first and last frame written
    int code = 1;                         // 1, or the library's result that ended the feed
    std::string error;
    double seconds = 0;
    std::atomic<bool> finished{false};  // set when run_feed returns
    // Set while the feed waits at *runUntil with everything it handed over flushed (an import's
    // flush failed: flushFailed); cleared when it sends again.
    std::atomic<bool> held{false};
    bool flushFailed = false;
    // The spans in which the feed was sending (not held), in seconds of the steady clock.
    std::vector<std::pair<double, double>> sending;
};

// Records until stop is set, maxFrames are written, or the stream time reaches stopBefore; it
// then goes on until its last frame lies a second after its last I-frame (at most two seconds
// of frames more), so that its last segment is one the segment query lists. The tail is sent
// whatever *runUntil says.
void run_feed(DravoManager* m, const FeedConfig& cfg, FeedResult* res, const std::atomic<bool>& stop);
