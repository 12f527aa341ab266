/* A host as the field's recording server uses the library, written in C: it loads dravo.dll,
 * builds the C++ library objects of the interface by hand in the layout of Microsoft's
 * standard library on x86 (release builds), allocates and frees them with ucrtbase.dll's
 * malloc and free (what that compiler's new and delete use), and calls the manager through its
 * raw thiscall table. It formats a drive, initializes a manager with non-empty quota tables,
 * records five cameras, lists the file index of every camera and plays every camera back byte
 * for byte. Then it writes pictures (their URLs into the host's strings), downloads them (the
 * buffers the library hands over are freed with ucrtbase's free) from the cache and, after a
 * restart, from the disk, and searches them into the host's lists of URLs and of pieces. Every
 * object handed over sits in front of guard bytes that must stay untouched, and every block the
 * library hands over must belong to ucrtbase's heap (checked before it is freed). The formatted
 * record files are removed at the end.
 *
 * The drive letter is the first of DRAVO_TEST_DRIVES (an empty directory mapped by
 * scripts/wine-setup.sh). Exit 0 when every check passes. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <windows.h>

/* ---- Microsoft-layout objects --------------------------------------------------------- */
typedef struct MsString {
    union {
        char buf[16];
        char* ptr;
    } bx;
    uint32_t size;
    uint32_t res; /* 15: inline; more: heap block of res + 1 bytes */
} MsString;

typedef struct MsTree {
    void* head;
    uint32_t size;
} MsTree;

typedef struct MsList {
    void* head;
    uint32_t size;
} MsList;

/* Tree nodes: left, parent, right, colour (0 red, 1 black), is-nil, value. */
#define TREE_NODE(name, value_fields) \
    typedef struct name {             \
        struct name* left;            \
        struct name* parent;          \
        struct name* right;           \
        char color;                   \
        char isnil;                   \
        value_fields                  \
    } name
TREE_NODE(QuotaNode, uint32_t type; uint32_t percent;);
TREE_NODE(CameraDaysNode, MsString camera; uint32_t days;);
TREE_NODE(TypeDaysNode, uint32_t type; MsTree cameras;);
TREE_NODE(IndexNode, MsString camera; MsList ranges;);

typedef struct RangeNode {
    struct RangeNode* next;
    struct RangeNode* prev;
    int64_t start;
    int64_t end;
} RangeNode;

typedef struct ServiceParam {
    uint32_t maxRecordTasks;
    uint32_t maxPlaybackTasks;
    int32_t lockRatio;
    uint32_t bufLevel;
    int32_t LoopRecordAlarm;
    int32_t diskNum;
    const char** diskPath;
    void* errorCallBack;
    void* userData;
    uint32_t picMemCacheSize;
    MsTree mapSpaceQuoteRate;
    uint32_t picRetentionDays;
    uint32_t reserved;
} ServiceParam;

_Static_assert(sizeof(MsString) == 24, "string");
_Static_assert(offsetof(QuotaNode, type) == 16 && sizeof(QuotaNode) == 24, "quota node");
_Static_assert(offsetof(CameraDaysNode, camera) == 16 && offsetof(CameraDaysNode, days) == 40, "camera node");
_Static_assert(offsetof(TypeDaysNode, cameras) == 20, "type node");
_Static_assert(offsetof(IndexNode, camera) == 16 && offsetof(IndexNode, ranges) == 40, "index node");
_Static_assert(offsetof(RangeNode, start) == 8, "range node");
_Static_assert(sizeof(ServiceParam) == 56 && offsetof(ServiceParam, mapSpaceQuoteRate) == 40 &&
                   offsetof(ServiceParam, picRetentionDays) == 48,
               "service parameters");

/* ---- the host's heap ------------------------------------------------------------------- */
static void*(__cdecl* host_malloc)(size_t);
static void(__cdecl* ucrt_free)(void*);
static HANDLE host_heap; /* the Win32 heap behind ucrtbase's malloc */
static int foreign_blocks;

/* free() of the host, refusing (and counting) a block that its heap never handed out: a runtime
 * whose heap is another one may not crash on it, so the check is made here. */
static void host_free(void* p) {
    if (!p) return;
    if (!HeapValidate(host_heap, 0, p)) {
        ++foreign_blocks;
        printf("FAIL: block %p is not from ucrtbase's heap\n", p);
        return;
    }
    ucrt_free(p);
}

static void* host_new(size_t n) {
    void* p = host_malloc(n);
    if (!p) {
        fprintf(stderr, "FATAL: out of memory\n");
        exit(2);
    }
    memset(p, 0, n);
    return p;
}

/* Blocks of 4096 bytes or more come 32-byte aligned with the raw block's address below them. */
static void host_delete(void* p, size_t bytes) {
    if (!p) return;
    if (bytes >= 4096) p = ((void**)p)[-1];
    host_free(p);
}

static void ms_string_set(MsString* s, const char* text) {
    size_t n = strlen(text);
    if (n <= 15) {
        memcpy(s->bx.buf, text, n + 1);
        s->res = 15;
    } else {
        s->res = (uint32_t)(n | 15);
        s->bx.ptr = (char*)host_new(s->res + 1);
        memcpy(s->bx.ptr, text, n + 1);
    }
    s->size = (uint32_t)n;
}

static const char* ms_string_text(const MsString* s) { return s->res > 15 ? s->bx.ptr : s->bx.buf; }

static void ms_string_free(MsString* s) {
    if (s->res > 15) host_delete(s->bx.ptr, s->res + 1);
}

/* An empty tree: the head is its own left, parent and right, black and nil. */
static void* tree_head(size_t nodeSize) {
    QuotaNode* h = (QuotaNode*)host_new(nodeSize);
    h->left = h->parent = h->right = h;
    h->color = 1;
    h->isnil = 1;
    return h;
}

/* Two-node tree: a black root and a red right child (root < child). */
static void tree_of_two(MsTree* t, void* head, void* root, void* child) {
    QuotaNode *h = (QuotaNode*)head, *r = (QuotaNode*)root, *c = (QuotaNode*)child;
    r->left = h;
    r->right = c;
    r->parent = h;
    r->color = 1;
    c->left = c->right = h;
    c->parent = r;
    c->color = 0;
    h->parent = r;
    h->left = r;
    h->right = c;
    t->head = h;
    t->size = 2;
}

