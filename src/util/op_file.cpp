#include "util/op_file.h"

#include <cstdio>
#include <cstring>

#include "platform/zullog.h"
#include "util/data_obj_asy.h"
#include "util/path_util.h"
#include "util/text_util.h"

namespace {
constexpr uint64_t kNoSize = ~0ull;

// The address of a caller's buffer as text, for log lines that name it.
std::string pointer_text(const void* p) {
    char t[32];
    std::snprintf(t, sizeof(t), "%p", p);
    return t;
}
}  // namespace

OpFile::~OpFile() { close(); }

bool OpFile::open(const std::string& path, uint32_t flag, uint32_t file_attr) {
    close();
    path_ = path;
    flag_ = flag;
    file_attr_ = file_attr;
    ZUL_FILE h = ZUL_OpenFile(path_.c_str(), flag_, file_attr_);
    if (h == ZUL_INVALID_FILE) {
        LOG_ERROR("<%s [%d] %s>,open(%s) fail, %s", path_.c_str(), last_error_desc().c_str());
        return false;
    }
    file_handle_ = h;
    LOG_DEBUG("<%s [%d] %s>,open(%s) --out --out, file_handle=%p, flag_=%u, file_attr_=%u", path_.c_str(),
              file_handle_, flag_, file_attr_);
    uint32_t s = get_sector_size(path_);
    sector_size_ = s ? s : 4096;
    return true;
}

void OpFile::close() {
    if (file_handle_ == ZUL_INVALID_FILE) return;
    LOG_DEBUG("<%s [%d] %s>,file close, path_=%s, file_handle=%p, flag_=%u, file_attr_=%u", path_.c_str(),
              file_handle_, flag_, file_attr_);
    ZUL_CloseFile(file_handle_);
    file_handle_ = ZUL_INVALID_FILE;
}

bool OpFile::write(const void* buf, uint32_t len) {
    if (!buf) {
        LOG_ERROR("<%s [%d] %s>,buf=null");
        return false;
    }
    if (!is_open()) {
        LOG_ERROR("<%s [%d] %s>,file(%s) not open yet", path_.c_str());
        return false;
    }
    // A short write moves on with the rest; one that makes no progress (a full disk) fails, so
    // that the caller never takes a file cut short for a whole one.
    const char* p = static_cast<const char*>(buf);
    uint32_t written = 0;
    while (written < len) {
        uint32_t has_write = 0;
        if (ZUL_WriteFile(file_handle_, p + written, len - written, &has_write) != 0) {
            LOG_ERROR("<%s [%d] %s>,write fail(%s), %s", path_.c_str(), last_error_desc().c_str());
            return false;
        }
        if (has_write == 0) {
            LOG_ERROR("<%s [%d] %s>,ZUL_WriteFile wrote nothing, path_=%s, file_handle_=%p, written=%u, len=%lld, error=%s",
                      path_.c_str(), file_handle_, written, (long long)len, last_error_desc().c_str());
            return false;
        }
        written += has_write;
    }
    return true;
}

bool OpFile::read(void* buf, uint32_t len) {
    if (!buf) {
        LOG_ERROR("<%s [%d] %s>,buf=null");
        return false;
    }
    if (!is_open()) {
        LOG_ERROR("<%s [%d] %s>,file(%s) not open yet", path_.c_str());
        return false;
    }
    uint32_t has_read = 0;
    if (ZUL_ReadFile(file_handle_, buf, len, &has_read) != 0) {
        LOG_ERROR("<%s [%d] %s>,read(%s) fail, file_handle_=%p, buf=%s, len=%u, has_read_bytes=%u, %s",
                  path_.c_str(), file_handle_, pointer_text(buf).c_str(), len, has_read,
                  last_error_desc().c_str());
        return false;
    }
    if (has_read != len) {
        LOG_ERROR("<%s [%d] %s>,read(%s) err, need len(%u) != actually read len(%u)", path_.c_str(), len,
                  has_read);
        return false;
    }
    return true;
}

bool OpFile::read(void* buf, uint32_t len, uint64_t offset) {
    if (!file_seek(offset)) {
        LOG_ERROR("<%s [%d] %s>,read(%s) len %u, offset %lld --out -- fail", path_.c_str(), len,
                  (long long)offset);
        return false;
    }
    return read(buf, len);
}

bool OpFile::read_direct(void* buf, uint32_t len, int64_t offset) {
    if (!buf || len == 0 || offset < 0) {
        LOG_TRACE("<%s [%d] %s>,param error: len=%u, offset=%lld", len, (long long)offset);
        return false;
    }
    const uint32_t sector = sector_size_ ? sector_size_ : 4096;
    if (len % sector == 0 && uint64_t(offset) % sector == 0) return read(buf, len, uint64_t(offset));

    DataObjAsy window;
    uint64_t win_offset = uint64_t(offset);
    uint32_t win_len = len;
    if (!window.alloc_mem(sector, win_offset, win_len)) {
        LOG_ERROR("<%s [%d] %s>,alloc_mem(%u) fail", len);
        return false;
    }
    DataBlockObj* block = window.block();
    const uint32_t head = block->data_start;

    // The window may run past the end of the file (files are not sized in whole sectors);
    // a short window read is good as long as it covers the bytes asked for.
    bool ok = file_seek(win_offset);
    uint32_t has_read = 0;
    if (ok && ZUL_ReadFile(file_handle_, block->data, win_len, &has_read) != 0) ok = false;
    if (ok && has_read < uint64_t(head) + len) ok = false;
    if (!ok) {
        LOG_ERROR("<%s [%d] %s>,read (%s) fail", path_.c_str());
        return false;
    }
    std::memcpy(buf, block->data + head, len);
    return true;
}

bool OpFile::file_seek(uint64_t offset) {
    if (!is_open()) {
        LOG_ERROR("<%s [%d] %s>,file(%s) not open yet", path_.c_str());
        return false;
    }
    int64_t pos = -1;
    int rc = offset > uint64_t(INT64_MAX) ? -1 : ZUL_FileSeek(file_handle_, int64_t(offset), 0, &pos);
    if (rc != 0 || pos < 0 || uint64_t(pos) != offset) {
        LOG_ERROR("<%s [%d] %s>,ZUL_FileSeek(%s) fail, want to seek %lld, actual move to pos %lld, %s", path_.c_str(),
                  (long long)offset, (long long)pos, last_error_desc().c_str());
        return false;
    }
    return true;
}

uint64_t OpFile::get_file_size() {
    ZUL_FILE_STAT st{};
    if (!is_open() || ZUL_FileStat(file_handle_, &st) != 0) {
        LOG_ERROR("<%s [%d] %s>,get file(%s) size error, %s", path_.c_str(), last_error_desc().c_str());
        return kNoSize;
    }
    return st.size;
}
