// Host callbacks: made by the manager's notifier thread, in order, with no engine lock held, so
// that a callback may call back into the manager for the very camera it reports on; every one
// queued is made before Release returns. Record files are never refused while some are unused.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/DravoRuntimeHelper.h"
#include "platform/fault.h"
#include "platform/zul.h"
#include "record/recording_fixture.h"
#include "support/ps_stream_gen.h"

using namespace rectest;
using psgen::PsStreamGen;

namespace {

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Runs an action from the first callback with the given code and lets the test wait for it.
struct CallbackAction {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> armed{true};
    std::thread::id thread;

    void Install(catfix::ErrorSink& sink, int code, std::function<void()> action) {
        sink.onCall = [this, code, action](const catfix::ErrorSink::Call& c) {
            if (c.code != code || !armed.exchange(false)) return;
            thread = std::this_thread::get_id();
            action();
            std::lock_guard<std::mutex> g(m);
            done = true;
            cv.notify_all();
        };
    }
    // A callback that deadlocked never comes back: the bound only turns a hang into a failure.
    bool Wait() {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::seconds(60), [this] { return done; });
    }
};

bool file_in_use(CDravoManagerImpl* mgr, const std::string& package, uint32_t fileNo) {
    CDravoRuntimeHelper& rt = mgr->RuntimeHelper();
    FILEIDX* idx = rt.FindFileIdx(package);
    InstanceLockGuard g(rt.FindPackageLock(package));
    return idx && idx->inUse && fileNo < idx->avFiles() && idx->inUse[fileNo];
}

template <typename Pred>
bool wait_for(Pred pred, uint32_t ms = 20000) {
    for (uint32_t waited = 0; waited < ms; waited += 2) {
        if (pred()) return true;
        ZUL_Sleep(2);
    }
    return pred();
}

}  // namespace

namespace {

struct OrderSink {
    std::mutex lock;  // held by the reporter, taken by the callback
    std::vector<int> codes;
    std::thread::id thread;
    static int DRAVO_CALL Callback(DravoManager*, void* user, int, int code, void* info) {
        auto* s = static_cast<OrderSink*>(user);
        std::lock_guard<std::mutex> g(s->lock);
        s->codes.push_back(code);
        s->thread = std::this_thread::get_id();
        EXPECT_TRUE(code != DRAVO_ERR_INDEX_FAILED || (info && std::strcmp(static_cast<char*>(info), "D:/x") == 0));
        return 0;
    }
};

}  // namespace

// The catalogue's reports are queued: the reporting thread may hold a lock the callback takes,
// the callback runs on another thread, in order, and DrainReports returns once all are made.
TEST(HostCallbacks, ReportsAreQueuedAndMadeInOrderOnTheNotifierThread) {
    OrderSink sink;
    DRAVO_STORE_SERVICE_PARAM p;
    p.maxRecordTasks = 1;
    p.errorCallBack = &OrderSink::Callback;
    p.userData = &sink;
    CDravoRuntimeHelper rt;
    ASSERT_TRUE(rt.SetServiceParam(&p));
    {
        std::lock_guard<std::mutex> g(sink.lock);
        for (int code : {DRAVO_ERR_WRITE_FAILED, DRAVO_ERR_INDEX_FAILED, DRAVO_BUFFER_FULL, DRAVO_ERR_NO_RECORD_FILE})
            rt.ReportError(DRAVO_DISK_FILE_ERROR, code, code == DRAVO_ERR_INDEX_FAILED ? "D:/x" : nullptr);
        EXPECT_TRUE(sink.codes.empty()) << "a callback ran on the reporting thread";
    }
    rt.DrainReports();
    std::lock_guard<std::mutex> g(sink.lock);
    EXPECT_EQ(sink.codes, (std::vector<int>{DRAVO_ERR_WRITE_FAILED, DRAVO_ERR_INDEX_FAILED, DRAVO_BUFFER_FULL,
                                            DRAVO_ERR_NO_RECORD_FILE}));
    EXPECT_NE(sink.thread, std::this_thread::get_id());
}

