#include "catalogue/report_notifier.h"

#include <cstring>
#include <set>

#include "platform/zul.h"
#include "platform/zullog.h"

namespace {

// Never destroyed: a manager that outlives static destruction still finds them.
std::mutex& registry_lock() {
    static std::mutex* m = new std::mutex;
    return *m;
}
std::set<CReportNotifier*>& registry() {
    static std::set<CReportNotifier*>* s = new std::set<CReportNotifier*>;
    return *s;
}

}  // namespace

CReportNotifier::CReportNotifier() {
    std::lock_guard<std::mutex> g(registry_lock());
    registry().insert(this);
}

CReportNotifier::~CReportNotifier() {
    {
        std::lock_guard<std::mutex> g(registry_lock());
        registry().erase(this);
    }
    Drain();
    if (m_thread.joinable()) m_thread.detach();  // only when destroyed from its own callback
}

void CReportNotifier::Post(DRAVO_ERROR_CALLBACK cb, DravoManager* manager, void* user, int kind, int code,
                           const char* info) {
    if (!cb) return;
    std::unique_lock<std::mutex> g(m_oLock);
    if (m_qReports.size() >= MAX_QUEUED) {
        g.unlock();
        LOG_ERROR("<%s [%d] %s>,error callback kind=%d code=%d dropped: %d reports wait for the host's callback",
                  kind, code, int(MAX_QUEUED));
        return;
    }
    REPORT r;
    r.cb = cb;
    r.manager = manager;
    r.user = user;
    r.kind = kind;
    r.code = code;
    r.hasInfo = info != nullptr;
    std::memset(r.info, 0, sizeof(r.info));
    if (info) ZUL_Strncpy(r.info, info, sizeof(r.info) - 1);
    try {
        m_qReports.push_back(r);
        if (!m_thread.joinable()) {
            m_bStop = false;
            m_thread = std::thread([this] { Run(); });
        }
    } catch (...) {
        if (!m_qReports.empty() && !m_thread.joinable()) m_qReports.pop_back();
        g.unlock();
        LOG_ERROR("<%s [%d] %s>,error callback kind=%d code=%d dropped: no memory or thread for the notifier", kind,
                  code);
        return;
    }
    ++m_uQueued;
    m_cvWork.notify_one();
}

void CReportNotifier::Run() {
    std::unique_lock<std::mutex> g(m_oLock);
    m_threadId = std::this_thread::get_id();
    for (;;) {
        m_cvWork.wait(g, [this] { return m_bStop || !m_qReports.empty(); });
        if (m_qReports.empty()) break;  // stopped with everything delivered
        REPORT r = m_qReports.front();
        m_qReports.pop_front();
        g.unlock();
        r.cb(r.manager, r.user, r.kind, r.code, r.hasInfo ? r.info : nullptr);
        g.lock();
        ++m_uDelivered;
        m_cvDelivered.notify_all();
    }
}

void CReportNotifier::WaitDelivered() {
    std::unique_lock<std::mutex> g(m_oLock);
    if (m_thread.joinable() && std::this_thread::get_id() == m_threadId) return;
    const uint64_t target = m_uQueued;
    m_cvDelivered.wait(g, [&] { return m_uDelivered >= target; });
}

void CReportNotifier::Drain() {
    std::thread t;
    {
        std::unique_lock<std::mutex> g(m_oLock);
        if (!m_thread.joinable()) return;
        if (std::this_thread::get_id() == m_threadId) return;
        m_bStop = true;
        m_cvWork.notify_one();
        t = std::move(m_thread);
    }
    t.join();
    std::lock_guard<std::mutex> g(m_oLock);
    m_bStop = false;
}

void CReportNotifier::WaitAllDelivered() {
    // Under the registry lock, so that no notifier is destroyed while it is waited for.
    std::lock_guard<std::mutex> g(registry_lock());
    for (CReportNotifier* n : registry()) n->WaitDelivered();
}
