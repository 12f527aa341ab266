// The one thread of a manager that calls the host's error callback. Reports are queued by
// whichever thread meets the error, under whatever engine locks it holds, and delivered in
// order by the notifier thread with no engine lock held, so that a callback may call back into
// the manager (lock, delete, close a session, flush) without deadlocking the engine.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "dravo/dravo.h"

class CReportNotifier {
public:
    CReportNotifier();
    ~CReportNotifier();
    CReportNotifier(const CReportNotifier&) = delete;
    CReportNotifier& operator=(const CReportNotifier&) = delete;

    // Queues one callback call (info, when given, is copied into a 260-byte area); the thread
    // is started at the first report. Never waits for a callback.
    void Post(DRAVO_ERROR_CALLBACK cb, DravoManager* manager, void* user, int kind, int code, const char* info);
    // Returns once every report queued before the call has been delivered and ends the thread
    // (a later report starts it again). Called on the notifier thread itself (a callback that
    // releases the manager), it returns at once.
    void Drain();
    // Returns once every report queued before the call has been delivered.
    void WaitDelivered();
    // Every notifier of the process: WaitDelivered (tests count callbacks with it).
    static void WaitAllDelivered();

    // At most this many reports wait; beyond it a report is dropped and logged (a host whose
    // callback never returns must not make the engine grow without bound).
    static constexpr size_t MAX_QUEUED = 4096;

private:
    struct REPORT {
        DRAVO_ERROR_CALLBACK cb;
        DravoManager* manager;
        void* user;
        int kind;
        int code;
        bool hasInfo;
        char info[260];
    };
    void Run();

    std::mutex m_oLock;  // a leaf: no engine lock is ever taken under it
    std::condition_variable m_cvWork;
    std::condition_variable m_cvDelivered;
    std::deque<REPORT> m_qReports;
    uint64_t m_uQueued = 0;     // reports accepted so far
    uint64_t m_uDelivered = 0;  // reports whose callback has returned (or that were dropped)
    bool m_bStop = false;
    std::thread m_thread;
    std::thread::id m_threadId;
};