/* ---- checks ------------------------------------------------------------------------------ */
static int failures;
#define CHECK(cond, ...)                                          \
    do {                                                          \
        if (!(cond)) {                                            \
            ++failures;                                           \
            printf("FAIL %s:%d: %s: ", __FILE__, __LINE__, #cond); \
            printf(__VA_ARGS__);                                  \
            printf("\n");                                         \
        }                                                         \
    } while (0)

#define GUARD_BYTES 64
static void guard_fill(unsigned char* g) { memset(g, 0xA5, GUARD_BYTES); }
static int guard_intact(const unsigned char* g) {
    for (int i = 0; i < GUARD_BYTES; ++i)
        if (g[i] != 0xA5) return 0;
    return 1;
}

/* ---- the library ----------------------------------------------------------------------- */
typedef int(__stdcall* ExportPtr)(void*);
typedef int(__stdcall* FormatFn)(const char*, int, const char*);
typedef int(__stdcall* DiskFn)(const char*);

static void** g_table;
static void* g_mgr;
#define SLOT(type, n) ((type)g_table[n])

typedef int(__thiscall* InitializeFn)(void*, const ServiceParam*, const MsTree*, int, int, uint32_t);
typedef int(__thiscall* NoArgFn)(void*);
typedef uint64_t(__thiscall* OpenExFn)(void*, const char*, uint32_t, const uint8_t*, uint32_t);
typedef int(__thiscall* WriteExFn)(void*, uint64_t, const uint8_t*, uint32_t, int, uint8_t, uint32_t, uint32_t);
typedef int(__thiscall* HandleFn)(void*, uint64_t);
typedef int(__thiscall* FileIndexFn)(void*, MsTree*);
typedef uint64_t(__thiscall* OpenReadFn)(void*, const char*, uint32_t, const uint8_t*, int, int64_t, int64_t);
typedef int(__thiscall* SegListFn)(void*, uint64_t, void**, int64_t*, int64_t*);
typedef int(__thiscall* ReadFn)(void*, uint64_t, uint64_t, uint32_t, uint32_t, uint8_t*, uint32_t);

/* The head of the read session's segment records: segmentID, startTime, stopTime, next. */
typedef struct Segment {
    uint64_t segmentID;
    int64_t startTime;
    int64_t stopTime;
    struct Segment* next;
} Segment;

/* ---- a camera's stream ------------------------------------------------------------------- */
#define CAMERAS 5
#define SECONDS 12
#define FRAMES_PER_SECOND 5
#define FRAME_PAYLOAD 3000

static const char* kCameras[CAMERAS] = {"cam1", "camera-two-with-a-long-id", "cam3", "cam4",
                                        "the-fifth-camera-of-the-yard"};

typedef struct Stream {
    unsigned char* bytes; /* every frame, in order */
    size_t len;
} Stream;

static uint32_t rnd_state = 12345;
static uint32_t rnd(void) {
    rnd_state ^= rnd_state << 13;
    rnd_state ^= rnd_state >> 17;
    rnd_state ^= rnd_state << 5;
    return rnd_state;
}

/* One frame: a pack header with six stuffing bytes, a system header and a stream map before an
 * I-frame, one video PES packet with a PTS, pseudo-random payload. */
static size_t make_frame(unsigned char* out, int key, uint32_t counter, uint64_t pts) {
    static const unsigned char pack[14] = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0xFF, 0xFF, 0xFF, 0xFE};
    static const unsigned char sys[15] = {0, 0, 1, 0xBB, 0, 9, 0x87, 0xFF, 0xFF, 0x04, 0xE1, 0x7F, 0xE0, 0xE0, 0xE8};
    static const unsigned char psm[20] = {0, 0, 1, 0xBC, 0, 14, 0x80, 0xFF, 0, 0, 0, 4, 0x10, 0xE0, 0, 0,
                                          0x12, 0x34, 0x56, 0x78};
    size_t n = 0;
    memcpy(out, pack, sizeof pack);
    out[13] = 0xF8 | 6;
    n = 14;
    memset(out + n, 0xFF, 4);
    out[n + 4] = (unsigned char)(counter & 0xFF);
    out[n + 5] = (unsigned char)(counter >> 8);
    n += 6;
    if (key) {
        memcpy(out + n, sys, sizeof sys);
        n += sizeof sys;
        memcpy(out + n, psm, sizeof psm);
        n += sizeof psm;
    }
    out[n++] = 0;
    out[n++] = 0;
    out[n++] = 1;
    out[n++] = 0xE0;
    out[n++] = (unsigned char)((3 + 5 + FRAME_PAYLOAD) >> 8);
    out[n++] = (unsigned char)((3 + 5 + FRAME_PAYLOAD) & 0xFF);
    out[n++] = 0x84;
    out[n++] = 0x80;
    out[n++] = 5;
    out[n++] = (unsigned char)(0x21 | ((pts >> 29) & 0x0E));
    out[n++] = (unsigned char)((pts >> 22) & 0xFF);
    out[n++] = (unsigned char)(0x01 | ((pts >> 14) & 0xFE));
    out[n++] = (unsigned char)((pts >> 7) & 0xFF);
    out[n++] = (unsigned char)(0x01 | ((pts << 1) & 0xFE));
    for (int i = 0; i < FRAME_PAYLOAD; ++i) {
        unsigned char b = (unsigned char)(rnd() >> 24);
        out[n++] = b ? b : 0x5A; /* no start codes inside the payload */
    }
    return n;
}

