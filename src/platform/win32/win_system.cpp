// Memory, identity and error services on Windows.
#include <winsock2.h>
#include <windows.h>
#include <rpc.h>

#include <cstring>

#include "platform/plat.h"
#include "platform/win32/win_handle.h"

void* plat_page_alloc(size_t n) {
    if (n == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Committed pages come zero-filled and aligned to the allocation granularity.
    return VirtualAlloc(nullptr, n, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

void plat_page_free(void* p, size_t) {
    if (p) VirtualFree(p, 0, MEM_RELEASE);
}

size_t plat_large_page_bytes() { return 0; }

void* plat_large_page_alloc(size_t n) { return plat_page_alloc(n); }

// The 16 bytes in RFC 4122 order (Data1, Data2 and Data3 big-endian), as the other target
// produces them, so that an identity reads the same wherever it was made.
bool plat_uuid_create(uint8_t out[16]) {
    if (!out) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    UUID id;
    RPC_STATUS rc = UuidCreate(&id);
    if (rc != RPC_S_OK && rc != RPC_S_UUID_LOCAL_ONLY) {
        SetLastError(DWORD(rc));
        return false;
    }
    for (int i = 0; i < 4; ++i) out[i] = uint8_t(id.Data1 >> (24 - 8 * i));
    out[4] = uint8_t(id.Data2 >> 8);
    out[5] = uint8_t(id.Data2);
    out[6] = uint8_t(id.Data3 >> 8);
    out[7] = uint8_t(id.Data3);
    std::memcpy(out + 8, id.Data4, 8);
    return true;
}

std::string plat_module_dir() {
    // The directory of the host executable, however long its path.
    std::string buf(MAX_PATH, '\0');
    for (;;) {
        DWORD n = GetModuleFileNameA(nullptr, buf.data(), DWORD(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
    auto cut = buf.find_last_of('\\');
    if (cut == std::string::npos) return {};
    return buf.substr(0, cut);
}

std::string plat_library_dir() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&plat_library_dir), &self))
        return {};
    std::string buf(MAX_PATH, '\0');
    for (;;) {
        DWORD n = GetModuleFileNameA(self, buf.data(), DWORD(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            break;
        }
        if (buf.size() >= 32768) return {};
        buf.resize(buf.size() * 2);
    }
    auto cut = buf.find_last_of('\\');
    if (cut == std::string::npos) return {};
    return buf.substr(0, cut);
}

std::string plat_error_text(uint32_t code) {
    char* text = nullptr;
    // 0x1300: allocate the buffer, take the text from the system, ignore inserts.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, DWORD(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text) out.assign(text, n);
    if (text) LocalFree(text);
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
    return out;
}

uint32_t plat_socket_last_error() { return uint32_t(WSAGetLastError()); }
