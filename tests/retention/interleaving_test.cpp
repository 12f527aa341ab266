// Writes, segment switches, closes (kept or not), reopens, locks, unlocks, deletions and the
// allocation's search in a seeded random order against each other and the engine's own
// threads. After every step, once the index has caught up: every file at rest has the same
// record in memory and in both index copies, every lock reported done is on disk, and every
// segment a deletion reported done removed stays removed.
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/fault.h"
#include "retention/retention_fixture.h"
#include "support/ps_stream_gen.h"

namespace rettest {
namespace {

using psgen::PsStreamGen;

struct Camera {
    std::string id;
    bool extended;
    DRAVO_HANDLE h = 0;  // open session, else 0
    bool kept = false;   // closed and kept for reuse
    uint16_t recType = 1;
};

// (file, segment start time, file start time): a segment as the oracle remembers it.
typedef std::tuple<uint32_t, int64_t, uint32_t> SegKey;

class InterleaveTest : public RetentionTest {
protected:
    // The fields the index keeps per file (the session type of a file never recorded lives in
    // memory only: the space division assigns it at load).
    static bool SameEntry(const FILE_IDX_RECORD& a, const FILE_IDX_RECORD& b) {
        return std::strncmp(a.cameraId, b.cameraId, sizeof(a.cameraId)) == 0 && a.fileStatus == b.fileStatus &&
               a.fileStartTime == b.fileStartTime && a.fileEndTime == b.fileEndTime && a.segRecNums == b.segRecNums &&
               a.lockedSegNums == b.lockedSegNums && a.dataSessionType == b.dataSessionType &&
               (b.sessionType == 0 || a.sessionType == b.sessionType);
    }
    static std::string Describe(const FILE_IDX_RECORD& r) {
        char b[256];
        std::snprintf(b, sizeof(b), "[no=%u cam=%.8s status=%u start=%u end=%u segs=%u locked=%u type=%u/%u mark=%u intell=%u]",
                      r.fileNo, r.cameraId, unsigned(r.fileStatus), r.fileStartTime, r.fileEndTime,
                      unsigned(r.segRecNums), unsigned(r.lockedSegNums), unsigned(r.sessionType),
                      unsigned(r.dataSessionType), unsigned(r.fileInitMark), unsigned(r.intellCount));
        return b;
    }
    std::vector<SEGMENT_IDX_RECORD> DiskSegments(uint32_t file, const FILE_IDX_RECORD& r) {
        return Segments(file, std::min<uint32_t>(r.segRecNums, MAX_SEGMENTS_PER_FILE));
    }
    // The file the camera's open session writes, or ~0u.
    uint32_t LiveFile(const Camera& c) {
        if (!c.h) return ~0u;
        if (c.extended) {
            auto x = Wm().GetWriteSessionEx(c.h);
            return x ? RecordingTest::FileNoOf(x->OpenPath()) : ~0u;
        }
        auto s = Session(c.h);
        return s ? RecordingTest::FileNoOf(s->OpenPath()) : ~0u;
    }
    void Quiesce(std::vector<Camera>& cams) {
        for (Camera& c : cams)
            if (c.h) c.extended ? mgr->FlushDataEx(c.h) : mgr->FlushData(c.h);
        for (Camera& c : cams) Wm().WaitKeptSessionsSettled(c.id.c_str());
        for (uint32_t f = 0; f < 8; ++f) Wm().WaitQueuedUpdate(Package(), f);
    }
};

class InterleaveSeedTest : public InterleaveTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(InterleaveSeedTest, RandomOperationsKeepMemoryDiskAndReportedChangesInStep) {
    ASSERT_TRUE(StartSeeded(75, 4));
    const uint32_t seed = GetParam();
    std::mt19937 rng(seed);
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::vector<Camera> cams = {{"n0", false}, {"n1", false}, {"x0", true}};
    PsStreamGen gen(9);
    const std::string hdr = PsStreamGen::stream_header(40);
    std::set<SegKey> locked, deleted;
    const int64_t start = Now();
    auto range = [&](int64_t* b, int64_t* e) {
        const int64_t span = std::max<int64_t>(Now() - start, 1);
        *b = start - 5 + int64_t(rng() % uint32_t(span + 10));
        *e = *b + 1 + int64_t(rng() % 40);
    };

