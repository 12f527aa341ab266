// Files of the portable runtime on Windows: CreateFileA and friends, with the fault seam and
// the power-cut journal on every call that the seam covers.
#include <new>
#include <vector>

#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/win32/win_handle.h"
#include "platform/zul.h"

namespace {

// Runs the seam for op on path. True when the call must fail (the last error is then set);
// *limit is lowered when the rule asks for a short transfer.
bool seam_fails(FAULT_OP op, const char* path, uint32_t* limit) {
    if (!fault_internal::any_active()) return false;
    FAULT_ACTION action = FAULT_FAIL;
    uint32_t error = 0;
    uint32_t shortLen = 0;
    if (!fault_internal::check(op, path, &action, &error, &shortLen)) return false;
    if (action == FAULT_SHORT && limit) {
        if (shortLen < *limit) *limit = shortLen;
        return false;
    }
    SetLastError(error);
    return true;
}

// Writes and flushes on a path whose power has been cut fail as a lost device would.
bool power_cut(const char* path) {
    if (!fault_internal::any_active() || !fault_internal::power_is_cut(path)) return false;
    SetLastError(ERROR_NOT_READY);
    return true;
}

bool current_position(HANDLE h, uint64_t* pos) {
    LARGE_INTEGER zero{}, now{};
    if (!SetFilePointerEx(h, zero, &now, FILE_CURRENT)) return false;
    *pos = uint64_t(now.QuadPart);
    return true;
}

}  // namespace

// The old bytes are read through a second, buffered handle, so that write-only and unbuffered
// handles need nothing special.
bool win_journal_before_change(WIN_FILE_OBJ* f, uint64_t offset, uint64_t len) {
    if (!fault_internal::any_active() || !fault_internal::tracked(f->path.c_str())) return true;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f->h, &size)) return false;
    const uint64_t oldSize = uint64_t(size.QuadPart);
    std::vector<uint8_t> old;
    if (offset < oldSize && len > 0) {
        const uint64_t n = len < oldSize - offset ? len : oldSize - offset;
        HANDLE r = CreateFileA(win_path(f->path.c_str()).c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (r == INVALID_HANDLE_VALUE) return false;
        bool ok = true;
        try {
            old.resize(size_t(n));
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            ok = false;
        }
        uint64_t got = 0;
        LARGE_INTEGER at;
        at.QuadPart = LONGLONG(offset);
        if (ok && !SetFilePointerEx(r, at, nullptr, FILE_BEGIN)) ok = false;
        while (ok && got < n) {
            const uint64_t left = n - got;
            DWORD chunk = DWORD(left < (1u << 30) ? left : (1u << 30)), read = 0;
            if (!ReadFile(r, old.data() + got, chunk, &read, nullptr)) ok = false;
            if (read == 0) break;
            got += read;
        }
        WinErrorKeeper keep;
        CloseHandle(r);
        if (!ok) return false;
        old.resize(size_t(got));
    }
    fault_internal::journal_write(f->path.c_str(), offset, old.data(), uint32_t(old.size()), oldSize);
    return true;
}

namespace {

DWORD creation_disposition(uint32_t flags) {
    const bool create = (flags & ZUL_CREATE) != 0;
    const bool trunc = (flags & ZUL_TRUNC) != 0;
    if (create && trunc) return CREATE_ALWAYS;
    if (create) return OPEN_ALWAYS;
    if (trunc) return TRUNCATE_EXISTING;
    return OPEN_EXISTING;
}

// Truncation of a file the power-cut seam watches is done by hand after journalling the old
// contents (and refused once the power is cut), so that a cut can bring them back.
bool seam_watches_truncation(const char* path) {
    return fault_internal::any_active() &&
           (fault_internal::tracked(path) || fault_internal::power_is_cut(path));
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

ZUL_FILE ZUL_OpenFile(const char* path, uint32_t flags, uint32_t attr) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ZUL_INVALID_FILE;
    }
    if (seam_fails(FAULT_OP_OPEN, path, nullptr)) return ZUL_INVALID_FILE;
    if ((flags & ZUL_TRUNC) && !(flags & ZUL_WRITE)) {  // truncating needs write access
        SetLastError(ERROR_INVALID_PARAMETER);
        return ZUL_INVALID_FILE;
    }