/* Records one camera through an extended session, frame times t0 .. t0 + SECONDS - 1. */
static uint64_t record_camera(const char* camera, int64_t t0, Stream* s) {
    unsigned char frame[FRAME_PAYLOAD + 128];
    s->bytes = (unsigned char*)malloc((size_t)SECONDS * FRAMES_PER_SECOND * sizeof frame);
    s->len = 0;
    size_t first = make_frame(frame, 1, 1, 90000);
    uint64_t h = SLOT(OpenExFn, 8)(g_mgr, camera, 1, frame, 40);
    CHECK(h != 0, "OpenWriteSessionEx(%s) refused", camera);
    if (!h) return 0;
    /* Handles fit in 32 bits: the high half is the sign extension of the low half. */
    CHECK((uint32_t)(h >> 32) == (((int32_t)(uint32_t)h) < 0 ? 0xFFFFFFFFu : 0u), "handle %llu of %s",
          (unsigned long long)h, camera);
    uint32_t counter = 1;
    for (int sec = 0; sec < SECONDS; ++sec) {
        for (int f = 0; f < FRAMES_PER_SECOND; ++f) {
            int key = f == 0;
            size_t len = (sec == 0 && f == 0) ? first
                                              : make_frame(frame, key, counter, 90000 + (uint64_t)counter * 18000);
            ++counter;
            int64_t t = t0 + sec;
            int r = 0;
            for (int tries = 0; tries < 30000; ++tries) {
                r = SLOT(WriteExFn, 9)(g_mgr, h, frame, (uint32_t)len, key ? 1 : 2, 1, (uint32_t)(uint64_t)t,
                                       (uint32_t)((uint64_t)t >> 32));
                if (r != 0 && r != -26 && r != -27) break;
                Sleep(1);
            }
            CHECK(r == 1, "WriteMediaDataEx(%s) frame %u returned %d", camera, counter, r);
            if (r != 1) return h;
            memcpy(s->bytes + s->len, frame, len);
            s->len += len;
        }
    }
    return h;
}

/* Plays the camera back and compares every byte with what was written. */
static void play_camera(const char* camera, int64_t t0, const Stream* s) {
    const uint8_t recTypes[1] = {1};
    uint64_t h = SLOT(OpenReadFn, 16)(g_mgr, camera, 1, recTypes, 1, t0 - 10, t0 + SECONDS + 10);
    CHECK(h != 0, "OpenReadSession(%s) refused", camera);
    if (!h) return;
    void* list = NULL;
    int64_t b = 0, e = 0;
    int n = SLOT(SegListFn, 17)(g_mgr, h, &list, &b, &e);
    CHECK(n > 0 && list != NULL, "GetSegmentList(%s) returned %d", camera, n);
    unsigned char* got = (unsigned char*)malloc(s->len + 65536);
    size_t gotLen = 0;
    unsigned char header[40];
    for (Segment* seg = (Segment*)list; seg && n > 0; seg = seg->next) {
        if (seg == (Segment*)list) {
            int r = SLOT(ReadFn, 19)(g_mgr, h, seg->segmentID, 0, 0, header, sizeof header);
            CHECK(r == 40 && memcmp(header, s->bytes, 40) == 0, "stream header of %s: %d", camera, r);
        }
        uint32_t offset = 0;
        for (;;) {
            if (gotLen > s->len) break; /* more than was written: the comparison below fails */
            int r = SLOT(ReadFn, 19)(g_mgr, h, seg->segmentID, 1, offset, got + gotLen, 65536);
            CHECK(r >= 0, "ReadVideoData(%s) returned %d", camera, r);
            if (r <= 0) break;
            offset += (uint32_t)r;
            gotLen += (size_t)r;
        }
    }
    CHECK(gotLen == s->len && memcmp(got, s->bytes, s->len) == 0, "%s played back %u of %u bytes%s", camera,
          (unsigned)gotLen, (unsigned)s->len, gotLen == s->len ? ", contents differ" : "");
    free(got);
    CHECK(SLOT(HandleFn, 23)(g_mgr, h) == 1, "CloseReadSession(%s)", camera);
}

/* ---- the file index result ------------------------------------------------------------- */
static int black_height(const IndexNode* n, const IndexNode* head, int* ok) {
    if (n == head) return 1;
    if (n->left != head && n->left->parent != n) *ok = 0;
    if (n->right != head && n->right->parent != n) *ok = 0;
    if (n->color == 0 && (n->left->color == 0 || n->right->color == 0)) *ok = 0; /* red with red child */
    int l = black_height(n->left, head, ok), r = black_height(n->right, head, ok);
    if (l != r) *ok = 0;
    return l + (n->color == 1);
}

static void free_index_subtree(IndexNode* n, IndexNode* head) {
    if (n == head) return;
    free_index_subtree(n->left, head);
    free_index_subtree(n->right, head);
    RangeNode* rh = (RangeNode*)n->ranges.head;
    for (RangeNode* r = rh->next; r != rh;) {
        RangeNode* next = r->next;
        host_delete(r, sizeof *r);
        r = next;
    }
    host_delete(rh, sizeof *rh);
    ms_string_free(&n->camera);
    host_delete(n, sizeof *n);
}

static IndexNode* index_next(IndexNode* n) {
    if (!n->right->isnil) {
        n = n->right;
        while (!n->left->isnil) n = n->left;
        return n;
    }
    IndexNode* p = n->parent;
    while (!p->isnil && n == p->right) {
        n = p;
        p = p->parent;
    }
    return p;
}

