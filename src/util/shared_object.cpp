#include "util/shared_object.h"

void shared_object::release() {
    // A release without a reference held would wrap the count and leak the object for good;
    // it is ignored instead.
    uint32_t cur = ref_count_.load(std::memory_order_relaxed);
    do {
        if (cur == 0) return;
    } while (!ref_count_.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    if (cur != 1) return;
    uint8_t expected = 0;
    if (released_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) delete this;
}
