// dravo: containers laid out the way Microsoft's standard library lays out std::string,
// std::list and std::map in release builds (no iterator debugging, the layout kept since
// Visual Studio 2015), so that a host built with that compiler and the library built with
// another one can hand these objects to each other.
//
// Memory that crosses (tree and list nodes, long-string buffers) comes from the heap that such
// a host's operator new and delete use: malloc and free of the universal C runtime
// (ucrtbase.dll). Allocations of 4096 bytes or more follow that library's rule for big blocks:
// 32-byte aligned, with the address of the raw block stored just below the aligned address.
//
// The types offer what the interface needs: read a map, fill a list, a string or a map, clear
// them. Operations named *_nothrow report a failed allocation by their result and leave the
// object as it was; the std-like conveniences (operator[], initializer lists, copies) throw
// std::bad_alloc. A container whose head is null (left so by a failed allocation) reads as
// empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(_WIN32)
#define DRAVO_MSVC_CDECL __cdecl
#else
#define DRAVO_MSVC_CDECL
#endif

#if defined(_WIN32) && defined(__GNUC__)
// The two kernel32 entry points that find the host's heap, bound through their import slots
// under names of their own, so that this header neither needs <windows.h> nor clashes with it.
extern "C" {
#if defined(__i386__)
extern void*(__stdcall* dravo_msvc_imp_LoadLibraryA)(const char*) __asm__("__imp__LoadLibraryA@4");
extern void*(__stdcall* dravo_msvc_imp_GetProcAddress)(void*, const char*) __asm__("__imp__GetProcAddress@8");
#else
extern void*(__stdcall* dravo_msvc_imp_LoadLibraryA)(const char*) __asm__("__imp_LoadLibraryA");
extern void*(__stdcall* dravo_msvc_imp_GetProcAddress)(void*, const char*) __asm__("__imp_GetProcAddress");
#endif
}
#endif

namespace dravo_msvc {

// ---- the shared heap ---------------------------------------------------------------------
struct heap_functions {
    void*(DRAVO_MSVC_CDECL* alloc)(size_t);
    void(DRAVO_MSVC_CDECL* release)(void*);
};

namespace detail {
#if defined(_WIN32) && defined(__GNUC__)
inline heap_functions resolve_heap() noexcept {
    heap_functions h{nullptr, nullptr};
    void* ucrt = dravo_msvc_imp_LoadLibraryA("ucrtbase.dll");
    if (!ucrt) return h;
    void* a = dravo_msvc_imp_GetProcAddress(ucrt, "malloc");
    void* r = dravo_msvc_imp_GetProcAddress(ucrt, "free");
    if (!a || !r) return h;
    h.alloc = reinterpret_cast<void*(DRAVO_MSVC_CDECL*)(size_t)>(a);
    h.release = reinterpret_cast<void(DRAVO_MSVC_CDECL*)(void*)>(r);
    return h;
}
#else
// Elsewhere (tests of the containers themselves) the C library's heap stands in.
inline void* DRAVO_MSVC_CDECL c_alloc(size_t n) { return std::malloc(n); }
inline void DRAVO_MSVC_CDECL c_release(void* p) { std::free(p); }
inline heap_functions resolve_heap() noexcept { return heap_functions{&c_alloc, &c_release}; }
#endif
}  // namespace detail

// The heap, found once; both members are null when ucrtbase.dll cannot be loaded.
inline const heap_functions& heap() noexcept {
    static const heap_functions h = detail::resolve_heap();
    return h;
}

constexpr size_t BIG_ALLOCATION_THRESHOLD = 4096;
constexpr size_t BIG_ALLOCATION_ALIGNMENT = 32;
constexpr size_t BIG_ALLOCATION_EXTRA = sizeof(void*) + BIG_ALLOCATION_ALIGNMENT - 1;

// Bytes as the host's allocator hands them out for a block of that size; null on failure.
inline void* allocate(size_t bytes) noexcept {
    const heap_functions& h = heap();
    if (!h.alloc || bytes == 0) return nullptr;
    if (bytes < BIG_ALLOCATION_THRESHOLD) return h.alloc(bytes);
    if (bytes + BIG_ALLOCATION_EXTRA <= bytes) return nullptr;
    const uintptr_t raw = reinterpret_cast<uintptr_t>(h.alloc(bytes + BIG_ALLOCATION_EXTRA));
    if (!raw) return nullptr;
    void* p = reinterpret_cast<void*>((raw + BIG_ALLOCATION_EXTRA) & ~uintptr_t(BIG_ALLOCATION_ALIGNMENT - 1));
    static_cast<uintptr_t*>(p)[-1] = raw;
    return p;
}

// Frees a block of `bytes` bytes from allocate() or from the host's allocator.
inline void deallocate(void* p, size_t bytes) noexcept {
    if (!p) return;
    const heap_functions& h = heap();
    if (!h.release) return;
    if (bytes >= BIG_ALLOCATION_THRESHOLD) p = reinterpret_cast<void*>(static_cast<uintptr_t*>(p)[-1]);
    h.release(p);
}

// ---- string ------------------------------------------------------------------------------
// 16-byte inline buffer or pointer, size, capacity. Up to 15 characters live inline (capacity
// 15); a longer text lives in a block of capacity + 1 bytes. Always NUL-terminated.
class string {
public:
    static constexpr size_t INLINE_CAPACITY = 15;

