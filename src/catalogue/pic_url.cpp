#include "catalogue/pic_url.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "catalogue/DravoRuntimeHelper.h"
#include "platform/zullog.h"

std::string format_pic_url(const std::string& dirGuid, uint32_t packageId, uint32_t fileNo, uint32_t randomFlag,
                           uint32_t offset, uint32_t picLen, uint32_t additionLen) {
    char buf[1024];
    const int n = std::snprintf(buf, sizeof(buf), "/i4/%s/%d/%d/%x/%u/%u/%u", dirGuid.c_str(), int(packageId),
                                int(fileNo), randomFlag, offset, picLen, additionLen);
    if (n < 0 || size_t(n) >= sizeof(buf)) return "";
    return std::string(buf, size_t(n));
}

bool MakePicUrl(CDravoRuntimeHelper* pRuntimeHelper, const PIC_LOCATION& loc, std::string* url) {
    if (!url) return false;
    std::string guid;
    if (pRuntimeHelper) {
        std::string disk = loc.diskPartition.substr(0, 3);
        for (char& c : disk) c = char(std::toupper(static_cast<unsigned char>(c)));
        guid = pRuntimeHelper->GetVolumeGuidByDisk(disk);
    }
    if (guid.size() > PIC_URL_GUID_MAX || guid.find('/') != std::string::npos) {
        LOG_ERROR("<%s [%d] %s>,MakePicUrl Fail, volume id %s cannot be carried in a url", guid.c_str());
        return false;
    }
    *url = format_pic_url(guid, loc.packageId, loc.fileNo, loc.random_flag, loc.offset, loc.picLen, loc.additionLen);
    return !url->empty();
}

namespace {

// What may follow the seventh field. The fields are read as a format scan reads them, which
// stops after the last number, so a host may append a query, a fragment or a name. A path
// separator followed by a number is refused: the URL would then carry more numeric fields than
// the format, and which seven are meant is not clear. Control characters are refused anywhere.
bool tail_after_fields_ok(const char* s) {
    for (const char* c = s; *c; ++c) {
        const unsigned char u = static_cast<unsigned char>(*c);
        if (u < 0x20 || u == 0x7F) return false;
    }
    if (*s == '/' || *s == '\\') return !(s[1] >= '0' && s[1] <= '9');
    return true;
}

// One "/"-ended numeric field at *p (the last one ended by a tail that tail_after_fields_ok
// accepts); base 10 or 16. A sign, an empty field, a non-digit or a value above 32 bits fails.
bool take_number(const char** p, int base, bool last, uint32_t* out) {
    const char* s = *p;
    uint64_t v = 0;
    int digits = 0;
    for (;; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        v = v * uint64_t(base) + uint64_t(d);
        if (v > 0xFFFFFFFFull) return false;
        ++digits;
    }
    if (digits == 0) return false;
    if (last) {
        if (!tail_after_fields_ok(s)) return false;
    } else {
        if (*s != '/') return false;
        ++s;
    }
    *out = uint32_t(v);
    *p = s;
    return true;
}

}  // namespace

int parse_pic_url_fields(const char* url, PIC_LOCATION* loc, std::string* dirGuid) {
    if (!url || !*url) {
        LOG_ERROR("<%s [%d] %s>,ParsePicUrl Fail, pic_url is empty");
        return 0;
    }
    LOG_DEBUG("<%s [%d] %s>,Enter url=%s", url);
    const char* tag = std::strstr(url, "i4/");
    if (!tag) {
        LOG_ERROR("<%s [%d] %s>,Leave, Fail, not find tag i4/, url=%s", url);
        return 0;
    }
    const char* p = tag + 3;
    // The identifier: up to 35 printable characters other than "/"; it may be empty.
    const char* slash = std::strchr(p, '/');
    bool ok = slash != nullptr && size_t(slash - p) <= PIC_URL_GUID_MAX;
    for (const char* c = p; ok && c < slash; ++c) {
        const unsigned char u = static_cast<unsigned char>(*c);
        if (u < 0x20 || u == 0x7F) ok = false;
    }
    PIC_LOCATION out;
    std::string guid;
    if (ok) {
        guid.assign(p, size_t(slash - p));
        p = slash + 1;
        ok = take_number(&p, 10, false, &out.packageId) && take_number(&p, 10, false, &out.fileNo) &&
             take_number(&p, 16, false, &out.random_flag) && take_number(&p, 10, false, &out.offset) &&
             take_number(&p, 10, false, &out.picLen) && take_number(&p, 10, true, &out.additionLen);
    }
    if (!ok) {
        LOG_ERROR("<%s [%d] %s>,Leave Fail, something wrong ,can not find 7 param, url=%s", url);
        LOG_ERROR("<%s [%d] %s>,Leave Fail, something wrong ,in find param, url=%s", url);
        return 0;
    }
    if (loc) *loc = out;
    if (dirGuid) *dirGuid = guid;
    return 1;
}

int ParsePicUrl(CDravoRuntimeHelper* pRuntimeHelper, const char* url, PIC_LOCATION* loc, std::string* dirGuid) {
    PIC_LOCATION l;
    std::string guid;
    if (!parse_pic_url_fields(url, &l, &guid)) return 0;
    // An empty identifier names no volume: the caller tries every disk.
    if (pRuntimeHelper && !guid.empty()) l.diskPartition = pRuntimeHelper->GetDiskByVolumeGuid(guid);
    LOG_DEBUG("<%s [%d] %s>,Leave Success, dir_guid_buf=%s, diskPartition=%s, packageId=%d, fileNo=%d, "
              "random_flag=%d, offset=%u, picLen=%u, additionLen=%u",
              guid.c_str(), l.diskPartition.c_str(), int(l.packageId), int(l.fileNo), int(l.random_flag), l.offset,
              l.picLen, l.additionLen);
    if (loc) *loc = l;
    if (dirGuid) *dirGuid = guid;
    return 1;
}

bool pic_numbers_of_path(const std::string& path, uint32_t* packageId, uint32_t* fileNo) {
    const size_t pk = path.rfind("Package");
    const size_t rx = path.rfind("rxv");
    if (pk == std::string::npos || rx == std::string::npos) return false;
    const std::string pkDigits = path.substr(pk + 7, 3);
    const std::string rxDigits = path.substr(rx + 3, 5);
    if (packageId) *packageId = uint32_t(std::strtoul(pkDigits.c_str(), nullptr, 10));
    if (fileNo) *fileNo = uint32_t(std::strtoul(rxDigits.c_str(), nullptr, 10));
    return true;
}

std::string pic_disk_partition_of_path(const std::string& path) {
    const size_t at = path.find(DRAVO_RECORD_ROOT "/");
    return at == std::string::npos ? path : path.substr(0, at);
}

std::string pic_record_file_path(const PIC_LOCATION& loc) {
    char buf[512];
    const int n = std::snprintf(buf, sizeof(buf), "%s" DRAVO_RECORD_ROOT "/Package%03d/rxv%05d.mp4",
                                loc.diskPartition.c_str(), int(loc.packageId), int(loc.fileNo));
    if (n < 0 || size_t(n) >= sizeof(buf)) return "";
    return std::string(buf, size_t(n));
}
