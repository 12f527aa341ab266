// Cross-process file locks on Linux: flock on the lock file, which the kernel drops when the
// holder's process ends.
#include "platform/disk_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/plat.h"
#include "platform/posix/posix_internal.h"

struct PLAT_FILE_LOCK {
    int fd = -1;
    std::string native;
};

namespace {

uint32_t read_pid(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0) return 0;
    return uint32_t(std::strtoul(buf, nullptr, 10));
}

}  // namespace

uint32_t plat_process_id() { return uint32_t(::getpid()); }

int plat_lock_file(const char* path, PLAT_FILE_LOCK** lock, uint32_t* holderPid) {
    if (holderPid) *holderPid = 0;
    if (!lock || !path) {
        posix_set_error(EINVAL);
        return PLAT_LOCK_ERROR;
    }
    *lock = nullptr;
    const std::string native = plat_native_path(path);
    if (native.empty()) {
        posix_set_error(ENOENT);
        return PLAT_LOCK_ERROR;
    }
    // A holder removes the file when it lets go: a lock taken on a file that was removed in the
    // meantime guards nothing, so the file is opened again until the lock is on the one the
    // path names.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const int fd = ::open(native.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            posix_fail_errno();
            return PLAT_LOCK_ERROR;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            if (holderPid) *holderPid = read_pid(fd);
            ::close(fd);
            if (err == EWOULDBLOCK) return PLAT_LOCK_HELD;
            posix_set_error(err);
            return PLAT_LOCK_ERROR;
        }
        struct stat held, named;
        if (::fstat(fd, &held) != 0 || ::lstat(native.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        char text[32];
        const int n = std::snprintf(text, sizeof text, "%u\n", unsigned(::getpid()));
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0 || ::write(fd, text, size_t(n)) != n) {
            // The lock holds without the id; a refused caller then names no holder.
        }
        PLAT_FILE_LOCK* l = new (std::nothrow) PLAT_FILE_LOCK;
        if (!l) {
            ::close(fd);
            posix_set_error(ENOMEM);
            return PLAT_LOCK_ERROR;
        }
        l->fd = fd;
        l->native = native;
        *lock = l;
        return PLAT_LOCK_TAKEN;
    }
    posix_set_error(EAGAIN);
    return PLAT_LOCK_ERROR;
}

void plat_unlock_file(PLAT_FILE_LOCK* lock) {
    if (!lock) return;
    // Removed while still held, so that nobody locks the old file after it is gone.
    ::unlink(lock->native.c_str());
    ::close(lock->fd);
    delete lock;
}

uint32_t plat_lock_file_holder(const char* path) {
    const std::string native = path ? plat_native_path(path) : std::string();
    if (native.empty()) return 0;
    const int fd = ::open(native.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    const uint32_t pid = read_pid(fd);
    ::close(fd);
    return pid;
}
