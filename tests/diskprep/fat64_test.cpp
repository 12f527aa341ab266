// The raw exFAT writer: its layout arithmetic, and volumes written over sparse image files,
// judged by fsck.exfat, by an independent reader of the image and (where FUSE and root are
// available) through the mounted file system.
#include <gtest/gtest.h>

#include "diskprep/exfat_layout.h"

namespace {

struct LayoutCase {
    const char* what;
    uint32_t sector;
    uint64_t mb;
    uint32_t fatOffset, fatLength, heap, clusters, bitmap, files, packages, lastFiles;
    uint64_t usable;
};

TEST(ExfatLayout, Arithmetic) {
    const LayoutCase cases[] = {
        {"100 GiB, 512-byte sectors", 512, 102400, 2048, 2048, 4096, 102398, 1, 398, 1, 398, 102139},
        {"100 GiB, 4096-byte sectors", 4096, 102400, 256, 256, 512, 102398, 1, 398, 1, 398, 102139},
        {"one full package", 512, 1024422, 2048, 4 * 2048, 5 * 2048, 1024417, 1, 4000, 1, 4000, 1024158},
        {"a second package of one file", 512, 1024836, 2048, 4 * 2048, 5 * 2048, 1024831, 1, 4001, 2, 1, 1024572},
        {"just too small for a second package", 4096, 1024835, 256, 4 * 256, 5 * 256, 1024830, 1, 4000, 1, 4000,
         1024571},
        {"smallest accepted partition", 512, 1025, 2048, 2048, 4096, 1023, 1, 2, 1, 2, 764},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXFAT_LAYOUT l;
        ASSERT_TRUE(compute_exfat_layout(c.sector, c.mb << 20, 0, &l));
        EXPECT_EQ(l.sectorsPerCluster, (1u << 20) / c.sector);
        EXPECT_EQ(l.fatOffset, c.fatOffset);
        EXPECT_EQ(l.fatLength, c.fatLength);
        EXPECT_EQ(l.clusterHeapOffset, c.heap);
        EXPECT_EQ(l.clusterCount, c.clusters);
        EXPECT_EQ(l.bitmapClusters, c.bitmap);
        EXPECT_EQ(l.upcaseCluster, c.bitmap + 2);
        EXPECT_EQ(l.rootCluster, c.bitmap + 3);
        EXPECT_EQ(l.recordDirCluster, c.bitmap + 4);
        EXPECT_EQ(l.usableClusters, c.usable);
        EXPECT_EQ(l.recordFiles, c.files);
        EXPECT_EQ(l.packages, c.packages);
        EXPECT_EQ(l.files_in_package(c.packages - 1), c.lastFiles);
        EXPECT_EQ(l.volumeLength, (c.mb << 20) / c.sector);
    }
    EXFAT_LAYOUT l;
    EXPECT_FALSE(compute_exfat_layout(2048 + 1, 102400ull << 20, 0, &l)) << "sector size not a power of two";
    EXPECT_FALSE(compute_exfat_layout(8192, 102400ull << 20, 0, &l)) << "sector size above 4096";
    EXPECT_FALSE(compute_exfat_layout(512, 300ull << 20, 0, &l)) << "no room for one record file";
}

TEST(ExfatLayout, RecordFilesStopAtAHundredPackages) {
    const uint64_t perPackage = 4000ull * 256 + 158;
    EXPECT_EQ(exfat_record_file_count(100 * perPackage), 400000u);
    EXPECT_EQ(exfat_record_file_count(130 * perPackage + 5000), 400000u);
    EXPECT_EQ(exfat_record_file_count(2 * perPackage + 158 + 256 * 3), 8003u);
}

}  // namespace
