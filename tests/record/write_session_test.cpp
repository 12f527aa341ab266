// Recording through the manager, judged on disk: the record file's regions and entries, the
// segment and file records in both index files, segment and file switches, the forced I-frame
// copy, the no-buffer gap, and the extended session's caller-supplied times.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diskprep/format_fixture.h"
#include "platform/fault.h"
#include "platform/zul.h"
#include "record/recording_fixture.h"
#include "support/ps_stream_gen.h"
#include "util/path_util.h"

using namespace rectest;
using psgen::PsStreamGen;

namespace {

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string camera_of(const FILE_IDX_RECORD& r) { return std::string(r.cameraId, strnlen(r.cameraId, sizeof(r.cameraId))); }

// A frame of n recognisable bytes that is not a program stream.
std::string raw_frame(uint32_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (uint32_t i = 0; i < n; ++i) s[i] = char((i * 131u + seed * 7919u) >> 3);
    return s;
}

struct Sent {
    std::string bytes;
    int type;
    uint32_t intell;
    int64_t t;
    uint64_t pts;
    uint32_t ptsOffset;
};

}  // namespace

// One file recorded with I-frames, P-frames and smart payloads: everything lands where the
// layout says, and both index files describe it once FlushData has returned.
TEST_F(RecordingTest, OneFileLaidOutOnDisk) {
    ASSERT_TRUE(Start());
    PsStreamGen gen(11);
    const std::string hdr = PsStreamGen::stream_header(100);
    const DRAVO_HANDLE h = mgr->OpenWriteSession("cam1", 1, U8(hdr), 100, 7);
    ASSERT_NE(h, 0u);
    const uint32_t file = CurrentFileNo(h);
    std::vector<Sent> sent;
    auto send = [&](std::string f, int type, uint32_t intell) {
        ASSERT_EQ(Write(h, f, type, 5, intell), 1);
        sent.push_back({f, type, intell, Now(), gen.last().pts, gen.last().ptsOffset});
    };
    send(gen.iframe(20000), DRAVO_IFRAME_DATA, 0);
    Advance(1);
    send(gen.pframe(3000), DRAVO_OTHER_FRAME_DATA, 0);
    send(gen.pframe(150000), DRAVO_OTHER_FRAME_DATA, 0x40);  // more than two source pieces
    Advance(1);
    send(gen.pframe(100), DRAVO_OTHER_FRAME_DATA, 0x40);
    send(gen.pframe(700), DRAVO_OTHER_FRAME_DATA, 0x41);  // only type 0x40 is kept
    Advance(1);
    send(gen.iframe(30000), DRAVO_IFRAME_DATA, 0);
    send(gen.pframe(5000), DRAVO_OTHER_FRAME_DATA, 0);
    uint32_t video = 0;
    for (auto& s : sent) video += uint32_t(s.bytes.size());

    ASSERT_EQ(mgr->FlushData(h), 1);
    for (bool backup : {false, true}) {
        SCOPED_TRACE(backup ? "Index01.bin" : "Index00.bin");
        const FILE_IDX_RECORD r = FileRecord(file, backup);
        EXPECT_EQ(camera_of(r), "cam1");
        EXPECT_EQ(+r.segRecNums, 1);
        EXPECT_EQ(+r.sessionType, 1);
        EXPECT_EQ(+r.dataSessionType, 1);
        EXPECT_EQ(+r.fileStartTime, uint32_t(T0));
        EXPECT_EQ(+r.fileEndTime, uint32_t(T0 + 3));
        EXPECT_EQ(+r.fileStatus, FILE_STATUS_NORMAL);
        EXPECT_EQ(+r.fileInitMark, FILE_INIT_MARK);
        EXPECT_EQ(+r.intellCount, 2);
        const SEGMENT_IDX_RECORD s = Segments(file, 1, backup)[0];
        EXPECT_EQ(+s.recType, 5);
        EXPECT_EQ(+s.intellType, 0);
        EXPECT_EQ(+s.segStatus, SEG_STATUS_NORMAL);
        EXPECT_EQ(+s.segStartTime, T0);
        EXPECT_EQ(+s.segEndTime, T0 + 3);
        EXPECT_EQ(+s.firstIFrameTime, T0);
        EXPECT_EQ(+s.lastIFrameTime, uint32_t(T0 + 3));
        EXPECT_EQ(+s.dataStartPos, 100u);
        EXPECT_EQ(+s.dataEndPos, 100u + video - 1);
        EXPECT_EQ(+s.iframeStartPos, REC_IFRAME_TABLE_START);
        EXPECT_EQ(+s.iframeEndPos, REC_IFRAME_TABLE_START + 64 - 1);
        EXPECT_EQ(+s.srcStartPos, SRC_REGION_EMPTY_POS);
        EXPECT_EQ(+s.srcEndPos, SRC_REGION_EMPTY_POS);
    }
    ASSERT_EQ(mgr->CloseWriteSession(h, 0), 1);
    Stop();

    EXPECT_TRUE(FileBytes(file, 0, 100) == hdr);
    uint32_t offset = 100;
    std::vector<uint32_t> iframeOffsets;
    for (auto& s : sent) {
        EXPECT_TRUE(FileBytes(file, offset, uint32_t(s.bytes.size())) == s.bytes) << "frame at " << offset;
        if (s.type == DRAVO_IFRAME_DATA) iframeOffsets.push_back(offset);
        offset += uint32_t(s.bytes.size());
    }
    const std::vector<IFRAME_MSG_BODY> ifr = IFrames(file, 2);
    const int64_t ifrTimes[2] = {T0, T0 + 3};
    const uint32_t ifrLens[2] = {uint32_t(sent[0].bytes.size()), uint32_t(sent[5].bytes.size())};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(+ifr[i].Iframe_abstime, ifrTimes[i]);
        EXPECT_EQ(+ifr[i].reserved0, 0u);
        EXPECT_EQ(+ifr[i].Iframe_offset, iframeOffsets[i]);
        EXPECT_EQ(+ifr[i].Iframe_length, ifrLens[i]);
        EXPECT_EQ(+ifr[i].picLength, 0u);
        EXPECT_EQ(+ifr[i].kind, IFRAME_KIND_NORMAL);
    }
    // Smart payloads: natural order, each directly below the previous one.
    const std::vector<INTELL_MSG_BODY> in = Intells(file, 2);
    const Sent* smart[2] = {&sent[2], &sent[3]};
    uint32_t top = REC_SOURCE_REGION_TOP;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(+in[i].time, smart[i]->t);
        EXPECT_EQ(+in[i].length, uint32_t(smart[i]->bytes.size()));
        EXPECT_EQ(+in[i].offset, top - uint32_t(smart[i]->bytes.size()));
        EXPECT_EQ(+in[i].type, 0x40);
        EXPECT_EQ(+in[i].reserved, 0);
        top = in[i].offset;
        EXPECT_TRUE(FileBytes(file, in[i].offset, in[i].length) == smart[i]->bytes) << "payload " << i;
    }

    // A demuxer that no one here wrote reads the video region back frame by frame.
    const std::string region = FileBytes(file, 100, video);
    TestDrive scratch;
    ASSERT_TRUE(scratch.ok());
    ASSERT_TRUE(write_whole_file(scratch.path("video.mpg"), region));
    std::vector<std::string> packets;
    if (!ffprobe_packets(scratch.native_dir() + "/video.mpg", &packets)) {
        std::printf("ffprobe not available: the video region was not judged by a demuxer\n");
        return;
    }
    ASSERT_EQ(packets.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        const std::string want = std::to_string(sent[i].pts) + ",";
        EXPECT_EQ(packets[i].compare(0, want.size(), want), 0) << packets[i];
        EXPECT_EQ(packets[i].find(",K") != std::string::npos, sent[i].type == DRAVO_IFRAME_DATA) << packets[i];
    }
}

