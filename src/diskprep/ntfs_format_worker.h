// Worker threads that lay the record tree out on a mounted volume. Each runs detached on its
// format context (busy already set by the caller) and ends with progress 100 and busy cleared,
// whatever happened; DRAVO_CheckDisk decides afterwards whether the disk came out usable.
#pragma once

// Deletes nothing; creates the record directory, AllocFiles.des, AccessTest and the planned
// packages from number 0.
unsigned int FormatThreadProcByNTFS(void* arg);
// Adds the planned packages behind the context's existing_packages. When cancelled it puts the
// disk back as it was: the packages it added are removed and AllocFiles.des gets its previous
// contents back.
unsigned int ExpandThreadProcByNTFS(void* arg);
