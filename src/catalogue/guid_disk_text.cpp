#include "catalogue/guid_disk_text.h"

#include <cstring>

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One "<field>" at text[pos]; advances pos past the closing ">".
bool match_field(const char* text, size_t len, size_t* pos, std::string* field) {
    size_t p = *pos;
    if (p >= len || text[p] != '<') return false;
    ++p;
    size_t begin = p;
    while (p < len && text[p] != '>' && text[p] != '\0' && p - begin < GUID_DISK_FIELD_MAX) ++p;
    if (p == begin || p >= len || text[p] != '>') return false;
    field->assign(text + begin, p - begin);
    *pos = p + 1;
    return true;
}

}  // namespace

size_t match_guid_disk_entry(const char* text, size_t len, std::string* serial, std::string* diskRoot) {
    if (!text) return 0;
    size_t pos = 0;
    std::string a, b;
    if (!match_field(text, len, &pos, &a) || !match_field(text, len, &pos, &b)) return 0;
    while (pos < len && is_space(text[pos])) ++pos;
    if (serial) *serial = a;
    if (diskRoot) *diskRoot = b;
    return pos;
}

GUID_DISK_PARSE_RESULT parse_guid_disk_text(const char* buf, size_t len, std::map<std::string, std::string>* out) {
    GUID_DISK_PARSE_RESULT r;
    size_t offset = 0;
    while (buf && offset < len) {
        std::string serial, root;
        size_t n = match_guid_disk_entry(buf + offset, len - offset, &serial, &root);
        if (n == 0) {
            const char* end = buf + len;
            const char* crlf = nullptr;
            for (const char* p = buf + offset; p + 1 < end; ++p)
                if (p[0] == '\r' && p[1] == '\n') {
                    crlf = p;
                    break;
                }
            r.complete = false;
            r.errorOffset = crlf ? size_t(crlf - buf) + 2 : len;
            return r;
        }
        if (out) (*out)[serial] = root;
        offset += n;
    }
    return r;
}

std::string format_guid_disk_entry(const std::string& serial, const std::string& diskRoot) {
    return "<" + serial + "><" + diskRoot + ">\r\n";
}