// Record-type changes seen on P-frames wait for the next I-frame; that I-frame opens the new
// segment. A forced I-frame opening a segment is preceded by a copy of the cached I-frame that
// carries the stuffing word and PTS of the frame written just before.
TEST_F(RecordingTest, SegmentsOpenAtIFramesWithForcedCopy) {
    ASSERT_TRUE(Start());
    PsStreamGen gen(5);
    const std::string hdr = PsStreamGen::stream_header(64);
    const DRAVO_HANDLE h = mgr->OpenWriteSession("cam2", 1, U8(hdr), 64, 0);
    ASSERT_NE(h, 0u);
    const uint32_t file = CurrentFileNo(h);

    const std::string i1 = gen.iframe(8000);
    const uint32_t i1PtsOffset = gen.last().ptsOffset;
    ASSERT_EQ(mgr->WriteMediaData(h, U8(i1), uint32_t(i1.size()), DRAVO_IFRAME_DATA, 1), 1);
    const std::string p1 = gen.pframe(1000);
    ASSERT_EQ(mgr->WriteMediaData(h, U8(p1), uint32_t(p1.size()), DRAVO_OTHER_FRAME_DATA, 1), 1);
    Advance(2);
    const std::string p2 = gen.pframe(1200);  // record type 2 from here: stays in segment 0
    const uint64_t p2Pts = gen.last().pts;
    const uint16_t p2Stuffing = gen.last().stuffing;
    ASSERT_EQ(Write(h, p2, DRAVO_OTHER_FRAME_DATA, 2), 1);
    Advance(2);
    const std::string f = gen.iframe(9000);  // forced, type 2: opens segment 1
    ASSERT_EQ(Write(h, f, DRAVO_FORCE_IFRAME_DATA, 2), 1);
    const std::string p3 = gen.pframe(500);
    ASSERT_EQ(Write(h, p3, DRAVO_OTHER_FRAME_DATA, 2), 1);
    ASSERT_EQ(mgr->FlushData(h), 1);

    const uint32_t copyAt = 64 + uint32_t(i1.size() + p1.size() + p2.size());
    const uint32_t forcedAt = copyAt + uint32_t(i1.size());
    const FILE_IDX_RECORD r = FileRecord(file);
    EXPECT_EQ(+r.segRecNums, 2);
    const std::vector<SEGMENT_IDX_RECORD> seg = Segments(file, 2);
    EXPECT_EQ(+seg[0].recType, 1);
    EXPECT_EQ(+seg[0].segStartTime, T0);
    EXPECT_EQ(+seg[0].segEndTime, T0 + 4);
    EXPECT_EQ(+seg[0].dataEndPos, copyAt - 1);
    EXPECT_EQ(+seg[0].iframeEndPos, REC_IFRAME_TABLE_START + 32 - 1);
    EXPECT_EQ(+seg[1].recType, 2);
    EXPECT_EQ(+seg[1].segStartTime, T0 + 4);
    EXPECT_EQ(+seg[1].dataStartPos, copyAt);
    EXPECT_EQ(+seg[1].dataEndPos, forcedAt + uint32_t(f.size() + p3.size()) - 1);
    EXPECT_EQ(+seg[1].iframeStartPos, REC_IFRAME_TABLE_START + 32);
    EXPECT_EQ(+seg[1].iframeEndPos, REC_IFRAME_TABLE_START + 96 - 1);
    EXPECT_EQ(+seg[1].firstIFrameTime, T0 + 4);

    // The finished segment of the live file can be excluded; the one being written never is.
    std::string path;
    std::shared_ptr<CWriteSession> s = Session(h);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->DelSessionRecordInfo(0, T0 + 1000, &path), 1);
    EXPECT_EQ(FileNoOf(path), file);
    ASSERT_EQ(mgr->FlushData(h), 1);
    EXPECT_EQ(+Segments(file, 2)[0].segStatus, SEG_STATUS_EXCLUDED);
    EXPECT_EQ(+Segments(file, 2)[1].segStatus, SEG_STATUS_NORMAL);
    EXPECT_EQ(s->DelSessionRecordInfo(0, T0 + 1000, &path), 0);

    ASSERT_EQ(mgr->CloseWriteSession(h, 0), 1);
    Stop();
    const std::vector<IFRAME_MSG_BODY> ifr = IFrames(file, 3);
    EXPECT_EQ(+ifr[0].kind, IFRAME_KIND_NORMAL);
    EXPECT_EQ(+ifr[1].kind, IFRAME_KIND_COPY);
    EXPECT_EQ(+ifr[1].Iframe_offset, copyAt);
    EXPECT_EQ(+ifr[1].Iframe_length, uint32_t(i1.size()));
    EXPECT_EQ(+ifr[2].kind, IFRAME_KIND_FORCED);
    EXPECT_EQ(+ifr[2].Iframe_offset, forcedAt);
    const std::string copy = FileBytes(file, copyAt, uint32_t(i1.size()));
    EXPECT_EQ(PsStreamGen::read_pts(copy, i1PtsOffset), p2Pts);
    EXPECT_EQ(PsStreamGen::read_stuffing(copy), p2Stuffing);
    // Apart from the stuffing word and the PTS (marker bits kept) the copy is the cached frame.
    std::string want = i1;
    want[18] = copy[18];
    want[19] = copy[19];
    for (uint32_t i = 0; i < 5; ++i) want[i1PtsOffset + i] = copy[i1PtsOffset + i];
    EXPECT_TRUE(copy == want);
    for (uint32_t i : {0u, 2u, 4u}) EXPECT_EQ(uint8_t(copy[i1PtsOffset + i]) & 1, 1) << "marker bit " << i;
    EXPECT_TRUE(FileBytes(file, forcedAt, uint32_t(f.size())) == f);
}

