// Small helpers shared by the read sessions: handles from addresses, the local-time test of
// index times, the overlap test of a span against a range, and a scoped read-only file.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "catalogue/storage_layout.h"
#include "platform/zul.h"

class CDravoRuntimeHelper;

// The retention days of a camera's video from the catalogue's day quota table, which is keyed
// by session camera id (camera id + "_001" for video); an entry under the bare camera id is
// taken when there is none under that key. False (days 0) when the camera has no entry.
bool read_camera_day_quote(CDravoRuntimeHelper* pRuntimeHelper, const std::string& cameraId, int* days);

// True when an index record holds the data of camera id. The record's field need not be
// NUL-terminated when the id fills it; nothing past the field is read.
inline bool read_record_camera_is(const FILE_IDX_RECORD& r, const std::string& id) {
    if (id.size() > sizeof(r.cameraId) || std::memcmp(r.cameraId, id.data(), id.size()) != 0) return false;
    return id.size() == sizeof(r.cameraId) || r.cameraId[id.size()] == '\0';
}

// A session or segment handle: the object's address widened to 64 bits with sign extension.
inline uint64_t read_handle_of(const void* p) { return uint64_t(int64_t(intptr_t(p))); }

// True when t (seconds) converts to a local calendar time on every supported platform.
bool read_local_time_ok(int64_t t);

// Span (s, e) against range (b, q): never for a reversed span; otherwise inside, covering the
// range end, or covering the range start. A span whose frames all fall within one second
// (s == e) covers that second, [s, s + 1).
inline bool read_span_overlaps(int64_t s, int64_t e, int64_t b, int64_t q) {
    if (s > e) return false;
    if (s == e) e = s + 1;
    return (s >= b && e <= q) || (s < q && e >= q) || (s <= b && e > b);
}

// Read-only file handle, closed with its owner.
class ReadFileHandle {
public:
    ReadFileHandle() = default;
    ~ReadFileHandle() { Close(); }
    ReadFileHandle(const ReadFileHandle&) = delete;
    ReadFileHandle& operator=(const ReadFileHandle&) = delete;

    // False with the system error left in ZUL_GetSystemLastError.
    bool Open(const std::string& path);
    void Close();
    bool IsOpen() const { return m_hFile != ZUL_INVALID_FILE; }
    const std::string& Path() const { return m_sPath; }
    // Reads exactly len bytes at offset; a short read fails.
    bool ReadAt(uint64_t offset, void* buf, uint32_t len);
    // Seeks to offset; false on failure.
    bool Seek(uint64_t offset);
    // Reads up to len bytes at the current position; false on a failed call, done gets the count.
    bool Read(void* buf, uint32_t len, uint32_t* done);

private:
    ZUL_FILE m_hFile = ZUL_INVALID_FILE;
    std::string m_sPath;
};