    std::map<std::string, int> done;  // operations that changed something, by kind
    const int steps = 3000;
    for (int step = 0; step < steps; ++step) {
        Camera& c = cams[rng() % cams.size()];
        const uint32_t op = rng() % 100;
        std::string what;
        if (op < 45) {
            what = "write";
            if (!c.h) continue;
            if (rng() % 4 == 0) c.recType = uint16_t(c.recType % 3 + 1);  // a segment switch follows
            WaitForPools();
            const std::string f = gen.iframe(600 + rng() % 400);
            if ((c.extended ? WriteExRetry(c.h, f, DRAVO_IFRAME_DATA, c.recType, Now())
                            : WriteRetry(c.h, f, DRAVO_IFRAME_DATA, c.recType)) == 1)
                ++done[what];
            Advance(1 + rng() % 3);
        } else if (op < 55) {
            what = "close";
            if (!c.h) continue;
            const int keep = int(rng() % 2);
            ASSERT_EQ(c.extended ? mgr->CloseWriteSessionEx(c.h, keep) : mgr->CloseWriteSession(c.h, keep), 1);
            c.h = 0;
            c.kept = keep != 0;
            ++done[what];
            // Half the time a lock or a deletion of the camera follows at once, while the close's
            // last writes and index entry are still on their way.
            if (rng() % 2) {
                int64_t b, e;
                range(&b, &e);
                if (rng() % 2) {
                    if (Lock(c.id, b, e) == 1)
                        for (const auto& r : LastRecords())
                            locked.insert(SegKey{r.first, r.second, RecordOnDisk(r.first).fileStartTime});
                } else if (mgr->DelCameraRecord(c.id.c_str(), 1, b, e) == 1) {
                    ++done["delete after close"];
                }
            }
        } else if (op < 65) {
            what = "open";
            if (c.h) continue;
            c.h = c.extended ? mgr->OpenWriteSessionEx(c.id.c_str(), 1, U8(hdr), 40)
                             : mgr->OpenWriteSession(c.id.c_str(), 1, U8(hdr), 40, 0);
            if (c.h) ++done[what];
        } else if (op < 77) {
            what = "lock";
            int64_t b, e;
            range(&b, &e);
            const int lrc = Lock(c.id, b, e);
            if (lrc == 1 && !LastRecords().empty()) ++done[what];
            if (lrc == 1)
                for (const auto& r : LastRecords()) {
                    const FILE_IDX_RECORD fr = RecordOnDisk(r.first);
                    locked.insert(SegKey{r.first, r.second, fr.fileStartTime});
                }
        } else if (op < 87) {
            what = "unlock";
            int64_t b, e;
            range(&b, &e);
            const int urc = Unlock(c.id, b, e);
            if (urc == 1 && !LastRecords().empty()) ++done[what];
            if (urc == 1)
                for (const auto& r : LastRecords())
                    for (auto it = locked.begin(); it != locked.end();)
                        it = std::get<0>(*it) == r.first && std::get<1>(*it) == r.second ? locked.erase(it) : ++it;
        } else if (op < 95) {
            what = "delete";
            int64_t b, e;
            range(&b, &e);
            if (mgr->DelCameraRecord(c.id.c_str(), 1, b, e) == 1) {
                ++done[what];
                Quiesce(cams);
                // Every segment of the camera's files at rest that lies wholly in the range and
                // is not locked is removed now.
                for (uint32_t f = 0; f < 8; ++f) {
                    bool live = false;
                    for (const Camera& o : cams) live |= LiveFile(o) == f;
                    const FILE_IDX_RECORD r = RecordOnDisk(f);
                    if (live || std::strncmp(r.cameraId, c.id.c_str(), sizeof(r.cameraId)) != 0 ||
                        r.fileStatus == FILE_STATUS_UNUSED)
                        continue;
                    for (const SEGMENT_IDX_RECORD& s : DiskSegments(f, r)) {
                        if (b > s.segStartTime || s.segStartTime > s.segEndTime || s.segEndTime > e) continue;
                        EXPECT_NE(int(s.segStatus), int(SEG_STATUS_NORMAL))
                            << "step " << step << ": deletion reported done left segment " << s.segStartTime - start
                            << " of file " << f;
                        if (s.segStatus == SEG_STATUS_EXCLUDED)
                            deleted.insert(SegKey{f, int64_t(s.segStartTime), r.fileStartTime});
                    }
                }
            }
        } else {
            what = "search";
            Wm().ValidFiles().SearchValidFileByQuotaInfo(1);
        }

        Quiesce(cams);
        std::map<uint32_t, FILE_IDX_RECORD> disk;
        for (uint32_t f = 0; f < 8; ++f) {
            FILE_IDX_RECORD mem;
            bool inUse = true;
            ASSERT_TRUE(mgr->RuntimeHelper().GetOneRecFileIdx(Package(), f, &mem, &inUse));
            disk[f] = RecordOnDisk(f);
            if (!inUse)
                ASSERT_TRUE(SameEntry(mem, disk[f]))
                    << "step " << step << " (" << what << "): file " << f << " differs in memory and on disk: "
                    << Describe(mem) << " / " << Describe(disk[f]);
        }
        for (const SegKey& k : locked) {
            const FILE_IDX_RECORD& r = disk[std::get<0>(k)];
            ASSERT_EQ(r.fileStartTime, std::get<2>(k)) << "step " << step << ": a locked file was reused";
            bool found = false;
            for (const SEGMENT_IDX_RECORD& s : DiskSegments(std::get<0>(k), r))
                if (int64_t(s.segStartTime) == std::get<1>(k)) {
                    found = true;
                    ASSERT_EQ(int(s.segStatus), int(SEG_STATUS_LOCKED))
                        << "step " << step << " (" << what << "): lock of file " << std::get<0>(k) << " segment "
                        << std::get<1>(k) - start << " undone";
                }
            ASSERT_TRUE(found) << "step " << step << ": locked segment gone";
        }
        for (const SegKey& k : deleted) {
            const FILE_IDX_RECORD& r = disk[std::get<0>(k)];
            if (r.fileStartTime != std::get<2>(k) || r.fileStatus == FILE_STATUS_UNUSED) continue;  // reused
            for (const SEGMENT_IDX_RECORD& s : DiskSegments(std::get<0>(k), r))
                if (int64_t(s.segStartTime) == std::get<1>(k))
                    ASSERT_EQ(int(s.segStatus), int(SEG_STATUS_EXCLUDED))
                        << "step " << step << " (" << what << "): deleted segment " << std::get<1>(k) - start
                        << " of file " << std::get<0>(k) << " came back";
        }
    }
    for (Camera& c : cams)
        if (c.h) c.extended ? mgr->CloseWriteSessionEx(c.h, 0) : mgr->CloseWriteSession(c.h, 0);
    // The run did what it is for: every kind of change happened, many times.
    for (const char* k : {"write", "close", "open", "lock", "unlock", "delete"}) {
        std::printf("%s: %d\n", k, done[k]);
        EXPECT_GE(done[k], 3) << k;
    }
    EXPECT_FALSE(locked.empty() && deleted.empty());
}

INSTANTIATE_TEST_SUITE_P(Seeds, InterleaveSeedTest, ::testing::Values(4986285u, 77u));

}  // namespace
}  // namespace rettest
