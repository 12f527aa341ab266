// The registry of write sessions through the manager: one live session per camera, the task
// limit over both kinds, handles, reuse of closed sessions, flush, failed writes, the disk check
// with each kind of failure and the return to service, many cameras from many threads, and
// Release while cameras are still writing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "record/recording_fixture.h"
#include "support/ps_stream_gen.h"
#include "support/test_drive.h"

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

}  // namespace

// One live session per camera; the limit counts normal sessions for normal opens and both kinds
// for extended opens; handles are distinct, non-zero and survive their decimal text.
TEST_F(RecordingTest, RegistryRulesAndHandles) {
    Options o;
    o.maxRecordTasks = 2;
    ASSERT_TRUE(Start(o));
    LogCapture log(5);
    const std::string hdr = PsStreamGen::stream_header(40);
    const DRAVO_HANDLE a = mgr->OpenWriteSession("a", 1, U8(hdr), 40, 0);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(mgr->OpenWriteSession("a", 1, U8(hdr), 40, 0), 0u);
    EXPECT_TRUE(log.contains("DRAVO_E_RECID_HAS_EXIST"));
    EXPECT_EQ(Write(a, std::string(100, 'x'), DRAVO_IFRAME_DATA, 1), 1) << "the first session is untouched";
    const DRAVO_HANDLE b = mgr->OpenWriteSession("b", 1, U8(hdr), 40, 0);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(mgr->OpenWriteSession("c", 1, U8(hdr), 40, 0), 0u);
    EXPECT_TRUE(log.contains("DRAVO_E_TASKS_REACH_LIMIT"));
    EXPECT_EQ(mgr->OpenWriteSessionEx("x", 1, U8(hdr), 40), 0u);
    EXPECT_TRUE(log.contains("Task TOO large, (iWriteSessionCount + iWriteSessionExCount)=2"));

    ASSERT_EQ(mgr->CloseWriteSession(a, 0), 1);
    ASSERT_EQ(mgr->CloseWriteSession(b, 0), 1);
    const DRAVO_HANDLE x = mgr->OpenWriteSessionEx("x", 1, U8(hdr), 40);
    const DRAVO_HANDLE y = mgr->OpenWriteSessionEx("y", 1, U8(hdr), 40);
    ASSERT_NE(x, 0u);
    ASSERT_NE(y, 0u);
    EXPECT_EQ(mgr->OpenWriteSessionEx("x", 1, U8(hdr), 40), 0u);
    // The writer's file contexts of a and b are free once their closes have completed.
    DRAVO_HANDLE c = 0;
    EXPECT_TRUE(wait_for([&] { return (c = mgr->OpenWriteSession("c", 1, U8(hdr), 40, 0)) != 0; }))
        << "extended sessions do not count against normal opens";

    const std::set<DRAVO_HANDLE> handles = {a, b, x, y, c};
    EXPECT_EQ(handles.size(), 5u);
    for (DRAVO_HANDLE h : handles) {
        char text[32];
        std::snprintf(text, sizeof text, "%llu", (unsigned long long)h);
        EXPECT_EQ(DRAVO_HANDLE(ZUL_Atoi64(text)), h) << text;
    }

    // Handles that name no live session.
    const DRAVO_HANDLE gone = a;
    EXPECT_EQ(Write(gone, std::string(10, 'x'), DRAVO_IFRAME_DATA, 1), DRAVO_E_RECID_NOT_OPEN);
    EXPECT_EQ(mgr->FlushData(gone), 0);
    EXPECT_EQ(mgr->CloseWriteSession(gone, 1), 0);
    EXPECT_EQ(mgr->FlushDataEx(c), 0) << "a normal handle names no extended session";
    EXPECT_EQ(mgr->SwitchSegmentEx(c, 1, 2), DRAVO_E_RECID_NOT_OPEN);
    EXPECT_EQ(WriteEx(c, std::string(10, 'x'), DRAVO_IFRAME_DATA, 1, T0), DRAVO_E_RECID_NOT_OPEN);
    EXPECT_EQ(mgr->CloseWriteSessionEx(x, 1), 1);
    EXPECT_EQ(mgr->CloseWriteSessionEx(x, 1), 0);
}

