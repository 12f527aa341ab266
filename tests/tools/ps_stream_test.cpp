// The program-stream reading and camera-style packing of dravoctl, on streams built here byte
// by byte: frames cut across PES packets and several frames in one packet, interleaved audio
// and padding, MPEG-1 system syntax, and mutated input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ps_bits.h"
#include "ps_demux.h"
#include "ps_frames.h"
#include "ps_order.h"
#include "ps_pack.h"
#include "ps_source.h"
#include "ps_times.h"
#include "support/test_drive.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Bits written MSB first, for Exp-Golomb slice headers.
struct BitWriter {
    Bytes out;
    int bit = 0;
    void put(int b) {
        if (bit == 0) out.push_back(0);
        if (b) out.back() |= uint8_t(0x80 >> bit);
        bit = (bit + 1) % 8;
    }
    void ue(uint32_t v) {
        uint32_t x = v + 1;
        int n = 0;
        while ((x >> n) > 1) ++n;
        for (int i = 0; i < n; ++i) put(0);
        for (int i = n; i >= 0; --i) put((x >> i) & 1);
    }
};

// A NAL unit with a start code and filler that holds no zero byte.
Bytes nal(uint8_t header, const Bytes& head, size_t filler, bool fourByteCode = true) {
    Bytes b;
    if (fourByteCode) b.push_back(0);
    b.insert(b.end(), {0, 0, 1, header});
    b.insert(b.end(), head.begin(), head.end());
    for (size_t i = 0; i < filler; ++i) b.push_back(uint8_t(0x11 + i % 200));
    return b;
}

