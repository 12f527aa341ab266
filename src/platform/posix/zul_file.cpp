// Runtime file functions over POSIX descriptors (the backend of the platform's file calls);
// positioned I/O keeps the handle's own file position.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "platform/os_backend.h"
#include "platform/plat.h"
#include "platform/posix/posix_internal.h"

namespace {

thread_local uint32_t t_last_error = 0;

// Reads up to len bytes at off, retrying interrupted and partial transfers. -1 on error.
int64_t pread_full(int fd, void* buf, uint64_t len, uint64_t off) {
    uint64_t total = 0;
    while (total < len) {
        ssize_t n = ::pread(fd, static_cast<char*>(buf) + total, size_t(len - total), off_t(off + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        total += uint64_t(n);
    }
    return int64_t(total);
}

int64_t pwrite_full(int fd, const void* buf, uint64_t len, uint64_t off, uint64_t* written) {
    uint64_t total = 0;
    while (total < len) {
        ssize_t n = ::pwrite(fd, static_cast<const char*>(buf) + total, size_t(len - total), off_t(off + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            *written = total;
            return -1;
        }
        if (n == 0) {
            errno = ENOSPC;
            *written = total;
            return -1;
        }
        total += uint64_t(n);
    }
    *written = total;
    return int64_t(total);
}

std::string native_or_fail(const char* path) {
    if (!path || !*path) {
        posix_set_error(ENOENT);
        return std::string();
    }
    std::string n = plat_native_path(path);
    if (n.empty()) posix_set_error(ENOENT);  // an unmapped drive letter: no such path
    return n;
}

// Windows semantics of the read-only attribute: a file without owner write permission is not
// written, truncated or deleted, whoever the process runs as.
bool read_only_file(const struct stat& st) { return S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR); }

}  // namespace

// ---- shared helpers of the backend --------------------------------------------------------
void posix_set_error(int err) { t_last_error = uint32_t(err); }

int posix_fail_errno() {
    posix_set_error(errno ? errno : EIO);
    return -1;
}

PosixFile* posix_file(ZUL_FILE h) {
    if (!h || h == ZUL_INVALID_FILE) return nullptr;
    return static_cast<PosixFile*>(h);
}

ZUL_FILE posix_wrap_fd(int fd, const std::string& path, const std::string& native, bool direct, bool raw) {
    PosixFile* f = new (std::nothrow) PosixFile;
    if (!f) {
        ::close(fd);
        posix_set_error(ENOMEM);
        return ZUL_INVALID_FILE;
    }
    f->path = path;
    f->native = native;
    f->fd = fd;
    f->direct = direct;
    f->raw = raw;
    return f;
}

bool posix_fd_size(int fd, uint64_t* size) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        posix_fail_errno();
        return false;
    }
    if (S_ISBLK(st.st_mode)) {
        uint64_t bytes = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            posix_fail_errno();
            return false;
        }
        *size = bytes;
        return true;
    }
    *size = uint64_t(st.st_size);
    return true;
}

// ---- last error ----------------------------------------------------------------------------
uint32_t ZUL_GetSystemLastError() { return t_last_error; }
void ZUL_SetSystemLastError(uint32_t code) { t_last_error = code; }

// ---- files ---------------------------------------------------------------------------------
ZUL_FILE os_open_file(const char* path, uint32_t flags, uint32_t attr) {
    if (!path) {
        posix_set_error(EINVAL);
        return ZUL_INVALID_FILE;
    }
    std::string given = path;
    std::string native = native_or_fail(path);
    if (native.empty()) return ZUL_INVALID_FILE;

    const bool rd = flags & ZUL_READ, wr = flags & ZUL_WRITE;
    if ((flags & ZUL_TRUNC) && !wr) {  // truncating needs write access, as on Windows
        posix_set_error(EINVAL);
        return ZUL_INVALID_FILE;
    }
    int oflags = (rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY) | O_CLOEXEC;
    if (flags & ZUL_CREATE) oflags |= O_CREAT;
    if (flags & ZUL_NOFOLLOW) oflags |= O_NOFOLLOW;
    // Truncation is done after the checks below, so that a refused open changes nothing.
    bool direct = attr & ZUL_ATTR_NOBUFFER;
    int fd = ::open(native.c_str(), oflags | (direct ? O_DIRECT : 0), 0666);
    if (fd < 0 && direct && errno == EINVAL) {
        direct = false;  // the file system has no direct I/O: buffered access instead
        fd = ::open(native.c_str(), oflags, 0666);
    }
    if (fd < 0) {
        posix_fail_errno();
        return ZUL_INVALID_FILE;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        posix_fail_errno();
        ::close(fd);
        return ZUL_INVALID_FILE;
    }
    int refuse = S_ISDIR(st.st_mode) ? EISDIR : (wr && read_only_file(st)) ? EACCES : 0;
    if (refuse) {
        ::close(fd);
        posix_set_error(refuse);
        return ZUL_INVALID_FILE;
    }
    ZUL_FILE h = posix_wrap_fd(fd, given, native, direct, false);
    if (h == ZUL_INVALID_FILE) return h;
    if ((flags & ZUL_TRUNC) && S_ISREG(st.st_mode) && st.st_size > 0) {
        if (::ftruncate(fd, 0) != 0) {
            posix_fail_errno();
            uint32_t err = ZUL_GetSystemLastError();
            ZUL_CloseFile(h);
            posix_set_error(int(err));
            return ZUL_INVALID_FILE;
        }
    }
    if (flags & ZUL_SEQUENTIAL) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return h;
}

