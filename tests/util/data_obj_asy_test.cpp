#include "util/data_obj_asy.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "util/shared_object.h"

namespace {

int g_destroyed = 0;

class Counted : public shared_object {
public:
    ~Counted() override { ++g_destroyed; }
};

class CountedBlock : public DataBlockObj {
public:
    ~CountedBlock() override { ++g_destroyed; }
};

TEST(SharedObject, LastReleaseDestroysOnce) {
    g_destroyed = 0;
    Counted* o = new Counted();
    EXPECT_EQ(o->ref_count(), 0u);
    o->add_ref();
    o->add_ref();
    o->release();
    EXPECT_EQ(g_destroyed, 0);
    EXPECT_EQ(o->ref_count(), 1u);
    o->release();
    EXPECT_EQ(g_destroyed, 1);

    // A release without a reference held neither wraps the count nor destroys.
    Counted stackObj;
    stackObj.release();
    EXPECT_EQ(stackObj.ref_count(), 0u);
    EXPECT_EQ(g_destroyed, 1);
}

TEST(DataObjAsy, AllocMemWidensToWholeSectors) {
    struct Case {
        uint32_t sector;
        uint64_t offset;
        uint32_t length;
        uint64_t wantOffset;
        uint32_t wantLength;
        uint32_t wantStart;
    };
    const Case cases[] = {
        {4096, 4097, 10, 4096, 4096, 1},
        {4096, 4096, 4096, 4096, 4096, 0},
        {4096, 4095, 2, 0, 8192, 4095},
        {512, 1000, 600, 512, 1536, 488},
        {512, 0x100000001ull, 1, 0x100000000ull, 512, 1},  // offsets beyond 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " len " + std::to_string(c.length));
        DataObjAsy obj;
        uint64_t off = c.offset;
        uint32_t len = c.length;
        ASSERT_TRUE(obj.alloc_mem(c.sector, off, len));
        EXPECT_EQ(off, c.wantOffset);
        EXPECT_EQ(len, c.wantLength);
        DataBlockObj* b = obj.block();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->capacity, c.wantLength);
        EXPECT_EQ(b->data_start, c.wantStart);
        EXPECT_EQ(b->data_len, c.length);
        EXPECT_EQ(b->kind, uint32_t(DATA_BLOCK_PAGES));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data) % 4096, 0u);
        EXPECT_EQ(b->wanted(), b->data + c.wantStart);
        b->data[len - 1] = 1;  // the whole window is writable
    }
}

TEST(DataObjAsy, AllocMemRejectsBadWindows) {
    DataObjAsy obj;
    uint64_t off = 10;
    uint32_t len = 10;
    EXPECT_FALSE(obj.alloc_mem(0, off, len));
    // A window that no longer fits a 32-bit length is refused rather than wrapped.
    off = 4095;
    len = UINT32_MAX - 100;
    EXPECT_FALSE(obj.alloc_mem(4096, off, len));
    EXPECT_EQ(off, 4095u);
    EXPECT_EQ(len, UINT32_MAX - 100);
    EXPECT_EQ(obj.block(), nullptr);
}

TEST(DataObjAsy, SwapReleasesTheOldBlock) {
    g_destroyed = 0;
    {
        DataObjAsy obj;
        CountedBlock* a = new CountedBlock();
        CountedBlock* b = new CountedBlock();
        b->add_ref();  // someone else holds b too
        obj.set_block(a);
        EXPECT_EQ(a->ref_count(), 1u);
        obj.set_block(b);
        EXPECT_EQ(g_destroyed, 1);  // a had only the object's reference
        EXPECT_EQ(b->ref_count(), 2u);
        obj.set_block(b);  // same block again keeps it alive
        EXPECT_EQ(b->ref_count(), 2u);
        b->release();
        EXPECT_EQ(g_destroyed, 1);
    }
    EXPECT_EQ(g_destroyed, 2);  // the destructor released the current block
}

}  // namespace
