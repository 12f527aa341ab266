// Volume, directory and memory services of the platform layer.
// On Windows these are the Win32 calls; on Linux a disk text such as "D:" names the directory
// that the drive map (DRAVO_DRIVES, or plat_set_drive) gives the letter D.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/zul.h"

// Drive types, as GetDriveTypeA numbers them.
enum : uint32_t {
    PLAT_DRIVE_UNKNOWN = 0,
    PLAT_DRIVE_NO_ROOT_DIR = 1,
    PLAT_DRIVE_REMOVABLE = 2,
    PLAT_DRIVE_FIXED = 3,
    PLAT_DRIVE_REMOTE = 4,
    PLAT_DRIVE_CDROM = 5,
    PLAT_DRIVE_RAMDISK = 6,
};

// File attribute bits, as Windows numbers them. On Linux: a regular file whose owner may
// write it is 0x20; without write permission 0x21; directories 0x10.
enum : uint32_t {
    PLAT_ATTR_READONLY = 0x01,
    PLAT_ATTR_HIDDEN = 0x02,
    PLAT_ATTR_DIRECTORY = 0x10,
    PLAT_ATTR_ARCHIVE = 0x20,
    PLAT_ATTR_NORMAL = 0x80,
};

// Result of plat_make_dir.
enum PLAT_MKDIR_RESULT { PLAT_MKDIR_OK = 0, PLAT_MKDIR_EXISTS, PLAT_MKDIR_PATH_NOT_FOUND, PLAT_MKDIR_FAILED };

struct PLAT_DIRENT {
    std::string name;  // entry name without directory
    bool isDir;
    uint64_t size;
    uint32_t attr;  // PLAT_ATTR_* bits
    // A symbolic link (or other reparse point): isDir, size and attr then describe what it
    // points to, and code that must not leave its tree does not follow it.
    bool isLink = false;
};

// ---- drive map (Linux; on Windows drive letters are the system's) ----------------------
// Parses "D=/srv/d;E=/mnt/e,raw=/dev/sdb1" and replaces the whole map. Returns false on a
// malformed text (the map is then left as it was).
bool plat_set_drive_map(const char* spec);
// Maps one letter; an empty dir removes it. Returns false where the platform has no map.
bool plat_set_drive(char letter, const std::string& dir, const std::string& rawDevice);
// The current map in the form plat_set_drive_map accepts, letters in order (Linux only).
std::string plat_drive_map_text();
// The path as the operating system sees it ("D:/a" -> "/srv/d/a" on Linux). Unmapped drive
// letters resolve to an empty string on Linux.
std::string plat_native_path(const char* path);

// ---- volume services -------------------------------------------------------------------
uint32_t plat_get_drive_type(const char* root);
// Bytes available to the caller and total bytes; false when unknown.
bool plat_get_disk_free_space(const char* path, uint64_t* freeToCaller, uint64_t* totalBytes);
// Bytes per sector of the volume holding path (the unbuffered I/O alignment); 0 when unknown.
uint32_t plat_get_sector_size(const char* path);
// Volume serial, label and file-system name ("NTFS", "exFAT", "FAT32", or the system's own
// name for others) of the volume of root ("D:\" or "D:").
bool plat_get_volume_info(const char* root, uint32_t* serial, std::string* label, std::string* fsName);
// The volume label in UTF-16 (Windows); false where the system keeps no label for the root.
bool plat_get_volume_label_utf16(const char* root, std::u16string* label);