    string() noexcept { reset_small(); }
    string(const char* s) : string(std::string_view(s ? s : "")) {}
    string(std::string_view s) {
        reset_small();
        if (!assign_nothrow(s.data(), s.size())) throw std::bad_alloc();
    }
    string(const std::string& s) : string(std::string_view(s)) {}
    string(const string& o) : string(o.view()) {}
    string(string&& o) noexcept {
        std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(string));
        o.reset_small();
    }
    ~string() { release(); }
    string& operator=(const string& o) {
        if (this != &o && !assign_nothrow(o.data(), o.size())) throw std::bad_alloc();
        return *this;
    }
    string& operator=(string&& o) noexcept {
        if (this != &o) {
            release();
            std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(string));
            o.reset_small();
        }
        return *this;
    }
    string& operator=(std::string_view s) {
        if (!assign_nothrow(s.data(), s.size())) throw std::bad_alloc();
        return *this;
    }

    // Replaces the text; false (text unchanged) when a longer buffer cannot be had.
    bool assign_nothrow(const char* s, size_t n) noexcept {
        if (n > max_size()) return false;
        if (n <= res_) {
            char* d = buffer();
            std::memmove(d, s, n);
            d[n] = '\0';
            size_ = n;
            return true;
        }
        const size_t cap = (n | INLINE_CAPACITY) <= max_size() ? (n | INLINE_CAPACITY) : n;
        char* fresh = static_cast<char*>(allocate(cap + 1));
        if (!fresh) return false;
        std::memcpy(fresh, s, n);
        fresh[n] = '\0';
        release();
        bx_.ptr = fresh;
        size_ = n;
        res_ = cap;
        return true;
    }
    bool assign_nothrow(std::string_view s) noexcept { return assign_nothrow(s.data(), s.size()); }

    const char* data() const noexcept { return large() ? bx_.ptr : bx_.buf; }
    const char* c_str() const noexcept { return data(); }
    size_t size() const noexcept { return size_; }
    size_t length() const noexcept { return size_; }
    size_t capacity() const noexcept { return res_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view view() const noexcept { return std::string_view(data(), size_); }
    operator std::string_view() const noexcept { return view(); }
    std::string str() const { return std::string(data(), size_); }
    operator std::string() const { return str(); }

    friend bool operator==(const string& a, const string& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const string& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const string& a, const char* b) noexcept { return a.view() == std::string_view(b); }
    friend bool operator<(const string& a, const string& b) noexcept { return a.view() < b.view(); }

private:
    static constexpr size_t max_size() noexcept { return (size_t(-1) >> 1) - BIG_ALLOCATION_EXTRA - 1; }
    bool large() const noexcept { return res_ > INLINE_CAPACITY; }
    char* buffer() noexcept { return large() ? bx_.ptr : bx_.buf; }
    void reset_small() noexcept {
        bx_.buf[0] = '\0';
        size_ = 0;
        res_ = INLINE_CAPACITY;
    }
    void release() noexcept {
        if (large()) deallocate(bx_.ptr, res_ + 1);
        reset_small();
    }

    union {
        char buf[INLINE_CAPACITY + 1];
        char* ptr;
    } bx_;
    size_t size_;
    size_t res_;
};