// 10001 of a failed write: the callback flushes, locks and closes the camera's session.
TEST_F(RecordingTest, WriteFailureCallbackMayCallBackForItsCamera) {
    ASSERT_TRUE(Start());
    PsStreamGen gen(4);
    const DRAVO_HANDLE h = OpenCamera("cam");
    ASSERT_NE(h, 0u);
    CallbackAction act;
    int flushed = -1, locked = -1, closed = -1;
    act.Install(errors, DRAVO_ERR_WRITE_FAILED, [&] {
        flushed = mgr->FlushData(h);
        PDRAVO_LOCK_INFO_DETAIL_LIST list = nullptr;
        int err = 0;
        locked = mgr->LockVideoData("cam", 1, T0 - 10, T0 + 10, &list, &err);
        if (list) mgr->ReleaseLockSegmentList(&list);
        closed = mgr->CloseWriteSession(h, 0);
    });
    FAULT_RULE rule;
    rule.op = FAULT_OP_WRITE;
    rule.pathContains = record_file_name(CurrentFileNo(h));
    rule.times = 0;
    fault_add_rule(rule);
    RecordGops(h, gen, 2);
    mgr->FlushData(h);  // the writes go out now, and fail
    if (!act.Wait()) {
        // Never returned: nothing of this test may run after it.
        ADD_FAILURE() << "the callback deadlocked";
        std::abort();
    }
    EXPECT_NE(act.thread, std::this_thread::get_id());
    EXPECT_EQ(closed, 1);
    EXPECT_NE(flushed, -1);
    EXPECT_NE(locked, -1);
    Stop();  // later callbacks are made before the action goes out of scope
}

// 10002 of a failed index write, met by the index thread: the callback locks and deletes; the
// index thread goes on, and later flushes work.
TEST_F(RecordingTest, IndexFailureCallbackMayLockAndDelete) {
    ASSERT_TRUE(Start());
    PsStreamGen gen(5);
    const DRAVO_HANDLE h = OpenCamera("cam");
    ASSERT_NE(h, 0u);
    RecordGops(h, gen, 1);
    CallbackAction act;
    int locked = -100, deleted = -100;
    act.Install(errors, DRAVO_ERR_INDEX_FAILED, [&] {
        PDRAVO_LOCK_INFO_DETAIL_LIST list = nullptr;
        int err = 0;
        locked = mgr->LockVideoData("cam", 1, T0 - 10, T0 + 10, &list, &err);
        if (list) mgr->ReleaseLockSegmentList(&list);
        deleted = mgr->DelCameraRecord("cam", 1, T0 - 100, T0 - 50);
    });
    FAULT_RULE rule;
    rule.op = FAULT_OP_WRITE;
    rule.pathContains = "Index00.bin";
    rule.times = 1;
    fault_add_rule(rule);
    mgr->FlushData(h);  // the index write fails
    if (!act.Wait()) {
        // Never returned: nothing of this test may run after it.
        ADD_FAILURE() << "the callback deadlocked";
        std::abort();
    }
    EXPECT_NE(locked, -100);
    EXPECT_NE(deleted, -100);
    Advance(1);
    RecordGops(h, gen, 1);
    EXPECT_EQ(mgr->FlushData(h), 1) << "the index thread is stuck";
    EXPECT_EQ(mgr->CloseWriteSession(h, 0), 1);
    Stop();
}

