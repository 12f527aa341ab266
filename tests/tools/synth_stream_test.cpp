// The synthetic camera streams of dravoctl and the check that judges played-back bytes against
// them: the demo's verdict is only as good as this check.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ps_frames.h"
#include "synth_stream.h"

namespace {

typedef std::vector<uint8_t> Bytes;

SynthParams params() {
    SynthParams p;
    p.seed = 7;
    p.mbps = 2;
    p.gop = 10;
    p.smartEvery = 4;
    return p;
}

Bytes frames(const SynthStream& s, const std::vector<uint32_t>& idx) {
    Bytes out, f;
    for (uint32_t i : idx) {
        s.frame(i, &f);
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t i = from; i < to; ++i) v.push_back(i);
    return v;
}

}  // namespace

TEST(SynthStream, FramesFollowFromSeedAndIndex) {
    const SynthStream s(params());
    Bytes a, b;
    s.frame(13, &a);
    s.frame(13, &b);
    EXPECT_EQ(a, b);
    uint32_t seed = 0, idx = 0;
    ASSERT_TRUE(SynthStream::read_tag(a.data(), a.size(), &seed, &idx));
    EXPECT_EQ(idx, 13u);
    EXPECT_EQ(seed, 7u);
    // The frame's payload holds no start code: the only ones are its own headers.
    Bytes key;
    s.frame(20, &key);
    ASSERT_TRUE(s.key(20));
    ASSERT_TRUE(SynthStream::read_tag(key.data(), key.size(), &seed, &idx));
    EXPECT_EQ(idx, 20u);
    size_t codes = 0;
    for (size_t i = 0; i + 3 < key.size(); ++i)
        if (key[i] == 0 && key[i + 1] == 0 && key[i + 2] == 1) ++codes;
    EXPECT_EQ(codes, 3u + (key.size() + 64999) / 65000) << "pack, system header, map, PES packets";
    // I-frames are about eight times the others.
    Bytes p;
    s.frame(21, &p);
    EXPECT_GT(key.size(), 5 * p.size());
    EXPECT_TRUE(s.smart(8));
    EXPECT_FALSE(s.smart(20));
}

TEST(SynthStream, VerifierVerdicts) {
    const SynthStream s(params());
    const std::vector<uint32_t> accepted = range(0, 60);
    Bytes f30;
    s.frame(30, &f30);
    struct Case {
        const char* what;
        Bytes played;
        bool ok;
        const char* problem;
        uint64_t overwritten;
        uint64_t partial;
    };
    Bytes flipped = frames(s, range(0, 60));
    flipped[flipped.size() / 2] ^= 0x01;
    std::vector<uint32_t> hole = range(0, 60);
    hole.erase(hole.begin() + 25);
    Bytes withPartial = frames(s, range(20, 30));
    withPartial.insert(withPartial.end(), f30.begin(), f30.begin() + std::ptrdiff_t(f30.size() / 3));
    Bytes rest = frames(s, range(30, 60));
    withPartial.insert(withPartial.end(), rest.begin(), rest.end());
    Bytes other = frames(SynthStream([] {
                             SynthParams p = params();
                             p.seed = 8;
                             return p;
                         }()),
                         range(0, 60));
    const Case cases[] = {
        {"everything", frames(s, range(0, 60)), true, "", 0, 0},
        {"loop overwrote the first 20", frames(s, range(20, 60)), true, "", 20, 0},
        {"a frame taken in part, then whole", withPartial, true, "", 20, 1},
        {"one bit flipped", flipped, false, "differs", 0, 0},
        {"a frame missing", frames(s, hole), false, "missing", 0, 0},
        {"the end missing", frames(s, range(0, 55)), false, "last 5 accepted", 0, 0},
        {"out of order", frames(s, {0, 1, 3, 2}), false, "", 0, 0},
        {"another camera", other, false, "another camera", 0, 0},
        {"nothing", Bytes(), false, "no complete frame", 0, 0},
        {"garbage", Bytes(500, 0x42), false, "unrecognised", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t piece : {size_t(7), size_t(4096), c.played.size() + 1}) {
            SynthVerifier v(s, accepted);
            for (size_t at = 0; at < c.played.size(); at += piece)
                v.feed(&c.played[at], std::min(piece, c.played.size() - at));
            v.finish();
            EXPECT_EQ(v.ok(), c.ok) << v.problem();
            EXPECT_NE(v.problem().find(c.problem), std::string::npos) << v.problem();
            if (c.ok) {
                EXPECT_EQ(v.overwritten_frames(), c.overwritten);
                EXPECT_EQ(v.partial_frames(), c.partial);
                EXPECT_EQ(v.frames(), 60 - c.overwritten);
            }
        }
    }
}

// Frames the writer refused are not expected back; a verifier given the accepted list only
// passes the stream without them.
TEST(SynthStream, VerifierFollowsTheAcceptedList) {
    const SynthStream s(params());
    std::vector<uint32_t> accepted = range(0, 40);
    accepted.erase(accepted.begin() + 12, accepted.begin() + 15);  // refused, dropped by a live camera
    SynthVerifier good(s, accepted);
    Bytes b = frames(s, accepted);
    good.feed(b.data(), b.size());
    good.finish();
    EXPECT_TRUE(good.ok()) << good.problem();
    SynthVerifier bad(s, accepted);
    Bytes all = frames(s, range(0, 40));
    bad.feed(all.data(), all.size());
    bad.finish();
    EXPECT_FALSE(bad.ok());
    EXPECT_NE(bad.problem().find("expected frame 15 next, found frame 12"), std::string::npos) << bad.problem();
}