// ---- list --------------------------------------------------------------------------------
// Head sentinel pointer and size; nodes (next, prev, value) in a ring through the sentinel.
// Values are made by value-initialization, which must not throw, and filled afterwards.
template <class T>
class list {

public:
    struct node {
        node* next;
        node* prev;
        T value;
    };
    using value_type = T;

    template <bool Const>
    class basic_iterator {
    public:
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const T&, T&>;
        using pointer = std::conditional_t<Const, const T*, T*>;
        using iterator_category = std::forward_iterator_tag;
        basic_iterator() = default;
        explicit basic_iterator(node* n) : n_(n) {}
        reference operator*() const { return n_->value; }
        pointer operator->() const { return &n_->value; }
        basic_iterator& operator++() {
            n_ = n_->next;
            return *this;
        }
        basic_iterator operator++(int) {
            basic_iterator t = *this;
            n_ = n_->next;
            return t;
        }
        bool operator==(const basic_iterator& o) const { return n_ == o.n_; }
        bool operator!=(const basic_iterator& o) const { return n_ != o.n_; }

    private:
        node* n_ = nullptr;
    };
    using iterator = basic_iterator<false>;
    using const_iterator = basic_iterator<true>;

    list() noexcept { make_head(); }
    list(std::initializer_list<T> items) : list() {
        for (const T& v : items) push_back(v);
    }
    list(const list& o) : list() {
        for (const T& v : o) push_back(v);
    }
    list(list&& o) noexcept : head_(o.head_), size_(o.size_) {
        o.head_ = nullptr;
        o.size_ = 0;
    }
    ~list() {
        clear();
        if (head_) deallocate(head_, sizeof(node));
    }
    list& operator=(const list& o) {
        if (this != &o) {
            list copy(o);
            swap(copy);
        }
        return *this;
    }
    list& operator=(list&& o) noexcept {
        swap(o);
        return *this;
    }
    void swap(list& o) noexcept {
        std::swap(head_, o.head_);
        std::swap(size_, o.size_);
    }

    iterator begin() noexcept { return iterator(head_ ? head_->next : nullptr); }
    iterator end() noexcept { return iterator(head_); }
    const_iterator begin() const noexcept { return const_iterator(head_ ? head_->next : nullptr); }
    const_iterator end() const noexcept { return const_iterator(head_); }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // A default value appended at the end, for the caller to fill; null when out of memory.
    T* append_nothrow() noexcept {
        if (!head_ && !make_head()) return nullptr;
        node* n = static_cast<node*>(allocate(sizeof(node)));
        if (!n) return nullptr;
        ::new (static_cast<void*>(&n->value)) T();
        n->next = head_;
        n->prev = head_->prev;
        head_->prev->next = n;
        head_->prev = n;
        ++size_;
        return &n->value;
    }
    void push_back(const T& v) {
        T* slot = append_nothrow();
        if (!slot) throw std::bad_alloc();
        try {
            *slot = v;
        } catch (...) {
            pop_back();
            throw;
        }
    }
    void pop_back() noexcept {
        if (!size_) return;
        node* n = head_->prev;
        unlink_free(n);
    }
    // Frees every node; the sentinel stays.
    void clear() noexcept {
        if (!head_) return;
        node* n = head_->next;
        while (n != head_) {
            node* next = n->next;
            n->value.~T();
            deallocate(n, sizeof(node));
            n = next;
        }
        head_->next = head_->prev = head_;
        size_ = 0;
    }

