// Reference-counted base with one virtual operation, the deleting destructor.
#pragma once

#include <atomic>
#include <cstdint>

class shared_object {
public:
    shared_object() = default;
    virtual ~shared_object() = default;
    shared_object(const shared_object&) = delete;
    shared_object& operator=(const shared_object&) = delete;

    // Copying a reference.
    void add_ref() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
    // Releasing a reference: the last one destroys the object once.
    void release();
    uint32_t ref_count() const { return ref_count_.load(); }

private:
    std::atomic<uint32_t> ref_count_{0};
    std::atomic<uint8_t> released_{0};
};
