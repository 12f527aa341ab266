// Exports whose work is not built yet: each logs and answers "not available" (0).
#include "dravo/dravo.h"
#include "platform/zullog.h"

#define NOT_YET(name) LOG_ERROR("<%s [%d] %s>," name " not available yet")

extern "C" {
int DRAVO_CALL DRAVO_FixFormatedDiskByFAT64(const char*, const char*) {
    NOT_YET("DRAVO_FixFormatedDiskByFAT64");
    return 0;
}
}
