// Page memory, UUIDs, the module directory and error texts on Linux.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/plat.h"
#include "platform/posix/posix_internal.h"

void* plat_page_alloc(size_t n) {
    if (n == 0) {
        posix_set_error(EINVAL);
        return nullptr;
    }
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        posix_fail_errno();
        return nullptr;
    }
    return p;  // anonymous pages read as zeros
}

void plat_page_free(void* p, size_t n) {
    if (p && n) ::munmap(p, n);
}

size_t plat_large_page_bytes() { return size_t(2) << 20; }

void* plat_large_page_alloc(size_t n) {
    const size_t large = plat_large_page_bytes();
    if (n == 0 || n > SIZE_MAX - large) {
        posix_set_error(EINVAL);
        return nullptr;
    }
    // Map a large page more than asked and keep the aligned part, so that the range covers
    // whole large pages wherever n allows and plat_page_free(p, n) unmaps it exactly.
    void* m = ::mmap(nullptr, n + large, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        posix_fail_errno();
        return nullptr;
    }
    const uintptr_t base = reinterpret_cast<uintptr_t>(m);
    const uintptr_t at = (base + large - 1) & ~uintptr_t(large - 1);
    const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    const size_t len = (n + page - 1) / page * page;
    if (at > base) ::munmap(m, at - base);
    if (base + n + large > at + len) ::munmap(reinterpret_cast<void*>(at + len), base + n + large - (at + len));
#ifdef MADV_HUGEPAGE
    // Only advice: without large pages to give the range keeps ordinary pages.
    ::madvise(reinterpret_cast<void*>(at), len, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(at);
}

namespace {

bool random_bytes(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        got += size_t(r);
    }
    if (got == n) return true;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (got < n) {
        ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += size_t(r);
    }
    ::close(fd);
    return got == n;
}

// strerror_r comes in a GNU form (returns the text) and an XSI form (fills the buffer).
[[maybe_unused]] const char* error_text_of(char* (*)(int, char*, size_t), int code, char* buf, size_t n) {
    return ::strerror_r(code, buf, n);
}
[[maybe_unused]] const char* error_text_of(int (*)(int, char*, size_t), int code, char* buf, size_t n) {
    return ::strerror_r(code, buf, n) == 0 ? buf : "";
}

}  // namespace

bool plat_uuid_create(uint8_t out[16]) {
    if (!out || !random_bytes(out, 16)) {
        posix_set_error(out ? EIO : EINVAL);
        return false;
    }
    out[6] = uint8_t((out[6] & 0x0F) | 0x40);  // version 4: random
    out[8] = uint8_t((out[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return true;
}

std::string plat_module_dir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
        posix_fail_errno();
        return std::string();
    }
    std::string exe(buf, size_t(n));
    size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

std::string plat_library_dir() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&plat_library_dir), &info) == 0 || !info.dli_fname) {
        posix_set_error(ENOENT);
        return std::string();
    }
    std::string file = info.dli_fname;
    char buf[PATH_MAX];
    if (::realpath(file.c_str(), buf)) file = buf;
    size_t slash = file.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

std::string plat_error_text(uint32_t code) {
    if (code >= 10000) return std::string();
    char buf[256];
    buf[0] = '\0';
    std::string text = error_text_of(&::strerror_r, int(code), buf, sizeof buf);
    if (text.rfind("Unknown error", 0) == 0) return std::string();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

uint32_t plat_socket_last_error() { return uint32_t(errno); }
