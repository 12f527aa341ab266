// Index maintenance seen from the disk: the two-copy update protocol, its failures, segment
// reads, and the queries over the loaded records.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/catalogue_fixture.h"
#include "platform/fault.h"
#include "support/test_drive.h"

namespace {

using catfix::DiskLayout;
using catfix::Params;

DravoManager* const kManager = reinterpret_cast<DravoManager*>(uintptr_t(0x5A5A50));

using CopyPtr = std::unique_ptr<FILEIDXTMPCOPY, void (*)(FILEIDXTMPCOPY*)>;

// One loaded package on a scratch drive.
class IndexMaintenance : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(drive.ok());
        DiskLayout l;
        l.fileCounts = {files};
        l.writeSeq = 5;
        l.sparse = true;  // unwritten bytes read as zero in both copies
        l.recordFiles = true;
        ASSERT_TRUE(catfix::lay_out_disk(drive.disk(), l));
        pkg = package_dir(drive.disk(), 0);
        idx0 = index_file_path(pkg, false);
        idx1 = index_file_path(pkg, true);
        sink.attach(&params.p);
        rt.SetManager(kManager);
        ASSERT_TRUE(catfix::load(rt, params));
    }
    void TearDown() override {
        fault_reset();
        catfix::unload(rt);
    }

    FILE_IDX_HEADER header(const std::string& path) {
        FILE_IDX_HEADER h;
        std::memset(&h, 0, sizeof(h));
        EXPECT_TRUE(catfix::read_header(path, &h));
        return h;
    }
    uint64_t memorySeq() {
        CopyPtr c(rt.GetPackageIdxInfoCopy(pkg), free_file_idx_copy);
        return c ? c->header.writeSeq : ~0ull;
    }
    bool diskError(uint32_t* kind) {
        DISK_ERROR_INFO info;
        if (!rt.GetDiskErrorInfo(drive.disk(), &info)) return false;
        *kind = info.kind;
        return true;
    }

    static constexpr uint32_t files = 8;
    LogCapture quiet{4};  // expected failures are logged; keep them out of the test output
    TestDrive drive;
    Params params{{drive.disk()}};
    catfix::ErrorSink sink;
    CDravoRuntimeHelper rt;
    std::string pkg, idx0, idx1;
};

