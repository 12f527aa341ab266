#include "diskprep/package_plan.h"

#include "catalogue/storage_layout.h"

namespace {
constexpr uint64_t MIB = 1ull << 20;
constexpr uint64_t GIB = 1ull << 30;
constexpr uint64_t PACKAGE_MB = PACKAGE_BYTES / MIB;  // 1024000

void count_total(PACKAGE_PLAN& plan) {
    plan.totalFiles = plan.packages == 0 ? 0 : uint64_t(plan.packages - 1) * FILES_PER_PACKAGE + plan.lastFiles;
}
}  // namespace

uint32_t PACKAGE_PLAN::files_of(uint32_t i) const {
    return i + 1 == packages ? lastFiles : FILES_PER_PACKAGE;
}

PACKAGE_PLAN plan_packages(uint64_t freeBytes, uint64_t reserveMb) {
    PACKAGE_PLAN plan;
    const uint64_t reserveBytes = reserveMb > (UINT64_MAX / MIB) ? UINT64_MAX : reserveMb * MIB;
    uint64_t avail = freeBytes > reserveBytes ? freeBytes - reserveBytes : 0;
    if (avail / MIB <= PACKAGE_MB) {
        // At most one package: whatever whole record files fit.
        plan.packages = 1;
        plan.lastFiles = uint32_t(avail / REC_FILE_SIZE);
    } else {
        if (avail > MAX_FORMAT_PACKAGES * PACKAGE_BYTES) avail = MAX_FORMAT_PACKAGES * PACKAGE_BYTES;
        plan.packages = uint32_t((avail / MIB) / PACKAGE_MB);
        const uint64_t rest = avail - uint64_t(plan.packages) * PACKAGE_BYTES;
        if (rest >= GIB) {
            plan.packages += 1;
            plan.lastFiles = uint32_t(rest / REC_FILE_SIZE);
        } else {
            plan.lastFiles = FILES_PER_PACKAGE;
        }
    }
    count_total(plan);
    return plan;
}

PACKAGE_PLAN cap_package_plan(const PACKAGE_PLAN& plan, uint32_t maxPackages) {
    if (plan.packages <= maxPackages) return plan;
    PACKAGE_PLAN capped;
    capped.packages = maxPackages;
    capped.lastFiles = maxPackages == 0 ? 0 : FILES_PER_PACKAGE;
    count_total(capped);
    return capped;
}

bool free_space_enough(uint64_t freeBytes, uint64_t reserveMb) {
    if (freeBytes == UINT64_MAX) return false;
    return freeBytes / MIB > reserveMb + MIN_FORMAT_FREE_MB;
}
