// Conversion of a disk of the older layout to the current one, in place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/storage_layout.h"

// Rewrites both index files of the package with current file records. A copy already in the
// current layout (an earlier, interrupted conversion) is left as it is, so that a second run
// finishes the job. Each copy is replaced as a whole (temporary file in the package
// directory, flushed, moved over it). 0 with *fileCount, or -1.
int Convert42IndexFile(const std::string& packageDir, uint32_t* fileCount);
// Converts the index files of every package in table (packageNo set, ascending) and renames
// its record files; fills in each package's file count. 0, or -1 at the first failure (later
// packages are not touched).
int Convert42IdxVideoFile(const std::string& legacyDir, std::vector<PACKAGE_INFO>& table);
// Writes the description file of the packages in table into the legacy directory, replacing
// any earlier one as a whole. 0 or -1.
int Convert42AllocFile(const std::string& legacyDir, const std::vector<PACKAGE_INFO>& table);