TEST_F(IndexMaintenance, BothCopiesHoldTheSameEntriesAfterUpdates) {
    // A segment entry beyond segRecNums must stay as it was.
    SEGMENT_IDX_RECORD marker;
    std::memset(&marker, 0xEE, sizeof(marker));
    ASSERT_TRUE(catfix::write_segments(idx0, files, 3, 1, &marker) && catfix::write_segments(idx1, files, 3, 1, &marker));
    const std::string before0 = read_whole_file(idx0);

    // In memory only.
    IDX_RECORD mem = catfix::make_idx_record(2, "camM", 2, 9);
    ASSERT_TRUE(rt.UpdateOneRecFileIdx(pkg, 2, &mem, 0));
    EXPECT_EQ(read_whole_file(idx0), before0);
    {
        CopyPtr c(rt.GetPackageIdxInfoCopy(pkg), free_file_idx_copy);
        ASSERT_TRUE(c);
        EXPECT_EQ(std::memcmp(&c->records[2], &mem.fileRec, sizeof(FILE_IDX_RECORD)), 0);
    }

    // To disk: file 2 with 3 segments, file 7 with all 256, file 0 with 1.
    struct Upd {
        uint32_t fileNo;
        uint16_t segs;
    };
    const Upd updates[] = {{2, 3}, {7, 256}, {0, 1}};
    std::vector<IDX_RECORD> written;
    for (const Upd& u : updates) {
        written.push_back(catfix::make_idx_record(u.fileNo, "cam" + std::to_string(u.fileNo), u.segs, u.fileNo + 1));
        ASSERT_TRUE(rt.UpdateOneRecFileIdx(pkg, u.fileNo, &written.back(), 1));
    }
    // The in-memory record of file 2 is the one of the memory update, not the disk update.
    {
        CopyPtr c(rt.GetPackageIdxInfoCopy(pkg), free_file_idx_copy);
        EXPECT_EQ(std::memcmp(&c->records[2], &mem.fileRec, sizeof(FILE_IDX_RECORD)), 0);
    }

    const FILE_IDX_HEADER h0 = header(idx0), h1 = header(idx1);
    EXPECT_EQ(h0.writeSeq, 5u + 2 * 3 - 1);
    EXPECT_EQ(h1.writeSeq, 5u + 2 * 3);
    EXPECT_EQ(memorySeq(), h1.writeSeq);
    EXPECT_TRUE(file_idx_header_valid(h0));
    EXPECT_TRUE(file_idx_header_valid(h1));
    EXPECT_EQ(h0.avFiles, files);
    EXPECT_EQ(h0.version, 2u);

    for (const IDX_RECORD& w : written) {
        SCOPED_TRACE("file " + std::to_string(w.fileRec.fileNo));
        for (const std::string& path : {idx0, idx1}) {
            FILE_IDX_RECORD r;
            ASSERT_TRUE(catfix::read_record(path, w.fileRec.fileNo, &r));
            EXPECT_EQ(std::memcmp(&r, &w.fileRec, sizeof(r)), 0);
            std::vector<SEGMENT_IDX_RECORD> segs(w.fileRec.segRecNums);
            ASSERT_TRUE(catfix::read_segments(path, files, w.fileRec.fileNo, w.fileRec.segRecNums, segs.data()));
            EXPECT_EQ(std::memcmp(segs.data(), w.segRec, segs.size() * sizeof(SEGMENT_IDX_RECORD)), 0);
        }
    }
    SEGMENT_IDX_RECORD afterMarker;
    ASSERT_TRUE(catfix::read_segments(idx0, files, 3, 1, &afterMarker));
    EXPECT_EQ(std::memcmp(&afterMarker, &marker, sizeof(marker)), 0);
    // Everything below the header is identical in the two copies.
    const std::string all0 = read_whole_file(idx0), all1 = read_whole_file(idx1);
    ASSERT_EQ(all0.size(), index_file_size(files));
    EXPECT_TRUE(all0.compare(sizeof(FILE_IDX_HEADER), std::string::npos, all1, sizeof(FILE_IDX_HEADER),
                             std::string::npos) == 0);
    EXPECT_TRUE(sink.calls().empty());

    // The segments come back through the catalogue as written.
    std::vector<SEGMENT_IDX_RECORD> back(256);
    ASSERT_TRUE(rt.ReadOneRecFileSegIdx(pkg, 7, 256, back.data()));
    EXPECT_EQ(std::memcmp(back.data(), written[1].segRec, 256 * sizeof(SEGMENT_IDX_RECORD)), 0);
}