// ---- files and directories ------------------------------------------------------------
PLAT_MKDIR_RESULT plat_make_dir(const char* path);
bool plat_remove_dir(const char* path);
// Lists the entries of dir (without "." and ".."). False when dir cannot be read.
bool plat_list_dir(const char* dir, std::vector<PLAT_DIRENT>* out);
bool plat_get_file_attributes(const char* path, uint32_t* attr);
bool plat_set_file_attributes(const char* path, uint32_t attr);
bool plat_is_dir(const char* path);
// True when the path itself is a symbolic link (or other reparse point), whatever it points to.
bool plat_is_link(const char* path);
// False when new files cannot be made in the directory (a read-only volume, no permission).
bool plat_dir_writable(const char* dir);
// Sets the end of file at n bytes and declares the space valid without writing it
// (SetEndOfFile + SetFileValidData, or fallocate). The file position is left at 0.
bool plat_presize_file(ZUL_FILE h, uint64_t n);
// Creates (or replaces) a file of exactly n bytes, pre-sized as above, and closes it. A
// symbolic link at the path is refused, never followed.
bool plat_create_presized_file(const char* path, uint64_t n);
// Moves the file from over the existing file to in one step, so that a reader (or a power
// cut) sees either the old or the new file whole, and makes the move durable. Both paths must
// lie in one directory of one volume. A read-only target is refused, as Windows does.
bool plat_replace_file(const char* from, const char* to);

// ---- raw volume device -----------------------------------------------------------------
// Opens the raw volume of a drive letter for sector reads and writes ("\\.\X:" on Windows,
// the raw= device or image of the drive map on Linux). Returns ZUL_INVALID_FILE on failure.
ZUL_FILE plat_open_raw_volume(char letter);
// Dismounts the volume behind an open raw handle (no-op on Linux; logged there).
bool plat_dismount_volume(ZUL_FILE h);
// Bytes per sector of the raw device (512 for an image file, unless the drive map gives one).
bool plat_raw_sector_size(ZUL_FILE h, uint32_t* sectorSize);

// Size and place of the partition behind a raw handle.
struct PLAT_RAW_GEOMETRY {
    uint32_t sectorSize = 0;     // bytes per sector
    uint64_t lengthBytes = 0;    // partition length
    uint64_t offsetSectors = 0;  // partition start on its disk, in sectors (0 for an image file)
};
bool plat_raw_volume_geometry(ZUL_FILE h, PLAT_RAW_GEOMETRY* geometry);
// True when the raw volume of the drive letter is mounted somewhere, with the mount point.
// On Windows the volume is its drive letter, which the raw lock dismounts: always false there.
bool plat_raw_volume_mount_point(char letter, std::string* mountPoint);
// True where the operating system mounts the volume again by itself once the raw handle is
// closed (Windows), so that files can then be written through its file system.
bool plat_raw_volume_remounts();

// ---- memory, identity, errors ----------------------------------------------------------
// Page-aligned, zero-filled memory (VirtualAlloc / mmap); null on failure.
void* plat_page_alloc(size_t n);
void plat_page_free(void* p, size_t n);
// Bytes of the large pages that plat_large_page_alloc asks the system for; 0 where it asks for
// none (Windows: large pages need a privilege the host is not expected to grant).
size_t plat_large_page_bytes();
// As plat_page_alloc, and where plat_large_page_bytes() is not 0 aligned to it and backed by
// large pages when the system has them to give (Linux: transparent huge pages on request).
// Unbuffered transfers through such memory reach the device in far fewer, larger pieces.
// Freed with plat_page_free(p, n).
void* plat_large_page_alloc(size_t n);
// A new random (version 4) UUID: 16 bytes in RFC 4122 order (the version is the top nibble of
// byte 6), the same on both systems.
bool plat_uuid_create(uint8_t out[16]);
// Directory of the host process's executable, without a trailing separator; empty on failure.
std::string plat_module_dir();
// Directory of the module holding this library's code (the shared library, or the executable
// it is linked into), without a trailing separator; empty on failure.
std::string plat_library_dir();
// Text of an operating-system error code (code < 10000), without trailing line breaks.
// Empty when the system has no text for it.
std::string plat_error_text(uint32_t code);
// Last error as the socket library reports it (WSAGetLastError / errno).
uint32_t plat_socket_last_error();
