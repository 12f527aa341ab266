// Small helpers shared by the read sessions: handles from addresses, the local-time test of
// index times, the overlap test of a span against a range, and a scoped read-only file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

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

// Sequential reads of one file through its own buffers: unbuffered reads of whole chunks at
// chunk-aligned offsets, the chunks after the one being copied read ahead by two helper threads
// (two reads in flight), so that a caller reading on through the file finds its bytes in memory
// and each byte is copied once, from the chunk to the caller. A read elsewhere in the file starts
// the read-ahead again from there. The owner reopens (or closes) it whenever what the file may
// hold can have changed: bytes below a limit given to Read are taken to be final from the moment
// of the open.
//
// A chunk is one large page where the system has them (2 MiB on Linux), else 1 MiB. Its buffer
// is a large page, so that an unbuffered read reaches the device as one piece of memory rather
// than one piece per small page: on virtual disks that is what decides how many streams the
// device serves at full speed. The buffers are kept from one file to the next.
uint32_t read_ahead_chunk_bytes();

// Process-wide counters of the read-ahead, for benchmarks: what the helpers read and how long
// each read took, how often and how long callers waited for a chunk or for the lock.
struct READ_AHEAD_STATS {
    uint64_t opens = 0;         // files opened for read-ahead
    uint64_t reads = 0;         // chunk reads issued by the helpers
    uint64_t bytes = 0;         // bytes they read
    uint64_t readNs = 0;        // time spent in those reads (the helpers' busy time)
    uint64_t readMaxNs = 0;     // the longest of them
    uint64_t inFlightSum = 0;   // reads of every session under way as each read began, summed
    uint64_t waits = 0;         // copies that found their chunk still being read
    uint64_t waitNs = 0;        // time callers spent waiting for chunks
    uint64_t lockWaits = 0;     // lock takes that found the lock held
    uint64_t lockWaitNs = 0;    // time spent waiting for it
};
void read_ahead_stats(READ_AHEAD_STATS* out);
void read_ahead_stats_reset();

class ReadAheadFile {
public:
    ReadAheadFile() = default;
    ~ReadAheadFile();
    ReadAheadFile(const ReadAheadFile&) = delete;
    ReadAheadFile& operator=(const ReadAheadFile&) = delete;

    // False with the system error left in ZUL_GetSystemLastError. Nothing at or past aheadEnd
    // is read ahead (a read there still reads what it asks for): the end of the bytes the
    // owner expects to be asked for.
    bool Open(const std::string& path, uint64_t aheadEnd = UINT64_MAX);
    void Close();
    bool IsOpen() const { return m_hFile != ZUL_INVALID_FILE; }
    const std::string& Path() const { return m_sPath; }
    // Copies the bytes [offset, offset + len) below limit into buf; *done gets the count (less
    // than len only at limit or the end of the file). False when a read of the file failed.
    bool Read(uint64_t offset, void* buf, uint32_t len, uint64_t limit, uint32_t* done);

private:
    enum { SLOT_EMPTY = 0, SLOT_READING, SLOT_READY, SLOT_FAILED };
    static constexpr int kSlots = 3;  // the chunk being copied and two read ahead
    static constexpr int kReaders = 2;
    struct Slot {
        uint8_t* buf = nullptr;
        uint64_t start = 0;  // file offset of the chunk
        uint32_t got = 0;    // bytes read (short at the end of the file)
        int state = SLOT_EMPTY;
        uint32_t error = 0;
        bool taken = false;  // a reader is reading it
        bool stale = false;  // read for an earlier position: dropped once its read is done
    };
    void Run();
    // The slot holding the chunk at start, or -1 (lock held).
    int Find(uint64_t start) const;
    // Asks for the chunk at start unless it is held or the file ends before it, in a slot not
    // holding the chunk being copied or one after it (lock held). A chunk read ahead is asked
    // for only below the end given to Open.
    void Want(uint64_t start, bool ahead);
    void FreeBuffers();

    ZUL_FILE m_hFile = ZUL_INVALID_FILE;
    std::string m_sPath;
    uint64_t m_nSize = 0;  // of the file at the open
    uint64_t m_nAheadEnd = 0;
    uint32_t m_nChunk = 0;  // bytes of each slot's buffer
    std::mutex m_lock;
    std::condition_variable m_work, m_done;
    Slot m_slot[kSlots];
    std::thread m_readers[kReaders];
    bool m_bStop = false;
    uint64_t m_nPos = 0;  // the chunk being copied
};
