/*
 * Looks up a camera's day quota, tests whether a time converts locally, reads a file at given
 * offsets and runs a threaded read-ahead over one file. In the read-ahead, Read turns an offset
 * into a chunk start and Want marks a slot for it; a helper in Run claims that slot, fills it and
 * wakes Read, which copies the bytes out. Slot states, the position and the stop flag are shared
 * under m_lock, while the slow file reads and the copies run without it. Open goes through Close
 * first, so helpers of an earlier file are gone before new ones start. The counters are
 * process-wide atomics outside that lock.
 */
#include "read/read_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/session_camera_id.h"
#include "util/text_util.h"
#include "platform/plat.h"

// A null helper, a camera without an entry and a failed allocation all give false with days 0, so
// the caller cannot tell them apart.
bool read_camera_day_quote(CDravoRuntimeHelper* pRuntimeHelper, const std::string& cameraId, int* days) {
    *days = 0;
    if (!pRuntimeHelper) return false;
    try {
        std::map<std::string, int> quota;
        pRuntimeHelper->GetCameraDayQuoteCopy(&quota);
        auto it = quota.find(make_session_camera_id(cameraId.c_str(), SESSION_TYPE_VIDEO));
        if (it == quota.end()) it = quota.find(cameraId);
        if (it == quota.end()) return false;
        *days = it->second;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool read_local_time_ok(int64_t t) {
    // The calendar conversion of both runtimes covers 1970 to the end of the year 3000; only
    // within two days of either end does the time zone decide, so only there is it asked.
    const int64_t margin = 2 * 86400;
    // With the margin of 172800 seconds, -1 fails here, 172800 passes on the next line without a
    // conversion, and 172799 is decided by converting it.
    if (t < 0 || t > MAX_LOCAL_TIME) return false;
    if (t >= margin && t <= MAX_LOCAL_TIME - margin) return true;
    return !time_to_text("%Y", t).empty();
}

// Closes the previous file first, so a failed open leaves the object closed with an empty path,
// not on the old file.
bool ReadFileHandle::Open(const std::string& path) {
    Close();
    m_hFile = ZUL_OpenFile(path.c_str(), ZUL_READ, 0);
    if (m_hFile == ZUL_INVALID_FILE) return false;
    m_sPath = path;
    return true;
}

void ReadFileHandle::Close() {
    if (m_hFile != ZUL_INVALID_FILE) ZUL_CloseFile(m_hFile);
    m_hFile = ZUL_INVALID_FILE;
    m_sPath.clear();
}

bool ReadFileHandle::Seek(uint64_t offset) {
    if (m_hFile == ZUL_INVALID_FILE) return false;
    int64_t pos = -1;
    return ZUL_FileSeek(m_hFile, int64_t(offset), 0, &pos) == 0;
}

bool ReadFileHandle::Read(void* buf, uint32_t len, uint32_t* done) {
    *done = 0;
    if (m_hFile == ZUL_INVALID_FILE) return false;
    return ZUL_ReadFile(m_hFile, buf, len, done) == 0;
}

// Seek and read are two steps on one shared file position with no lock between them, so a handle
// must not be used by two threads at once. On a short read buf may already be partly overwritten.
bool ReadFileHandle::ReadAt(uint64_t offset, void* buf, uint32_t len) {
    uint32_t done = 0;
    if (!Seek(offset) || !Read(buf, len, &done)) return false;
    // A short read means the file ends inside the range asked for.
    return done == len;
}

// ---- read-ahead ----------------------------------------------------------------------------

namespace {

std::atomic<uint64_t> g_aheadOpens{0}, g_aheadReads{0}, g_aheadBytes{0}, g_aheadReadNs{0}, g_aheadReadMaxNs{0},
    g_aheadInFlightSum{0}, g_aheadWaits{0}, g_aheadWaitNs{0}, g_aheadLockWaits{0}, g_aheadLockWaitNs{0};
std::atomic<uint32_t> g_aheadInFlight{0};

uint64_t ns_since(std::chrono::steady_clock::time_point t0) {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
}

// Takes the lock, counting a take that had to wait.
void lock_counted(std::unique_lock<std::mutex>& g) {
    // Trying first keeps the clock out of the uncontended path. The caller passes a deferred lock:
    // trying a unique_lock that already owns its mutex throws.
    if (g.try_lock()) return;
    const auto t0 = std::chrono::steady_clock::now();
    g.lock();
    g_aheadLockWaits.fetch_add(1, std::memory_order_relaxed);
    g_aheadLockWaitNs.fetch_add(ns_since(t0), std::memory_order_relaxed);
}

}  // namespace

uint32_t read_ahead_chunk_bytes() {
    const size_t large = plat_large_page_bytes();
    // Only sizes from 1 to 4 MiB are taken: a 2 MiB page gives 2 MiB chunks, while 0 or a 1 GiB
    // page gives 1 MiB.
    return large >= (1u << 20) && large <= (4u << 20) ? uint32_t(large) : (1u << 20);
}

// Each counter is loaded on its own, so figures taken while helpers run need not belong to the
// same instant.
void read_ahead_stats(READ_AHEAD_STATS* out) {
    out->opens = g_aheadOpens.load();
    out->reads = g_aheadReads.load();
    out->bytes = g_aheadBytes.load();
    out->readNs = g_aheadReadNs.load();
    out->readMaxNs = g_aheadReadMaxNs.load();
    out->inFlightSum = g_aheadInFlightSum.load();
    out->waits = g_aheadWaits.load();
    out->waitNs = g_aheadWaitNs.load();
    out->lockWaits = g_aheadLockWaits.load();
    out->lockWaitNs = g_aheadLockWaitNs.load();
}

void read_ahead_stats_reset() {
    // g_aheadInFlight is left out because it is a live count: zeroed during a read, it would wrap
    // below zero when that read ends.
    for (std::atomic<uint64_t>* c : {&g_aheadOpens, &g_aheadReads, &g_aheadBytes, &g_aheadReadNs, &g_aheadReadMaxNs,
                                     &g_aheadInFlightSum, &g_aheadWaits, &g_aheadWaitNs, &g_aheadLockWaits,
                                     &g_aheadLockWaitNs})
        c->store(0);
}

// Close has to come first, since it joins the helpers that may still be writing into the buffers.
ReadAheadFile::~ReadAheadFile() {
    Close();
    FreeBuffers();
}

void ReadAheadFile::FreeBuffers() {
    for (Slot& sl : m_slot) {
        if (sl.buf) plat_page_free(sl.buf, m_nChunk);
        sl.buf = nullptr;
    }
}

bool ReadAheadFile::Open(const std::string& path, uint64_t aheadEnd) {
    Close();
    m_hFile = ZUL_OpenFile(path.c_str(), ZUL_READ, ZUL_ATTR_NOBUFFER);
    if (m_hFile == ZUL_INVALID_FILE) return false;
    ZUL_FILE_STAT st{};
    bool ok = ZUL_FileStat(m_hFile, &st) == 0;
    // The old buffers are freed before m_nChunk changes, because FreeBuffers passes m_nChunk as
    // the size they were allocated with.
    if (m_nChunk != read_ahead_chunk_bytes()) {
        FreeBuffers();
        m_nChunk = read_ahead_chunk_bytes();
    }
    for (Slot& sl : m_slot) {
        uint8_t* buf = sl.buf;
        if (ok && !buf) buf = static_cast<uint8_t*>(plat_large_page_alloc(m_nChunk));
        sl = Slot{};
        sl.buf = buf;
        ok = ok && buf;
    }
    if (ok) {
        try {
            m_sPath = path;
            m_nSize = st.size;
            m_nAheadEnd = aheadEnd;
            m_nPos = 0;
            m_bStop = false;
            // No helper exists yet, so the fields above are set without the lock. If the second
            // thread cannot be started, the first is already running, and the Close below stops
            // and joins it.
            for (std::thread& t : m_readers) t = std::thread([this] { Run(); });
        } catch (...) {
            ok = false;
        }
    }
    if (!ok) {
        // Saved before Close, whose own system calls can replace it; the fallback keeps a failed
        // open from leaving error 0.
        const uint32_t err = ZUL_GetSystemLastError();
        Close();
        ZUL_SetSystemLastError(err ? err : 8);
        return false;
    }
    g_aheadOpens.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void ReadAheadFile::Close() {
    {
        // The flag is set under the lock so that a helper between testing it and going to sleep
        // cannot miss the wake-up. A read already under way is waited for, not cut short.
        std::lock_guard<std::mutex> g(m_lock);
        m_bStop = true;
    }
    m_work.notify_all();
    for (std::thread& t : m_readers)
        if (t.joinable()) t.join();
    for (Slot& sl : m_slot) {
        uint8_t* buf = sl.buf;  // kept for the next file
        sl = Slot{};
        sl.buf = buf;
    }
    if (m_hFile != ZUL_INVALID_FILE) ZUL_CloseFile(m_hFile);
    m_hFile = ZUL_INVALID_FILE;
    m_sPath.clear();
    m_nSize = 0;
}

// A failed slot still counts as held, so a failed read ahead is kept until Read reaches that chunk
// and reports it. Stale slots are passed over even if their start matches.
int ReadAheadFile::Find(uint64_t start) const {
    for (int i = 0; i < kSlots; ++i)
        if (m_slot[i].state != SLOT_EMPTY && !m_slot[i].stale && m_slot[i].start == start) return i;
    return -1;
}

void ReadAheadFile::Want(uint64_t start, bool ahead) {
    if (start >= m_nSize || (ahead && start >= m_nAheadEnd) || Find(start) >= 0) return;
    // A free slot, else one holding a chunk behind the position or of an earlier position.
    int pick = -1;
    for (int i = 0; i < kSlots && pick < 0; ++i)
        if (m_slot[i].state == SLOT_EMPTY) pick = i;
    // With 1 MiB chunks and slots at 0, 1 and 2 MiB, moving to 1 MiB makes the request for 3 MiB
    // reuse the slot at 0. The slot at m_nPos is not below it and so is kept, which the unlocked
    // copy in Read depends on.
    for (int i = 0; i < kSlots && pick < 0; ++i)
        if (m_slot[i].state != SLOT_READING && m_slot[i].start < m_nPos) pick = i;
    if (pick < 0) return;  // no slot to spare: asked again with the next copy
    Slot& sl = m_slot[pick];
    sl.start = start;
    sl.got = 0;
    sl.error = 0;
    sl.taken = false;
    sl.stale = false;
    sl.state = SLOT_READING;
    m_work.notify_one();
}

void ReadAheadFile::Run() {
    // Each reader has a handle of its own, so that two reads are under way at once.
    ZUL_FILE h = ZUL_OpenFile(m_sPath.c_str(), ZUL_READ, ZUL_ATTR_NOBUFFER);
    // A helper that cannot open the file keeps running and fails each slot it claims with this
    // error; if it quit, Read could wait for a slot nobody serves.
    const uint32_t openErr = h == ZUL_INVALID_FILE ? ZUL_GetSystemLastError() : 0;
    std::unique_lock<std::mutex> g(m_lock, std::defer_lock);
    lock_counted(g);
    for (;;) {
        int pick = -1;
        m_work.wait(g, [&] {
            // Stop is tested before the slots, so requests not yet claimed are abandoned at a
            // close.
            if (m_bStop) return true;
            for (int i = 0; i < kSlots; ++i)
                if (m_slot[i].state == SLOT_READING && !m_slot[i].taken) {
                    pick = i;
                    return true;
                }
            return false;
        });
        if (m_bStop) break;
        Slot& sl = m_slot[pick];
        // Claimed while the lock is held, so the other helper skips this slot although its state
        // is still SLOT_READING.
        sl.taken = true;
        const uint64_t start = sl.start;
        uint8_t* buf = sl.buf;
        g.unlock();
        // fetch_add returns the count before this read, hence the + 1. A read starting alone adds
        // 1 and one joining it adds 2, so the sum 3 over 2 reads means 1.5 in flight on average.
        g_aheadInFlightSum.fetch_add(g_aheadInFlight.fetch_add(1, std::memory_order_relaxed) + 1,
                                     std::memory_order_relaxed);
        const auto t0 = std::chrono::steady_clock::now();
        uint32_t got = 0, err = openErr;
        bool ok = h != ZUL_INVALID_FILE && ZUL_FileSeek(h, int64_t(start), 0, nullptr) == 0 &&
                  ZUL_ReadFile(h, buf, m_nChunk, &got) == 0;
        // Fetched right after the failing call, before anything else can change it.
        if (h != ZUL_INVALID_FILE && !ok) err = ZUL_GetSystemLastError();
        const uint64_t ns = ns_since(t0);
        g_aheadInFlight.fetch_sub(1, std::memory_order_relaxed);
        g_aheadReads.fetch_add(1, std::memory_order_relaxed);
        g_aheadBytes.fetch_add(got, std::memory_order_relaxed);
        g_aheadReadNs.fetch_add(ns, std::memory_order_relaxed);
        // A failed exchange reloads m, so the loop ends once another helper has stored a time at
        // least as long.
        for (uint64_t m = g_aheadReadMaxNs.load(std::memory_order_relaxed);
             ns > m && !g_aheadReadMaxNs.compare_exchange_weak(m, ns, std::memory_order_relaxed);) {
        }
        lock_counted(g);
        sl.got = ok ? got : 0;
        sl.error = ok ? 0 : (err ? err : 5);
        sl.state = ok ? SLOT_READY : SLOT_FAILED;
        sl.taken = false;
        // The position moved away during the read, so the result is dropped, error included, and
        // the slot becomes free for Want.
        if (sl.stale) {
            sl.state = SLOT_EMPTY;
            sl.stale = false;
        }
        m_done.notify_all();
    }
    g.unlock();
    if (h != ZUL_INVALID_FILE) ZUL_CloseFile(h);
}

bool ReadAheadFile::Read(uint64_t offset, void* buf, uint32_t len, uint64_t limit, uint32_t* done) {
    *done = 0;
    if (m_hFile == ZUL_INVALID_FILE) return false;
    // Bytes appended since the open stay out of reach until a reopen. An offset at or past the
    // limit returns true with done 0.
    if (limit > m_nSize) limit = m_nSize;
    uint8_t* out = static_cast<uint8_t*>(buf);
    std::unique_lock<std::mutex> g(m_lock, std::defer_lock);
    lock_counted(g);
    while (*done < len && offset < limit) {
        // With 1 MiB chunks, an offset of 2.5 MiB gives the chunk at 2 MiB, and the copy below
        // starts 0.5 MiB into its buffer.
        const uint64_t chunk = offset - offset % m_nChunk;
        m_nPos = chunk;
        int i = Find(chunk);
        if (i < 0) {
            // Somewhere else: what is read ahead for the old position is dropped.
            for (Slot& sl : m_slot) {
                // A helper may still be writing into this buffer, so the slot stays in
                // SLOT_READING until Run empties it; freeing it now could put two reads into one
                // buffer.
                if (sl.state == SLOT_READING)
                    sl.stale = true;
                else
                    sl.state = SLOT_EMPTY;
            }
            // Every slot may still be busy with a dropped read: asked again as they finish.
            for (Want(chunk, false); (i = Find(chunk)) < 0; Want(chunk, false)) {
                if (m_bStop) return false;
                m_done.wait(g);
            }
        }
        // Keep the two chunks after this one under way.
        Want(chunk + m_nChunk, true);
        Want(chunk + 2 * uint64_t(m_nChunk), true);
        if (m_slot[i].state == SLOT_READING) {
            const auto t0 = std::chrono::steady_clock::now();
            // m_done is signalled for whichever slot finishes, so the wait tests this slot's own
            // state.
            m_done.wait(g, [&] { return m_slot[i].state != SLOT_READING; });
            g_aheadWaits.fetch_add(1, std::memory_order_relaxed);
            g_aheadWaitNs.fetch_add(ns_since(t0), std::memory_order_relaxed);
        }
        Slot& sl = m_slot[i];
        if (sl.state == SLOT_FAILED) {
            const uint32_t err = sl.error;
            // Emptied so that the error is reported once and a later Read of this chunk asks the
            // file again.
            sl.state = SLOT_EMPTY;
            ZUL_SetSystemLastError(err);
            return false;
        }
        const uint64_t have = sl.start + sl.got;  // end of the bytes in the chunk
        // For a chunk at 2 MiB with 0.5 MiB read, have is 2.5 MiB: a request for 1 MiB at 2.25 MiB
        // copies 0.25 MiB and ends with true and a short count.
        const uint64_t end = std::min(std::min(have, limit), offset + (len - *done));
        if (end <= offset) break;  // the file ends here
        const uint32_t n = uint32_t(end - offset);
        // Copied without the lock, so that the helpers report their reads meanwhile: only
        // this caller hands out slots, and none holding the chunk at m_nPos.
        const uint8_t* from = sl.buf + (offset - sl.start);
        g.unlock();
        std::memcpy(out + *done, from, n);
        lock_counted(g);
        *done += n;
        offset += n;
        if (sl.got < m_nChunk && offset >= have) break;  // the end of the file
    }
    return true;
}