TEST_F(IndexMaintenance, RefusedUpdatesWriteNothing) {
    const std::string before0 = read_whole_file(idx0), before1 = read_whole_file(idx1);
    struct Case {
        const char* what;
        std::string package;
        uint32_t fileNo;
        uint16_t segs;
        bool reportsError;
    };
    const Case cases[] = {
        {"no segments", pkg, 1, 0, false},
        {"257 segments", pkg, 1, 257, false},
        {"file past the end", pkg, files, 1, false},
        {"unknown package", drive.disk() + "/KELDA_RECORD_FILE/Package042", 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IDX_RECORD r = catfix::make_idx_record(c.fileNo, "cam", 1, 1);
        r.fileRec.segRecNums = c.segs;
        for (ZUL_BOOL toDisk : {0, 1}) EXPECT_FALSE(rt.UpdateOneRecFileIdx(c.package, c.fileNo, &r, toDisk));
    }
    EXPECT_FALSE(rt.UpdateOneRecFileIdx(pkg, 1, nullptr, 1));
    EXPECT_EQ(read_whole_file(idx0), before0);
    EXPECT_EQ(read_whole_file(idx1), before1);
    EXPECT_EQ(memorySeq(), 5u);
    // Only the unknown package is reported: 10002, kind 0, the package path, this manager.
    auto calls = sink.calls();
    ASSERT_EQ(calls.size(), 2u);
    for (auto& call : calls) {
        EXPECT_EQ(call.manager, kManager);
        EXPECT_EQ(call.kind, DRAVO_DISK_FILE_ERROR);
        EXPECT_EQ(call.code, DRAVO_ERR_INDEX_FAILED);
        EXPECT_EQ(call.info, drive.disk() + "/KELDA_RECORD_FILE/Package042");
    }
    uint32_t kind = 0;
    EXPECT_FALSE(diskError(&kind));
}

TEST_F(IndexMaintenance, FailedCopyWriteKeepsTheCopyAndMarksTheDisk) {
    const std::string before1 = read_whole_file(idx1);
    FAULT_RULE rule;
    rule.op = FAULT_OP_WRITE;
    rule.pathContains = "Package000/Index01.bin";
    fault_add_rule(rule);
    IDX_RECORD r = catfix::make_idx_record(4, "camF", 5, 2);
    EXPECT_FALSE(rt.UpdateOneRecFileIdx(pkg, 4, &r, 1));

    // The primary already holds the new entry, complete and sealed.
    const FILE_IDX_HEADER h0 = header(idx0);
    EXPECT_EQ(h0.writeSeq, 6u);
    EXPECT_TRUE(file_idx_header_valid(h0));
    FILE_IDX_RECORD rec;
    ASSERT_TRUE(catfix::read_record(idx0, 4, &rec));
    EXPECT_EQ(std::memcmp(&rec, &r.fileRec, sizeof(rec)), 0);
    // The copy is as it was.
    EXPECT_EQ(read_whole_file(idx1), before1);

    uint32_t kind = 0;
    ASSERT_TRUE(diskError(&kind));
    EXPECT_EQ(kind, DISK_ERR_WRITE);
    auto calls = sink.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, DRAVO_ERR_INDEX_FAILED);
    EXPECT_EQ(calls[0].info, pkg);
}

// A batch of entries is one protected update per copy: both copies end whole with every
// accepted entry, the copy one sequence ahead of the primary as after a single update, and an
// entry the index cannot take is left out without costing the others.
TEST_F(IndexMaintenance, BatchedUpdateWritesEveryAcceptedEntryInOneUpdatePerCopy) {
    const uint64_t before = header(idx1).writeSeq;  // the newer copy: the next update starts above it
    IDX_RECORD a = catfix::make_idx_record(1, "camA", 2, 1);
    IDX_RECORD b = catfix::make_idx_record(2, "camB", 3, 2);
    IDX_RECORD bad = catfix::make_idx_record(3, "camC", 4, 3);
    bad.fileRec.segRecNums = 0;  // refused: no segments and not unused
    IDX_RECORD a2 = catfix::make_idx_record(1, "camA", 5, 4);  // a later entry of file 1 wins
    const CDravoRuntimeHelper::IDX_BATCH_ITEM items[] = {{1, &a}, {2, &b}, {3, &bad}, {1, &a2}};
    bool ok[4] = {};
    {
        LogCapture quiet(5);
        EXPECT_FALSE(rt.UpdateRecFileIdxBatch(pkg, items, 4, ok));
    }
    EXPECT_TRUE(ok[0] && ok[1] && !ok[2] && ok[3]);
    const FILE_IDX_HEADER h0 = header(idx0), h1 = header(idx1);
    EXPECT_TRUE(file_idx_header_valid(h0));
    EXPECT_TRUE(file_idx_header_valid(h1));
    EXPECT_EQ(h0.writeSeq, before + 1);  // one update per copy, not one per entry
    EXPECT_EQ(h1.writeSeq, h0.writeSeq + 1);
    for (const std::string& path : {idx0, idx1}) {
        FILE_IDX_RECORD got;
        ASSERT_TRUE(catfix::read_record(path, 1, &got));
        EXPECT_EQ(std::memcmp(&got, &a2.fileRec, sizeof(got)), 0) << path;
        ASSERT_TRUE(catfix::read_record(path, 2, &got));
        EXPECT_EQ(std::memcmp(&got, &b.fileRec, sizeof(got)), 0) << path;
        ASSERT_TRUE(catfix::read_record(path, 3, &got));
        EXPECT_NE(std::memcmp(&got, &bad.fileRec, sizeof(got)), 0) << path;
    }
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_FORMATTED);
}

