// Directories and file attributes on Windows.
#include <algorithm>

#include "platform/os_backend.h"
#include "platform/plat.h"
#include "platform/win32/win_handle.h"

PLAT_MKDIR_RESULT os_make_dir(const char* path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return PLAT_MKDIR_FAILED;
    }
    if (CreateDirectoryA(win_path(path).c_str(), nullptr)) return PLAT_MKDIR_OK;
    switch (GetLastError()) {
        case ERROR_ALREADY_EXISTS: return PLAT_MKDIR_EXISTS;
        // A missing parent; some systems report a missing drive as a missing file.
        case ERROR_PATH_NOT_FOUND:
        case ERROR_FILE_NOT_FOUND:
        case ERROR_INVALID_DRIVE: return PLAT_MKDIR_PATH_NOT_FOUND;
        default: return PLAT_MKDIR_FAILED;
    }
}

bool plat_remove_dir(const char* path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return RemoveDirectoryA(win_path(path).c_str()) != 0;
}

// Entries sorted by name.
bool plat_list_dir(const char* dir, std::vector<PLAT_DIRENT>* out) {
    if (!dir || !*dir || !out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    out->clear();
    std::string pattern = win_path(dir);
    if (pattern.back() != '\\') pattern.push_back('\\');
    pattern.push_back('*');
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) {
        // An empty directory has at least "." and ".."; no match at all means no directory.
        return false;
    }
    do {
        const std::string name = fd.cFileName;
        if (name == "." || name == "..") continue;
        PLAT_DIRENT e;
        e.name = name;
        e.isDir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        e.size = e.isDir ? 0 : (uint64_t(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        e.attr = uint32_t(fd.dwFileAttributes);
        e.isLink = (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        out->push_back(std::move(e));
    } while (FindNextFileA(h, &fd));
    WinErrorKeeper keep;
    FindClose(h);
    if (keep.code() != ERROR_NO_MORE_FILES) {
        out->clear();
        return false;
    }
    // Sorted by name, so that every caller walks a directory in the same order on every system.
    std::sort(out->begin(), out->end(), [](const PLAT_DIRENT& a, const PLAT_DIRENT& b) { return a.name < b.name; });
    SetLastError(0);
    return true;
}

bool plat_get_file_attributes(const char* path, uint32_t* attr) {
    if (!path || !*path || !attr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    DWORD a = GetFileAttributesA(win_path(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return false;
    *attr = uint32_t(a);
    return true;
}

bool os_set_file_attributes(const char* path, uint32_t attr) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return SetFileAttributesA(win_path(path).c_str(), DWORD(attr)) != 0;
}

bool plat_is_dir(const char* path) {
    if (!path || !*path) return false;
    DWORD a = GetFileAttributesA(win_path(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool plat_is_link(const char* path) {
    if (!path || !*path) return false;
    const DWORD a = GetFileAttributesA(win_path(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool plat_dir_writable(const char* dir) {
    if (!dir || !*dir) return false;
    // A file made and dropped again at once: the only sure answer on this system.
    const std::string probe = win_path(dir) + "\\~dravo-write-probe.tmp";
    HANDLE h = CreateFileA(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}
