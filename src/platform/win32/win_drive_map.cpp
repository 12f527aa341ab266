// Windows has real drive letters: there is no drive map, and paths are the system's own.
#include "dravo/dravo.h"
#include "platform/plat.h"

bool plat_set_drive_map(const char*) { return false; }

bool plat_set_drive(char, const std::string&, const std::string&) { return false; }

std::string plat_native_path(const char* path) { return path ? path : ""; }

extern "C" int DRAVO_CALL DRAVO_SetDriveMap(const char*) { return 0; }
