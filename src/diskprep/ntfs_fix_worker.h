// Worker thread of a fix on a mounted volume. It runs detached on its fix context (busy set
// and the disk's job claim taken by the caller) and ends with progress 100, the claim given
// back and busy cleared, whatever happened; DRAVO_CheckDisk tells afterwards whether the disk
// came out usable.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "catalogue/storage_layout.h"

// Repairs every package directory Package000 .. Package099 found under the record directory
// and then rewrites AllocFiles.des from the packages it repaired. A package that cannot be
// repaired, or a cancel, ends the job with the description file as it was.
unsigned int FixDiskThreadProcByNTFS(void* arg);

// Replaces the record directory's AllocFiles.des with the description of the repaired
// packages: the header counts up to the highest package number and the entries are those of
// the packages given. Where the previous file was longer its further bytes are kept, so that
// the file keeps its length. The old or the new file exists whole at every moment.
bool write_fix_description(const std::string& recordDir, const std::map<uint32_t, PACKAGE_INFO>& packages);
