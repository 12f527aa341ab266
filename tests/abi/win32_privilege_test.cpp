// Loading the library enables the process's SeManageVolumePrivilege (where the account holds
// it), so that pre-sized record files can be declared valid without writing them.
#if defined(_WIN32)

#include <gtest/gtest.h>
#include <windows.h>

namespace {

// 1 enabled, 0 held but disabled, -1 not held by the account (or not readable).
int manage_volume_privilege_state() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return -1;
    LUID luid{};
    alignas(TOKEN_PRIVILEGES) char buf[8192];
    DWORD n = 0;
    int state = -1;
    if (LookupPrivilegeValueA(nullptr, "SeManageVolumePrivilege", &luid) &&
        GetTokenInformation(token, TokenPrivileges, buf, sizeof buf, &n)) {
        const TOKEN_PRIVILEGES* tp = reinterpret_cast<const TOKEN_PRIVILEGES*>(buf);
        for (DWORD i = 0; i < tp->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES& p = tp->Privileges[i];
            if (p.Luid.LowPart == luid.LowPart && p.Luid.HighPart == luid.HighPart)
                state = (p.Attributes & SE_PRIVILEGE_ENABLED) ? 1 : 0;
        }
    }
    CloseHandle(token);
    return state;
}

TEST(DllLoad, EnablesTheManageVolumePrivilege) {
    const bool loadedBefore = GetModuleHandleA("dravo.dll") != nullptr;
    const int before = manage_volume_privilege_state();
    if (before < 0) GTEST_SKIP() << "the account does not hold SeManageVolumePrivilege";
    if (!loadedBefore && before == 1) GTEST_SKIP() << "the privilege was enabled before the library was loaded";
    HMODULE m = LoadLibraryA("dravo.dll");
    ASSERT_NE(nullptr, m) << "error " << GetLastError();
    EXPECT_EQ(1, manage_volume_privilege_state());
    FreeLibrary(m);
}

}  // namespace

#endif  // _WIN32
