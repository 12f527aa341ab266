// The exported setter of the drive map.
#include "dravo/dravo.h"
#include "platform/plat.h"

extern "C" int DRAVO_CALL DRAVO_SetDriveMap(const char* spec) { return plat_set_drive_map(spec) ? 1 : 0; }
