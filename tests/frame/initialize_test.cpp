// Initialize and Release over real (directory-backed) disks: refusals, undo paths, the in-use
// registry, reloading, and the catalogue queries of the manager.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/storage_layout.h"
#include "diskprep/disk_registry.h"
#include "diskprep/format_fixture.h"
#include "dravo/dravo.h"
#include "frame/DravoManagerImpl.h"
#include "platform/fault.h"
#include "platform/zul.h"
#include "support/test_drive.h"

using diskprep_test::format_drive;

namespace {

struct Params {
    std::vector<std::string> disks;
    std::vector<const char*> ptrs;
    DRAVO_STORE_SERVICE_PARAM p;
    explicit Params(std::vector<std::string> d) : disks(std::move(d)) {
        for (auto& s : disks) ptrs.push_back(s.c_str());
        p.maxRecordTasks = 8;
        p.maxPlaybackTasks = 8;
        p.lockRatio = 10;
        p.bufLevel = 512;
        p.diskNum = int(ptrs.size());
        p.diskPath = ptrs.data();
    }
};

class InitializeTest : public ::testing::Test {
protected:
    void SetUp() override {
        fault_reset();
        ASSERT_TRUE(drive.ok());
        ASSERT_TRUE(format_drive(drive, 2048));  // one package of 8 record files
        guidDir = std::make_unique<TestDrive>();
        mgr = new CDravoManagerImpl();
        mgr->RuntimeHelper().SetGuidFileDir(guidDir->native_dir());
    }
    void TearDown() override {
        mgr->Release();
        DravoManager* m = mgr;
        DRAVO_DelDiskClass(&m);
        fault_reset();
    }
    TestDrive drive;
    std::unique_ptr<TestDrive> guidDir;
    CDravoManagerImpl* mgr = nullptr;
};

TEST_F(InitializeTest, InitializeReleaseAndReload) {
    Params prm({drive.disk()});
    ASSERT_EQ(mgr->Initialize(&prm.p, nullptr, 0, 0, 0), 1);
    EXPECT_EQ(PartionInUsing(drive.disk().c_str()), 1);
    // Disk preparation refuses a disk in use.
    EXPECT_EQ(DRAVO_FormatDiskByNTFS(drive.disk().c_str(), 0, drive.disk().c_str()), DRAVO_DISK_IN_USE);
    EXPECT_EQ(DRAVO_ReallocateNtfsSpace(drive.disk().c_str(), 0), DRAVO_DISK_IN_USE);

    EXPECT_EQ(mgr->Initialize(&prm.p, nullptr, 0, 0, 0), DRAVO_E_HAS_INITED);
    EXPECT_EQ(PartionInUsing(drive.disk().c_str()), 1);

    double formatted = 0, unused = 0;
    mgr->GetStoreSpaceInfo(&formatted, &unused);
    EXPECT_EQ(formatted, 8 * 256.0);
    EXPECT_EQ(unused, 8 * 256.0);
    EXPECT_EQ(mgr->GetLoopRecordFileNum(), 8);
    EXPECT_EQ(mgr->GetVideoOverwriteTime(), 0);

    EXPECT_EQ(mgr->Release(), 1);
    EXPECT_EQ(PartionInUsing(drive.disk().c_str()), 0);
    EXPECT_EQ(mgr->Release(), 0);
    // A released manager guards again.
    EXPECT_EQ(mgr->GetLockedFileNum(), -1);

    ASSERT_EQ(mgr->Initialize(&prm.p, nullptr, 0, 0, 0), 1);
    EXPECT_EQ(mgr->GetLoopRecordFileNum(), 8);
    EXPECT_EQ(PartionInUsing(drive.disk().c_str()), 1);
}

TEST_F(InitializeTest, PictureCacheSize) {
    const struct {
        uint32_t mb;
        uint64_t bytes;
    } cases[] = {{0, 10ull << 20}, {10, 10ull << 20}, {11, 11ull << 20}};
    for (auto& c : cases) {
        Params prm({drive.disk()});
        prm.p.picMemCacheSize = c.mb;
        ASSERT_EQ(mgr->Initialize(&prm.p, nullptr, 0, 0, 0), 1);
        EXPECT_EQ(mgr->PicBufferCapacity(), c.bytes) << c.mb;
        ASSERT_EQ(mgr->Release(), 1);
    }
}

TEST_F(InitializeTest, RefusalsRegisterNoDisk) {
    TestDrive other;  // never formatted
    ASSERT_TRUE(other.ok());
    TestDrive half;
    ASSERT_TRUE(half.ok());
    ASSERT_TRUE(format_drive(half, 2048));
    ASSERT_EQ(ZUL_DeleteFile(record_file_path(package_dir(half.disk(), 0), 3).c_str()), 0);
    ASSERT_EQ(DRAVO_CheckDisk(half.disk().c_str()), DRAVO_CHECK_HALF_BAKED);

    struct Case {
        const char* what;
        std::vector<std::string> disks;
        std::function<void()> arrange;
        int expected;
    };
    const Case cases[] = {
        {"unformatted second disk", {drive.disk(), other.disk()}, [] {}, DRAVO_E_STORAGE_ERROR},
        {"half-baked disk", {half.disk()}, [] {}, DRAVO_E_STORAGE_ERROR},
        {"index copy cannot be opened",
         {drive.disk()},
         [] {
             FAULT_RULE r;
             r.op = FAULT_OP_OPEN;
             r.pathContains = "Index01.bin";
             r.skip = 1;  // the disk check opens it first
             r.times = 0;
             fault_add_rule(r);
         },
         DRAVO_E_INDEX_ERROR},
        {"description file cannot be read",
         {drive.disk()},
         [] {
             FAULT_RULE r;
             r.op = FAULT_OP_READ;
             r.pathContains = "AllocFiles.des";
             r.skip = 1;  // the disk check reads it first
             r.times = 0;
             fault_add_rule(r);
         },
         DRAVO_E_INDEX_ERROR},
    };
    for (const auto& c : cases) {
        fault_reset();
        c.arrange();
        Params prm(c.disks);
        EXPECT_EQ(mgr->Initialize(&prm.p, nullptr, 0, 0, 0), c.expected) << c.what;
        for (auto& d : c.disks) EXPECT_EQ(PartionInUsing(d.c_str()), 0) << c.what << " " << d;
        EXPECT_EQ(mgr->GetLockedFileNum(), -1) << c.what << ": manager stays uninitialized";
    }
    fault_reset();
    Params ok({drive.disk()});
    EXPECT_EQ(mgr->Initialize(&ok.p, nullptr, 0, 0, 0), 1) << "a failed Initialize may be repeated";
}

TEST_F(InitializeTest, EmptyQuotaBecomesVideoOnly) {
    Params prm({drive.disk()});
    ASSERT_EQ(mgr->Initialize(&prm.p, nullptr, 0, 0, 0), 1);
    const auto& quota = mgr->RuntimeHelper().GetServiceParam()->mapSpaceQuoteRate;
    ASSERT_EQ(quota.size(), 1u);
    EXPECT_EQ(quota.at(1), 100u);
}

int64_t local_time(int y, int mo, int d, int h, int mi, int s) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return int64_t(mktime(&t));
}