TEST_F(IndexMaintenance, CutBetweenTheHeaderWritesLeavesTheOtherCopyIntact) {
    ASSERT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_FORMATTED);
    IDX_RECORD first = catfix::make_idx_record(1, "camA", 2, 1);
    ASSERT_TRUE(rt.UpdateOneRecFileIdx(pkg, 1, &first, 1));
    const std::string good1 = read_whole_file(idx1);

    // The primary's fourth write of the next update (its second header write) never happens.
    FAULT_RULE rule;
    rule.op = FAULT_OP_WRITE;
    rule.pathContains = "Package000/Index00.bin";
    rule.skip = 3;
    const int id = fault_add_rule(rule);
    IDX_RECORD second = catfix::make_idx_record(2, "camB", 3, 2);
    EXPECT_FALSE(rt.UpdateOneRecFileIdx(pkg, 2, &second, 1));
    EXPECT_EQ(fault_fired(id), 1u);

    // The primary's header carries the new sequence with the old checksum: detectably torn.
    const FILE_IDX_HEADER h0 = header(idx0);
    EXPECT_EQ(h0.writeSeq, 8u);
    EXPECT_FALSE(file_idx_header_valid(h0));
    // The copy still holds the complete first update.
    EXPECT_EQ(read_whole_file(idx1), good1);
    EXPECT_TRUE(file_idx_header_valid(header(idx1)));
    uint32_t kind = 0;
    ASSERT_TRUE(diskError(&kind));
    EXPECT_EQ(kind, DISK_ERR_WRITE);
    // The disk check sees the torn package.
    fault_reset();
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_HALF_BAKED);
}

// A power cut at any write of a run of updates, losing every unflushed write or keeping a
// random subset: one copy at least is whole, and every whole copy holds every update that
// reported success (a completed update is on the device in both copies).
TEST_F(IndexMaintenance, PowerCutAtAnyWriteLeavesAWholeCopyWithEveryCompletedUpdate) {
    catfix::unload(rt);
    const int kUpdates = 4;
    uint32_t perRun = 0;
    for (uint32_t cut = 1;; ++cut) {
        for (uint64_t seed : {uint64_t(0), uint64_t(cut) * 7919}) {
            SCOPED_TRACE("cut at write " + std::to_string(cut) + " seed " + std::to_string(seed));
            fault_reset();
            DiskLayout l;
            l.fileCounts = {files};
            l.sparse = true;
            ASSERT_TRUE(catfix::lay_out_disk(drive.disk(), l));
            CDravoRuntimeHelper local;
            local.SetManager(kManager);
            ASSERT_TRUE(catfix::load(local, params));
            fault_track_unflushed("Package000/Index0");
            fault_arm_power_cut(cut, seed);
            std::vector<IDX_RECORD> done;
            IDX_RECORD failed{};  // the update the cut fell into may have reached one copy
            for (int u = 0; u < kUpdates; ++u) {
                IDX_RECORD r = catfix::make_idx_record(uint32_t(1 + u % 3), "cam" + std::to_string(u), 2, u + 1);
                if (!local.UpdateOneRecFileIdx(pkg, r.fileRec.fileNo, &r, 1)) {
                    failed = r;
                    break;
                }
                // A later update of the same file replaces an earlier one.
                for (auto it = done.begin(); it != done.end();)
                    it = it->fileRec.fileNo == r.fileRec.fileNo ? done.erase(it) : it + 1;
                done.push_back(r);
            }
            const bool cutHappened = fault_power_is_cut();
            if (!cutHappened) perRun = fault_tracked_writes();
            catfix::unload(local);
            fault_reset();
            int whole = 0;
            for (const std::string& path : {idx0, idx1}) {
                if (!file_idx_header_valid(header(path))) continue;
                ++whole;
                for (const IDX_RECORD& r : done) {
                    FILE_IDX_RECORD got;
                    ASSERT_TRUE(catfix::read_record(path, r.fileRec.fileNo, &got));
                    const bool asDone = std::memcmp(&got, &r.fileRec, sizeof(got)) == 0;
                    const bool asFailed = failed.fileRec.fileNo == r.fileRec.fileNo &&
                                          std::memcmp(&got, &failed.fileRec, sizeof(got)) == 0;
                    EXPECT_TRUE(asDone || asFailed) << path << " file " << r.fileRec.fileNo;
                }
            }
            EXPECT_GE(whole, 1) << "both copies torn";
            if (!cutHappened) {
                EXPECT_EQ(int(done.size()), 3);
                EXPECT_EQ(whole, 2);
            }
        }
        if (perRun != 0 && cut > perRun) break;  // the last cut point fell after the run
    }
    EXPECT_GE(perRun, uint32_t(8 * kUpdates)) << "every update writes and flushes both copies";
    ASSERT_TRUE(catfix::load(rt, params));
}

