// Verification of a record disk's catalogue against the files on its volume, the write probe,
// and the exFAT write-protection repair with the raw volume lock it needs.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/zul.h"

// Record-file set of a package: file name -> attribute word of every "*.mp4" entry that is not
// a directory, is exactly 256 MiB long and has a 12-character name.
typedef std::map<std::string, uint32_t> RECORD_FILE_SET;

// An index file is sound when its header's CRC holds and its size is
// 0x500 + avFiles * 0x5060. *fileCount gets avFiles then, else 0.
bool VerifyPackIdx(const std::string& indexPath, uint32_t* fileCount);
// Both index copies sound with the same file count, and every record file they describe
// present with the full size. A record file whose attribute word is not exactly 0x20 (an
// ordinary writable file) is set back to 0x20.
bool VerifyFile(const std::string& packageDir);
RECORD_FILE_SET CollectRecordFiles(const std::string& packageDir);
// False when a directory of the record tree refuses writes (read-only volume, no permission).
bool tree_writable(const std::string& dir);
// Writes 4096 zero bytes at the start of the probe file: 0 success, -1 write failed, -2 open failed.
int CheckWriteTestFile(const std::string& path);

// Opens the raw volume of the drive letter for sector access and dismounts its file system
// (the volume mounts again once the handle is closed). *volume gets the handle.
bool LockDisk64(char diskLetter, ZUL_FILE* volume);
// On an exFAT volume whose boot sector VolumeFlags are not 0, clears them. 1 when the volume is
// not exFAT, needs nothing or was repaired; 0 on failure.
int FixDiskProtectedByFAT64(char diskLetter);