TEST_F(InitializeTest, CheckVideoByDate) {
    Params prm({drive.disk()});
    ASSERT_EQ(mgr->Initialize(&prm.p, nullptr, 0, 0, 0), 1);
    const std::string pkg = package_dir(drive.disk(), 0);
    auto set_file = [&](uint32_t fileNo, int64_t start, int64_t end, uint8_t status) {
        IDX_RECORD rec;
        std::memset(&rec, 0, sizeof rec);
        rec.fileRec.fileNo = fileNo;
        std::strcpy(rec.fileRec.cameraId, "cam1");
        rec.fileRec.fileStartTime = uint32_t(start);
        rec.fileRec.fileEndTime = uint32_t(end);
        rec.fileRec.fileStatus = status;
        rec.fileRec.segRecNums = 1;
        ASSERT_TRUE(mgr->RuntimeHelper().UpdateOneRecFileIdx(pkg, fileNo, &rec, 0));
    };
    // File 0 runs from 23:50 of 21 December to 00:00:30 of the 22nd; file 1 on the 24th is unused.
    set_file(0, local_time(2026, 12, 21, 23, 50, 0), local_time(2026, 12, 22, 0, 0, 30), 0);
    set_file(1, local_time(2026, 12, 24, 10, 0, 0), local_time(2026, 12, 24, 11, 0, 0), 2);
    EXPECT_EQ(mgr->CheckVideoByDate(DRAVO_DATE{2026, 12, 21}), 1);
    EXPECT_EQ(mgr->CheckVideoByDate(DRAVO_DATE{2026, 12, 22}), 1);
    EXPECT_EQ(mgr->CheckVideoByDate(DRAVO_DATE{2026, 12, 23}), 0);
    EXPECT_EQ(mgr->CheckVideoByDate(DRAVO_DATE{2026, 12, 24}), 0);

    DRAVO_FILE_INDEX_MAP ranges;
    EXPECT_EQ(mgr->GetAllFileIndexList(&ranges), 0);
    ASSERT_EQ(ranges.count("cam1"), 1u);
    EXPECT_EQ(ranges["cam1"].size(), 1u);
}

