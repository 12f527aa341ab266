// Volume services on Linux: drive type, free space, sector size (the direct-I/O alignment) and
// volume information, each answered by the test seam first when it has a figure for the path.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/os_backend.h"
#include "platform/plat.h"
#include "platform/posix/posix_internal.h"

namespace {

// The kernel's statx record up to the direct-I/O fields; older C headers lack those fields.
struct KernelStatx {
    uint32_t mask;
    uint32_t blksize;
    uint64_t attributes;
    uint32_t nlink, uid, gid;
    uint16_t mode, pad1;
    uint64_t ino, size, blocks, attributes_mask;
    uint8_t times[4 * 16];
    uint32_t rdev_major, rdev_minor, dev_major, dev_minor;
    uint64_t mnt_id;
    uint32_t dio_mem_align;
    uint32_t dio_offset_align;
    uint8_t spare[256 - 0xA0];
};
static_assert(offsetof(KernelStatx, dio_mem_align) == 0x98, "statx layout");
static_assert(offsetof(KernelStatx, dio_offset_align) == 0x9C, "statx layout");
static_assert(sizeof(KernelStatx) == 256, "statx size");

constexpr uint32_t kStatxDioAlign = 0x00002000u;  // STATX_DIOALIGN
constexpr int kStatxSyncAsStat = 0x0000;          // AT_STATX_SYNC_AS_STAT

struct MountEntry {
    std::string source, dir, type;
};

std::string native_or_fail(const char* path) {
    std::string n = path && *path ? plat_native_path(path) : std::string();
    if (n.empty()) posix_set_error(ENOENT);
    return n;
}

// Mount-table fields escape blanks and backslashes as \ooo.
std::string unescape(const std::string& s) {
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

bool under(const std::string& mountDir, const std::string& path) {
    if (mountDir == "/") return true;
    return path.compare(0, mountDir.size(), mountDir) == 0 &&
           (path.size() == mountDir.size() || path[mountDir.size()] == '/');
}

// The mount whose directory is the longest prefix of path (the last one mounted on ties).
bool find_mount(const std::string& native, MountEntry* out) {
    std::string path = native;
    if (char* real = ::realpath(native.c_str(), nullptr)) {
        path = real;
        ::free(real);
    }
    std::ifstream in("/proc/self/mounts");
    if (!in) return false;
    std::string line;
    size_t best = 0;
    bool found = false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        MountEntry m;
        if (!(fields >> m.source >> m.dir >> m.type)) continue;
        m.source = unescape(m.source);
        m.dir = unescape(m.dir);
        if (!under(m.dir, path)) continue;
        if (!found || m.dir.size() >= best) {
            best = m.dir.size();
            *out = m;
            found = true;
        }
    }
    return found;
}

std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// File system of a block device, from its boot sector; empty when unreadable or unknown.
std::string probe_boot_sector(const std::string& device) {
    struct stat st;
    if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return std::string();
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    unsigned char sector[512];
    ssize_t n = ::pread(fd, sector, sizeof sector, 0);
    ::close(fd);
    if (n != ssize_t(sizeof sector)) return std::string();
    if (std::memcmp(sector + 3, "NTFS    ", 8) == 0) return "ntfs";
    if (std::memcmp(sector + 3, "EXFAT   ", 8) == 0) return "exfat";
    if (std::memcmp(sector + 82, "FAT32   ", 8) == 0) return "vfat";
    return std::string();
}

// The kernel's file-system type without the FUSE wrapper ("fuse.sshfs" -> "sshfs").
std::string base_type(const MountEntry& m) {
    std::string t = m.type;
    size_t dot = t.find('.');
    if ((t.rfind("fuse.", 0) == 0 || t.rfind("fuseblk.", 0) == 0) && dot + 1 < t.size()) return t.substr(dot + 1);
    if (t == "fuseblk" || t == "fuse") {
        std::string probed = probe_boot_sector(m.source);
        if (!probed.empty()) return probed;
    }
    return t;
}

// The names callers test for: "NTFS", "exFAT", "FAT32"; others as the kernel names them.
std::string display_name(const std::string& type) {
    std::string t = lower(type);
    if (t == "ntfs" || t == "ntfs3" || t == "ntfs-3g") return "NTFS";
    if (t == "exfat") return "exFAT";
    if (t == "vfat") return "FAT32";
    return type;
}

bool is_remote(const std::string& type) {
    static const std::set<std::string> remote = {
        "nfs",    "nfs4",      "cifs",   "smb3",  "smbfs", "smb2",    "sshfs", "ceph",   "9p",
        "afs",    "glusterfs", "lustre", "gpfs",  "davfs", "davfs2",  "ncpfs", "coda",   "beegfs",
        "orangefs", "rclone",  "s3fs",   "moosefs", "mfs", "cephfs",  "curlftpfs"};
    return remote.count(lower(type)) != 0;
}

uint32_t fold64(uint64_t v) { return uint32_t(v) ^ uint32_t(v >> 32); }

uint32_t read_sysfs_number(const std::string& file) {
    std::ifstream in(file);
    unsigned long v = 0;
    if (in >> v && v > 0 && v <= 0x100000u) return uint32_t(v);
    return 0;
}

// Logical block size of the device behind st_dev (a partition asks its disk).
uint32_t device_block_size(dev_t dev) {
    std::string base = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    if (uint32_t v = read_sysfs_number(base + "/queue/logical_block_size")) return v;
    return read_sysfs_number(base + "/../queue/logical_block_size");
}

uint32_t dio_alignment(const std::string& file) {
    KernelStatx sx;
    std::memset(&sx, 0, sizeof sx);
    if (::syscall(SYS_statx, AT_FDCWD, file.c_str(), kStatxSyncAsStat, kStatxDioAlign, &sx) != 0) return 0;
    if (!(sx.mask & kStatxDioAlign)) return 0;
    return sx.dio_offset_align;
}

// The kernel reports direct-I/O alignment for regular files only; for a directory one of its
// regular files stands in.
uint32_t dio_alignment_of(const std::string& native, const struct stat& st) {
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return dio_alignment(native);
    if (!S_ISDIR(st.st_mode)) return 0;
    DIR* d = ::opendir(native.c_str());
    if (!d) return 0;
    uint32_t v = 0;
    int looked = 0;
    while (struct dirent* e = ::readdir(d)) {
        if (++looked > 64) break;
        if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
        std::string f = native + "/" + e->d_name;
        struct stat fst;
        if (::stat(f.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
        v = dio_alignment(f);
        break;
    }
    ::closedir(d);
    return v;
}

}  // namespace

uint32_t os_get_drive_type(const char* root) {
    std::string native = native_or_fail(root);
    if (native.empty()) return PLAT_DRIVE_NO_ROOT_DIR;
    struct stat st;
    if (::stat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return PLAT_DRIVE_NO_ROOT_DIR;
    MountEntry m;
    if (find_mount(native, &m) && is_remote(base_type(m))) return PLAT_DRIVE_REMOTE;
    return PLAT_DRIVE_FIXED;
}

bool os_get_disk_free_space(const char* path, uint64_t* freeToCaller, uint64_t* totalBytes) {
    std::string native = native_or_fail(path);
    if (native.empty()) return false;
    struct statvfs vs;
    if (::statvfs(native.c_str(), &vs) != 0) {
        posix_fail_errno();
        return false;
    }
    if (freeToCaller) *freeToCaller = uint64_t(vs.f_bavail) * uint64_t(vs.f_frsize);
    if (totalBytes) *totalBytes = uint64_t(vs.f_blocks) * uint64_t(vs.f_frsize);
    return true;
}

uint32_t os_get_sector_size(const char* path) {
    std::string native = native_or_fail(path);
    if (native.empty()) return 0;
    struct stat st;
    if (::stat(native.c_str(), &st) != 0) {
        posix_fail_errno();
        return 0;
    }
    if (uint32_t a = dio_alignment_of(native, st)) return a;
    if (uint32_t b = device_block_size(S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev)) return b;
    return 512;
}

bool os_get_volume_info(const char* root, uint32_t* serial, std::string* label, std::string* fsName) {
    std::string native = native_or_fail(root);
    if (native.empty()) return false;
    struct stat st;
    struct statvfs vs;
    if (::stat(native.c_str(), &st) != 0 || ::statvfs(native.c_str(), &vs) != 0) {
        posix_fail_errno();
        return false;
    }
    if (serial) *serial = vs.f_fsid ? fold64(uint64_t(vs.f_fsid)) : fold64(uint64_t(st.st_dev));
    if (label) label->clear();
    if (fsName) {
        MountEntry m;
        *fsName = find_mount(native, &m) ? display_name(base_type(m)) : std::string();
    }
    return true;
}

// Linux keeps no label for a mapped directory; the exFAT writer reads it from the volume.
bool plat_get_volume_label_utf16(const char*, std::u16string*) {
    posix_set_error(ENOTSUP);
    return false;
}