static void check_file_index(const MsTree* index, int64_t t0) {
    IndexNode* head = (IndexNode*)index->head;
    CHECK(index->size == CAMERAS, "file index lists %u cameras", index->size);
    CHECK(head->isnil == 1 && head->color == 1 && head->parent->parent == head && head->parent->color == 1,
          "head and root of the file index");
    int ok = 1;
    black_height(head->parent, head, &ok);
    CHECK(ok, "file index is a valid red-black tree");
    const char* sorted[CAMERAS];
    memcpy(sorted, kCameras, sizeof sorted);
    for (int i = 0; i < CAMERAS; ++i)
        for (int j = i + 1; j < CAMERAS; ++j)
            if (strcmp(sorted[j], sorted[i]) < 0) {
                const char* t = sorted[i];
                sorted[i] = sorted[j];
                sorted[j] = t;
            }
    IndexNode* leftmost = head->parent;
    while (!leftmost->left->isnil) leftmost = leftmost->left;
    CHECK(head->left == leftmost, "head's left is the smallest camera");
    int i = 0;
    for (IndexNode* n = head->left; n != head && i <= CAMERAS; n = index_next(n), ++i) {
        if (i == CAMERAS) break;
        const char* text = ms_string_text(&n->camera);
        CHECK(n->camera.size == strlen(sorted[i]) && strcmp(text, sorted[i]) == 0, "camera %d is %s, want %s", i,
              text, sorted[i]);
        CHECK((n->camera.size <= 15) == (n->camera.res == 15), "capacity %u of a %u-character id", n->camera.res,
              n->camera.size);
        RangeNode* rh = (RangeNode*)n->ranges.head;
        CHECK(n->ranges.size == 1 && rh->next != rh && rh->next->next == rh && rh->prev == rh->next,
              "%s has %u ranges", text, n->ranges.size);
        if (n->ranges.size == 1) {
            RangeNode* r = rh->next;
            CHECK(r->prev == rh && r->start == t0 && r->end == t0 + SECONDS - 1, "%s range %lld..%lld, want %lld..%lld",
                  text, (long long)r->start, (long long)r->end, (long long)t0, (long long)(t0 + SECONDS - 1));
        }
        if (i == CAMERAS - 1) CHECK(head->right == n, "head's right is the largest camera");
    }
    CHECK(i == CAMERAS, "walked %d cameras", i);
}

/* ---- pictures ---------------------------------------------------------------------------- */
typedef struct PicData {
    uint8_t* data; /* new[] by the library, delete[] (ucrtbase's free) by the host */
    uint32_t len;
} PicData;

typedef struct PicPiece {
    MsString pieceIndex;
    uint32_t fileNo;
    uint32_t segCount;
} PicPiece;

typedef struct StringNode {
    struct StringNode* next;
    struct StringNode* prev;
    MsString value;
} StringNode;

typedef struct PieceNode {
    struct PieceNode* next;
    struct PieceNode* prev;
    PicPiece value;
} PieceNode;

_Static_assert(sizeof(PicData) == 8, "picture data");
_Static_assert(sizeof(PicPiece) == 32 && offsetof(PicPiece, fileNo) == 24, "picture piece");
_Static_assert(offsetof(StringNode, value) == 8 && sizeof(StringNode) == 32, "string list node");
_Static_assert(offsetof(PieceNode, value) == 8 && sizeof(PieceNode) == 40, "piece list node");

typedef uint64_t(__thiscall* OpenPicFn)(void*, const char*, uint32_t);
typedef int(__thiscall* WritePicFn)(void*, uint64_t, const uint8_t*, uint32_t, uint32_t, const uint8_t*, uint32_t,
                                    int64_t, MsString*);
typedef int(__thiscall* DownLoadFn)(void*, const char*, PicData*, uint32_t*, PicData*, int64_t*);
typedef uint64_t(__thiscall* OpenSearchFn)(void*, const char*, uint32_t, int64_t, int64_t);
typedef int(__thiscall* ListFn)(void*, uint64_t, MsList*);
typedef int(__thiscall* PieceUrlsFn)(void*, uint64_t, const PicPiece*, MsList*);

/* An empty list: the sentinel is its own next and prev. */
static void ms_list_init(MsList* l, size_t nodeSize) {
    StringNode* h = (StringNode*)host_new(nodeSize);
    h->next = h->prev = h;
    l->head = h;
    l->size = 0;
}

/* A node appended at the end; its value is zeroed for the caller to fill. */
static void* ms_list_append(MsList* l, size_t nodeSize) {
    StringNode* h = (StringNode*)l->head;
    StringNode* n = (StringNode*)host_new(nodeSize);
    n->next = h;
    n->prev = h->prev;
    h->prev->next = n;
    h->prev = n;
    ++l->size;
    return n;
}

static void ms_string_list_push(MsList* l, const char* text) {
    StringNode* n = (StringNode*)ms_list_append(l, sizeof(StringNode));
    ms_string_set(&n->value, text);
}

/* What the host's destructors do: every node and its string, then the sentinel. The value of
 * every kind of node here starts with its string. */
static void ms_list_free(MsList* l, size_t nodeSize) {
    StringNode* h = (StringNode*)l->head;
    for (StringNode* n = h->next; n != h;) {
        StringNode* next = n->next;
        ms_string_free(&n->value);
        host_delete(n, nodeSize);
        n = next;
    }
    host_delete(h, nodeSize);
    l->head = NULL;
    l->size = 0;
}

/* A string as the host's library leaves it: capacity at least the inline 15, no more text than
 * room, NUL-terminated at its size. */
static int ms_string_sound(const MsString* s) {
    if (s->size > s->res || s->res < 15) return 0;
    const char* t = ms_string_text(s);
    return t != NULL && t[s->size] == 0 && strlen(t) == s->size;
}

/* The ring is closed both ways, the size counts its nodes, and every string is sound. */
static int ms_list_sound(const MsList* l) {
    const StringNode* h = (const StringNode*)l->head;
    if (!h) return 0;
    uint32_t count = 0;
    for (const StringNode* n = h->next; n != h; n = n->next) {
        if (n->next->prev != n || n->prev->next != n || ++count > l->size) return 0;
        if (!ms_string_sound(&n->value)) return 0;
    }
    return h->prev->next == h && count == l->size;
}

/* The text of the list's i-th string (node values start with their string), or NULL. */
static const char* ms_list_text(const MsList* l, uint32_t i) {
    const StringNode* h = (const StringNode*)l->head;
    const StringNode* n = h->next;
    for (; n != h && i > 0; n = n->next, --i) {
    }
    return n == h ? NULL : ms_string_text(&n->value);
}

#define PICTURES 4
typedef struct Picture {
    unsigned char* pic;
    uint32_t picLen;
    unsigned char* add;
    uint32_t addLen;
    uint32_t type;
    int64_t time;
    char url[128];
} Picture;

static const char* kPicCamera = "snapshot-camera";

static unsigned char* random_bytes(uint32_t n) {
    unsigned char* b = (unsigned char*)malloc(n ? n : 1);
    for (uint32_t i = 0; i < n; ++i) b[i] = (unsigned char)(rnd() >> 24);
    return b;
}