// A frame that no longer fits leaves the file in the middle of P-frames; near-full alone waits
// for the next I-frame, and a forced I-frame opening the new file is preceded by the copy.
TEST_F(RecordingTest, NearFullWaitsForIFrameAndSpaceLimitSwitchesAtOnce) {
    Options o;
    o.bufLevelKb = 512;
    ASSERT_TRUE(Start(o));
    PsStreamGen gen(9);
    const std::string hdr = PsStreamGen::stream_header(64);
    const DRAVO_HANDLE h = mgr->OpenWriteSession("cam3", 1, U8(hdr), 64, 0);
    ASSERT_NE(h, 0u);
    const uint32_t fileA = CurrentFileNo(h);
    const std::string i1 = gen.iframe(40000);
    const uint32_t i1PtsOffset = gen.last().ptsOffset;
    ASSERT_EQ(WriteRetry(h, i1, DRAVO_IFRAME_DATA, 1), 1);
    uint64_t frontier = 64 + i1.size();
    // P-frames of about 1 MiB until the near-full margin is crossed, then two more.
    int after = -1;
    std::string lastP;
    uint64_t lastPts = 0;
    uint16_t lastStuffing = 0;
    while (after < 2) {
        lastP = gen.pframe(1 << 20);
        lastPts = gen.last().pts;
        lastStuffing = gen.last().stuffing;
        const bool crosses = frontier + lastP.size() + REC_NEAR_FULL_MARGIN > REC_SOURCE_REGION_TOP;
        ASSERT_EQ(WriteRetry(h, lastP, DRAVO_OTHER_FRAME_DATA, 1), 1);
        frontier += lastP.size();
        if (after >= 0 || crosses) ++after;
        ASSERT_EQ(CurrentFileNo(h), fileA) << "P-frames stay in the near-full file";
    }
    Advance(1);
    WaitForPools();
    const std::string forced = gen.iframe(30000);
    ASSERT_EQ(WriteRetry(h, forced, DRAVO_FORCE_IFRAME_DATA, 1), 1);
    const uint32_t fileB = CurrentFileNo(h);
    ASSERT_NE(fileB, fileA);
    // The new file fills with P-frames until one does not fit; it goes to the next file.
    uint64_t frontierB = 64 + i1.size() + forced.size();
    std::string overflow;
    for (int n = 0; n < 400; ++n) {
        const std::string p = gen.pframe(1 << 20);
        const bool fits = frontierB + p.size() + REC_REGION_GUARD <= REC_SOURCE_REGION_TOP;
        if (!fits) WaitForPools();
        ASSERT_EQ(WriteRetry(h, p, DRAVO_OTHER_FRAME_DATA, 1), 1);
        if (!fits) {
            overflow = p;
            break;
        }
        frontierB += p.size();
        ASSERT_EQ(CurrentFileNo(h), fileB);
    }
    ASSERT_FALSE(overflow.empty());
    const uint32_t fileC = CurrentFileNo(h);
    ASSERT_NE(fileC, fileB);
    ASSERT_NE(fileC, fileA);
    ASSERT_EQ(mgr->CloseWriteSession(h, 0), 1);
    Stop();

    const FILE_IDX_RECORD a = FileRecord(fileA);
    EXPECT_EQ(+Segments(fileA, 1)[0].dataEndPos, uint32_t(frontier - 1));
    EXPECT_EQ(+a.fileEndTime, uint32_t(T0));
    EXPECT_TRUE(FileBytes(fileA, frontier - lastP.size(), uint32_t(lastP.size())) == lastP);

    EXPECT_TRUE(FileBytes(fileB, 0, 64) == hdr);
    const std::vector<IFRAME_MSG_BODY> ifr = IFrames(fileB, 2);
    EXPECT_EQ(+ifr[0].kind, IFRAME_KIND_COPY);
    EXPECT_EQ(+ifr[0].Iframe_offset, 64u);
    EXPECT_EQ(+ifr[1].kind, IFRAME_KIND_FORCED);
    EXPECT_EQ(+ifr[1].Iframe_offset, 64u + uint32_t(i1.size()));
    const std::string copy = FileBytes(fileB, 64, uint32_t(i1.size()));
    EXPECT_EQ(PsStreamGen::read_pts(copy, i1PtsOffset), lastPts);
    EXPECT_EQ(PsStreamGen::read_stuffing(copy), lastStuffing);
    const FILE_IDX_RECORD b = FileRecord(fileB);
    // One second after the last write: the new file continues the old one's time line.
    EXPECT_EQ(+b.fileStartTime, uint32_t(T0));
    EXPECT_EQ(+Segments(fileB, 1)[0].dataEndPos, uint32_t(frontierB - 1));

    EXPECT_TRUE(FileBytes(fileC, 0, 64) == hdr);
    EXPECT_TRUE(FileBytes(fileC, 64, uint32_t(overflow.size())) == overflow);
    EXPECT_EQ(+Segments(fileC, 1)[0].dataStartPos, 64u);
    EXPECT_EQ(+Segments(fileC, 1)[0].dataEndPos, 64u + uint32_t(overflow.size()) - 1);
}

