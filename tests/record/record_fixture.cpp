/*
 * Builds record disks on scratch drives, writes the chosen index records and runs the catalogue's
 * load steps over them, then lets tests read or change the loaded records under the package lock.
 * The constructor stops at the first failing step and leaves ok_ false, so a test has to check
 * ok() before using the rest.
 */
#include "record/record_fixture.h"

#include <cstring>

namespace recfix {

LoadedCatalogue::LoadedCatalogue(const CatalogueSetup& s) : rt_(reinterpret_cast<DravoManager*>(uintptr_t(0x77A1))) {
    std::vector<std::string> texts;
    for (size_t d = 0; d < s.disks.size(); ++d) {
        drives_.push_back(std::make_unique<TestDrive>());
        if (!drives_.back()->ok()) return;
        const std::string& disk = drives_.back()->disk();
        catfix::DiskLayout l;
        l.fileCounts = s.disks[d].fileCounts;
        l.sparse = true;
        l.recordFiles = s.recordFiles;
        if (!catfix::lay_out_disk(disk, l)) return;
        for (const StoredFile& f : s.disks[d].files) {
            // An empty camera keeps this fresh record; otherwise camera_record replaces it whole,
            // and the status is set after that.
            FILE_IDX_RECORD r = catfix::fresh_record(f.fileNo);
            if (!f.camera.empty()) {
                r = catfix::camera_record(f.fileNo, f.camera, uint32_t(f.start), uint32_t(f.end), f.segs);
                r.fileStatus = f.status;
            }
            if (!catfix::put_record(package_dir(disk, 0), r)) return;
        }
        texts.push_back(disk);
    }
    params_ = std::make_unique<catfix::Params>(texts, s.quota);
    params_->p.maxRecordTasks = s.maxRecordTasks;
    params_->p.picRetentionDays = s.picRetentionDays;
    params_->p.LoopRecordAlarm = s.loopRecordAlarm;
    // Attached before the parameters are handed over, so the load steps already run with the sink
    // in place.
    sink_.attach(&params_->p);
    if (!rt_.SetServiceParam(&params_->p)) return;
    rt_.SetSessionTypeCameraDayQuote(&s.dayQuote);
    // Set before the load steps, so a load that fails halfway is still unloaded by the destructor.
    loaded_ = true;
    ok_ = rt_.GetAllPackageDir() && rt_.OpenIdxFile() && rt_.ReadIdxInfo() && rt_.DivideStoreSpace() &&
          rt_.CalculateFormatSpace();
}

LoadedCatalogue::~LoadedCatalogue() {
    // Runs before any member is destroyed, while the parameters and drives still exist.
    if (loaded_) catfix::unload(rt_);
}

FILE_IDX_RECORD LoadedCatalogue::Record(const std::string& package, uint32_t fileNo) {
    FILE_IDX_RECORD r;
    // An unknown package or file number returns this 0xEE fill, which a test can tell from a
    // zeroed record.
    std::memset(&r, 0xEE, sizeof(r));
    FILEIDX* idx = rt_.FindFileIdx(package);
    if (!idx || fileNo >= idx->avFiles()) return r;
    InstanceLockGuard g(rt_.FindPackageLock(package));
    // The copy is made before the guard releases the lock.
    return idx->records[fileNo];
}

bool LoadedCatalogue::InUse(const std::string& package, uint32_t fileNo) {
    FILEIDX* idx = rt_.FindFileIdx(package);
    // False therefore means either not in use or not found.
    if (!idx || fileNo >= idx->avFiles()) return false;
    InstanceLockGuard g(rt_.FindPackageLock(package));
    return idx->inUse[fileNo] != 0;
}

void LoadedCatalogue::Modify(const std::string& package, uint32_t fileNo,
                             void (*fn)(FILE_IDX_RECORD*, FILEIDX*, uint32_t)) {
    FILEIDX* idx = rt_.FindFileIdx(package);
    if (!idx || fileNo >= idx->avFiles()) return;
    InstanceLockGuard g(rt_.FindPackageLock(package));
    // Runs with the package lock held; for an unknown file fn is never called.
    fn(&idx->records[fileNo], idx, fileNo);
}

std::vector<catfix::ErrorSink::Call> LoadedCatalogue::Calls(int code) {
    std::vector<catfix::ErrorSink::Call> out;
    for (auto& c : sink_.calls())
        if (c.code == code) out.push_back(c);
    return out;
}

}  // namespace recfix
