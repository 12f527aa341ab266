// CRC-32, index header sealing and the path builders of the record-disk layout.
#include "catalogue/storage_layout.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Table of the reflected polynomial 0xEDB88320, built at compile time.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();
static_assert(kCrcTable[1] == 0x77073096u, "CRC table");
static_assert(kCrcTable[255] == 0x2D02EF8Du, "CRC table");

const char kPackageMarker[] = "/" DRAVO_RECORD_ROOT "/" DRAVO_PACKAGE_PREFIX;

}  // namespace

uint32_t crc32_update(uint32_t crc, const void* buf, size_t len) {
    if (!buf) return crc;
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    uint32_t c = ~crc;
    while (len--) c = kCrcTable[(c ^ *p++) & 0xFFu] ^ (c >> 8);
    return ~c;
}

uint32_t crc32_calc(const void* buf, size_t len) {
    if (!buf) return 0;
    return crc32_update(0, buf, len);
}

void init_file_idx_header(FILE_IDX_HEADER* h, uint32_t avFiles) {
    if (!h) return;
    std::memset(h, 0, sizeof(*h));
    h->version = 2;
    h->avFiles = avFiles;
    seal_file_idx_header(h);
}

void seal_file_idx_header(FILE_IDX_HEADER* h) {
    if (!h) return;
    h->checksum = crc32_calc(h, FILE_IDX_CHECKSUM_SPAN);
}

bool file_idx_header_valid(const FILE_IDX_HEADER& h) {
    return h.checksum == crc32_calc(&h, FILE_IDX_CHECKSUM_SPAN);
}

std::string record_root_dir(const std::string& disk) { return disk + "/" DRAVO_RECORD_ROOT; }

std::string package_dir_in_root(const std::string& recordRoot, uint32_t packageNo) {
    char num[16];
    std::snprintf(num, sizeof(num), "%03u", packageNo);
    return recordRoot + "/" DRAVO_PACKAGE_PREFIX + num;
}

std::string package_dir(const std::string& disk, uint32_t packageNo) {
    return package_dir_in_root(record_root_dir(disk), packageNo);
}

std::string record_file_name(uint32_t fileNo) {
    char name[32];
    std::snprintf(name, sizeof(name), "%s%05d%s", DRAVO_REC_FILE_PREFIX, int(fileNo), DRAVO_REC_FILE_SUFFIX);
    return name;
}

std::string record_file_path(const std::string& packageDir, uint32_t fileNo) {
    return packageDir + "/" + record_file_name(fileNo);
}

std::string index_file_path(const std::string& packageDir, bool backup) {
    return packageDir + "/" + (backup ? DRAVO_INDEX_FILE_BAK : DRAVO_INDEX_FILE);
}

std::string alloc_file_path(const std::string& disk) { return record_root_dir(disk) + "/" DRAVO_ALLOC_FILE; }

std::string access_test_path(const std::string& disk) {
    return record_root_dir(disk) + "/" DRAVO_ACCESS_TEST_FILE;
}

std::string disk_of_package_path(const std::string& packagePath) {
    size_t pos = packagePath.find(kPackageMarker);
    if (pos == std::string::npos) return packagePath;
    return packagePath.substr(0, pos);
}

std::string normalize_disk_text(const std::string& disk) {
    std::string d = disk;
    if (!d.empty()) d[0] = char(std::toupper(static_cast<unsigned char>(d[0])));
    return d;
}
