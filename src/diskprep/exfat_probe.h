// What a raw volume holds before the exFAT fix rebuilds it: the layout its recordings lie in,
// taken from the volume itself (its boot regions, its root directory, its index copies), and
// whether it carries any sign of this engine's layout at all.
#pragma once

#include <cstdint>
#include <string>

#include "diskprep/exfat_layout.h"

class ExfatVolume;

enum EXFAT_PROBE_VERDICT : int {
    EXFAT_PROBE_RECORD_VOLUME = 0,  // a layout of this engine was found
    EXFAT_PROBE_FOREIGN,            // another file system's signature is on the volume
    EXFAT_PROBE_NO_LAYOUT,          // no record tree in the root and no index copy at the layout's places
    EXFAT_PROBE_READ_FAILED,
};

struct EXFAT_PROBE {
    EXFAT_PROBE_VERDICT verdict = EXFAT_PROBE_NO_LAYOUT;
    EXFAT_LAYOUT layout;        // the layout to rebuild (valid with EXFAT_PROBE_RECORD_VOLUME)
    std::string source;         // where the layout was taken from ("main boot region", ...)
    std::string foreign;        // the file system found (EXFAT_PROBE_FOREIGN)
    bool rootHasRecordTree = false;
    bool indexCopyFound = false;
    uint64_t deviceMb = 0;  // what the device holds; the layout may cover less (a grown volume)
};

// Reads the volume (sectorSize bytes per sector, lengthBytes long, starting at partition
// offset offsetSectors) and decides. Only reads.
EXFAT_PROBE probe_record_volume(ExfatVolume* volume, uint32_t sectorSize, uint64_t lengthBytes,
                                uint64_t offsetSectors);
// One line for a log or an operator: what the probe found.
std::string describe_probe(const EXFAT_PROBE& p);
