// The platform layer's public file, directory, volume and asynchronous-write calls: each asks
// the test seam (fault rules, volume overrides, the power-cut journal) and then forwards to the
// operating-system backend. This is the only place where the seam touches I/O, so that both
// targets fail, transfer short and lose unflushed writes in exactly the same way.
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/fault.h"
#include "platform/os_backend.h"

namespace {

// A FAULT_FAIL rule for op on path: true when the call must fail (the last error is set).
// A FAULT_SHORT rule lowers *len instead, where the caller passes one.
bool injected(FAULT_OP op, const char* path, uint32_t* len = nullptr) {
    if (!fault_internal::any_active()) return false;
    FAULT_ACTION action = FAULT_FAIL;
    uint32_t error = 0, shortLen = 0;
    if (!fault_internal::check(op, path, &action, &error, &shortLen)) return false;
    if (action == FAULT_SHORT) {
        if (len && *len > shortLen) *len = shortLen;
        return false;
    }
    ZUL_SetSystemLastError(error);
    return true;
}

// Writes and flushes on a path whose power has been cut fail as on a device that is gone.
bool power_cut(const char* path) {
    if (!fault_internal::any_active() || !fault_internal::power_is_cut(path)) return false;
    ZUL_SetSystemLastError(os_device_lost_error());
    return true;
}

// Size of the file behind h and the bytes [offset, offset + len) it holds now (clipped at the
// end), read through a second, buffered handle so that write-only and unbuffered handles need
// nothing special. False (last error set) when they cannot be read.
bool read_before(ZUL_FILE h, uint64_t offset, uint64_t len, uint64_t* size, std::string* old) {
    ZUL_FILE_STAT st{};
    if (os_file_stat(h, &st) != 0) return false;
    *size = st.size;
    old->clear();
    if (offset >= st.size || len == 0) return true;
    const uint64_t n = len < st.size - offset ? len : st.size - offset;
    ZUL_FILE r = os_open_file(ZUL_FilePath(h), ZUL_READ | ZUL_SHARE, 0);
    if (r == ZUL_INVALID_FILE) return false;
    bool ok = true;
    try {
        old->resize(size_t(n));
    } catch (...) {
        ok = false;
    }
    int64_t pos = 0;
    uint64_t got = 0;
    if (ok && os_file_seek(r, int64_t(offset), 0, &pos) != 0) ok = false;
    while (ok && got < n) {
        uint64_t left = n - got;
        uint32_t chunk = uint32_t(left < (1u << 30) ? left : (1u << 30)), done = 0;
        if (os_read_file(r, old->data() + got, chunk, &done) != 0) ok = false;
        if (done == 0) break;
        got += done;
    }
    uint32_t err = ZUL_GetSystemLastError();
    ZUL_CloseFile(r);
    ZUL_SetSystemLastError(err);
    if (ok) old->resize(size_t(got));
    return ok;
}

// Journals a write of len bytes at the handle's position before it happens, when the seam
// tracks the file. False when the old bytes cannot be read: the write must then not happen.
bool journal_write(ZUL_FILE h, const void* buf, uint32_t len) {
    const char* path = ZUL_FilePath(h);
    if (!fault_internal::tracked(path)) return true;
    int64_t pos = 0;
    if (os_file_seek(h, 0, 1, &pos) != 0) return false;
    uint64_t size = 0;
    std::string old;
    if (!read_before(h, uint64_t(pos), len, &size, &old)) return false;
    fault_internal::journal_write(path, uint64_t(pos), old, size, buf, len);
    return true;
}

// Journals a change of the file's size to n (the tail a shrink loses is kept).
bool journal_resize(ZUL_FILE h, uint64_t n) {
    const char* path = ZUL_FilePath(h);
    if (!fault_internal::tracked(path)) return true;
    ZUL_FILE_STAT st{};
    if (os_file_stat(h, &st) != 0) return false;
    uint64_t size = 0;
    std::string old;
    if (n < st.size && !read_before(h, n, st.size - n, &size, &old)) return false;
    fault_internal::journal_resize(path, n < st.size ? n : st.size, old, st.size, n);
    return true;
}

// Ports the asynchronous files are bound to, so that a transfer cut to nothing can still
// complete on its port. Only looked at while the seam is active.
struct AioBinding {
    ZUL_AIO_PORT port;
    uintptr_t key;
};
std::mutex g_bindLock;
std::map<ZUL_AIO_FILE, AioBinding>& bindings() {
    static auto* m = new std::map<ZUL_AIO_FILE, AioBinding>;  // never destroyed
    return *m;
}

}  // namespace

