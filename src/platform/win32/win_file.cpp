// Files of the portable runtime on Windows: CreateFileA and friends (the backend of the
// platform's file calls).
#include <new>
#include <vector>

#include "platform/os_backend.h"
#include "platform/win32/win_handle.h"
#include "platform/zul.h"

namespace {

DWORD creation_disposition(uint32_t flags) {
    const bool create = (flags & ZUL_CREATE) != 0;
    const bool trunc = (flags & ZUL_TRUNC) != 0;
    if (create && trunc) return CREATE_ALWAYS;
    if (create) return OPEN_ALWAYS;
    if (trunc) return TRUNCATE_EXISTING;
    return OPEN_EXISTING;
}

// The read-only attribute refuses writing, truncation and replacement whoever the process runs
// as (a system that grants an administrator more than the attribute says would otherwise let
// the engine overwrite a file it must treat as protected).
bool read_only_file(const char* path) {
    const DWORD a = GetFileAttributesA(win_path(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY) || !(a & FILE_ATTRIBUTE_READONLY)) return false;
    SetLastError(ERROR_ACCESS_DENIED);
    return true;
}

}  // namespace

ZUL_FILE os_open_file(const char* path, uint32_t flags, uint32_t attr) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ZUL_INVALID_FILE;
    }
    if ((flags & ZUL_TRUNC) && !(flags & ZUL_WRITE)) {  // truncating needs write access
        SetLastError(ERROR_INVALID_PARAMETER);
        return ZUL_INVALID_FILE;
    }

    if ((flags & ZUL_WRITE) && read_only_file(path)) return ZUL_INVALID_FILE;
    if (flags & ZUL_NOFOLLOW) {
        const DWORD a = GetFileAttributesA(win_path(path).c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
            SetLastError(ERROR_CANT_ACCESS_FILE);
            return ZUL_INVALID_FILE;
        }
    }

    DWORD access = 0;
    if (flags & ZUL_READ) access |= GENERIC_READ;
    if (flags & ZUL_WRITE) access |= GENERIC_WRITE;
    if (access == 0) access = GENERIC_READ;
    // Other handles may always read, write, rename and delete the file, as on the other
    // target; the engine never relies on an exclusive open.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    DWORD attrs = FILE_ATTRIBUTE_NORMAL;
    if (attr & ZUL_ATTR_NOBUFFER) attrs |= FILE_FLAG_NO_BUFFERING;
    if (flags & ZUL_SEQUENTIAL) attrs |= FILE_FLAG_SEQUENTIAL_SCAN;
    if (flags & ZUL_NOFOLLOW) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
    const DWORD disposition = creation_disposition(flags);

    WIN_FILE_OBJ* f = new (std::nothrow) WIN_FILE_OBJ;
    if (!f) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return ZUL_INVALID_FILE;
    }
    f->path = path;
    f->h = CreateFileA(win_path(path).c_str(), access, share, nullptr, disposition, attrs, nullptr);
    if (f->h == INVALID_HANDLE_VALUE) {
        WinErrorKeeper keep;
        delete f;
        return ZUL_INVALID_FILE;
    }
    SetLastError(0);
    return f;
}

int ZUL_CloseFile(ZUL_FILE h) {
    WIN_FILE_OBJ* f = win_file_obj(h);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    BOOL ok = CloseHandle(f->h);
    WinErrorKeeper keep;
    delete f;
    return ok ? 0 : -1;
}

int os_read_file(ZUL_FILE h, void* buf, uint32_t len, uint32_t* done) {
    if (done) *done = 0;
    WIN_FILE_OBJ* f = win_file_obj(h);
    if (!f || (!buf && len)) {
        SetLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return -1;
    }
    DWORD got = 0;
    if (!ReadFile(f->h, buf, len, &got, nullptr)) {
        // Reading at or past the end is a zero count, not a failure.
        if (GetLastError() != ERROR_HANDLE_EOF) return -1;
        got = 0;
    }
    if (done) *done = got;
    return 0;
}

int os_write_file(ZUL_FILE h, const void* buf, uint32_t len, uint32_t* done) {
    if (done) *done = 0;
    WIN_FILE_OBJ* f = win_file_obj(h);
    if (!f || (!buf && len)) {
        SetLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return -1;
    }
    if (len == 0) return 0;
    DWORD put = 0;
    const BOOL ok = WriteFile(f->h, buf, len, &put, nullptr);
    if (done) *done = put;  // a write that fails part-way still reports what reached the file
    return ok ? 0 : -1;
}

int os_file_seek(ZUL_FILE h, int64_t offset, int origin, int64_t* newPos) {
    WIN_FILE_OBJ* f = win_file_obj(h);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    DWORD method;
    switch (origin) {
        case 0: method = FILE_BEGIN; break;
        case 1: method = FILE_CURRENT; break;
        case 2: method = FILE_END; break;
        default: SetLastError(ERROR_INVALID_PARAMETER); return -1;
    }
    LARGE_INTEGER dist, now{};
    dist.QuadPart = offset;
    if (!SetFilePointerEx(f->h, dist, &now, method)) return -1;
    if (newPos) *newPos = now.QuadPart;
    return 0;
}

int os_file_flush(ZUL_FILE h) {
    WIN_FILE_OBJ* f = win_file_obj(h);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    return FlushFileBuffers(f->h) ? 0 : -1;
}

int os_file_stat(ZUL_FILE h, ZUL_FILE_STAT* st) {
    WIN_FILE_OBJ* f = win_file_obj(h);
    if (!f || !st) {
        SetLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return -1;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f->h, &size)) return -1;
    st->size = uint64_t(size.QuadPart);
    return 0;
}

const char* ZUL_FilePath(ZUL_FILE h) {
    WIN_FILE_OBJ* f = win_file_obj(h);
    return f ? f->path.c_str() : "";
}

int ZUL_AccessFile(const char* path, int mode) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    DWORD a = GetFileAttributesA(win_path(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return -1;
    // Mode bit 2 asks for write access: a read-only file does not have it.
    if ((mode & 2) && !(a & FILE_ATTRIBUTE_DIRECTORY) && (a & FILE_ATTRIBUTE_READONLY)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    return 0;
}

int os_delete_file(const char* path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (read_only_file(path)) return -1;
    return DeleteFileA(win_path(path).c_str()) ? 0 : -1;
}

int os_copy_file(const char* from, const char* to, int failIfExists) {
    if (!from || !*from || !to || !*to) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (read_only_file(to)) return -1;
    return CopyFileA(win_path(from).c_str(), win_path(to).c_str(), failIfExists ? TRUE : FALSE) ? 0 : -1;
}

int os_rename_file(const char* from, const char* to) {
    if (!from || !*from || !to || !*to) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    // An existing target is never replaced (ERROR_ALREADY_EXISTS).
    return MoveFileExA(win_path(from).c_str(), win_path(to).c_str(), MOVEFILE_COPY_ALLOWED) ? 0 : -1;
}

bool os_replace_file(const char* from, const char* to) {
    if (!from || !*from || !to || !*to) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Write-through: the call returns once the move is on the disk.
    return MoveFileExA(win_path(from).c_str(), win_path(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

uint32_t ZUL_GetSystemLastError() { return uint32_t(GetLastError()); }

void ZUL_SetSystemLastError(uint32_t code) { SetLastError(DWORD(code)); }

uint32_t os_device_lost_error() { return ERROR_NOT_READY; }
