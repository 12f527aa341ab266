// Worker thread of a fix on a mounted volume. It runs detached on its fix context (busy set
// and the disk's job claim taken by the caller) and ends with progress 100, the claim given
// back and busy cleared, whatever happened; DRAVO_CheckDisk tells afterwards whether the disk
// came out usable.
#pragma once

// Repairs every package directory Package000 .. Package099 found under the record directory
// and then rewrites AllocFiles.des from the packages it repaired. A package that cannot be
// repaired, or a cancel, ends the job with the description file as it was.
unsigned int FixDiskThreadProcByNTFS(void* arg);
