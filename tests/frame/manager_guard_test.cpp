// The manager's guards: what an uninitialized manager answers, the camera-id limits and the
// parameter refusals of Initialize that come before any disk is touched.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dravo/dravo.h"
#include "frame/DravoManagerImpl.h"
#include "support/test_drive.h"

namespace {

class ManagerGuard : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(DRAVO_NewDiskClass(&m), 1); }
    void TearDown() override { ASSERT_EQ(DRAVO_DelDiskClass(&m), 1); }
    DravoManager* m = nullptr;
};

TEST_F(ManagerGuard, UninitializedAnswers) {
    uint8_t buf[8] = {0};
    uint8_t rt8[1] = {1};
    uint16_t rt16[1] = {1};
    int64_t b = 0, e = 0;
    DRAVO_REC_SEGMENT* segs = nullptr;
    uint32_t len = 8;
    struct Case {
        const char* op;
        std::function<long long()> call;
        long long expected;
    };
    const Case cases[] = {
        {"Release", [&] { return m->Release(); }, 0},
        {"OpenWriteSession", [&] { return (long long)m->OpenWriteSession("c", 1, buf, 8, 0); }, 0},
        {"WriteMediaData", [&] { return m->WriteMediaData(1, buf, 8, 1, 0); }, -1},
        {"WriteMetaData", [&] { return m->WriteMetaData(1, buf, 8, 0, 0); }, -1},
        {"FlushData", [&] { return m->FlushData(1); }, 0},
        {"CloseWriteSession", [&] { return m->CloseWriteSession(1, 0); }, 0},
        {"CloseWriteSession", [&] { return m->CloseWriteSession(1); }, 0},
        {"OpenWriteSessionEx", [&] { return (long long)m->OpenWriteSessionEx("c", 1, buf, 8); }, 0},
        {"WriteMediaDataEx", [&] { return m->WriteMediaDataEx(1, buf, 8, 1, 0, 0, 0); }, -1},
        {"WriteMetaDataEx", [&] { return m->WriteMetaDataEx(1, buf, 8, 0, 0); }, -1},
        {"FlushDataEx", [&] { return m->FlushDataEx(1); }, 0},
        {"CloseWriteSessionEx", [&] { return m->CloseWriteSessionEx(1, 1); }, 0},
        {"SwitchSegmentEx", [&] { return m->SwitchSegmentEx(1, 0, 0); }, 0},
        {"CheckVideoByDate", [&] { return m->CheckVideoByDate(DRAVO_DATE{2026, 1, 1}); }, 0},
        {"OpenReadSession", [&] { return (long long)m->OpenReadSession("c", 1, rt8, 1, 0, 1); }, 0},
        {"GetSegmentList", [&] { return m->GetSegmentList(1, &segs, &b, &e); }, 0},
        {"ReadVideoData", [&] { return m->ReadVideoData(1, 1, 0, 0, buf, 8); }, -1},
        {"SeekVideoByTime", [&] { return m->SeekVideoByTime(1, 0, nullptr, nullptr); }, 0},
        {"ReadIFrameData", [&] { return m->ReadIFrameData(1, 0, 0, buf, &len); }, -1},
        {"ReadNextIFrameData", [&] { return m->ReadNextIFrameData(1, buf, &len); }, -1},
        {"CloseReadSession", [&] { return m->CloseReadSession(1); }, 0},
        {"OpenReadMetaSession", [&] { return (long long)m->OpenReadMetaSession(nullptr); }, 0},
        {"GetMetaList", [&] { return m->GetMetaList(1, nullptr); }, 0},
        {"CloseReadMetaSession", [&] { return m->CloseReadMetaSession(1); }, 0},
        {"UnlockVideoData", [&] { return m->UnlockVideoData("c", 1, 0, 1, nullptr, nullptr); }, -1},
        {"ReleaseLockSegmentList", [&] { return m->ReleaseLockSegmentList(nullptr); }, 0},
        {"GetAllFileIndexList", [&] { return m->GetAllFileIndexList(nullptr); }, 0},
        {"GetLockedFileNum", [&] { return m->GetLockedFileNum(); }, -1},
        {"WriteMediaData_T16", [&] { return m->WriteMediaData_T16(1, buf, 8, 1, 0x102, 1); }, -1},
        {"WriteMediaDataEx_T16", [&] { return m->WriteMediaDataEx_T16(1, buf, 8, 1, 0x102, 1, 0, 0); }, -1},
        {"OpenReadSession_T16", [&] { return (long long)m->OpenReadSession_T16("c", 1, rt16, 1, 0, 1); }, 0},
        {"DelCameraRecord", [&] { return m->DelCameraRecord("c", 1, 0, 1); }, -1},
        {"OpenWritePicSession", [&] { return (long long)m->OpenWritePicSession("c", 2); }, 0},
        {"GetPicWriteSessionHandle", [&] { return (long long)m->GetPicWriteSessionHandle("c", 2); }, 0},
        {"WritePicData", [&] { return m->WritePicData(1, buf, 8, 0, nullptr, 0, 0, nullptr); }, -1},
        {"CloseWritePicSession", [&] { return m->CloseWritePicSession(1); }, -1},
        {"FlushData", [&] { return m->FlushPicData(1); }, 0},
        {"OpenSearchPicSession", [&] { return (long long)m->OpenSearchPicSession(nullptr, 2, 0, 1); }, 0},
        {"GetSearchPicResultList", [&] { return m->GetSearchPicResultList(1, nullptr); }, -1},
        {"GetSearchPicFilePieceList", [&] { return m->GetSearchPicFilePieceList(1, nullptr); }, -1},
        {"GetOnePicFilePieceUrlList", [&] { return m->GetOnePicFilePieceUrlList(1, nullptr, nullptr); }, -1},
        {"CloseSearchPicSession", [&] { return m->CloseSearchPicSession(1); }, 0},
        {"OpenReadSmartSession", [&] { return (long long)m->OpenReadSmartSession("c", 0, 1, 0xFFFF); }, 0},
        {"ReadNextSmartData", [&] { return m->ReadNextSmartData(1, nullptr); }, 3},
        {"CloseReadSmartSession", [&] { return m->CloseReadSmartSession(1); }, 0},
    };
    for (const auto& c : cases) {
        LogCapture log(5);
        EXPECT_EQ(c.call(), c.expected) << c.op;
        EXPECT_TRUE(log.contains(std::string(c.op) + " Fail")) << c.op;
        EXPECT_TRUE(log.contains("not init yet.")) << c.op;
    }
}

