// Disk texts and the drive map: "--drive X=DIR" entries merged over DRAVO_DRIVES and handed
// to the library (Linux), the directory or root a disk text stands for, and its free space.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Installs the drive map of the command line (Linux); on Windows drive letters are the
// system's and --drive is refused. False with *error set: *usage tells a malformed entry (a
// usage error) from a map the library refused.
bool setup_drive_map(const std::vector<std::string>& driveOptions, std::string* error, bool* usage);

// "" when every disk names a drive that is there; else why one is not (unmapped letter,
// mapped directory missing, drive absent).
std::string missing_disk(const std::vector<std::string>& disks);

// "d", "d:" or "D:" -> "D:"; "" when the text names no drive letter.
std::string normalise_disk(const std::string& text);

// "D:,E:" -> {"D:", "E:"}; false when an entry is not a drive.
bool parse_disk_list(const std::string& text, std::vector<std::string>* disks);

// The directory the disk's files live in as the operating system names it (Linux: the mapped
// directory, "" when unmapped; Windows: "X:\").
std::string disk_root(const std::string& disk);

// Free bytes of the disk's volume; false when unknown.
bool disk_free_bytes(const std::string& disk, uint64_t* bytes);

// Bytes of the files under the disk's record directory (what a new format deletes first).
uint64_t record_tree_bytes(const std::string& disk);
