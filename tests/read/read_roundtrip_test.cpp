// Round trips through the manager: cameras record with normal and extended sessions (record
// type changes, forced I-frames, gaps, segment and file switches, smart data), the manager is
// released so that every write and index update reaches the disk, initialized again, and
// everything is read back through the playback operations and compared with what was written.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "read/MediaReadSessionEx.h"
#include "read/SmartReadSession.h"
#include "record/recording_fixture.h"
#include "support/ps_stream_gen.h"

using rectest::T0;

namespace {

struct Written {
    std::string frame;
    int dataType;
    int64_t time;
};

class ReadRoundTripTest : public rectest::RecordingTest {
protected:
    // Releases the manager (every write and index update completes) and starts it again over
    // the same disk.
    ::testing::AssertionResult Restart() {
        Stop();
        const int rc = mgr->Initialize(&params->p, nullptr, 1, 0, 0);
        if (rc != 1) return ::testing::AssertionFailure() << "Initialize returned " << rc;
        started = true;
        return ::testing::AssertionSuccess();
    }

    // The camera's segments in time order, read back whole with reads of bufLen bytes.
    struct Played {
        std::vector<DRAVO_REC_SEGMENT*> listOrder;
        std::map<uint64_t, std::string> segData;  // by segment id, forced copies stepped over
        std::vector<DRAVO_REC_SEGMENT*> segs;  // in time order
        std::string data;                      // concatenated, forced copies stepped over
        std::string withCopies;                // each segment read after a header read
        std::vector<std::string> headers;
    };
    ::testing::AssertionResult Play(DRAVO_HANDLE h, uint32_t bufLen, Played* out) {
        DRAVO_REC_SEGMENT* head = nullptr;
        int64_t b = 0, e = 0;
        const int n = mgr->GetSegmentList(h, &head, &b, &e);
        if (n <= 0) return ::testing::AssertionFailure() << "no segments";
        out->segs.clear();
        for (DRAVO_REC_SEGMENT* s = head; s; s = s->next) out->segs.push_back(s);
        out->listOrder = out->segs;
        std::stable_sort(out->segs.begin(), out->segs.end(),
                         [](DRAVO_REC_SEGMENT* a, DRAVO_REC_SEGMENT* c) { return a->startTime < c->startTime; });
        std::string buf(bufLen, '\0');
        uint8_t* p = reinterpret_cast<uint8_t*>(buf.data());
        for (int pass = 0; pass < 2; ++pass) {
            for (DRAVO_REC_SEGMENT* s : out->segs) {
                if (pass == 1) {
                    std::string hdr(40, '\0');
                    if (mgr->ReadVideoData(h, s->segmentID, 0, 0, reinterpret_cast<uint8_t*>(hdr.data()), 40) != 40)
                        return ::testing::AssertionFailure() << "header read failed";
                    out->headers.push_back(hdr);
                }
                std::string seg;
                for (;;) {
                    const int r = mgr->ReadVideoData(h, s->segmentID, 1, uint32_t(seg.size()), p, bufLen);
                    if (r < 0) return ::testing::AssertionFailure() << "read failed: " << r;
                    if (r == 0) break;
                    seg.append(buf.data(), size_t(r));
                }
                if (seg.size() != s->dataLength && pass == 1)
                    return ::testing::AssertionFailure() << "segment of " << s->dataLength << " read as " << seg.size();
                if (pass == 0) out->segData[s->segmentID] = seg;
                (pass == 0 ? out->data : out->withCopies) += seg;
            }
        }
        return ::testing::AssertionSuccess();
    }

    // I-frames met by a walk: ReadIFrameData, then ReadNextIFrameData until a result code.
    std::vector<std::string> Walk(DRAVO_HANDLE h, int readType, int64_t t, int* endCode) {
        std::vector<std::string> out;
        std::string buf(1 << 20, '\0');
        uint8_t* p = reinterpret_cast<uint8_t*>(buf.data());
        for (int i = 0;; ++i) {
            uint32_t len = uint32_t(buf.size());
            const int n = i == 0 ? mgr->ReadIFrameData(h, readType, t, p, &len) : mgr->ReadNextIFrameData(h, p, &len);
            if (n <= 0) {
                *endCode = n;
                return out;
            }
            out.push_back(buf.substr(0, size_t(n)));
        }
    }

