#include "camera_feed.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "output.h"

namespace {

constexpr int kHeaderLen = 40;
// An extended write refused for full buffers is tried again after 1 ms, for up to 30 s.
constexpr int kRetryLimit = 30000;

}  // namespace

void run_feed(DravoManager* m, const FeedConfig& cfg, FeedResult* res, const std::atomic<bool>& stop) {
    struct Finished {
        FeedResult* r;
        ~Finished() { r->finished.store(true); }
    } finished{res};
    using Clock = std::chrono::steady_clock;
    const SynthStream stream(cfg.stream);
    std::vector<uint8_t> frame;
    stream.frame(0, &frame);
    // The first bytes of the camera's stream serve as its stream header.
    DRAVO_HANDLE h = cfg.live
                         ? m->OpenWriteSession(cfg.camera.c_str(), DRAVO_SESSION_VIDEO, frame.data(), kHeaderLen, 0)
                         : m->OpenWriteSessionEx(cfg.camera.c_str(), DRAVO_SESSION_VIDEO, frame.data(), kHeaderLen);
    if (!h) {
        res->code = 0;
        res->error = "the library refused a write session for " + cfg.camera;
        return;
    }
    const auto t0 = Clock::now();
    uint16_t recType = cfg.recType;
    // A segment or file is listed by the segment query only when it spans more than its first
    // second (start < end). A feed whose last frames all fall in the second of the I-frame that
    // opened a new segment or file would leave them stored but never played back, so a feed
    // ends only after a frame a second later than its last I-frame, within a bound: for an
    // import in stream time; for a live camera, stamped by the library's clock, a frame sent a
    // second or more after its last I-frame was accepted.
    int64_t lastKeyTime = INT64_MIN, lastTime = INT64_MIN;
    bool haveKey = false;
    Clock::time_point keyDone{}, lastStart{};
    uint64_t endingFrames = 0;
    const uint64_t maxEndingFrames = 2ull * (cfg.stream.fps ? cfg.stream.fps : 25);
    auto tail_open = [&] {
        if (endingFrames > maxEndingFrames || !haveKey) return false;
        return cfg.live ? lastStart < keyDone + std::chrono::seconds(1) : lastTime == lastKeyTime;
    };
    // Time spent held, which a live camera's schedule skips; the rate cap's next free moment.
    Clock::duration heldFor{};
    Clock::time_point paceAt = t0;
    uint64_t flushedBefore = UINT64_MAX;  // frame index at the last flush
    auto clock_seconds = [] { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); };
    double sendingSince = clock_seconds();
    auto hold_at = [&](uint64_t i) {
        if (!cfg.runUntil || i < cfg.runUntil->load()) return;
        if (i > 0) res->sending.emplace_back(sendingSince, clock_seconds());
        if (flushedBefore != i && i > 0) {
            const ZUL_BOOL f = cfg.live ? m->FlushData(h) : m->FlushDataEx(h);
            if (!f) res->flushFailed = true;
            flushedBefore = i;
        }
        const auto from = Clock::now();
        res->held.store(true);
        while (i >= cfg.runUntil->load() && !stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        res->held.store(false);
        heldFor += Clock::now() - from;
        paceAt = Clock::now();
        sendingSince = clock_seconds();
    };
    for (uint64_t i = 0;; ++i) {
        if (!stop.load()) hold_at(i);
        const uint32_t idx = uint32_t(i);
        const double off = stream.offset_seconds(idx);
        const int64_t t = cfg.startTime + int64_t(std::floor(off));
        const bool ending = i >= cfg.maxFrames || stop.load() || (!cfg.live && t >= cfg.stopBefore);
        if (ending && (!tail_open() || ++endingFrames > maxEndingFrames)) break;
        const bool key = stream.key(idx);
        if (key && cfg.alarmEverySeconds) recType = (int64_t(off) / cfg.alarmEverySeconds) % 2 ? 2 : cfg.recType;
        stream.frame(idx, &frame);
        const bool smart = stream.smart(idx);
        const int type = key ? DRAVO_IFRAME_DATA : DRAVO_OTHER_FRAME_DATA;
        const uint32_t len = uint32_t(frame.size());
        // 0: refused before anything was stored; -26/-27: the writer took none or only part of
        // the frame. Both pass when buffers come free: an extended session tries again; a live
        // camera's frame waits up to a second, as in a server's receive queue, and is dropped
        // after that. -25: the frame is stored but its I-frame entry was refused; it counts as
        // written.
        auto refused = [](int r) { return r == 0 || r == -26 || r == -27; };
        int r;
        if (cfg.live) {
            const auto due = t0 + heldFor + std::chrono::microseconds(int64_t(off * 1e6));
            const auto giveUp = std::max(due, Clock::now()) + std::chrono::seconds(1);
            std::this_thread::sleep_until(due);
            Clock::time_point callStart;
            for (;;) {
                callStart = Clock::now();
                r = smart ? m->WriteMediaData_T16(h, frame.data(), len, type, recType, 0x40)
                          : m->WriteMediaData(h, frame.data(), len, type, uint8_t(recType));
                if (!refused(r) || Clock::now() >= giveUp || (stop.load() && !tail_open())) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (refused(r)) {
                ++res->dropped;
                continue;
            }
            lastStart = callStart;
            if (key) {
                keyDone = Clock::now();
                haveKey = true;
            }
        } else {
            const uint32_t lo = uint32_t(uint64_t(t)), hi = uint32_t(uint64_t(t) >> 32);
            int tries = 0;
            for (;;) {
                r = smart
                        ? m->WriteMediaDataEx_T16(h, frame.data(), len, type, recType, 0x40, lo, hi)
                        : (recType > 0xFF ? m->WriteMediaDataEx_T16(h, frame.data(), len, type, recType, 0, lo, hi)
                                          : m->WriteMediaDataEx(h, frame.data(), len, type, uint8_t(recType), lo, hi));
                if (!refused(r) || (stop.load() && !tail_open()) || ++tries >= kRetryLimit) break;
                ++res->refusals;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (refused(r)) {
                if (tries >= kRetryLimit) {
                    res->code = r;
                    res->error = cfg.camera + ": the writer refused frame " + std::to_string(idx) + " for 30 s";
                }
                break;  // given up, or stopped while waiting
            }
            if (res->frames.load() == 0) res->firstTime = t;
            res->lastTime = t;
            lastTime = t;
            if (key) {
                lastKeyTime = t;
                haveKey = true;
            }
        }
        if (r == -25) ++res->entryRefusals;
        if (r != 1 && r != -25) {
            res->code = r;
            res->error =
                cfg.camera + ": writing frame " + std::to_string(idx) + " failed: " + code_text(CodeFamily::Manager, r);
            break;
        }
        res->accepted.push_back(idx);
        if (smart) ++res->smartFrames;
        res->bytes.fetch_add(len);
        res->frames.fetch_add(1);
        if (cfg.maxBytesPerSecond > 0) {
            paceAt += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(len / cfg.maxBytesPerSecond));
            const auto now = Clock::now();
            if (paceAt > now)
                std::this_thread::sleep_until(paceAt);
            else if (now - paceAt > std::chrono::milliseconds(200))
                paceAt = now;  // a slow writer is no reason to send a burst afterwards
        }
    }
    res->sending.emplace_back(sendingSince, clock_seconds());
    ZUL_BOOL closed = cfg.live ? m->CloseWriteSession(h, 0) : m->CloseWriteSessionEx(h, 0);
    if (!closed && res->code == 1) {
        res->code = 0;
        res->error = "closing the write session of " + cfg.camera + " failed";
    }
    res->seconds = std::chrono::duration<double>(Clock::now() - t0).count();
}
