// Directories, file attributes and pre-sizing on Linux.
// Attribute word <-> permission bits: a regular file whose owner may write it is 0x20 (archive),
// without owner write permission 0x21 (read-only); directories are 0x10.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_backend.h"
#include "platform/plat.h"
#include "platform/posix/posix_internal.h"

namespace {

std::string native_or_fail(const char* path) {
    std::string n = path && *path ? plat_native_path(path) : std::string();
    if (n.empty()) posix_set_error(ENOENT);
    return n;
}

uint32_t attr_of(const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return PLAT_ATTR_DIRECTORY;
    return (st.st_mode & S_IWUSR) ? PLAT_ATTR_ARCHIVE : (PLAT_ATTR_ARCHIVE | PLAT_ATTR_READONLY);
}

}  // namespace

PLAT_MKDIR_RESULT os_make_dir(const char* path) {
    std::string native = native_or_fail(path);
    if (native.empty()) return PLAT_MKDIR_PATH_NOT_FOUND;
    if (::mkdir(native.c_str(), 0777) == 0) return PLAT_MKDIR_OK;
    int err = errno;
    posix_set_error(err);
    if (err == EEXIST) return PLAT_MKDIR_EXISTS;
    if (err == ENOENT || err == ENOTDIR) return PLAT_MKDIR_PATH_NOT_FOUND;
    return PLAT_MKDIR_FAILED;
}

bool plat_remove_dir(const char* path) {
    std::string native = native_or_fail(path);
    if (native.empty()) return false;
    if (::rmdir(native.c_str()) != 0) {
        posix_fail_errno();
        return false;
    }
    return true;
}

// Entries sorted by name, so that every caller walks a directory in the same order.
bool plat_list_dir(const char* dir, std::vector<PLAT_DIRENT>* out) {
    if (!out) {
        posix_set_error(EINVAL);
        return false;
    }
    out->clear();
    std::string native = native_or_fail(dir);
    if (native.empty()) return false;
    DIR* d = ::opendir(native.c_str());
    if (!d) {
        posix_fail_errno();
        return false;
    }
    int dfd = ::dirfd(d);
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (!e) break;
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st, lst;
        const bool link = ::fstatat(dfd, e->d_name, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
        if (::fstatat(dfd, e->d_name, &st, 0) != 0) {
            if (!link) continue;  // vanished
            st = lst;             // a dangling link: listed as what it is
        }
        PLAT_DIRENT ent;
        ent.name = name;
        ent.isLink = link;
        ent.isDir = S_ISDIR(st.st_mode);
        ent.size = ent.isDir ? 0 : uint64_t(st.st_size);
        ent.attr = attr_of(st);
        out->push_back(std::move(ent));
    }
    int err = errno;
    ::closedir(d);
    if (err) {
        posix_set_error(err);
        out->clear();
        return false;
    }
    std::sort(out->begin(), out->end(), [](const PLAT_DIRENT& a, const PLAT_DIRENT& b) { return a.name < b.name; });
    return true;
}

bool plat_get_file_attributes(const char* path, uint32_t* attr) {
    std::string native = native_or_fail(path);
    if (native.empty()) return false;
    struct stat st;
    if (::stat(native.c_str(), &st) != 0) {
        posix_fail_errno();
        return false;
    }
    if (attr) *attr = attr_of(st);
    return true;
}

// Read-only (0x01) removes every write bit; a word without it gives the owner write permission.
// Directories keep their permissions: on Windows the bit does not stop adding files to them.
bool os_set_file_attributes(const char* path, uint32_t attr) {
    std::string native = native_or_fail(path);
    if (native.empty()) return false;
    struct stat st;
    if (::stat(native.c_str(), &st) != 0) {
        posix_fail_errno();
        return false;
    }
    if (S_ISDIR(st.st_mode)) return true;
    mode_t mode = st.st_mode & 07777;
    mode_t want = (attr & PLAT_ATTR_READONLY) ? (mode & ~mode_t(0222)) : (mode | S_IWUSR);
    if (want != mode && ::chmod(native.c_str(), want) != 0) {
        posix_fail_errno();
        return false;
    }
    return true;
}

bool plat_is_link(const char* path) {
    std::string native = path && *path ? plat_native_path(path) : std::string();
    struct stat st;
    return !native.empty() && ::lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool plat_dir_writable(const char* dir) {
    std::string native = dir && *dir ? plat_native_path(dir) : std::string();
    return !native.empty() && ::access(native.c_str(), W_OK) == 0;
}

bool plat_is_dir(const char* path) {
    std::string native = path && *path ? plat_native_path(path) : std::string();
    if (native.empty()) return false;
    struct stat st;
    return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Reserves n bytes without writing them, then sets the size to exactly n.
bool os_presize_file(ZUL_FILE h, uint64_t n) {
    PosixFile* f = posix_file(h);
    if (!f) {
        posix_set_error(EBADF);
        return false;
    }
    if (n > uint64_t(INT64_MAX)) {
        posix_set_error(EFBIG);
        return false;
    }
    int rc = 0;
    if (n > 0) {
        do {
            rc = ::fallocate(f->fd, 0, 0, off_t(n));
        } while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) {
        int err = errno;
        if (err != EOPNOTSUPP && err != ENOSYS) {  // without fallocate the size alone is set
            posix_set_error(err);
            return false;
        }
    }
    if (::ftruncate(f->fd, off_t(n)) != 0) {
        posix_fail_errno();
        return false;
    }
    f->pos.store(0, std::memory_order_relaxed);
    return true;
}
