// Raw volume access on Linux: the raw= block device or image file of a drive-map entry.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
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

// Loop devices whose backing file is the image.
std::set<std::string> loop_devices_of(const std::string& image) {
    std::set<std::string> out;
    DIR* d = ::opendir("/sys/block");
    if (!d) return out;
    while (struct dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind("loop", 0) != 0) continue;
        std::ifstream in("/sys/block/" + name + "/loop/backing_file");
        std::string backing;
        if (in && std::getline(in, backing) && real_path(backing) == image) out.insert("/dev/" + name);
    }
    ::closedir(d);
    return out;
}

}  // namespace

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
    const std::string target = real_path(raw);
    struct stat st;
    const bool isBlock = ::stat(target.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    std::set<std::string> sources = {target};
    if (!isBlock) {
        std::set<std::string> loops = loop_devices_of(target);
        sources.insert(loops.begin(), loops.end());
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
        bool match = sources.count(source) || (!source.empty() && source[0] == '/' && sources.count(real_path(source)));
        if (!match && isBlock) {
            unsigned maj = 0, min = 0;
            if (std::sscanf(devno.c_str(), "%u:%u", &maj, &min) == 2 && maj == major(st.st_rdev) &&
                min == minor(st.st_rdev))
                match = true;
        }
        if (match) {
            if (mountPoint) *mountPoint = unescape_field(point);
            return true;
        }
    }
    return false;
}

bool plat_raw_volume_remounts() { return false; }
