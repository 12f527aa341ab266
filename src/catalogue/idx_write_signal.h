// The completion of one queued index write, shared by whoever waits for it and the index queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

// Completion of one queued index update, shared by the waiter and the queue: whichever lets
// go last frees it, so a waiter that gives up never leaves the index thread posting into a
// destroyed semaphore.
class CIdxWriteSignal {
public:
    // Null when out of memory.
    static std::shared_ptr<CIdxWriteSignal> Create();
    // The same, calling onPost(written) once, on the posting thread with no lock of the signal
    // held, when it is posted.
    static std::shared_ptr<CIdxWriteSignal> Create(std::function<void(bool)> onPost);

    // Marks the update written (or failed) and wakes the waiters; only the first post counts.
    void Post(bool written);
    // Waits until posted; true when the entry reached both index files.
    bool Wait();
    // As Wait, at most timeoutMs; false on timeout (then *written is untouched).
    bool TimedWait(uint32_t timeoutMs, bool* written);

private:
    CIdxWriteSignal() = default;
    // A latch: once posted it stays posted, so any number of waiters may look at it.
    std::mutex m_oLock;
    std::condition_variable m_oCv;
    bool m_bPosted = false;
    bool m_bWritten = false;
    std::function<void(bool)> m_fnOnPost;
};

typedef std::shared_ptr<CIdxWriteSignal> IDX_WRITE_SIGNAL;