// A session closed with room left is kept: the camera's next open gets the same handle and
// continues the file; another header starts a new file; without reuse the next open is new.
TEST_F(RecordingTest, ClosedSessionReuse) {
    ASSERT_TRUE(Start());
    PsStreamGen gen(3);
    const std::string hdrA = PsStreamGen::stream_header(48, 1);
    const std::string hdrB = PsStreamGen::stream_header(48, 2);
    const DRAVO_HANDLE h = mgr->OpenWriteSession("cam", 1, U8(hdrA), 48, 0);
    ASSERT_NE(h, 0u);
    const uint32_t file = CurrentFileNo(h);
    const std::string f1 = gen.iframe(5000), f2 = gen.pframe(777);
    ASSERT_EQ(Write(h, f1, DRAVO_IFRAME_DATA, 1), 1);
    ASSERT_EQ(Write(h, f2, DRAVO_OTHER_FRAME_DATA, 1), 1);
    ASSERT_EQ(mgr->CloseWriteSession(h), 1);  // one-argument form: keep for reuse
    EXPECT_EQ(Wm().OldSessionCount(false), 1u);
    EXPECT_EQ(Wm().LiveSessionCount(false), 0u);

    Advance(10);
    EXPECT_EQ(mgr->OpenWriteSession("cam", 1, U8(hdrA), 48, 0), h);
    EXPECT_EQ(CurrentFileNo(h), file) << "the file continues";
    const std::string f3 = gen.iframe(4000);
    ASSERT_EQ(Write(h, f3, DRAVO_IFRAME_DATA, 1), 1);
    ASSERT_EQ(mgr->FlushData(h), 1);
    const FILE_IDX_RECORD r = FileRecord(file);
    EXPECT_EQ(+r.segRecNums, 2);
    const std::vector<SEGMENT_IDX_RECORD> s = Segments(file, 2);
    EXPECT_EQ(+s[0].dataEndPos, 48u + uint32_t(f1.size() + f2.size()) - 1);
    EXPECT_EQ(+s[1].dataStartPos, 48u + uint32_t(f1.size() + f2.size()));
    EXPECT_EQ(+s[1].segStartTime, T0 + 10);
    EXPECT_EQ(+s[1].iframeStartPos, REC_IFRAME_TABLE_START + 32);

    ASSERT_EQ(mgr->CloseWriteSession(h, 1), 1);
    EXPECT_EQ(mgr->OpenWriteSession("cam", 1, U8(hdrB), 48, 0), h) << "same handle, new header";
    const uint32_t fileB = CurrentFileNo(h);
    EXPECT_NE(fileB, file);
    const std::string f4 = gen.iframe(3000);
    ASSERT_EQ(Write(h, f4, DRAVO_IFRAME_DATA, 1), 1);

    ASSERT_EQ(mgr->CloseWriteSession(h, 0), 1);
    EXPECT_EQ(Wm().OldSessionCount(false), 0u);
    const DRAVO_HANDLE h2 = mgr->OpenWriteSession("cam", 1, U8(hdrB), 48, 0);
    ASSERT_NE(h2, 0u);
    EXPECT_NE(h2, h);
    EXPECT_NE(CurrentFileNo(h2), fileB);
    EXPECT_NE(CurrentFileNo(h2), file);

    // At segment position 254 a kept session moves to a new file when it is opened again.
    const std::string small(64, 's');
    for (int i = 0; i < 1000 && Session(h2)->CurSegmentPos() < 254; ++i) {
        WaitForPools();
        ASSERT_EQ(WriteRetry(h2, small, DRAVO_IFRAME_DATA, uint16_t(((i + 1) / 2) % 2 + 1)), 1);
    }
    ASSERT_EQ(Session(h2)->CurSegmentPos(), 254);
    const uint32_t full = CurrentFileNo(h2);
    ASSERT_EQ(mgr->CloseWriteSession(h2, 1), 1);
    EXPECT_EQ(Wm().OldSessionCount(false), 1u);
    EXPECT_EQ(mgr->OpenWriteSession("cam", 1, U8(hdrB), 48, 0), h2);
    EXPECT_NE(CurrentFileNo(h2), full);
    ASSERT_EQ(mgr->CloseWriteSession(h2, 0), 1);
    Stop();
    EXPECT_TRUE(FileBytes(fileB, 0, 48) == hdrB);
    EXPECT_TRUE(FileBytes(fileB, 48, uint32_t(f4.size())) == f4);
    EXPECT_TRUE(FileBytes(file, 48 + f1.size() + f2.size(), uint32_t(f3.size())) == f3);
}

