// The Microsoft-layout containers of the Windows interface (dravo/msvc_layout.h) and the
// functions that fill a host's result objects. The containers build on every platform, so
// their trees, rings and string buffers are also checked under the sanitizers on Linux.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "dravo/msvc_layout.h"
#include "frame/interface_objects.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using IntMap = dravo_msvc::map<uint32_t, uint32_t>;

// Checks the red-black and head invariants of a tree; returns its black height (0 on a fault).
template <class Node>
int black_height(const Node* n, const Node* head, std::string* fault) {
    if (n == head) return 1;
    if (n->isnil) *fault = "a node other than the head is nil";
    if (n->left != head && n->left->parent != n) *fault = "left child's parent link";
    if (n->right != head && n->right->parent != n) *fault = "right child's parent link";
    if (n->color == 0 && (n->left->color == 0 || n->right->color == 0)) *fault = "red node with a red child";
    const int l = black_height(n->left, head, fault);
    const int r = black_height(n->right, head, fault);
    if (l != r) *fault = "black heights differ";
    return l + (n->color == 1 ? 1 : 0);
}

template <class M>
::testing::AssertionResult valid_tree(const M& m) {
    using Node = typename M::node;
    const Node* head = m.head();
    if (!head) return ::testing::AssertionFailure() << "no head";
    if (!head->isnil || head->color != 1) return ::testing::AssertionFailure() << "head must be black and nil";
    if (m.empty()) {
        if (head->parent != head || head->left != head || head->right != head)
            return ::testing::AssertionFailure() << "an empty tree's head points at itself";
        return ::testing::AssertionSuccess();
    }
    const Node* root = head->parent;
    if (root->parent != head || root->color != 1) return ::testing::AssertionFailure() << "root";
    std::string fault;
    black_height(root, head, &fault);
    if (!fault.empty()) return ::testing::AssertionFailure() << fault;
    const Node* min = root;
    while (min->left != head) min = min->left;
    const Node* max = root;
    while (max->right != head) max = max->right;
    if (head->left != min || head->right != max) return ::testing::AssertionFailure() << "head's extremes";
    size_t n = 0;
    for (auto it = m.begin(); it != m.end(); ++it, ++n) {
        auto next = it;
        ++next;
        if (next != m.end() && !(it->first < next->first)) return ::testing::AssertionFailure() << "order";
    }
    if (n != m.size()) return ::testing::AssertionFailure() << "walked " << n << " of " << m.size();
    return ::testing::AssertionSuccess();
}

TEST(MsvcLayoutMap, StaysABalancedSortedTreeForAnyInsertionOrder) {
    std::vector<uint32_t> ascending(500);
    std::iota(ascending.begin(), ascending.end(), 1);
    std::vector<uint32_t> descending(ascending.rbegin(), ascending.rend());
    std::vector<uint32_t> shuffled = ascending;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    const struct {
        const char* name;
        std::vector<uint32_t> keys;
    } cases[] = {{"ascending", ascending}, {"descending", descending}, {"shuffled", shuffled}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IntMap m;
        for (uint32_t k : c.keys) {
            uint32_t* v = m.try_emplace_nothrow(k);
            ASSERT_NE(v, nullptr);
            *v = k * 3;
            if (k % 97 == 0) ASSERT_TRUE(valid_tree(m));
        }
        ASSERT_TRUE(valid_tree(m));
        EXPECT_EQ(m.size(), c.keys.size());
        // An existing key gives its value back, without a new node.
        EXPECT_EQ(*m.try_emplace_nothrow(250u), 750u);
        EXPECT_EQ(m.size(), c.keys.size());
        EXPECT_EQ(m.find(499u)->second, 1497u);
        EXPECT_TRUE(m.find(501u) == m.end());
        m.clear();
        EXPECT_TRUE(m.empty());
        EXPECT_TRUE(valid_tree(m));
        m[9] = 1;  // the head survives clear and takes new nodes
        EXPECT_TRUE(valid_tree(m));
    }
}