int ZUL_CloseFile(ZUL_FILE h) {
    PosixFile* f = posix_file(h);
    if (!f) {
        posix_set_error(EBADF);
        return -1;
    }
    int rc = ::close(f->fd);
    int err = errno;
    delete f;
    if (rc != 0 && err != EINTR) {
        posix_set_error(err);
        return -1;
    }
    return 0;
}

int os_read_file(ZUL_FILE h, void* buf, uint32_t len, uint32_t* done) {
    if (done) *done = 0;
    PosixFile* f = posix_file(h);
    if (!f || (!buf && len)) {
        posix_set_error(f ? EINVAL : EBADF);
        return -1;
    }
    if (len == 0) return 0;
    uint64_t pos = f->pos.load(std::memory_order_relaxed);
    int64_t n = pread_full(f->fd, buf, len, pos);
    if (n < 0) return posix_fail_errno();
    f->pos.store(pos + uint64_t(n), std::memory_order_relaxed);
    if (done) *done = uint32_t(n);
    return 0;
}

int os_write_file(ZUL_FILE h, const void* buf, uint32_t len, uint32_t* done) {
    if (done) *done = 0;
    PosixFile* f = posix_file(h);
    if (!f || (!buf && len)) {
        posix_set_error(f ? EINVAL : EBADF);
        return -1;
    }
    if (len == 0) return 0;
    uint64_t pos = f->pos.load(std::memory_order_relaxed);
    uint64_t written = 0;
    int64_t n = pwrite_full(f->fd, buf, len, pos, &written);
    // A write that fails part-way still moves the position past what reached the file.
    f->pos.store(pos + written, std::memory_order_relaxed);
    if (done) *done = uint32_t(written);
    if (n < 0) return posix_fail_errno();
    return 0;
}

int os_file_seek(ZUL_FILE h, int64_t offset, int origin, int64_t* newPos) {
    PosixFile* f = posix_file(h);
    if (!f) {
        posix_set_error(EBADF);
        return -1;
    }
    int64_t base = 0;
    if (origin == 1) {
        base = int64_t(f->pos.load(std::memory_order_relaxed));
    } else if (origin == 2) {
        uint64_t size = 0;
        if (!posix_fd_size(f->fd, &size)) return -1;
        base = int64_t(size);
    } else if (origin != 0) {
        posix_set_error(EINVAL);
        return -1;
    }
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
        posix_set_error(EINVAL);
        return -1;
    }
    int64_t target = base + offset;
    f->pos.store(uint64_t(target), std::memory_order_relaxed);
    if (newPos) *newPos = target;
    return 0;
}

int os_file_flush(ZUL_FILE h) {
    PosixFile* f = posix_file(h);
    if (!f) {
        posix_set_error(EBADF);
        return -1;
    }
    if (::fdatasync(f->fd) != 0 && errno != EINVAL && errno != EROFS) return posix_fail_errno();
    return 0;
}

int os_file_stat(ZUL_FILE h, ZUL_FILE_STAT* st) {
    PosixFile* f = posix_file(h);
    if (!f || !st) {
        posix_set_error(f ? EINVAL : EBADF);
        return -1;
    }
    uint64_t size = 0;
    if (!posix_fd_size(f->fd, &size)) return -1;
    st->size = size;
    return 0;
}

const char* ZUL_FilePath(ZUL_FILE h) {
    PosixFile* f = posix_file(h);
    return f ? f->path.c_str() : "";
}

