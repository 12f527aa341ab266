#include "picture/ExportPic.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <cctype>
#include <new>
#include <vector>

#include "catalogue/aligned_read.h"
#include "dravo/dravo.h"
#include "catalogue/pic_head_check.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "record/WriteRangeState.h"
#include "util/path_util.h"
#include "util/text_util.h"

typedef long long ll;

namespace {

std::atomic<uint32_t> g_chunk{PIC_EXPORT_CHUNK};

// How long a slow export pauses after each chunk.
constexpr uint32_t SLOW_PAUSE_MS = 3000;
// How long the export of a file being recorded waits for the bytes handed over for it to reach
// the disk, and how often in one export pictures written while they were read are read again.
constexpr uint32_t WRITE_WAIT_MS = 2000;
constexpr int MAX_REREADS = 8;

// A chunk buffer in large pages where the system has them: the unbuffered reads of a chunk
// then reach the device in few pieces, and the buffer's first use faults in few pages.
class ChunkBuffer {
public:
    ChunkBuffer() = default;
    ~ChunkBuffer() {
        if (m_p) plat_page_free(m_p, m_n);
    }
    ChunkBuffer(const ChunkBuffer&) = delete;
    ChunkBuffer& operator=(const ChunkBuffer&) = delete;
    bool allocate(size_t n) {
        m_p = static_cast<uint8_t*>(plat_large_page_alloc(n));
        m_n = m_p ? n : 0;
        return m_p != nullptr;
    }
    uint8_t* get() const { return m_p; }
    size_t size() const { return m_n; }

private:
    uint8_t* m_p = nullptr;
    size_t m_n = 0;
};

// Writes one picture file whole; a short write removes it.
bool write_picture(const std::string& path, const uint8_t* data, uint32_t len) {
    ZUL_FILE f = ZUL_OpenFile(path.c_str(), ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC, ZUL_ATTR_NORMAL);
    if (f == ZUL_INVALID_FILE) return false;
    uint32_t done = 0;
    const bool ok = len == 0 || (ZUL_WriteFile(f, data, len, &done) == 0 && done == len);
    ZUL_CloseFile(f);
    if (!ok) ZUL_DeleteFile(path.c_str());
    return ok;
}

// Writes the pictures of the export on threads of their own, so that writing them overlaps
// reading and scanning the next chunk. A job points into one of the two chunk buffers; a
// buffer is read again only after its jobs are done.
class PictureWriter {
public:
    explicit PictureWriter(const char* source, int* total) : m_source(source), m_total(total) {
        for (std::thread& t : m_threads) t = std::thread([this] { Run(); });
    }
    ~PictureWriter() {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        for (std::thread& t : m_threads) t.join();
    }
    void Add(int buffer, std::string path, const uint8_t* data, uint32_t len) {
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_jobs.push_back(Job{buffer, std::move(path), data, len});
            ++m_pending[buffer];
        }
        m_wake.notify_all();
    }
    // Waits until the jobs of a buffer are written; false once any write failed.
    bool Drain(int buffer) {
        std::unique_lock<std::mutex> g(m_lock);
        m_done.wait(g, [&] { return m_pending[buffer] == 0; });
        return !m_failed;
    }
    bool DrainAll() { return Drain(0) && Drain(1); }

private:
    struct Job {
        int buffer;
        std::string path;
        const uint8_t* data;
        uint32_t len;
    };
    void Run() {
        std::unique_lock<std::mutex> g(m_lock);
        for (;;) {
            m_wake.wait(g, [&] { return m_stop || !m_jobs.empty(); });
            if (m_jobs.empty()) return;
            Job job = std::move(m_jobs.front());
            m_jobs.pop_front();
            const bool skip = m_failed;
            g.unlock();
            bool ok = skip || write_picture(job.path, job.data, job.len);
            g.lock();
            if (!ok) {
                LOG_ERROR("<%s [%d] %s>,Leave DRAVO_ExportPicFromFile Fail, Write pic Fail, pic_path=%s, sys_error=%d",
                          job.path.c_str(), int(ZUL_GetSystemLastError()));
                m_failed = true;
            } else if (!skip) {
                *m_total += 1;
                LOG_DEBUG("<%s [%d] %s>,save one pic success, file_path=%s, the num=%d, pic_path=%s", m_source,
                          *m_total, job.path.c_str());
            }
            --m_pending[job.buffer];
            m_done.notify_all();
        }
    }

