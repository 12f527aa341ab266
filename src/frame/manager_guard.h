// The manager's refusal of a guarded operation while it is not initialized.
#pragma once

#include "platform/zullog.h"

#define NOT_INIT_GUARD(ret, fmt, ...)                                        \
    do {                                                                     \
        if (!IsInited()) {                                                   \
            LOG_ERROR("<%s [%d] %s>," fmt ", not init yet.", ##__VA_ARGS__); \
            return ret;                                                      \
        }                                                                    \
    } while (0)