// Smart payloads grow the source region down towards the video data. When the two frontiers
// meet the file switches before they share a sector, so neither region's zero-padded sector
// writes can wipe the other's bytes.
TEST_F(RecordingTest, VideoAndSourceRegionsNeverShareASector) {
    ASSERT_TRUE(Start());
    const std::string hdr = PsStreamGen::stream_header(40);
    const DRAVO_HANDLE h = mgr->OpenWriteSession("smartfill", 1, U8(hdr), 40, 0);
    ASSERT_NE(h, 0u);
    const uint32_t first = CurrentFileNo(h);
    ASSERT_EQ(WriteRetry(h, raw_frame(1000, 1), DRAVO_IFRAME_DATA, 1), 1);
    // Each smart frame of L bytes moves the video frontier up by L and the source frontier down
    // by L. Pick L (about 100 KB, a size the source pool takes in stride) so that, filled to the
    // last byte, the frontiers would end a few bytes apart inside one sector.
    const uint64_t v0 = 40 + 1000, gap0 = REC_SOURCE_REGION_TOP - v0;
    uint32_t frameLen = 0;
    for (uint64_t k = 1300; k < 2600 && !frameLen; ++k) {
        const uint64_t len = (gap0 - 1) / (2 * k), rest = gap0 - 2 * k * len;
        if (rest < 2 * len && (v0 + k * len) % 4096 + rest < 4096) frameLen = uint32_t(len);
    }
    ASSERT_NE(frameLen, 0u);
    std::vector<std::string> frames;
    for (uint32_t n = 0; n < 3000 && CurrentFileNo(h) == first; ++n) {
        frames.push_back(raw_frame(frameLen, n + 2));
        WaitForPools();
        ASSERT_EQ(WriteRetry(h, frames.back(), DRAVO_OTHER_FRAME_DATA, 1, 0x40), 1) << n;
    }
    ASSERT_NE(CurrentFileNo(h), first) << "the file never filled";
    frames.pop_back();  // that one opened the next file
    ASSERT_EQ(mgr->CloseWriteSession(h, 0), 1);
    Stop();

    const FILE_IDX_RECORD rec = FileRecord(first);
    ASSERT_EQ(+rec.intellCount, frames.size());
    const SEGMENT_IDX_RECORD seg = Segments(first, 1)[0];
    const std::vector<INTELL_MSG_BODY> items = Intells(first, rec.intellCount);
    const INTELL_MSG_BODY& lowest = items.back();
    EXPECT_LT(seg.dataEndPos / 4096, lowest.offset / 4096) << "video end and source bottom share a sector";
    // The bytes at the meeting point survived: the last video frame and the last payload.
    const std::string& last = frames.back();
    EXPECT_TRUE(FileBytes(first, seg.dataEndPos + 1 - last.size(), uint32_t(last.size())) == last);
    EXPECT_TRUE(FileBytes(first, lowest.offset, lowest.length) == last);
}

