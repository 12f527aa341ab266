// Raw volume lock and the repair of a write-protected exFAT volume: clearing the VolumeFlags
// of its main boot sector (they are outside the boot region checksum, so it stays valid).
#include <cstdio>
#include <cstring>
#include <string>

#include "diskprep/disk_check.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/path_util.h"

namespace {

constexpr uint32_t EXFAT_OEM_NAME_OFFSET = 3;
constexpr char EXFAT_OEM_NAME[] = "EXFAT   ";  // 8 bytes
constexpr uint32_t EXFAT_VOLUME_FLAGS_OFFSET = 106;
constexpr uint32_t MIN_BOOT_SECTOR = 512;

std::string volume_root(char letter) { return std::string(1, letter) + ":\\"; }

// One page-aligned sector buffer.
class SectorBuffer {
public:
    explicit SectorBuffer(uint32_t size) : size_(size), p_(static_cast<uint8_t*>(plat_page_alloc(size))) {}
    ~SectorBuffer() {
        if (p_) plat_page_free(p_, size_);
    }
    SectorBuffer(const SectorBuffer&) = delete;
    SectorBuffer& operator=(const SectorBuffer&) = delete;
    uint8_t* get() const { return p_; }

private:
    uint32_t size_;
    uint8_t* p_;
};

bool seek_start(ZUL_FILE h) {
    int64_t pos = -1;
    return ZUL_FileSeek(h, 0, 0, &pos) == 0 && pos == 0;
}

}  // namespace

bool LockDisk64(char diskLetter, ZUL_FILE* volume) {
    if (volume) *volume = ZUL_INVALID_FILE;
    ZUL_FILE h = plat_open_raw_volume(diskLetter);
    if (h == ZUL_INVALID_FILE) {
        char device[16];
        std::snprintf(device, sizeof(device), "\\\\.\\%c:", diskLetter);
        LOG_ERROR("<%s [%d] %s>,LockDisk64 CreateFile path=%s Fail, GetLastError=%u.", device,
                  ZUL_GetSystemLastError());
        return false;
    }
    plat_dismount_volume(h);  // best effort: the sectors are written either way
    if (volume) {
        *volume = h;
    } else {
        ZUL_CloseFile(h);
    }
    return true;
}

int FixDiskProtectedByFAT64(char diskLetter) {
    std::string fsName, label;
    uint32_t serial = 0;
    if (!plat_get_volume_info(volume_root(diskLetter).c_str(), &serial, &label, &fsName)) {
        LOG_ERROR("<%s [%d] %s>,FixDiskProtectedByFAT64 Fail, GetVolumeInformation diskFlag=%c Fail "
                  "ZUL_GetSystemLastError=%u.",
                  diskLetter, ZUL_GetSystemLastError());
        return 0;
    }
    if (to_upper(fsName) != "EXFAT") return 1;

    LOG_TRACE("<%s [%d] %s>,Enter FixDiskProtectedByFAT64 disk=%c.", diskLetter);
    ZUL_FILE raw = ZUL_INVALID_FILE;
    if (!LockDisk64(diskLetter, &raw)) {
        LOG_ERROR("<%s [%d] %s>,FixDiskProtectedByFAT64 Fail, LockDisk64 ERROR disk=%c.", diskLetter);
        return 0;
    }
    struct RawCloser {
        ZUL_FILE h;
        ~RawCloser() { ZUL_CloseFile(h); }
    } closer{raw};

    uint32_t sectorSize = 0;
    if (!plat_raw_sector_size(raw, &sectorSize) || sectorSize < MIN_BOOT_SECTOR) {
        LOG_ERROR("<%s [%d] %s>,FixDiskProtectedByFAT64 Fail, DeviceIoControl IOCTL_DISK_GET_DRIVE_GEOMETRY failed, "
                  "disk=%c, ZUL_GetSystemLastError=%u",
                  diskLetter, ZUL_GetSystemLastError());
        return 0;
    }
    SectorBuffer sector(sectorSize);
    if (!sector.get()) {
        LOG_ERROR("<%s [%d] %s>,FixDiskProtectedByFAT64 Fail, VirtualAlloc pBootSector failed, disk=%c, "
                  "ZUL_GetSystemLastError=%u",
                  diskLetter, ZUL_GetSystemLastError());
        return 0;
    }
    uint32_t done = 0;
    if (!seek_start(raw) || ZUL_ReadFile(raw, sector.get(), sectorSize, &done) != 0) {
        LOG_ERROR("<%s [%d] %s>,FixDiskProtectedByFAT64 Fail, ReadFile hDev ERROR disk=%c, ZUL_GetSystemLastError=%u",
                  diskLetter, ZUL_GetSystemLastError());
        return 0;
    }
    if (done != sectorSize) {
        LOG_ERROR("<%s [%d] %s>,FixDiskProtectedByFAT64 Fail, ReadFile hDev ERROR, byteRead=%d,!= "
                  "BytesPerSector=%d,disk=%c,ZUL_GetSystemLastError=%u",
                  int(done), int(sectorSize), diskLetter, ZUL_GetSystemLastError());
        return 0;
    }
    // Only a real exFAT boot sector is changed: the file-system name alone does not prove that
    // the raw device behind the letter is this volume.
    if (std::memcmp(sector.get() + EXFAT_OEM_NAME_OFFSET, EXFAT_OEM_NAME, 8) != 0) {
        LOG_ERROR("<%s [%d] %s>,FixDiskProtectedByFAT64 Fail, disk=%c sector 0 is not an exFAT boot sector",
                  diskLetter);
        return 0;
    }

    uint16_t flags = 0;
    std::memcpy(&flags, sector.get() + EXFAT_VOLUME_FLAGS_OFFSET, sizeof(flags));
    if (flags == 0) {
        LOG_DEBUG("<%s [%d] %s>,FixDiskProtectedByFAT64 disk=%c, pmbs->volume_flags=%x, 0 is normal, no need change "
                  "protect flag.",
                  diskLetter, unsigned(flags));
        return 1;
    }
    LOG_TRACE("<%s [%d] %s>,FixDiskProtectedByFAT64 disk=%c, pmbs->volume_flags=%x, at protected status, only 0 is "
              "normal.",
              diskLetter, unsigned(flags));
    flags = 0;
    std::memcpy(sector.get() + EXFAT_VOLUME_FLAGS_OFFSET, &flags, sizeof(flags));
    if (!seek_start(raw) || ZUL_WriteFile(raw, sector.get(), sectorSize, &done) != 0) {
        LOG_ERROR("<%s [%d] %s>,FixDiskProtectedByFAT64 Fail, WriteFile hDev ERROR disk=%c, ZUL_GetSystemLastError=%u ",
                  diskLetter, ZUL_GetSystemLastError());
        return 0;
    }
    if (done != sectorSize) {
        LOG_ERROR("<%s [%d] %s>,FixDiskProtectedByFAT64 Fail, WriteFile hDev ERROR byteWritten=%d, != "
                  "BytesPerSector=%d, disk=%c, ZUL_GetSystemLastError=%u ",
                  int(done), int(sectorSize), diskLetter, ZUL_GetSystemLastError());
        return 0;
    }
    ZUL_FileFlush(raw);
    LOG_TRACE("<%s [%d] %s>,FixDiskProtectedByFAT64 disk=%c change protect flag success 1111 return TRUE", diskLetter);
    return 1;
}