    friend bool operator==(const list& a, const list& b) {
        if (a.size() != b.size()) return false;
        const_iterator i = a.begin(), j = b.begin();
        for (; i != a.end(); ++i, ++j)
            if (!(*i == *j)) return false;
        return true;
    }

private:
    bool make_head() noexcept {
        head_ = static_cast<node*>(allocate(sizeof(node)));
        size_ = 0;
        if (!head_) return false;
        head_->next = head_->prev = head_;
        return true;
    }
    void unlink_free(node* n) noexcept {
        n->prev->next = n->next;
        n->next->prev = n->prev;
        n->value.~T();
        deallocate(n, sizeof(node));
        --size_;
    }

    node* head_ = nullptr;
    size_t size_ = 0;
};

// ---- map ---------------------------------------------------------------------------------
namespace detail {
inline bool assign_key_nothrow(string& k, std::string_view v) noexcept { return k.assign_nothrow(v); }
template <class K, class Q, std::enable_if_t<std::is_arithmetic_v<K>, int> = 0>
bool assign_key_nothrow(K& k, const Q& v) noexcept {
    k = K(v);
    return true;
}
}  // namespace detail

// Head pointer and size; a red-black tree whose nodes are (left, parent, right, colour,
// is-nil, value). The head is the nil node of every leaf: its parent is the root, its left
// and right the smallest and the largest node. Keys and values are made by value-initialization,
// which must not throw, and filled afterwards.
template <class K, class V>
class map {

public:
    using key_type = K;
    using mapped_type = V;
    using value_type = std::pair<const K, V>;
    enum : char { RED = 0, BLACK = 1 };
    struct node {
        node* left;
        node* parent;
        node* right;
        char color;
        char isnil;
        value_type value;
    };

    template <bool Const>
    class basic_iterator {
    public:
        using value_type = map::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const value_type&, value_type&>;
        using pointer = std::conditional_t<Const, const value_type*, value_type*>;
        using iterator_category = std::forward_iterator_tag;
        basic_iterator() = default;
        explicit basic_iterator(node* n) : n_(n) {}
        template <bool C = Const, std::enable_if_t<C, int> = 0>
        basic_iterator(const basic_iterator<false>& o) : n_(o.raw()) {}
        reference operator*() const { return n_->value; }
        pointer operator->() const { return &n_->value; }
        basic_iterator& operator++() {
            n_ = map::successor(n_);
            return *this;
        }
        basic_iterator operator++(int) {
            basic_iterator t = *this;
            n_ = map::successor(n_);
            return t;
        }
        bool operator==(const basic_iterator& o) const { return n_ == o.n_; }
        bool operator!=(const basic_iterator& o) const { return n_ != o.n_; }
        node* raw() const { return n_; }

    private:
        node* n_ = nullptr;
    };
    using iterator = basic_iterator<false>;
    using const_iterator = basic_iterator<true>;

    map() noexcept { make_head(); }
    map(std::initializer_list<std::pair<K, V>> items) : map() { insert_all(items); }
    map(const map& o) : map() {
        for (const value_type& kv : o) (*this)[kv.first] = kv.second;
    }
    map(map&& o) noexcept : head_(o.head_), size_(o.size_) {
        o.head_ = nullptr;
        o.size_ = 0;
    }
    ~map() {
        clear();
        if (head_) deallocate(head_, sizeof(node));
    }
    map& operator=(const map& o) {
        if (this != &o) {
            map copy(o);
            swap(copy);
        }
        return *this;
    }
    map& operator=(map&& o) noexcept {
        swap(o);
        return *this;
    }
    map& operator=(std::initializer_list<std::pair<K, V>> items) {
        map fresh(items);
        swap(fresh);
        return *this;
    }
    // From any other map-like range of (key, value) pairs, such as a std::map.
    template <class M, class = decltype(std::declval<const M&>().begin()->second),
              std::enable_if_t<!std::is_same_v<std::decay_t<M>, map>, int> = 0>
    map& operator=(const M& other) {
        map fresh;
        for (const auto& kv : other) fresh[kv.first] = kv.second;
        swap(fresh);
        return *this;
    }
    void swap(map& o) noexcept {
        std::swap(head_, o.head_);
        std::swap(size_, o.size_);
    }

