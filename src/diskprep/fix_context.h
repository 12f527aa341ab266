// Process-wide table of fix contexts, one per disk text exactly as the caller gave it, with
// its own lock (the fix lock), separate from the format-context table. A fix context has the
// fields of a format context; a fix uses disk_path, mnt_flag, progress, busy and cancel.
// Lock order: the fix lock is never held together with the format-context lock; the in-use
// registry's lock may be taken under it.
#pragma once

#include "diskprep/format_context.h"

typedef FormatCtx FixContext;

DiskJobTable& fix_job_table();