// The smart-data table and the I-frame table each end a file when full; the new file starts at
// the old end time after a gap of three seconds and at its own time after six.
TEST_F(RecordingTest, TableLimitsAndTimeContinuity) {
    ASSERT_TRUE(Start());
    struct Case {
        const char* camera;
        bool smartTable;  // else the I-frame table
        int gap;
        bool continues;
    };
    const Case cases[] = {{"smart3", true, 3, true}, {"iframe6", false, 6, false}};
    const std::string hdr = PsStreamGen::stream_header(40);
    const std::string tiny = raw_frame(8, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.camera);
        const DRAVO_HANDLE h = mgr->OpenWriteSession(c.camera, 1, U8(hdr), 40, 0);
        ASSERT_NE(h, 0u);
        const uint32_t first = CurrentFileNo(h);
        ASSERT_EQ(WriteRetry(h, tiny, DRAVO_IFRAME_DATA, 1), 1);
        const uint32_t entries = c.smartTable ? REC_MAX_INTELL_ENTRIES : REC_MAX_IFRAME_ENTRIES - 1;
        for (uint32_t i = 0; i < entries; ++i) {
            const int r = c.smartTable ? WriteRetry(h, tiny, DRAVO_OTHER_FRAME_DATA, 1, 0x40)
                                       : WriteRetry(h, tiny, DRAVO_IFRAME_DATA, 1);
            ASSERT_EQ(r, 1) << "entry " << i;
        }
        ASSERT_EQ(CurrentFileNo(h), first);
        const int64_t lastWrite = Now();
        Advance(c.gap);
        WaitForPools();
        ASSERT_EQ(WriteRetry(h, tiny, c.smartTable ? DRAVO_OTHER_FRAME_DATA : DRAVO_IFRAME_DATA, 1), 1);
        const uint32_t next = CurrentFileNo(h);
        ASSERT_NE(next, first);
        ASSERT_EQ(mgr->FlushData(h), 1);
        const FILE_IDX_RECORD old = FileRecord(first);
        EXPECT_EQ(+old.fileEndTime, uint32_t(lastWrite));
        if (c.smartTable) EXPECT_EQ(+old.intellCount, REC_MAX_INTELL_ENTRIES);
        const FILE_IDX_RECORD nr = FileRecord(next);
        EXPECT_EQ(+nr.fileStartTime, uint32_t(c.continues ? lastWrite : Now()));
        EXPECT_EQ(+Segments(next, 1)[0].segStartTime, c.continues ? lastWrite : Now());
        EXPECT_EQ(+nr.intellCount, 0);
        ASSERT_EQ(mgr->CloseWriteSession(h, 0), 1);
    }
}

// The 256th segment of a file is never written into: the frame that opens it moves on to a new
// file, whose first segment takes the frame's record type, and the old file's table ends with
// its 255th segment (no empty record that a query would list).
TEST_F(RecordingTest, SegmentLimitMovesToNewFile) {
    ASSERT_TRUE(Start());
    const std::string hdr = PsStreamGen::stream_header(40);
    const DRAVO_HANDLE h = mgr->OpenWriteSession("cam4", 1, U8(hdr), 40, 0);
    ASSERT_NE(h, 0u);
    const uint32_t first = CurrentFileNo(h);
    const std::string f = raw_frame(200, 3);
    // Types 1, 2, 2, 1, 1, 2, 2, ...: every second I-frame opens a segment.
    uint16_t type = 1;
    int i = 0;
    for (; i < 1000 && CurrentFileNo(h) == first; ++i) {
        type = uint16_t(((i + 1) / 2) % 2 + 1);
        WaitForPools();
        ASSERT_EQ(WriteRetry(h, f, DRAVO_IFRAME_DATA, type), 1) << i;
    }
    const uint32_t second = CurrentFileNo(h);
    ASSERT_NE(second, first);
    ASSERT_EQ(mgr->FlushData(h), 1);
    const FILE_IDX_RECORD old = FileRecord(first);
    EXPECT_EQ(+old.segRecNums, 255);
    const std::vector<SEGMENT_IDX_RECORD> segs = Segments(first, 255);
    EXPECT_EQ(segs[254].dataEndPos - segs[254].dataStartPos + 1, 2u * 200) << "the last segment holds its two frames";
    EXPECT_GT(segs[254].iframeEndPos, segs[254].iframeStartPos);
    EXPECT_EQ(+old.fileEndTime, uint32_t(segs[254].segEndTime));
    const FILE_IDX_RECORD nr = FileRecord(second);
    EXPECT_EQ(+nr.segRecNums, 1);
    EXPECT_EQ(+Segments(second, 1)[0].recType, type);
    EXPECT_EQ(+Segments(second, 1)[0].dataEndPos, 40u + 200 - 1);
    ASSERT_EQ(mgr->CloseWriteSession(h, 0), 1);
    Stop();
    // The entry of the frame that moved names it in the new file.
    const IFRAME_MSG_BODY e = IFrames(second, 1)[0];
    EXPECT_EQ(+e.Iframe_offset, 40u);
    EXPECT_EQ(+e.Iframe_length, 200u);
    EXPECT_TRUE(FileBytes(second, 40, 200) == f);
}