// ---- files ---------------------------------------------------------------------------------
ZUL_FILE ZUL_OpenFile(const char* path, uint32_t flags, uint32_t attr) {
    if (!fault_internal::any_active()) return os_open_file(path, flags, attr);
    if (!path) return os_open_file(path, flags, attr);
    if (injected(FAULT_OP_OPEN, path)) return ZUL_INVALID_FILE;
    // Truncating a file the power-cut journal watches is done here, after journalling its
    // contents, so that a cut can bring them back; once the power is cut it is refused.
    const bool watched = fault_internal::tracked(path) || fault_internal::power_is_cut(path);
    if (!(flags & ZUL_TRUNC) || !(flags & ZUL_WRITE) || !watched) return os_open_file(path, flags, attr);
    if (power_cut(path)) return ZUL_INVALID_FILE;
    std::shared_lock<std::shared_mutex> io(fault_internal::cut_lock());
    ZUL_FILE h = os_open_file(path, flags & ~uint32_t(ZUL_TRUNC), attr);
    if (h == ZUL_INVALID_FILE) return h;
    if (!journal_resize(h, 0) || !os_presize_file(h, 0)) {
        uint32_t err = ZUL_GetSystemLastError();
        ZUL_CloseFile(h);
        ZUL_SetSystemLastError(err);
        return ZUL_INVALID_FILE;
    }
    return h;
}

int ZUL_ReadFile(ZUL_FILE h, void* buf, uint32_t len, uint32_t* done) {
    if (fault_internal::any_active() && h && h != ZUL_INVALID_FILE) {
        if (done) *done = 0;
        if (injected(FAULT_OP_READ, ZUL_FilePath(h), &len)) return -1;
    }
    return os_read_file(h, buf, len, done);
}

int ZUL_WriteFile(ZUL_FILE h, const void* buf, uint32_t len, uint32_t* done) {
    if (!fault_internal::any_active() || !h || h == ZUL_INVALID_FILE) return os_write_file(h, buf, len, done);
    if (done) *done = 0;
    const char* path = ZUL_FilePath(h);
    if (injected(FAULT_OP_WRITE, path, &len)) return -1;
    // The armed power cut may fall on this very write.
    fault_internal::count_tracked_write(path);
    std::shared_lock<std::shared_mutex> io(fault_internal::cut_lock());
    if (power_cut(path)) return -1;
    if (len == 0 || !buf) return os_write_file(h, buf, len, done);
    if (!journal_write(h, buf, len)) return -1;
    return os_write_file(h, buf, len, done);
}

int ZUL_FileSeek(ZUL_FILE h, int64_t offset, int origin, int64_t* newPos) {
    if (fault_internal::any_active() && h && h != ZUL_INVALID_FILE && injected(FAULT_OP_SEEK, ZUL_FilePath(h)))
        return -1;
    return os_file_seek(h, offset, origin, newPos);
}

int ZUL_FileFlush(ZUL_FILE h) {
    if (!fault_internal::any_active() || !h || h == ZUL_INVALID_FILE) return os_file_flush(h);
    const char* path = ZUL_FilePath(h);
    if (injected(FAULT_OP_FLUSH, path)) return -1;
    std::shared_lock<std::shared_mutex> io(fault_internal::cut_lock());
    if (power_cut(path)) return -1;
    if (os_file_flush(h) != 0) return -1;
    fault_internal::journal_flushed(path);
    return 0;
}

int ZUL_FileStat(ZUL_FILE h, ZUL_FILE_STAT* st) {
    if (fault_internal::any_active() && h && h != ZUL_INVALID_FILE && injected(FAULT_OP_STAT, ZUL_FilePath(h)))
        return -1;
    return os_file_stat(h, st);
}

int ZUL_DeleteFile(const char* path) {
    if (path && injected(FAULT_OP_DELETE, path)) return -1;
    return os_delete_file(path);
}

int ZUL_CopyFile(const char* from, const char* to, int failIfExists) {
    if (from && to && (injected(FAULT_OP_COPY, from) || injected(FAULT_OP_COPY, to))) return -1;
    return os_copy_file(from, to, failIfExists);
}

