#include "record/recording_fixture.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diskprep/format_fixture.h"
#include "platform/fault.h"
#include "platform/zul.h"

namespace rectest {

void RecordingTest::SetUp() {
    fault_reset();
    fault_set_time(T0);
    fault_set_tick(TICK0);
}

void RecordingTest::TearDown() {
    Stop();
    if (mgr) {
        DravoManager* m = mgr;
        DRAVO_DelDiskClass(&m);
        mgr = nullptr;
    }
    fault_reset();
}

::testing::AssertionResult RecordingTest::Start(const Options& o) {
    if (!drive.ok()) return ::testing::AssertionFailure() << "no scratch drive";
    ::testing::AssertionResult f = diskprep_test::format_drive(drive, o.freeMb);
    if (!f) return f;
    return StartFormatted(o);
}

::testing::AssertionResult RecordingTest::StartFormatted(const Options& o) {
    if (!drive.ok()) return ::testing::AssertionFailure() << "no scratch drive";
    guidDir = std::make_unique<TestDrive>();
    params = std::make_unique<catfix::Params>(std::vector<std::string>{drive.disk()}, o.quota);
    params->p.maxRecordTasks = o.maxRecordTasks;
    params->p.bufLevel = o.bufLevelKb;
    errors.attach(&params->p);
    mgr = new CDravoManagerImpl();
    mgr->RuntimeHelper().SetGuidFileDir(guidDir->native_dir());
    const int rc = mgr->Initialize(&params->p, nullptr, o.recordOverQuote, 0, 0);
    if (rc != 1) return ::testing::AssertionFailure() << "Initialize returned " << rc;
    started = true;
    return ::testing::AssertionSuccess();
}

void RecordingTest::Stop() {
    if (mgr && started) mgr->Release();
    started = false;
}

int RecordingTest::Write(DRAVO_HANDLE h, const std::string& frame, int dataType, uint16_t recType,
                         uint32_t intellType) {
    return mgr->WriteMediaData_T16(h, reinterpret_cast<const uint8_t*>(frame.data()), uint32_t(frame.size()),
                                   dataType, recType, intellType);
}

int RecordingTest::WriteRetry(DRAVO_HANDLE h, const std::string& frame, int dataType, uint16_t recType,
                              uint32_t intellType) {
    int r = 0;
    for (int tries = 0; tries < 5000 && r == 0; ++tries) {
        r = Write(h, frame, dataType, recType, intellType);
        if (r == 0) ZUL_Sleep(1);
    }
    return r;
}

int RecordingTest::WriteEx(DRAVO_HANDLE h, const std::string& frame, int dataType, uint16_t recType, int64_t t,
                           uint32_t intellType) {
    const uint64_t u = uint64_t(t);
    return mgr->WriteMediaDataEx_T16(h, reinterpret_cast<const uint8_t*>(frame.data()), uint32_t(frame.size()),
                                     dataType, recType, intellType, uint32_t(u), uint32_t(u >> 32));
}

int RecordingTest::WriteExRetry(DRAVO_HANDLE h, const std::string& frame, int dataType, uint16_t recType, int64_t t,
                                uint32_t intellType) {
    int r = 0;
    for (int tries = 0; tries < 5000 && r == 0; ++tries) {
        r = WriteEx(h, frame, dataType, recType, t, intellType);
        if (r == 0) ZUL_Sleep(1);
    }
    return r;
}

void RecordingTest::WaitForPools(uint32_t n) {
    CWriteWrap& w = Wm().Writer();
    for (int i = 0; i < 10000; ++i) {
        bool all = true;
        for (int r = 0; r < WRITE_REGION_NUM && all; ++r) all = w.CanSupply(r, n);
        if (all) return;
        ZUL_Sleep(1);
    }
}

void RecordingTest::Advance(int64_t seconds) { fault_advance(seconds * 1000); }

int64_t RecordingTest::Now() { return ZUL_Time(); }

FILE_IDX_RECORD RecordingTest::FileRecord(uint32_t fileNo, bool backup) {
    FILE_IDX_RECORD r;
    std::memset(&r, 0xEE, sizeof(r));
    EXPECT_TRUE(catfix::read_record(index_file_path(Package(), backup), fileNo, &r));
    return r;
}

std::vector<SEGMENT_IDX_RECORD> RecordingTest::Segments(uint32_t fileNo, uint32_t count, bool backup) {
    std::vector<SEGMENT_IDX_RECORD> out(count);
    FILE_IDX_HEADER h;
    const std::string path = index_file_path(Package(), backup);
    EXPECT_TRUE(catfix::read_header(path, &h));
    if (count) EXPECT_TRUE(catfix::read_segments(path, h.avFiles, fileNo, count, out.data()));
    return out;
}

std::string RecordingTest::FileBytes(uint32_t fileNo, uint64_t offset, uint32_t len) {
    return diskprep_test::read_range(record_file_path(Package(), fileNo), offset, len);
}

std::vector<IFRAME_MSG_BODY> RecordingTest::IFrames(uint32_t fileNo, uint32_t count) {
    std::vector<IFRAME_MSG_BODY> out(count);
    std::string b = FileBytes(fileNo, REC_IFRAME_TABLE_START, count * uint32_t(sizeof(IFRAME_MSG_BODY)));
    EXPECT_EQ(b.size(), count * sizeof(IFRAME_MSG_BODY));
    if (b.size() == count * sizeof(IFRAME_MSG_BODY) && count) std::memcpy(out.data(), b.data(), b.size());
    return out;
}

std::vector<INTELL_MSG_BODY> RecordingTest::Intells(uint32_t fileNo, uint32_t count) {
    std::vector<INTELL_MSG_BODY> out(count);
    std::string b = FileBytes(fileNo, REC_INTELL_TABLE_START, count * uint32_t(sizeof(INTELL_MSG_BODY)));
    EXPECT_EQ(b.size(), count * sizeof(INTELL_MSG_BODY));
    if (b.size() == count * sizeof(INTELL_MSG_BODY) && count) std::memcpy(out.data(), b.data(), b.size());
    return out;
}

uint32_t RecordingTest::FileNoOf(const std::string& recordFilePath) {
    const size_t p = recordFilePath.rfind(DRAVO_REC_FILE_PREFIX);
    if (p == std::string::npos) return ~0u;
    return uint32_t(std::strtoul(recordFilePath.c_str() + p + 3, nullptr, 10));
}

DRAVO_HANDLE RecordingTest::OpenCamera(const char* camera) {
    const std::string header = psgen::PsStreamGen::stream_header(40, 3);
    return mgr->OpenWriteSession(camera, 1, reinterpret_cast<const uint8_t*>(header.data()), 40, 30);
}

std::string RecordingTest::RecordGops(DRAVO_HANDLE h, psgen::PsStreamGen& gen, int gops) {
    std::string written;
    for (int g = 0; g < gops; ++g) {
        for (int k = 0; k < 3; ++k) {
            const std::string f = k == 0 ? gen.iframe(2000 + 11 * g) : gen.pframe(600 + 7 * k);
            EXPECT_EQ(WriteRetry(h, f, k == 0 ? DRAVO_IFRAME_DATA : DRAVO_OTHER_FRAME_DATA, 1), 1);
            written += f;
        }
        Advance(1);
    }
    return written;
}

std::string RecordingTest::PlayCamera(const char* camera) {
    const uint16_t all = 0xFFFF;
    const DRAVO_HANDLE h = mgr->OpenReadSession_T16(camera, 1, &all, 1, T0 - 10, Now() + 10);
    if (!h) return "(no session)";
    DRAVO_REC_SEGMENT* head = nullptr;
    int64_t b = 0, e = 0;
    std::vector<DRAVO_REC_SEGMENT*> segs;
    if (mgr->GetSegmentList(h, &head, &b, &e) > 0)
        for (DRAVO_REC_SEGMENT* s = head; s; s = s->next) segs.push_back(s);
    std::stable_sort(segs.begin(), segs.end(),
                     [](DRAVO_REC_SEGMENT* x, DRAVO_REC_SEGMENT* y) { return x->startTime < y->startTime; });
    std::string out, buf(64 * 1024, '\0');
    for (DRAVO_REC_SEGMENT* s : segs) {
        for (uint32_t off = 0;;) {
            const int r = mgr->ReadVideoData(h, s->segmentID, 1, off, reinterpret_cast<uint8_t*>(buf.data()),
                                             uint32_t(buf.size()));
            if (r <= 0) break;
            out.append(buf.data(), size_t(r));
            off += uint32_t(r);
        }
    }
    mgr->CloseReadSession(h);
    return out;
}

uint32_t RecordingTest::CurrentFileNo(DRAVO_HANDLE h) {
    std::shared_ptr<CWriteSession> s = Session(h);
    return s ? FileNoOf(s->OpenPath()) : ~0u;
}

bool ffprobe_packets(const std::string& nativePath, std::vector<std::string>* lines) {
#if defined(_WIN32)
    (void)nativePath;
    (void)lines;
    return false;
#else
    if (std::system("ffprobe -version >/dev/null 2>&1") != 0) return false;
    const std::string cmd =
        "ffprobe -v quiet -show_entries packet=pts,size,flags -of csv=p=0 '" + nativePath + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) lines->push_back(line);
    }
    pclose(p);
    return true;
#endif
}

}  // namespace rectest