// A frame whose buffers cannot all be had is refused whole (result 0, nothing staged: neither its
// bytes nor its I-frame entry), and the camera's retry stores it whole; nothing of the refused
// attempt is ever played back.
TEST_F(RecordingTest, FrameIsStoredWholeOrRefused) {
    Options o;
    o.maxRecordTasks = 1;  // three video buffers in the writer
    o.bufLevelKb = 128;
    ASSERT_TRUE(Start(o));
    const std::string hdr = PsStreamGen::stream_header(100);
    const DRAVO_HANDLE h = mgr->OpenWriteSession("cam5", 1, U8(hdr), 100, 0);
    ASSERT_NE(h, 0u);
    const uint32_t file = CurrentFileNo(h);
    CWriteWrap& w = Wm().Writer();
    w.HoldIssuing(true);  // queued buffers stay in use
    const std::string f1 = raw_frame(1000, 1), f2 = raw_frame(300, 2), big = raw_frame(128 * 1024, 3);
    ASSERT_EQ(Write(h, f1, DRAVO_IFRAME_DATA, 1), 1);
    ASSERT_EQ(Write(h, f2, DRAVO_OTHER_FRAME_DATA, 2), 1);  // type change pending

    // Another file of the writer holds the second of the three buffers.
    const uint32_t hogFile = file == 7 ? 6 : 7;
    const std::string hogPath = record_file_path(Package(), hogFile);
    const uint32_t frontier[4] = {40, REC_SOURCE_REGION_TOP, REC_IFRAME_TABLE_START, REC_INTELL_TABLE_START};
    uint8_t hogHeader[REC_STREAM_HEADER_MAX] = {};
    const uint8_t* tails[4] = {hogHeader, hogHeader, hogHeader, hogHeader};
    const uint32_t tailLen[4] = {40, 0, 0, 0};
    WRITE_CONTEXT* hog = w.WriteOpen(hogPath.c_str(), frontier, tails, tailLen, int(get_sector_size(hogPath)),
                                     ZUL_AIO_INVALID_FILE, true, "hog");
    ASSERT_NE(hog, nullptr);

    Advance(1);
    const int64_t tRefused = Now();
    const uint32_t videoBefore = Session(h)->DataPos(VIDEO_DATA);
    const uint32_t tableBefore = Session(h)->DataPos(IFRAME_INFO);
    // The segment switch queues the staged buffer; the frame then needs two buffers (its bytes
    // after the carried partial sector) and only one is left.
    EXPECT_EQ(Write(h, big, DRAVO_IFRAME_DATA, 2), 0);
    EXPECT_EQ(Session(h)->DataPos(VIDEO_DATA), videoBefore) << "no byte of the frame was taken";
    EXPECT_EQ(Session(h)->DataPos(IFRAME_INFO), tableBefore) << "nor its I-frame entry";
    EXPECT_EQ(w.BuffersInUse(IFRAME_INFO), 1) << "only the first frame's entry is in the writer";
    bool fullReported = false;
    for (auto& c : errors.calls()) fullReported |= c.code == DRAVO_BUFFER_FULL;
    EXPECT_TRUE(fullReported);

    w.HoldIssuing(false);
    for (int i = 0; i < 2000 && !w.CanSupply(VIDEO_DATA, 2); ++i) ZUL_Sleep(2);
    ASSERT_TRUE(w.CanSupply(VIDEO_DATA, 2));
    Advance(1);
    const int64_t tBack = Now();
    ASSERT_EQ(Write(h, big, DRAVO_IFRAME_DATA, 2), 1) << "the retry is stored";
    const std::string f4 = raw_frame(100, 4);
    ASSERT_EQ(Write(h, f4, DRAVO_OTHER_FRAME_DATA, 2), 1) << "and the stream goes on";
    ASSERT_EQ(mgr->FlushData(h), 1);
    w.WriteClose(hog, false, nullptr, nullptr);

    const FILE_IDX_RECORD r = FileRecord(file);
    ASSERT_EQ(+r.segRecNums, 2);
    const std::vector<SEGMENT_IDX_RECORD> s = Segments(file, 2);
    EXPECT_EQ(+s[0].recType, 1);
    EXPECT_EQ(+s[0].segEndTime, tRefused);
    EXPECT_EQ(+s[1].recType, 2);
    EXPECT_EQ(+s[1].dataStartPos, videoBefore);
    EXPECT_EQ(+s[1].dataEndPos, videoBefore + uint32_t(big.size() + f4.size()) - 1);
    EXPECT_EQ(+s[1].firstIFrameTime, tBack);
    ASSERT_EQ(mgr->CloseWriteSession(h, 0), 1);
    Stop();
    const std::vector<IFRAME_MSG_BODY> e = IFrames(file, 3);
    EXPECT_EQ(+e[1].Iframe_offset, videoBefore);
    EXPECT_EQ(+e[1].Iframe_length, uint32_t(big.size()));
    EXPECT_EQ(e[2].Iframe_abstime, 0) << "one entry for the frame, none for the refused attempt";
    EXPECT_TRUE(FileBytes(file, videoBefore, uint32_t(big.size())) == big);
    EXPECT_TRUE(FileBytes(file, videoBefore + uint32_t(big.size()), uint32_t(f4.size())) == f4);
}

// Which files a camera records into follows its camera id; stream headers of 40 to 4096 bytes.
TEST_F(RecordingTest, SessionTypeAndHeaderLength) {
    Options o;
    o.quota = {{1, 50}, {2, 50}};
    ASSERT_TRUE(Start(o));
    const struct {
        const char* camera;
        uint32_t headerLen;
        bool opens;
        uint8_t sessionType;
    } cases[] = {
        {"cam1_002", 40, true, 2},  {"cam1", 4096, true, 1},    {"_002", 40, true, 1},
        {"cam12002", 40, true, 1},  {"gate_cam", 40, true, 1},  {"camA", 39, false, 0},
        {"camB", 4097, false, 0},
    };
    const std::string big = PsStreamGen::stream_header(4097);
    for (auto& c : cases) {
        SCOPED_TRACE(c.camera);
        const DRAVO_HANDLE h = mgr->OpenWriteSession(c.camera, 1, U8(big), c.headerLen, 0);
        ASSERT_EQ(h != 0, c.opens);
        if (!h) continue;
        std::string package;
        IDX_RECORD rec;
        uint32_t fileNo = 0;
        ASSERT_EQ(Session(h)->GetWriteSessionInfo(&package, &rec, &fileNo), 1);
        EXPECT_EQ(+rec.fileRec.sessionType, c.sessionType);
        EXPECT_EQ(+rec.fileRec.dataSessionType, c.sessionType);
        EXPECT_EQ(Session(h)->DataPos(VIDEO_DATA), c.headerLen);
    }
}

// ---- extended sessions ------------------------------------------------------------------------

