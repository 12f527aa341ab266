// What the recording benchmarks share: the camera stream every camera sends and a start gate for
// the camera threads (and, through bench_layout.h, the pre-allocation of the written ranges).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_layout.h"
#include "bench_util.h"
#include "support/ps_stream_gen.h"

namespace bench {

// The frames every camera sends, in GOP order (one I-frame, then P-frames).
struct Stream {
    std::string header;
    std::vector<std::string> gop;
};

inline Stream make_stream() {
    Stream s;
    s.header = psgen::PsStreamGen::stream_header(kHeaderLen);
    psgen::PsStreamGen gen(77, kFps);
    s.gop.push_back(gen.iframe(kIFrame));
    for (uint32_t i = 1; i < kGop; ++i) s.gop.push_back(gen.pframe(kFrame));
    return s;
}

// Waits until every thread is ready, then lets them go together.
struct StartGate {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    void arrive_and_wait() {
        ready++;
        while (!go.load()) std::this_thread::yield();
    }
};

}  // namespace bench