TEST(MsvcLayoutMap, StringKeysCompareAsBytesAndConvertFromStandardMaps) {
    std::map<std::string, uint32_t> source = {{"b", 2}, {"a-camera-id-longer-than-fifteen", 1}, {"", 0}, {"Z", 9}};
    dravo_msvc::map<dravo_msvc::string, uint32_t> m;
    m = source;
    ASSERT_TRUE(valid_tree(m));
    std::vector<std::string> keys;
    for (const auto& kv : m) keys.push_back(kv.first.str());
    EXPECT_EQ(keys, (std::vector<std::string>{"", "Z", "a-camera-id-longer-than-fifteen", "b"}));
    EXPECT_EQ(m.find(std::string_view("b"))->second, 2u);
    dravo_msvc::map<dravo_msvc::string, uint32_t> copy(m);
    EXPECT_TRUE(copy == m);
    copy[std::string_view("b")] = 3;
    EXPECT_FALSE(copy == m);
}

// Buffers of long strings: blocks of 4096 bytes or more are 32-byte aligned with the raw
// block's address stored below them, as the host's library frees them.
TEST(MsvcLayoutString, InlineUpToFifteenCharactersAndBigBlocksAligned) {
    for (size_t len : {size_t(0), size_t(15), size_t(16), size_t(4094), size_t(4095), size_t(5000)}) {
        SCOPED_TRACE(len);
        std::string text(len, 'x');
        for (size_t i = 0; i < len; ++i) text[i] = char('a' + i % 26);
        dravo_msvc::string s;
        ASSERT_TRUE(s.assign_nothrow(text));
        EXPECT_EQ(s.str(), text);
        EXPECT_EQ(s.c_str()[len], '\0');
        const char* self = reinterpret_cast<const char*>(&s);
        const bool inlined = s.c_str() == self;
        EXPECT_EQ(inlined, len <= 15);
        EXPECT_EQ(s.capacity(), len <= 15 ? 15 : (len | 15));
        if (s.capacity() + 1 >= dravo_msvc::BIG_ALLOCATION_THRESHOLD) {
            const uintptr_t p = reinterpret_cast<uintptr_t>(s.c_str());
            const uintptr_t raw = reinterpret_cast<const uintptr_t*>(s.c_str())[-1];
            EXPECT_EQ(p % 32, 0u);
            EXPECT_GE(p - raw, sizeof(void*));
            EXPECT_LE(p - raw, dravo_msvc::BIG_ALLOCATION_EXTRA);
        }
        // A shorter text reuses the buffer.
        const char* before = s.c_str();
        ASSERT_TRUE(s.assign_nothrow("abc", 3));
        EXPECT_EQ(s.c_str(), before);
        EXPECT_EQ(s.str(), "abc");
    }
    dravo_msvc::string s("kept");
    EXPECT_FALSE(s.assign_nothrow("x", size_t(-1) / 2));  // more than any block: refused
    EXPECT_EQ(s.str(), "kept");
}

TEST(MsvcLayoutList, RingThroughTheSentinel) {
    dravo_msvc::list<dravo_msvc::string> l;
    for (const char* t : {"one", "a-second-text-of-some-length", "three"}) {
        dravo_msvc::string* slot = l.append_nothrow();
        ASSERT_NE(slot, nullptr);
        ASSERT_TRUE(slot->assign_nothrow(t));
    }
    ASSERT_EQ(l.size(), 3u);
    std::vector<std::string> forward;
    for (const auto& s : l) forward.push_back(s);
    EXPECT_EQ(forward, (std::vector<std::string>{"one", "a-second-text-of-some-length", "three"}));
    // prev links mirror next links, and the ring closes at the sentinel.
    const auto* head = *reinterpret_cast<dravo_msvc::list<dravo_msvc::string>::node* const*>(&l);
    size_t n = 0;
    for (auto* p = head->prev; p != head; p = p->prev) {
        EXPECT_EQ(p->next->prev, p);
        ++n;
    }
    EXPECT_EQ(n, 3u);
    l.clear();
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(head->next, head);
    EXPECT_EQ(head->prev, head);
}

