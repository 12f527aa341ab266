// A lock on a file that holds across processes: one holder at a time, given back by
// plat_unlock_file or by the end of the holder's process (the system drops it then). The
// holder's process id is kept in the file, so that a refused caller can name the holder.
#pragma once

#include <cstdint>
#include <string>

struct PLAT_FILE_LOCK;

enum PLAT_LOCK_RESULT : int {
    PLAT_LOCK_TAKEN = 1,
    PLAT_LOCK_HELD = 0,    // another process (or another lock of this process) holds it
    PLAT_LOCK_ERROR = -1,  // the file cannot be made or opened; the system error is set
};

// Takes the lock of the file at path, creating the file when absent (a symbolic link there is
// refused, never followed). On PLAT_LOCK_HELD, *holderPid gets the holder's process id, 0 when
// it is not known.
int plat_lock_file(const char* path, PLAT_FILE_LOCK** lock, uint32_t* holderPid);
// Gives the lock back and removes the file (a process that waits for it then makes it anew).
void plat_unlock_file(PLAT_FILE_LOCK* lock);
// The process id written in a lock file by its holder, 0 when none can be read.
uint32_t plat_lock_file_holder(const char* path);
// This process's id.
uint32_t plat_process_id();
