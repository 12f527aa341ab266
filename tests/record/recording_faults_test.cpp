// The recording path under failures, races and reuse between two steps, over both kinds of
// write session: a kept file another session took, a kept file that cannot be opened again, a
// file closed without a frame, writes that fail, writes that have not completed yet, a camera
// that stops sending, pools that run dry and caller times the index cannot hold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

template <typename Pred>
bool wait_for(Pred pred, uint32_t ms = 5000) {
    for (uint32_t waited = 0; waited < ms; waited += 5) {
        if (pred()) return true;
        ZUL_Sleep(5);
    }
    return pred();
}

// Caller times of extended sessions, far from the driven system clock.
constexpr int64_t TX = 1600000000;

}  // namespace

// The same steps through a normal or an extended session.
class SessionKinds : public RecordingTest, public ::testing::WithParamInterface<bool> {
protected:
    bool Ex() const { return GetParam(); }
    DRAVO_HANDLE Open(const char* cam, const std::string& hdr) {
        return Ex() ? mgr->OpenWriteSessionEx(cam, 1, U8(hdr), uint32_t(hdr.size()))
                    : mgr->OpenWriteSession(cam, 1, U8(hdr), uint32_t(hdr.size()), 0);
    }
    // Extended frames are stamped TX + the seconds the driven clock has moved.
    int64_t FrameTime() const { return Ex() ? TX + (Now() - T0) : Now(); }
    int W(DRAVO_HANDLE h, const std::string& f, int type, uint16_t rec = 1) {
        return Ex() ? WriteEx(h, f, type, rec, FrameTime()) : Write(h, f, type, rec);
    }
    int Close(DRAVO_HANDLE h, int keep) {
        return Ex() ? mgr->CloseWriteSessionEx(h, keep) : mgr->CloseWriteSession(h, keep);
    }
    int Flush(DRAVO_HANDLE h) { return Ex() ? mgr->FlushDataEx(h) : mgr->FlushData(h); }
    std::shared_ptr<CWriteSessionBase> S(DRAVO_HANDLE h) {
        if (Ex()) return Wm().GetWriteSessionEx(h);
        return Wm().GetWriteSessionByHandle(h);
    }
    uint32_t FileOf(DRAVO_HANDLE h) {
        auto s = S(h);
        return s ? FileNoOf(s->OpenPath()) : ~0u;
    }
    // The catalogue's in-memory view of a file.
    FILE_IDX_RECORD MemRecord(uint32_t fileNo) {
        CDravoRuntimeHelper& rt = mgr->RuntimeHelper();
        FILEIDX* idx = rt.FindFileIdx(Package());
        FILE_IDX_RECORD r;
        std::memset(&r, 0xEE, sizeof(r));
        if (!idx) return r;
        InstanceLockGuard g(rt.FindPackageLock(Package()));
        return idx->records[fileNo];
    }
    bool MemInUse(uint32_t fileNo) {
        CDravoRuntimeHelper& rt = mgr->RuntimeHelper();
        FILEIDX* idx = rt.FindFileIdx(Package());
        if (!idx) return false;
        InstanceLockGuard g(rt.FindPackageLock(Package()));
        return idx->inUse[fileNo] != 0;
    }
};