int ZUL_RenameFile(const char* from, const char* to) {
    if (from && to && (injected(FAULT_OP_RENAME, from) || injected(FAULT_OP_RENAME, to))) return -1;
    return os_rename_file(from, to);
}

// A replacement of a file the power-cut journal watches is refused once the power is cut.
bool plat_replace_file(const char* from, const char* to) {
    if (from && to && (injected(FAULT_OP_RENAME, from) || injected(FAULT_OP_RENAME, to))) return false;
    if (to && power_cut(to)) return false;
    return os_replace_file(from, to);
}

// ---- directories, attributes, pre-sizing ----------------------------------------------------------
PLAT_MKDIR_RESULT plat_make_dir(const char* path) {
    if (path && injected(FAULT_OP_MKDIR, path)) return PLAT_MKDIR_FAILED;
    return os_make_dir(path);
}

bool plat_set_file_attributes(const char* path, uint32_t attr) {
    if (path && injected(FAULT_OP_ATTR, path)) return false;
    return os_set_file_attributes(path, attr);
}

bool plat_presize_file(ZUL_FILE h, uint64_t n) {
    if (!fault_internal::any_active() || !h || h == ZUL_INVALID_FILE) return os_presize_file(h, n);
    const char* path = ZUL_FilePath(h);
    if (injected(FAULT_OP_PRESIZE, path)) return false;
    fault_internal::count_tracked_write(path);
    std::shared_lock<std::shared_mutex> io(fault_internal::cut_lock());
    if (power_cut(path)) return false;
    if (!journal_resize(h, n)) return false;
    return os_presize_file(h, n);
}

// A new file of exactly n bytes; an existing one is replaced (emptied first), so the result
// reads as zeros whatever the file held before.
bool plat_create_presized_file(const char* path, uint64_t n) {
    ZUL_FILE h = ZUL_OpenFile(path, ZUL_READ | ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC | ZUL_NOFOLLOW, 0);
    if (h == ZUL_INVALID_FILE) return false;
    bool ok = plat_presize_file(h, n);
    uint32_t err = ZUL_GetSystemLastError();
    if (ZUL_CloseFile(h) != 0 && ok) return false;
    if (!ok) ZUL_SetSystemLastError(err);
    return ok;
}

// ---- volumes ---------------------------------------------------------------------------------
uint32_t plat_get_drive_type(const char* root) {
    uint32_t v = 0;
    if (fault_internal::drive_type(root, &v)) return v;
    return os_get_drive_type(root);
}

// A chosen free space makes a volume of at least that size, even where the real one is unknown.
bool plat_get_disk_free_space(const char* path, uint64_t* freeToCaller, uint64_t* totalBytes) {
    uint64_t forced = 0;
    if (!fault_internal::free_space(path, &forced)) return os_get_disk_free_space(path, freeToCaller, totalBytes);
    uint64_t realTotal = 0;
    const bool real = os_get_disk_free_space(path, nullptr, &realTotal);
    if (freeToCaller) *freeToCaller = forced;
    if (totalBytes) *totalBytes = real && realTotal > forced ? realTotal : forced;
    return true;
}

uint32_t plat_get_sector_size(const char* path) {
    uint32_t v = 0;
    if (fault_internal::sector_size(path, &v)) return v;
    return os_get_sector_size(path);
}

// The seam changes the figures of a volume that exists; it does not make one up.
bool plat_get_volume_info(const char* root, uint32_t* serial, std::string* label, std::string* fsName) {
    if (!os_get_volume_info(root, serial, label, fsName)) return false;
    uint32_t forcedSerial = 0;
    std::string forcedFs;
    if (serial && fault_internal::volume_serial(root, &forcedSerial)) *serial = forcedSerial;
    if (fsName && fault_internal::fs_name(root, &forcedFs)) *fsName = forcedFs;
    return true;
}

// ---- asynchronous files ------------------------------------------------------------------------
ZUL_AIO_FILE ZUL_AIOOpenFile(const char* path) {
    if (path && injected(FAULT_OP_OPEN, path)) return ZUL_AIO_INVALID_FILE;
    return os_aio_open_file(path);
}

int ZUL_AIOCloseFile(ZUL_AIO_FILE f) {
    {
        std::lock_guard<std::mutex> g(g_bindLock);
        bindings().erase(f);
    }
    return os_aio_close_file(f);
}

