// Unbuffered overlapped files and completion ports on Linux.
//
// Each port owns a pool of I/O threads. Issuing a write only queues it for them, so the
// issuing thread never waits for the disk; a thread carries it out with pwrite (pwritev for a
// gathered write) on the file's O_DIRECT descriptor and queues the packet on the port. (A pool doing pwrite was measured
// against io_uring on the writer's workload and gave the same throughput and CPU per GiB; it
// needs no kernel feature that sandboxes often switch off, and cancelling a queued transfer is
// taking it off the queue.)
//
// Lifetimes: a descriptor stays open while transfers of it are queued or under way, even after
// ZUL_AIOCloseFile; a port's state lives while a file bound to it does.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/async_io.h"
#include "platform/os_backend.h"
#include "platform/plat.h"
#include "platform/posix/posix_internal.h"
#include "platform/zullog.h"

namespace {

struct PortCore;

struct FileCore {
    PosixFile pf;  // path, native path, descriptor, O_DIRECT flag
    std::mutex bindLock;
    std::shared_ptr<PortCore> port;  // set once by ZUL_AIOBindFile
    uintptr_t key = 0;
    ~FileCore() {
        if (pf.fd >= 0) ::close(pf.fd);
    }
};

struct Request {
    std::shared_ptr<FileCore> file;
    iovec iov[ZUL_AIO_MAX_SEGMENTS];  // the bytes, in file order
    int iovcnt = 0;
    uint32_t len = 0;  // bytes to transfer
    ZUL_AIO_OVERLAPPED* ov = nullptr;
};

struct PortCore {
    // Packets waiting for a taker.
    std::mutex lock;
    std::condition_variable ready;
    std::deque<ZUL_AIO_PACKET> packets;
    bool closed = false;

    // Transfers waiting for an I/O thread. Lock order: workLock, then lock.
    std::mutex workLock;
    std::condition_variable work;
    std::deque<Request> todo;
    bool stopping = false;
    std::vector<std::thread> workers;

    // False when the port is closed (the packet is then dropped).
    bool post(const ZUL_AIO_PACKET& p) {
        {
            std::lock_guard<std::mutex> g(lock);
            if (closed) return false;
            try {
                packets.push_back(p);
            } catch (...) {
                return false;
            }
        }
        ready.notify_one();
        return true;
    }
};

// Enough transfers in flight to keep a few disks busy; more threads than this bought nothing
// in measurement.
int io_thread_count() {
    int n = 2 * ZUL_GetCPUNumber();
    if (n < 8) n = 8;
    if (n > 64) n = 64;
    return n;
}

// Carries out one transfer and returns its packet.
ZUL_AIO_PACKET perform(Request& r) {
    ZUL_AIO_PACKET p{r.ov, 0, 0, r.file->key};
    PosixFile& f = r.file->pf;
    uint32_t done = 0;
    iovec* iov = r.iov;
    int cnt = r.iovcnt;
    while (done < r.len && cnt > 0) {
        ssize_t n = cnt == 1 ? ::pwrite(f.fd, iov->iov_base, iov->iov_len, off_t(r.ov->offset + done))
                             : ::pwritev(f.fd, iov, cnt, off_t(r.ov->offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            p.status = uint32_t(errno);
            break;
        }
        if (n == 0) {
            p.status = ENOSPC;
            break;
        }
        done += uint32_t(n);
        // Past what went out: whole segments, then part of the next one.
        for (size_t left = size_t(n); left && cnt > 0;) {
            if (left >= iov->iov_len) {
                left -= iov->iov_len;
                ++iov;
                --cnt;
            } else {
                iov->iov_base = static_cast<char*>(iov->iov_base) + left;
                iov->iov_len -= left;
                left = 0;
            }
        }
    }
    p.bytes = done;
    return p;
}

void io_thread(PortCore* port) {
    for (;;) {
        Request r;
        {
            std::unique_lock<std::mutex> l(port->workLock);
            port->work.wait(l, [port] { return port->stopping || !port->todo.empty(); });
            if (port->todo.empty()) return;  // stopping and drained
            r = std::move(port->todo.front());
            port->todo.pop_front();
        }
        ZUL_AIO_PACKET p = perform(r);
        port->post(p);
    }
}

std::shared_ptr<PortCore> bound_port(FileCore* c, uintptr_t* key) {
    std::lock_guard<std::mutex> g(c->bindLock);
    if (key) *key = c->key;
    return c->port;
}

}  // namespace

// The handle objects: a reference to the shared state.
struct ZUL_AIO_FILE_OBJ {
    std::shared_ptr<FileCore> core;
};
struct ZUL_AIO_PORT_OBJ {
    std::shared_ptr<PortCore> core;
};

void* ZUL_AIOReserveBuffers(size_t bytes) {
    if (bytes == 0) {
        posix_set_error(EINVAL);
        return nullptr;
    }
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        posix_fail_errno();
        return nullptr;
    }
    return p;
}

