// Frame times of dravoctl's importer: which frame a PES packet's stamps belong to, the display
// order read from MPEG-2 and H.264 headers, and the times worked out for unstamped frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ps_bits.h"
#include "ps_demux.h"
#include "ps_frames.h"
#include "ps_order.h"
#include "ps_times.h"

namespace {

typedef std::vector<uint8_t> Bytes;

struct Bits {
    Bytes out;
    int bit = 0;
    void put(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            if (bit == 0) out.push_back(0);
            if ((v >> i) & 1) out.back() |= uint8_t(0x80 >> bit);
            bit = (bit + 1) % 8;
        }
    }
    void ue(uint32_t v) {
        uint32_t x = v + 1;
        int n = 0;
        while ((x >> n) > 1) ++n;
        put(0, n);
        put(x, n + 1);
    }
    void se(int32_t v) { ue(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v)); }
    // rbsp stop bit and padding, then a byte with no zero so no start code can form.
    Bytes done() {
        put(1, 1);
        while (bit) put(0, 1);
        out.push_back(0x5A);
        return out;
    }
};

Bytes unit(std::initializer_list<uint8_t> code, const Bytes& body) {
    Bytes b(code);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// An H.264 NAL unit: emulation prevention keeps its payload free of start codes.
Bytes nal(uint8_t header, const Bytes& rbsp) {
    Bytes b = {0, 0, 0, 1, header};
    int zeros = 0;
    for (uint8_t c : rbsp) {
        if (zeros >= 2 && c <= 3) {
            b.push_back(3);
            zeros = 0;
        }
        b.push_back(c);
        zeros = c == 0 ? zeros + 1 : 0;
    }
    return b;
}

ps::AccessUnit au_of(ps::Codec codec, std::initializer_list<Bytes> parts) {
    ps::AccessUnit au;
    au.codec = codec;
    au.picture = true;
    for (const Bytes& p : parts) au.data.insert(au.data.end(), p.begin(), p.end());
    return au;
}

// MPEG video picture header with a temporal reference; filler holds no zero byte.
Bytes mpeg_picture(uint32_t tr, int type) {
    Bits b;
    b.put(tr, 10);
    b.put(uint32_t(type), 3);
    b.put(0xFFFF, 16);
    Bytes p = unit({0, 0, 1, 0x00}, b.done());
    Bytes s = {0, 0, 1, 0x01, 0x11, 0x22, 0x33};
    p.insert(p.end(), s.begin(), s.end());
    return p;
}

Bytes mpeg_sequence(uint32_t rateCode) {
    Bits b;
    b.put(320, 12);
    b.put(240, 12);
    b.put(1, 4);
    b.put(rateCode, 4);
    b.put(0x3FFFF, 18);
    b.put(1, 1);
    b.put(0x1F, 10);
    return unit({0, 0, 1, 0xB3}, b.done());
}

Bytes mpeg_picture_coding_ext(uint32_t structure, bool repeatFirstField) {
    Bits b;
    b.put(8, 4);
    b.put(0xFFFF, 16);
    b.put(0, 2);
    b.put(structure, 2);
    b.put(0, 6);
    b.put(repeatFirstField, 1);
    b.put(1, 1);
    return unit({0, 0, 1, 0xB5}, b.done());
}

const Bytes kGop = {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40};

}  // namespace

// A packet's stamps go to the first frame that starts in it, counted from the frame's first
// byte: a packet that begins inside a frame's start code stamps the next frame starting in it.
TEST(PsTimes, StampsGoToTheFirstFrameStartingInThePacket) {
    const Bytes a = Bytes(kGop.begin(), kGop.end());
    std::vector<Bytes> frames = {mpeg_picture(0, 1), mpeg_picture(1, 2), mpeg_picture(2, 2)};
    frames[0].insert(frames[0].begin(), a.begin(), a.end());
    frames[0].push_back(0);  // a stuffing zero before the next start code stays with its frame
    Bytes es;
    std::vector<size_t> starts;
    for (const Bytes& f : frames) {
        starts.push_back(es.size());
        es.insert(es.end(), f.begin(), f.end());
    }
    struct Case {
        int cut;          // where the second packet begins, from frame 1's start code
        int stampedFrame;  // the frame its stamp must reach (-1: none)
    };
    const Case cases[] = {{-1, 1}, {0, 1}, {1, 2}, {2, 2}, {3, 2}, {4, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE("cut " + std::to_string(c.cut));
        const size_t cut = size_t(int(starts[1]) + c.cut);
        std::vector<ps::AccessUnit> got;
        ps::AuSplitter split(ps::Codec::MpegVideo, [&](ps::AccessUnit&& au) { got.push_back(std::move(au)); });
        ps::PesStamp first, second;
        first.hasPts = second.hasPts = true;
        first.pts = 1000;
        second.pts = 2000;
        split.feed(es.data(), cut, &first);
        split.feed(es.data() + cut, es.size() - cut, &second);
        split.finish();
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].data, frames[0]);
        EXPECT_EQ(got[0].stamp.pts, 1000u);
        for (int i = 1; i < 3; ++i) {
            EXPECT_EQ(got[size_t(i)].stamp.hasPts, i == c.stampedFrame) << i;
            if (i == c.stampedFrame) EXPECT_EQ(got[size_t(i)].stamp.pts, 2000u);
        }
    }
}