// Kept only with at least 10 MiB left (and fewer than 256 segments, which an extended session
// can reach at rest).
TEST_F(RecordingTest, KeepingNeedsTenMiBAndFewerThan256Segments) {
    ASSERT_TRUE(Start());
    const std::string hdr = PsStreamGen::stream_header(40);
    const std::string mib(1 << 20, 'v');
    const struct {
        const char* camera;
        uint32_t left;
        bool kept;
    } cases[] = {{"keep", REC_KEEP_SESSION_MIN_SPACE, true}, {"drop", REC_KEEP_SESSION_MIN_SPACE - 1, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.camera);
        const DRAVO_HANDLE h = mgr->OpenWriteSession(c.camera, 1, U8(hdr), 40, 0);
        ASSERT_NE(h, 0u);
        uint64_t bytes = REC_SOURCE_REGION_TOP - c.left - 40;
        while (bytes > 0) {
            const uint32_t n = bytes < mib.size() ? uint32_t(bytes) : uint32_t(mib.size());
            ASSERT_EQ(WriteRetry(h, mib.substr(0, n), DRAVO_OTHER_FRAME_DATA, 1), 1);
            bytes -= n;
        }
        ASSERT_EQ(Session(h)->DataPos(SOURCE_DATA) - Session(h)->DataPos(VIDEO_DATA), c.left);
        const size_t before = Wm().OldSessionCount(false);
        ASSERT_EQ(mgr->CloseWriteSession(h, 1), 1);
        EXPECT_EQ(Wm().OldSessionCount(false), before + (c.kept ? 1 : 0));
    }

    const DRAVO_HANDLE x = mgr->OpenWriteSessionEx("ex", 1, U8(hdr), 40);
    ASSERT_NE(x, 0u);
    std::shared_ptr<CWriteSessionEx> s = Wm().GetWriteSessionEx(x);
    for (int i = 0; i < 300 && s->CurSegmentPos() < REC_LAST_SEGMENT_POS; ++i) {
        WaitForPools();
        ASSERT_EQ(WriteExRetry(x, std::string(64, 'e'), DRAVO_OTHER_FRAME_DATA, uint16_t(1 + i % 2), T0), 1);
    }
    ASSERT_EQ(mgr->CloseWriteSessionEx(x, 1), 1);
    EXPECT_EQ(Wm().OldSessionCount(true), 0u) << "256 segments: destroyed";
    EXPECT_NE(mgr->OpenWriteSessionEx("ex", 1, U8(hdr), 40), x);
}

// A write that fails on the disk reports 10001, triggers a disk check within a second and moves
// the camera to a new file at its next frame; the failed file's entry is closed.
TEST_F(RecordingTest, FailedWriteMovesCameraToNewFile) {
    ASSERT_TRUE(Start());
    PsStreamGen gen(21);
    const std::string hdr = PsStreamGen::stream_header(40);
    const DRAVO_HANDLE h = mgr->OpenWriteSession("cam", 1, U8(hdr), 40, 0);
    ASSERT_NE(h, 0u);
    const uint32_t file = CurrentFileNo(h);
    const std::string failing = Session(h)->OpenPath();
    FAULT_RULE rule;
    rule.op = FAULT_OP_WRITE;
    rule.pathContains = record_file_name(file);
    rule.times = 0;
    rule.error = 5;
    fault_add_rule(rule);
    LogCapture log(1);
    ASSERT_EQ(Write(h, gen.iframe(9000), DRAVO_IFRAME_DATA, 1), 1);
    ASSERT_EQ(Write(h, gen.pframe(900), DRAVO_OTHER_FRAME_DATA, 1), 1);
    ASSERT_EQ(mgr->FlushData(h), 1) << "the index write does not depend on the data writes";
    ASSERT_TRUE(wait_for([&] {
        for (auto& c : errors.calls())
            if (c.code == DRAVO_ERR_WRITE_FAILED && c.info == failing) return true;
        return false;
    }));
    // The disk check runs at once although the tick has not moved.
    EXPECT_TRUE(wait_for([&] { return log.contains("CheckDisk Success...file"); }, 3000));

    Advance(1);
    const std::string next = gen.iframe(7000);
    ASSERT_EQ(Write(h, next, DRAVO_IFRAME_DATA, 1), 1);
    const uint32_t moved = CurrentFileNo(h);
    EXPECT_NE(moved, file);
    ASSERT_EQ(mgr->FlushData(h), 1) << "also waits for the failed file's last index entry";
    // The index never describes bytes whose writes failed: the file is handed back as unused.
    EXPECT_EQ(+FileRecord(file).segRecNums, 0);
    EXPECT_EQ(+FileRecord(file).fileStatus, FILE_STATUS_UNUSED);
    EXPECT_EQ(camera_of(FileRecord(moved)), "cam");
    EXPECT_EQ(+FileRecord(moved).fileStartTime, uint32_t(T0)) << "one second later: continues the time line";
    ASSERT_EQ(mgr->CloseWriteSession(h, 0), 1);
    Stop();
    EXPECT_TRUE(FileBytes(moved, 40, uint32_t(next.size())) == next);
}

