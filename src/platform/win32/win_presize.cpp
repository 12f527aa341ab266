// Pre-sizing on Windows: end of file plus valid data length, so that the space is reserved
// without writing it.
#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/win32/win_handle.h"

bool plat_presize_file(ZUL_FILE h, uint64_t n) {
    WIN_FILE_OBJ* f = win_file_obj(h);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (fault_internal::any_active()) {
        FAULT_ACTION action = FAULT_FAIL;
        uint32_t error = 0, shortLen = 0;
        if (fault_internal::check(FAULT_OP_PRESIZE, f->path.c_str(), &action, &error, &shortLen) &&
            action == FAULT_FAIL) {
            SetLastError(error);
            return false;
        }
        if (fault_internal::power_is_cut(f->path.c_str())) {
            SetLastError(ERROR_NOT_READY);
            return false;
        }
        // A shrink loses the tail; it is journalled so that a simulated power cut brings it back.
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(f->h, &size)) return false;
        const uint64_t old = uint64_t(size.QuadPart);
        if (!win_journal_before_change(f, n < old ? n : old, n < old ? old - n : 0)) return false;
    }
    if (n > uint64_t(INT64_MAX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    LARGE_INTEGER end, zero{};
    end.QuadPart = LONGLONG(n);
    if (!SetFilePointerEx(f->h, end, nullptr, FILE_BEGIN) || !SetEndOfFile(f->h)) {
        WinErrorKeeper keep;
        SetFilePointerEx(f->h, zero, nullptr, FILE_BEGIN);
        return false;
    }
    // Declaring the space valid needs SeManageVolumePrivilege (enabled at library load where
    // the account holds it). Without it the file is still the right size; the system then
    // zero-fills on first write beyond the valid length.
    if (n > 0 && !SetFileValidData(f->h, LONGLONG(n))) SetLastError(0);
    return SetFilePointerEx(f->h, zero, nullptr, FILE_BEGIN) != 0;
}

bool plat_create_presized_file(const char* path, uint64_t n) {
    ZUL_FILE h = ZUL_OpenFile(path, ZUL_READ | ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC, 0);
    if (h == ZUL_INVALID_FILE) return false;
    const bool ok = plat_presize_file(h, n);
    WinErrorKeeper keep;
    const bool closed = ZUL_CloseFile(h) == 0;
    if (ok && !closed) {
        keep.take();
        return false;
    }
    return ok;
}
