// Time stamps for every frame of a clip whose PES packets stamp only some frames.
//
// A frame keeps the stamps its stream gave it. For the others the decoding time follows from
// the stamped frames around it, one frame step per frame in decoding order, and the
// presentation time from the frame's display position (PictureOrder) within its group of
// pictures or IDR period, anchored on the stamped frames of that group, or on the group
// before or after it when it has none (groups follow each other in display order). A derived
// stamp is given only where it agrees with every stamp the stream carries around it; a frame
// whose times cannot be worked out reliably stays unstamped rather than stamped wrongly.
//
// Times are kept unwrapped (the 33-bit stamps may wrap in a long clip).
#pragma once

#include <cstdint>
#include <vector>

#include "ps_demux.h"
#include "ps_order.h"

namespace ps {

// A decoding time that moves on by more than kClockJumpAheadTicks from one frame to the next, or
// back by more than kClockJumpBackTicks, is a jump of the stream's clock, not time that passed.
constexpr int64_t kClockJumpAheadTicks = 10 * 90000;
constexpr int64_t kClockJumpBackTicks = 90000;

struct FrameTime {
    PesStamp stamp;           // what the frame is stamped with; hasPts false: left unstamped
    bool fromStream = false;  // the stream's own stamps
    int64_t clock = 0;        // decoding time in 90 kHz ticks (unwrapped), for every frame
};

class FrameTimeline {
public:
    // Frames in decoding order: the stamps of its PES packet (hasPts false: none) and its
    // display order.
    void add(const PesStamp& stamp, const PictureOrder& order);
    // Works out every frame's times; declaredTicks: the frame step the stream declares, 0 if
    // none (used when the stamps do not show it).
    void finish(uint32_t declaredTicks);

    size_t size() const { return frames_.size(); }
    const FrameTime& at(size_t i) const { return out_[i]; }
    // 90 kHz ticks per frame in use.
    uint32_t frame_ticks() const { return ticks_; }
    uint64_t derived() const { return derived_; }
    uint64_t unstamped() const { return unstamped_; }

private:
    struct In {
        PesStamp stamp;
        PictureOrder order;
        int64_t pts = 0, dts = 0;  // unwrapped stamps
    };
    void unwrap();
    void choose_ticks(uint32_t declaredTicks);
    void fill_clock(std::vector<bool>* clockExact);

    std::vector<In> frames_;
    std::vector<FrameTime> out_;
    uint32_t ticks_ = 3600;
    uint64_t derived_ = 0, unstamped_ = 0;
};

}  // namespace ps