TEST_F(ManagerGuard, LockOperationsReportThroughTheErrorPointer) {
    int err = 0;
    PDRAVO_LOCK_INFO_DETAIL_LIST list = nullptr;
    EXPECT_EQ(m->LockVideoData("cam", 1, 0, 10, &list, &err), 0);
    EXPECT_EQ(err, -1);
    EXPECT_EQ(m->LockVideoData("cam", 1, 0, 10, &list, nullptr), 0);
    err = 0;
    EXPECT_EQ(m->GetLockSegmentList(0, 0, 0, 0, 10, &list, &err), 0);
    EXPECT_EQ(err, -1);
    EXPECT_EQ(list, nullptr);
}

TEST_F(ManagerGuard, UnguardedOperationsAnswer) {
    SEGMENT_DETAIL d{};
    EXPECT_EQ(m->GetSegmentInfo(1, 1, &d), 0);
    EXPECT_EQ(m->GetMetaSegmentInfo(0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(m->GetLoopRecordFileNum(), 0);
    double f = -1, u = -1;
    m->GetStoreSpaceInfo(&f, &u);
    EXPECT_EQ(f, 0.0);
    EXPECT_EQ(u, 0.0);
    EXPECT_EQ(m->GetVideoOverwriteTime(), 0);
    m->SetLoopRecordAlarm(1);
    uint32_t type = 7;
    int64_t t = 7;
    EXPECT_EQ(m->DownLoadPic("/i4/none", nullptr, &type, nullptr, &t), 0);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(t, 0);
}

TEST_F(ManagerGuard, InitializeRefusesBadParametersBeforeTouchingDisks) {
    const char* disks[] = {"Q:"};
    auto base = [&] {
        DRAVO_STORE_SERVICE_PARAM p;
        p.maxRecordTasks = 16;
        p.maxPlaybackTasks = 16;
        p.lockRatio = 10;
        p.bufLevel = 512;
        p.diskNum = 1;
        p.diskPath = disks;
        return p;
    };
    EXPECT_EQ(m->Initialize(nullptr, nullptr, 0, 0, 0), DRAVO_E_PARAM_ERROR);
    struct Case {
        const char* what;
        std::function<void(DRAVO_STORE_SERVICE_PARAM&)> change;
    };
    const Case cases[] = {
        {"quota sum 90", [](DRAVO_STORE_SERVICE_PARAM& p) { p.mapSpaceQuoteRate = {{1, 60}, {2, 30}}; }},
        {"no disks", [](DRAVO_STORE_SERVICE_PARAM& p) { p.diskNum = 0; }},
        {"51 disks", [&](DRAVO_STORE_SERVICE_PARAM& p) {
             static const char* many[51];
             for (auto& d : many) d = "Q:";
             p.diskNum = 51;
             p.diskPath = many;
         }},
        {"record tasks 0", [](DRAVO_STORE_SERVICE_PARAM& p) { p.maxRecordTasks = 0; }},
        {"record tasks 1025", [](DRAVO_STORE_SERVICE_PARAM& p) { p.maxRecordTasks = 1025; }},
        {"playback tasks 0", [](DRAVO_STORE_SERVICE_PARAM& p) { p.maxPlaybackTasks = 0; }},
        {"playback tasks 257", [](DRAVO_STORE_SERVICE_PARAM& p) { p.maxPlaybackTasks = 257; }},
        {"lock ratio 101", [](DRAVO_STORE_SERVICE_PARAM& p) { p.lockRatio = 101; }},
        {"lock ratio -1", [](DRAVO_STORE_SERVICE_PARAM& p) { p.lockRatio = -1; }},
    };
    for (const auto& c : cases) {
        DRAVO_STORE_SERVICE_PARAM p = base();
        c.change(p);
        LogCapture log(1);
        EXPECT_EQ(m->Initialize(&p, nullptr, 0, 0, 0), DRAVO_E_PARAM_ERROR) << c.what;
        // Refused before any disk check ran.
        EXPECT_FALSE(log.contains("DRAVO_CheckDisk")) << c.what;
    }
}

TEST(CameraId, LengthLimitsOfTheManager) {
    // The limits apply after the initialization guard; until a manager can be initialized over
    // a disk they are checked through the helper the guards use.
    std::string id64(64, 'a'), id65(65, 'a'), id60(60, 'b'), id61(61, 'b');
    EXPECT_TRUE(camera_id_ok(id64.c_str(), 64));
    EXPECT_FALSE(camera_id_ok(id65.c_str(), 64));
    EXPECT_TRUE(camera_id_ok(id60.c_str(), 60));
    EXPECT_FALSE(camera_id_ok(id61.c_str(), 60));
    EXPECT_FALSE(camera_id_ok(nullptr, 64));
}

}  // namespace
