// Windows backend internals shared by its files: the object behind a ZUL_FILE and path helpers.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/zul.h"

// What a ZUL_FILE points to on Windows: the system handle and the path it was opened with.
struct WIN_FILE_OBJ {
    HANDLE h = INVALID_HANDLE_VALUE;
    std::string path;
    // Raw volumes only: the handle is a plain image file standing in for a volume (as wine
    // maps a "x::" device entry onto a file), which has no geometry and nothing to dismount.
    bool rawImage = false;
    uint32_t rawSectorSize = 0;
};

inline WIN_FILE_OBJ* win_file_obj(ZUL_FILE f) {
    if (f == nullptr || f == ZUL_INVALID_FILE) return nullptr;
    return static_cast<WIN_FILE_OBJ*>(f);
}

// The path with '/' turned into '\', as every Win32 call here is given it.
std::string win_path(const char* path);

// Root directory "X:\" of a path that starts with a drive letter ("X:", "X:/a", "x:\a");
// otherwise the path itself with a trailing backslash (a UNC share or a mounted folder).
std::string win_volume_root(const char* path);

// Keeps the thread's last error across clean-up calls that might change it.
class WinErrorKeeper {
public:
    WinErrorKeeper() : err_(GetLastError()) {}
    ~WinErrorKeeper() { SetLastError(err_); }
    WinErrorKeeper(const WinErrorKeeper&) = delete;
    WinErrorKeeper& operator=(const WinErrorKeeper&) = delete;
    DWORD code() const { return err_; }
    // Keeps the error of a later call instead.
    void take() { err_ = GetLastError(); }

private:
    DWORD err_;
};
