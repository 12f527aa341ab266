// Catalogue load over hostile index files: either copy (or both) of a package index holds the
// input. Loading, the disk check and the catalogue queries refuse or accept it without a
// crash, an overread or a hang; a disk the check passes loads with a whole header.
#include <cstring>

#include "catalogue/storage_layout.h"
#include "dravo/dravo.h"
#include "fuzz_check.h"
#include "fuzz_disk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1u << 20)) return 0;
    const std::string& disk = fuzzdisk::disk(1);
    const std::string pkg = package_dir(disk, 0);
    // The first byte picks the copy the rest replaces: 0 both, 1 the first, 2 the second; the
    // other one is whole.
    const int which = data[0] % 3;
    for (bool backup : {false, true}) {
        if (which == (backup ? 1 : 2))
            fuzzdisk::restore_index(backup);
        else
            fuzzdisk::put_file(index_file_path(pkg, backup), data + 1, size - 1);
    }

    // Initialize loads only a disk that the check calls formatted; the load itself reads the
    // first copy and trusts it no further than its size.
    const bool formatted = DRAVO_CheckDisk(disk.c_str()) == DRAVO_CHECK_FORMATTED;
    CDravoRuntimeHelper rt;
    if (fuzzdisk::load(rt)) {
        FILEIDXTMPCOPY* copy = rt.GetPackageIdxInfoCopy(pkg);
        FUZZ_CHECK(copy != nullptr);
        if (formatted) FUZZ_CHECK(file_idx_header_valid(copy->header));
        free_file_idx_copy(copy);
        DRAVO_FILE_INDEX_MAP ranges;
        rt.GetAllFileIndexList(&ranges);
        rt.GetLoopRecordFiles();
        rt.CheckRecDataExist(0, 0xFFFFFFFFu);
        SEGMENT_IDX_RECORD segs[MAX_SEGMENTS_PER_FILE];
        for (uint32_t f = 0; f < fuzzdisk::kFiles; ++f) rt.ReadOneRecFileSegIdx(pkg, f, MAX_SEGMENTS_PER_FILE, segs);
    }
    catfix::unload(rt);
    return 0;
}
