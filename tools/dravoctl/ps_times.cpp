#include "ps_times.h"

#include <algorithm>
#include <cstdlib>

#include "ps_bits.h"

namespace ps {

namespace {

constexpr int64_t kWrap = int64_t(1) << 33;
constexpr uint32_t kDefaultTicks = 3600;  // 25 frames a second

// The unwrapped value of a 33-bit stamp nearest to ref.
int64_t nearest(uint64_t v, int64_t ref) {
    const int64_t x = int64_t(v & TS_MASK);
    const int64_t d = ref - x + kWrap / 2;
    const int64_t wraps = d >= 0 ? d / kWrap : -((-d + kWrap - 1) / kWrap);  // floor(d / kWrap)
    return x + wraps * kWrap;
}

}  // namespace

void FrameTimeline::add(const PesStamp& stamp, const PictureOrder& order) {
    In in;
    in.stamp = stamp;
    in.order = order;
    frames_.push_back(in);
}

void FrameTimeline::unwrap() {
    bool first = true;
    int64_t prev = 0;
    for (In& f : frames_) {
        if (!f.stamp.hasPts) continue;
        const uint64_t raw = f.stamp.hasDts ? f.stamp.dts : f.stamp.pts;
        f.dts = first ? int64_t(raw & TS_MASK) : nearest(raw, prev);
        f.pts = nearest(f.stamp.pts, f.dts);
        prev = f.dts;
        first = false;
    }
}

void FrameTimeline::choose_ticks(uint32_t declaredTicks) {
    // The decoding step between stamped frames, per frame between them.
    std::vector<int64_t> steps;
    size_t last = SIZE_MAX;
    for (size_t i = 0; i < frames_.size(); ++i) {
        if (!frames_[i].stamp.hasPts) continue;
        if (last != SIZE_MAX && frames_[i].dts > frames_[last].dts) {
            const int64_t n = int64_t(i - last);
            steps.push_back((frames_[i].dts - frames_[last].dts + n / 2) / n);
        }
        last = i;
    }
    int64_t median = 0;
    if (!steps.empty()) {
        std::nth_element(steps.begin(), steps.begin() + std::ptrdiff_t(steps.size() / 2), steps.end());
        median = steps[steps.size() / 2];
    }
    // The declared rate is exact where the stamps agree with it; stamps that show another
    // rate win (cameras often declare a rate they do not send).
    if (declaredTicks && (median == 0 || std::llabs(median - int64_t(declaredTicks)) * 50 <= int64_t(declaredTicks)))
        ticks_ = declaredTicks;
    else if (median > 0 && median <= 900000)
        ticks_ = uint32_t(median);
    else
        ticks_ = kDefaultTicks;
}

void FrameTimeline::fill_clock(std::vector<bool>* clockExact) {
    const int64_t T = ticks_;
    const size_t n = frames_.size();
    clockExact->assign(n, true);
    size_t last = SIZE_MAX;
    for (size_t i = 0; i < n; ++i) {
        if (!frames_[i].stamp.hasPts) continue;
        out_[i].clock = frames_[i].dts;
        if (last == SIZE_MAX) {
            for (size_t k = 0; k < i; ++k) out_[k].clock = frames_[i].dts - int64_t(i - k) * T;
        } else if (i > last + 1) {
            const int64_t a = frames_[last].dts, b = frames_[i].dts, span = int64_t(i - last);
            // Unstamped frames between two stamped ones: one frame step each when that is
            // what the two stamps show, else spread evenly (and not exact); across a jump of
            // the clock they follow the stamp before it, one frame step each (not exact).
            const bool steady = std::llabs(a + span * T - b) <= T / 2;
            const bool jump = b - a - span * T > kClockJumpAheadTicks || b - a - span * T < -kClockJumpBackTicks;
            for (size_t k = last + 1; k < i; ++k) {
                out_[k].clock = steady || jump ? a + int64_t(k - last) * T : a + (b - a) * int64_t(k - last) / span;
                (*clockExact)[k] = steady;
            }
        }
        last = i;
    }
    if (last == SIZE_MAX) {
        for (size_t k = 0; k < n; ++k) out_[k].clock = int64_t(k) * T;
    } else {
        for (size_t k = last + 1; k < n; ++k) out_[k].clock = frames_[last].dts + int64_t(k - last) * T;
    }
}

void FrameTimeline::finish(uint32_t declaredTicks) {
    const size_t n = frames_.size();
    out_.assign(n, FrameTime());
    derived_ = unstamped_ = 0;
    unwrap();
    choose_ticks(declaredTicks);
    std::vector<bool> clockExact;
    fill_clock(&clockExact);
    const int64_t T = ticks_;

    // Display periods: a group of pictures (MPEG video) or an IDR period (H.264), each frame
    // ranked by its display order within its period.
    struct Period {
        size_t begin = 0, end = 0;
        int64_t pictures = 0;
        bool reliable = true;
        bool hasBase = false;
        int64_t base = 0;  // presentation time of the period's first picture in display order
    };
    std::vector<Period> periods;
    std::vector<int64_t> rank(n, -1);
    for (size_t i = 0; i < n; ++i) {
        if (periods.empty() || frames_[i].order.newPeriod) {
            if (!periods.empty()) periods.back().end = i;
            periods.push_back(Period());
            periods.back().begin = i;
        }
    }
    if (!periods.empty()) periods.back().end = n;
    std::vector<size_t> order;
    for (Period& p : periods) {
        order.clear();
        for (size_t i = p.begin; i < p.end; ++i) {
            const PictureOrder& o = frames_[i].order;
            if (o.kind == PictureOrder::NoPicture) continue;
            if (o.kind != PictureOrder::Known) p.reliable = false;
            order.push_back(i);
        }
        p.pictures = int64_t(order.size());
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return frames_[a].order.key < frames_[b].order.key; });
        for (size_t r = 0; r < order.size(); ++r) {
            if (r > 0 && frames_[order[r]].order.key == frames_[order[r - 1]].order.key) p.reliable = false;
            rank[order[r]] = int64_t(r);
        }
        // Every stamped picture of the period must sit one frame step per rank from the others.
        for (size_t i : order) {
            if (!frames_[i].stamp.hasPts) continue;
            const int64_t base = frames_[i].pts - rank[i] * T;
            if (!p.hasBase) {
                p.base = base;
                p.hasBase = true;
            } else if (std::llabs(base - p.base) > T / 2) {
                p.reliable = false;
            }
        }
    }
    // Periods without stamps take their place from a neighbour: periods follow each other in
    // display order, each lasting as many frame steps as it has pictures.
    auto spread = [&] {
        for (size_t k = 1; k < periods.size(); ++k) {
            Period &a = periods[k - 1], &b = periods[k];
            if (!b.hasBase && b.reliable && a.hasBase && a.reliable) {
                b.base = a.base + a.pictures * T;
                b.hasBase = true;
            }
        }
        for (size_t k = periods.size(); k-- > 1;) {
            Period &a = periods[k - 1], &b = periods[k];
            if (!a.hasBase && a.reliable && b.hasBase && b.reliable) {
                a.base = b.base - a.pictures * T;
                a.hasBase = true;
            }
        }
    };
    spread();
    bool anyBase = false;
    for (const Period& p : periods) anyBase = anyBase || p.hasBase;
    if (!anyBase && !periods.empty() && periods[0].reliable) {
        // A stream without a single stamp: the earliest presentation that no decoding time
        // of the first period passes.
        Period& p = periods[0];
        for (size_t i = p.begin; i < p.end; ++i)
            if (rank[i] >= 0 && (!p.hasBase || out_[i].clock - rank[i] * T > p.base)) {
                p.base = out_[i].clock - rank[i] * T;
                p.hasBase = true;
            }
        spread();
    }

    for (const Period& p : periods) {
        for (size_t i = p.begin; i < p.end; ++i) {
            FrameTime& t = out_[i];
            if (frames_[i].stamp.hasPts) {
                t.stamp = frames_[i].stamp;
                t.fromStream = true;
                continue;
            }
            if (rank[i] >= 0 && p.reliable && p.hasBase && clockExact[i]) {
                const int64_t pts = p.base + rank[i] * T;
                if (pts >= t.clock) {
                    t.stamp.hasPts = t.stamp.hasDts = true;
                    t.stamp.pts = uint64_t(pts) & TS_MASK;
                    t.stamp.dts = uint64_t(t.clock) & TS_MASK;
                    ++derived_;
                    continue;
                }
            }
            ++unstamped_;
        }
    }
}

}  // namespace ps
