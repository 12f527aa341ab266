// Cutting free space into packages of record files.
#include <gtest/gtest.h>

#include "catalogue/storage_layout.h"
#include "diskprep/package_plan.h"

namespace {

constexpr uint64_t MIB = 1ull << 20;
constexpr uint64_t GIB = 1ull << 30;
constexpr uint64_t P = PACKAGE_BYTES;

struct PlanCase {
    const char* what;
    uint64_t freeBytes;
    uint64_t reserveMb;
    uint32_t packages;
    uint32_t lastFiles;
    uint64_t totalFiles;
};

TEST(PackagePlan, CutsFreeSpaceIntoPackages) {
    const PlanCase cases[] = {
        {"2048 MiB", 2048 * MIB, 0, 1, 8, 8},
        {"reserve is taken first", 3072 * MIB, 1024, 1, 8, 8},
        {"part of a record file is not used", 2048 * MIB + 255 * MIB, 0, 1, 8, 8},
        {"exactly one package", P, 0, 1, 4000, 4000},
        {"less than 1 MiB over one package", P + MIB - 1, 0, 1, 4000, 4000},
        {"remainder below 1 GiB stays unused", P + 512 * MIB, 0, 1, 4000, 4000},
        {"remainder of 1 GiB makes a package", P + GIB, 0, 2, 4, 4004},
        {"P + 3 GiB", P + 3 * GIB, 0, 2, 12, 4012},
        {"three full packages", 3 * P, 0, 3, 4000, 12000},
        {"150 packages worth", 150 * P, 0, 100, 4000, 400000},
        {"just under 100 packages", 100 * P - MIB, 0, 100, 3999, 399999},
        {"reserve above free space", 100 * MIB, 200, 1, 0, 0},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.what);
        const PACKAGE_PLAN plan = plan_packages(c.freeBytes, c.reserveMb);
        EXPECT_EQ(plan.packages, c.packages);
        EXPECT_EQ(plan.lastFiles, c.lastFiles);
        EXPECT_EQ(plan.totalFiles, c.totalFiles);
        if (plan.packages > 1) {
            EXPECT_EQ(plan.files_of(0), FILES_PER_PACKAGE);
        }
        if (plan.packages > 0) {
            EXPECT_EQ(plan.files_of(plan.packages - 1), c.lastFiles);
        }
    }
}

TEST(PackagePlan, CapKeepsOnlyFullPackages) {
    const PACKAGE_PLAN plan = plan_packages(P + 3 * GIB, 0);  // 4000 + 12
    const PACKAGE_PLAN one = cap_package_plan(plan, 1);
    EXPECT_EQ(one.packages, 1u);
    EXPECT_EQ(one.files_of(0), FILES_PER_PACKAGE);
    EXPECT_EQ(one.totalFiles, 4000u);

    const PACKAGE_PLAN none = cap_package_plan(plan, 0);
    EXPECT_EQ(none.packages, 0u);
    EXPECT_EQ(none.totalFiles, 0u);

    const PACKAGE_PLAN same = cap_package_plan(plan, 5);
    EXPECT_EQ(same.packages, 2u);
    EXPECT_EQ(same.totalFiles, 4012u);
}

TEST(PackagePlan, StartNeedsMoreThanReservePlusOneGiB) {
    EXPECT_FALSE(free_space_enough(1024 * MIB, 0));
    EXPECT_FALSE(free_space_enough(1024 * MIB + MIB - 1, 0));  // counted in whole megabytes
    EXPECT_TRUE(free_space_enough(1025 * MIB, 0));
    EXPECT_FALSE(free_space_enough(2048 * MIB, 1024));
    EXPECT_TRUE(free_space_enough(2049 * MIB, 1024));
    EXPECT_FALSE(free_space_enough(UINT64_MAX, 0));  // unknown
}

}  // namespace