TEST_F(IndexMaintenance, SegmentReadFailures) {
    std::vector<SEGMENT_IDX_RECORD> out(4);
    EXPECT_FALSE(rt.ReadOneRecFileSegIdx(pkg, files, 1, out.data()));  // fileNo == avFiles
    EXPECT_FALSE(rt.ReadOneRecFileSegIdx(pkg, 0, 257, out.data()));
    EXPECT_FALSE(rt.ReadOneRecFileSegIdx(drive.disk() + "/KELDA_RECORD_FILE/Package009", 0, 1, out.data()));
    EXPECT_TRUE(rt.ReadOneRecFileSegIdx(pkg, 0, 0, nullptr));
    uint32_t kind = 0;
    EXPECT_FALSE(diskError(&kind));

    // A read that ends inside the wanted bytes fails and marks the disk with kind 5.
    FAULT_RULE rule;
    rule.op = FAULT_OP_READ;
    rule.pathContains = "Package000/Index00.bin";
    rule.action = FAULT_SHORT;
    rule.shortLen = 100;
    fault_add_rule(rule);
    EXPECT_FALSE(rt.ReadOneRecFileSegIdx(pkg, 2, 4, out.data()));
    ASSERT_TRUE(diskError(&kind));
    EXPECT_EQ(kind, DISK_ERR_SEG_READ);
    // A later failure of another kind does not replace the first record.
    IDX_RECORD r = catfix::make_idx_record(1, "c", 1, 1);
    FAULT_RULE wr;
    wr.op = FAULT_OP_WRITE;
    wr.pathContains = "Index00.bin";
    fault_add_rule(wr);
    EXPECT_FALSE(rt.UpdateOneRecFileIdx(pkg, 1, &r, 1));
    ASSERT_TRUE(diskError(&kind));
    EXPECT_EQ(kind, DISK_ERR_SEG_READ);
}

