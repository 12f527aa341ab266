// Unbuffered overlapped files and completion ports on Windows: the Win32 calls themselves.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <string>

#include "platform/async_io.h"
#include "platform/os_backend.h"
#include "platform/win32/win_handle.h"

static_assert(sizeof(OVERLAPPED) <= sizeof(ZUL_AIO_OVERLAPPED::system), "OVERLAPPED fits the system area");
static_assert(offsetof(ZUL_AIO_OVERLAPPED, system) == 0, "the system's OVERLAPPED pointer is the record's address");
static_assert(alignof(OVERLAPPED) <= 8, "system area alignment");

struct ZUL_AIO_FILE_OBJ {
    HANDLE h = INVALID_HANDLE_VALUE;
    std::string path;
    HANDLE port = nullptr;  // the port the file is bound to
    ULONG_PTR key = 0;
};

struct ZUL_AIO_PORT_OBJ {
    HANDLE h = nullptr;
};

namespace {

ZUL_AIO_FILE_OBJ* file_obj(ZUL_AIO_FILE f) {
    if (!f || f == ZUL_AIO_INVALID_FILE) return nullptr;
    return f;
}

OVERLAPPED* system_overlapped(ZUL_AIO_OVERLAPPED* ov) { return reinterpret_cast<OVERLAPPED*>(ov->system); }

}  // namespace

// A 32-bit process has too little address space to hold every pool's span at once.
void* ZUL_AIOReserveBuffers(size_t) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
}

void ZUL_AIOReleaseBuffers(void*, size_t) {}

bool ZUL_AIOPrepareBuffers(void*, size_t) { return false; }

bool ZUL_AIODiscardBuffers(void*, size_t) { return false; }

ZUL_AIO_FILE os_aio_open_file(const char* path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ZUL_AIO_INVALID_FILE;
    }
    ZUL_AIO_FILE_OBJ* f = new (std::nothrow) ZUL_AIO_FILE_OBJ;
    if (!f) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return ZUL_AIO_INVALID_FILE;
    }
    try {
        f->path = path;
    } catch (...) {
        delete f;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return ZUL_AIO_INVALID_FILE;
    }
    // Existing files only; other handles may keep reading, writing and removing the file.
    f->h = CreateFileA(win_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED, nullptr);
    if (f->h == INVALID_HANDLE_VALUE) {
        WinErrorKeeper keep;
        delete f;
        return ZUL_AIO_INVALID_FILE;
    }
    return f;
}

int os_aio_close_file(ZUL_AIO_FILE h) {
    ZUL_AIO_FILE_OBJ* f = file_obj(h);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    BOOL ok = CloseHandle(f->h);
    WinErrorKeeper keep;
    delete f;
    return ok ? 0 : -1;
}

bool ZUL_AIOIsUnbuffered(ZUL_AIO_FILE h) { return file_obj(h) != nullptr; }

const char* ZUL_AIOFilePath(ZUL_AIO_FILE h) {
    ZUL_AIO_FILE_OBJ* f = file_obj(h);
    return f ? f->path.c_str() : "";
}

ZUL_AIO_PORT ZUL_AIOCreateIoCompletionPort() {
    ZUL_AIO_PORT_OBJ* p = new (std::nothrow) ZUL_AIO_PORT_OBJ;
    if (!p) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    p->h = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (!p->h) {
        WinErrorKeeper keep;
        delete p;
        return nullptr;
    }
    return p;
}

