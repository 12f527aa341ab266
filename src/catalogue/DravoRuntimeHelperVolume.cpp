// Volume map: configured disks named by the serial of their volume, and the remembered pairs
// kept in "guid_disk.txt" between runs.
#include <cctype>
#include <cstdio>
#include <memory>
#include <new>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/guid_disk_text.h"
#include "platform/plat.h"
#include "platform/zullog.h"
#include "util/op_file.h"
#include "util/path_util.h"

namespace {

const char kGuidFileName[] = "guid_disk.txt";
constexpr uint64_t GUID_FILE_TOO_LARGE = 0x100000000ull;  // 4 GiB

std::string disk_root_of(const std::string& disk) {
    if (disk.empty()) return {};
    return std::string(1, char(std::toupper(static_cast<unsigned char>(disk[0])))) + ":/";
}

}  // namespace

void CDravoRuntimeHelper::SetGuidFileDir(const std::string& dir) {
    ZUL_Guard g(&m_oVolumeMapLock);
    m_sGuidFileDir = dir;
}

std::string CDravoRuntimeHelper::GuidFilePath() {
    ZUL_Guard g(&m_oVolumeMapLock);
    return GuidFilePathLocked();
}

std::string CDravoRuntimeHelper::GuidFilePathLocked() {
    std::string dir = m_sGuidFileDir.empty() ? plat_module_dir() : m_sGuidFileDir;
    if (dir.empty()) return {};  // no directory known: the list is not kept
    dir = normalize_path(dir);
    if (dir.empty()) return {};
    if (dir.back() != '/') dir += "/";  // a drive root keeps its own separator
    return dir + kGuidFileName;
}

ZUL_BOOL CDravoRuntimeHelper::InitialMapDiskVolumeGuid() {
    try {
        ZUL_Guard g(&m_oVolumeMapLock);
        for (const std::string& disk : m_stStoreServiceParam.diskPath) {
            std::string root = disk_root_of(disk);
            if (root.empty()) continue;
            std::string query = root.substr(0, 2) + "\\";
            uint32_t serial = 0;
            std::string label, fsName;
            if (!plat_get_volume_info(query.c_str(), &serial, &label, &fsName)) {
                LOG_ERROR("<%s [%d] %s>,GetVolumeInformation Fail, str_disk=%s, sys_error=%d", root.c_str(),
                          int(ZUL_GetSystemLastError()));
                return ZUL_FALSE;
            }
            char text[261];
            std::snprintf(text, sizeof(text), "%x", serial);
            m_mapVolumeGuidDisk.emplace(text, root);  // an existing serial keeps its first disk
            LOG_DEBUG("<%s [%d] %s>,m_mapVolumeGuidDisk add one VolumeSerialNumString=%s, str_disk=%s", text,
                      root.c_str());
        }
        ReadOldVolumeGuidDiskLocked();
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,InitialMapDiskVolumeGuid Fail, not enough memory.");
        return ZUL_FALSE;
    }
    return ZUL_TRUE;
}

void CDravoRuntimeHelper::ReadOldVolumeGuidDiskFromFile() {
    ZUL_Guard g(&m_oVolumeMapLock);
    ReadOldVolumeGuidDiskLocked();
}

void CDravoRuntimeHelper::ReadOldVolumeGuidDiskLocked() {
    std::string path = GuidFilePathLocked();
    if (path.empty() || !path_exists(path)) return;
    OpFile file;
    if (!file.open(path, 0x21, 0x2000)) {
        LOG_WARN("<%s [%d] %s>,open file=%s Fail, sys_error=%d", path.c_str(), int(ZUL_GetSystemLastError()));
        return;
    }
    const uint64_t size = file.get_file_size();
    if (size == 0 || size == ~0ull) {
        LOG_WARN("<%s [%d] %s>,file=%s is empty", path.c_str());
        return;
    }
    if (size >= GUID_FILE_TOO_LARGE) {
        LOG_WARN("<%s [%d] %s>,file=%s too large file_size=%lld", path.c_str(), (long long)size);
        return;
    }
    std::unique_ptr<char[]> buf;
    if (size < uint64_t(SIZE_MAX)) buf.reset(new (std::nothrow) char[size_t(size) + 1]);
    if (!buf) {
        LOG_ERROR("<%s [%d] %s>,new buf size=%u fail, sys_error=%d", unsigned(size + 1), int(ZUL_GetSystemLastError()));
        return;
    }
    if (!file.read(buf.get(), uint32_t(size))) {
        LOG_ERROR("<%s [%d] %s>,read file=%s fail, sys_error=%d", path.c_str(), int(ZUL_GetSystemLastError()));
        return;
    }
    buf[size_t(size)] = '\0';
    try {
        GUID_DISK_PARSE_RESULT r = parse_guid_disk_text(buf.get(), size_t(size), &m_mapOldVolumeGuidDisk);
        if (!r.complete) LOG_WARN("<%s [%d] %s>,parse error in offset %u", unsigned(r.errorOffset));
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,parse buf from file=%s fail", path.c_str());
    }
}

void CDravoRuntimeHelper::SaveAllOldGuidDiskToFile() {
    ZUL_Guard g(&m_oVolumeMapLock);
    std::string path;
    try {
        path = GuidFilePathLocked();
        if (path.empty()) return;
        OpFile file;
        if (!file.open(path, path_exists(path) ? 0x13 : 0x07, 0x2000)) {
            LOG_ERROR("<%s [%d] %s>,op_file fail, path=%s sys_error=%d", path.c_str(), int(ZUL_GetSystemLastError()));
            return;
        }
        for (auto& kv : m_mapOldVolumeGuidDisk) {
            std::string line = format_guid_disk_entry(kv.first, kv.second);
            if (!file.write(line.data(), uint32_t(line.size()))) {
                LOG_ERROR("<%s [%d] %s>,write file fail, path=%s, sys_error=%d", path.c_str(),
                          int(ZUL_GetSystemLastError()));
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,write file fail, path=%s, sys_error=%d", path.c_str(), int(ZUL_GetSystemLastError()));
    }
}

std::string CDravoRuntimeHelper::GetVolumeGuidByDisk(const std::string& disk) {
    std::string key = to_upper(normalize_path(disk)).substr(0, 3);
    ZUL_Guard g(&m_oVolumeMapLock);
    for (auto& kv : m_mapVolumeGuidDisk)
        if (kv.second == key) return kv.first;
    return {};
}

std::string CDravoRuntimeHelper::GetDiskByVolumeGuid(const std::string& serial) {
    ZUL_Guard g(&m_oVolumeMapLock);
    auto it = m_mapVolumeGuidDisk.find(serial);
    if (it != m_mapVolumeGuidDisk.end()) return it->second;
    auto old = m_mapOldVolumeGuidDisk.find(serial);
    if (old != m_mapOldVolumeGuidDisk.end()) return old->second;
    return {};
}

void CDravoRuntimeHelper::SetOldVolumeGuidDisk(const std::string& serial, const std::string& diskRoot) {
    try {
        ZUL_Guard g(&m_oVolumeMapLock);
        m_mapOldVolumeGuidDisk[serial] = diskRoot;
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,SetOldVolumeGuidDisk serial=%s Fail, not enough memory.", serial.c_str());
    }
}