INSTANTIATE_TEST_SUITE_P(Kinds, SessionKinds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Extended" : "Normal"; });

// A kept session whose file another session has taken meanwhile must not continue it, and its
// reopen must leave the new owner's record and in-use flag alone.
TEST_P(SessionKinds, ReopenNeverContinuesAFileAnotherSessionTook) {
    ASSERT_TRUE(Start());
    PsStreamGen gen(5);
    const std::string hdr = PsStreamGen::stream_header(40);
    const DRAVO_HANDLE h = Open("cam", hdr);
    ASSERT_NE(h, 0u);
    const uint32_t file = FileOf(h);
    ASSERT_EQ(W(h, gen.iframe(3000), DRAVO_IFRAME_DATA), 1);
    ASSERT_EQ(Close(h, 1), 1);
    ASSERT_TRUE(wait_for([&] { return !MemInUse(file); })) << "the close released the file";

    // Another session is handed the file, as the file allocation does it.
    {
        CDravoRuntimeHelper& rt = mgr->RuntimeHelper();
        FILEIDX* idx = rt.FindFileIdx(Package());
        ASSERT_NE(idx, nullptr);
        InstanceLockGuard g(rt.FindPackageLock(Package()));
        FILE_IDX_RECORD& r = idx->records[file];
        r.fileStatus = FILE_STATUS_UNUSED;
        r.fileStartTime = r.fileEndTime = 0;
        r.segRecNums = 0;
        idx->inUse[file] = 1;
    }
    Advance(1);
    ASSERT_EQ(Open("cam", hdr), h);
    EXPECT_NE(FileOf(h), file) << "the camera moved to a file of its own";
    EXPECT_TRUE(MemInUse(file)) << "the other owner's claim stands";
    EXPECT_EQ(+MemRecord(file).fileStatus, FILE_STATUS_UNUSED);
    EXPECT_EQ(+MemRecord(file).fileStartTime, 0u);
    ASSERT_EQ(W(h, gen.iframe(2000), DRAVO_IFRAME_DATA), 1);
    ASSERT_EQ(Close(h, 0), 1);
}

// A kept file that cannot be opened again gives way to a new file; the camera is not shut out
// and the kept file gains no empty segment. The open runs on a writer thread, never the caller's.
TEST_P(SessionKinds, KeptFileThatCannotBeOpenedGivesWayToANewFile) {
    ASSERT_TRUE(Start());
    PsStreamGen gen(6);
    const std::string hdr = PsStreamGen::stream_header(40);
    const DRAVO_HANDLE h = Open("cam", hdr);
    ASSERT_NE(h, 0u);
    const uint32_t file = FileOf(h);
    const std::string f1 = gen.iframe(3000);
    ASSERT_EQ(W(h, f1, DRAVO_IFRAME_DATA), 1);
    ASSERT_EQ(Close(h, 1), 1);

    FAULT_RULE rule;
    rule.op = FAULT_OP_OPEN;
    rule.pathContains = record_file_name(file);
    rule.times = 0;
    const int id = fault_add_rule(rule);
    Advance(1);
    ASSERT_EQ(Open("cam", hdr), h);
    // The failure reaches the session before the host hears of it.
    ASSERT_TRUE(wait_for([&] {
        for (const auto& c : errors.calls())
            if (c.code == DRAVO_ERR_OPEN_FAILED) return true;
        return false;
    }));
    EXPECT_GE(fault_fired(id), 1u);
    EXPECT_EQ(fault_fired_on(id, std::this_thread::get_id()), 0u) << "the caller never opens the kept file";
    const std::string f2 = gen.iframe(2000);
    ASSERT_EQ(W(h, f2, DRAVO_IFRAME_DATA), 1);
    const uint32_t moved = FileOf(h);
    EXPECT_NE(moved, file);
    ASSERT_EQ(Flush(h), 1);
    EXPECT_EQ(+FileRecord(moved).segRecNums, 1);
    EXPECT_EQ(camera_of(FileRecord(moved)), "cam");
    EXPECT_EQ(+FileRecord(file).segRecNums, 1) << "the kept file keeps its one segment";
    EXPECT_FALSE(MemInUse(file)) << "and is free again";
    ASSERT_EQ(Close(h, 0), 1);
    Stop();
    EXPECT_TRUE(FileBytes(moved, 40, uint32_t(f2.size())) == f2);
}

// While the data writes have not completed, the index describes none of their bytes; once they
// have, it describes them and they read back.
TEST_P(SessionKinds, IndexDescribesOnlyCompletedWrites) {
    ASSERT_TRUE(Start());
    PsStreamGen gen(7);
    const std::string hdr = PsStreamGen::stream_header(40);
    const DRAVO_HANDLE h = Open("cam", hdr);
    ASSERT_NE(h, 0u);
    const uint32_t file = FileOf(h);
    CWriteWrap& w = Wm().Writer();
    w.HoldIssuing(true);
    const std::string a = gen.iframe(5000), b = gen.pframe(700), c = gen.iframe(4000);
    ASSERT_EQ(W(h, a, DRAVO_IFRAME_DATA, 1), 1);
    ASSERT_EQ(W(h, b, DRAVO_OTHER_FRAME_DATA, 2), 1);
    Advance(40);  // the periodic refresh is due
    ASSERT_EQ(W(h, c, DRAVO_IFRAME_DATA, 2), 1);  // a new segment: the finished one is urgent
    ZUL_Sleep(300);  // time for a (wrong) index write to happen
    EXPECT_EQ(+MemRecord(file).segRecNums, 0) << "nothing is on the disk yet";
    EXPECT_EQ(+FileRecord(file).segRecNums, 0);
    w.HoldIssuing(false);
    ASSERT_TRUE(wait_for([&] { return FileRecord(file).segRecNums >= 1; })) << "the finished segment once written";
    const SEGMENT_IDX_RECORD s0 = Segments(file, 1)[0];
    // An extended session opens a segment at the P-frame's type change already.
    const std::string first = Ex() ? a : a + b;
    EXPECT_EQ(+s0.dataStartPos, 40u);
    EXPECT_EQ(+s0.dataEndPos, 40u + uint32_t(first.size()) - 1);
    EXPECT_TRUE(FileBytes(file, 40, uint32_t(first.size())) == first);
    ASSERT_EQ(Close(h, 0), 1);
}

// Bytes staged by a camera that then stops sending reach the disk and the index once they are
// 30 s old, without another hand-over.
TEST_P(SessionKinds, QuietCameraStillReachesDiskAndIndex) {
    ASSERT_TRUE(Start());
    PsStreamGen gen(8);
    const std::string hdr = PsStreamGen::stream_header(40);
    const DRAVO_HANDLE h = Open("cam", hdr);
    ASSERT_NE(h, 0u);
    const uint32_t file = FileOf(h);
    const std::string a = gen.iframe(5000);
    ASSERT_EQ(W(h, a, DRAVO_IFRAME_DATA), 1);
    ZUL_Sleep(700);
    EXPECT_NE(FileBytes(file, 40, uint32_t(a.size())), a) << "still staged";
    Advance(31);
    ASSERT_TRUE(wait_for([&] { return FileRecord(file).segRecNums == 1; }, 5000));
    EXPECT_EQ(+Segments(file, 1)[0].dataEndPos, 40u + uint32_t(a.size()) - 1);
    EXPECT_TRUE(FileBytes(file, 40, uint32_t(a.size())) == a);
    ASSERT_EQ(Close(h, 0), 1);
}

// A file whose writes fail is left for a new one at the next frame, by both kinds of session;
// the index of the failed file describes nothing that failed, and an extended session's new file
// starts at its caller's time.
TEST_P(SessionKinds, FailedWritesMoveTheSessionAndAreNeverIndexed) {
    ASSERT_TRUE(Start());
    PsStreamGen gen(9);
    const std::string hdr = PsStreamGen::stream_header(40);
    const DRAVO_HANDLE h = Open("cam", hdr);
    ASSERT_NE(h, 0u);
    const uint32_t file = FileOf(h);
    FAULT_RULE rule;
    rule.op = FAULT_OP_WRITE;
    rule.pathContains = record_file_name(file);
    rule.times = 0;
    fault_add_rule(rule);
    ASSERT_EQ(W(h, gen.iframe(9000), DRAVO_IFRAME_DATA), 1);
    ASSERT_EQ(Flush(h), 1);
    ASSERT_TRUE(wait_for([&] {
        for (auto& c : errors.calls())
            if (c.code == DRAVO_ERR_WRITE_FAILED) return true;
        return false;
    }));
    Advance(2);
    const int64_t t = FrameTime();
    const std::string next = gen.iframe(7000);
    ASSERT_EQ(W(h, next, DRAVO_IFRAME_DATA), 1);
    const uint32_t moved = FileOf(h);
    EXPECT_NE(moved, file) << "moved off the failing file";
    ASSERT_EQ(Flush(h), 1);
    EXPECT_EQ(+FileRecord(file).segRecNums, 0) << "nothing that failed is described";
    const FILE_IDX_RECORD r = FileRecord(moved);
    EXPECT_EQ(camera_of(r), "cam");
    EXPECT_LE(r.fileStartTime, r.fileEndTime);
    if (Ex()) {
        EXPECT_EQ(+r.fileStartTime, uint32_t(t)) << "the caller's time, not the system clock";
        EXPECT_EQ(+r.fileEndTime, uint32_t(t));
    }
    ASSERT_EQ(Close(h, 0), 1);
    Stop();
    EXPECT_TRUE(FileBytes(moved, 40, uint32_t(next.size())) == next);
}

// A smart frame whose payload cannot have its source buffers now is refused whole (the camera
// sends it again); only a payload larger than the writer could ever hold is left out, the frame
// itself being stored.
TEST_P(SessionKinds, SmartFrameIsStoredWholeOrRefused) {
    Options o;
    o.maxRecordTasks = 1;  // three 64 KiB source buffers
    ASSERT_TRUE(Start(o));
    const std::string hdr = PsStreamGen::stream_header(40);
    const DRAVO_HANDLE h = Open("cam", hdr);
    ASSERT_NE(h, 0u);
    const uint32_t file = FileOf(h);
    const uint32_t smart = Ex() ? 0x41 : REC_SMART_TYPE_KEPT;
    auto smartWrite = [&](const std::string& f) {
        return Ex() ? WriteEx(h, f, DRAVO_OTHER_FRAME_DATA, 1, FrameTime(), smart)
                    : Write(h, f, DRAVO_OTHER_FRAME_DATA, 1, smart);
    };
    ASSERT_EQ(W(h, std::string(2000, 'i'), DRAVO_IFRAME_DATA), 1);
    ASSERT_EQ(smartWrite(std::string(1000, 's')), 1);
    EXPECT_EQ(S(h)->DataPos(SOURCE_DATA), REC_SOURCE_REGION_TOP - 1000);

    // Another file of the writer holds the two other source buffers while nothing is written.
    CWriteWrap& w = Wm().Writer();
    w.HoldIssuing(true);
    const uint32_t hogFile = file == 7 ? 6 : 7;
    const std::string hogPath = record_file_path(Package(), hogFile);
    const uint32_t frontier[4] = {0, REC_SOURCE_REGION_TOP, REC_IFRAME_TABLE_START, REC_INTELL_TABLE_START};
    uint8_t zero[REC_STREAM_HEADER_MAX] = {};
    const uint8_t* tails[4] = {zero, zero, zero, zero};
    const uint32_t tailLen[4] = {0, 0, 0, 0};
    WRITE_CONTEXT* hog = w.WriteOpen(hogPath.c_str(), frontier, tails, tailLen, int(get_sector_size(hogPath)),
                                     ZUL_AIO_INVALID_FILE, false, "hog");
    ASSERT_NE(hog, nullptr);
    const std::string block(65536, 'h');
    uint32_t acc = 0;
    ASSERT_TRUE(w.WriteData(hog, SOURCE_DATA, block.data(), 65536, &acc));
    ASSERT_TRUE(w.WriteData(hog, SOURCE_DATA, block.data(), 1, &acc));
    ASSERT_FALSE(w.CanSupply(SOURCE_DATA, 1));

    const uint32_t video = S(h)->DataPos(VIDEO_DATA), src = S(h)->DataPos(SOURCE_DATA);
    const std::string f(65000, 'F');
    EXPECT_EQ(smartWrite(f), 0) << "refused whole: its payload needs a buffer";
    EXPECT_EQ(S(h)->DataPos(VIDEO_DATA), video);
    EXPECT_EQ(S(h)->DataPos(SOURCE_DATA), src);
    w.HoldIssuing(false);
    ASSERT_TRUE(wait_for([&] { return w.CanSupply(SOURCE_DATA, 1); }));
    ASSERT_EQ(smartWrite(f), 1) << "sent again: stored with its payload";
    EXPECT_EQ(S(h)->DataPos(VIDEO_DATA), video + uint32_t(f.size()));
    EXPECT_EQ(S(h)->DataPos(SOURCE_DATA), src - uint32_t(f.size()));
    w.WriteClose(hog, false, nullptr, nullptr);

    const uint32_t table = S(h)->DataPos(INTELL_INFO);
    const std::string big(200 * 1024, 'B');
    ASSERT_EQ(smartWrite(big), 1) << "more than the writer's source buffers: the frame alone";
    EXPECT_EQ(S(h)->DataPos(VIDEO_DATA), video + uint32_t(f.size() + big.size()));
    EXPECT_EQ(S(h)->DataPos(SOURCE_DATA), src - uint32_t(f.size()));
    EXPECT_EQ(S(h)->DataPos(INTELL_INFO), table);
    ASSERT_EQ(Flush(h), 1);
    EXPECT_EQ(+FileRecord(file).intellCount, 2);
    ASSERT_EQ(Close(h, 0), 1);
    Stop();
    const std::vector<INTELL_MSG_BODY> e = Intells(file, 2);
    EXPECT_EQ(+e[1].length, uint32_t(f.size()));
    EXPECT_TRUE(FileBytes(file, e[1].offset, e[1].length) == f);
}

// A file taken and closed without a frame is written back as unused: after a restart the
// previous owner's recording does not return under a stream header written over it.
TEST_F(RecordingTest, FileClosedWithoutAFrameIsWrittenAsUnused) {
    ASSERT_TRUE(Start());  // eight record files, eight cameras
    PsStreamGen gen(10);
    const std::string hdrOld = PsStreamGen::stream_header(40, 1), hdrNew = PsStreamGen::stream_header(48, 2);
    // Every file gets a recording; the first one is the oldest.
    std::vector<DRAVO_HANDLE> old;
    for (int i = 0; i < 8; ++i) {
        const std::string cam = "old" + std::to_string(i);
        const DRAVO_HANDLE h = mgr->OpenWriteSession(cam.c_str(), 1, U8(hdrOld), 40, 0);
        if (!h) break;
        ASSERT_EQ(Write(h, gen.iframe(3000), DRAVO_IFRAME_DATA, 1), 1);
        old.push_back(h);
        Advance(5);
    }
    ASSERT_EQ(old.size(), 8u);
    const uint32_t oldest = CurrentFileNo(old[0]);
    for (DRAVO_HANDLE h : old) ASSERT_EQ(mgr->CloseWriteSession(h, 0), 1);
    Advance(5);
    ASSERT_TRUE(wait_for([&] { return FileRecord(oldest).segRecNums == 1; }));
    ASSERT_EQ(camera_of(FileRecord(oldest)), "old0");

    // The loop overwrite hands out the oldest file once a search has ranked it free again (a
    // list built while its close was still being indexed starts at the next file); it is then
    // closed without a frame.
    ASSERT_TRUE(wait_for([&] {
        Wm().ValidFiles().SearchValidFileByQuotaInfo(1);
        const std::vector<VALID_FILE_ELEMENT> list = Wm().ValidFiles().GetValidFilesSnapshot(1);
        return !list.empty() && list.front().record.fileNo == oldest;
    }));
    DRAVO_HANDLE c = 0;
    ASSERT_TRUE(wait_for([&] { return (c = mgr->OpenWriteSession("new", 1, U8(hdrNew), 48, 0)) != 0; }));
    ASSERT_EQ(CurrentFileNo(c), oldest);
    ASSERT_EQ(mgr->CloseWriteSession(c, 0), 1);
    Stop();
    for (bool backup : {false, true}) {
        const FILE_IDX_RECORD r = FileRecord(oldest, backup);
        EXPECT_EQ(+r.fileStatus, FILE_STATUS_UNUSED) << backup;
        EXPECT_EQ(+r.segRecNums, 0) << backup;
    }
    EXPECT_TRUE(FileBytes(oldest, 0, 48) == hdrNew) << "the new header was written over the old data";
}

// An extended frame stamped with a time the index's 32-bit unsigned seconds cannot hold is
// refused with a parameter error and stores nothing.
TEST_F(RecordingTest, ExtendedTimesOutsideTheIndexRangeAreRefused) {
    ASSERT_TRUE(Start());
    const std::string hdr = PsStreamGen::stream_header(40);
    const DRAVO_HANDLE h = mgr->OpenWriteSessionEx("ex", 1, U8(hdr), 40);
    ASSERT_NE(h, 0u);
    std::shared_ptr<CWriteSessionEx> s = Wm().GetWriteSessionEx(h);
    const std::string f(500, 'f');
    LogCapture log(5);
    for (int64_t t : {int64_t(-1), int64_t(1) << 32, INT64_MAX}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(WriteEx(h, f, DRAVO_IFRAME_DATA, 1, t), DRAVO_E_PARAM_ERROR);
        EXPECT_EQ(s->DataPos(VIDEO_DATA), 40u);
    }
    EXPECT_TRUE(log.contains("outside the index's time range"));
    EXPECT_EQ(WriteEx(h, f, DRAVO_IFRAME_DATA, 1, int64_t(UINT32_MAX)), 1) << "the last second it can hold";
    EXPECT_EQ(s->DataPos(VIDEO_DATA), 540u);
    ASSERT_EQ(mgr->CloseWriteSessionEx(h, 0), 1);
}

// A file taken over from an earlier recording is written as the new owner's, holding nothing,
// before any of its new bytes: a crash right after the new stream header reached the disk must
// not bring the old recording back over a header and bytes that are no longer its own.
TEST_F(RecordingTest, TakenFileIsMarkedInTheIndexBeforeItsFirstWrite) {
    ASSERT_TRUE(Start());
    PsStreamGen genA(21), genB(22);
    const DRAVO_HANDLE a = OpenCamera("A");
    ASSERT_NE(a, 0u);
    const uint32_t reused = CurrentFileNo(a);
    const std::string recordedA = RecordGops(a, genA, 3);
    ASSERT_EQ(mgr->CloseWriteSession(a, 0), 1);
    ASSERT_TRUE(wait_for([&] {
        const FILE_IDX_RECORD r = FileRecord(reused);
        return camera_of(r) == "A" && r.segRecNums > 0;
    })) << "A's recording is in the index";

    // Every other file is held by a camera of its own: the next take reuses A's file.
    std::vector<DRAVO_HANDLE> fillers;
    for (int i = 0; i < 7; ++i) {
        const std::string id = "F" + std::to_string(i);
        const DRAVO_HANDLE h = OpenCamera(id.c_str());
        ASSERT_NE(h, 0u) << id;
        ASSERT_NE(CurrentFileNo(h), reused);
        fillers.push_back(h);
    }
    // Their takes are in the index before the index writes slow down.
    for (DRAVO_HANDLE h : fillers) ASSERT_EQ(mgr->FlushData(h), 1);
    // Index writes are slowed down: a data write not held back for the take would reach the
    // disk long before any index entry of the new owner.
    const std::string pkg = Package();
    FAULT_RULE slow;
    slow.op = FAULT_OP_WRITE;
    slow.pathContains = index_file_path(pkg, false);
    slow.action = FAULT_DELAY;
    slow.delayMs = 1500;
    slow.times = 0;
    fault_add_rule(slow);
    fault_track_unflushed(DRAVO_RECORD_ROOT);

    const std::string hdrB = PsStreamGen::stream_header(40, 7);
    DRAVO_HANDLE b = 0;
    ASSERT_TRUE(wait_for([&] {
        b = mgr->OpenWriteSession("B", 1, U8(hdrB), 40, 30);
        return b != 0;
    })) << "the search thread offers A's file";
    ASSERT_EQ(CurrentFileNo(b), reused);
    const std::string frameB = genB.iframe(5000);
    ASSERT_EQ(WriteRetry(b, frameB, DRAVO_IFRAME_DATA, 1), 1);
    Advance(31);  // the staged bytes go out by age
    ASSERT_TRUE(wait_for([&] { return FileBytes(reused, 0, 40) == hdrB; }, 10000)) << "B's header reached the disk";
    fault_power_cut();

    Stop();  // nothing more reaches the disk
    const int64_t now = Now();
    fault_reset();  // the power is back
    fault_set_time(now);
    fault_set_tick(TICK0 + 3600000);
    ASSERT_EQ(mgr->Initialize(&params->p, nullptr, 1, 0, 0), 1) << "the disk initializes after the crash";
    started = true;
    const FILE_IDX_RECORD r = FileRecord(reused);
    EXPECT_FALSE(camera_of(r) == "A" && r.fileStatus != FILE_STATUS_UNUSED && r.segRecNums > 0)
        << "the index still describes A's recording in a file B has written over";
    const std::string played = PlayCamera("A");
    EXPECT_TRUE(played == "(no session)" || recordedA.compare(0, played.size(), played) == 0)
        << "A plays " << played.size() << " bytes it never wrote";
}
