// Raw volume access on Linux: the raw= block device or image file of a drive-map entry.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/plat.h"
#include "platform/posix/posix_internal.h"
#include "platform/zullog.h"

ZUL_FILE plat_open_raw_volume(char letter) {
    std::string dir, raw;
    if (!posix_drive_entry(letter, &dir, &raw) || raw.empty()) {
        posix_set_error(ENOENT);
        return ZUL_INVALID_FILE;
    }
    int fd = ::open(raw.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        posix_fail_errno();
        return ZUL_INVALID_FILE;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISREG(st.st_mode))) {
        int err = errno ? errno : ENODEV;
        ::close(fd);
        posix_set_error(S_ISDIR(st.st_mode) ? EISDIR : err);
        return ZUL_INVALID_FILE;
    }
    return posix_wrap_fd(fd, raw, raw, false, true);
}

// Linux has no dismount step for a volume held open raw: the caller's exclusive use of the
// device is the administrator's matter (nothing of it may be mounted).
bool plat_dismount_volume(ZUL_FILE h) {
    PosixFile* f = posix_file(h);
    if (!f) {
        posix_set_error(EBADF);
        return false;
    }
    LOG_TRACE("<%s [%d] %s>,dismount of %s skipped on this platform", f->path.c_str());
    return true;
}

bool plat_raw_sector_size(ZUL_FILE h, uint32_t* sectorSize) {
    PosixFile* f = posix_file(h);
    if (!f || !sectorSize) {
        posix_set_error(f ? EINVAL : EBADF);
        return false;
    }
    struct stat st;
    if (::fstat(f->fd, &st) != 0) {
        posix_fail_errno();
        return false;
    }
    if (S_ISBLK(st.st_mode)) {
        int ss = 0;
        if (::ioctl(f->fd, BLKSSZGET, &ss) != 0 || ss <= 0) {
            posix_fail_errno();
            return false;
        }
        *sectorSize = uint32_t(ss);
        return true;
    }
    *sectorSize = 512;  // an image file
    return true;
}
