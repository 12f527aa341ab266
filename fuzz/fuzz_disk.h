// The scratch record disk of the file-backed fuzz targets: one drive letter for the life of
// the process (under $TMPDIR; make fuzz points it at a memory file system), laid out once with
// sparse record files, and helpers that put an input in place of one of its files.
#pragma once

#include <cstdint>
#include <string>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/catalogue_fixture.h"

namespace fuzzdisk {

constexpr uint32_t kFiles = 2;  // record files of each package

// The disk text ("Q:") of the scratch disk, laid out with packages packages of kFiles files
// (the first call decides; the library's log is silenced).
const std::string& disk(uint32_t packages = 1);

// Puts one index copy of package 0 back as the layout made it (a sealed header, fresh records).
void restore_index(bool backup);

// Replaces the whole file with bytes (created when absent).
void put_file(const std::string& path, const uint8_t* data, size_t size);

// The service parameters over the scratch disk.
catfix::Params& params();

// SetServiceParam and the load steps; false at the first that fails. unload() always works.
bool load(CDravoRuntimeHelper& rt);

}  // namespace fuzzdisk