    // A frame the writer's pools cannot take yet is refused before anything changes; a camera
    // would drop it, the test hands it over again once the writer has caught up.
    int WriteRetry(DRAVO_HANDLE h, const std::string& frame, int dataType, uint16_t recType, uint32_t intellType = 0) {
        int rc = 0;
        for (int i = 0; i < 5000 && (rc = Write(h, frame, dataType, recType, intellType)) == 0; ++i) ZUL_Sleep(1);
        return rc;
    }
    int WriteExRetry(DRAVO_HANDLE h, const std::string& frame, int dataType, uint16_t recType, int64_t t) {
        int rc = 0;
        for (int i = 0; i < 5000 && (rc = WriteEx(h, frame, dataType, recType, t)) == 0; ++i) ZUL_Sleep(1);
        return rc;
    }

    static std::string Concat(const std::vector<Written>& frames) {
        std::string s;
        for (const Written& w : frames) s += w.frame;
        return s;
    }
};

TEST_F(ReadRoundTripTest, NormalSessionWithSegmentAndFileSwitches) {
    ASSERT_TRUE(Start());
    psgen::PsStreamGen gen(11);
    const std::string header = psgen::PsStreamGen::stream_header(40, 3);
    const DRAVO_HANDLE w = mgr->OpenWriteSession("camRT", 1, reinterpret_cast<const uint8_t*>(header.data()), 40, 30);
    ASSERT_NE(w, 0u);
    // 300 GOPs of an I-frame and two P-frames; the P-frames change the record type, so every
    // I-frame opens a segment and the file fills its segment table and moves on. Every tenth
    // P-frame carries smart data; one gap of 20 seconds.
    std::vector<Written> frames;
    std::vector<std::pair<int64_t, std::string>> smart;
    uint16_t recType = 1;
    for (int g = 0; g < 300; ++g) {
        if (g == 150) Advance(20);
        const std::string i = gen.iframe(3000 + 7 * (g % 13));
        ASSERT_EQ(WriteRetry(w, i, DRAVO_IFRAME_DATA, recType), 1);
        frames.push_back({i, 1, Now()});
        Advance(1);
        recType = uint16_t(recType == 1 ? 2 : 1);
        for (int k = 0; k < 2; ++k) {
            const std::string pf = gen.pframe(800 + 5 * k);
            const bool withSmart = (g * 2 + k) % 10 == 0;
            ASSERT_EQ(WriteRetry(w, pf, DRAVO_OTHER_FRAME_DATA, recType, withSmart ? 0x40 : 0), 1);
            frames.push_back({pf, 2, Now()});
            if (withSmart) smart.emplace_back(Now(), pf);
        }
        Advance(1);
        // Every GOP here opens a segment, whose switch hands the writer a partial buffer: let
        // it catch up so that the pools are not the subject of this test.
        for (int k = 0; k < 5000 && Wm().PendingWriteTasks() > 0; ++k) ZUL_Sleep(1);
    }
    const int64_t end = Now();
    ASSERT_TRUE(mgr->CloseWriteSession(w, 0));
    ASSERT_TRUE(Restart());

    const uint16_t all = 0xFFFF;
    const DRAVO_HANDLE h = mgr->OpenReadSession_T16("camRT", 1, &all, 1, T0 - 10, end + 10);
    ASSERT_NE(h, 0u);
    const std::string want = Concat(frames);
    for (uint32_t bufLen : {1000u, 4096u, 256u * 1024u}) {
        SCOPED_TRACE(bufLen);
        Played played;
        ASSERT_TRUE(Play(h, bufLen, &played));
        EXPECT_GT(played.segs.size(), 256u);  // more than one file's worth
        EXPECT_TRUE(played.data == want) << played.data.size() << " bytes read, " << want.size() << " written";
        EXPECT_TRUE(played.withCopies == want);  // type-1 streams have no copies
        for (const std::string& hd : played.headers) EXPECT_EQ(hd, header);
        std::set<std::string> files;
        for (DRAVO_REC_SEGMENT* s : played.segs) files.insert(s->filePath);
        EXPECT_EQ(files.size(), 2u);
    }

    // I-frame walks over every segment and both files, forwards and backwards. The walk goes
    // in the order of the segment list (files in catalogue order); here every segment holds one
    // I-frame, the first frame of its data.
    Played played;
    ASSERT_TRUE(Play(h, 256 * 1024, &played));
    std::vector<std::string> iframes;
    for (DRAVO_REC_SEGMENT* s : played.listOrder) {
        const std::string& d = played.segData[s->segmentID];
        bool found = false;
        for (const Written& f : frames)
            if (f.dataType == 1 && d.compare(0, f.frame.size(), f.frame) == 0) {
                iframes.push_back(f.frame);
                found = true;
                break;
            }
        EXPECT_TRUE(found);
    }
    EXPECT_EQ(iframes.size(), 300u);
    int code = 0;
    std::vector<std::string> fwd = Walk(h, 0, T0 - 5, &code);
    EXPECT_EQ(code, READ_IFRAME_NO_NEIGHBOUR);
    EXPECT_TRUE(fwd == iframes) << fwd.size() << " of " << iframes.size()
                                << " I-frames walked; the walk stops at an entry that does not name its frame";
    std::vector<std::string> back = Walk(h, 1, end + 5, &code);
    EXPECT_EQ(code, READ_IFRAME_NO_NEIGHBOUR);
    std::reverse(back.begin(), back.end());
    EXPECT_TRUE(back == iframes) << back.size() << " of " << iframes.size();

    // Smart data written with the P-frames comes back in order with its times.
    const DRAVO_HANDLE sh = mgr->OpenReadSmartSession("camRT", T0 - 10, end + 10, 0xFFFF);
    ASSERT_NE(sh, 0u);
    DRAVO_SMART_ITEM item;
    size_t got = 0;
    while (mgr->ReadNextSmartData(sh, &item) == SMART_READ_ITEM) {
        ASSERT_LT(got, smart.size());
        EXPECT_EQ(item.time, smart[got].first);
        EXPECT_EQ(item.type, 0x40u);
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(item.payload), item.length) == smart[got].second);
        ++got;
    }
    EXPECT_EQ(got, smart.size());
    EXPECT_TRUE(mgr->CloseReadSmartSession(sh));

    // The camera's retention of 30 days applies to playback.
    fault_set_time(end + 31 * 86400);
    DRAVO_REC_SEGMENT* head = nullptr;
    int64_t b = 0, e = 0;
    EXPECT_EQ(mgr->GetSegmentList(h, &head, &b, &e), 0);
    EXPECT_TRUE(mgr->CloseReadSession(h));
    EXPECT_FALSE(mgr->CloseReadSession(h));
}