void ZUL_AIOReleaseBuffers(void* p, size_t bytes) {
    if (p && bytes) ::munmap(p, bytes);
}

bool ZUL_AIOPrepareBuffers(void* p, size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    if (p && bytes && ::madvise(p, bytes, MADV_POPULATE_WRITE) == 0) return true;
#endif
    return false;
}

bool ZUL_AIODiscardBuffers(void* p, size_t bytes) { return p && bytes && ::madvise(p, bytes, MADV_DONTNEED) == 0; }

ZUL_AIO_FILE os_aio_open_file(const char* path) {
    if (!path || !*path) {
        posix_set_error(ENOENT);
        return ZUL_AIO_INVALID_FILE;
    }
    std::string native = plat_native_path(path);
    if (native.empty()) {
        posix_set_error(ENOENT);  // an unmapped drive letter
        return ZUL_AIO_INVALID_FILE;
    }
    bool direct = true;
    int fd = ::open(native.c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0 && errno == EINVAL) {
        // The file system takes no direct I/O (tmpfs, some FUSE mounts): write through the cache.
        direct = false;
        fd = ::open(native.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) LOG_DEBUG("<%s [%d] %s>,ZUL_AIOOpenFile %s without O_DIRECT (refused by the file system)", path);
    }
    if (fd < 0) {
        posix_fail_errno();
        return ZUL_AIO_INVALID_FILE;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int saved = errno;
        ::close(fd);
        posix_set_error(saved);
        return ZUL_AIO_INVALID_FILE;
    }
    if (!S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR)) {
        // Only ordinary files, and a read-only one is not written whoever the process runs as.
        ::close(fd);
        posix_set_error(S_ISREG(st.st_mode) ? EACCES : EINVAL);
        return ZUL_AIO_INVALID_FILE;
    }
    ZUL_AIO_FILE_OBJ* obj = new (std::nothrow) ZUL_AIO_FILE_OBJ;
    FileCore* core = obj ? new (std::nothrow) FileCore : nullptr;
    if (!core) {
        delete obj;
        ::close(fd);
        posix_set_error(ENOMEM);
        return ZUL_AIO_INVALID_FILE;
    }
    core->pf.path = path;
    core->pf.native = native;
    core->pf.fd = fd;
    core->pf.direct = direct;
    try {
        obj->core.reset(core);
    } catch (...) {
        delete obj;  // reset() has already deleted core
        posix_set_error(ENOMEM);
        return ZUL_AIO_INVALID_FILE;
    }
    return obj;
}

int os_aio_close_file(ZUL_AIO_FILE f) {
    if (!f || f == ZUL_AIO_INVALID_FILE) {
        posix_set_error(EBADF);
        return -1;
    }
    delete f;  // the descriptor closes when the last queued transfer has let go of it
    return 0;
}

bool ZUL_AIOIsUnbuffered(ZUL_AIO_FILE f) {
    if (!f || f == ZUL_AIO_INVALID_FILE) return false;
    return f->core->pf.direct;
}

const char* ZUL_AIOFilePath(ZUL_AIO_FILE f) {
    if (!f || f == ZUL_AIO_INVALID_FILE) return "";
    return f->core->pf.path.c_str();
}

ZUL_AIO_PORT ZUL_AIOCreateIoCompletionPort() {
    ZUL_AIO_PORT_OBJ* obj = new (std::nothrow) ZUL_AIO_PORT_OBJ;
    PortCore* core = obj ? new (std::nothrow) PortCore : nullptr;
    if (!core) {
        delete obj;
        posix_set_error(ENOMEM);
        return nullptr;
    }
    try {
        obj->core.reset(core);
    } catch (...) {
        delete obj;  // reset() has already deleted core
        posix_set_error(ENOMEM);
        return nullptr;
    }
    const int n = io_thread_count();
    try {
        for (int i = 0; i < n; ++i) core->workers.emplace_back(io_thread, core);
    } catch (...) {
        {
            std::lock_guard<std::mutex> g(core->workLock);
            core->stopping = true;
        }
        core->work.notify_all();
        for (auto& t : core->workers) t.join();
        delete obj;
        posix_set_error(EAGAIN);
        return nullptr;
    }
    return obj;
}

int os_aio_bind_file(ZUL_AIO_PORT port, ZUL_AIO_FILE f, uintptr_t key) {
    if (!port || !f || f == ZUL_AIO_INVALID_FILE) {
        posix_set_error(EBADF);
        return -1;
    }
    FileCore* c = f->core.get();
    std::lock_guard<std::mutex> g(c->bindLock);
    if (c->port) {
        posix_set_error(EINVAL);  // a file belongs to one port for its life
        return -1;
    }
    c->port = port->core;
    c->key = key;
    return 0;
}