// Segment reads at unaligned offsets, with a window that reaches past the end of the file.
TEST(IndexSegments, ReadsThroughSectorWindows) {
    for (uint32_t sector : {512u, 4096u}) {
        SCOPED_TRACE("sector " + std::to_string(sector));
        TestDrive d;
        ASSERT_TRUE(d.ok());
        fault_set_sector_size(d.disk(), sector);
        // 4000 files: the index ends on a sector boundary; 7 files: the last block's window
        // reaches past the end of the file.
        DiskLayout l;
        l.fileCounts = {4000, 7};
        l.sparse = true;
        ASSERT_TRUE(catfix::lay_out_disk(d.disk(), l));
        Params params({d.disk()});
        CDravoRuntimeHelper rt;
        ASSERT_TRUE(catfix::load(rt, params));
        const std::pair<uint32_t, uint32_t> targets[] = {{0, 0}, {0, 7}, {0, 3999}, {1, 0}, {1, 6}};
        for (auto [pkgNo, fileNo] : targets) {
            const std::string pkg = package_dir(d.disk(), pkgNo);
            for (uint16_t segs : {uint16_t(1), uint16_t(37), uint16_t(256)}) {
                IDX_RECORD rec = catfix::make_idx_record(fileNo, "cam", segs, fileNo + segs);
                ASSERT_TRUE(rt.UpdateOneRecFileIdx(pkg, fileNo, &rec, 1));
                std::vector<SEGMENT_IDX_RECORD> out(segs + 1);
                std::memset(out.data(), 0x77, out.size() * sizeof(SEGMENT_IDX_RECORD));
                ASSERT_TRUE(rt.ReadOneRecFileSegIdx(pkg, fileNo, segs, out.data()))
                    << "file " << fileNo << " segs " << segs;
                EXPECT_EQ(std::memcmp(out.data(), rec.segRec, segs * sizeof(SEGMENT_IDX_RECORD)), 0);
                // Nothing is written past the entries asked for.
                SEGMENT_IDX_RECORD guard;
                std::memset(&guard, 0x77, sizeof(guard));
                EXPECT_EQ(std::memcmp(&out[segs], &guard, sizeof(guard)), 0);
            }
        }
        fault_reset();
        catfix::unload(rt);
    }
}