    const char* m_source;
    int* m_total;  // counted under m_lock while jobs are pending
    std::mutex m_lock;
    std::condition_variable m_wake, m_done;
    std::deque<Job> m_jobs;
    int m_pending[2] = {0, 0};
    bool m_failed = false;
    bool m_stop = false;
    // Four writers: a file's bytes are copied into the system's cache outside the directory's
    // lock, so that filling the files of a chunk goes on in parallel and keeps up with reading.
    std::thread m_threads[4];
};

// The export of one file; the source handle is closed by the caller.
class PicExporter {
public:
    PicExporter(const char* file_path, const char* save_dir, int is_fast, int* total_num,
                DRAVO_EXPORT_PROCESS_CB cb, void* user_data, int bDravoHeader)
        : m_path(file_path), m_dir(save_dir), m_fast(is_fast != 0), m_total(total_num), m_cb(cb), m_user(user_data),
          m_flag(bDravoHeader ? PIC_HEAD_FLAG : ZOR_VRB_PIC_FLAG), m_dravo(bDravoHeader != 0) {}
    ~PicExporter() {
        if (m_file != ZUL_INVALID_FILE) ZUL_CloseFile(m_file);
    }

    int Run();

private:
    bool Report(int progress) {
        if (!m_cb || m_cb(m_path, progress, m_user) != 0) return true;
        LOG_TRACE("<%s [%d] %s>,processCB return FALSE, user want to stop the pic export process, file_path=%s", m_path);
        return false;
    }
    // Scans one chunk; returns 1 to go on at *next, 2 to read again from *next (a picture there
    // was being written while the chunk was read), 0 when the file is done, -1 on failure.
    int ScanChunk(const uint8_t* buf, uint32_t len, uint64_t offset, uint64_t* next);
    // A picture at [begin, end) of the chunk just read holds the bytes its writer gave: they were
    // on the disk before the read (below m_growBefore), or no writer reached them until after it.
    bool Untouched(uint64_t begin, uint64_t end) const {
        return end <= uint64_t(m_growBefore) || begin >= uint64_t(m_growAfter);
    }
    bool HeadAt(const uint8_t* p, pic_head* h) const;
    // True when the output directory held the name before this export.
    bool Existed(const std::string& name, const std::string& path) const;
    void ListOutputDir();
    void Save(const pic_head& h, const uint8_t* pic, uint64_t absOffset);

    const char* m_path;
    std::string m_dir;
    bool m_fast;
    int* m_total;
    DRAVO_EXPORT_PROCESS_CB m_cb;
    void* m_user;
    uint32_t m_flag;
    bool m_dravo;
    ZUL_FILE m_file = ZUL_INVALID_FILE;
    uint64_t m_size = 0;
    uint32_t m_chunk = PIC_EXPORT_CHUNK;
    PictureWriter* m_writer = nullptr;
    int m_buffer = 0;                 // the chunk buffer being scanned
    // Where a writer of this process may still hand over bytes of the file, before and after the
    // chunk was read (INT64_MAX when none has it open), and how often pictures may be read again.
    int64_t m_growBefore = INT64_MAX;
    int64_t m_growAfter = INT64_MAX;
    int m_rereadsLeft = MAX_REREADS;
    std::set<std::string> m_named;    // names given in this export
    // Names in the output directory when the export began, lower-cased (a hit is asked of the
    // file system, which knows its own rule for case), so that a picture's name is not looked
    // up in a directory the writers keep adding to; false when it could not be listed.
    bool m_listed = false;
    std::set<std::string> m_existing;
    bool m_haveWhen = false;
    int64_t m_whenSecond = 0;         // the second whose text m_when holds
    std::string m_when;
};

bool PicExporter::HeadAt(const uint8_t* p, pic_head* h) const {
    uint32_t flag;
    std::memcpy(&flag, p, 4);
    if (flag != m_flag) return false;
    std::memcpy(h, p, sizeof(*h));
    const bool ok = m_dravo ? check_header(*h) : check_vrb_header(*h);
    // The addition is part of the bytes after the head: a head claiming more is not a picture.
    return ok && h->addition_len <= h->total_len;
}

