// Pre-sizing on Windows: end of file plus valid data length, so that the space is reserved
// without writing it.
#include "platform/os_backend.h"
#include "platform/plat.h"
#include "platform/win32/win_handle.h"

bool os_presize_file(ZUL_FILE h, uint64_t n) {
    WIN_FILE_OBJ* f = win_file_obj(h);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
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