// Each kind of disk check failure puts the disk in the error set with its kind, reports 10001
// with the disk text and drops the disk's candidate files; once the disk passes again it is back
// in service. The check thread also runs on its own once a minute.
TEST_F(RecordingTest, DiskCheckFailuresAndReturnToService) {
    ASSERT_TRUE(Start());
    const std::string disk = drive.disk();
    const std::string hdr = PsStreamGen::stream_header(40);
    const std::string root = record_root_dir(disk);
    const std::string moved = disk + "/KELDA_MOVED";
    struct Case {
        const char* what;
        uint32_t kind;
        std::function<bool()> arrange;
        std::function<bool()> restore;
    };
    const Case cases[] = {
        {"probe file cannot be opened", DISK_ERR_ACCESS_OPEN,
         [] {
             FAULT_RULE r;
             r.op = FAULT_OP_OPEN;
             r.pathContains = DRAVO_ACCESS_TEST_FILE;
             fault_add_rule(r);
             return true;
         },
         [] { return true; }},
        {"probe write fails", DISK_ERR_WRITE,
         [] {
             FAULT_RULE r;
             r.op = FAULT_OP_WRITE;
             r.pathContains = DRAVO_ACCESS_TEST_FILE;
             fault_add_rule(r);
             return true;
         },
         [] { return true; }},
        {"drive type", DISK_ERR_DRIVE_TYPE,
         [&] {
             fault_set_drive_type(disk, PLAT_DRIVE_REMOVABLE);
             return true;
         },
         [&] {
             fault_set_drive_type(disk, PLAT_DRIVE_FIXED);
             return true;
         }},
        {"record directory gone", DISK_ERR_NO_RECORD_DIR,
         [&] { return ZUL_RenameFile(root.c_str(), moved.c_str()) == 0; },
         [&] { return ZUL_RenameFile(moved.c_str(), root.c_str()) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.arrange()) {
            ADD_FAILURE() << "could not arrange the failure";
            continue;
        }
        LogCapture log(1);
        const size_t calls = errors.calls().size();
        Wm().CheckAssignedDisk();
        std::vector<catfix::ErrorSink::Call> got = errors.calls();
        ASSERT_GT(got.size(), calls);
        EXPECT_EQ(got[calls].kind, DRAVO_DISK_FILE_ERROR);
        EXPECT_EQ(got[calls].code, DRAVO_ERR_WRITE_FAILED);
        EXPECT_EQ(got[calls].info, disk);
        DISK_ERROR_INFO info;
        ASSERT_TRUE(mgr->RuntimeHelper().GetDiskErrorInfo(disk, &info));
        EXPECT_EQ(info.kind, c.kind);
        EXPECT_TRUE(Wm().ValidFiles().GetValidFilesSnapshot(1).empty());
        EXPECT_EQ(log.contains("try to FixDiskProtectedByFAT64"),
                  c.kind == DISK_ERR_ACCESS_OPEN || c.kind == DISK_ERR_WRITE);
        EXPECT_EQ(mgr->OpenWriteSession("waiting", 1, U8(hdr), 40, 0), 0u) << "no file from a failed disk";

        ASSERT_TRUE(c.restore());
        Wm().CheckAssignedDisk();
        EXPECT_FALSE(mgr->RuntimeHelper().GetDiskErrorInfo(disk, &info)) << "back in service";
        ASSERT_TRUE(Wm().ValidFiles().SearchValidFileByQuotaInfo(1));
        EXPECT_FALSE(Wm().ValidFiles().GetValidFilesSnapshot(1).empty());
        const DRAVO_HANDLE h = mgr->OpenWriteSession("after", 1, U8(hdr), 40, 0);
        ASSERT_NE(h, 0u);
        ASSERT_EQ(Write(h, std::string(500, 'a'), DRAVO_IFRAME_DATA, 1), 1);
        ASSERT_EQ(mgr->FlushData(h), 1) << "the index files were reopened";
        ASSERT_EQ(mgr->CloseWriteSession(h, 0), 1);
    }

    // The thread: a minute of driven tick later it checks by itself.
    fault_set_drive_type(disk, PLAT_DRIVE_REMOVABLE);
    const size_t calls = errors.calls().size();
    fault_advance(60000);
    EXPECT_TRUE(wait_for([&] { return errors.calls().size() > calls; }, 5000));
    fault_set_drive_type(disk, PLAT_DRIVE_FIXED);
}

// Many cameras record from their own threads at once; racing opens of one camera give exactly
// one session.
TEST_F(RecordingTest, ManyCamerasFromManyThreads) {
    Options o;
    o.freeMb = 5120;
    o.maxRecordTasks = 16;
    ASSERT_TRUE(Start(o));
    const int kThreads = 12;
    const std::string hdr = PsStreamGen::stream_header(40);
    std::vector<std::thread> threads;
    std::vector<uint64_t> bytes(kThreads, 0), accepted(kThreads, 0);
    std::vector<uint32_t> frontier(kThreads, 0);
    std::vector<uint32_t> files(kThreads, ~0u);
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string cam = "mc" + std::to_string(t);
            PsStreamGen gen(uint32_t(100 + t));
            for (int round = 0; round < 2; ++round) {
                const DRAVO_HANDLE h = mgr->OpenWriteSession(cam.c_str(), 1, U8(hdr), 40, 0);
                if (!h) {
                    failures++;
                    return;
                }
                for (int i = 0; i < 150; ++i) {
                    const bool key = i % 25 == 0;
                    const std::string f = key ? gen.iframe(6000) : gen.pframe(600);
                    int r = 0;
                    for (int tries = 0; tries < 5000 && r == 0; ++tries) {
                        r = mgr->WriteMediaData_T16(h, U8(f), uint32_t(f.size()),
                                                    key ? DRAVO_IFRAME_DATA : DRAVO_OTHER_FRAME_DATA,
                                                    uint16_t(1 + (i / 50) % 2), 0);
                        if (r == 0) ZUL_Sleep(1);
                    }
                    // A frame the writer took only in part (another camera took the last
                    // buffer) is a refusal the camera lives with, not a failure.
                    if (r == 1)
                        accepted[t] += f.size();
                    else if (r != -26 && r != -27)
                        failures++;
                    bytes[t] += f.size();
                }
                if (mgr->FlushData(h) != 1) failures++;
                std::shared_ptr<CWriteSession> s = Wm().GetWriteSessionByHandle(h);
                if (s) {
                    files[t] = FileNoOf(s->OpenPath());
                    frontier[t] = s->DataPos(VIDEO_DATA);
                }
                if (mgr->CloseWriteSession(h, round == 0 ? 1 : 0) != 1) failures++;
            }
        });
    }
    // Racing opens of one camera meanwhile.
    for (int round = 0; round < 12; ++round) {
        std::atomic<int> go{0};
        std::vector<DRAVO_HANDLE> got(4, 0);
        std::vector<std::thread> racers;
        for (int k = 0; k < 4; ++k)
            racers.emplace_back([&, k] {
                while (!go.load()) std::this_thread::yield();
                got[k] = mgr->OpenWriteSession("race", 1, U8(hdr), 40, 0);
            });
        go.store(1);
        for (auto& r : racers) r.join();
        int winners = 0;
        for (DRAVO_HANDLE h : got)
            if (h) {
                ++winners;
                EXPECT_EQ(mgr->CloseWriteSession(h, round % 2), 1);
            }
        EXPECT_EQ(winners, 1) << "round " << round;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    Stop();
    std::set<uint32_t> distinct;
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(t);
        ASSERT_NE(files[t], ~0u);
        distinct.insert(files[t]);
        const FILE_IDX_RECORD r = FileRecord(files[t]);
        EXPECT_EQ(camera_of(r), "mc" + std::to_string(t));
        // Both rounds recorded into the same file: the kept session continued it.
        const std::vector<SEGMENT_IDX_RECORD> segs = Segments(files[t], r.segRecNums);
        ASSERT_GE(segs.size(), 2u);
        const uint64_t recorded = uint64_t(segs.back().dataEndPos) + 1 - segs.front().dataStartPos;
        EXPECT_EQ(recorded, frontier[t] - 40u) << "the index describes what the session holds";
        EXPECT_GE(recorded, accepted[t]);
        EXPECT_LE(recorded, bytes[t]);
    }
    EXPECT_EQ(distinct.size(), size_t(kThreads));
}