// 10009 of a kept session that finds no file when it opens again: the callback closes and
// flushes that very session and locks its camera.
TEST_F(RecordingTest, NoFileCallbackMayCloseTheSessionThatMetIt) {
    Options o;
    o.maxRecordTasks = 16;
    ASSERT_TRUE(Start(o));
    PsStreamGen gen(6);
    const std::string hdrA = PsStreamGen::stream_header(48, 1), hdrB = PsStreamGen::stream_header(48, 2);
    const DRAVO_HANDLE h = mgr->OpenWriteSession("cam", 1, U8(hdrA), 48, 0);
    ASSERT_NE(h, 0u);
    const uint32_t camFile = CurrentFileNo(h);
    RecordGops(h, gen, 1);
    ASSERT_EQ(mgr->CloseWriteSession(h, 1), 1);
    ASSERT_TRUE(wait_for([&] { return !file_in_use(mgr, Package(), camFile); }));
    // Every file taken by other cameras.
    std::vector<DRAVO_HANDLE> others;
    for (int i = 0; i < 8; ++i) {
        others.push_back(OpenCamera(("other" + std::to_string(i)).c_str()));
        ASSERT_NE(others.back(), 0u) << i;
    }
    CallbackAction act;
    int flushed = -1, closed = -1, locked = -100;
    act.Install(errors, DRAVO_ERR_NO_RECORD_FILE, [&] {
        flushed = mgr->FlushData(h);
        PDRAVO_LOCK_INFO_DETAIL_LIST list = nullptr;
        int err = 0;
        locked = mgr->LockVideoData("cam", 1, T0 - 10, T0 + 10, &list, &err);
        if (list) mgr->ReleaseLockSegmentList(&list);
        closed = mgr->CloseWriteSession(h, 0);
    });
    EXPECT_EQ(mgr->OpenWriteSession("cam", 1, U8(hdrB), 48, 0), 0u) << "no file is free";
    if (!act.Wait()) {
        // Never returned: nothing of this test may run after it.
        ADD_FAILURE() << "the callback deadlocked";
        std::abort();
    }
    EXPECT_NE(flushed, -1);
    EXPECT_NE(locked, -100);
    EXPECT_NE(closed, -1);
    for (DRAVO_HANDLE o2 : others) EXPECT_EQ(mgr->CloseWriteSession(o2, 0), 1);
    Stop();
}

// A gate the test opens for a callback: Enter records that the callback started and waits for
// Open; WaitEntered is bounded, so that a callback that never comes is a failure, not a hang.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false, gaveUp = false;
    void Enter() {
        std::unique_lock<std::mutex> g(m);
        entered = true;
        cv.notify_all();
        cv.wait(g, [this] { return open; });
    }
    void GiveUp() {
        std::lock_guard<std::mutex> g(m);
        gaveUp = true;
        cv.notify_all();
    }
    bool WaitEntered() {
        std::unique_lock<std::mutex> g(m);
        cv.wait_for(g, std::chrono::seconds(60), [this] { return entered || gaveUp; });
        return entered;
    }
    void Open() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

// The camera's own calls, made from a callback about it.
struct CameraCalls {
    int flushed = -1, locked = -1, closed = -1;
    void Make(CDravoManagerImpl* mgr, DRAVO_HANDLE h, const char* camera) {
        flushed = mgr->FlushData(h);
        PDRAVO_LOCK_INFO_DETAIL_LIST list = nullptr;
        int err = 0;
        locked = mgr->LockVideoData(camera, 1, T0 - 10, T0 + 10, &list, &err);
        if (list) mgr->ReleaseLockSegmentList(&list);
        closed = mgr->CloseWriteSession(h, 0);
    }
};

