// Writes, segment switches, closes (kept or not), reopens, locks, unlocks, deletions and the
// allocation's search run against each other on several threads at once (one per camera, one
// locking and unlocking, one deleting and driving the search), beside the engine's own threads,
// in rounds whose interleavings the seed varies. Between rounds every thread stops at a
// checkpoint and the index is brought up to date; there the run checks what holds whatever the
// order of the round was:
//   - every file at rest has the same record in memory and in both index copies, and both
//     copies hold the same segment records;
//   - a segment once seen locked, or reported locked by a lock that answered 1, stays locked
//     (its file never reused) unless an unlock that may have come after it covers it; a segment
//     a session opened before any frame is judged by the start its first frame gave it, and
//     one that never held a frame is gone with nothing to keep;
//   - a lock is refused only for the lock ratio or for a range without a file of the camera;
//   - a lock that answered 1 locked every segment of the range that was certainly there, at
//     rest and in reach of no other change when the round began;
//   - a deletion that answered 1 removed every such segment of its range, and a segment once
//     removed never comes back nor is listed again;
//   - no call hangs: a round or a checkpoint that takes longer than a generous bound aborts the
//     run, naming what each thread was doing.
// At the end every listed segment plays back as whole frames that were written.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "catalogue/catalogue_fixture.h"
#include "retention/retention_fixture.h"
#include "support/ps_stream_gen.h"

