#include "util/data_obj_asy.h"

#include <cstdlib>
#include <new>

#include "platform/plat.h"
#include "platform/zullog.h"

DataBlockObj::~DataBlockObj() {
    if (!data || borrowed) return;
    switch (kind) {
        case DATA_BLOCK_NEW_ARRAY:
            delete[] data;
            break;
        case DATA_BLOCK_MALLOC:
            std::free(data);
            break;
        case DATA_BLOCK_PAGES:
            plat_page_free(data, capacity);
            break;
        default:
            break;
    }
    data = nullptr;
}

DataObjAsy::~DataObjAsy() { set_block(nullptr); }

void DataObjAsy::set_block(DataBlockObj* block) {
    std::lock_guard<std::mutex> g(lock_);
    if (block) block->add_ref();
    DataBlockObj* old = block_;
    block_ = block;
    if (old) old->release();
}

bool DataObjAsy::alloc_mem(uint32_t sectorSize, uint64_t& offset, uint32_t& length) {
    if (sectorSize == 0) {
        LOG_TRACE("<%s [%d] %s>,0 == sector_size");
        return false;
    }
    const uint32_t head = uint32_t(offset % sectorSize);
    // Window length in 64 bits: head + length rounded up to whole sectors must still fit the
    // 32-bit length, or the buffer would be smaller than the window read into it.
    uint64_t window = uint64_t(head) + length;
    window = (window + sectorSize - 1) / sectorSize * sectorSize;
    if (window == 0 || window > UINT32_MAX) {
        LOG_ERROR("<%s [%d] %s>,new %u fail", uint32_t(window > UINT32_MAX ? UINT32_MAX : window));
        return false;
    }

    DataBlockObj* block = new (std::nothrow) DataBlockObj();
    if (!block) {
        LOG_ERROR("<%s [%d] %s>,new %s fail", "data_");
        return false;
    }
    block->data = static_cast<uint8_t*>(plat_page_alloc(size_t(window)));
    if (!block->data) {
        LOG_ERROR("<%s [%d] %s>,new %u fail", uint32_t(window));
        delete block;
        return false;
    }
    block->capacity = uint32_t(window);
    block->data_start = head;
    block->data_len = length;
    block->kind = DATA_BLOCK_PAGES;
    set_block(block);

    offset -= head;
    length = uint32_t(window);
    return true;
}