/* Downloads a URL into buffers that may already hold the host's bytes (the library frees those
 * when it hands new ones over) and compares everything with what was written. */
static void download_picture(const Picture* p, const char* from, int withOldBuffers) {
    struct {
        PicData pic;
        unsigned char guard1[GUARD_BYTES];
        PicData add;
        unsigned char guard2[GUARD_BYTES];
        uint32_t type;
        unsigned char guard3[GUARD_BYTES];
        int64_t time;
        unsigned char guard4[GUARD_BYTES];
    } out;
    memset(&out, 0, sizeof out);
    guard_fill(out.guard1);
    guard_fill(out.guard2);
    guard_fill(out.guard3);
    guard_fill(out.guard4);
    if (withOldBuffers) {
        out.pic.data = (uint8_t*)host_malloc(100);
        out.pic.len = 100;
        out.add.data = (uint8_t*)host_malloc(5000);
        out.add.len = 5000;
    }
    int r = SLOT(DownLoadFn, 47)(g_mgr, p->url, &out.pic, &out.type, &out.add, &out.time);
    CHECK(r == 1, "DownLoadPic(%s) from the %s returned %d", p->url, from, r);
    CHECK(guard_intact(out.guard1) && guard_intact(out.guard2) && guard_intact(out.guard3) &&
              guard_intact(out.guard4),
          "guard bytes after DownLoadPic from the %s", from);
    if (r == 1) {
        CHECK(out.pic.len == p->picLen && (p->picLen == 0 || memcmp(out.pic.data, p->pic, p->picLen) == 0),
              "picture of %s from the %s: %u bytes, want %u", p->url, from, out.pic.len, p->picLen);
        CHECK(out.add.len == p->addLen && (p->addLen == 0 || memcmp(out.add.data, p->add, p->addLen) == 0),
              "addition of %s from the %s: %u bytes, want %u", p->url, from, out.add.len, p->addLen);
        CHECK(out.type == p->type && out.time == p->time, "type %u time %lld of %s from the %s", out.type,
              (long long)out.time, p->url, from);
    }
    host_free(out.pic.data); /* delete[] of the host */
    host_free(out.add.data);
}

/* A URL string in the state a host may hand it over: empty, a short text, a long text whose
 * buffer holds any URL, a long text whose buffer is too small for one. */
static void url_holder(MsString* s, int state) {
    memset(s, 0, sizeof *s);
    s->res = 15;
    if (state == 1) ms_string_set(s, "old");
    if (state == 2) ms_string_set(s, "a long text from before, in a buffer that takes any URL of this library...");
    if (state == 3) ms_string_set(s, "a text of 20 chars.."); /* capacity 31 */
}

static int write_picture(uint64_t h, Picture* p, int state) {
    struct {
        MsString url;
        unsigned char guard[GUARD_BYTES];
    } ret;
    url_holder(&ret.url, state);
    guard_fill(ret.guard);
    int r = 0;
    /* 0 with input in hand: the writer's buffers are busy for the moment. */
    for (int tries = 0; tries < 5000 && r == 0; ++tries) {
        r = SLOT(WritePicFn, 45)(g_mgr, h, p->pic, p->picLen, p->type, p->add, p->addLen, p->time, &ret.url);
        if (r == 0) Sleep(1);
    }
    CHECK(r == 1, "WritePicData of %u + %u bytes returned %d", p->picLen, p->addLen, r);
    CHECK(guard_intact(ret.guard), "guard bytes after WritePicData into a string of state %d", state);
    CHECK(ms_string_sound(&ret.url), "URL string of state %d: size %u capacity %u", state, ret.url.size, ret.url.res);
    const char* text = ms_string_text(&ret.url);
    CHECK(r != 1 || (ret.url.size < sizeof p->url && strncmp(text, "/i4/", 4) == 0), "URL %s", text);
    if (r == 1 && ret.url.size < sizeof p->url) memcpy(p->url, text, ret.url.size + 1);
    ms_string_free(&ret.url);
    return r == 1;
}

/* Pictures in a session of their own: written (URLs into host strings), downloaded from the
 * cache, then, after a restart, from the disk and through the searches. */