TEST(HostObjects, FileIndexReplacesWhatTheHostMapHeld) {
    DRAVO_FILE_INDEX_MAP host;
    host[std::string("a-stale-camera-left-from-before")].push_back({1, 2});
    host[std::string("zz")];
    FILE_INDEX_RANGES ranges = {{"cam1", {{100, 200}, {600, 700}}}, {"camera-with-a-long-id", {{5, 9}}}, {"empty", {}}};
    const FILE_INDEX_RANGES want = ranges;
    ASSERT_TRUE(fill_host_file_index(std::move(ranges), &host));
    ASSERT_EQ(host.size(), want.size());
    auto w = want.begin();
    for (const auto& kv : host) {
        EXPECT_EQ(std::string(kv.first), w->first);
        std::list<std::pair<int64_t, int64_t>> got(kv.second.begin(), kv.second.end());
        EXPECT_EQ(got, w->second) << w->first;
        ++w;
    }
#if DRAVO_MSVC_INTERFACE
    EXPECT_TRUE(valid_tree(host));
#endif
    EXPECT_FALSE(fill_host_file_index(FILE_INDEX_RANGES(), nullptr));
}

TEST(HostObjects, StringsAndPieceListsReplaceTheHostContent) {
    DRAVO_STRING url;
    ASSERT_TRUE(fill_host_string("/i4/cam/1/2/3/4/5/6-and-then-some", &url));
    ASSERT_TRUE(fill_host_string("/i4/short", &url));
    EXPECT_EQ(std::string(url), "/i4/short");

    DRAVO_LIST<DRAVO_STRING> urls;
    urls.push_back(DRAVO_STRING("stale"));
    const std::list<std::string> texts = {"/i4/a", std::string(5000, 'u'), ""};
    ASSERT_TRUE(fill_host_string_list(texts, &urls));
    std::list<std::string> gotTexts;
    for (const auto& u : urls) gotTexts.push_back(std::string(u));
    EXPECT_EQ(gotTexts, texts);

    DRAVO_LIST<PIC_PIECE_INFO> pieces;
    const std::list<PIC_PIECE_TEXT> from = {{"RDovS0VMREFfUkVDT1JEX0ZJTEUvUGFja2FnZTAwMA==", 3, 7}, {"", 0, 0}};
    ASSERT_TRUE(fill_host_piece_list(from, &pieces));
    ASSERT_EQ(pieces.size(), 2u);
    const PIC_PIECE_INFO& first = *pieces.begin();
    EXPECT_EQ(host_piece_index(first), "RDovS0VMREFfUkVDT1JEX0ZJTEUvUGFja2FnZTAwMA==");
    EXPECT_EQ(first.fileNo, 3u);
    EXPECT_EQ(first.segCount, 7u);
    EXPECT_FALSE(fill_host_string("x", nullptr));
    EXPECT_FALSE(fill_host_string_list(texts, nullptr));
    EXPECT_FALSE(fill_host_piece_list(from, nullptr));

    uint8_t* bytes = new_host_bytes(1000);
    ASSERT_NE(bytes, nullptr);
    bytes[999] = 1;
    delete_host_bytes(bytes);
}

#if defined(_WIN32)
// What crosses is allocated and freed by ucrtbase.dll's malloc and free, the functions a host's
// new and delete end in.
TEST(HostObjects, HeapIsTheUniversalRuntimes) {
    HMODULE ucrt = LoadLibraryA("ucrtbase.dll");
    ASSERT_NE(ucrt, nullptr) << "wine or Windows without ucrtbase.dll";
    EXPECT_EQ(reinterpret_cast<void*>(dravo_msvc::heap().alloc), reinterpret_cast<void*>(GetProcAddress(ucrt, "malloc")));
    EXPECT_EQ(reinterpret_cast<void*>(dravo_msvc::heap().release), reinterpret_cast<void*>(GetProcAddress(ucrt, "free")));
    EXPECT_TRUE(host_heap_available());
}
#endif

}  // namespace
