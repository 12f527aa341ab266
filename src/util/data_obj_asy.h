// Sector-aligned read buffers: DataBlockObj is one buffer, DataObjAsy holds the current one.
#pragma once

#include <cstdint>
#include <mutex>

#include "util/shared_object.h"

enum DATA_BLOCK_KIND : uint32_t { DATA_BLOCK_NEW_ARRAY = 0, DATA_BLOCK_MALLOC = 1, DATA_BLOCK_PAGES = 2 };

class DataBlockObj : public shared_object {
public:
    DataBlockObj() = default;
    ~DataBlockObj() override;

    uint8_t* data = nullptr;
    uint32_t capacity = 0;
    uint32_t data_len = 0;
    uint32_t data_start = 0;
    uint32_t kind = DATA_BLOCK_NEW_ARRAY;
    uint8_t borrowed = 0;

    uint8_t* wanted() const { return data ? data + data_start : nullptr; }
};

class DataObjAsy : public shared_object {
public:
    DataObjAsy() = default;
    ~DataObjAsy() override;

    // Widens [offset, offset+length) to whole sectors and installs a fresh page-aligned block
    // of that size (data start = head, data length = the length asked).
    bool alloc_mem(uint32_t sectorSize, uint64_t& offset, uint32_t& length);
    // Swaps in a new current block (its count is taken; the old one released).
    void set_block(DataBlockObj* block);
    DataBlockObj* block() const { return block_; }

private:
    std::mutex lock_;
    DataBlockObj* block_ = nullptr;
};