    if ((flags & ZUL_WRITE) && read_only_file(path)) return ZUL_INVALID_FILE;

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
    const bool manualTrunc = (flags & ZUL_TRUNC) && seam_watches_truncation(path);
    const DWORD disposition =
        manualTrunc ? ((flags & ZUL_CREATE) ? OPEN_ALWAYS : OPEN_EXISTING) : creation_disposition(flags);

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
    if (manualTrunc) {
        LARGE_INTEGER size{}, zero{};
        bool ok = GetFileSizeEx(f->h, &size) != 0;
        if (ok && size.QuadPart > 0) {
            ok = !power_cut(path) && win_journal_before_change(f, 0, uint64_t(size.QuadPart)) &&
                 SetFilePointerEx(f->h, zero, nullptr, FILE_BEGIN) && SetEndOfFile(f->h);
        }
        if (!ok) {
            WinErrorKeeper keep;
            CloseHandle(f->h);
            delete f;
            return ZUL_INVALID_FILE;
        }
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

int ZUL_ReadFile(ZUL_FILE h, void* buf, uint32_t len, uint32_t* done) {
    if (done) *done = 0;
    WIN_FILE_OBJ* f = win_file_obj(h);
    if (!f || (!buf && len)) {
        SetLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return -1;
    }
    uint32_t want = len;
    if (seam_fails(FAULT_OP_READ, f->path.c_str(), &want)) return -1;
    DWORD got = 0;
    if (!ReadFile(f->h, buf, want, &got, nullptr)) {
        // Reading at or past the end is a zero count, not a failure.
        if (GetLastError() != ERROR_HANDLE_EOF) return -1;
        got = 0;
    }
    if (done) *done = got;
    return 0;
}

int ZUL_WriteFile(ZUL_FILE h, const void* buf, uint32_t len, uint32_t* done) {
    if (done) *done = 0;
    WIN_FILE_OBJ* f = win_file_obj(h);
    if (!f || (!buf && len)) {
        SetLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return -1;
    }
    uint32_t want = len;
    if (seam_fails(FAULT_OP_WRITE, f->path.c_str(), &want)) return -1;
    if (power_cut(f->path.c_str())) return -1;
    if (want == 0) return 0;
    if (fault_internal::any_active()) {
        uint64_t pos = 0;
        if (!current_position(f->h, &pos) || !win_journal_before_change(f, pos, want)) return -1;
    }
    DWORD put = 0;
    const BOOL ok = WriteFile(f->h, buf, want, &put, nullptr);
    if (done) *done = put;  // a write that fails part-way still reports what reached the file
    return ok ? 0 : -1;
}

int ZUL_FileSeek(ZUL_FILE h, int64_t offset, int origin, int64_t* newPos) {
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
    if (seam_fails(FAULT_OP_SEEK, f->path.c_str(), nullptr)) return -1;
    LARGE_INTEGER dist, now{};
    dist.QuadPart = offset;
    if (!SetFilePointerEx(f->h, dist, &now, method)) return -1;
    if (newPos) *newPos = now.QuadPart;
    return 0;
}

int ZUL_FileFlush(ZUL_FILE h) {
    WIN_FILE_OBJ* f = win_file_obj(h);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return -1;
    }
    if (seam_fails(FAULT_OP_FLUSH, f->path.c_str(), nullptr)) return -1;
    if (power_cut(f->path.c_str())) return -1;
    if (!FlushFileBuffers(f->h)) return -1;
    if (fault_internal::any_active()) fault_internal::journal_flushed(f->path.c_str());
    return 0;
}

int ZUL_FileStat(ZUL_FILE h, ZUL_FILE_STAT* st) {
    WIN_FILE_OBJ* f = win_file_obj(h);
    if (!f || !st) {
        SetLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return -1;
    }
    if (seam_fails(FAULT_OP_STAT, f->path.c_str(), nullptr)) return -1;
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

int ZUL_DeleteFile(const char* path) {
    if (!path || !*path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (seam_fails(FAULT_OP_DELETE, path, nullptr)) return -1;
    if (read_only_file(path)) return -1;
    return DeleteFileA(win_path(path).c_str()) ? 0 : -1;
}

int ZUL_CopyFile(const char* from, const char* to, int failIfExists) {
    if (!from || !*from || !to || !*to) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (seam_fails(FAULT_OP_COPY, from, nullptr) || seam_fails(FAULT_OP_COPY, to, nullptr)) return -1;
    if (read_only_file(to)) return -1;
    return CopyFileA(win_path(from).c_str(), win_path(to).c_str(), failIfExists ? TRUE : FALSE) ? 0 : -1;
}

int ZUL_RenameFile(const char* from, const char* to) {
    if (!from || !*from || !to || !*to) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (seam_fails(FAULT_OP_RENAME, from, nullptr) || seam_fails(FAULT_OP_RENAME, to, nullptr)) return -1;
    // An existing target is never replaced (ERROR_ALREADY_EXISTS).
    return MoveFileExA(win_path(from).c_str(), win_path(to).c_str(), MOVEFILE_COPY_ALLOWED) ? 0 : -1;
}

bool plat_replace_file(const char* from, const char* to) {
    if (!from || !*from || !to || !*to) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (seam_fails(FAULT_OP_RENAME, from, nullptr) || seam_fails(FAULT_OP_RENAME, to, nullptr)) return false;
    // Write-through: the call returns once the move is on the disk.
    return MoveFileExA(win_path(from).c_str(), win_path(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

uint32_t ZUL_GetSystemLastError() { return uint32_t(GetLastError()); }

void ZUL_SetSystemLastError(uint32_t code) { SetLastError(DWORD(code)); }
