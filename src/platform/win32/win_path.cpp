// Path forms the Win32 calls of the Windows backend are given.
#include <cctype>

#include "platform/win32/win_handle.h"

std::string win_path(const char* path) {
    std::string p = path ? path : "";
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

std::string win_volume_root(const char* path) {
    std::string p = win_path(path);
    if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') return p.substr(0, 2) + "\\";
    if (!p.empty() && p.back() != '\\') p.push_back('\\');
    return p;
}
