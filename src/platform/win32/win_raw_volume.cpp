// Raw volume devices on Windows: "\\.\X:" opened unbuffered for sector reads and writes.
#include <windows.h>
#include <winioctl.h>

#include <cctype>
#include <new>

#include "platform/plat.h"
#include "platform/win32/win_handle.h"
#include "platform/zullog.h"

namespace {
// Sector size of a volume handle from the drive geometry. A handle that does not answer the
// query at all is an image file (512-byte sectors, as on the other target); any other
// failure leaves the size unknown.
bool query_geometry(WIN_FILE_OBJ* f) {
    DISK_GEOMETRY geometry{};
    DWORD got = 0;
    if (DeviceIoControl(f->h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry, &got, nullptr) &&
        geometry.BytesPerSector != 0) {
        f->rawSectorSize = uint32_t(geometry.BytesPerSector);
        return true;
    }
    const DWORD err = GetLastError();
    if ((err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION) && GetFileType(f->h) == FILE_TYPE_DISK) {
        f->rawImage = true;
        f->rawSectorSize = 512;
        LOG_NOTICE("<%s [%d] %s>,%s is an image file, sectors of 512 bytes", f->path.c_str());
        SetLastError(0);
        return true;
    }
    LOG_ERROR("<%s [%d] %s>,IOCTL_DISK_GET_DRIVE_GEOMETRY(%s) fail, %u", f->path.c_str(), unsigned(err));
    SetLastError(err);
    return false;
}
}  // namespace

ZUL_FILE plat_open_raw_volume(char letter) {
    if (!std::isalpha(static_cast<unsigned char>(letter))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ZUL_INVALID_FILE;
    }
    const char up = char(std::toupper(static_cast<unsigned char>(letter)));
    std::string device = std::string("\\\\.\\") + up + ":";
    WIN_FILE_OBJ* f = new (std::nothrow) WIN_FILE_OBJ;
    if (!f) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return ZUL_INVALID_FILE;
    }
    f->path = device;
    f->h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_NO_BUFFERING, nullptr);
    if (f->h == INVALID_HANDLE_VALUE) {
        WinErrorKeeper keep;
        LOG_ERROR("<%s [%d] %s>,CreateFileA(%s) fail, %u", device.c_str(), unsigned(keep.code()));
        delete f;
        return ZUL_INVALID_FILE;
    }
    query_geometry(f);  // a failure leaves the sector size unknown; plat_raw_sector_size reports it
    SetLastError(0);
    return f;
}

bool plat_dismount_volume(ZUL_FILE h) {
    WIN_FILE_OBJ* f = win_file_obj(h);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (f->rawImage) {
        LOG_NOTICE("<%s [%d] %s>,%s is an image file, no file system to dismount: skipped", f->path.c_str());
        return true;
    }
    DWORD got = 0;
    if (!DeviceIoControl(f->h, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &got, nullptr)) {
        WinErrorKeeper keep;
        LOG_ERROR("<%s [%d] %s>,FSCTL_DISMOUNT_VOLUME(%s) fail, %u", f->path.c_str(), unsigned(keep.code()));
        return false;
    }
    return true;
}

bool plat_raw_sector_size(ZUL_FILE h, uint32_t* sectorSize) {
    WIN_FILE_OBJ* f = win_file_obj(h);
    if (!f || !sectorSize) {
        SetLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return false;
    }
    if (f->rawSectorSize == 0 && !query_geometry(f)) return false;
    *sectorSize = f->rawSectorSize;
    return true;
}

bool plat_raw_volume_geometry(ZUL_FILE h, PLAT_RAW_GEOMETRY* g) {
    WIN_FILE_OBJ* f = win_file_obj(h);
    if (!f || !g) {
        SetLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return false;
    }
    PLAT_RAW_GEOMETRY out;
    if (!plat_raw_sector_size(h, &out.sectorSize)) return false;
    DWORD got = 0;
    if (f->rawImage) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(f->h, &size)) return false;
        out.lengthBytes = uint64_t(size.QuadPart);
        *g = out;
        return true;
    }
    PARTITION_INFORMATION_EX ex{};
    if (DeviceIoControl(f->h, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &ex, sizeof ex, &got, nullptr)) {
        out.lengthBytes = uint64_t(ex.PartitionLength.QuadPart);
        out.offsetSectors = uint64_t(ex.StartingOffset.QuadPart) / out.sectorSize;
        *g = out;
        return true;
    }
    LOG_WARN("<%s [%d] %s>,DeviceIoControl disk_name=%s, Fail IOCTL_DISK_GET_PARTITION_INFO_EX "
             "ZUL_GetSystemLastError=%u, maybe dynamic MBR.",
             f->path.c_str(), unsigned(GetLastError()));
    PARTITION_INFORMATION info{};
    if (DeviceIoControl(f->h, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &info, sizeof info, &got, nullptr)) {
        out.lengthBytes = uint64_t(info.PartitionLength.QuadPart);
        out.offsetSectors = uint64_t(info.StartingOffset.QuadPart) / out.sectorSize;
        *g = out;
        return true;
    }
    WinErrorKeeper keep;
    LOG_ERROR("<%s [%d] %s>,DeviceIoControl disk_name=%s, Fail IOCTL_DISK_GET_PARTITION_INFO "
              "ZUL_GetSystemLastError=%u, maybe Dynamic GPT data,unsupport partition.",
              f->path.c_str(), unsigned(keep.code()));
    return false;
}

bool plat_raw_volume_mount_point(char, std::string*) { return false; }

bool plat_raw_volume_remounts() { return true; }
