#include "read/read_util.h"

#include <algorithm>
#include <map>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/session_camera_id.h"
#include "util/text_util.h"
#include "platform/plat.h"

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
    if (t < 0 || t > MAX_LOCAL_TIME) return false;
    if (t >= margin && t <= MAX_LOCAL_TIME - margin) return true;
    return !time_to_text("%Y", t).empty();
}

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

bool ReadFileHandle::ReadAt(uint64_t offset, void* buf, uint32_t len) {
    uint32_t done = 0;
    if (!Seek(offset) || !Read(buf, len, &done)) return false;
    // A short read means the file ends inside the range asked for.
    return done == len;
}

// ---- read-ahead ----------------------------------------------------------------------------

bool ReadAheadFile::Open(const std::string& path) {
    Close();
    m_hFile = ZUL_OpenFile(path.c_str(), ZUL_READ, ZUL_ATTR_NOBUFFER);
    if (m_hFile == ZUL_INVALID_FILE) return false;
    ZUL_FILE_STAT st{};
    bool ok = ZUL_FileStat(m_hFile, &st) == 0;
    for (Slot& sl : m_slot) {
        sl = Slot{};
        if (ok) sl.buf = static_cast<uint8_t*>(plat_page_alloc(READ_AHEAD_CHUNK));
        ok = ok && sl.buf;
    }
    if (ok) {
        try {
            m_sPath = path;
            m_nSize = st.size;
            m_bStop = false;
            for (std::thread& t : m_readers) t = std::thread([this] { Run(); });
        } catch (...) {
            ok = false;
        }
    }
    if (!ok) {
        const uint32_t err = ZUL_GetSystemLastError();
        Close();
        ZUL_SetSystemLastError(err ? err : 8);
    }
    return ok;
}

void ReadAheadFile::Close() {
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_bStop = true;
    }
    m_work.notify_all();
    for (std::thread& t : m_readers)
        if (t.joinable()) t.join();
    for (Slot& sl : m_slot) {
        if (sl.buf) plat_page_free(sl.buf, READ_AHEAD_CHUNK);
        sl = Slot{};
    }
    if (m_hFile != ZUL_INVALID_FILE) ZUL_CloseFile(m_hFile);
    m_hFile = ZUL_INVALID_FILE;
    m_sPath.clear();
    m_nSize = 0;
}

int ReadAheadFile::Find(uint64_t start) const {
    for (int i = 0; i < kSlots; ++i)
        if (m_slot[i].state != SLOT_EMPTY && !m_slot[i].stale && m_slot[i].start == start) return i;
    return -1;
}

void ReadAheadFile::Want(uint64_t start) {
    if (start >= m_nSize || Find(start) >= 0) return;
    // A free slot, else one holding a chunk behind the position or of an earlier position.
    int pick = -1;
    for (int i = 0; i < kSlots && pick < 0; ++i)
        if (m_slot[i].state == SLOT_EMPTY) pick = i;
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
    const uint32_t openErr = h == ZUL_INVALID_FILE ? ZUL_GetSystemLastError() : 0;
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
        int pick = -1;
        m_work.wait(g, [&] {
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
        sl.taken = true;
        const uint64_t start = sl.start;
        uint8_t* buf = sl.buf;
        g.unlock();
        uint32_t got = 0, err = openErr;
        bool ok = h != ZUL_INVALID_FILE && ZUL_FileSeek(h, int64_t(start), 0, nullptr) == 0 &&
                  ZUL_ReadFile(h, buf, READ_AHEAD_CHUNK, &got) == 0;
        if (h != ZUL_INVALID_FILE && !ok) err = ZUL_GetSystemLastError();
        g.lock();
        sl.got = ok ? got : 0;
        sl.error = ok ? 0 : (err ? err : 5);
        sl.state = ok ? SLOT_READY : SLOT_FAILED;
        sl.taken = false;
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
    if (limit > m_nSize) limit = m_nSize;
    uint8_t* out = static_cast<uint8_t*>(buf);
    std::unique_lock<std::mutex> g(m_lock);
    while (*done < len && offset < limit) {
        const uint64_t chunk = offset - offset % READ_AHEAD_CHUNK;
        m_nPos = chunk;
        int i = Find(chunk);
        if (i < 0) {
            // Somewhere else: what is read ahead for the old position is dropped.
            for (Slot& sl : m_slot) {
                if (sl.state == SLOT_READING)
                    sl.stale = true;
                else
                    sl.state = SLOT_EMPTY;
            }
            // Every slot may still be busy with a dropped read: asked again as they finish.
            for (Want(chunk); (i = Find(chunk)) < 0; Want(chunk)) {
                if (m_bStop) return false;
                m_done.wait(g);
            }
        }
        // Keep the two chunks after this one under way.
        Want(chunk + READ_AHEAD_CHUNK);
        Want(chunk + 2 * uint64_t(READ_AHEAD_CHUNK));
        m_done.wait(g, [&] { return m_slot[i].state != SLOT_READING; });
        Slot& sl = m_slot[i];
        if (sl.state == SLOT_FAILED) {
            const uint32_t err = sl.error;
            sl.state = SLOT_EMPTY;
            ZUL_SetSystemLastError(err);
            return false;
        }
        const uint64_t have = sl.start + sl.got;  // end of the bytes in the chunk
        const uint64_t end = std::min(std::min(have, limit), offset + (len - *done));
        if (end <= offset) break;  // the file ends here
        const uint32_t n = uint32_t(end - offset);
        std::memcpy(out + *done, sl.buf + (offset - sl.start), n);
        *done += n;
        offset += n;
        if (sl.got < READ_AHEAD_CHUNK && offset >= have) break;  // the end of the file
    }
    return true;
}
