#include "catalogue/idx_write_signal.h"

#include <chrono>
#include <new>

// ---- CIdxWriteSignal ----------------------------------------------------------------------

std::shared_ptr<CIdxWriteSignal> CIdxWriteSignal::Create() {
    try {
        return std::shared_ptr<CIdxWriteSignal>(new CIdxWriteSignal);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::shared_ptr<CIdxWriteSignal> CIdxWriteSignal::Create(std::function<void(bool)> onPost) {
    std::shared_ptr<CIdxWriteSignal> s = Create();
    if (s) s->m_fnOnPost = std::move(onPost);
    return s;
}

void CIdxWriteSignal::Post(bool written) {
    std::function<void(bool)> onPost;
    {
        std::lock_guard<std::mutex> g(m_oLock);
        if (m_bPosted) return;
        m_bWritten = written;
        m_bPosted = true;
        onPost.swap(m_fnOnPost);
        m_oCv.notify_all();
    }
    if (onPost) onPost(written);
}

bool CIdxWriteSignal::Wait() {
    std::unique_lock<std::mutex> g(m_oLock);
    m_oCv.wait(g, [this] { return m_bPosted; });
    return m_bWritten;
}

bool CIdxWriteSignal::TimedWait(uint32_t timeoutMs, bool* written) {
    std::unique_lock<std::mutex> g(m_oLock);
    if (!m_oCv.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return m_bPosted; })) return false;
    if (written) *written = m_bWritten;
    return true;
}