Bytes slice(uint8_t header, uint32_t firstMb, uint32_t sliceType, size_t filler, bool fourByteCode = true) {
    BitWriter w;
    w.ue(firstMb);
    w.ue(sliceType);
    w.put(1);  // the rest of the header, stopped with a one bit so the byte is not zero
    return nal(header, w.out, filler, fourByteCode);
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

struct Frame {
    Bytes data;
    bool key;
};

// Five H.264 access units: IDR with parameter sets, a P picture of two slices, a B picture
// after an SEI, a non-IDR I picture, a P picture with a three-byte start code.
std::vector<Frame> h264_frames(size_t scale) {
    return {
        {cat({nal(0x09, {0xF0}, 0), nal(0x67, {0x42}, 10), nal(0x68, {0xCE}, 4), slice(0x65, 0, 7, 900 * scale)}),
         true},
        {cat({slice(0x41, 0, 5, 300 * scale), slice(0x41, 5, 5, 250 * scale)}), false},
        {cat({nal(0x06, {0x05}, 12), slice(0x01, 0, 6, 120 * scale)}), false},
        {cat({slice(0x41, 0, 7, 800 * scale)}), true},
        {cat({slice(0x41, 0, 5, 60 * scale, false)}), false},
    };
}

void put16(Bytes& b, size_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void pack_header(Bytes& b, int stuffing) {
    b.insert(b.end(), {0, 0, 1, 0xBA, 0x44, 0, 0x04, 0, 0x04, 0x01, 0x01, 0x89, 0xC3, uint8_t(0xF8 | stuffing)});
    for (int i = 0; i < stuffing; ++i) b.push_back(0xFF);
}

void pes(Bytes& b, uint8_t id, const uint8_t* p, size_t n, const ps::PesStamp* st) {
    uint8_t ts[10];
    size_t hl = 0;
    if (st) {
        hl = st->hasDts ? 10 : 5;
        ps::write_ts(ts, st->hasDts ? 3 : 2, st->pts);
        if (st->hasDts) ps::write_ts(ts + 5, 1, st->dts);
    }
    b.insert(b.end(), {0, 0, 1, id});
    put16(b, 3 + hl + n);
    b.push_back(0x80);
    b.push_back(st ? (st->hasDts ? 0xC0 : 0x80) : 0x00);
    b.push_back(uint8_t(hl));
    b.insert(b.end(), ts, ts + hl);
    b.insert(b.end(), p, p + n);
}

void stream_map(Bytes& b, uint8_t videoType) {
    size_t at = b.size();
    b.insert(b.end(), {0, 0, 1, 0xBC});
    put16(b, 18);
    b.insert(b.end(), {0xA0, 0xFF, 0, 0, 0, 8, videoType, 0xE0, 0, 0, 0x03, 0xC0, 0, 0});
    uint32_t crc = ps::crc32_mpeg(b.data() + at, b.size() - at);
    b.insert(b.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
}

struct Expected {
    std::vector<Frame> frames;
    std::vector<ps::PesStamp> stamps;  // per frame: what the reader must attach
};

// Muxes frames into a program stream with video PES payloads of pesSize bytes: a packet gets
// the stamp of the first frame whose first byte it holds (PTS 90000 + 3600 k, DTS 7200 less
// on I-frames). Audio and padding packets sit between the video packets.
Bytes mux(const std::vector<Frame>& frames, size_t pesSize, Expected* exp, uint8_t videoType = ps::STREAM_TYPE_H264) {
    Bytes es;
    std::vector<size_t> starts;
    for (const Frame& f : frames) {
        starts.push_back(es.size());
        es.insert(es.end(), f.data.begin(), f.data.end());
    }
    exp->frames = frames;
    exp->stamps.assign(frames.size(), ps::PesStamp());
    Bytes b;
    pack_header(b, 3);
    b.insert(b.end(), {0, 0, 1, 0xBB, 0, 6, 0x80, 0, 1, 0x04, 0xE1, 0x7F});
    stream_map(b, videoType);
    size_t k = 0, packets = 0;
    for (size_t at = 0; at < es.size(); at += pesSize) {
        size_t n = std::min(pesSize, es.size() - at);
        if (packets % 2 == 0) pack_header(b, int(packets % 8));
        while (k < starts.size() && starts[k] < at) ++k;
        ps::PesStamp st;
        bool stamped = k < starts.size() && starts[k] < at + n;
        if (stamped) {
            st.hasPts = true;
            st.pts = 90000 + 3600 * k;
            st.hasDts = frames[k].key;
            st.dts = st.pts - 7200;
            exp->stamps[k] = st;
        }
        pes(b, 0xE0, &es[at], n, stamped ? &st : nullptr);
        const uint8_t audio[24] = {0xFF, 0xFD, 1, 2, 3};
        ps::PesStamp ast;
        ast.hasPts = true;
        ast.pts = 12345;
        pes(b, 0xC0, audio, sizeof audio, &ast);
        if (packets % 3 == 1) {
            b.insert(b.end(), {0, 0, 1, 0xBE, 0, 8});
            b.insert(b.end(), 8, 0xFF);
        }
        ++packets;
    }
    b.insert(b.end(), {0, 0, 1, 0xB9});
    return b;
}

std::vector<ps::AccessUnit> read_all(const Bytes& stream, size_t feed, ps::Codec codec = ps::Codec::Unknown,
                                     ps::DemuxStats* stats = nullptr) {
    std::vector<ps::AccessUnit> out;
    ps::AuSplitter split(codec, [&](ps::AccessUnit&& au) { out.push_back(std::move(au)); });
    ps::PsDemuxer demux([&](const uint8_t* p, size_t n, const ps::PesStamp* st) { split.feed(p, n, st); });
    for (size_t at = 0; at < stream.size(); at += feed) demux.feed(&stream[at], std::min(feed, stream.size() - at));
    demux.finish();
    split.finish();
    if (stats) *stats = demux.stats();
    return out;
}

void expect_frames(const std::vector<ps::AccessUnit>& got, const Expected& exp) {
    ASSERT_EQ(got.size(), exp.frames.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_TRUE(got[i].data == exp.frames[i].data);
        EXPECT_EQ(got[i].key, exp.frames[i].key);
        EXPECT_TRUE(got[i].picture);
        EXPECT_EQ(got[i].stamp.hasPts, exp.stamps[i].hasPts);
        EXPECT_EQ(got[i].stamp.pts, exp.stamps[i].pts);
        EXPECT_EQ(got[i].stamp.hasDts, exp.stamps[i].hasDts);
        if (exp.stamps[i].hasDts) EXPECT_EQ(got[i].stamp.dts, exp.stamps[i].dts);
    }
}

}  // namespace

// Frames cut across packets, several frames in one packet, any input piece size: the frames,
// their kinds and their stamps come back as muxed.
TEST(PsStream, H264FramesAndStampsThroughAnyPacketing) {
    for (size_t scale : {1, 40}) {
        for (size_t pesSize : {5, 17, 100, 2048, 65000}) {
            Expected exp;
            Bytes stream = mux(h264_frames(scale), pesSize, &exp);
            for (size_t feed : {size_t(1), size_t(3), size_t(1000), stream.size()}) {
                SCOPED_TRACE("scale " + std::to_string(scale) + " pes " + std::to_string(pesSize) + " feed " +
                             std::to_string(feed));
                ps::DemuxStats st;
                expect_frames(read_all(stream, feed, ps::Codec::Unknown, &st), exp);
                EXPECT_EQ(st.skippedBytes, 0u);
                EXPECT_EQ(st.streamMaps, 1u);
            }
        }
    }
}

TEST(PsStream, MpegVideoPictureTypesAndSequenceExtension) {
    const Bytes seq = {0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0xFF, 0xFF, 0xE0, 0x18};
    const Bytes ext = {0, 0, 1, 0xB5, 0x14, 0x8A, 0x00, 0x01, 0x00, 0x00};  // sequence extension
    const Bytes gop = {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40};
    auto picture = [](int type, size_t n) {
        Bytes p = {0, 0, 1, 0x00, 0x00, uint8_t(type << 3), 0xFF, 0xF8};
        Bytes s = {0, 0, 1, 0x01};
        p.insert(p.end(), s.begin(), s.end());
        for (size_t i = 0; i < n; ++i) p.push_back(uint8_t(0x21 + i % 100));
        return p;
    };
    std::vector<Frame> frames = {
        {cat({seq, ext, gop, picture(1, 3000)}), true},
        {picture(2, 900), false},
        {picture(3, 300), false},
        {cat({seq, ext, gop, picture(1, 2500)}), true},
        {cat({picture(3, 200), Bytes{0, 0, 1, 0xB7}}), false},  // the sequence end stays with its frame
    };
    Expected exp;
    Bytes stream = mux(frames, 700, &exp, ps::STREAM_TYPE_MPEG2_VIDEO);
    std::vector<ps::AccessUnit> got;
    ps::AuSplitter split(ps::Codec::Unknown, [&](ps::AccessUnit&& au) { got.push_back(std::move(au)); });
    ps::PsDemuxer demux([&](const uint8_t* p, size_t n, const ps::PesStamp* st) { split.feed(p, n, st); });
    demux.feed(stream.data(), stream.size());
    demux.finish();
    split.finish();
    expect_frames(got, exp);
    EXPECT_EQ(split.codec(), ps::Codec::MpegVideo);
    EXPECT_TRUE(split.saw_mpeg2());
    EXPECT_EQ(demux.video_stream_type(), ps::STREAM_TYPE_MPEG2_VIDEO);
}

TEST(PsStream, Mpeg1SystemSyntax) {
    std::vector<Frame> frames = h264_frames(1);
    Bytes es = cat({frames[0].data, frames[1].data});
    Bytes b = {0, 0, 1, 0xBA, 0x21, 0x00, 0x01, 0x00, 0x01, 0x80, 0x1B, 0x91};  // MPEG-1 pack header
    // Packet 1: stuffing, buffer size, PTS + DTS; packet 2: no time stamps.
    const size_t half = frames[0].data.size();
    Bytes h1 = {0xFF, 0xFF, 0x40, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ps::write_ts(&h1[4], 3, 183600);
    ps::write_ts(&h1[9], 1, 180000);
    b.insert(b.end(), {0, 0, 1, 0xE0});
    put16(b, h1.size() + half);
    b.insert(b.end(), h1.begin(), h1.end());
    b.insert(b.end(), es.begin(), es.begin() + std::ptrdiff_t(half));
    b.insert(b.end(), {0, 0, 1, 0xE0});
    put16(b, 1 + es.size() - half);
    b.push_back(0x0F);
    b.insert(b.end(), es.begin() + std::ptrdiff_t(half), es.end());
    ps::DemuxStats st;
    std::vector<ps::AccessUnit> got = read_all(b, 7, ps::Codec::H264, &st);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(st.mpeg1Packs, 1u);
    EXPECT_TRUE(got[0].data == frames[0].data);
    EXPECT_TRUE(got[0].stamp.hasPts && got[0].stamp.hasDts);
    EXPECT_EQ(got[0].stamp.pts, 183600u);
    EXPECT_EQ(got[0].stamp.dts, 180000u);
    EXPECT_TRUE(got[1].data == frames[1].data);
    EXPECT_FALSE(got[1].stamp.hasPts);
}

// Camera-style packing: one pack per frame with six stuffing bytes carrying the counter, a
// system header and a valid stream map before I-frames only, PES packets of at most 65000
// bytes; reading the packed stream gives the frames and stamps back.
TEST(PsStream, CameraPackingRoundTrip) {
    std::vector<Frame> frames = h264_frames(1);
    frames[1].data.resize(70000, 0x33);   // two PES packets
    frames[3].data.resize(200000, 0x44);  // four
    std::vector<ps::PesStamp> stamps(frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i == 2) continue;  // a frame without time stamps
        stamps[i].hasPts = true;
        stamps[i].pts = 900000 + 3600 * i;
        stamps[i].hasDts = frames[i].key;
        stamps[i].dts = stamps[i].pts - 3600;
    }
    ps::CameraPacker packer(ps::STREAM_TYPE_H264);
    Bytes out;
    std::vector<size_t> starts;
    for (size_t i = 0; i < frames.size(); ++i) {
        starts.push_back(out.size());
        packer.pack(frames[i].data.data(), frames[i].data.size(), frames[i].key, stamps[i], &out);
    }
    starts.push_back(out.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const uint8_t* f = &out[starts[i]];
        const size_t len = starts[i + 1] - starts[i];
        ASSERT_GE(len, 20u);
        EXPECT_EQ(Bytes(f, f + 4), (Bytes{0, 0, 1, 0xBA}));
        EXPECT_EQ(f[13] & 7, 6);
        EXPECT_EQ(f[18] | (f[19] << 8), int(i + 1));
        size_t pos = 20;
        if (frames[i].key) {
            ASSERT_EQ(f[pos + 3], 0xBB);
            pos += 6 + ((f[pos + 4] << 8) | f[pos + 5]);
            ASSERT_EQ(f[pos + 3], 0xBC);
            const size_t mapLen = 6 + ((f[pos + 4] << 8) | f[pos + 5]);
            EXPECT_EQ(ps::crc32_mpeg(f + pos, mapLen), 0u) << "stream map CRC";
            EXPECT_EQ(f[pos + 12], ps::STREAM_TYPE_H264);
            pos += mapLen;
        }
        size_t payload = 0, packets = 0;
        while (pos < len) {
            ASSERT_EQ(Bytes(f + pos, f + pos + 4), (Bytes{0, 0, 1, 0xE0}));
            const size_t pl = (f[pos + 4] << 8) | f[pos + 5];
            const size_t hl = f[pos + 8];
            EXPECT_EQ(hl, packets == 0 && stamps[i].hasPts ? (stamps[i].hasDts ? 10u : 5u) : 0u);
            EXPECT_LE(pl - 3 - hl, ps::PES_MAX_PAYLOAD);
            payload += pl - 3 - hl;
            pos += 6 + pl;
            ++packets;
        }
        EXPECT_EQ(pos, len);
        EXPECT_EQ(payload, frames[i].data.size());
    }
    std::vector<ps::AccessUnit> got = read_all(out, 4096, ps::Codec::H264);
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(got[i].data == frames[i].data) << i;
        EXPECT_EQ(got[i].key, frames[i].key) << i;
        EXPECT_EQ(got[i].stamp.hasPts, stamps[i].hasPts) << i;
        EXPECT_EQ(got[i].stamp.pts, stamps[i].pts) << i;
        EXPECT_EQ(got[i].stamp.hasDts, stamps[i].hasDts) << i;
    }
}

// Damaged input never makes the reader touch bytes it does not have, and what it hands out
// comes from the input.
TEST(PsStream, MutatedInputIsSurvived) {
    Expected exp;
    const Bytes clean = mux(h264_frames(3), 300, &exp);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 300; ++round) {
        Bytes b = clean;
        const int edits = 1 + int(rng() % 8);
        for (int e = 0; e < edits; ++e) {
            size_t at = rng() % b.size();
            switch (rng() % 4) {
                case 0: b[at] = uint8_t(rng()); break;
                case 1: b.resize(at + 1); break;
                case 2: b.insert(b.begin() + std::ptrdiff_t(at), {0, 0, 1, uint8_t(rng())}); break;
                default:
                    b[at] = 0xFF;
                    if (at + 1 < b.size()) b[at + 1] = 0xFF;
                    break;  // lengths
            }
            if (b.empty()) b.push_back(0);
        }
        size_t total = 0;
        // The display order and the frame times are worked out from damaged frames too.
        ps::PictureOrderReader orders;
        ps::FrameTimeline times;
        for (const ps::AccessUnit& au : read_all(b, 1 + rng() % 5000)) {
            EXPECT_FALSE(au.data.empty());
            total += au.data.size();
            times.add(au.stamp, orders.read(au));
        }
        EXPECT_LE(total, b.size());
        times.finish(orders.declared_frame_ticks());
        for (size_t i = 1; i < times.size(); ++i)
            if (times.at(i).stamp.hasPts && !times.at(i).fromStream)
                EXPECT_GE(times.at(i).clock, times.at(i - 1).clock) << "a derived stamp decodes in order";
    }
}

