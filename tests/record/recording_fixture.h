// Recording through the manager onto a small formatted directory-backed disk, with the clocks
// driven by the test, and readers of what reached the index files and the record files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/catalogue_fixture.h"
#include "catalogue/storage_layout.h"
#include "dravo/dravo.h"
#include "frame/DravoManagerImpl.h"
#include "catalogue/record_file_layout.h"
#include "support/ps_stream_gen.h"
#include "support/test_drive.h"

namespace rectest {

constexpr int64_t T0 = 1700000000;  // driven calendar time at the start of every test
constexpr uint64_t TICK0 = 5000000;  // driven tick at the start

struct Options {
    uint64_t freeMb = 2048;  // 2048 MB formats one package of 8 record files
    uint32_t maxRecordTasks = 8;
    uint32_t bufLevelKb = 512;
    std::map<uint32_t, uint32_t> quota = {{1, 100}};
    int recordOverQuote = 1;
};

class RecordingTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Formats the drive and initializes a manager over it.
    ::testing::AssertionResult Start(const Options& o = Options());
    // Initializes a manager over the drive as it is formatted already (freeMb is not used).
    ::testing::AssertionResult StartFormatted(const Options& o = Options());
    // Releases the manager (every write completes, every index update is written).
    void Stop();

    CWriteManagement& Wm() { return mgr->WriteMgr(); }
    std::shared_ptr<CWriteSession> Session(DRAVO_HANDLE h) { return Wm().GetWriteSessionByHandle(h); }

    // A frame through the 16-bit operation.
    int Write(DRAVO_HANDLE h, const std::string& frame, int dataType, uint16_t recType, uint32_t intellType = 0);
    // As Write, trying again while the writer's pools are busy (result 0, nothing changed).
    int WriteRetry(DRAVO_HANDLE h, const std::string& frame, int dataType, uint16_t recType, uint32_t intellType = 0);
    int WriteEx(DRAVO_HANDLE h, const std::string& frame, int dataType, uint16_t recType, int64_t t,
                uint32_t intellType = 0);
    int WriteExRetry(DRAVO_HANDLE h, const std::string& frame, int dataType, uint16_t recType, int64_t t,
                     uint32_t intellType = 0);
    // Waits until every pool of the writer could hand out n buffers: frames that switch segments
    // or files need more than the buffer check of the frame itself accounts for.
    void WaitForPools(uint32_t n = 4);
    // Moves the driven clocks forward.
    static void Advance(int64_t seconds);
    static int64_t Now();

    // The package every test records into and what its index files hold.
    std::string Package() const { return package_dir(drive.disk(), 0); }
    FILE_IDX_RECORD FileRecord(uint32_t fileNo, bool backup = false);
    std::vector<SEGMENT_IDX_RECORD> Segments(uint32_t fileNo, uint32_t count, bool backup = false);
    std::string FileBytes(uint32_t fileNo, uint64_t offset, uint32_t len);
    std::vector<IFRAME_MSG_BODY> IFrames(uint32_t fileNo, uint32_t count);
    std::vector<INTELL_MSG_BODY> Intells(uint32_t fileNo, uint32_t count);
    static uint32_t FileNoOf(const std::string& recordFilePath);
    uint32_t CurrentFileNo(DRAVO_HANDLE h);

    // A normal video session of the camera with a 40-byte stream header; 0 on failure.
    DRAVO_HANDLE OpenCamera(const char* camera);
    // Records gops groups of an I-frame and two P-frames, one second apart; returns the bytes.
    std::string RecordGops(DRAVO_HANDLE h, psgen::PsStreamGen& gen, int gops);
    // Every segment of the camera in time order, read whole; empty when it has none.
    std::string PlayCamera(const char* camera);

    TestDrive drive;
    std::unique_ptr<TestDrive> guidDir;
    std::unique_ptr<catfix::Params> params;
    catfix::ErrorSink errors;
    CDravoManagerImpl* mgr = nullptr;
    bool started = false;
};


// ffprobe's packets of a program stream file as "pts,size,flags" lines; false when ffprobe is
// not installed (or not run on this platform).
bool ffprobe_packets(const std::string& nativePath, std::vector<std::string>* lines);

}  // namespace rectest
