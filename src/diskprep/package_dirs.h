// Package directories found on a disk, by their numbers.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The number of a directory named "Package" followed by one or more decimal digits (nothing
// else), or -1 for any other name.
long package_number_of(const std::string& name);

// The package directories directly under dir whose number is below limit: number -> path,
// in ascending order. Empty when dir cannot be listed.
std::map<uint32_t, std::string> list_package_dirs(const std::string& dir, uint32_t limit);