// Caller times place segments: SwitchSegmentEx ends a segment at its first time and the next
// frame opens the next one; a type change opens a segment on a P-frame at once.
TEST_F(RecordingTest, ExtendedSegmentsFollowCallerTimes) {
    ASSERT_TRUE(Start());
    const std::string hdr = PsStreamGen::stream_header(40);
    const DRAVO_HANDLE h = mgr->OpenWriteSessionEx("ex1", 1, U8(hdr), 40);
    ASSERT_NE(h, 0u);
    const int64_t t = 1600000000;
    ASSERT_EQ(WriteEx(h, raw_frame(500, 1), DRAVO_IFRAME_DATA, 1, t + 100), 1);
    ASSERT_EQ(WriteEx(h, raw_frame(300, 2), DRAVO_OTHER_FRAME_DATA, 1, t + 101), 1);
    ASSERT_EQ(WriteEx(h, raw_frame(300, 3), DRAVO_OTHER_FRAME_DATA, 1, t + 102), 1);
    ASSERT_EQ(mgr->SwitchSegmentEx(h, t + 102, t + 103), 1);
    ASSERT_EQ(WriteEx(h, raw_frame(300, 4), DRAVO_OTHER_FRAME_DATA, 1, t + 105), 1);
    ASSERT_EQ(WriteEx(h, raw_frame(300, 5), DRAVO_OTHER_FRAME_DATA, 3, t + 106), 1);  // P-frame, new type
    ASSERT_EQ(WriteEx(h, raw_frame(50, 6), DRAVO_OTHER_FRAME_DATA, 3, t + 107, 0x33), 1);
    ASSERT_EQ(WriteEx(h, raw_frame(60, 7), DRAVO_OTHER_FRAME_DATA, 3, t + 108), 1);
    ASSERT_EQ(mgr->FlushDataEx(h), 1);

    std::string package;
    IDX_RECORD rec;
    uint32_t file = 0;
    ASSERT_EQ(Wm().GetWriteSessionEx(h)->GetWriteSessionInfo(&package, &rec, &file), 1);
    const FILE_IDX_RECORD r = FileRecord(file);
    EXPECT_EQ(+r.segRecNums, 3);
    EXPECT_EQ(+r.fileStartTime, uint32_t(t + 100));
    EXPECT_EQ(+r.fileEndTime, uint32_t(t + 108));
    EXPECT_EQ(+r.intellCount, 1);
    EXPECT_EQ(camera_of(r), "ex1");
    const std::vector<SEGMENT_IDX_RECORD> s = Segments(file, 3);
    EXPECT_EQ(+s[0].segStartTime, t + 100);
    EXPECT_EQ(+s[0].segEndTime, t + 102);
    EXPECT_EQ(+s[1].segStartTime, t + 105);
    EXPECT_EQ(+s[1].segEndTime, t + 106) << "a segment ends at the frame that opens the next";
    EXPECT_EQ(+s[1].recType, 1);
    EXPECT_EQ(+s[2].segStartTime, t + 106);
    EXPECT_EQ(+s[2].segEndTime, t + 108);
    EXPECT_EQ(+s[2].recType, 3);
    EXPECT_EQ(+s[2].dataStartPos, 40u + 500 + 300 * 3);

    // Only the segments before the last two can be excluded.
    std::string path;
    EXPECT_EQ(Wm().GetWriteSessionEx(h)->DelSessionRecordInfoEx(0, t + 1000, &path), 1);
    ASSERT_EQ(mgr->FlushDataEx(h), 1);
    const std::vector<SEGMENT_IDX_RECORD> after = Segments(file, 3);
    EXPECT_EQ(+after[0].segStatus, SEG_STATUS_EXCLUDED);
    EXPECT_EQ(+after[1].segStatus, SEG_STATUS_NORMAL);
    EXPECT_EQ(+after[2].segStatus, SEG_STATUS_NORMAL);
    ASSERT_EQ(mgr->CloseWriteSessionEx(h, 0), 1);
    Stop();

    // Smart data is kept for any non-zero type, with that type; frames without it never touch
    // the source region.
    const std::vector<INTELL_MSG_BODY> in = Intells(file, 1);
    EXPECT_EQ(+in[0].type, 0x33);
    EXPECT_EQ(+in[0].time, t + 107);
    EXPECT_EQ(+in[0].offset, REC_SOURCE_REGION_TOP - 50);
    EXPECT_TRUE(FileBytes(file, in[0].offset, 50) == raw_frame(50, 6));
}

// A camera that stops right after the I-frame opening a new segment leaves that segment with
// one second, start = end: it is stored and indexed whole after the close and the release, and
// the segment query lists it as covering its second, [start, start + 1).
TEST_F(RecordingTest, LastFrameAloneInItsSegmentIsStoredAndListedAsItsSecond) {
    ASSERT_TRUE(Start());
    const std::string hdr = PsStreamGen::stream_header(40);
    const DRAVO_HANDLE h = mgr->OpenWriteSessionEx("ex1", 1, U8(hdr), 40);
    ASSERT_NE(h, 0u);
    const std::string i1 = raw_frame(500, 1), p1 = raw_frame(300, 2), p2 = raw_frame(300, 3), i2 = raw_frame(700, 4);
    ASSERT_EQ(WriteExRetry(h, i1, DRAVO_IFRAME_DATA, 1, T0), 1);
    ASSERT_EQ(WriteExRetry(h, p1, DRAVO_OTHER_FRAME_DATA, 1, T0), 1);
    ASSERT_EQ(WriteExRetry(h, p2, DRAVO_OTHER_FRAME_DATA, 1, T0 + 1), 1);
    ASSERT_EQ(WriteExRetry(h, i2, DRAVO_IFRAME_DATA, 2, T0 + 2), 1);  // new type: a new segment
    std::string package;
    IDX_RECORD rec;
    uint32_t file = 0;
    ASSERT_EQ(Wm().GetWriteSessionEx(h)->GetWriteSessionInfo(&package, &rec, &file), 1);
    ASSERT_EQ(mgr->CloseWriteSessionEx(h, 0), 1);
    Stop();

    const FILE_IDX_RECORD r = FileRecord(file);
    ASSERT_EQ(+r.segRecNums, 2);
    EXPECT_EQ(+r.fileEndTime, uint32_t(T0 + 2));
    const std::vector<SEGMENT_IDX_RECORD> s = Segments(file, 2);
    EXPECT_EQ(+s[1].segStartTime, T0 + 2);
    EXPECT_EQ(+s[1].segEndTime, T0 + 2);
    EXPECT_EQ(+s[1].recType, 2);
    EXPECT_EQ(s[1].dataEndPos - s[1].dataStartPos + 1, uint32_t(i2.size()));
    EXPECT_TRUE(FileBytes(file, s[1].dataStartPos, uint32_t(i2.size())) == i2);
    EXPECT_EQ(IFrames(file, 2)[1].Iframe_offset, s[1].dataStartPos);

    DravoManager* old = mgr;
    DRAVO_DelDiskClass(&old);
    mgr = nullptr;
    ASSERT_TRUE(StartFormatted());
    EXPECT_TRUE(PlayCamera("ex1") == i1 + p1 + p2 + i2) << "both segments are listed and played";
    // Queries against the one-second segment [T0 + 2, T0 + 3): (begin, end, listed or not).
    struct Query {
        int64_t b, e;
        int segments;
    };
    for (const Query& q : {Query{T0 + 2, T0 + 3, 1}, Query{T0 + 2, T0 + 2, 1}, Query{T0 + 3, T0 + 10, 0},
                           Query{T0 - 10, T0 + 1, 0}, Query{T0 + 1, T0 + 2, 0}}) {
        const uint16_t all = 0xFFFF;
        const DRAVO_HANDLE rh = mgr->OpenReadSession_T16("ex1", 1, &all, 1, q.b, q.e);
        ASSERT_NE(rh, 0u);
        DRAVO_REC_SEGMENT* head = nullptr;
        int64_t b = 0, e = 0;
        int n = 0;
        if (mgr->GetSegmentList(rh, &head, &b, &e) > 0)
            for (DRAVO_REC_SEGMENT* seg = head; seg; seg = seg->next) n += seg->startTime == T0 + 2 ? 1 : 0;
        EXPECT_EQ(n, q.segments) << q.b - T0 << ".." << q.e - T0;
        mgr->CloseReadSession(rh);
    }
}

