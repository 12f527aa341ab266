#include "demo_faults.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "disk_job.h"
#include "drives.h"
#include "dravo/dravo.h"
#include "manager.h"
#include "output.h"
#include "playback.h"

namespace fs = std::filesystem;

namespace {

struct CameraFiles {
    std::set<std::string> files;
    std::string oldest;  // file of the earliest segment
};

CameraFiles files_of(DravoManager* m, const std::string& camera) {
    CameraFiles out;
    ReadSession rs(m);
    if (!rs.open(camera, 0, FAR_FUTURE)) return out;
    std::vector<SegmentRow> rows;
    rs.list(&rows);  // in time order
    for (const SegmentRow& r : rows) out.files.insert(r.filePath);
    if (!rows.empty()) out.oldest = rows.front().filePath;
    return out;
}

// The file a disk text path ("D:/KELDA_RECORD_FILE/...") names on this machine.
fs::path native(const std::string& disk, const std::string& path) {
    return fs::path(disk_root(disk)) / fs::path(path.substr(path.find(':') + 1)).relative_path();
}

// Raises the update sequence of an index header without sealing it again: what an index
// update cut between its two header writes leaves behind.
bool tear_index_copy(const fs::path& index) {
    std::fstream f(index, std::ios::in | std::ios::out | std::ios::binary);
    unsigned char seq[8];
    if (!f.read(reinterpret_cast<char*>(seq), sizeof seq)) return false;
    for (unsigned char& c : seq)
        if (++c != 0) break;
    f.seekp(0);
    return bool(f.write(reinterpret_cast<const char*>(seq), sizeof seq));
}

}  // namespace

FaultDemo run_fault_demo(const Invocation& inv, Manager& m, const ManagerConfig& cfg, const std::string& disk,
                         const std::vector<std::string>& cameras) {
    FaultDemo d;
    int r = m.open({disk}, cfg);
    if (r != 1) {
        d.problem = "initialising a manager to pick a record file: " + code_text(CodeFamily::Manager, r);
        return d;
    }
    // A camera with recordings in more than one file loses its oldest one, as if the loop had
    // overwritten it; the rest of its recording must still play back.
    for (const std::string& c : cameras) {
        CameraFiles f = files_of(m.get(), c);
        if (f.files.size() >= 2) {
            d.camera = c;
            d.removedFile = f.oldest;
            break;
        }
    }
    m.close();
    if (d.camera.empty()) {
        d.problem = "no camera recorded into more than one file";
        return d;
    }
    std::error_code ec;
    if (!fs::remove(native(disk, d.removedFile), ec)) {
        d.problem = "cannot remove " + d.removedFile + ": " + ec.message();
        return d;
    }
    d.tornCopy = disk + "/KELDA_RECORD_FILE/Package000/Index01.bin";
    if (!tear_index_copy(native(disk, d.tornCopy))) {
        d.problem = "cannot tear " + d.tornCopy;
        return d;
    }
    d.checkDamaged = DRAVO_CheckDisk(disk.c_str());
    d.notes = survey_repairs(disk);

    const auto t0 = std::chrono::steady_clock::now();
    r = DRAVO_FixFormatedDiskByNTFS(disk.c_str(), disk.c_str());
    if (r != DRAVO_DISK_DONE) {
        d.problem = "the fix did not start: " + code_text(CodeFamily::Disk, r);
        return d;
    }
    if (follow_job(inv, disk, kFixJob)) {
        d.problem = "the fix was cancelled";
        return d;
    }
    d.fixSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    d.checkFixed = DRAVO_CheckDisk(disk.c_str());
    if (d.checkDamaged != DRAVO_CHECK_HALF_BAKED)
        d.problem = "the damaged disk checked as " + code_meaning(CodeFamily::Check, d.checkDamaged);
    else if (d.checkFixed != DRAVO_CHECK_FORMATTED)
        d.problem = "the fixed disk checks as " + code_meaning(CodeFamily::Check, d.checkFixed);
    return d;
}