// Release while cameras keep writing: it neither deadlocks nor loses the sessions' final index
// entries; frames after it are refused.
TEST_F(RecordingTest, ReleaseWhileCamerasWrite) {
    ASSERT_TRUE(Start());
    const int kCams = 6;
    const std::string hdr = PsStreamGen::stream_header(40);
    std::vector<DRAVO_HANDLE> handles;
    std::vector<uint32_t> files;
    for (int c = 0; c < kCams; ++c) {
        const std::string cam = "rel" + std::to_string(c);
        handles.push_back(mgr->OpenWriteSession(cam.c_str(), 1, U8(hdr), 40, 0));
        ASSERT_NE(handles.back(), 0u);
        files.push_back(CurrentFileNo(handles.back()));
    }
    std::vector<uint64_t> accepted(kCams, 0);
    std::vector<uint64_t> refused(kCams, 0);  // frames the writer took only in part
    std::atomic<int> running{kCams};
    std::vector<std::thread> threads;
    for (int c = 0; c < kCams; ++c)
        threads.emplace_back([&, c] {
            const std::string f(900 + c, char('A' + c));
            for (int i = 0; i < 100000; ++i) {
                const int type = i == 0 || refused[c] ? DRAVO_IFRAME_DATA : DRAVO_OTHER_FRAME_DATA;
                const int r = mgr->WriteMediaData_T16(handles[c], U8(f), uint32_t(f.size()), type, 1, 0);
                if (r == 1) accepted[c] += f.size();
                if (r == -26 || r == -27) {
                    refused[c]++;
                    continue;
                }
                if (r < 0) break;  // released
                if (r == 0) ZUL_Sleep(1);
            }
            running--;
        });
    // Opens and closes go on meanwhile.
    std::atomic<bool> stop{false};
    std::thread opener([&] {
        for (int k = 0; !stop.load(); ++k) {
            const std::string cam = "open" + std::to_string(k % 3);
            const DRAVO_HANDLE h = mgr->OpenWriteSession(cam.c_str(), 1, U8(hdr), 40, 0);
            if (h) mgr->CloseWriteSession(h, k % 2);
        }
    });
    ZUL_Sleep(300);
    EXPECT_EQ(mgr->Release(), 1);
    started = false;
    stop.store(true);
    opener.join();
    for (auto& t : threads) t.join();
    EXPECT_EQ(running.load(), 0);
    EXPECT_EQ(Wm().LiveSessionCount(false) + Wm().OldSessionCount(false), 0u) << "nothing registered after Release";
    for (int c = 0; c < kCams; ++c) {
        SCOPED_TRACE(c);
        const FILE_IDX_RECORD r = FileRecord(files[c]);
        ASSERT_GE(+r.segRecNums, 1);
        EXPECT_GT(accepted[c], 0u);
        const uint64_t recorded = uint64_t(Segments(files[c], r.segRecNums).back().dataEndPos) + 1 - 40;
        EXPECT_GE(recorded, accepted[c]);
        EXPECT_LE(recorded, accepted[c] + refused[c] * (900 + c));
    }
}
