// Volume services on Windows: drive type, free space, sector size and volume information.
#include "platform/os_backend.h"
#include "platform/plat.h"
#include "platform/win32/win_handle.h"

uint32_t os_get_drive_type(const char* root) {
    if (!root || !*root) return PLAT_DRIVE_NO_ROOT_DIR;
    return uint32_t(GetDriveTypeA(win_volume_root(root).c_str()));
}

bool os_get_disk_free_space(const char* path, uint64_t* freeToCaller, uint64_t* totalBytes) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    ULARGE_INTEGER avail{}, total{}, totalFree{};
    const bool real = GetDiskFreeSpaceExA(win_volume_root(path).c_str(), &avail, &total, &totalFree) != 0;
    if (!real) return false;
    if (freeToCaller) *freeToCaller = uint64_t(avail.QuadPart);
    if (totalBytes) *totalBytes = uint64_t(total.QuadPart);
    return true;
}

uint32_t os_get_sector_size(const char* path) {
    if (!path || !*path) return 0;
    DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
    if (!GetDiskFreeSpaceA(win_volume_root(path).c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters,
                           &clusters))
        return 0;
    return uint32_t(bytesPerSector);
}

bool os_get_volume_info(const char* root, uint32_t* serial, std::string* label, std::string* fsName) {
    if (!root || !*root) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    char labelBuf[MAX_PATH + 1] = {};
    char fsBuf[MAX_PATH + 1] = {};
    DWORD sn = 0, maxComponent = 0, flags = 0;
    const bool real = GetVolumeInformationA(win_volume_root(root).c_str(), labelBuf, sizeof labelBuf, &sn,
                                            &maxComponent, &flags, fsBuf, sizeof fsBuf) != 0;
    if (!real) return false;
    if (serial) *serial = uint32_t(sn);
    if (label) *label = labelBuf;
    if (fsName) *fsName = fsBuf;
    return true;
}

bool plat_get_volume_label_utf16(const char* root, std::u16string* label) {
    if (!root || !*root || !label) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::string r = win_volume_root(root);
    std::wstring wroot(r.begin(), r.end());
    wchar_t buf[MAX_PATH + 1] = {};
    if (!GetVolumeInformationW(wroot.c_str(), buf, MAX_PATH + 1, nullptr, nullptr, nullptr, nullptr, 0)) return false;
    label->clear();
    for (const wchar_t* p = buf; *p; ++p) label->push_back(char16_t(*p));
    return true;
}