int os_aio_bind_file(ZUL_AIO_PORT port, ZUL_AIO_FILE h, uintptr_t key) {
    ZUL_AIO_FILE_OBJ* f = file_obj(h);
    if (!port || !f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    if (f->port) {
        SetLastError(ERROR_INVALID_PARAMETER);  // a file belongs to one port for its life
        return -1;
    }
    if (CreateIoCompletionPort(f->h, port->h, ULONG_PTR(key), 0) != port->h) return -1;
    f->port = port->h;
    f->key = ULONG_PTR(key);
    return 0;
}

int ZUL_AIOClosePort(ZUL_AIO_PORT port) {
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    BOOL ok = CloseHandle(port->h);
    WinErrorKeeper keep;
    delete port;
    return ok ? 0 : -1;
}

int os_aio_write_file(ZUL_AIO_FILE h, const void* buf, uint32_t len, ZUL_AIO_OVERLAPPED* ov) {
    ZUL_AIO_FILE_OBJ* f = file_obj(h);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    if (!ov || (!buf && len)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    OVERLAPPED* o = system_overlapped(ov);
    std::memset(o, 0, sizeof(*o));
    o->Offset = DWORD(ov->offset & 0xFFFFFFFFu);
    o->OffsetHigh = DWORD(ov->offset >> 32);
    if (WriteFile(f->h, buf, DWORD(len), nullptr, o)) return 0;  // the packet is queued all the same
    return -1;  // ERROR_IO_PENDING or a failure, as the last error says
}

int os_aio_write_file_gather(ZUL_AIO_FILE h, const ZUL_AIO_SEGMENT* segs, int count, ZUL_AIO_OVERLAPPED* ov) {
    if (count == 1 && segs) return os_aio_write_file(h, segs[0].buf, segs[0].len, ov);
    ZUL_AIO_FILE_OBJ* f = file_obj(h);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    if (!ov || !segs || count <= 0 || count > ZUL_AIO_MAX_SEGMENTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const uint32_t page = si.dwPageSize ? si.dwPageSize : 4096;
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (!segs[i].buf || segs[i].len % page != 0 || reinterpret_cast<uintptr_t>(segs[i].buf) % page != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return -1;
        }
        total += segs[i].len;
    }
    if (total > 0xFFFFFFFFu) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // One element per page and a terminating null one; kept until the packet is taken.
    const size_t pages = size_t(total / page);
    FILE_SEGMENT_ELEMENT* el = new (std::nothrow) FILE_SEGMENT_ELEMENT[pages + 1];
    if (!el) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return -1;
    }
    size_t k = 0;
    for (int i = 0; i < count; ++i)
        for (uint32_t at = 0; at < segs[i].len; at += page) {
            el[k].Alignment = 0;
            el[k++].Buffer = PtrToPtr64(static_cast<const char*>(segs[i].buf) + at);
        }
    el[k].Alignment = 0;
    OVERLAPPED* o = system_overlapped(ov);
    std::memset(o, 0, sizeof(*o));
    o->Offset = DWORD(ov->offset & 0xFFFFFFFFu);
    o->OffsetHigh = DWORD(ov->offset >> 32);
    ov->gather = el;
    if (WriteFileGather(f->h, el, DWORD(total), nullptr, o)) return 0;  // the packet is queued all the same
    if (GetLastError() != ERROR_IO_PENDING) {
        WinErrorKeeper keep;
        ov->gather = nullptr;
        delete[] el;
    }
    return -1;
}

int ZUL_AIOCancelIo(ZUL_AIO_FILE h) {
    ZUL_AIO_FILE_OBJ* f = file_obj(h);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    // Every transfer of the handle, whichever thread issued it (CancelIo would reach only the
    // calling thread's).
    if (CancelIoEx(f->h, nullptr)) return 0;
    if (GetLastError() == ERROR_NOT_FOUND) return 0;  // nothing outstanding
    return -1;
}

int ZUL_AIOGetQueuedCompletionStatus(ZUL_AIO_PORT port, ZUL_AIO_PACKET* pkt, uint32_t timeoutMs) {
    if (!port || !pkt) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED o = nullptr;
    BOOL ok = GetQueuedCompletionStatus(port->h, &bytes, &key, &o,
                                        timeoutMs == ZUL_AIO_INFINITE ? INFINITE : DWORD(timeoutMs));
    if (!o) {
        if (!ok) return -1;  // time-out or closed port, as the last error says
        *pkt = ZUL_AIO_PACKET{nullptr, uint32_t(bytes), 0, uintptr_t(key)};
        return 0;
    }
    ZUL_AIO_OVERLAPPED* z = reinterpret_cast<ZUL_AIO_OVERLAPPED*>(o);
    *pkt = ZUL_AIO_PACKET{z, uint32_t(bytes), ok ? 0u : uint32_t(GetLastError()), uintptr_t(key)};
    if (z->gather) {
        // The page list of a gathered write is done with once its packet is here.
        WinErrorKeeper keep;
        delete[] static_cast<FILE_SEGMENT_ELEMENT*>(z->gather);
        z->gather = nullptr;
    }
    return 0;
}

int os_aio_post_queued_completion_status(ZUL_AIO_PORT port, uint32_t bytes, uintptr_t key, ZUL_AIO_OVERLAPPED* ov) {
    if (!port) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return PostQueuedCompletionStatus(port->h, DWORD(bytes), ULONG_PTR(key),
                                      ov ? system_overlapped(ov) : nullptr)
               ? 0
               : -1;
}