TEST(PsTimes, MpegVideoOrderAndRate) {
    struct Case {
        const char* what;
        std::vector<Bytes> parts;
        ps::PictureOrder::Kind kind;
        int64_t key;
        bool newPeriod;
        uint32_t ticks;
    };
    const Case cases[] = {
        {"I-frame at 25 Hz", {mpeg_sequence(3), kGop, mpeg_picture(2, 1)}, ps::PictureOrder::Known, 2, true, 3600},
        {"B-frame at 29.97 Hz", {mpeg_sequence(4), mpeg_picture(1000, 3)}, ps::PictureOrder::Known, 1000, false,
         3003},
        {"field picture", {mpeg_picture(5, 2), mpeg_picture_coding_ext(1, false)}, ps::PictureOrder::Unknown, 0,
         false, 0},
        {"repeated field", {mpeg_picture(5, 2), mpeg_picture_coding_ext(3, true)}, ps::PictureOrder::Unknown, 0,
         false, 0},
        {"frame picture", {mpeg_picture(5, 2), mpeg_picture_coding_ext(3, false)}, ps::PictureOrder::Known, 5, false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ps::AccessUnit au;
        au.codec = ps::Codec::MpegVideo;
        au.picture = true;
        for (const Bytes& p : c.parts) au.data.insert(au.data.end(), p.begin(), p.end());
        ps::PictureOrderReader r;
        ps::PictureOrder o = r.read(au);
        EXPECT_EQ(o.kind, c.kind);
        if (c.kind == ps::PictureOrder::Known) EXPECT_EQ(o.key, c.key);
        EXPECT_EQ(o.newPeriod, c.newPeriod);
        EXPECT_EQ(r.declared_frame_ticks(), c.ticks);
    }
}

namespace {

// H.264 parameter sets: high profile with a scaling matrix (to be skipped), order count type
// 0 with four-bit lsb (so it wraps every 16) or type 2, and VUI timing of 25 frames a second.
Bytes h264_sps(uint32_t pocType) {
    Bits b;
    b.put(100, 8);
    b.put(0, 8);
    b.put(30, 8);
    b.ue(0);  // id
    b.ue(1);  // 4:2:0
    b.ue(0);
    b.ue(0);
    b.put(0, 1);
    b.put(1, 1);  // scaling matrices present
    for (int i = 0; i < 8; ++i) {
        b.put(i == 0 ? 1 : 0, 1);
        if (i == 0)
            for (int j = 0; j < 16; ++j) b.se(j == 0 ? 8 : 0);  // one list of sixteen deltas
    }
    b.ue(0);  // log2 max frame_num - 4
    b.ue(pocType);
    if (pocType == 0) b.ue(0);  // log2 max lsb - 4
    b.ue(4);
    b.put(0, 1);
    b.ue(19);
    b.ue(14);
    b.put(1, 1);  // frames only
    b.put(1, 1);
    b.put(0, 1);  // no cropping
    b.put(1, 1);  // VUI
    b.put(0, 4);  // no aspect, overscan, signal type, chroma location
    b.put(1, 1);  // timing
    b.put(1, 32);
    b.put(50, 32);
    b.put(1, 1);
    return nal(0x67, b.done());
}

Bytes h264_pps() {
    Bits b;
    b.ue(0);
    b.ue(0);
    b.put(1, 1);
    b.put(0, 1);
    return nal(0x68, b.done());
}

Bytes h264_slice(bool idr, bool reference, uint32_t frameNum, uint32_t lsb, uint32_t pocType) {
    Bits b;
    b.ue(0);
    b.ue(idr ? 7 : 5);
    b.ue(0);
    b.put(frameNum, 4);
    if (idr) b.ue(0);
    if (pocType == 0) b.put(lsb, 4);
    const uint8_t header = uint8_t((reference ? 0x60 : 0x00) | (idr ? 5 : 1));
    return nal(header, b.done());
}

}  // namespace

// Order counts across the lsb wrap and IDR resets (type 0), and decoding order (type 2).
TEST(PsTimes, H264PictureOrderCount) {
    struct Pic {
        bool idr, reference;
        uint32_t frameNum, lsb;
        int64_t key;
    };
    // Type 0, decoding order I P B P B ... with lsb = 2 x display index mod 16.
    const std::vector<Pic> type0 = {
        {true, true, 0, 0, 0},     {false, true, 1, 4, 4},   {false, false, 2, 2, 2},   {false, true, 2, 8, 8},
        {false, false, 3, 6, 6},   {false, true, 3, 12, 12}, {false, false, 4, 10, 10}, {false, true, 4, 0, 16},
        {false, false, 5, 14, 14}, {false, true, 5, 4, 20},  {false, false, 6, 2, 18},  {true, true, 0, 0, 0},
    };
    const std::vector<Pic> type2 = {
        {true, true, 0, 0, 0}, {false, true, 1, 0, 2}, {false, false, 2, 0, 3}, {false, true, 2, 0, 4},
        {false, true, 15, 0, 30}, {false, true, 0, 0, 32}, {true, true, 0, 0, 0},
    };
    for (uint32_t pocType : {0u, 2u}) {
        SCOPED_TRACE("order count type " + std::to_string(pocType));
        ps::PictureOrderReader r;
        const std::vector<Pic>& pics = pocType == 0 ? type0 : type2;
        for (size_t i = 0; i < pics.size(); ++i) {
            const Pic& p = pics[i];
            ps::AccessUnit au = p.idr ? au_of(ps::Codec::H264, {h264_sps(pocType), h264_pps(),
                                                                h264_slice(true, true, 0, 0, pocType)})
                                      : au_of(ps::Codec::H264, {h264_slice(false, p.reference, p.frameNum, p.lsb,
                                                                           pocType)});
            ps::PictureOrder o = r.read(au);
            EXPECT_EQ(o.kind, ps::PictureOrder::Known) << i;
            EXPECT_EQ(o.key, p.key) << i;
            EXPECT_EQ(o.newPeriod, p.idr) << i;
        }
        EXPECT_EQ(r.declared_frame_ticks(), 3600u);
    }
    ps::PictureOrderReader fresh;  // a slice before its parameter sets has no known order
    EXPECT_EQ(fresh.read(au_of(ps::Codec::H264, {h264_slice(false, true, 1, 4, 0)})).kind, ps::PictureOrder::Unknown);
}

namespace {

// A clip in decoding order: each frame's display index (within its period), the period
// starts, and its true times at 3600 ticks a frame (decoding 7200 ahead of presentation).
struct Clip {
    std::vector<int> display;  // display index within the period, per frame
    std::vector<bool> starts;  // the frame begins a period
    std::vector<int64_t> pts, dts;
};

// Groups of `gop` frames, decoding order I P B B P B B ... (B-frames shown before the P).
Clip make_clip(int groups, int gop, int64_t origin) {
    Clip c;
    int64_t frame = 0;
    for (int g = 0; g < groups; ++g) {
        std::vector<int> order = {0};
        for (int prev = 0, p = 3; prev < gop - 1; p += 3) {
            const int anchor = p < gop ? p : gop - 1;
            order.push_back(anchor);
            for (int b = prev + 1; b < anchor; ++b) order.push_back(b);
            prev = anchor;
        }
        for (size_t k = 0; k < order.size(); ++k) {
            c.display.push_back(order[k]);
            c.starts.push_back(k == 0);
            c.pts.push_back(origin + (frame - int64_t(k) + order[k]) * 3600 + 7200);
            c.dts.push_back(origin + frame * 3600);
            ++frame;
        }
    }
    return c;
}

ps::FrameTimeline run_timeline(const Clip& c, const std::vector<bool>& stamped, uint32_t declared,
                               int unknownAt = -1) {
    ps::FrameTimeline t;
    for (size_t i = 0; i < c.display.size(); ++i) {
        ps::PesStamp st;
        if (stamped[i]) {
            st.hasPts = st.hasDts = true;
            st.pts = uint64_t(c.pts[i]) & ps::TS_MASK;
            st.dts = uint64_t(c.dts[i]) & ps::TS_MASK;
        }
        ps::PictureOrder o;
        o.kind = int(i) == unknownAt ? ps::PictureOrder::Unknown : ps::PictureOrder::Known;
        o.key = 2 * c.display[i];
        o.newPeriod = c.starts[i];
        t.add(st, o);
    }
    t.finish(declared);
    return t;
}

}  // namespace

// Unstamped frames get their true times, wherever the stamps are; with the stamps wrapping past
// 33 bits; with whole groups unstamped; with no stamps the times at least decode in order.
TEST(PsTimes, UnstampedFramesGetTheirTrueTimes) {
    struct Case {
        const char* what;
        int64_t origin;
        int every;       // stamp every n-th frame (0: only the first frame)
        int from, to;    // frames [from, to) carry no stamps whatever every says
        uint32_t declared;
    };
    const int64_t nearWrap = (int64_t(1) << 33) - 30 * 3600;
    const Case cases[] = {
        {"sparse stamps", 90000, 7, -1, -1, 0},
        {"only the first frame", 90000, 0, -1, -1, 3600},
        {"across the 33-bit wrap", nearWrap, 5, -1, -1, 0},
        {"a whole group unstamped", 90000, 3, 25, 50, 0},
        {"the first group unstamped", 90000, 2, 0, 25, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Clip clip = make_clip(4, 25, c.origin);
        const size_t n = clip.display.size();
        std::vector<bool> stamped(n);
        for (size_t i = 0; i < n; ++i)
            stamped[i] = (c.every ? i % size_t(c.every) == 0 : i == 0) && !(int(i) >= c.from && int(i) < c.to);
        if (!c.every) stamped[0] = true;
        ps::FrameTimeline t = run_timeline(clip, stamped, c.declared);
        ASSERT_EQ(t.size(), n);
        EXPECT_EQ(t.frame_ticks(), 3600u);
        EXPECT_EQ(t.unstamped(), 0u);
        for (size_t i = 0; i < n; ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const ps::FrameTime& f = t.at(i);
            ASSERT_TRUE(f.stamp.hasPts);
            EXPECT_EQ(f.fromStream, bool(stamped[i]));
            EXPECT_EQ(f.stamp.pts, uint64_t(clip.pts[i]) & ps::TS_MASK);
            EXPECT_EQ(f.stamp.dts, uint64_t(clip.dts[i]) & ps::TS_MASK);
            EXPECT_EQ(f.clock - t.at(0).clock, int64_t(i) * 3600);
        }
    }

    Clip clip = make_clip(2, 25, 0);
    ps::FrameTimeline none = run_timeline(clip, std::vector<bool>(clip.display.size(), false), 0);
    for (size_t i = 0; i < none.size(); ++i) {
        const ps::FrameTime& f = none.at(i);
        ASSERT_TRUE(f.stamp.hasPts) << i;
        EXPECT_GE(f.stamp.pts, f.stamp.dts) << i;
        EXPECT_EQ(f.stamp.pts - none.at(0).stamp.pts, uint64_t(clip.pts[i] - clip.pts[0])) << i;
    }
}

// Where the order or the stamps do not add up, frames are left unstamped, never stamped with
// times the stream contradicts; the record clock still advances one step a frame.
TEST(PsTimes, DoubtfulFramesStayUnstamped) {
    Clip clip = make_clip(3, 25, 90000);
    const size_t n = clip.display.size();
    std::vector<bool> stamped(n);
    for (size_t i = 0; i < n; i += 4) stamped[i] = true;

    // A picture of unknown order in the second group: that group keeps only its own stamps.
    ps::FrameTimeline unknown = run_timeline(clip, stamped, 3600, 30);
    for (size_t i = 0; i < n; ++i) {
        const bool second = i >= 25 && i < 50;
        EXPECT_EQ(unknown.at(i).stamp.hasPts, !second || stamped[i]) << i;
        EXPECT_EQ(unknown.at(i).clock, clip.dts[i]) << i;
    }

    // A stamp in the third group one frame step off: its unstamped frames get nothing.
    Clip bent = clip;
    bent.pts[60] += 3600;
    ps::FrameTimeline t = run_timeline(bent, stamped, 3600);
    for (size_t i = 50; i < n; ++i) EXPECT_EQ(t.at(i).stamp.hasPts, bool(stamped[i])) << i;
    for (size_t i = 0; i < 50; ++i) EXPECT_EQ(t.at(i).stamp.pts, uint64_t(clip.pts[i])) << i;

    // Decoding stamps that leave no room for one step a frame: the frames between them are
    // left unstamped, their clock spread between the stamps.
    Clip gap = clip;
    for (size_t i = 8; i < n; ++i) {
        gap.dts[i] += 2000;
        gap.pts[i] += 2000;
    }
    ps::FrameTimeline g = run_timeline(gap, stamped, 3600);
    for (size_t i = 5; i < 8; ++i) {
        EXPECT_FALSE(g.at(i).stamp.hasPts) << i;
        EXPECT_GT(g.at(i).clock, g.at(i - 1).clock) << i;
    }
}