static void pictures_phase(const ServiceParam* param, const MsTree* days) {
    Picture pics[PICTURES];
    const uint32_t picLens[PICTURES] = {700, 150000, 4096, 0};
    const uint32_t addLens[PICTURES] = {0, 13, 9000, 300};
    for (int i = 0; i < PICTURES; ++i) {
        pics[i].picLen = picLens[i];
        pics[i].pic = random_bytes(picLens[i]);
        pics[i].addLen = addLens[i];
        pics[i].add = random_bytes(addLens[i]);
        pics[i].type = (uint32_t)(i + 3);
        pics[i].time = 1700000000 + i * 61;
        pics[i].url[0] = 0;
    }
    const int64_t w0 = (int64_t)time(NULL);
    uint64_t h = SLOT(OpenPicFn, 43)(g_mgr, kPicCamera, 2);
    CHECK(h != 0, "OpenWritePicSession");
    if (!h) return;
    int written = 0;
    for (int i = 0; i < PICTURES; ++i) written += write_picture(h, &pics[i], i);

    /* A write the library refuses (a handle it never gave) leaves an empty, sound string. */
    struct {
        MsString url;
        unsigned char guard[GUARD_BYTES];
    } refused;
    url_holder(&refused.url, 2);
    guard_fill(refused.guard);
    int r = SLOT(WritePicFn, 45)(g_mgr, h + 1000, pics[0].pic, pics[0].picLen, 1, NULL, 0, 0, &refused.url);
    CHECK(r != 1 && refused.url.size == 0 && ms_string_sound(&refused.url) && guard_intact(refused.guard),
          "refused WritePicData returned %d, left %u characters", r, refused.url.size);
    ms_string_free(&refused.url);

    for (int i = 0; i < PICTURES; ++i) download_picture(&pics[i], "cache", i % 2);
    CHECK(SLOT(HandleFn, 48)(g_mgr, h) == 1, "FlushPicData");
    CHECK(SLOT(HandleFn, 46)(g_mgr, h) == 1, "CloseWritePicSession");
    const int64_t w1 = (int64_t)time(NULL);

    CHECK(SLOT(NoArgFn, 1)(g_mgr) == 1, "Release before the picture reads");
    r = SLOT(InitializeFn, 0)(g_mgr, param, days, 0, 0, 0);
    CHECK(r == 1, "Initialize before the picture reads returned %d", r);
    if (written != PICTURES || r != 1) goto done;
    for (int i = 0; i < PICTURES; ++i) download_picture(&pics[i], "disk", (i + 1) % 2);

    uint64_t s = SLOT(OpenSearchFn, 49)(g_mgr, kPicCamera, 2, w0 - 5, w1 + 5);
    CHECK(s != 0, "OpenSearchPicSession");
    if (!s) goto done;

    /* Every URL, appended behind what the host's list holds. */
    struct {
        MsList l;
        unsigned char guard[GUARD_BYTES];
    } urls;
    guard_fill(urls.guard);
    ms_list_init(&urls.l, sizeof(StringNode));
    ms_string_list_push(&urls.l, "kept");
    ms_string_list_push(&urls.l, "kept, and longer than fifteen");
    r = SLOT(ListFn, 50)(g_mgr, s, &urls.l);
    CHECK(r == 1, "GetSearchPicResultList returned %d", r);
    CHECK(guard_intact(urls.guard) && ms_list_sound(&urls.l), "URL list after GetSearchPicResultList");
    CHECK(urls.l.size == 2 + PICTURES, "URL list holds %u strings", urls.l.size);
    if (ms_list_sound(&urls.l) && urls.l.size == 2 + PICTURES) {
        CHECK(strcmp(ms_list_text(&urls.l, 0), "kept") == 0 &&
                  strcmp(ms_list_text(&urls.l, 1), "kept, and longer than fifteen") == 0,
              "the host's strings stay first");
        for (int i = 0; i < PICTURES; ++i)
            CHECK(strcmp(ms_list_text(&urls.l, (uint32_t)(2 + i)), pics[i].url) == 0, "search URL %d is %s, want %s",
                  i, ms_list_text(&urls.l, (uint32_t)(2 + i)), pics[i].url);
    }
    ms_list_free(&urls.l, sizeof(StringNode));

    /* The pieces (one per record file), behind a piece the host's list holds. */
    struct {
        MsList l;
        unsigned char guard[GUARD_BYTES];
    } pieces;
    guard_fill(pieces.guard);
    ms_list_init(&pieces.l, sizeof(PieceNode));
    PieceNode* mine = (PieceNode*)ms_list_append(&pieces.l, sizeof(PieceNode));
    ms_string_set(&mine->value.pieceIndex, "a piece of the host's own");
    mine->value.fileNo = 7;
    mine->value.segCount = 9;
    r = SLOT(ListFn, 51)(g_mgr, s, &pieces.l);
    CHECK(r == 1, "GetSearchPicFilePieceList returned %d", r);
    CHECK(guard_intact(pieces.guard) && ms_list_sound(&pieces.l), "piece list after GetSearchPicFilePieceList");
    CHECK(pieces.l.size >= 2, "piece list holds %u pieces", pieces.l.size);

    /* Each piece, asked for with a copy the host made itself: together the pieces give every
     * URL in order. */
    char got[PICTURES][128];
    int gotCount = 0;
    PieceNode* ph = (PieceNode*)pieces.l.head;
    if (ms_list_sound(&pieces.l) && pieces.l.size >= 2) {
        PieceNode* first = ph->next;
        CHECK(strcmp(ms_string_text(&first->value.pieceIndex), "a piece of the host's own") == 0 &&
                  first->value.fileNo == 7 && first->value.segCount == 9,
              "the host's piece stays first");
        for (PieceNode* n = first->next; n != ph; n = n->next) {
            struct {
                PicPiece piece;
                unsigned char guard1[GUARD_BYTES];
                MsList l;
                unsigned char guard2[GUARD_BYTES];
            } one;
            memset(&one, 0, sizeof one);
            guard_fill(one.guard1);
            guard_fill(one.guard2);
            ms_string_set(&one.piece.pieceIndex, ms_string_text(&n->value.pieceIndex));
            one.piece.fileNo = n->value.fileNo;
            one.piece.segCount = n->value.segCount;
            ms_list_init(&one.l, sizeof(StringNode));
            r = SLOT(PieceUrlsFn, 52)(g_mgr, s, &one.piece, &one.l);
            CHECK(r == 1, "GetOnePicFilePieceUrlList(%s) returned %d", ms_string_text(&one.piece.pieceIndex), r);
            CHECK(guard_intact(one.guard1) && guard_intact(one.guard2) && ms_list_sound(&one.l),
                  "URL list after GetOnePicFilePieceUrlList");
            CHECK(strcmp(ms_string_text(&one.piece.pieceIndex), ms_string_text(&n->value.pieceIndex)) == 0,
                  "the piece asked for is left as it was");
            for (uint32_t i = 0; ms_list_sound(&one.l) && i < one.l.size; ++i) {
                if (gotCount < PICTURES) snprintf(got[gotCount], sizeof got[0], "%s", ms_list_text(&one.l, i));
                ++gotCount;
            }
            ms_list_free(&one.l, sizeof(StringNode));
            ms_string_free(&one.piece.pieceIndex);
        }
    }
    CHECK(gotCount == PICTURES, "the pieces list %d URLs", gotCount);
    for (int i = 0; i < gotCount && i < PICTURES; ++i)
        CHECK(strcmp(got[i], pics[i].url) == 0, "piece URL %d is %s, want %s", i, got[i], pics[i].url);
    ms_list_free(&pieces.l, sizeof(PieceNode));

    /* A piece that names no package is refused; the host's list stays as it was. */
    struct {
        PicPiece piece;
        MsList l;
        unsigned char guard[GUARD_BYTES];
    } bad;
    memset(&bad, 0, sizeof bad);
    guard_fill(bad.guard);
    ms_string_set(&bad.piece.pieceIndex, "!!!not base64!!!");
    ms_list_init(&bad.l, sizeof(StringNode));
    ms_string_list_push(&bad.l, "stale");
    r = SLOT(PieceUrlsFn, 52)(g_mgr, s, &bad.piece, &bad.l);
    CHECK(r == 0 && guard_intact(bad.guard) && ms_list_sound(&bad.l) && bad.l.size == 1 &&
              strcmp(ms_list_text(&bad.l, 0), "stale") == 0,
          "GetOnePicFilePieceUrlList of a bad piece returned %d, list of %u", r, bad.l.size);
    ms_list_free(&bad.l, sizeof(StringNode));
    ms_string_free(&bad.piece.pieceIndex);

    CHECK(SLOT(HandleFn, 53)(g_mgr, s) == 1, "CloseSearchPicSession");
done:
    for (int i = 0; i < PICTURES; ++i) {
        free(pics[i].pic);
        free(pics[i].add);
    }
}

