#include "retention/retention_fixture.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "catalogue/catalogue_fixture.h"
#include "diskprep/format_fixture.h"

namespace rettest {

::testing::AssertionResult RetentionTest::StartSeeded(int lockRatio, uint32_t maxRecordTasks,
                                                     const std::vector<TestDrive*>& more) {
    std::vector<const TestDrive*> drives = {&drive};
    drives.insert(drives.end(), more.begin(), more.end());
    std::vector<std::string> disks;
    for (const TestDrive* d : drives) {
        if (!d->ok()) return ::testing::AssertionFailure() << "no scratch drive";
        ::testing::AssertionResult f = diskprep_test::format_drive(*d, 2048);
        if (!f) return f;
        const std::string package = package_dir(d->disk(), 0);
        for (const Seeded& s : seeded_) {
            if (!catfix::put_record(package, s.rec.fileRec))
                return ::testing::AssertionFailure() << "cannot seed file " << s.fileNo;
            for (bool backup : {false, true})
                if (!catfix::write_segments(index_file_path(package, backup), 8, s.fileNo, s.rec.fileRec.segRecNums,
                                            s.rec.segRec))
                    return ::testing::AssertionFailure() << "cannot seed segments of file " << s.fileNo;
        }
        disks.push_back(d->disk());
    }
    guidDir = std::make_unique<TestDrive>();
    params = std::make_unique<catfix::Params>(disks);
    params->p.maxRecordTasks = maxRecordTasks;
    params->p.lockRatio = lockRatio;
    errors.attach(&params->p);
    mgr = new CDravoManagerImpl();
    mgr->RuntimeHelper().SetGuidFileDir(guidDir->native_dir());
    const int rc = mgr->Initialize(&params->p, nullptr, 1, 0, 0);
    if (rc != 1) return ::testing::AssertionFailure() << "Initialize returned " << rc;
    started = true;
    return ::testing::AssertionSuccess();
}

void RetentionTest::Seed(uint32_t fileNo, const std::string& camera, const std::vector<Seg>& segs) {
    Seeded s;
    s.fileNo = fileNo;
    std::memset(&s.rec, 0, sizeof(s.rec));
    FILE_IDX_RECORD& r = s.rec.fileRec;
    r.fileNo = fileNo;
    std::memcpy(r.cameraId, camera.data(), std::min(camera.size(), sizeof(r.cameraId)));
    r.segRecNums = uint16_t(segs.size());
    r.sessionType = SESSION_TYPE_VIDEO;
    r.dataSessionType = SESSION_TYPE_VIDEO;
    r.fileStartTime = uint32_t(segs.front().start);
    r.fileEndTime = uint32_t(segs.back().end);
    r.fileInitMark = FILE_INIT_MARK;
    uint32_t pos = 40;
    for (size_t i = 0; i < segs.size(); ++i) {
        SEGMENT_IDX_RECORD& g = s.rec.segRec[i];
        g.recType = 1;
        g.segStatus = segs[i].status;
        g.segStartTime = segs[i].start;
        g.segEndTime = segs[i].end;
        g.dataStartPos = pos;
        g.dataEndPos = pos + 999;
        pos += 1000;
        g.iframeStartPos = REC_IFRAME_TABLE_START + uint32_t(i) * 32;
        g.iframeEndPos = g.iframeStartPos + 31;
        g.srcStartPos = g.srcEndPos = SRC_REGION_EMPTY_POS;
        if (segs[i].status == SEG_STATUS_LOCKED) {
            r.fileStatus = STATUS_LOCK;
            ++r.lockedSegNums;
        }
    }
    seeded_.push_back(s);
}

::testing::AssertionResult RetentionTest::Restart() {
    mgr->Release();
    started = false;
    const int rc = mgr->Initialize(&params->p, nullptr, 1, 0, 0);
    if (rc != 1) return ::testing::AssertionFailure() << "Initialize returned " << rc;
    started = true;
    return ::testing::AssertionSuccess();
}

FILE_IDX_RECORD RetentionTest::RecordOnDisk(uint32_t fileNo, const std::string& package) {
    const std::string pkg = package.empty() ? Package() : package;
    FILE_IDX_RECORD a, b;
    std::memset(&a, 0xEE, sizeof(a));
    std::memset(&b, 0xDD, sizeof(b));
    EXPECT_TRUE(catfix::read_record(index_file_path(pkg, false), fileNo, &a));
    EXPECT_TRUE(catfix::read_record(index_file_path(pkg, true), fileNo, &b));
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0) << "index copies differ at file " << fileNo;
    return a;
}

