#include "fuzz_disk.h"

#include <cstdlib>
#include <memory>

#include "catalogue/storage_layout.h"
#include "fuzz_check.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "support/test_drive.h"

namespace fuzzdisk {
namespace {

struct State {
    TestDrive drive;
    uint32_t packages = 1;
    std::unique_ptr<catfix::Params> params;
    std::string indexImage;  // Index00.bin of package 0 as laid out
};

State& state(uint32_t packages = 1) {
    static State* s = [packages] {
        zullog_set_level(6);  // inputs are meant to be refused: keep the log quiet
        auto* st = new State;  // lives as long as the process
        FUZZ_CHECK(st->drive.ok());
        st->packages = packages;
        catfix::DiskLayout l;
        l.fileCounts.assign(packages, kFiles);
        l.sparse = true;
        l.recordFiles = true;
        FUZZ_CHECK(catfix::lay_out_disk(st->drive.disk(), l));
        st->params = std::make_unique<catfix::Params>(std::vector<std::string>{st->drive.disk()});
        st->indexImage = read_whole_file(index_file_path(package_dir(st->drive.disk(), 0), false));
        FUZZ_CHECK(st->indexImage.size() == index_file_size(kFiles));
        return st;
    }();
    return *s;
}

}  // namespace

const std::string& disk(uint32_t packages) { return state(packages).drive.disk(); }

void restore_index(bool backup) {
    State& s = state();
    put_file(index_file_path(package_dir(s.drive.disk(), 0), backup),
             reinterpret_cast<const uint8_t*>(s.indexImage.data()), s.indexImage.size());
}

void put_file(const std::string& path, const uint8_t* data, size_t size) {
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ | ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC, 0);
    FUZZ_CHECK(h != ZUL_INVALID_FILE);
    uint32_t done = 0;
    FUZZ_CHECK(size == 0 || (ZUL_WriteFile(h, data, uint32_t(size), &done) == 0 && done == size));
    ZUL_CloseFile(h);
}

catfix::Params& params() { return *state().params; }

bool load(CDravoRuntimeHelper& rt) { return catfix::load(rt, params()); }

}  // namespace fuzzdisk