namespace rettest {
namespace {

using psgen::PsStreamGen;

constexpr uint32_t FILES = 8;  // the fixture's one package
constexpr int ROUNDS = 60;
constexpr int CAMERA_OPS = 25;     // per camera thread and round
constexpr int RETENTION_OPS = 12;  // per retention thread and round
constexpr int STALL_SECONDS = 120;

// Aborts the run when a phase lasts longer than the bound: a hung call must fail, not hang.
class Watchdog {
public:
    explicit Watchdog(std::function<std::string()> describe)
        : describe_(std::move(describe)), thread_([this] { Run(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void Phase(const std::string& what) {
        std::lock_guard<std::mutex> g(m_);
        phase_ = what;
        ++gen_;
        cv_.notify_all();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> g(m_);
        while (!stop_) {
            const uint64_t seen = gen_;
            if (cv_.wait_for(g, std::chrono::seconds(STALL_SECONDS), [&] { return stop_ || gen_ != seen; })) continue;
            std::fprintf(stderr, "interleaving run stalled for %d s in %s; threads: %s\n", STALL_SECONDS,
                         phase_.c_str(), describe_().c_str());
            std::abort();
        }
    }
    std::function<std::string()> describe_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string phase_ = "start";
    uint64_t gen_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

enum OpKind { OP_LOCK, OP_UNLOCK, OP_DELETE, OP_CLOSE, OP_OPEN };

// One retention call as the threads saw it: its range, its answer and its place in the order
// of calls (begin/end are ticks of one counter, so a.end < b.begin means a was over before b
// began).
struct RetOp {
    OpKind kind;
    int cam;
    int64_t b = 0, e = 0;
    int rc = 0;
    int err = 0;
    uint64_t begin = 0, end = 0;
    std::vector<std::pair<uint32_t, int64_t>> records;  // (file, segment start) of the result list
};

// A segment of a recording: the file, the recording's file start time (a reused file starts
// anew) and the segment's start.
typedef std::tuple<uint32_t, uint32_t, int64_t> SegId;

struct Camera {
    std::string id;
    bool extended = false;
    DRAVO_HANDLE h = 0;  // open session, else 0
    uint32_t keptFile = ~0u;  // the file of the session kept at the last close, else ~0u
    uint16_t recType = 1;
    // Frames accepted, by the frame counter in their pack header.
    std::map<uint16_t, std::string> frames;
    // Segments the session opened before any frame came (a continued file's next segment,
    // opened at the reopen), with the start the first frame gave them (0: none came yet, or
    // the session left the segment without one). The thread reads them off its own session.
    std::map<SegId, int64_t> opened;
    SegId pending{~0u, 0, 0};  // the one still waiting for its first frame
    uint16_t pendingPos = 0;
};

struct FileState {
    FILE_IDX_RECORD rec;
    bool inUse = false;
    std::vector<SEGMENT_IDX_RECORD> segs;
    std::string camera() const { return std::string(rec.cameraId, strnlen(rec.cameraId, sizeof(rec.cameraId))); }
};
typedef std::vector<FileState> Snapshot;

// The lock query's overlap rule (unsigned, as for segments).
bool lock_overlaps(int64_t s, int64_t e, int64_t b, int64_t en) {
    const uint64_t S = uint64_t(s), E = uint64_t(e), B = uint64_t(b), N = uint64_t(en);
    return (S >= B && E <= N) || (S <= B && E > B) || (S < N && E >= N);
}
// Any contact at all: what another call might have reached.
bool touches(int64_t s, int64_t e, int64_t b, int64_t en) { return s <= en && e >= b; }

class InterleaveTest : public RetentionTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    static bool SameEntry(const FILE_IDX_RECORD& a, const FILE_IDX_RECORD& b) {
        return std::strncmp(a.cameraId, b.cameraId, sizeof(a.cameraId)) == 0 && a.fileStatus == b.fileStatus &&
               a.fileStartTime == b.fileStartTime && a.fileEndTime == b.fileEndTime && a.segRecNums == b.segRecNums &&
               a.lockedSegNums == b.lockedSegNums && a.dataSessionType == b.dataSessionType &&
               (b.sessionType == 0 || a.sessionType == b.sessionType);
    }
    static std::string Describe(const FILE_IDX_RECORD& r) {
        char b[256];
        std::snprintf(b, sizeof(b), "[no=%u cam=%.8s status=%u start=%u end=%u segs=%u locked=%u type=%u/%u]",
                      r.fileNo, r.cameraId, unsigned(r.fileStatus), r.fileStartTime, r.fileEndTime,
                      unsigned(r.segRecNums), unsigned(r.lockedSegNums), unsigned(r.sessionType),
                      unsigned(r.dataSessionType));
        return b;
    }

    // The file the camera's open session writes, or ~0u.
    uint32_t LiveFile(const Camera& c) {
        if (!c.h) return ~0u;
        if (c.extended) {
            auto x = Wm().GetWriteSessionEx(c.h);
            return x ? RecordingTest::FileNoOf(x->OpenPath()) : ~0u;
        }
        auto n = Session(c.h);
        return n ? RecordingTest::FileNoOf(n->OpenPath()) : ~0u;
    }

    // The camera's session's record, file and segment position now; false without a session.
    bool SessionRecord(const Camera& c, IDX_RECORD* rec, uint32_t* fileNo, uint16_t* cur) {
        std::shared_ptr<CWriteSessionBase> s;
        if (c.extended)
            s = Wm().GetWriteSessionEx(c.h);
        else
            s = Session(c.h);
        if (!s || s->GetWriteSessionInfo(nullptr, rec, fileNo) != 1) return false;
        if (cur) *cur = s->CurSegmentPos();
        return true;
    }
    // The segment the camera's session writes now, when it holds no frame yet (beyond the
    // file's counted segments) and has a start: its id and position.
    bool UnwrittenSegment(const Camera& c, SegId* id, uint16_t* pos) {
        std::unique_ptr<IDX_RECORD> rec(new IDX_RECORD);
        uint32_t fileNo = 0;
        uint16_t cur = 0;
        if (!SessionRecord(c, rec.get(), &fileNo, &cur)) return false;
        if (cur >= MAX_SEGMENTS_PER_FILE || cur < rec->fileRec.segRecNums || rec->segRec[cur].segStartTime == 0) return false;
        *id = SegId{fileNo, rec->fileRec.fileStartTime, int64_t(rec->segRec[cur].segStartTime)};
        *pos = cur;
        return true;
    }
    // After a write: the start the session's segment at pos of the file has now (-1: the session
    // writes another file).
    int64_t SegmentStartNow(const Camera& c, const SegId& id, uint16_t pos) {
        std::unique_ptr<IDX_RECORD> rec(new IDX_RECORD);
        uint32_t fileNo = 0;
        if (!SessionRecord(c, rec.get(), &fileNo, nullptr) || fileNo != std::get<0>(id) ||
            rec->fileRec.fileStartTime != std::get<1>(id))
            return -1;
        return int64_t(rec->segRec[pos].segStartTime);
    }

    static std::string DescribeSeg(const SEGMENT_IDX_RECORD& g) {
        char b[200];
        std::snprintf(b, sizeof(b), "[%lld..%lld status=%u type=%u data=%u..%u iframe=%u..%u]",
                      (long long)g.segStartTime, (long long)g.segEndTime, unsigned(g.segStatus), unsigned(g.recType),
                      g.dataStartPos, g.dataEndPos, g.iframeStartPos, g.iframeEndPos);
        return b;
    }

    // Every thread is stopped: flushes, waits for the closes and the queued index updates, then
    // reads memory and both index copies. The search thread goes on meanwhile and may send a
    // locked file the removal of its unlocked segments: a read that met such a change half
    // written is read again once it is written (bounded); one that never settles fails.
    Snapshot Checkpoint(std::vector<Camera>& cams, int round) {
        for (Camera& c : cams)
            if (c.h) EXPECT_EQ(c.extended ? mgr->FlushDataEx(c.h) : mgr->FlushData(c.h), 1) << c.id;
        for (Camera& c : cams) Wm().WaitKeptSessionsSettled(c.id.c_str());
        Snapshot snap(FILES);
        std::string issues;
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            for (uint32_t f = 0; f < FILES; ++f) Wm().WaitQueuedUpdate(Package(), f);
            issues = ReadIndex(&snap, round);
            if (issues.empty()) break;
        }
        EXPECT_TRUE(issues.empty()) << issues;
        return snap;
    }
    std::string ReadIndex(Snapshot* snap, int round) {
        std::string issues;
        for (uint32_t f = 0; f < FILES; ++f) {
            FileState& s = (*snap)[f];
            FILE_IDX_RECORD mem, backupRec;
            EXPECT_TRUE(mgr->RuntimeHelper().GetOneRecFileIdx(Package(), f, &mem, &s.inUse));
            std::memset(&s.rec, 0xEE, sizeof(s.rec));
            std::memset(&backupRec, 0xDD, sizeof(backupRec));
            EXPECT_TRUE(catfix::read_record(index_file_path(Package(), false), f, &s.rec));
            EXPECT_TRUE(catfix::read_record(index_file_path(Package(), true), f, &backupRec));
            if (std::memcmp(&s.rec, &backupRec, sizeof(s.rec)) != 0)
                issues += "round " + std::to_string(round) + ": index copies differ at file " + std::to_string(f) + ": " +
                          Describe(s.rec) + " / " + Describe(backupRec) + "\n";
            if (!s.inUse && !SameEntry(mem, s.rec))
                issues += "round " + std::to_string(round) + ": file " + std::to_string(f) +
                          " differs in memory and on disk: " + Describe(mem) + " / " + Describe(s.rec) + "\n";
            const uint32_t n = std::min<uint32_t>(s.rec.segRecNums, MAX_SEGMENTS_PER_FILE);
            s.segs = Segments(f, n);
            const std::vector<SEGMENT_IDX_RECORD> backup = Segments(f, n, true);
            for (uint32_t i = 0; i < n; ++i)
                if (std::memcmp(&s.segs[i], &backup[i], sizeof(SEGMENT_IDX_RECORD)) != 0)
                    issues += "round " + std::to_string(round) + ": index copies hold different records of segment " +
                              std::to_string(i) + " of file " + std::to_string(f) + " " + Describe(s.rec) +
                              " in use " + std::to_string(s.inUse) + ": " + DescribeSeg(s.segs[i]) + " / " +
                              DescribeSeg(backup[i]) + "\n";
        }
        return issues;
    }

    std::string Story(const Snapshot& before, const Snapshot& after, uint32_t fno, const std::vector<RetOp>& ops,
                      int64_t start) {
        std::string out;
        for (const Snapshot* sn : {&before, &after}) {
            const FileState& f = (*sn)[fno];
            out += (sn == &before ? "before " : "after ") + Describe(f.rec) + " inUse " + std::to_string(f.inUse) + ":";
            for (const SEGMENT_IDX_RECORD& g : f.segs)
                out += " " + std::to_string(int64_t(g.segStartTime) - start) + ".." +
                       std::to_string(int64_t(g.segEndTime) - start) + "/" + std::to_string(g.segStatus);
            out += "\n";
        }
        for (const RetOp& o : ops)
            out += std::to_string(o.kind) + " cam " + std::to_string(o.cam) + " [" + std::to_string(o.b - start) + "," +
                   std::to_string(o.e - start) + "] rc " + std::to_string(o.rc) + " ticks " + std::to_string(o.begin) +
                   ".." + std::to_string(o.end) + "\n";
        return out;
    }

    // The segments of the recording id names, as the snapshot holds it; empty when the file
    // has been reused since.
    static std::vector<const SEGMENT_IDX_RECORD*> Find(const Snapshot& s, const SegId& id, const std::string& cam) {
        std::vector<const SEGMENT_IDX_RECORD*> out;
        const FileState& f = s[std::get<0>(id)];
        if (f.rec.fileStartTime != std::get<1>(id) || f.camera() != cam || f.rec.fileStatus == FILE_STATUS_UNUSED)
            return out;
        for (const SEGMENT_IDX_RECORD& g : f.segs)
            if (int64_t(g.segStartTime) == std::get<2>(id)) out.push_back(&g);
        return out;
    }

    // The camera's listed segments as (file, start) with the path of each.
    std::vector<DRAVO_REC_SEGMENT> Listed(const std::string& cam) {
        std::vector<DRAVO_REC_SEGMENT> out;
        const uint16_t all = 0xFFFF;
        const DRAVO_HANDLE h = mgr->OpenReadSession_T16(cam.c_str(), 1, &all, 1, T0 - 100, Now() + 100);
        EXPECT_NE(h, 0u) << cam;
        if (!h) return out;
        DRAVO_REC_SEGMENT* head = nullptr;
        int64_t b = 0, e = 0;
        if (mgr->GetSegmentList(h, &head, &b, &e) > 0)
            for (DRAVO_REC_SEGMENT* s = head; s; s = s->next) out.push_back(*s);
        mgr->CloseReadSession(h);
        return out;
    }

    // Every listed segment of the camera reads back as whole frames, each one that was written.
    void CheckWholeFrames(const Camera& c, int* segmentsRead, uint64_t* bytesRead) {
        const uint16_t all = 0xFFFF;
        const DRAVO_HANDLE h = mgr->OpenReadSession_T16(c.id.c_str(), 1, &all, 1, T0 - 100, Now() + 100);
        ASSERT_NE(h, 0u);
        DRAVO_REC_SEGMENT* head = nullptr;
        int64_t b = 0, e = 0;
        std::vector<DRAVO_REC_SEGMENT*> segs;
        if (mgr->GetSegmentList(h, &head, &b, &e) > 0)
            for (DRAVO_REC_SEGMENT* s = head; s; s = s->next) segs.push_back(s);
        std::string buf(64 * 1024, '\0');
        for (DRAVO_REC_SEGMENT* s : segs) {
            std::string data;
            for (uint32_t off = 0;;) {
                const int r = mgr->ReadVideoData(h, s->segmentID, 1, off, reinterpret_cast<uint8_t*>(buf.data()),
                                                 uint32_t(buf.size()));
                if (r <= 0) break;
                data.append(buf.data(), size_t(r));
                off += uint32_t(r);
            }
            ++*segmentsRead;
            *bytesRead += data.size();
            for (size_t p = 0; p < data.size();) {
                const std::string head20 = data.substr(p, 20);
                ASSERT_TRUE(head20.size() == 20 && head20.compare(0, 4, std::string("\0\0\1\xBA", 4)) == 0)
                    << c.id << ": segment " << s->startTime << " of " << s->filePath << " holds no frame start at "
                    << p << " of its " << data.size() << " bytes";
                const auto it = c.frames.find(PsStreamGen::read_stuffing(head20));
                ASSERT_TRUE(it != c.frames.end()) << c.id << ": a frame that was never accepted at " << p;
                ASSERT_EQ(data.compare(p, it->second.size(), it->second), 0)
                    << c.id << ": frame at " << p << " of segment " << s->startTime << " of " << s->filePath
                    << " stored in part or changed";
                p += it->second.size();
            }
        }
        mgr->CloseReadSession(h);
    }
};

TEST_P(InterleaveTest, ConcurrentOperationsKeepMemoryDiskAndReportedChangesInStep) {
    ASSERT_TRUE(StartSeeded(75, 4));
    const uint32_t seed = GetParam();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::vector<Camera> cams(3);
    cams[0].id = "n0";
    cams[1].id = "n1";
    cams[2].id = "x0";
    cams[2].extended = true;
    const std::string hdr = PsStreamGen::stream_header(40);
    const int64_t start = Now();
    std::vector<PsStreamGen> gens;
    for (size_t i = 0; i < cams.size(); ++i) gens.emplace_back(uint32_t(9 + i));

    // What each thread is doing, for the watchdog's report.
    const int threads = int(cams.size()) + 2;
    std::vector<std::atomic<const char*>> doing(threads);
    for (auto& d : doing) d.store("idle");
    Watchdog dog([&] {
        std::string s;
        for (int t = 0; t < threads; ++t) s += std::to_string(t) + ":" + doing[t].load() + " ";
        return s;
    });

    std::atomic<uint64_t> ticks{0};
    std::map<std::string, int> tally;  // what happened, by kind (guarded by opsLock while threads run)
    std::mutex opsLock;
    std::vector<RetOp> ops;  // this round's retention calls
    // Locks take short ranges anywhere; unlocks and deletions also long ones, so that they
    // often cover whole segments.
    auto random_range = [&](std::mt19937& rng, OpKind kind, int64_t* b, int64_t* e) {
        // Mostly the last few minutes, which the files still hold.
        const int64_t now = Now();
        *b = std::max<int64_t>(start - 5, now - 5 - int64_t(rng() % (rng() % 4 ? 300 : 2000)));
        *e = *b + 1 + int64_t(rng() % (kind == OP_LOCK || rng() % 2 ? 40 : 200));
    };
    auto retention_call = [&](std::mt19937& rng, OpKind kind, int cam) {
        RetOp op;
        op.kind = kind;
        op.cam = cam;
        random_range(rng, kind, &op.b, &op.e);
        const char* id = cams[size_t(cam)].id.c_str();
        PDRAVO_LOCK_INFO_DETAIL_LIST list = nullptr;
        op.begin = ticks.fetch_add(1);
        if (kind == OP_LOCK)
            op.rc = mgr->LockVideoData(id, 1, op.b, op.e, &list, &op.err);
        else if (kind == OP_UNLOCK)
            op.rc = mgr->UnlockVideoData(id, 1, op.b, op.e, &list, &op.err);
        else
            op.rc = mgr->DelCameraRecord(id, 1, op.b, op.e);
        op.end = ticks.fetch_add(1);
        for (PDRAVO_LOCK_INFO_DETAIL_LIST n = list; n; n = n->next)
            for (DRAVO_LOCK_SEGMENT* s = n->pLockSegment; s; s = s->next)
                op.records.emplace_back(RecordingTest::FileNoOf(s->filePath), s->startTime);
        if (list) EXPECT_EQ(mgr->ReleaseLockSegmentList(&list), 1);
        std::lock_guard<std::mutex> g(opsLock);
        ops.push_back(std::move(op));
    };

    auto camera_thread = [&](int ci, std::mt19937 rng) {
        Camera& c = cams[size_t(ci)];
        PsStreamGen& gen = gens[size_t(ci)];
        std::atomic<const char*>& d = doing[size_t(ci)];
        for (int k = 0; k < CAMERA_OPS; ++k) {
            const uint32_t op = rng() % 100;
            if (rng() % 3 == 0) std::this_thread::yield();
            if (op < 60) {
                if (!c.h) continue;
                d.store("write");
                if (rng() % 4 == 0) c.recType = uint16_t(c.recType % 3 + 1);  // a segment switch follows
                const std::string f = gen.iframe(600 + rng() % 400);
                int r = 0;
                for (int tries = 0; tries < 3 && r != 1; ++tries) {
                    WaitForPools();
                    r = c.extended ? WriteEx(c.h, f, DRAVO_IFRAME_DATA, c.recType, Now())
                                   : Write(c.h, f, DRAVO_IFRAME_DATA, c.recType);
                    // The first frame a segment opened before it meets stamps the segment
                    // anew (a refused one too).
                    if (std::get<0>(c.pending) != ~0u) {
                        const int64_t now = SegmentStartNow(c, c.pending, c.pendingPos);
                        if (now != std::get<2>(c.pending)) {
                            if (now > 0) c.opened[c.pending] = now;
                            c.pending = SegId{~0u, 0, 0};
                        }
                    }
                }
                if (r == 1) c.frames[PsStreamGen::read_stuffing(f)] = f;
                if (r != 1) {
                    std::lock_guard<std::mutex> g(opsLock);
                    ++tally["write refused " + std::to_string(r)];
                }
                Advance(1 + rng() % 3);
            } else if (op < 75) {
                if (!c.h) continue;
                d.store("close");
                const int keep = int(rng() % 2);
                c.keptFile = keep ? LiveFile(c) : ~0u;
                RetOp cl;
                cl.kind = OP_CLOSE;
                cl.cam = ci;
                cl.begin = ticks.fetch_add(1);
                cl.rc = c.extended ? mgr->CloseWriteSessionEx(c.h, keep) : mgr->CloseWriteSession(c.h, keep);
                cl.end = ticks.fetch_add(1);
                EXPECT_EQ(cl.rc, 1) << c.id;
                c.pending = SegId{~0u, 0, 0};
                {
                    std::lock_guard<std::mutex> g(opsLock);
                    ops.push_back(cl);
                }
                c.h = 0;
                // Half the time a lock or a deletion of the camera follows at once, while the
                // close's last writes and index entry are still on their way.
                if (rng() % 2) {
                    d.store("lock or delete after close");
                    retention_call(rng, rng() % 2 ? OP_LOCK : OP_DELETE, ci);
                }
            } else if (op < 90) {
                if (c.h) continue;
                d.store("open");
                RetOp op;
                op.kind = OP_OPEN;
                op.cam = ci;
                op.begin = ticks.fetch_add(1);
                c.h = c.extended ? mgr->OpenWriteSessionEx(c.id.c_str(), 1, U8(hdr), 40)
                                 : mgr->OpenWriteSession(c.id.c_str(), 1, U8(hdr), 40, 0);
                op.end = ticks.fetch_add(1);
                // 2: the kept session continues its file.
                op.rc = !c.h ? 0 : c.keptFile != ~0u && LiveFile(c) == c.keptFile ? 2 : 1;
                if (c.h && UnwrittenSegment(c, &c.pending, &c.pendingPos)) c.opened.emplace(c.pending, 0);
                std::lock_guard<std::mutex> g(opsLock);
                ops.push_back(op);
            } else {
                Advance(1 + rng() % 5);
            }
            d.store("between calls");
        }
        d.store("done");
    };
    auto locker_thread = [&](std::mt19937 rng) {
        std::atomic<const char*>& d = doing[cams.size()];
        for (int k = 0; k < RETENTION_OPS; ++k) {
            const bool lock = rng() % 100 < 40;
            d.store(lock ? "lock" : "unlock");
            retention_call(rng, lock ? OP_LOCK : OP_UNLOCK, int(rng() % cams.size()));
            d.store("between calls");
            if (rng() % 2) std::this_thread::yield();
        }
        d.store("done");
    };
    auto deleter_thread = [&](std::mt19937 rng) {
        std::atomic<const char*>& d = doing[cams.size() + 1];
        for (int k = 0; k < RETENTION_OPS; ++k) {
            if (rng() % 100 < 60) {
                d.store("delete");
                retention_call(rng, OP_DELETE, int(rng() % cams.size()));
            } else {
                d.store("search");
                Wm().ValidFiles().SearchValidFileByQuotaInfo(1);
            }
            d.store("between calls");
            if (rng() % 2) std::this_thread::yield();
        }
        d.store("done");
    };

    std::map<SegId, std::string> locked;    // must stay locked, with the camera
    std::map<SegId, std::string> excluded;  // must stay removed, with the camera
    dog.Phase("first checkpoint");
    Snapshot before = Checkpoint(cams, -1);
    std::mt19937 master(seed);
    for (int round = 0; round < ROUNDS; ++round) {
        ops.clear();
        dog.Phase("round " + std::to_string(round));
        {
            std::vector<std::thread> ts;
            for (size_t i = 0; i < cams.size(); ++i) ts.emplace_back(camera_thread, int(i), std::mt19937(master()));
            ts.emplace_back(locker_thread, std::mt19937(master()));
            ts.emplace_back(deleter_thread, std::mt19937(master()));
            for (std::thread& t : ts) t.join();
        }
        dog.Phase("checkpoint after round " + std::to_string(round));
        const Snapshot after = Checkpoint(cams, round);
        if (HasFatalFailure()) return;

        auto is_live_segment = [&](const Snapshot& s, uint32_t f, size_t i) {
            return s[f].inUse && i + 1 == s[f].segs.size();
        };
        // Locks reported done and seen before stay in force unless an unlock may have undone them.
        for (auto it = locked.begin(); it != locked.end();) {
            bool undone = false;
            for (const RetOp& o : ops)
                if (o.kind == OP_UNLOCK && cams[size_t(o.cam)].id == it->second)
                    undone |= o.b <= std::get<2>(it->first) && std::get<2>(it->first) <= o.e;  // unlocks take segments inside
            if (undone)
                it = locked.erase(it);
            else
                ++it;
        }
        for (const RetOp& o : ops) {
            const std::string& cam = cams[size_t(o.cam)].id;
            if (o.kind == OP_CLOSE || o.kind == OP_OPEN) continue;
            const char* kind = o.kind == OP_LOCK ? "lock" : o.kind == OP_UNLOCK ? "unlock" : "delete";
            ++tally[std::string(kind) + " " + std::to_string(o.rc) + (o.rc == 1 ? "" : " err " + std::to_string(o.err))];
            // A lock is refused only when the ratio is reached or the camera has no file in
            // the range: never for a file that is held.
            if (o.kind == OP_LOCK && o.rc != 1)
                EXPECT_TRUE(o.err == DRAVO_E_LOCK_RATIO || o.err == DRAVO_E_LOCK_SEARCH)
                    << "round " << round << ": lock of " << cam << " answered " << o.rc << " with " << o.err;
            if (o.rc != 1 || o.kind == OP_UNLOCK) continue;
            // A deletion that meets a close of the camera may mark the segments of the file in
            // the session's record after the close wrote it, and answer 1 with nothing of that
            // file removed; what it did is not certain then.
            // An unlock or a deletion that may have come between this call and the checkpoint,
            // and a lock that may have come before this deletion.
            auto may_follow = [&](const RetOp& x, OpKind k, int64_t s, int64_t e) {
                return x.kind == k && x.cam == o.cam && x.end > o.begin && touches(s, e, x.b, x.e);
            };
            auto may_precede = [&](const RetOp& x, OpKind k, int64_t s, int64_t e) {
                return x.kind == k && x.cam == o.cam && x.begin < o.end && touches(s, e, x.b, x.e);
            };
            if (o.kind == OP_LOCK) {
                // The records of the result are locked now, in a recording that still exists.
                for (auto r : o.records) {
                    const int64_t reported = r.second;
                    // A segment the session opened before any frame: its first frame gave it
                    // the start the index knows it by, or it never held one and is gone.
                    bool unwritten = false;
                    for (const auto& kv : cams[size_t(o.cam)].opened)
                        if (std::get<0>(kv.first) == r.first && std::get<2>(kv.first) == r.second) {
                            unwritten = kv.second == 0;
                            if (kv.second) {
                                if (kv.second != r.second) ++tally["lock records of a segment stamped anew by its first frame"];
                                r.second = kv.second;
                            }
                        }
                    if (unwritten) {
                        ++tally["lock records of a segment that never held a frame"];
                        continue;
                    }
                    bool unlocked = false;
                    for (const RetOp& x : ops) unlocked |= may_follow(x, OP_UNLOCK, r.second, r.second);
                    if (unlocked) continue;
                    ASSERT_LT(r.first, FILES);
                    const FileState& f = after[r.first];
                    bool found = false;
                    for (const SEGMENT_IDX_RECORD& g : f.segs)
                        found |= int64_t(g.segStartTime) == r.second && g.segStatus == SEG_STATUS_LOCKED;
                    std::string segs;
                    for (const SEGMENT_IDX_RECORD& g : f.segs)
                        segs += " " + std::to_string(int64_t(g.segStartTime) - start) + ".." +
                                std::to_string(int64_t(g.segEndTime) - start) + "/" + std::to_string(g.segStatus);
                    ASSERT_TRUE(found && f.camera() == cam)
                        << "round " << round << ": " << cam << " segment " << r.second - start << " (reported as "
                        << reported - start << ") of file " << r.first << " reported locked is not: " << Describe(f.rec) << segs << " live "
                        << f.inUse << " before " << Describe(before[r.first].rec) << "\nthis lock: ticks " << o.begin
                        << ".." << o.end << "\n" << Story(before, after, r.first, ops, start);
                    locked[SegId{r.first, f.rec.fileStartTime, r.second}] = cam;
                    ++tally["lock records checked"];
                }
            }
            // Every segment of the range that was there at rest when the round began, in reach
            // of no other call, is locked (or removed) now.
            for (uint32_t fno = 0; fno < FILES; ++fno) {
                const FileState& f = before[fno];
                if (f.camera() != cam || f.rec.fileStatus == FILE_STATUS_UNUSED) continue;
                // Files are found by their span first (a file's span only grows while it is
                // recorded); one whose span is a single second is never found.
                const int64_t fs = f.rec.fileStartTime, fe = f.rec.fileEndTime;
                if (fs >= fe || !((fs >= o.b && fe <= o.e) || (fs <= o.b && fe > o.b) || (fs < o.e && fe >= o.e)))
                    continue;
                for (size_t i = 0; i < f.segs.size(); ++i) {
                    const SEGMENT_IDX_RECORD& g = f.segs[i];
                    const int64_t s = int64_t(g.segStartTime), e = int64_t(g.segEndTime);
                    if (s > e || is_live_segment(before, fno, i)) continue;
                    bool reachable = false;
                    for (const RetOp& x : ops)
                        reachable |= o.kind == OP_LOCK ? may_follow(x, OP_UNLOCK, s, e) : may_precede(x, OP_LOCK, s, e);
                    if (reachable) continue;
                    const SegId id{fno, f.rec.fileStartTime, s};
                    const std::vector<const SEGMENT_IDX_RECORD*> now = Find(after, id, cam);
                    if (now.empty()) continue;  // the file was reused meanwhile
                    bool ok = false;
                    if (o.kind == OP_LOCK) {
                        if (g.segStatus == SEG_STATUS_EXCLUDED || !lock_overlaps(s, e, o.b, o.e)) continue;
                        // Locked, or removed before the lock came (by a deletion, or by the
                        // search's pass over a locked file): never left as it was.
                        for (const SEGMENT_IDX_RECORD* n : now) ok |= n->segStatus != SEG_STATUS_NORMAL;
                        ASSERT_TRUE(ok) << "round " << round << ": lock of " << cam << " [" << o.b - start << ", "
                                        << o.e - start << "] answered 1 but left segment " << s - start << ".."
                                        << e - start << " of file " << fno << " unlocked";
                        ++tally["lock range segments checked"];
                    } else {
                        if (g.segStatus != SEG_STATUS_NORMAL || s < o.b || e > o.e) continue;
                        // An extended session never removes the segment before the one it
                        // writes, and a reopen may continue any file at rest.
                        if (cams[size_t(o.cam)].extended && i + 2 >= f.segs.size()) continue;
                        for (const SEGMENT_IDX_RECORD* n : now) ok |= n->segStatus == SEG_STATUS_EXCLUDED;
                        ASSERT_TRUE(ok) << "round " << round << ": deletion of " << cam << " [" << o.b - start << ", "
                                        << o.e - start << "] answered 1 but left segment " << s - start << ".."
                                        << e - start << " of file " << fno << "\n" << Story(before, after, fno, ops, start);
                        ++tally["delete range segments checked"];
                    }
                }
            }
        }
        // Locks in force and removals stay so.
        for (const auto& kv : locked) {
            const std::vector<const SEGMENT_IDX_RECORD*> now = Find(after, kv.first, kv.second);
            bool ok = false;
            for (const SEGMENT_IDX_RECORD* n : now) ok |= n->segStatus == SEG_STATUS_LOCKED;
            ASSERT_TRUE(ok) << "round " << round << ": locked segment " << std::get<2>(kv.first) - start << " of file "
                            << std::get<0>(kv.first) << " (" << kv.second << ") "
                            << (now.empty() ? "gone: the file was reused" : "no longer locked") << ", now "
                            << Describe(after[std::get<0>(kv.first)].rec);
        }
        for (auto it = excluded.begin(); it != excluded.end();) {
            const std::vector<const SEGMENT_IDX_RECORD*> now = Find(after, it->first, it->second);
            if (now.empty()) {  // reused: gone for good
                it = excluded.erase(it);
                continue;
            }
            bool ok = false;
            for (const SEGMENT_IDX_RECORD* n : now) ok |= n->segStatus == SEG_STATUS_EXCLUDED;
            ASSERT_TRUE(ok) << "round " << round << ": removed segment " << std::get<2>(it->first) - start
                            << " of file " << std::get<0>(it->first) << " came back";
            ++it;
        }
        // What the index holds now joins what must stay.
        for (uint32_t fno = 0; fno < FILES; ++fno) {
            const FileState& f = after[fno];
            if (f.rec.fileStatus == FILE_STATUS_UNUSED) continue;
            for (const SEGMENT_IDX_RECORD& g : f.segs) {
                const SegId id{fno, f.rec.fileStartTime, int64_t(g.segStartTime)};
                if (g.segStatus == SEG_STATUS_LOCKED) locked.emplace(id, f.camera());
                if (g.segStatus == SEG_STATUS_EXCLUDED) excluded.emplace(id, f.camera());
            }
        }
        // No removed segment is listed for playback.
        for (const Camera& c : cams)
            for (const DRAVO_REC_SEGMENT& s : Listed(c.id)) {
                const uint32_t fno = RecordingTest::FileNoOf(s.filePath);
                ASSERT_LT(fno, FILES);
                const std::vector<const SEGMENT_IDX_RECORD*> now =
                    Find(after, SegId{fno, after[fno].rec.fileStartTime, s.startTime}, c.id);
                bool kept = now.empty();  // a segment the listing names otherwise
                for (const SEGMENT_IDX_RECORD* n : now) kept |= n->segStatus != SEG_STATUS_EXCLUDED;
                ASSERT_TRUE(kept) << "round " << round << ": removed segment " << s.startTime - start << " of file "
                                  << fno << " is listed";
            }
        tally["locked segments in force"] = std::max<int>(tally["locked segments in force"], int(locked.size()));
        tally["removed segments seen"] = std::max<int>(tally["removed segments seen"], int(excluded.size()));
        before = after;
        // Every third round starts with no lock at all, so that the lock ratio does not stop
        // the locks of the rounds after it.
        if (round % 3 == 2) {
            dog.Phase("unlocking all after round " + std::to_string(round));
            for (const Camera& c : cams) {
                PDRAVO_LOCK_INFO_DETAIL_LIST list = nullptr;
                int err = 0;
                mgr->UnlockVideoData(c.id.c_str(), 1, start - 100, Now() + 100, &list, &err);
                if (list) EXPECT_EQ(mgr->ReleaseLockSegmentList(&list), 1);
                for (auto it = locked.begin(); it != locked.end();)
                    if (it->second == c.id)
                        it = locked.erase(it);
                    else
                        ++it;
            }
            before = Checkpoint(cams, round);
        }
    }
    dog.Phase("playback");
    int segmentsRead = 0;
    uint64_t bytesRead = 0;
    for (const Camera& c : cams) {
        CheckWholeFrames(c, &segmentsRead, &bytesRead);
        if (HasFatalFailure()) return;
    }
    dog.Phase("closing");
    for (Camera& c : cams)
        if (c.h) c.extended ? mgr->CloseWriteSessionEx(c.h, 0) : mgr->CloseWriteSession(c.h, 0);
    for (const auto& kv : tally) std::printf("%s: %d\n", kv.first.c_str(), kv.second);
    std::printf("played back: %d segments, %llu bytes\n", segmentsRead, (unsigned long long)bytesRead);
    // The run did what it is for: the checks met many reported changes of every kind.
    EXPECT_GE(tally["lock 1"], 5);
    EXPECT_GE(tally["unlock 1"], 5);
    EXPECT_GE(tally["delete 1"], 5);
    EXPECT_GE(tally["lock records checked"], 5);
    EXPECT_GE(tally["lock range segments checked"], 2);
    EXPECT_GE(tally["delete range segments checked"], 2);
    EXPECT_GE(segmentsRead, 3);
}

INSTANTIATE_TEST_SUITE_P(Seeds, InterleaveTest, ::testing::Values(4986285u, 77u));

}  // namespace
}  // namespace rettest