TEST(PsStream, FilesThatCannotBeRecorded) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    struct Case {
        const char* what;
        Bytes bytes;
        const char* error;
    };
    Expected exp;
    Bytes hevc = mux(h264_frames(1), 500, &exp, 0x24);
    Bytes audioOnly;
    pack_header(audioOnly, 0);
    const uint8_t a[40] = {0xFF, 0xFB};
    pes(audioOnly, 0xC0, a, sizeof a, nullptr);
    const Case cases[] = {
        {"not a program stream", Bytes(5000, 0x47), "not an MPEG program stream"},
        {"audio only", audioOnly, "holds no video stream"},
        {"HEVC by its stream map", hevc, "not handled"},
        {"empty", Bytes(), "not an MPEG program stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = drive.native_dir() + "/input.mpg";
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        if (!c.bytes.empty()) std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        std::fclose(f);
        ps::SourceInfo info;
        std::string err;
        EXPECT_FALSE(ps::read_ps_file(
            path, [](ps::AccessUnit&) { return true; }, &info, &err));
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
    ps::SourceInfo info;
    std::string err;
    EXPECT_FALSE(ps::read_ps_file(
        drive.native_dir() + "/missing.mpg", [](ps::AccessUnit&) { return true; }, &info, &err));
    EXPECT_NE(err.find("cannot open"), std::string::npos);
}
