// Samples of the writer, every 2 ms on a thread of its own: bytes completed on disk and writes
// in flight, and what they say about a write phase and the shutdown after it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "record/WriteWrap.h"

namespace bench {

struct WriterPhases {
    double firstWriteMs = 0;   // until the first write completed (0: none did)
    uint64_t phaseBytes = 0;   // completed by the end of the write phase
    double phaseDiskMbps = 0;  // bytes completed during the write phase, per second
    double phaseInFlight = 0;  // writes issued and not completed, averaged over the write phase
    double drainInFlight = 0;  // and over the rest
    double phaseIdle = 0;      // share of the write phase's samples with no write in flight
};

class WriterSampler {
public:
    explicit WriterSampler(CWriteWrap& writer) : m_writer(writer) { m_samples.reserve(1 << 16); }
    ~WriterSampler() { Stop(); }

    // Starts sampling once `ready` answers true (at once without it); times count from then.
    void Start(std::function<bool()> ready = {}) {
        m_thread = std::thread([this, ready] {
            while (ready && !ready()) std::this_thread::yield();
            const auto s0 = std::chrono::steady_clock::now();
            while (m_run.load()) {
                m_samples.push_back({std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count(),
                                     m_writer.Stats().completedBytes, m_writer.PendingTasks()});
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    void Stop() {
        m_run.store(false);
        if (m_thread.joinable()) m_thread.join();
    }

    // After Stop: the write phase is the first writeSeconds of the samples.
    WriterPhases Phases(double writeSeconds) const {
        WriterPhases p;
        double inW = 0, inD = 0;
        size_t nW = 0, nD = 0, idle = 0;
        bool first = false;
        for (const Sample& x : m_samples) {
            if (!first && x.done > 0) {
                p.firstWriteMs = x.t * 1000.0;
                first = true;
            }
            if (x.t <= writeSeconds) {
                p.phaseBytes = x.done;
                inW += x.inFlight;
                ++nW;
                if (x.inFlight == 0) ++idle;
            } else {
                inD += x.inFlight;
                ++nD;
            }
        }
        p.phaseDiskMbps = writeSeconds > 0 ? double(p.phaseBytes) / 1e6 / writeSeconds : 0;
        p.phaseInFlight = nW ? inW / double(nW) : 0;
        p.drainInFlight = nD ? inD / double(nD) : 0;
        p.phaseIdle = nW ? double(idle) / double(nW) : 0;
        return p;
    }

private:
    struct Sample {
        double t;
        uint64_t done;
        int inFlight;
    };
    CWriteWrap& m_writer;
    std::vector<Sample> m_samples;
    std::atomic<bool> m_run{true};
    std::thread m_thread;
};

}  // namespace bench
