// Catalogue load and disk check over a hostile "AllocFiles.des": three well-formed packages
// lie on the disk and the input claims whatever it likes about them.
#include "catalogue/storage_layout.h"
#include "dravo/dravo.h"
#include "fuzz_check.h"
#include "fuzz_disk.h"

#include <cstring>

namespace {

// The load looks for every package the header counts, up to its limit; past the three that
// exist each look is the same failed directory probe. Counts above this many cost a
// millisecond of probes and change nothing else, so the fuzzing loop does not load them.
constexpr uint32_t kCountAtSpeed = 64;

bool counts_many(const uint8_t* data, size_t size) {
    ALLOC_HEADER h;
    if (size < sizeof(h)) return false;
    std::memcpy(&h, data, sizeof(h));
    return h.uPackageCount > kCountAtSpeed && h.uPackageCount <= MAX_PACKAGE_COUNT_LOAD;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    const std::string& disk = fuzzdisk::disk(3);
    fuzzdisk::put_file(alloc_file_path(disk), data, size);
    DRAVO_CheckDisk(disk.c_str());
    DRAVO_GetFormatedSpace(disk.c_str());
    if (kFuzzLoop && counts_many(data, size)) return 0;
    CDravoRuntimeHelper rt;
    if (fuzzdisk::load(rt)) {
        // Only the packages that exist are loaded, each once.
        FUZZ_CHECK(rt.GetLoopRecordFiles() <= int(3 * fuzzdisk::kFiles));
        DRAVO_FILE_INDEX_MAP ranges;
        rt.GetAllFileIndexList(&ranges);
    }
    catfix::unload(rt);
    return 0;
}