    iterator begin() noexcept { return iterator(head_ ? head_->left : nullptr); }
    iterator end() noexcept { return iterator(head_); }
    const_iterator begin() const noexcept { return const_iterator(head_ ? head_->left : nullptr); }
    const_iterator end() const noexcept { return const_iterator(head_); }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    template <class Q>
    const_iterator find(const Q& key) const noexcept {
        node* n = lookup(key);
        return n ? const_iterator(n) : end();
    }
    template <class Q>
    iterator find(const Q& key) noexcept {
        node* n = lookup(key);
        return n ? iterator(n) : end();
    }
    template <class Q>
    size_t count(const Q& key) const noexcept {
        return lookup(key) ? 1 : 0;
    }

    // The value of `key`, added with a default value when absent; null when out of memory.
    template <class Q>
    V* try_emplace_nothrow(const Q& key) noexcept {
        if (!head_ && !make_head()) return nullptr;
        node* parent = head_;
        bool left = true;
        for (node* n = head_->parent; !n->isnil;) {
            parent = n;
            if (less(key, n->value.first)) {
                left = true;
                n = n->left;
            } else if (less(n->value.first, key)) {
                left = false;
                n = n->right;
            } else {
                return &n->value.second;
            }
        }
        node* n = static_cast<node*>(allocate(sizeof(node)));
        if (!n) return nullptr;
        ::new (static_cast<void*>(&n->value)) value_type();
        if (!detail::assign_key_nothrow(const_cast<K&>(n->value.first), key)) {
            n->value.~value_type();
            deallocate(n, sizeof(node));
            return nullptr;
        }
        link(n, parent, left);
        return &n->value.second;
    }
    template <class Q>
    V& operator[](const Q& key) {
        V* v = try_emplace_nothrow(key);
        if (!v) throw std::bad_alloc();
        return *v;
    }

    // Frees every node; the head stays.
    void clear() noexcept {
        if (!head_) return;
        erase_subtree(head_->parent);
        head_->parent = head_->left = head_->right = head_;
        size_ = 0;
    }

    friend bool operator==(const map& a, const map& b) {
        if (a.size() != b.size()) return false;
        const_iterator i = a.begin(), j = b.begin();
        for (; i != a.end(); ++i, ++j)
            if (!(i->first == j->first) || !(i->second == j->second)) return false;
        return true;
    }

    // The tree itself, for checks of its shape.
    const node* head() const noexcept { return head_; }

private:
    static bool less(const K& a, const K& b) { return a < b; }
    template <class Q, std::enable_if_t<!std::is_same_v<Q, K>, int> = 0>
    static bool less(const Q& a, const K& b) {
        return key_view(a) < key_view(b);
    }
    template <class Q, std::enable_if_t<!std::is_same_v<Q, K>, int> = 0>
    static bool less(const K& a, const Q& b) {
        return key_view(a) < key_view(b);
    }
    template <class Q>
    static auto key_view(const Q& q) {
        if constexpr (std::is_same_v<K, string>)
            return std::string_view(q);
        else
            return K(q);
    }

    template <class Q>
    node* lookup(const Q& key) const noexcept {
        if (!head_) return nullptr;
        for (node* n = head_->parent; !n->isnil;) {
            if (less(key, n->value.first))
                n = n->left;
            else if (less(n->value.first, key))
                n = n->right;
            else
                return n;
        }
        return nullptr;
    }

