// The gate every manager operation passes: open between a successful Initialize and the start
// of Release. An operation holds it for as long as it runs; Release closes it and waits until
// the operations inside have left before it tears the components down, so that no call runs on
// a catalogue being cleared or rebuilt. Entering costs two atomic operations; only a closing
// gate takes its mutex.
//
// An operation must not call Release on its own manager (a host callback inside an operation,
// for instance): Release would wait for that operation for ever.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

class COperationGate {
public:
    // True when the caller may run; it must then call Leave exactly once.
    bool Enter() {
        m_nActive.fetch_add(1, std::memory_order_seq_cst);
        if (m_bOpen.load(std::memory_order_seq_cst)) return true;
        Leave();
        return false;
    }
    void Leave() {
        if (m_nActive.fetch_sub(1, std::memory_order_seq_cst) == 1 && !m_bOpen.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> g(m_oLock);  // the closer checks under this lock
            m_cvLeft.notify_all();
        }
    }
    void Open() { m_bOpen.store(true, std::memory_order_seq_cst); }
    // Refuses new operations and returns once every admitted one has left.
    void Close() {
        m_bOpen.store(false, std::memory_order_seq_cst);
        std::unique_lock<std::mutex> l(m_oLock);
        m_cvLeft.wait(l, [this] { return m_nActive.load(std::memory_order_seq_cst) == 0; });
    }

private:
    std::atomic<bool> m_bOpen{false};
    std::atomic<int> m_nActive{0};
    std::mutex m_oLock;
    std::condition_variable m_cvLeft;
};

// Holds the gate for one operation.
class COperationScope {
public:
    explicit COperationScope(COperationGate& gate) : m_pGate(gate.Enter() ? &gate : nullptr) {}
    ~COperationScope() {
        if (m_pGate) m_pGate->Leave();
    }
    COperationScope(const COperationScope&) = delete;
    COperationScope& operator=(const COperationScope&) = delete;
    bool Entered() const { return m_pGate != nullptr; }

private:
    COperationGate* m_pGate;
};