void RetentionTest::WaitFileAtRest(uint32_t fileNo) {
    bool inUse = true;
    for (int i = 0; i < 20000 && inUse; ++i) {
        FILE_IDX_RECORD r;
        if (!mgr->RuntimeHelper().GetOneRecFileIdx(Package(), fileNo, &r, &inUse)) break;
        if (inUse) ZUL_Sleep(1);
    }
    EXPECT_FALSE(inUse) << "file " << fileNo << " is still held";
    Wm().WaitQueuedUpdate(Package(), fileNo);
}

FILE_IDX_RECORD RetentionTest::MemoryRecord(uint32_t fileNo) {
    FILE_IDX_RECORD r;
    std::memset(&r, 0, sizeof(r));
    EXPECT_TRUE(mgr->RuntimeHelper().GetOneRecFileIdx(Package(), fileNo, &r, nullptr));
    return r;
}

std::vector<int> RetentionTest::StatusesOnDisk(uint32_t fileNo, const std::string& package) {
    const std::string pkg = package.empty() ? Package() : package;
    const FILE_IDX_RECORD r = RecordOnDisk(fileNo, pkg);
    const uint32_t n = r.segRecNums;
    std::vector<SEGMENT_IDX_RECORD> a(n), b(n);
    FILE_IDX_HEADER h;
    EXPECT_TRUE(catfix::read_header(index_file_path(pkg, false), &h));
    if (n) {
        EXPECT_TRUE(catfix::read_segments(index_file_path(pkg, false), h.avFiles, fileNo, n, a.data()));
        EXPECT_TRUE(catfix::read_segments(index_file_path(pkg, true), h.avFiles, fileNo, n, b.data()));
    }
    std::vector<int> out;
    for (uint32_t i = 0; i < n; ++i) {
        EXPECT_EQ(int(a[i].segStatus), int(b[i].segStatus)) << "index copies differ at segment " << i;
        out.push_back(a[i].segStatus);
    }
    return out;
}

int RetentionTest::Keep(int rc, PDRAVO_LOCK_INFO_DETAIL_LIST list) {
    last_.clear();
    for (PDRAVO_LOCK_INFO_DETAIL_LIST n = list; n; n = n->next)
        for (DRAVO_LOCK_SEGMENT* s = n->pLockSegment; s; s = s->next) {
            EXPECT_EQ(s->segmentID, uint64_t(int64_t(intptr_t(s))));
            last_.emplace_back(FileNoOf(s->filePath), s->startTime);
        }
    if (list) EXPECT_EQ(mgr->ReleaseLockSegmentList(&list), 1);
    EXPECT_EQ(list, nullptr);
    return rc;
}

int RetentionTest::Lock(const std::string& camera, int64_t b, int64_t e, int* err) {
    PDRAVO_LOCK_INFO_DETAIL_LIST list = nullptr;
    const int rc = mgr->LockVideoData(camera.c_str(), 1, b, e, &list, err);
    return Keep(rc, list);
}

int RetentionTest::Unlock(const std::string& camera, int64_t b, int64_t e, int* err) {
    PDRAVO_LOCK_INFO_DETAIL_LIST list = nullptr;
    const int rc = mgr->UnlockVideoData(camera.c_str(), 1, b, e, &list, err);
    return Keep(rc, list);
}

}  // namespace rettest