/* ---- main -------------------------------------------------------------------------------- */
/* Empties a directory tree left by an earlier run. */
static void remove_tree(const char* dir) {
    char pattern[MAX_PATH];
    snprintf(pattern, sizeof pattern, "%s\\*", dir);
    WIN32_FIND_DATAA fd;
    HANDLE f = FindFirstFileA(pattern, &fd);
    if (f != INVALID_HANDLE_VALUE) {
        do {
            if (!strcmp(fd.cFileName, ".") || !strcmp(fd.cFileName, "..")) continue;
            char path[MAX_PATH];
            snprintf(path, sizeof path, "%s\\%s", dir, fd.cFileName);
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(path);
            else {
                SetFileAttributesA(path, FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(path);
            }
        } while (FindNextFileA(f, &fd));
        FindClose(f);
    }
    RemoveDirectoryA(dir);
}

static char* read_text(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    char* t = (char*)malloc((size_t)n + 1);
    size_t got = fread(t, 1, (size_t)n, f);
    t[got] = 0;
    fclose(f);
    return t;
}

int main(void) {
    setvbuf(stdout, NULL, _IONBF, 0);
    const char* letters = getenv("DRAVO_TEST_DRIVES");
    char disk[3] = {letters && letters[0] ? letters[0] : 'H', ':', 0};
    char root[4] = {disk[0], ':', '\\', 0};
    _putenv("DRAVO_LOG_FILE=msvc_host.log");
    _putenv("DRAVO_LOG_LEVEL=2");
    remove("msvc_host.log");

    HMODULE ucrt = LoadLibraryA("ucrtbase.dll");
    HMODULE lib = LoadLibraryA("dravo.dll");
    if (!ucrt || !lib) {
        printf("FAIL: ucrtbase.dll %p, dravo.dll %p\n", (void*)ucrt, (void*)lib);
        return 1;
    }
    /* Through void*: a FARPROC is not meant to be cast straight to another function type. */
    host_malloc = (void*(__cdecl*)(size_t))(void*)GetProcAddress(ucrt, "malloc");
    ucrt_free = (void(__cdecl*)(void*))(void*)GetProcAddress(ucrt, "free");
    intptr_t(__cdecl * heapHandle)(void) = (intptr_t(__cdecl*)(void))(void*)GetProcAddress(ucrt, "_get_heap_handle");
    ExportPtr newFn = (ExportPtr)(void*)GetProcAddress(lib, "_DRAVO_NewDiskClass@4");
    ExportPtr delFn = (ExportPtr)(void*)GetProcAddress(lib, "_DRAVO_DelDiskClass@4");
    FormatFn format = (FormatFn)(void*)GetProcAddress(lib, "_DRAVO_FormatDiskByNTFS@12");
    DiskFn progress = (DiskFn)(void*)GetProcAddress(lib, "_DRAVO_GetFormatProgress@4");
    DiskFn check = (DiskFn)(void*)GetProcAddress(lib, "_DRAVO_CheckDisk@4");
    if (heapHandle) host_heap = (HANDLE)heapHandle();
    if (!host_malloc || !ucrt_free || !host_heap || !newFn || !delFn || !format || !progress || !check) {
        printf("FAIL: missing entry points\n");
        return 1;
    }

    /* A disk of a few record files, on a drive emptied first. */
    char recordDir[MAX_PATH];
    snprintf(recordDir, sizeof recordDir, "%s\\KELDA_RECORD_FILE", disk);
    remove_tree(recordDir);
    ULARGE_INTEGER freeBytes;
    if (!GetDiskFreeSpaceExA(root, &freeBytes, NULL, NULL) || freeBytes.QuadPart < (4000ull << 20)) {
        printf("FAIL: drive %s missing or short of space\n", disk);
        return 1;
    }
    int reserve = (int)((freeBytes.QuadPart >> 20) - 3000);
    int rc = format(disk, reserve, disk);
    CHECK(rc == 1, "format %s returned %d", disk, rc);
    for (int i = 0; i < 120000 && progress(disk) != 100; i += 10) Sleep(10);
    Sleep(200);
    CHECK(check(disk) == 2, "check of %s after the format: %d", disk, check(disk));

    CHECK(newFn(&g_mgr) == 1 && g_mgr, "DRAVO_NewDiskClass");
    if (!g_mgr) return 1;
    g_table = *(void***)g_mgr;

    /* Service parameters with quota {1: 80, 2: 20}, followed by guard bytes. */
    struct {
        ServiceParam p;
        unsigned char guard[GUARD_BYTES];
    } param;
    memset(&param, 0, sizeof param);
    guard_fill(param.guard);
    const char* disks[1] = {disk};
    param.p.maxRecordTasks = 8;
    param.p.maxPlaybackTasks = 8;
    param.p.bufLevel = 512;
    param.p.diskNum = 1;
    param.p.diskPath = disks;
    param.p.picMemCacheSize = 10;
    param.p.picRetentionDays = 7; /* where libstdc++ would find its tree root */
    void* qhead = tree_head(sizeof(QuotaNode));
    QuotaNode* q1 = (QuotaNode*)host_new(sizeof(QuotaNode));
    QuotaNode* q2 = (QuotaNode*)host_new(sizeof(QuotaNode));
    q1->type = 1;
    q2->type = 2;
    tree_of_two(&param.p.mapSpaceQuoteRate, qhead, q1, q2);

    /* Day quotas {1: {"cam1": 7, "camera-two-with-a-long-id": 30}, 2: {}}. */
    struct {
        MsTree t;
        unsigned char guard[GUARD_BYTES];
    } days;
    memset(&days, 0, sizeof days);
    guard_fill(days.guard);
    void* dhead = tree_head(sizeof(TypeDaysNode));
    TypeDaysNode* d1 = (TypeDaysNode*)host_new(sizeof(TypeDaysNode));
    TypeDaysNode* d2 = (TypeDaysNode*)host_new(sizeof(TypeDaysNode));
    d1->type = 1;
    d2->type = 2;
    d2->cameras.head = tree_head(sizeof(CameraDaysNode));
    void* chead = tree_head(sizeof(CameraDaysNode));
    CameraDaysNode* c1 = (CameraDaysNode*)host_new(sizeof(CameraDaysNode));
    CameraDaysNode* c2 = (CameraDaysNode*)host_new(sizeof(CameraDaysNode));
    ms_string_set(&c1->camera, kCameras[0]);
    ms_string_set(&c2->camera, kCameras[1]);
    c1->days = 7;
    c2->days = 30;
    tree_of_two(&d1->cameras, chead, c1, c2);
    tree_of_two(&days.t, dhead, d1, d2);

    /* A quota that does not add up to 100 is refused: proof that the map is read as laid out. */
    q1->percent = 60;
    q2->percent = 30;
    rc = SLOT(InitializeFn, 0)(g_mgr, &param.p, &days.t, 0, 0, 0);
    CHECK(rc == -17, "Initialize with quota 60+30 returned %d", rc);
    q1->percent = 80;
    q2->percent = 20;
    rc = SLOT(InitializeFn, 0)(g_mgr, &param.p, &days.t, 0, 0, 0);
    CHECK(rc == 1, "Initialize returned %d", rc);
    char* log = read_text("msvc_host.log");
    CHECK(log && strstr(log, " session type=1 quote=80, session type=2 quote=20,") != NULL,
          "the log shows the quota table as passed");
    CHECK(log && strstr(log, "sessionTypeCameraDayQuote.size=2.") != NULL, "the log shows two day-quota types");
    free(log);
    CHECK(guard_intact(param.guard) && guard_intact(days.guard), "guard bytes after Initialize");
    if (rc != 1) return 1;

    /* Five cameras record; then the manager is released and started again, so that every write
     * and index update is on the disk. */
    int64_t t0 = (int64_t)time(NULL) - 600;
    Stream streams[CAMERAS];
    for (int c = 0; c < CAMERAS; ++c) {
        uint64_t h = record_camera(kCameras[c], t0, &streams[c]);
        if (h) {
            CHECK(SLOT(HandleFn, 11)(g_mgr, h) == 1, "FlushDataEx(%s)", kCameras[c]);
            CHECK(SLOT(HandleFn, 13)(g_mgr, h) == 1, "CloseWriteSessionEx(%s)", kCameras[c]);
        }
    }
    CHECK(SLOT(NoArgFn, 1)(g_mgr) == 1, "Release");
    rc = SLOT(InitializeFn, 0)(g_mgr, &param.p, &days.t, 0, 0, 0);
    CHECK(rc == 1, "second Initialize returned %d", rc);

    /* The file index, into a host map that holds a stale entry the library must free. */
    struct {
        MsTree t;
        unsigned char guard[GUARD_BYTES];
    } index;
    memset(&index, 0, sizeof index);
    guard_fill(index.guard);
    IndexNode* ihead = (IndexNode*)tree_head(sizeof(IndexNode));
    IndexNode* stale = (IndexNode*)host_new(sizeof(IndexNode));
    ms_string_set(&stale->camera, "a-stale-camera-from-before");
    RangeNode* srh = (RangeNode*)host_new(sizeof(RangeNode));
    RangeNode* sr = (RangeNode*)host_new(sizeof(RangeNode));
    srh->next = srh->prev = sr;
    sr->next = sr->prev = srh;
    stale->ranges.head = srh;
    stale->ranges.size = 1;
    stale->left = stale->right = stale->parent = ihead;
    stale->color = 1;
    ihead->parent = ihead->left = ihead->right = stale;
    index.t.head = ihead;
    index.t.size = 1;
    rc = SLOT(FileIndexFn, 36)(g_mgr, &index.t);
    CHECK(rc == 0, "GetAllFileIndexList returned %d", rc);
    CHECK(index.t.head == ihead, "the map keeps its head");
    CHECK(guard_intact(index.guard), "guard bytes after GetAllFileIndexList");
    check_file_index(&index.t, t0);

    for (int c = 0; c < CAMERAS; ++c) play_camera(kCameras[c], t0, &streams[c]);
    pictures_phase(&param.p, &days.t);
    CHECK(guard_intact(param.guard) && guard_intact(days.guard), "guard bytes after the picture phase");

    /* The host frees what the library handed over, as its destructors would. */
    free_index_subtree(ihead->parent, ihead);
    host_delete(ihead, sizeof *ihead);

    CHECK(SLOT(NoArgFn, 1)(g_mgr) == 1, "Release at the end");
    CHECK(delFn(&g_mgr) == 1 && g_mgr == NULL, "DRAVO_DelDiskClass");
    for (int c = 0; c < CAMERAS; ++c) free(streams[c].bytes);
    /* The formatted record files are gigabytes: they go, whatever the outcome. */
    remove_tree(recordDir);

    CHECK(foreign_blocks == 0, "%d block(s) handed over from another heap", foreign_blocks);
    if (failures) {
        printf("%d check(s) failed\n", failures);
        return 1;
    }
    printf("OK: Microsoft-layout host initialized, recorded %d cameras, listed and played them back, wrote, "
           "downloaded and searched %d pictures\n",
           CAMERAS, PICTURES);
    return 0;
}
