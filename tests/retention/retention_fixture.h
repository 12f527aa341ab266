// Locking and deletion through the manager on a small formatted disk (one package of eight
// record files): files are either recorded by live sessions or laid into the index before the
// manager starts, and results are judged on the index files on disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "record/recording_fixture.h"

namespace rettest {

using rectest::T0;

// One segment laid into the index: its span and status.
struct Seg {
    int64_t start;
    int64_t end;
    uint8_t status = SEG_STATUS_NORMAL;
};

class RetentionTest : public rectest::RecordingTest {
protected:
    // Formats the drive, lays the files set with Seed into the index, then initializes.
    // Further drives get the same files and join the manager's disks.
    ::testing::AssertionResult StartSeeded(int lockRatio = 100, uint32_t maxRecordTasks = 4,
                                           const std::vector<TestDrive*>& more = {});
    // Release and Initialize again over the same disks.
    ::testing::AssertionResult Restart();
    // A file of the camera with these segments (fileStatus 1 when one is locked, else 0).
    void Seed(uint32_t fileNo, const std::string& camera, const std::vector<Seg>& segs);

    // Segment statuses of a file as its index files hold them (both copies must agree).
    std::vector<int> StatusesOnDisk(uint32_t fileNo, const std::string& package = "");
    FILE_IDX_RECORD RecordOnDisk(uint32_t fileNo, const std::string& package = "");
    // Waits until no session or writer holds the file and its queued index update is written,
    // so that both index copies can be read while nothing writes them.
    void WaitFileAtRest(uint32_t fileNo);
    // The catalogue's memory record of the file.
    FILE_IDX_RECORD MemoryRecord(uint32_t fileNo);

    // Lock or unlock through the manager; the result list is kept for inspection.
    int Lock(const std::string& camera, int64_t b, int64_t e, int* err = nullptr);
    int Unlock(const std::string& camera, int64_t b, int64_t e, int* err = nullptr);
    // (file number, start time) of each record of the last result.
    std::vector<std::pair<uint32_t, int64_t>> LastRecords() const { return last_; }

    static const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

private:
    int Keep(int rc, PDRAVO_LOCK_INFO_DETAIL_LIST list);
    struct Seeded {
        uint32_t fileNo;
        IDX_RECORD rec;
    };
    std::vector<Seeded> seeded_;
    std::vector<std::pair<uint32_t, int64_t>> last_;
};

}  // namespace rettest