bool PicExporter::Existed(const std::string& name, const std::string& path) const {
    if (!m_listed) return path_exists(path);
    std::string low = name;
    for (char& c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
    return m_existing.count(low) && path_exists(path);
}

void PicExporter::ListOutputDir() {
    std::vector<PLAT_DIRENT> entries;
    if (!plat_list_dir(m_dir.c_str(), &entries)) return;
    try {
        for (const PLAT_DIRENT& e : entries) {
            std::string low = e.name;
            for (char& c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
            m_existing.insert(low);
        }
        m_listed = true;
    } catch (const std::bad_alloc&) {
        m_existing.clear();
    }
}

void PicExporter::Save(const pic_head& h, const uint8_t* pic, uint64_t absOffset) {
    // Pictures of one second come one after the other: its text is made once.
    if (!m_haveWhen || h.tick / 1000 != m_whenSecond) {
        m_when = time_to_text("%Y-%m-%d %H%M%S", h.tick / 1000);
        m_whenSecond = h.tick / 1000;
        m_haveWhen = true;
    }
    const std::string& when = m_when;
    char name[320];
    std::snprintf(name, sizeof(name), "%s_%x.jpg", when.c_str(), h.random_flag);
    std::string path = m_dir + "/" + name;
    // Names given earlier in this export count as existing: their files may not be written yet.
    if (m_named.count(path) || Existed(name, path)) {
        std::snprintf(name, sizeof(name), "%s_%x_%lld.jpg", when.c_str(), h.random_flag, (ll)absOffset);
        path = m_dir + "/" + name;
    }
    m_named.insert(path);
    m_writer->Add(m_buffer, path, pic, h.total_len - h.addition_len);
}

int PicExporter::ScanChunk(const uint8_t* buf, uint32_t len, uint64_t offset, uint64_t* next) {
    // A chunk no longer than a head holds no head that was not seen before: the file is done.
    if (len <= PIC_HEAD_LEN) return 0;
    const uint32_t scanEnd = len - PIC_HEAD_LEN;  // heads start before this
    const uint8_t first = uint8_t(m_flag & 0xFF);
    uint32_t p = 0;
    while (p < scanEnd) {
        const void* hit = std::memchr(buf + p, first, scanEnd - p);
        if (!hit) {
            p = scanEnd;
            break;
        }
        p = uint32_t(static_cast<const uint8_t*>(hit) - buf);
        pic_head h;
        if (!HeadAt(buf + p, &h)) {
            ++p;
            continue;
        }
        const uint64_t span = uint64_t(PIC_HEAD_LEN) + h.total_len;
        if (span > PIC_EXPORT_CHUNK || span > m_chunk) {
            LOG_ERROR("<%s [%d] %s>,Leave DRAVO_ExportPicFromFile Fail, file_path=%s, find pic data too long, something "
                      "wrong, pichead_len(=%d) + pic_head->total_len(=%d) > READ_DATA_BUF=%d",
                      m_path, int(PIC_HEAD_LEN), int(h.total_len), int(m_chunk));
            return -1;
        }
        if (uint64_t(p) + span > len) {
            // Cut off by the end of the file: nothing follows it. Otherwise the next chunk starts
            // at the head and holds the whole picture.
            if (offset + p + span > m_size) return 0;
            *next = offset + p;
            return 1;
        }
        if (!Untouched(offset + p, offset + p + span)) {
            if (m_rereadsLeft > 0) {
                --m_rereadsLeft;
                *next = offset + p;
                return 2;
            }
            // Pictures keep arriving while they are read: the newest are left out, never saved torn.
            LOG_WARN("<%s [%d] %s>,DRAVO_ExportPicFromFile file_path=%s, picture at offset=%llu is being written, "
                     "left out",
                     m_path, (unsigned long long)(offset + p));
            ++p;
            continue;
        }
        Save(h, buf + p + PIC_HEAD_LEN, offset + p);
        p += uint32_t(span);
    }
    // The last head-length bytes are scanned again at the start of the next chunk, unless a
    // picture already reached past them.
    *next = offset + std::max(scanEnd, p);
    return 1;
}

int PicExporter::Run() {
    *m_total = 0;
    if (!Report(0)) return 0;
    // Read access only: the source may be a read-only copy of a record file.
    m_file = ZUL_OpenFile(m_path, ZUL_READ | ZUL_SEQUENTIAL, ZUL_ATTR_NOBUFFER);
    ZUL_FILE_STAT st{};
    const bool opened = m_file != ZUL_INVALID_FILE;
    if (opened && (ZUL_FileStat(m_file, &st) != 0 || st.size == 0)) {
        LOG_ERROR("<%s [%d] %s>,Leave DRAVO_ExportPicFromFile Fail, file_size=0, no data, file_path=%s", m_path);
        return 0;
    }
    if (!opened) {
        LOG_ERROR("<%s [%d] %s>,Leave DRAVO_ExportPicFromFile Fail, open file fail file_path=%s, sys_error=%d", m_path,
                  int(ZUL_GetSystemLastError()));
        return 0;
    }
    const uint64_t size = st.size;
    m_size = size;
    m_chunk = g_chunk.load();
    uint32_t sector = get_sector_size(m_path);
    if (sector == 0) sector = 4096;
    // Two chunk buffers, each a chunk plus a sector on either side for the aligned window: one
    // is read and scanned while the pictures of the other are written.
    ChunkBuffer bufs[2];
    for (ChunkBuffer& b : bufs)
        if (!b.allocate(size_t(m_chunk) + 2 * size_t(sector))) {
            LOG_ERROR("<%s [%d] %s>,Leave DRAVO_ExportPicFromFile Fail, file_path=%s, new buf fail sys_error=%d",
                      m_path, int(ZUL_GetSystemLastError()));
            return 0;
        }
    ListOutputDir();
    PictureWriter writer(m_path, m_total);
    m_writer = &writer;
    const float step = 95.0f * float(m_chunk) / float(size);
    int progress = 0;
    uint64_t offset = 0;
    while (offset < size) {
        ChunkBuffer& buf = bufs[m_buffer];
        if (!writer.Drain(m_buffer)) return 0;
        const uint32_t len = uint32_t(std::min<uint64_t>(m_chunk, size - offset));
        // A file that this process is recording: the bytes handed over for the chunk are read
        // once they are on the disk.
        if (!write_video_range_wait(m_path, offset, offset + len, WRITE_WAIT_MS, &m_growBefore)) {
            LOG_ERROR("<%s [%d] %s>,Leave DRAVO_ExportPicFromFile Fail, file_path=%s is being written and its bytes "
                      "from offset=%llu are not on the disk yet, try again",
                      m_path, (unsigned long long)offset);
            writer.DrainAll();
            return 0;
        }
        ALIGNED_WINDOW w;
        if (!aligned_window(offset, len, sector, &w) || w.length > buf.size() ||
            read_window(m_file, w, len, buf.get()) != ALIGNED_READ_OK) {
            LOG_ERROR("<%s [%d] %s>,Leave DRAVO_ExportPicFromFile Fail, open file fail file_path=%s, sys_error=%d",
                      m_path, int(ZUL_GetSystemLastError()));
            writer.DrainAll();
            return 0;
        }
        write_video_range_state(m_path, offset, offset + len, false, &m_growAfter);
        if (!m_fast) ZUL_Sleep(SLOW_PAUSE_MS);
        // The running progress stays below the final 100, however small the file.
        progress = std::min(95, int(float(progress) + step));
        if (!Report(progress)) {
            writer.DrainAll();
            return 0;
        }
        uint64_t next = offset;
        const int r = ScanChunk(buf.get() + w.head, len, offset, &next);
        if (r < 0) {
            writer.DrainAll();
            return 0;
        }
        if (r == 0 || (r == 1 && next <= offset)) break;
        offset = next;
        m_buffer ^= 1;
    }
    if (!writer.DrainAll()) return 0;
    if (!Report(100)) return 0;
    return 1;
}

}  // namespace

void pic_export_set_chunk_for_test(uint32_t bytes) {
    g_chunk.store(bytes == 0 || bytes > PIC_EXPORT_CHUNK ? PIC_EXPORT_CHUNK : std::max<uint32_t>(bytes, 2 * PIC_HEAD_LEN));
}

extern "C" int DRAVO_CALL DRAVO_ExportPicFromFile(const char* file_path, const char* save_dir, int is_fast,
                                                  int* total_num, DRAVO_EXPORT_PROCESS_CB processCB, void* user_data,
                                                  int bDravoHeader) {
    if (!file_path || !save_dir || !total_num) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_ExportPicFromFile Leave Fail, file_path or save_dir or total_num is NULL, please "
                  "Check");
        return 0;
    }
    LOG_TRACE("<%s [%d] %s>,Enter DRAVO_ExportPicFromFile file_path=%s, save_dir=%s, is_fast=%d, *total_num=%d, "
              "processCB=%p, user_data=%p, bDravoHeader=%d",
              file_path, save_dir, is_fast, *total_num, (void*)processCB, user_data, bDravoHeader);
    if (!make_dir_recursive(save_dir)) {
        LOG_ERROR("<%s [%d] %s>,Leave DRAVO_ExportPicFromFile Fail, file_path=%s, make_dir_recursive fail, save_dir=%s, "
                  "sys_error=%d",
                  file_path, save_dir, int(ZUL_GetSystemLastError()));
        return 0;
    }
    PicExporter exporter(file_path, save_dir, is_fast, total_num, processCB, user_data, bDravoHeader);
    const int r = exporter.Run();
    if (r == 1)
        LOG_TRACE("<%s [%d] %s>,Leave DRAVO_ExportPicFromFile success, file_path=%s, save_dir=%s, total_num=%d",
                  file_path, save_dir, *total_num);
    return r;
}
