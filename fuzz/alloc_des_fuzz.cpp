// Catalogue load and disk check over a hostile "AllocFiles.des": three well-formed packages
// lie on the disk and the input claims whatever it likes about them.
#include "catalogue/storage_layout.h"
#include "dravo/dravo.h"
#include "fuzz_check.h"
#include "fuzz_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    const std::string& disk = fuzzdisk::disk(3);
    fuzzdisk::put_file(alloc_file_path(disk), data, size);
    DRAVO_CheckDisk(disk.c_str());
    DRAVO_GetFormatedSpace(disk.c_str());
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