TEST_F(ReadRoundTripTest, ExtendedSessionsAndForcedIFrames) {
    ASSERT_TRUE(Start());
    // Two cameras at once: an extended session with its own frame times, and a normal session
    // whose record-type changes come with forced I-frames (a copy of the last I-frame starts
    // each new segment).
    psgen::PsStreamGen genEx(21), genF(22);
    const std::string hdrEx = psgen::PsStreamGen::stream_header(64, 5), hdrF = psgen::PsStreamGen::stream_header(40, 6);
    const DRAVO_HANDLE ex =
        mgr->OpenWriteSessionEx("camEX", 1, reinterpret_cast<const uint8_t*>(hdrEx.data()), uint32_t(hdrEx.size()));
    const DRAVO_HANDLE fw = mgr->OpenWriteSession("camFI", 1, reinterpret_cast<const uint8_t*>(hdrF.data()), 40, 0);
    ASSERT_NE(ex, 0u);
    ASSERT_NE(fw, 0u);
    std::vector<Written> exFrames, fFrames;
    std::vector<std::string> lastType1;  // the copy that opens each new segment
    int64_t tEx = T0 - 3600;             // the extended camera imports an hour-old clip
    std::string lastI, prevFrame;
    psgen::FrameInfo lastIInfo, prevInfo;
    for (int g = 0; g < 40; ++g) {
        const uint16_t rt = uint16_t(1 + (g / 10) % 2);
        const std::string i = genEx.iframe(2500 + g);
        ASSERT_EQ(WriteExRetry(ex, i, DRAVO_IFRAME_DATA, rt, tEx), 1);
        exFrames.push_back({i, 1, tEx});
        for (int k = 0; k < 3; ++k) {
            const std::string pf = genEx.pframe(600 + k);
            ASSERT_EQ(WriteExRetry(ex, pf, DRAVO_OTHER_FRAME_DATA, rt, tEx), 1);
            exFrames.push_back({pf, 2, tEx});
        }
        tEx += g == 20 ? 30 : 1;  // a gap in the imported clip

        // The other camera: its record type changes every four GOPs, announced by the P-frames
        // before the change; the GOP that brings the change opens with a forced I-frame, and
        // so does GOP 1 (a forced I-frame that switches nothing).
        const uint16_t frt = uint16_t(1 + (g / 4) % 2);
        const bool opensSegment = g % 4 == 0 && g > 0;
        const bool forced = opensSegment || g == 1;
        const std::string fi = genF.iframe(2700 + g);
        const psgen::FrameInfo fiInfo = genF.last();
        ASSERT_EQ(WriteRetry(fw, fi, forced ? DRAVO_FORCE_IFRAME_DATA : DRAVO_IFRAME_DATA, frt), 1);
        fFrames.push_back({fi, forced ? 4 : 1, Now()});
        // The copy is the last type-1 I-frame with the stuffing word and PTS of the frame
        // written just before it.
        if (opensSegment) {
            std::string copy = lastI;
            copy.replace(18, 2, prevFrame.substr(18, 2));
            copy.replace(lastIInfo.ptsOffset, 5, prevFrame.substr(prevInfo.ptsOffset, 5));
            lastType1.push_back(copy);
        }
        if (!forced) {
            lastI = fi;
            lastIInfo = fiInfo;
        }
        prevFrame = fi;
        prevInfo = fiInfo;
        for (int k = 0; k < 2; ++k) {
            const std::string pf = genF.pframe(500 + k);
            prevFrame = pf;
            prevInfo = genF.last();
            const uint16_t prt = g % 4 == 3 ? uint16_t(1 + ((g + 1) / 4) % 2) : frt;
            ASSERT_EQ(WriteRetry(fw, pf, DRAVO_OTHER_FRAME_DATA, prt), 1);
            fFrames.push_back({pf, 2, Now()});
        }
        Advance(1);
    }
    ASSERT_TRUE(mgr->CloseWriteSessionEx(ex, 0));
    ASSERT_TRUE(mgr->CloseWriteSession(fw, 0));
    const int64_t end = Now();
    ASSERT_TRUE(Restart());

    const uint8_t types[] = {1, 2};
    const DRAVO_HANDLE hx = mgr->OpenReadSession("camEX", 1, types, 2, T0 - 7200, end);
    ASSERT_NE(hx, 0u);
    Played px;
    ASSERT_TRUE(Play(hx, 4096, &px));
    EXPECT_TRUE(px.data == Concat(exFrames)) << px.data.size();
    EXPECT_EQ(px.segs.front()->startTime, T0 - 3600);
    for (const std::string& hd : px.headers) EXPECT_EQ(hd, hdrEx.substr(0, 40));
    // One file, so list order is time order: the walks meet every I-frame.
    std::vector<std::string> exI;
    for (const Written& f : exFrames)
        if (f.dataType == 1) exI.push_back(f.frame);
    int code = 0;
    EXPECT_TRUE(Walk(hx, 0, T0 - 7200, &code) == exI);
    EXPECT_EQ(code, READ_IFRAME_NO_NEIGHBOUR);
    std::vector<std::string> back = Walk(hx, 1, end, &code);
    std::reverse(back.begin(), back.end());
    EXPECT_TRUE(back == exI);
    // Seeking to an I-frame's time inside a segment lands on it. (At a segment's first frame
    // the segment before ends at that same time, and a seek chooses it and finds no I-frame
    // after the time.)
    for (size_t g = 1; g < 40; ++g) {
        if (g % 10 == 0) continue;
        const Written& f = exFrames[g * 4];
        uint64_t seg = 0;
        uint32_t off = 0;
        ASSERT_TRUE(mgr->SeekVideoByTime(hx, f.time, &seg, &off)) << "GOP " << g;
        std::string hdr(40, '\0'), buf(f.frame.size(), '\0');
        ASSERT_EQ(mgr->ReadVideoData(hx, seg, 0, 0, reinterpret_cast<uint8_t*>(hdr.data()), 40), 40);
        ASSERT_EQ(mgr->ReadVideoData(hx, seg, 1, off, reinterpret_cast<uint8_t*>(buf.data()), uint32_t(buf.size())),
                  int(buf.size()));
        EXPECT_TRUE(buf == f.frame) << "GOP " << g;
    }

    const DRAVO_HANDLE hf = mgr->OpenReadSession("camFI", 1, types, 2, T0 - 10, end + 10);
    ASSERT_NE(hf, 0u);
    Played pf;
    ASSERT_TRUE(Play(hf, 64 * 1024, &pf));
    // Played on, segment after segment, the copies are stepped over: the stream as written.
    EXPECT_TRUE(pf.data == Concat(fFrames)) << pf.data.size();
    // Read segment by segment after a header read, each new segment starts with its copy.
    std::string withCopies;
    size_t forcedSeen = 0;
    for (size_t k = 0; k < fFrames.size(); ++k) {
        // GOPs are an I-frame and two P-frames; GOPs 4, 8, ... begin with their copy.
        const size_t g = k / 3;
        if (k % 3 == 0 && g % 4 == 0 && g > 0) withCopies += lastType1[forcedSeen++];
        withCopies += fFrames[k].frame;
    }
    EXPECT_TRUE(pf.withCopies == withCopies) << pf.withCopies.size() << " vs " << withCopies.size();
}

}  // namespace
