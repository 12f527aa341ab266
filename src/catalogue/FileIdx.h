// In-memory index of one package (FILEIDX) and the private copy handed to readers
// (FILEIDXTMPCOPY).
#pragma once

#include <cstdint>
#include <cstring>
#include <list>
#include <memory>

#include "catalogue/aligned_read.h"
#include "catalogue/record_change.h"
#include "catalogue/storage_layout.h"
#include "platform/zul.h"

struct FILEIDX {
    FILEIDX() {
        std::memset(&header, 0, sizeof(header));
        header.version = 2;
        writeHeader = header;
    }
    FILEIDX(const FILEIDX&) = delete;
    FILEIDX& operator=(const FILEIDX&) = delete;

    // Record count, fixed at load; readable without the package lock.
    uint32_t avFiles() const { return fileCount; }
    uint32_t fileCount = 0;

    // Guarded by the package's InstanceLockBase.
    FILE_IDX_HEADER header;                      // as read from Index00.bin; writeSeq and checksum
                                                 // follow the index writes
    FILE_IDX_RECORD* records = nullptr;  // avFiles records in file-number order (in recordWindow)
    std::unique_ptr<ZUL_BOOL[]> inUse;   // avFiles flags: a write session holds the file
    // avFiles lists: the changes sent to each file that its owner has not settled yet, in the
    // order they were sent (see CDravoRuntimeHelper::AddRecordChange).
    std::unique_ptr<std::list<RECORD_CHANGE_REF>[]> changes;
    uint64_t changeSeq = 0;

    // Working header of the index writes. Guarded by the catalogue's write-handle lock, so that
    // a disk write never needs the package lock; published into `header` after each write.
    FILE_IDX_HEADER writeHeader;

    // The record window as read from disk; `records` points into it.
    PageBuffer recordWindow;
};

// A copy of a package's header and records at one instant. The caller owns both parts and
// frees them: the array with delete[], then the structure with delete (free_file_idx_copy).
struct FILEIDXTMPCOPY {
    FILE_IDX_HEADER header;
    FILE_IDX_RECORD* records;
};

inline void free_file_idx_copy(FILEIDXTMPCOPY* copy) {
    if (!copy) return;
    delete[] copy->records;
    delete copy;
}
