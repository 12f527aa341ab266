// The fuzz programs' operator new and delete. Under AddressSanitizer every block of more than
// 128 KiB is mapped fresh and unmapped on delete, so each multi-MiB table a read session loads
// page-faults its whole buffer again on every input; on a virtual machine that was most of an
// input's time. Here such blocks are kept for reuse instead, while AddressSanitizer still sees
// every access: a block's bytes past the caller's size, its header and the whole of a freed
// block are poisoned, so an overflow, an underflow or a use after delete is reported (as a
// use-after-poison). A freed block is reused only after two later deletes of its size, and
// deletes that do not match their new (new[] freed by delete, foreign pointers) abort.
// Linked into the libFuzzer programs only; the test builds keep the library's allocator.
#include <sanitizer/asan_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>

namespace {

constexpr size_t kHeader = 32;                  // keeps the caller's block 16-byte aligned
constexpr unsigned kMinClassLog = 18;           // 256 KiB: smaller blocks are not cached
constexpr unsigned kMaxClassLog = 26;           // 64 MiB: larger ones are not cached either
constexpr size_t kQuarantine = 2;               // later deletes of a size before a block's reuse
constexpr uint64_t kMagic = 0x6675'7a7a'626c'6b00ULL;

enum Kind : uint32_t { kScalar = 1, kArray = 2 };

struct Header {
    uint64_t magic;
    uint32_t kind;
    uint32_t classLog;  // 0: a block of its own size, freed on delete
    size_t size;
    size_t spare;
};
static_assert(sizeof(Header) == kHeader, "header size");

struct Cache {
    std::mutex lock;
    std::deque<unsigned char*> freed[kMaxClassLog + 1];  // oldest first
};

Cache& cache() {
    static Cache* c = new Cache;  // used until the process ends
    return *c;
}

unsigned class_of(size_t n) {
    if (n <= (size_t(1) << kMinClassLog) / 2 || n > (size_t(1) << kMaxClassLog)) return 0;
    unsigned log = kMinClassLog;
    while ((size_t(1) << log) < n) ++log;
    return log;
}

[[noreturn]] void bad_delete(const char* what, const void* p) {
    std::fprintf(stderr, "fuzz allocator: %s of %p\n", what, p);
    std::abort();
}

void* allocate(size_t n, Kind kind) {
    const unsigned log = class_of(n);
    const size_t capacity = log ? size_t(1) << log : n;
    unsigned char* raw = nullptr;
    if (log) {
        Cache& c = cache();
        std::lock_guard<std::mutex> g(c.lock);
        auto& list = c.freed[log];
        if (list.size() > kQuarantine) {
            raw = list.front();
            list.pop_front();
        }
    }
    if (!raw) {
        if (capacity > SIZE_MAX - kHeader) return nullptr;
        raw = static_cast<unsigned char*>(std::malloc(kHeader + capacity));
        if (!raw) return nullptr;
    }
    ASAN_UNPOISON_MEMORY_REGION(raw, kHeader + n);
    auto* h = reinterpret_cast<Header*>(raw);
    *h = Header{kMagic, kind, log, n, 0};
    ASAN_POISON_MEMORY_REGION(raw, kHeader);
    ASAN_POISON_MEMORY_REGION(raw + kHeader + n, capacity - n);
    return raw + kHeader;
}

void release(void* p, Kind kind) {
    if (!p) return;
    unsigned char* raw = static_cast<unsigned char*>(p) - kHeader;
    // A live block's header is poisoned from end to end; a freed one reads as no block.
    if (!__asan_address_is_poisoned(raw) || !__asan_address_is_poisoned(raw + kHeader - 1))
        bad_delete("delete of a block not from new", p);
    ASAN_UNPOISON_MEMORY_REGION(raw, kHeader);
    auto* h = reinterpret_cast<Header*>(raw);
    if (h->magic != kMagic) bad_delete("delete of a freed block or one not from new", p);
    if (h->kind != kind) bad_delete(kind == kArray ? "delete[] of a block from new" : "delete of a block from new[]", p);
    const unsigned log = h->classLog;
    h->magic = 0;
    if (!log) {
        std::free(raw);
        return;
    }
    ASAN_POISON_MEMORY_REGION(raw, kHeader + (size_t(1) << log));
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    c.freed[log].push_back(raw);
}

void* allocate_or_throw(size_t n, Kind kind) {
    void* p = allocate(n, kind);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(size_t n) { return allocate_or_throw(n, kScalar); }
void* operator new[](size_t n) { return allocate_or_throw(n, kArray); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n, kScalar); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n, kArray); }
void operator delete(void* p) noexcept { release(p, kScalar); }
void operator delete[](void* p) noexcept { release(p, kArray); }
void operator delete(void* p, size_t) noexcept { release(p, kScalar); }
void operator delete[](void* p, size_t) noexcept { release(p, kArray); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p, kScalar); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p, kArray); }
