// Raw volume access on Linux: the raw= block device or image file of a drive-map entry.
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/plat.h"
#include "platform/posix/posix_internal.h"
#include "platform/zullog.h"

namespace {

std::string real_path(const std::string& p) {
    std::string out = p;
    if (char* r = ::realpath(p.c_str(), nullptr)) {
        out = r;
        ::free(r);
    }
    return out;
}

// Mount-table fields escape blanks and backslashes as \ooo.
std::string unescape_field(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
            out.push_back(char(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

struct FILE_ID {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FILE_ID& o) const { return dev == o.dev && ino == o.ino; }
};

// The file behind a loop device, by identity (a hard link or another path to the same file
// is the same file): from the driver, else from the path sysfs shows.
bool loop_backing(const std::string& name, FILE_ID* id) {
    const int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct loop_info64 info;
        std::memset(&info, 0, sizeof info);
        const bool ok = ::ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
        ::close(fd);
        if (ok) {
            id->dev = dev_t(info.lo_device);
            id->ino = ino_t(info.lo_inode);
            return true;
        }
    }
    std::ifstream in("/sys/block/" + name + "/loop/backing_file");
    std::string backing;
    struct stat st;
    if (!(in && std::getline(in, backing)) || ::stat(backing.c_str(), &st) != 0) return false;
    id->dev = st.st_dev;
    id->ino = st.st_ino;
    return true;
}

// Device numbers of every loop device whose backing file is the image.
std::set<dev_t> loop_devices_of(const FILE_ID& image) {
    std::set<dev_t> out;
    DIR* d = ::opendir("/sys/block");
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("loop", 0) != 0) continue;
        FILE_ID id;
        struct stat st;
        if (loop_backing(name, &id) && id == image && ::stat(("/dev/" + name).c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            out.insert(st.st_rdev);
    }
    ::closedir(d);
    return out;
}

std::string sys_block_path(dev_t dev) {
    return "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

// A device that another block device is built on (a device mapper or RAID member): its holder.
std::string holder_of(dev_t dev) {
    DIR* d = ::opendir((sys_block_path(dev) + "/holders").c_str());
    if (!d) return "";
    std::string holder;
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') holder = e->d_name;
    }
    ::closedir(d);
    return holder;
}

// The device a mount-table line names (its major:minor field), as a number.
bool parse_devno(const std::string& text, dev_t* dev) {
    unsigned maj = 0, min = 0;
    if (std::sscanf(text.c_str(), "%u:%u", &maj, &min) != 2) return false;
    *dev = makedev(maj, min);
    return true;
}

}  // namespace

ZUL_FILE plat_open_raw_volume(char letter) {
    std::string dir, raw;
    if (!posix_drive_entry(letter, &dir, &raw) || raw.empty()) {
        posix_set_error(ENOENT);
        return ZUL_INVALID_FILE;
    }
    struct stat named;
    const bool block = ::stat(raw.c_str(), &named) == 0 && S_ISBLK(named.st_mode);
    // Held exclusively while the handle is open: a block device refuses the open while a file
    // system has it mounted or another job holds it (O_EXCL); an image file takes a lock that
    // another job's open finds taken.
    int fd = ::open(raw.c_str(), O_RDWR | O_CLOEXEC | (block ? O_EXCL : 0));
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
    if (S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        posix_set_error(EBUSY);
        return ZUL_INVALID_FILE;
    }
    ZUL_FILE h = posix_wrap_fd(fd, raw, raw, false, true);
    if (PosixFile* f = posix_file(h)) f->rawSectorSize = posix_drive_raw_sector(letter);
    return h;
}

// Linux has no dismount step for a volume held open raw: the callers refuse a volume that is
// mounted anywhere (plat_raw_volume_mount_point) before they write it.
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
    *sectorSize = f->rawSectorSize ? f->rawSectorSize : 512;  // an image file
    return true;
}

bool plat_raw_volume_geometry(ZUL_FILE h, PLAT_RAW_GEOMETRY* g) {
    PosixFile* f = posix_file(h);
    if (!f || !g) {
        posix_set_error(f ? EINVAL : EBADF);
        return false;
    }
    PLAT_RAW_GEOMETRY out;
    if (!plat_raw_sector_size(h, &out.sectorSize) || !posix_fd_size(f->fd, &out.lengthBytes)) return false;
    struct stat st;
    if (::fstat(f->fd, &st) != 0) {
        posix_fail_errno();
        return false;
    }
    if (S_ISBLK(st.st_mode)) {
        // A partition names its start on the whole disk in 512-byte units; a whole disk has none.
        std::ifstream in("/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                         std::to_string(minor(st.st_rdev)) + "/start");
        unsigned long long start512 = 0;
        if (in >> start512) out.offsetSectors = start512 * 512ull / out.sectorSize;
    }
    *g = out;
    return true;
}

bool plat_raw_volume_mount_point(char letter, std::string* mountPoint) {
    std::string dir, raw;
    if (!posix_drive_entry(letter, &dir, &raw) || raw.empty()) return false;
    struct stat st;
    if (::stat(raw.c_str(), &st) != 0) return false;
    // Everything the raw volume is, by identity: the block device, or the image file and every
    // loop device over it (a loop device's own backing file counts as the image).
    std::set<dev_t> devices;
    FILE_ID image;
    bool haveImage = false;
    if (S_ISBLK(st.st_mode)) {
        devices.insert(st.st_rdev);
        char name[32];
        std::snprintf(name, sizeof name, "loop%u", unsigned(minor(st.st_rdev)));
        haveImage = major(st.st_rdev) == 7 && loop_backing(name, &image);
    } else if (S_ISREG(st.st_mode)) {
        image.dev = st.st_dev;
        image.ino = st.st_ino;
        haveImage = true;
    }
    if (haveImage) {
        const std::set<dev_t> loops = loop_devices_of(image);
        devices.insert(loops.begin(), loops.end());
    }
    std::set<std::string> deviceDirs;
    for (dev_t d : devices) {
        const std::string h = holder_of(d);
        if (!h.empty()) {
            if (mountPoint) *mountPoint = "the device " + h + " built on it";
            return true;
        }
        deviceDirs.insert(real_path(sys_block_path(d)));
    }
    // mountinfo: id parent major:minor root mount-point options ... - type source super-options
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, point;
        if (!(fields >> id >> parent >> devno >> root >> point)) continue;
        std::string word, type, source;
        while (fields >> word && word != "-") {
        }
        if (!(fields >> type >> source)) continue;
        source = unescape_field(source);
        dev_t mounted = 0;
        bool match = parse_devno(devno, &mounted) && devices.count(mounted);
        // A partition of the device is as good as the device itself.
        if (!match && mounted) {
            const std::string sys = real_path(sys_block_path(mounted));
            for (const std::string& d : deviceDirs)
                if (sys.size() > d.size() && sys.compare(0, d.size() + 1, d + "/") == 0) match = true;
        }
        // FUSE mounts show an anonymous device: their source names what they read.
        struct stat src;
        if (!match && !source.empty() && source[0] == '/' && ::stat(source.c_str(), &src) == 0) {
            match = (S_ISBLK(src.st_mode) && devices.count(src.st_rdev)) ||
                    (haveImage && S_ISREG(src.st_mode) && src.st_dev == image.dev && src.st_ino == image.ino);
        }
        if (match) {
            if (mountPoint) *mountPoint = unescape_field(point);
            return true;
        }
    }
    return false;
}

bool plat_raw_volume_remounts() { return false; }