// 10006 of a frame refused for want of writer buffers, met on the camera's writing thread with
// its session busy: the callback flushes, locks and closes that very session.
TEST_F(RecordingTest, BufferFullCallbackMayCallBackForItsCamera) {
    Options o;
    o.maxRecordTasks = 1;  // three video buffers in the writer
    o.bufLevelKb = 128;
    ASSERT_TRUE(Start(o));
    PsStreamGen gen(8);
    const DRAVO_HANDLE h = OpenCamera("cam");
    ASSERT_NE(h, 0u);
    CWriteWrap& w = Wm().Writer();
    Gate gate;
    CallbackAction act;
    CameraCalls calls;
    act.Install(errors, DRAVO_BUFFER_FULL, [&] {
        gate.Enter();  // the writer issues again before the flush, so that the flush can complete
        calls.Make(mgr, h, "cam");
    });
    ASSERT_EQ(Write(h, gen.iframe(2000), DRAVO_IFRAME_DATA, 1), 1);
    w.HoldIssuing(true);  // queued buffers stay in use: the pools run dry
    int refusedAt = -1, tries = 0;
    std::thread camera([&] {
        // P-frames go straight to the hand-over, which refuses one it has no buffers for.
        for (; tries < 64 && refusedAt < 0; ++tries)
            if (Write(h, gen.pframe(100 * 1024), DRAVO_OTHER_FRAME_DATA, 1) == 0) refusedAt = tries;
        if (refusedAt < 0) gate.GiveUp();
    });
    const bool entered = gate.WaitEntered();
    w.HoldIssuing(false);
    gate.Open();
    if (!entered) {
        camera.join();
        FAIL() << "no 10006 came; refused at frame " << refusedAt << " of " << tries;
    }
    if (!act.Wait()) {
        // Never returned: nothing of this test may run after it.
        ADD_FAILURE() << "the callback deadlocked";
        std::abort();
    }
    camera.join();
    EXPECT_GE(refusedAt, 1) << "a frame was refused, after at least one was taken";
    EXPECT_NE(act.thread, std::this_thread::get_id());
    EXPECT_EQ(calls.flushed, 1);
    EXPECT_NE(calls.locked, -1);
    EXPECT_EQ(calls.closed, 1);
    Stop();
}

// 10008 of a loop overwrite met by a camera's file switch, on its writing thread with its
// session busy: the callback flushes, locks and closes that very session.
TEST_F(RecordingTest, LoopCoverCallbackMayCallBackForItsCamera) {
    Options o;
    o.maxRecordTasks = 16;
    ASSERT_TRUE(Start(o));  // eight record files
    PsStreamGen gen(9);
    const DRAVO_HANDLE h = OpenCamera("cam");
    ASSERT_NE(h, 0u);
    const uint32_t camFile = CurrentFileNo(h);
    RecordGops(h, gen, 1);
    // Every other file holds a recording of another camera, within its retention.
    std::vector<uint32_t> otherFiles;
    for (int i = 0; i < 7; ++i) {
        const DRAVO_HANDLE c = OpenCamera(("other" + std::to_string(i)).c_str());
        ASSERT_NE(c, 0u) << i;
        otherFiles.push_back(CurrentFileNo(c));
        RecordGops(c, gen, 1);
        ASSERT_EQ(mgr->CloseWriteSession(c, 0), 1);
    }
    for (uint32_t f : otherFiles)
        ASSERT_TRUE(wait_for([&] { return !file_in_use(mgr, Package(), f) && FileRecord(f).segRecNums == 1; }));
    // The overwrite list holds them: the take at the switch leaves a retained file in front.
    ASSERT_TRUE(wait_for([&] {
        Wm().ValidFiles().SearchValidFileByQuotaInfo(1);
        const std::vector<VALID_FILE_ELEMENT> list = Wm().ValidFiles().GetValidFilesSnapshot(1);
        return list.size() >= 2 && list[0].kind == VALID_FILE_RETAINED && list[1].kind == VALID_FILE_RETAINED;
    }));
    // The camera's file up to its last segment but one: its next segment opens a new file.
    const std::string small(64, 's');
    int i = 0;
    for (; i < 1000 && Session(h)->CurSegmentPos() < REC_LAST_SEGMENT_POS - 1; ++i) {
        WaitForPools();
        ASSERT_EQ(WriteRetry(h, small, DRAVO_IFRAME_DATA, uint16_t(((i + 1) / 2) % 2 + 1)), 1);
    }
    ASSERT_EQ(Session(h)->CurSegmentPos(), REC_LAST_SEGMENT_POS - 1);
    ASSERT_EQ(CurrentFileNo(h), camFile);
    WaitForPools();

    mgr->SetLoopRecordAlarm(1);  // from here on, overwriting retained recordings is reported
    CallbackAction act;
    CameraCalls calls;
    act.Install(errors, DRAVO_ERR_LOOP_COVER_ALARM, [&] { calls.Make(mgr, h, "cam"); });
    int written[2] = {-100, -100};
    std::thread camera([&] {
        // A type change is pending after the first, the second opens the segment that switches.
        for (int k = 0; k < 2; ++k, ++i) written[k] = Write(h, small, DRAVO_IFRAME_DATA, uint16_t(((i + 1) / 2) % 2 + 1));
    });
    if (!act.Wait()) {
        // Never returned: nothing of this test may run after it.
        ADD_FAILURE() << "the callback deadlocked";
        std::abort();
    }
    camera.join();
    EXPECT_EQ(written[0], 1);
    EXPECT_EQ(written[1], 1) << "the frame went to the overwritten file";
    EXPECT_NE(act.thread, std::this_thread::get_id());
    EXPECT_EQ(calls.flushed, 1);
    EXPECT_NE(calls.locked, -1);
    EXPECT_EQ(calls.closed, 1);
    Stop();
    bool named = false;
    for (const auto& c : errors.calls())
        if (c.code == DRAVO_ERR_LOOP_COVER_ALARM) named |= c.kind == DRAVO_GENERAL_ERROR && c.info == "VIDEO_LOOP_COVER";
    EXPECT_TRUE(named);
    EXPECT_EQ(+FileRecord(camFile).segRecNums, int(REC_LAST_SEGMENT_POS)) << "the camera left its full file";
}