// Callers on other threads keep calling while the manager is released and initialized again:
// every call either runs on a whole catalogue or is refused, never on one being torn down or
// rebuilt (ASan and TSan report the use of freed or half-built state).
TEST_F(InitializeTest, CallsRacingReleaseAndInitializeAreRunOrRefused) {
    Params prm({drive.disk()});
    ASSERT_EQ(mgr->Initialize(&prm.p, nullptr, 0, 0, 0), 1);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&, t] {
            while (!stop.load()) {
                double f = 0, u = 0;
                DRAVO_FILE_INDEX_MAP ranges;
                switch (t) {
                    case 0:
                        mgr->CheckVideoByDate(DRAVO_DATE{2026, 12, 21});
                        mgr->GetAllFileIndexList(&ranges);
                        break;
                    case 1:
                        mgr->GetLoopRecordFileNum();
                        mgr->GetStoreSpaceInfo(&f, &u);
                        mgr->GetVideoOverwriteTime();
                        break;
                    case 2: {
                        uint8_t types[] = {1};
                        DRAVO_HANDLE h = mgr->OpenReadSession("cam1", 1, types, 1, 0, 2000000000);
                        if (h) mgr->CloseReadSession(h);
                        break;
                    }
                    default: {
                        DRAVO_HANDLE h = mgr->OpenReadSmartSession("cam1", 0, 2000000000, 0);
                        if (h) mgr->CloseReadSmartSession(h);
                        break;
                    }
                }
                answered.fetch_add(1);
            }
        });
    }
    for (int round = 0; round < 30; ++round) {
        EXPECT_EQ(mgr->Release(), 1);
        EXPECT_EQ(mgr->Initialize(&prm.p, nullptr, 0, 0, 0), 1);
    }
    stop = true;
    for (auto& c : callers) c.join();
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(mgr->GetLoopRecordFileNum(), 8) << "the last Initialize left a whole catalogue";
}