TEST_F(IndexMaintenance, CheckRecDataExistOverlaps) {
    struct Case {
        uint32_t start, end;
        uint8_t status;
        bool match;
    };
    // Query [100, 200].
    const Case cases[] = {
        {50, 150, 0, true},   {120, 180, 0, true},  {150, 250, 0, true},  {10, 300, 1, true},
        {100, 200, 0, true},  {200, 300, 0, false}, {10, 100, 0, false},  {120, 180, 2, false},
        {180, 120, 0, false}, {150, 150, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
        IDX_RECORD r = catfix::make_idx_record(5, "cam", 1, 1);
        r.fileRec.fileStartTime = c.start;
        r.fileRec.fileEndTime = c.end;
        r.fileRec.fileStatus = c.status;
        ASSERT_TRUE(rt.UpdateOneRecFileIdx(pkg, 5, &r, 0));
        LogCapture quiet(5);
        EXPECT_EQ(rt.CheckRecDataExist(100, 200) != 0, c.match);
    }
}

TEST_F(IndexMaintenance, LoopRecordFilesSkipDisksInError) {
    EXPECT_EQ(rt.GetLoopRecordFiles(), int(files));
    IDX_RECORD r = catfix::make_idx_record(0, "cam", 1, 1);
    ASSERT_TRUE(rt.UpdateOneRecFileIdx(pkg, 0, &r, 0));
    EXPECT_EQ(rt.GetLoopRecordFiles(), int(files) - 1);
    ASSERT_TRUE(rt.InsertDiskErrorInfo(make_disk_error_info(drive.disk().c_str(), DISK_ERR_ACCESS_OPEN)));
    EXPECT_EQ(rt.GetLoopRecordFiles(), 0);
}

TEST_F(IndexMaintenance, CopyIsASnapshot) {
    CopyPtr c(rt.GetPackageIdxInfoCopy(pkg), free_file_idx_copy);
    ASSERT_TRUE(c);
    IDX_RECORD r = catfix::make_idx_record(6, "later", 1, 1);
    ASSERT_TRUE(rt.UpdateOneRecFileIdx(pkg, 6, &r, 0));
    EXPECT_STREQ(c->records[6].cameraId, "");
    EXPECT_EQ(c->records[6].fileStatus, FILE_STATUS_UNUSED);
    EXPECT_EQ(rt.GetPackageIdxInfoCopy(drive.disk() + "/KELDA_RECORD_FILE/Package001"), nullptr);
}

TEST_F(IndexMaintenance, FileIndexListMergesRangesPerCamera) {
    struct FileCase {
        uint32_t fileNo;
        const char* camera;
        uint32_t start, end;
        uint8_t status;
    };
    // Entries are fed out of order; the list sorts them by start time.
    const FileCase fc[] = {
        {0, "camA", 450, 500, 0},  // camA: [0,100] then a gap of 350, then [450,600]
        {1, "camA", 0, 100, 0},    {2, "camA", 500, 600, 1}, {3, "camB", 0, 100, 0},  // camB: gap 300 splits
        {4, "camB", 400, 410, 0},  {5, "camC", 0, 100, 0},   {6, "camC", 399, 420, 0},  // camC: gap 299 joins
        {7, "camD", 50, 40, 0},    // start >= end: skipped; the camera appears with no range
    };
    for (const FileCase& f : fc) {
        IDX_RECORD r = catfix::make_idx_record(f.fileNo, f.camera, 1, 1);
        r.fileRec.fileStartTime = f.start;
        r.fileRec.fileEndTime = f.end;
        r.fileRec.fileStatus = f.status;
        ASSERT_TRUE(rt.UpdateOneRecFileIdx(pkg, f.fileNo, &r, 0));
    }
    using R = std::list<std::pair<int64_t, int64_t>>;
    FILE_INDEX_RANGES result;
    result["stale"] = {{1, 2}};
    EXPECT_EQ(rt.GetAllFileIndexList(&result), 0);
    FILE_INDEX_RANGES want = {{"camA", R{{0, 100}, {450, 600}}},
                                 {"camB", R{{0, 100}, {400, 410}}},
                                 {"camC", R{{0, 420}}},
                                 {"camD", R{}}};
    EXPECT_EQ(result, want);

    // A file taken for reuse leaves the list.
    IDX_RECORD unused = catfix::make_idx_record(7, "camD", 1, 1);
    unused.fileRec.fileStatus = FILE_STATUS_UNUSED;
    ASSERT_TRUE(rt.UpdateOneRecFileIdx(pkg, 7, &unused, 0));
    EXPECT_EQ(rt.GetAllFileIndexList(&result), 0);
    EXPECT_EQ(result.count("camD"), 0u);
    EXPECT_EQ(rt.GetAllFileIndexList(nullptr), 0);
}

// Queries read each package under its lock while records change: every record they see is
// whole (its camera id names the time it carries).
TEST_F(IndexMaintenance, QueriesSeeWholeRecordsWhileUpdatesRun) {
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread writer([&] {
        for (uint32_t v = 1; !stop.load(); ++v) {
            char cam[16];
            std::snprintf(cam, sizeof cam, "c%08u", v);
            IDX_RECORD r = catfix::make_idx_record(v % files, cam, 1, 1);
            r.fileRec.fileStartTime = v;
            r.fileRec.fileEndTime = v + 5;
            rt.UpdateOneRecFileIdx(pkg, v % files, &r, (v % 16) == 0);
        }
    });
    std::thread diskReader([&] {
        SEGMENT_IDX_RECORD seg;
        while (!stop.load()) rt.ReadOneRecFileSegIdx(pkg, 3, 1, &seg);
    });
    for (int round = 0; round < 2000; ++round) {
        FILE_INDEX_RANGES m;
        rt.GetAllFileIndexList(&m);
        for (auto& kv : m) {
            if (kv.first.size() != 9 || kv.first[0] != 'c') continue;
            const int64_t v = std::atoll(kv.first.c_str() + 1);
            if (kv.second.size() != 1 || kv.second.front() != std::make_pair(v, v + 5)) ++torn;
        }
        CopyPtr c(rt.GetPackageIdxInfoCopy(pkg), free_file_idx_copy);
        ASSERT_TRUE(c);
        for (uint32_t j = 0; j < files; ++j) {
            const FILE_IDX_RECORD& r = c->records[j];
            if (r.cameraId[0] != 'c') continue;
            if (uint64_t(std::atoll(r.cameraId + 1)) != r.fileStartTime || r.fileEndTime != r.fileStartTime + 5) ++torn;
        }
    }
    stop = true;
    writer.join();
    diskReader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_TRUE(file_idx_header_valid(header(idx0)));
    EXPECT_TRUE(file_idx_header_valid(header(idx1)));
}

}  // namespace
