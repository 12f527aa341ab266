// A loaded catalogue over hand-made record disks for the file allocation and index queue
// tests: packages laid out on scratch drives, chosen index records written into both index
// copies, then the catalogue's own load steps.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/catalogue_fixture.h"
#include "support/test_drive.h"

namespace recfix {

// One record as stored before the load. An empty camera leaves the record as formatted
// (unused); status defaults to normal for a recorded file.
struct StoredFile {
    uint32_t fileNo;
    std::string camera;
    int64_t start;
    int64_t end;
    uint8_t status = FILE_STATUS_NORMAL;
    uint16_t segs = 1;
};

struct DiskPlan {
    std::vector<uint32_t> fileCounts{8};  // files per package
    std::vector<StoredFile> files;          // records of package 0
};

struct CatalogueSetup {
    std::vector<DiskPlan> disks{DiskPlan()};
    std::map<uint32_t, uint32_t> quota{{1, 100}};
    uint32_t maxRecordTasks = 4;
    uint32_t picRetentionDays = 0;
    int loopRecordAlarm = 0;
    DRAVO_CAMERA_DAY_QUOTE dayQuote;
    // The record files themselves (sparse): sessions take only files the allocation could open.
    bool recordFiles = true;
};

class LoadedCatalogue {
public:
    // Lays the disks out and loads them; ok() tells whether every step worked.
    explicit LoadedCatalogue(const CatalogueSetup& s);
    ~LoadedCatalogue();
    LoadedCatalogue(const LoadedCatalogue&) = delete;
    LoadedCatalogue& operator=(const LoadedCatalogue&) = delete;

    bool ok() const { return ok_; }
    CDravoRuntimeHelper& rt() { return rt_; }
    catfix::ErrorSink& sink() { return sink_; }
    const std::string& disk(size_t i = 0) const { return drives_[i]->disk(); }
    std::string package(size_t disk = 0, uint32_t no = 0) const { return package_dir(drives_[disk]->disk(), no); }

    // The loaded record of a file, read under the package lock.
    FILE_IDX_RECORD Record(const std::string& package, uint32_t fileNo);
    bool InUse(const std::string& package, uint32_t fileNo);
    // Changes the loaded record under the package lock, as another component would.
    void Modify(const std::string& package, uint32_t fileNo, void (*fn)(FILE_IDX_RECORD*, FILEIDX*, uint32_t));

    // Error callbacks with the given code.
    std::vector<catfix::ErrorSink::Call> Calls(int code);

private:
    std::vector<std::unique_ptr<TestDrive>> drives_;
    std::unique_ptr<catfix::Params> params_;
    catfix::ErrorSink sink_;
    CDravoRuntimeHelper rt_;
    bool ok_ = false;
    bool loaded_ = false;
};

}  // namespace recfix