int ZUL_AIOClosePort(ZUL_AIO_PORT port) {
    if (!port) {
        posix_set_error(EBADF);
        return -1;
    }
    PortCore* c = port->core.get();
    // Transfers already queued are carried out; then the threads end.
    {
        std::lock_guard<std::mutex> g(c->workLock);
        c->stopping = true;
    }
    c->work.notify_all();
    for (auto& t : c->workers)
        if (t.joinable()) t.join();
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->closed = true;
        c->packets.clear();
    }
    c->ready.notify_all();
    delete port;
    return 0;
}

int os_aio_write_file(ZUL_AIO_FILE f, const void* buf, uint32_t len, ZUL_AIO_OVERLAPPED* ov) {
    const ZUL_AIO_SEGMENT seg{buf, len};
    return os_aio_write_file_gather(f, &seg, 1, ov);
}

int os_aio_write_file_gather(ZUL_AIO_FILE f, const ZUL_AIO_SEGMENT* segs, int count, ZUL_AIO_OVERLAPPED* ov) {
    if (!f || f == ZUL_AIO_INVALID_FILE) {
        posix_set_error(EBADF);
        return -1;
    }
    if (!ov || !segs || count <= 0 || count > ZUL_AIO_MAX_SEGMENTS) {
        posix_set_error(EINVAL);
        return -1;
    }
    Request r;
    uint64_t len = 0;
    for (int i = 0; i < count; ++i) {
        if (!segs[i].buf && segs[i].len) {
            posix_set_error(EINVAL);
            return -1;
        }
        r.iov[i].iov_base = const_cast<void*>(segs[i].buf);
        r.iov[i].iov_len = segs[i].len;
        len += segs[i].len;
    }
    if (len > 0xFFFFFFFFu) {
        posix_set_error(EINVAL);
        return -1;
    }
    r.iovcnt = count;
    r.file = f->core;
    uintptr_t key = 0;
    std::shared_ptr<PortCore> port = bound_port(r.file.get(), &key);
    if (!port) {
        posix_set_error(EINVAL);  // no port to complete on
        return -1;
    }
    r.len = uint32_t(len);
    r.ov = ov;
    {
        std::lock_guard<std::mutex> g(port->workLock);
        if (port->stopping) {
            posix_set_error(EBADF);
            return -1;
        }
        try {
            port->todo.push_back(std::move(r));
        } catch (...) {
            posix_set_error(ENOMEM);
            return -1;
        }
    }
    port->work.notify_one();
    posix_set_error(int(ZUL_AIO_ERROR_IO_PENDING));
    return -1;
}

int ZUL_AIOCancelIo(ZUL_AIO_FILE f) {
    if (!f || f == ZUL_AIO_INVALID_FILE) {
        posix_set_error(EBADF);
        return -1;
    }
    uintptr_t key = 0;
    std::shared_ptr<PortCore> port = bound_port(f->core.get(), &key);
    if (!port) return 0;  // nothing was ever issued
    std::vector<ZUL_AIO_OVERLAPPED*> cancelled;
    {
        std::lock_guard<std::mutex> g(port->workLock);
        for (auto it = port->todo.begin(); it != port->todo.end();) {
            if (it->file == f->core) {
                try {
                    cancelled.push_back(it->ov);
                } catch (...) {
                    break;  // the rest are carried out instead
                }
                it = port->todo.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (ZUL_AIO_OVERLAPPED* ov : cancelled) port->post(ZUL_AIO_PACKET{ov, 0, ZUL_AIO_ERROR_ABORTED, key});
    return 0;
}

int ZUL_AIOGetQueuedCompletionStatus(ZUL_AIO_PORT port, ZUL_AIO_PACKET* pkt, uint32_t timeoutMs) {
    if (!port || !pkt) {
        posix_set_error(int(ZUL_AIO_ERROR_INVALID_HANDLE));
        return -1;
    }
    std::shared_ptr<PortCore> keep = port->core;  // a port closed meanwhile stays valid here
    PortCore* c = keep.get();
    std::unique_lock<std::mutex> l(c->lock);
    auto have = [c] { return c->closed || !c->packets.empty(); };
    if (timeoutMs == ZUL_AIO_INFINITE) {
        c->ready.wait(l, have);
    } else if (!c->ready.wait_for(l, std::chrono::milliseconds(timeoutMs), have)) {
        posix_set_error(int(ZUL_AIO_WAIT_TIMEOUT));
        return -1;
    }
    if (c->packets.empty()) {
        posix_set_error(int(ZUL_AIO_ERROR_ABANDONED_WAIT));
        return -1;
    }
    *pkt = c->packets.front();
    c->packets.pop_front();
    return 0;
}

int os_aio_post_queued_completion_status(ZUL_AIO_PORT port, uint32_t bytes, uintptr_t key, ZUL_AIO_OVERLAPPED* ov) {
    if (!port) {
        posix_set_error(int(ZUL_AIO_ERROR_INVALID_HANDLE));
        return -1;
    }
    if (!port->core->post(ZUL_AIO_PACKET{ov, bytes, 0, key})) {
        posix_set_error(int(ZUL_AIO_ERROR_ABANDONED_WAIT));
        return -1;
    }
    return 0;
}
