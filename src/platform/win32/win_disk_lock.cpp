// Cross-process file locks on Windows: the lock file opened for writing without write or
// delete sharing; the system closes the handle when the holder's process ends.
#include "platform/disk_lock.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "platform/win32/win_handle.h"

struct PLAT_FILE_LOCK {
    HANDLE h = INVALID_HANDLE_VALUE;
    std::string path;
};

namespace {

uint32_t read_pid(HANDLE h) {
    char buf[32] = {};
    DWORD got = 0;
    OVERLAPPED at = {};
    if (!ReadFile(h, buf, sizeof(buf) - 1, &got, &at) || got == 0) return 0;
    return uint32_t(std::strtoul(buf, nullptr, 10));
}

uint32_t holder_of(const std::string& winPath) {
    // The holder shares reading, so that its id can be read while it holds the file.
    HANDLE h = CreateFileA(winPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    const uint32_t pid = read_pid(h);
    CloseHandle(h);
    return pid;
}

}  // namespace

uint32_t plat_process_id() { return uint32_t(GetCurrentProcessId()); }

int plat_lock_file(const char* path, PLAT_FILE_LOCK** lock, uint32_t* holderPid) {
    if (holderPid) *holderPid = 0;
    if (!lock || !path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return PLAT_LOCK_ERROR;
    }
    *lock = nullptr;
    const std::string p = win_path(path);
    const DWORD attrs = GetFileAttributesA(p.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return PLAT_LOCK_ERROR;
    }
    HANDLE h = CreateFileA(p.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) {
            if (holderPid) *holderPid = holder_of(p);
            return PLAT_LOCK_HELD;
        }
        SetLastError(err);
        return PLAT_LOCK_ERROR;
    }
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%lu\n", (unsigned long)GetCurrentProcessId());
    DWORD done = 0;
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    if (WriteFile(h, text, DWORD(n), &done, nullptr)) SetEndOfFile(h);
    PLAT_FILE_LOCK* l = new (std::nothrow) PLAT_FILE_LOCK;
    if (!l) {
        CloseHandle(h);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return PLAT_LOCK_ERROR;
    }
    l->h = h;
    l->path = p;
    *lock = l;
    return PLAT_LOCK_TAKEN;
}

void plat_unlock_file(PLAT_FILE_LOCK* lock) {
    if (!lock) return;
    CloseHandle(lock->h);
    // Fails harmlessly when another process has opened it since.
    DeleteFileA(lock->path.c_str());
    delete lock;
}

uint32_t plat_lock_file_holder(const char* path) { return path ? holder_of(win_path(path)) : 0; }
