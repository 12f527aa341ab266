// Process-wide registry of the disks that an initialised manager uses. The disk-preparation
// exports refuse every disk found here. Disk texts are kept with their first character
// upper-cased, so "d:" and "D:" name the same disk.
#pragma once

#include <string>
#include <vector>

// 1 when the disk is registered, else 0.
int PartionInUsing(const char* disk);
// Adds or removes disks under the registry's lock (null or empty texts are skipped).
void AddPartionInUsing(const std::vector<std::string>& disks);
void RemovePartionInUsing(const std::vector<std::string>& disks);
