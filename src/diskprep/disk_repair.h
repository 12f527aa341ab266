// Repair of one package of a record disk: its index copies and its record files.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// Marks record file n of the package unused in both index copies: its FILE_IDX_RECORD becomes
// zero except fileNo = n and fileStatus 2, and its 256 segment entries zero except segStatus 2.
// Each copy, Index00.bin first, is changed in the order of an index update (sequence raised and
// header written under its old checksum, record, segment block, sealed header) and flushed
// before the next, so that a cut leaves at most one copy torn. files is the package's file count.
bool InvalidateIdx(const std::string& packageDir, uint32_t files, uint32_t n);

// Repairs one package without losing a consistent recording: a damaged index copy is restored
// from its sound partner (both damaged: false); every record file the index describes that is
// missing, not 256 MiB long or whose attributes cannot be made ordinary is made again at
// 256 MiB, after its index entries were marked unused. progress is raised by steps up to
// progress + share (99 at most). True with *fileCount the package's file count when all of it
// was done; false as soon as a step fails.
bool RepairFile(const std::string& packageDir, std::atomic<double>* progress, double share, uint32_t* fileCount);