int ZUL_AIOBindFile(ZUL_AIO_PORT port, ZUL_AIO_FILE f, uintptr_t key) {
    if (os_aio_bind_file(port, f, key) != 0) return -1;
    std::lock_guard<std::mutex> g(g_bindLock);
    try {
        bindings()[f] = AioBinding{port, key};
    } catch (...) {
        // Without the entry a transfer cut to nothing by a fault rule is refused instead.
    }
    return 0;
}

// A transfer cut to nothing completes at once, with 0 bytes, on the file's port.
static int complete_empty(ZUL_AIO_FILE f, ZUL_AIO_OVERLAPPED* ov) {
    AioBinding b{};
    {
        std::lock_guard<std::mutex> g(g_bindLock);
        auto it = bindings().find(f);
        if (it == bindings().end()) {
            ZUL_SetSystemLastError(ZUL_AIO_ERROR_INVALID_PARAMETER);
            return -1;
        }
        b = it->second;
    }
    if (os_aio_post_queued_completion_status(b.port, 0, b.key, ov) != 0) return -1;
    ZUL_SetSystemLastError(ZUL_AIO_ERROR_IO_PENDING);
    return -1;
}

// What a device transfers of a cut transfer: on an unbuffered file only its whole sectors.
static uint32_t device_transfer_length(ZUL_AIO_FILE f, const char* path, uint32_t len) {
    if (len == 0 || !ZUL_AIOIsUnbuffered(f)) return len;
    uint32_t sector = os_get_sector_size(path);
    if (sector == 0) sector = 512;
    return len - len % sector;
}

// An unbuffered transfer is durable once it completes (the engine's index follows completions),
// so these writes are not journalled; they fail once the power is cut. A short rule cuts the
// transfer to the whole sectors below its length on unbuffered files (all a device transfers),
// and a transfer cut to nothing completes at once with 0 bytes.
int ZUL_AIOWriteFile(ZUL_AIO_FILE f, const void* buf, uint32_t len, ZUL_AIO_OVERLAPPED* ov) {
    if (!fault_internal::any_active() || !f || f == ZUL_AIO_INVALID_FILE || !ov || (!buf && len))
        return os_aio_write_file(f, buf, len, ov);
    const char* path = ZUL_AIOFilePath(f);
    if (injected(FAULT_OP_WRITE, path, &len)) return -1;
    fault_internal::count_tracked_write(path);
    if (power_cut(path)) return -1;
    len = device_transfer_length(f, path, len);
    if (len != 0) return os_aio_write_file(f, buf, len, ov);
    return complete_empty(f, ov);
}

// As ZUL_AIOWriteFile, with the total length: a short rule keeps the whole sectors below it,
// which are those of the first segments.
int ZUL_AIOWriteFileGather(ZUL_AIO_FILE f, const ZUL_AIO_SEGMENT* segs, int count, ZUL_AIO_OVERLAPPED* ov) {
    if (!fault_internal::any_active() || !f || f == ZUL_AIO_INVALID_FILE || !ov || !segs || count <= 0 ||
        count > ZUL_AIO_MAX_SEGMENTS)
        return os_aio_write_file_gather(f, segs, count, ov);
    uint32_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (!segs[i].buf && segs[i].len) return os_aio_write_file_gather(f, segs, count, ov);
        total += segs[i].len;
    }
    const char* path = ZUL_AIOFilePath(f);
    uint32_t len = total;
    if (injected(FAULT_OP_WRITE, path, &len)) return -1;
    fault_internal::count_tracked_write(path);
    if (power_cut(path)) return -1;
    len = device_transfer_length(f, path, len);
    if (len == total) return os_aio_write_file_gather(f, segs, count, ov);
    if (len != 0) {
        ZUL_AIO_SEGMENT cut[ZUL_AIO_MAX_SEGMENTS];
        int n = 0;
        for (uint32_t left = len; n < count && left; ++n) {
            cut[n] = segs[n];
            if (cut[n].len > left) cut[n].len = left;
            left -= cut[n].len;
        }
        return os_aio_write_file_gather(f, cut, n, ov);
    }
    return complete_empty(f, ov);
}

int ZUL_AIOPostQueuedCompletionStatus(ZUL_AIO_PORT port, uint32_t bytes, uintptr_t key, ZUL_AIO_OVERLAPPED* ov) {
    return os_aio_post_queued_completion_status(port, bytes, key, ov);
}
