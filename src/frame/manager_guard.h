// The manager's refusal of a guarded operation while it is not initialized. The operation holds
// the manager's gate until it returns, so that Release waits for it (see OperationGate.h).
// Expands to a declaration and a statement: use it only at the top of a function body.
#pragma once

#include "frame/OperationGate.h"
#include "platform/zullog.h"

#define NOT_INIT_GUARD(ret, fmt, ...)                                    \
    COperationScope opScope_(m_oOpGate);                                 \
    if (!opScope_.Entered()) {                                           \
        LOG_ERROR("<%s [%d] %s>," fmt ", not init yet.", ##__VA_ARGS__); \
        return ret;                                                      \
    }
