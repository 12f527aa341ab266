// How the free space of a disk is cut into packages of record files.
#pragma once

#include <cstdint>

constexpr uint32_t MAX_FORMAT_PACKAGES = 100;  // most packages a disk holds
constexpr uint64_t MIN_FORMAT_FREE_MB = 1024;  // a job needs more than reserve + this

struct PACKAGE_PLAN {
    uint32_t packages = 0;   // packages to create
    uint32_t lastFiles = 0;  // record files of the last package
    uint64_t totalFiles = 0;

    uint32_t files_of(uint32_t i) const;
};

// Plan for freeBytes of free space of which reserveMb megabytes stay free: full packages of
// 4000 files while the space lasts (at most 100), then one package for a remainder of at least
// 1 GiB. Space below one record file, or a remainder below 1 GiB, stays unused.
PACKAGE_PLAN plan_packages(uint64_t freeBytes, uint64_t reserveMb);

// Keeps at most maxPackages packages of the plan; when packages are cut, the ones kept are
// full (only the last package of a plan can be partial).
PACKAGE_PLAN cap_package_plan(const PACKAGE_PLAN& plan, uint32_t maxPackages);

// True when the free space leaves room for a job: known and, in whole megabytes, more than
// reserve + 1024.
bool free_space_enough(uint64_t freeBytes, uint64_t reserveMb);
