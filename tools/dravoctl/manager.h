// A manager over a set of disks for the length of a command: created, initialised, and
// released and destroyed on the way out. The library's error callback is counted per code.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dravo/dravo.h"

struct ManagerConfig {
    uint32_t maxRecordTasks = 16;
    uint32_t maxPlaybackTasks = 16;
    uint32_t bufLevelKb = 512;
    bool recordOverQuote = false;
    int lockRatio = 50;  // percent of the record files that may be locked
    bool printCallbacks = true;  // print the first report of each code on stderr
    // Share of the record files per session type (empty: the library's default, all video).
    std::map<uint32_t, uint32_t> quota;
};

// The meaning of an error callback report of this kind (DRAVO_DISK_FILE_ERROR or
// DRAVO_GENERAL_ERROR): 10006 names the writer's buffers or the index queue as the kind says.
std::string callback_meaning(int code, int kind);

// The share the picture commands and the demo use: a fifth of the files keep pictures.
inline std::map<uint32_t, uint32_t> picture_quota() { return {{DRAVO_SESSION_VIDEO, 80}, {DRAVO_SESSION_PICTURE, 20}}; }

// Why the library would refuse to record video under this camera id, in the tool's words, or
// "" when it takes it: ids of 60 characters or more are refused, and an id ending in "_" and
// three digits other than "_001" (and "_000") names a session of another type (pictures 002,
// heat maps 003, other data 004 ...), which a video recording cannot use.
std::string video_camera_id_problem(const std::string& id);

class Manager {
public:
    Manager() = default;
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The Initialize result: 1, or a code of the manager family (0 when no manager could be
    // created).
    int open(const std::vector<std::string>& disks, const ManagerConfig& cfg);
    // Release and destroy; safe to call twice.
    void close();
    // After a refused open: why the disks could not be taken (another process holds one, a
    // record tree refuses writes, the first damage found), "; "-joined; "" when nothing is seen.
    std::string refusal_cause() const;

    DravoManager* get() const { return m_; }
    DravoManager* operator->() const { return m_; }

    // Reports of the error callback so far (of both kinds, or of one). The library delivers
    // every report before Release returns: counts are whole after close().
    uint64_t callback_count(int code) const;
    uint64_t callback_count(int code, int kind) const;
    uint64_t callback_total() const;
    // Reports that say data handed over may not be stored: failed record-file writes and opens
    // (10001, 10003) and index updates that could not be written (10002).
    uint64_t lost_data_reports() const;
    // "10009 x3 (meaning); ..." or "" when none.
    std::string callback_summary() const;
    // Why frames handed over may not all be stored, in words ("the library reported 39 failed
    // record-file writes (10001)"), or "" when no report says so.
    std::string lost_data_text() const;
    // The counts of every code reported, as the fields of a JSON object.
    void json_counts(class Json& j) const;

private:
    static int DRAVO_CALL on_error(DravoManager* manager, void* userData, int kind, int code, void* info);

    DravoManager* m_ = nullptr;
    bool inited_ = false;
    std::vector<std::string> diskTexts_;
    std::vector<const char*> diskPtrs_;
    bool printCallbacks_ = true;
    std::atomic<uint64_t> counts_[2][10] = {};  // [kind: disk, general][codes 10000..10009]
    std::atomic<uint64_t> other_{0};
};
