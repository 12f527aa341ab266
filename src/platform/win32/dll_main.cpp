// Library entry point: at load the process token's SeManageVolumePrivilege is enabled so that
// pre-sized record files can be declared valid without writing them. An account without the
// privilege keeps working (pre-sizing then leaves the valid length to the system).
#include <windows.h>

namespace {
void enable_manage_volume_privilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
    TOKEN_PRIVILEGES tp{};
    if (LookupPrivilegeValueA(nullptr, "SeManageVolumePrivilege", &tp.Privileges[0].Luid)) {
        tp.PrivilegeCount = 1;
        tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, nullptr, nullptr);
    }
    CloseHandle(token);
    SetLastError(0);
}
}  // namespace

// Thread notifications stay on: the statically linked runtime relies on them.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) enable_manage_volume_privilege();
    return TRUE;
}