// Quick open and close cycles with few tasks never leave a camera without a file while files
// are unused, however slowly the files open.
TEST_F(RecordingTest, QuickOpenCloseCyclesAreNeverRefusedAFile) {
    Options o;
    o.maxRecordTasks = 2;
    ASSERT_TRUE(Start(o));
    FAULT_RULE slow;
    slow.op = FAULT_OP_OPEN;
    slow.pathContains = DRAVO_REC_FILE_PREFIX;
    slow.action = FAULT_DELAY;
    slow.delayMs = 200;
    slow.times = 0;
    fault_add_rule(slow);
    PsStreamGen gen(7);
    for (int i = 0; i < 4; ++i) {
        const DRAVO_HANDLE h = OpenCamera(("c" + std::to_string(i % 2)).c_str());
        ASSERT_NE(h, 0u) << "cycle " << i;
        const uint32_t file = CurrentFileNo(h);
        RecordGops(h, gen, 1);
        ASSERT_EQ(mgr->CloseWriteSession(h, 0), 1);
        // The writer's few slots are free again once the closed file is back in the pool.
        ASSERT_TRUE(wait_for([&] { return !file_in_use(mgr, Package(), file); }));
    }
    const DRAVO_HANDLE h = OpenCamera("next");
    ASSERT_NE(h, 0u);
    RecordGops(h, gen, 2);
    EXPECT_EQ(mgr->FlushData(h), 1);
    for (const auto& c : errors.calls()) EXPECT_NE(c.code, DRAVO_ERR_NO_RECORD_FILE);
}

// Every callback queued is made before Release returns.
TEST_F(RecordingTest, ReleaseDeliversEveryQueuedCallback) {
    ASSERT_TRUE(Start());
    std::atomic<int> made{0};
    errors.onCall = [&](const catfix::ErrorSink::Call&) {
        ZUL_Sleep(20);  // a slow host: the reports are still queued when Release starts
        ++made;
    };
    for (int i = 0; i < 5; ++i) mgr->RuntimeHelper().ReportError(DRAVO_GENERAL_ERROR, DRAVO_BUFFER_FULL, nullptr);
    Stop();
    EXPECT_EQ(made.load(), 5);
}