// mode: 0 exists, 2 writable, 4 readable, 6 both (as _access numbers them).
int ZUL_AccessFile(const char* path, int mode) {
    std::string native = native_or_fail(path);
    if (native.empty()) return -1;
    int amode = F_OK;
    if (mode & 2) amode |= W_OK;
    if (mode & 4) amode |= R_OK;
    if (::access(native.c_str(), amode) != 0) return posix_fail_errno();
    if (mode & 2) {
        struct stat st;
        if (::stat(native.c_str(), &st) == 0 && read_only_file(st)) {
            posix_set_error(EACCES);
            return -1;
        }
    }
    return 0;
}

int os_delete_file(const char* path) {
    std::string native = native_or_fail(path);
    if (native.empty()) return -1;
    struct stat st;
    if (::lstat(native.c_str(), &st) != 0) return posix_fail_errno();
    if (S_ISDIR(st.st_mode)) {
        posix_set_error(EISDIR);
        return -1;
    }
    if (read_only_file(st)) {
        posix_set_error(EACCES);
        return -1;
    }
    if (::unlink(native.c_str()) != 0) return posix_fail_errno();
    return 0;
}

// Copies bytes and permission bits. The destination is never the source itself, and a
// destination left half-written by a failure is removed.
int os_copy_file(const char* from, const char* to, int failIfExists) {
    std::string nFrom = native_or_fail(from);
    if (nFrom.empty()) return -1;
    std::string nTo = native_or_fail(to);
    if (nTo.empty()) return -1;

    int in = ::open(nFrom.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return posix_fail_errno();
    struct stat sst;
    if (::fstat(in, &sst) != 0) {
        posix_fail_errno();
        ::close(in);
        return -1;
    }
    struct stat dst;
    int refuse = S_ISDIR(sst.st_mode) ? EISDIR : 0;
    if (!refuse && ::stat(nTo.c_str(), &dst) == 0) {
        if (failIfExists)
            refuse = EEXIST;
        else if (dst.st_dev == sst.st_dev && dst.st_ino == sst.st_ino)
            refuse = EINVAL;  // copying a file onto itself would truncate it first
        else if (S_ISDIR(dst.st_mode))
            refuse = EISDIR;
        else if (read_only_file(dst))
            refuse = EACCES;
    }
    if (refuse) {
        ::close(in);
        posix_set_error(refuse);
        return -1;
    }
    int out = ::open(nTo.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC), 0600);
    if (out < 0) {
        posix_fail_errno();
        ::close(in);
        return -1;
    }
    std::vector<char> buf;
    try {
        buf.resize(1 << 20);
    } catch (const std::bad_alloc&) {
        ::close(in);
        ::close(out);
        ::unlink(nTo.c_str());
        posix_set_error(ENOMEM);
        return -1;
    }
    uint64_t off = 0;
    int err = 0;
    for (;;) {
        int64_t n = pread_full(in, buf.data(), buf.size(), off);
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) break;
        uint64_t written = 0;
        if (pwrite_full(out, buf.data(), uint64_t(n), off, &written) < 0) {
            err = errno;
            break;
        }
        off += uint64_t(n);
    }
    if (!err && ::fchmod(out, sst.st_mode & 07777) != 0) err = errno;
    if (::close(out) != 0 && !err && errno != EINTR) err = errno;
    ::close(in);
    if (err) {
        ::unlink(nTo.c_str());
        posix_set_error(err);
        return -1;
    }
    return 0;
}

// Moves a file or directory; an existing destination is never replaced (EEXIST), as on Windows.
int os_rename_file(const char* from, const char* to) {
    std::string nFrom = native_or_fail(from);
    if (nFrom.empty()) return -1;
    std::string nTo = native_or_fail(to);
    if (nTo.empty()) return -1;
    if (::renameat2(AT_FDCWD, nFrom.c_str(), AT_FDCWD, nTo.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return posix_fail_errno();
    // File systems without the no-replace form: check, then rename.
    struct stat st;
    if (::lstat(nTo.c_str(), &st) == 0) {
        posix_set_error(EEXIST);
        return -1;
    }
    if (::rename(nFrom.c_str(), nTo.c_str()) != 0) return posix_fail_errno();
    return 0;
}

uint32_t os_device_lost_error() { return EIO; }

bool os_replace_file(const char* from, const char* to) {
    std::string nFrom = native_or_fail(from);
    if (nFrom.empty()) return false;
    std::string nTo = native_or_fail(to);
    if (nTo.empty()) return false;
    struct stat st;
    if (::stat(nTo.c_str(), &st) == 0 && read_only_file(st)) {
        posix_set_error(EACCES);
        return false;
    }
    if (::rename(nFrom.c_str(), nTo.c_str()) != 0) {
        posix_fail_errno();
        return false;
    }
    // The new directory entry reaches the disk with the directory's own flush.
    const size_t slash = nTo.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : nTo.substr(0, slash));
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}