// An I-frame earlier than the start of the previous segment opens a new file at its own time;
// the old file keeps its end times. The 256th segment of a file is not opened for a type
// change: the new file carries on with the old type.
TEST_F(RecordingTest, ExtendedTimeGoingBackAndSegmentLimit) {
    ASSERT_TRUE(Start());
    const std::string hdr = PsStreamGen::stream_header(40);
    const DRAVO_HANDLE h = mgr->OpenWriteSessionEx("ex2", 1, U8(hdr), 40);
    ASSERT_NE(h, 0u);
    std::shared_ptr<CWriteSessionEx> s = Wm().GetWriteSessionEx(h);
    ASSERT_TRUE(s);
    auto file_of = [&]() { return FileNoOf(s->OpenPath()); };
    const int64_t t = 1600000000;
    ASSERT_EQ(WriteEx(h, raw_frame(100, 1), DRAVO_IFRAME_DATA, 1, t + 10), 1);
    ASSERT_EQ(WriteEx(h, raw_frame(100, 2), DRAVO_IFRAME_DATA, 2, t + 20), 1);  // segment 1
    ASSERT_EQ(WriteEx(h, raw_frame(100, 3), DRAVO_OTHER_FRAME_DATA, 2, t + 30), 1);
    const uint32_t first = file_of();
    ASSERT_EQ(WriteEx(h, raw_frame(100, 4), DRAVO_IFRAME_DATA, 2, t + 5), 1);  // before segment 0's start
    const uint32_t second = file_of();
    ASSERT_NE(second, first);
    ASSERT_EQ(mgr->FlushDataEx(h), 1);
    const FILE_IDX_RECORD old = FileRecord(first);
    EXPECT_EQ(+old.fileEndTime, uint32_t(t + 30));
    EXPECT_EQ(+old.segRecNums, 2);
    EXPECT_EQ(+Segments(first, 2)[1].segEndTime, t + 30);
    const FILE_IDX_RECORD nr = FileRecord(second);
    EXPECT_EQ(+nr.fileStartTime, uint32_t(t + 5));
    EXPECT_EQ(+Segments(second, 1)[0].segStartTime, t + 5);

    // Type changes on P-frames up to the last segment position of the second file.
    int i = 0;
    for (; i < 300 && s->CurSegmentPos() < REC_LAST_SEGMENT_POS; ++i) {
        WaitForPools();
        ASSERT_EQ(WriteExRetry(h, raw_frame(64, 10), DRAVO_OTHER_FRAME_DATA, uint16_t(10 + i % 2), t + 6), 1);
    }
    ASSERT_EQ(s->CurSegmentPos(), REC_LAST_SEGMENT_POS);
    const uint16_t lastType = uint16_t(10 + (i - 1) % 2);
    const uint16_t newType = uint16_t(10 + i % 2);
    WaitForPools();
    ASSERT_EQ(WriteExRetry(h, raw_frame(64, 11), DRAVO_OTHER_FRAME_DATA, newType, t + 7), 1);
    const uint32_t third = file_of();
    ASSERT_NE(third, second);
    ASSERT_EQ(WriteExRetry(h, raw_frame(64, 12), DRAVO_OTHER_FRAME_DATA, newType, t + 8), 1);
    ASSERT_EQ(mgr->FlushDataEx(h), 1);
    EXPECT_EQ(+FileRecord(second).segRecNums, 256);
    const std::vector<SEGMENT_IDX_RECORD> ts = Segments(third, 2);
    EXPECT_EQ(+FileRecord(third).segRecNums, 2);
    EXPECT_EQ(+FileRecord(third).fileStartTime, uint32_t(t + 7));
    EXPECT_EQ(+ts[0].recType, lastType);
    EXPECT_EQ(+ts[1].recType, newType);
    EXPECT_EQ(+ts[1].segStartTime, t + 8);
}
