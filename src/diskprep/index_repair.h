// Restoring a package's damaged index copy from its sound partner, and the whole-file
// replacement it is built on: new contents go to a temporary file in the target's directory,
// are flushed, and are then moved over the target in one step, so that at every moment the
// old or the new version exists whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class ScopedFile;

// Index files of a package whose header checksum or size is wrong are replaced by their
// sound partner, through a temporary file. Where the volume has no room for that, a damaged
// copy of the full size is written over in place (record volumes run full by design), its
// header last, so that the copy stays recognisably damaged until it is whole.
// 0: both copies whole (nothing done); 1: one copy restored from the other; -1: both bad, or
// both whole but describing different file counts; -2: one copy is sound but the restore
// failed (the sound copy is never written). *fileCount gets the file count of the copy that
// passed (0 on -1).
enum : int { INDEX_COPIES_UNREPAIRABLE = -1, INDEX_RESTORE_FAILED = -2 };
int repair_index_copies(const std::string& packageDir, uint32_t* fileCount);

// Replaces target with the bytes that fill writes into an open temporary file tempPath
// (created empty; it must lie in the target's directory). The temporary file is flushed and
// checked by accept, when given, before it is moved over target (a caller that still holds
// target open closes it there); on any failure it is deleted and target is left as it was.
bool replace_file_safely(const std::string& target, const std::string& tempPath,
                         const std::function<bool(ScopedFile& out)>& fill,
                         const std::function<bool(const std::string& tempPath)>& accept = nullptr);

// Copies len bytes from the current position of in to the current position of out, in large
// pieces. False on a read or write failure, or when in ends early.
bool copy_file_bytes(ScopedFile& in, ScopedFile& out, uint64_t len);

// Temporary file that replaces the package's index copy (backup: Index01.bin).
std::string index_temp_path(const std::string& packageDir, bool backup);