    static node* successor(node* n) {
        if (n->isnil) return n;
        if (!n->right->isnil) {
            n = n->right;
            while (!n->left->isnil) n = n->left;
            return n;
        }
        node* p = n->parent;
        while (!p->isnil && n == p->right) {
            n = p;
            p = p->parent;
        }
        return p;
    }

    bool make_head() noexcept {
        head_ = static_cast<node*>(allocate(sizeof(node)));
        size_ = 0;
        if (!head_) return false;
        head_->left = head_->parent = head_->right = head_;
        head_->color = BLACK;
        head_->isnil = 1;
        return true;
    }

    void insert_all(std::initializer_list<std::pair<K, V>> items) {
        for (const auto& kv : items) (*this)[kv.first] = kv.second;
    }

    void erase_subtree(node* n) noexcept {
        // Right subtrees by recursion, left spines by iteration: depth stays logarithmic.
        while (!n->isnil) {
            erase_subtree(n->right);
            node* left = n->left;
            n->value.~value_type();
            deallocate(n, sizeof(node));
            n = left;
        }
    }

    void rotate_left(node* w) noexcept {
        node* p = w->right;
        w->right = p->left;
        if (!p->left->isnil) p->left->parent = w;
        p->parent = w->parent;
        if (w == head_->parent)
            head_->parent = p;
        else if (w == w->parent->left)
            w->parent->left = p;
        else
            w->parent->right = p;
        p->left = w;
        w->parent = p;
    }
    void rotate_right(node* w) noexcept {
        node* p = w->left;
        w->left = p->right;
        if (!p->right->isnil) p->right->parent = w;
        p->parent = w->parent;
        if (w == head_->parent)
            head_->parent = p;
        else if (w == w->parent->right)
            w->parent->right = p;
        else
            w->parent->left = p;
        p->right = w;
        w->parent = p;
    }

    void link(node* n, node* parent, bool left) noexcept {
        n->left = n->right = head_;
        n->parent = parent;
        n->color = RED;
        n->isnil = 0;
        ++size_;
        if (parent == head_) {
            head_->parent = head_->left = head_->right = n;
        } else if (left) {
            parent->left = n;
            if (parent == head_->left) head_->left = n;
        } else {
            parent->right = n;
            if (parent == head_->right) head_->right = n;
        }
        for (node* p = n; p->parent->color == RED;) {
            node* gp = p->parent->parent;
            if (p->parent == gp->left) {
                node* uncle = gp->right;
                if (uncle->color == RED) {
                    p->parent->color = BLACK;
                    uncle->color = BLACK;
                    gp->color = RED;
                    p = gp;
                } else {
                    if (p == p->parent->right) {
                        p = p->parent;
                        rotate_left(p);
                    }
                    p->parent->color = BLACK;
                    p->parent->parent->color = RED;
                    rotate_right(p->parent->parent);
                }
            } else {
                node* uncle = gp->left;
                if (uncle->color == RED) {
                    p->parent->color = BLACK;
                    uncle->color = BLACK;
                    gp->color = RED;
                    p = gp;
                } else {
                    if (p == p->parent->left) {
                        p = p->parent;
                        rotate_right(p);
                    }
                    p->parent->color = BLACK;
                    p->parent->parent->color = RED;
                    rotate_left(p->parent->parent);
                }
            }
        }
        head_->parent->color = BLACK;
    }

    node* head_ = nullptr;
    size_t size_ = 0;
};

#if defined(_WIN32) && defined(__i386__)
// The sizes a host of that compiler sees on 32-bit Windows.
static_assert(sizeof(string) == 24, "string: buffer or pointer, size, capacity");
static_assert(sizeof(list<int>) == 8 && sizeof(map<int, int>) == 8, "list and map: head pointer, size");
using quota_node = map<uint32_t, uint32_t>::node;
using range_node = list<std::pair<int64_t, int64_t>>::node;
static_assert(offsetof(quota_node, value) == 16, "tree node: 3 pointers, colour, is-nil, value");
static_assert(offsetof(range_node, value) == 8, "list node: next, prev, value");
#endif

}  // namespace dravo_msvc