// A crash inside an index update leaves that copy torn (a new sequence under the old checksum)
// and its partner whole: Initialize restores it from the partner instead of refusing the disk,
// and a torn copy on one disk keeps no other disk out. Only two bad copies refuse.
TEST_F(InitializeTest, TornIndexCopyIsRestoredFromItsPartner) {
    TestDrive second;
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(format_drive(second, 2048));
    const std::string pkg = package_dir(second.disk(), 0);
    const std::string copies[2] = {index_file_path(pkg, false), index_file_path(pkg, true)};
    const std::string good = read_whole_file(copies[0]);
    ASSERT_FALSE(good.empty());
    auto tear = [&](const std::string& path) {
        FILE_IDX_HEADER h;
        std::memcpy(&h, good.data(), sizeof(h));
        h.writeSeq += 1;  // the first header write of an update, the rest never written
        ASSERT_TRUE(diskprep_test::patch_file(path, 0, std::string(reinterpret_cast<const char*>(&h), sizeof(h))));
    };
    struct Case {
        const char* name;
        bool tear0, tear1;
        int rc;
    } cases[] = {
        {"first copy torn", true, false, 1},
        {"second copy torn", false, true, 1},
        {"both copies torn", true, true, DRAVO_E_STORAGE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& p : copies) ASSERT_TRUE(write_whole_file(p, good));
        if (c.tear0) tear(copies[0]);
        if (c.tear1) tear(copies[1]);
        ASSERT_EQ(DRAVO_CheckDisk(second.disk().c_str()), DRAVO_CHECK_HALF_BAKED);
        Params prm({drive.disk(), second.disk()});
        LogCapture log(4);
        EXPECT_EQ(mgr->Initialize(&prm.p, nullptr, 0, 0, 0), c.rc);
        if (c.rc != 1) {
            EXPECT_EQ(PartionInUsing(drive.disk().c_str()), 0);
            continue;
        }
        EXPECT_TRUE(log.contains("restored a torn index copy of package=" + pkg));
        EXPECT_EQ(mgr->GetLoopRecordFileNum(), 16) << "both disks serve";
        EXPECT_EQ(mgr->Release(), 1);
        EXPECT_EQ(read_whole_file(copies[0]), good);
        EXPECT_EQ(read_whole_file(copies[1]), good);
        EXPECT_EQ(DRAVO_CheckDisk(second.disk().c_str()), DRAVO_CHECK_FORMATTED);
    }
}

// A crash between the two copies of an update leaves the first copy ahead of the second, both
// whole. Initialize brings the second level from the first, so that a later restore from it
// cannot bring back what the first had moved past; copies left by a completed update (the
// second one ahead by one) are not touched.
TEST_F(InitializeTest, SecondIndexCopyBehindTheFirstIsBroughtLevel) {
    const std::string pkg = package_dir(drive.disk(), 0);
    const std::string first = index_file_path(pkg, false), second = index_file_path(pkg, true);
    const std::string good = read_whole_file(first);
    ASSERT_FALSE(good.empty());
    FILE_IDX_HEADER base;
    std::memcpy(&base, good.data(), sizeof(base));
    // A copy with the given sequence, sealed; moved: with the new record of file 3 an update wrote.
    auto copy_with = [&](uint64_t seq, bool moved) {
        std::string bytes = good;
        FILE_IDX_HEADER h = base;
        h.writeSeq = seq;
        seal_file_idx_header(&h);
        std::memcpy(bytes.data(), &h, sizeof(h));
        if (moved) {
            FILE_IDX_RECORD r;
            std::memcpy(&r, bytes.data() + file_record_offset(3), sizeof(r));
            std::strcpy(r.cameraId, "moved-on");
            r.fileStatus = 0;
            std::memcpy(bytes.data() + file_record_offset(3), &r, sizeof(r));
        }
        return bytes;
    };
    const uint64_t s0 = base.writeSeq;
    struct Case {
        const char* name;
        uint64_t firstSeq, secondSeq;
        bool levelled;
    } cases[] = {
        {"first copy ahead", s0 + 2, s0 + 1, true},
        {"completed update: second copy ahead by one", s0 + 3, s0 + 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ahead = copy_with(c.firstSeq, true);
        const std::string behind = copy_with(c.secondSeq, !c.levelled);
        ASSERT_TRUE(write_whole_file(first, ahead));
        ASSERT_TRUE(write_whole_file(second, behind));
        Params prm({drive.disk()});
        LogCapture log(4);
        ASSERT_EQ(mgr->Initialize(&prm.p, nullptr, 0, 0, 0), 1);
        EXPECT_EQ(log.contains("level with index_file=" + first), c.levelled);
        EXPECT_EQ(mgr->Release(), 1);
        EXPECT_EQ(read_whole_file(second), c.levelled ? ahead : behind);
        EXPECT_EQ(read_whole_file(first), ahead);
    }
}

}  // namespace
