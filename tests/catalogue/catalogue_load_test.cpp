// Catalogue load: parameters, package discovery, index reading with both sector sizes,
// refusal of inconsistent index files, the division by quota and the formatted space.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/catalogue_fixture.h"
#include "catalogue/session_camera_id.h"
#include "platform/fault.h"
#include "platform/plat.h"
#include "support/test_drive.h"
#include "util/path_util.h"

namespace {

using catfix::DiskLayout;
using catfix::Params;

// Builds record disks on scratch drives, loads them through a CDravoRuntimeHelper and compares the
// package list, index copies, session types and formatted space with what was laid out. Tests that
// need a complete load call catfix::load. Those that expect a refusal call SetServiceParam,
// GetAllPackageDir, OpenIdxFile and ReadIdxInfo one at a time, in that order, because each step
// works on what the one before left in the helper. Refusals are checked by return value and mostly
// by log text too. Sector sizes and fault rules are set through free functions, not on the helper,
// so the fixture calls fault_reset after each test.
class CatalogueLoad : public ::testing::Test {
protected:
    void TearDown() override { fault_reset(); }
    LogCapture quiet{4};  // expected warnings and errors stay out of the test output
};

// bufLevel is given in KiB and stored as buffLevel in bytes, held between 128 KiB and 2 MiB. 129
// becomes 129 * 1024 = 132096, while 100 is raised to 131072 and 4096 is cut to 2097152.
TEST(CatalogueParams, BufLevelLimitsAndDefaults) {
    struct Case {
        uint32_t kb;
        uint32_t bytes;
    };
    // Zero is treated as a value below the minimum and gives 131072; it does not select the 524288
    // that a helper holds before any parameters are set.
    const Case cases[] = {{0, 131072},      {100, 131072},     {128, 131072}, {129, 132096},
                          {2048, 2097152},  {4096, 2097152},   {512, 524288}, {0xFFFFFFFFu, 2097152}};
    for (const Case& c : cases) {
        // Each case needs a new helper, since the next line checks the value held before
        // SetServiceParam.
        CDravoRuntimeHelper rt;
        EXPECT_EQ(rt.GetServiceParam()->buffLevel, 524288u);  // before the parameters are set
        Params params({"q:", "R:"});
        params.p.bufLevel = c.kb;
        ASSERT_TRUE(rt.SetServiceParam(&params.p));
        EXPECT_EQ(rt.GetServiceParam()->buffLevel, c.bytes) << "bufLevel " << c.kb;
    }
    CDravoRuntimeHelper rt;
    EXPECT_FALSE(rt.SetServiceParam(nullptr));
}

// SetServiceParam converts the caller's structure into the helper's own STORE_SERVICE_PARAM; the
// checks cover the fields that change on the way as well as those copied through.
TEST(CatalogueParams, ConversionOfDisksQuotaAndOverwriteTimes) {
    CDravoRuntimeHelper rt;
    // The null sits in the middle so that stopping at it would lose F:. diskNum counts array
    // entries, null included, so 3 goes in and 2 comes out, and the drive letters come out in
    // upper case.
    const char* disks[] = {"e:", nullptr, "F:"};
    DRAVO_STORE_SERVICE_PARAM p;
    p.diskNum = 3;
    p.diskPath = disks;
    p.maxRecordTasks = 7;
    p.reserved = 99;
    ASSERT_TRUE(rt.SetServiceParam(&p));
    const STORE_SERVICE_PARAM* s = rt.GetServiceParam();
    EXPECT_EQ(s->diskPath, (std::vector<std::string>{"E:", "F:"}));
    EXPECT_EQ(s->diskNum, 2);
    EXPECT_EQ(s->maxRecordTasks, 7u);
    EXPECT_EQ(s->reserved, 99u);
    // No quota was assigned in p, and the result gives the whole space to session type 1.
    EXPECT_EQ(s->mapSpaceQuoteRate, (std::map<uint32_t, uint32_t>{{1, 100}}));
    EXPECT_EQ(rt.GetOverwriteTime(1), 0u);

    rt.SetOverwriteTime(1, 12345);
    EXPECT_EQ(rt.GetOverwriteTime(1), 12345u);
    p.mapSpaceQuoteRate = {{1, 60}, {2, 40}};
    ASSERT_TRUE(rt.SetServiceParam(&p));  // a new Initialize starts the overwrite times again
    EXPECT_EQ(rt.GetOverwriteTime(1), 0u);
    EXPECT_EQ(rt.GetOverwriteTime(2), 0u);
}

// Day quotas are stored per camera and session type under one combined text key, so the form of
// that key decides which quota is found.
TEST(CatalogueParams, SessionCameraIdAndDayQuota) {
    EXPECT_EQ(make_session_camera_id("cam", 1), "cam_001");
    EXPECT_EQ(make_session_camera_id("cam", 2), "cam_002");
    // The type takes exactly three digits after the underscore: short numbers are padded with
    // zeros, and 1234 keeps its leading digits 123, not the last three.
    EXPECT_EQ(make_session_camera_id("cam", 1234), "cam_123");
    EXPECT_EQ(make_session_camera_id(nullptr, 2), std::string(SESSION_DEFAULT_CAMERA_ID) + "_002");
    EXPECT_EQ(make_session_camera_id("", 4), std::string(SESSION_DEFAULT_CAMERA_ID) + "_004");

    CDravoRuntimeHelper rt;
    DRAVO_CAMERA_DAY_QUOTE q;
    q[1]["camA"] = 7;
    q[2]["camA"] = 30;
    rt.SetSessionTypeCameraDayQuote(&q);
    // A null table changes nothing: the camA entries set by the call before are still in the copy
    // below.
    rt.SetSessionTypeCameraDayQuote(nullptr);
    rt.SetCameraDayQuote("camB", 1, 3);
    std::map<std::string, int> copy;
    rt.GetCameraDayQuoteCopy(&copy);
    EXPECT_EQ(copy, (std::map<std::string, int>{{"camA_001", 7}, {"camA_002", 30}, {"camB_001", 3}}));
}

// Covers discovery over two disks, one of which has a gap in its package numbers, and then a
// second load on the same helper.
TEST_F(CatalogueLoad, PackageListOverDisksSkipsMissingPackages) {
    TestDrive q, r;
    ASSERT_TRUE(q.ok() && r.ok());
    DiskLayout lq;
    lq.fileCounts = {8, 8, 5};
    ASSERT_TRUE(catfix::lay_out_disk(q.disk(), lq));
    DiskLayout lr;
    lr.fileCounts = {3, 4};
    ASSERT_TRUE(catfix::lay_out_disk(r.disk(), lr));
    // AllocFiles.des on this disk still counts three packages, so discovery meets the gap at
    // number 1, logs it and must go on to number 2.
    ASSERT_TRUE(remove_dir_recursive(package_dir(q.disk(), 1)));

    // The disk texts are given in lower case; the catalogue keys them upper-cased.
    std::string lowerQ = q.disk(), lowerR = r.disk();
    lowerQ[0] = char(std::tolower(lowerQ[0]));
    lowerR[0] = char(std::tolower(lowerR[0]));
    Params params({lowerR, lowerQ});
    CDravoRuntimeHelper rt;
    LogCapture log(4);
    ASSERT_TRUE(catfix::load(rt, params));
    // The order is that of the disks in the parameters, then the package number. R's packages come
    // first only because lowerR was passed first.
    const std::vector<std::string> want = {package_dir(r.disk(), 0), package_dir(r.disk(), 1),
                                           package_dir(q.disk(), 0), package_dir(q.disk(), 2)};
    EXPECT_EQ(std::vector<std::string>(rt.GetPackageList().begin(), rt.GetPackageList().end()), want);
    EXPECT_TRUE(log.contains("GetAllPackageDir Not Find Package path=" + package_dir(q.disk(), 1)));
    EXPECT_EQ(rt.m_mPackageToIdx.size(), 4u);
    ASSERT_NE(rt.FindFileIdx(package_dir(q.disk(), 2)), nullptr);
    EXPECT_EQ(rt.FindFileIdx(package_dir(q.disk(), 2))->avFiles(), 5u);
    EXPECT_EQ(rt.FindFileIdx(package_dir(q.disk(), 1)), nullptr);

    // Each record file counts as 256 MiB, and the removed package with its 8 files adds nothing:
    // 13 * 256 = 3328 here and 7 * 256 = 1792 for the other disk.
    EXPECT_DOUBLE_EQ(rt.GetFormatSpace(q.disk()), (8 + 5) * 256.0);
    EXPECT_DOUBLE_EQ(rt.GetFormatSpace(r.disk()), (3 + 4) * 256.0);
    EXPECT_DOUBLE_EQ(rt.GetFormatSpace("K:"), 0.0);

    // Unload and load again: every package once, the space not counted twice.
    catfix::unload(rt);
    EXPECT_TRUE(rt.GetPackageList().empty());
    EXPECT_TRUE(rt.m_mPackageToIdx.empty());
    ASSERT_TRUE(catfix::load(rt, params));
    EXPECT_EQ(rt.GetPackageList().size(), 4u);
    EXPECT_DOUBLE_EQ(rt.GetFormatSpace(q.disk()), (8 + 5) * 256.0);
    catfix::unload(rt);
}

// Checks the package count read from AllocFiles.des at its limits, and then a file that is too
// short and one that is absent.
TEST_F(CatalogueLoad, AllocHeaderChecks) {
    TestDrive d;
    ASSERT_TRUE(d.ok());
    struct Case {
        const char* what;
        int64_t claimed;  // packages AllocFiles.des claims (none exist but Package000)
        bool loads;
        size_t packages;
    };
    // Only Package000 exists. A claim of 0 loads with an empty list although that directory is
    // there, 999 loads with the one package found, and 1000 is refused outright.
    const Case cases[] = {
        {"no packages", 0, true, 0},
        {"999 packages", 999, true, 1},
        {"1000 packages", 1000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture quiet(4);  // one warning per missing package
        DiskLayout l;
        l.fileCounts = {2};
        l.allocCount = c.claimed;
        ASSERT_TRUE(catfix::lay_out_disk(d.disk(), l));
        Params params({d.disk()});
        CDravoRuntimeHelper rt;
        ASSERT_TRUE(rt.SetServiceParam(&params.p));
        EXPECT_EQ(rt.GetAllPackageDir() != 0, c.loads);
        if (c.loads) EXPECT_EQ(rt.GetPackageList().size(), c.packages);
    }

    // Missing, and cut short: both refused.
    const std::string alloc = alloc_file_path(d.disk());
    // The explicit length keeps the zero bytes; built from a plain C string, the text would end
    // after its first byte.
    ASSERT_TRUE(write_whole_file(alloc, std::string("\x01\x00\x00\x00\x00\x00\x00\x00", 8)));
    Params params({d.disk()});
    CDravoRuntimeHelper rt;
    ASSERT_TRUE(rt.SetServiceParam(&params.p));
    EXPECT_FALSE(rt.GetAllPackageDir());
    ASSERT_EQ(ZUL_DeleteFile(alloc.c_str()), 0);
    // Capturing starts only now, so the message looked for below must come from the attempt on the
    // deleted file and not from the short one.
    LogCapture log(5);
    EXPECT_FALSE(rt.GetAllPackageDir());
    EXPECT_TRUE(log.contains("Open AllocDes file path=" + alloc));
}

// Loads the same layout with 512-byte and 4096-byte sectors and expects the same records both
// times, so the result must not depend on the unit in which the index file is read.
TEST_F(CatalogueLoad, ReadsIndexWithBothSectorSizes) {
    for (uint32_t sector : {512u, 4096u}) {
        SCOPED_TRACE("sector " + std::to_string(sector));
        TestDrive d;
        ASSERT_TRUE(d.ok());
        // The sector size has to be in place before the load, which reads it for each package and
        // reports it through GetPackageSectorSize.
        fault_set_sector_size(d.disk(), sector);
        DiskLayout l;
        l.fileCounts = {4000, 7};
        l.writeSeq = 5;
        l.sparse = true;
        ASSERT_TRUE(catfix::lay_out_disk(d.disk(), l));
        const std::string pkg0 = package_dir(d.disk(), 0), pkg1 = package_dir(d.disk(), 1);
        // Records at both ends of the record array and in the middle, in Index00.bin only.
        for (uint32_t j : {0u, 1u, 1999u, 3999u}) {
            FILE_IDX_RECORD r = catfix::camera_record(j, "cam" + std::to_string(j), 100 + j, 200 + j);
            // write_bytes touches this one file, where put_record would write both. Index01.bin
            // keeps its fresh records, so finding the camera ids later shows that the load reads
            // Index00.bin.
            ASSERT_TRUE(catfix::write_bytes(index_file_path(pkg0, false), file_record_offset(j), &r, sizeof(r)));
        }
        // File number 6 is the last of the seven in this package, so a read that ends short of the
        // record array would miss it.
        FILE_IDX_RECORD last = catfix::camera_record(6, "tail", 1, 2);
        ASSERT_TRUE(catfix::write_bytes(index_file_path(pkg1, false), file_record_offset(6), &last, sizeof(last)));

        Params params({d.disk()});
        CDravoRuntimeHelper rt;
        ASSERT_TRUE(catfix::load(rt, params));
        EXPECT_EQ(rt.GetPackageSectorSize(pkg0), sector);
        // A package that is not loaded gives 0, not a default sector size.
        EXPECT_EQ(rt.GetPackageSectorSize("K:/KELDA_RECORD_FILE/Package000"), 0u);
        // The copy belongs to the caller and is released with free_file_idx_copy, so the smart
        // pointer carries that function as its deleter and frees the copy even when an ASSERT
        // leaves the test early.
        std::unique_ptr<FILEIDXTMPCOPY, void (*)(FILEIDXTMPCOPY*)> c0(rt.GetPackageIdxInfoCopy(pkg0),
                                                                       free_file_idx_copy);
        ASSERT_TRUE(c0);
        EXPECT_EQ(c0->header.writeSeq, 5u);
        EXPECT_EQ(c0->header.avFiles, 4000u);
        EXPECT_EQ(c0->header.version, 2u);
        for (uint32_t j : {0u, 1u, 1999u, 3999u}) {
            EXPECT_STREQ(c0->records[j].cameraId, ("cam" + std::to_string(j)).c_str());
            EXPECT_EQ(c0->records[j].fileStartTime, 100 + j);
        }
        // File 2 was not written by the test, so it must still hold the fresh state: unused, with
        // its own number.
        EXPECT_EQ(c0->records[2].fileStatus, FILE_STATUS_UNUSED);
        EXPECT_EQ(c0->records[2].fileNo, 2u);
        std::unique_ptr<FILEIDXTMPCOPY, void (*)(FILEIDXTMPCOPY*)> c1(rt.GetPackageIdxInfoCopy(pkg1),
                                                                       free_file_idx_copy);
        ASSERT_TRUE(c1);
        EXPECT_STREQ(c1->records[6].cameraId, "tail");

        // Every in-use flag starts clear.
        FILEIDX* idx = rt.FindFileIdx(pkg0);
        ASSERT_NE(idx, nullptr);
        uint32_t inUse = 0;
        for (uint32_t j = 0; j < idx->avFiles(); ++j) inUse += idx->inUse[j] ? 1 : 0;
        EXPECT_EQ(inUse, 0u);
        catfix::unload(rt);
    }
}

// The record count in the header must agree exactly with the size of the index file. The file is
// laid out for 8 records, so claims of both 9 and 7 are refused.
TEST_F(CatalogueLoad, RefusesRecordCountThatDoesNotFitTheFile) {
    struct Case {
        const char* what;
        uint32_t claimed;
    };
    const Case cases[] = {{"one more", 9}, {"one less", 7}, {"absurd", 0xFFFFFFFFu}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestDrive d;
        ASSERT_TRUE(d.ok());
        DiskLayout l;
        // The bad header goes into the second package, so that one package has already been read
        // when ReadIdxInfo fails and must be given up again.
        l.fileCounts = {4, 8};
        ASSERT_TRUE(catfix::lay_out_disk(d.disk(), l));
        const std::string idx1 = index_file_path(package_dir(d.disk(), 1), false);
        FILE_IDX_HEADER h;
        ASSERT_TRUE(catfix::read_header(idx1, &h));
        h.avFiles = c.claimed;
        // The header is sealed again after the change, so the refusal has to come from the count
        // and not from a seal that no longer matches.
        seal_file_idx_header(&h);
        ASSERT_TRUE(catfix::write_header(idx1, h));

        Params params({d.disk()});
        CDravoRuntimeHelper rt;
        ASSERT_TRUE(rt.SetServiceParam(&params.p));
        ASSERT_TRUE(rt.GetAllPackageDir());
        ASSERT_TRUE(rt.OpenIdxFile());
        LogCapture log(5);
        EXPECT_FALSE(rt.ReadIdxInfo());
        EXPECT_TRUE(log.contains("does not fit the index file size"));
        EXPECT_TRUE(log.contains("Leave ReadIdxInfo Fail"));
        EXPECT_TRUE(rt.m_mPackageToIdx.empty());  // the package read before is freed too
        EXPECT_TRUE(rt.m_mPackageToLock.empty());
        catfix::unload(rt);
    }
}

// One missing index file makes OpenIdxFile fail as a whole, and handles already opened for other
// files must not survive the failure.
TEST_F(CatalogueLoad, OpenFailureClosesEverything) {
    TestDrive d;
    ASSERT_TRUE(d.ok());
    DiskLayout l;
    l.fileCounts = {2, 2};
    ASSERT_TRUE(catfix::lay_out_disk(d.disk(), l));
    // Only the second index file of the second package is removed; the other three are there to be
    // opened before the failure.
    ASSERT_EQ(ZUL_DeleteFile(index_file_path(package_dir(d.disk(), 1), true).c_str()), 0);
    Params params({d.disk()});
    CDravoRuntimeHelper rt;
    ASSERT_TRUE(rt.SetServiceParam(&params.p));
    ASSERT_TRUE(rt.GetAllPackageDir());
    LogCapture log(5);
    EXPECT_FALSE(rt.OpenIdxFile());
    EXPECT_TRUE(log.contains("OpenIdxFile return ZUL_FALSE open idxFilePathCopy filepath=" +
                             index_file_path(package_dir(d.disk(), 1), true)));
    // Nothing stays open, not even the handles of the package opened first.
    {
        LogCapture quiet(5);
        // ReadIdxInfo needs the handles that OpenIdxFile leaves behind, so its failure is the
        // visible sign that none were kept.
        EXPECT_FALSE(rt.ReadIdxInfo());
    }
    rt.ReleaseTempParam();
}

// The division by quota, on hand-made catalogues.
struct DivideCase {
    const char* what;
    std::map<uint32_t, uint32_t> quota;
    uint32_t files;
    // (file number, camera id) of files that hold data; the rest are empty.
    std::vector<std::pair<uint32_t, std::string>> data;
    // Compared as a whole with the counts taken from the loaded records, so a type that ends with
    // no files must be left out here, not listed with 0.
    std::map<uint32_t, uint32_t> wantCounts;  // sessionType -> files
    // (file number, sessionType, dataSessionType) checks.
    std::vector<std::tuple<uint32_t, uint8_t, uint8_t>> wantFiles;
};

// Gives the same camera id to count consecutive files: run(3000, 5, "door_002") covers files 3000
// to 3004.
std::vector<std::pair<uint32_t, std::string>> run(uint32_t first, uint32_t count, const std::string& id) {
    std::vector<std::pair<uint32_t, std::string>> v;
    for (uint32_t i = 0; i < count; ++i) v.emplace_back(first + i, id);
    return v;
}

// A file with data stays with the type named by the end of its camera id, as long as that type has
// a share with room in it. All other files form a pool that is handed out by ascending type and
// file number. sessionType is the type a file is assigned to, dataSessionType the type of the data
// it holds, or 0 when it is empty or its id matches no type with a share.
TEST_F(CatalogueLoad, DivideStoreSpaceByQuota) {
    std::vector<DivideCase> cases;
    // Shares of 5, 3 and 2 are filled from the pool in order: files 0 to 4 go to type 1, 5 to 7 to
    // type 2, and 8 and 9 to type 3.
    cases.push_back({"ten empty files 50/30/20",
                     {{1, 50}, {2, 30}, {3, 20}},
                     10,
                     {},
                     {{1, 5}, {2, 3}, {3, 2}},
                     {{0, 1, 0}, {4, 1, 0}, {5, 2, 0}, {7, 2, 0}, {8, 3, 0}, {9, 3, 0}}});
    // Type 2 has no share here, so file 2 counts as pool space despite its _002 id and ends with
    // dataSessionType 0.
    cases.push_back({"empty quota means all video", {}, 6, {{2, "cam_002"}}, {{1, 6}}, {{2, 1, 0}}});
    cases.push_back({"33/33/34 over 100", {{1, 33}, {2, 33}, {3, 34}}, 100, {}, {{1, 33}, {2, 33}, {3, 34}}, {}});
    {
        // The picture share is 30 % of 4000 = 1200. Files 3000 to 3004 already count towards it,
        // so only 1195 more come from the pool.
        DivideCase c{"pictures keep their files within the share", {{1, 70}, {2, 30}}, 4000, {}, {{1, 2800}, {2, 1200}},
                     {}};
        c.data = run(3000, 5, "door_002");
        for (uint32_t f = 3000; f < 3005; ++f) c.wantFiles.emplace_back(f, 2, 2);
        c.wantFiles.emplace_back(0, 1, 0);
        cases.push_back(c);
    }
    {
        // 1300 picture files against a share of 1200: the first 100 go back to the pool and
        // are handed to video, whose files come first from the pool.
        DivideCase c{"picture surplus moves to video", {{1, 70}, {2, 30}}, 4000, {}, {{1, 2800}, {2, 1200}}, {}};
        c.data = run(0, 1300, "door_002");
        // Video gets files 0 to 99 and then 1300 to 3999, which makes 100 + 2700 = 2800. The moved
        // files keep dataSessionType 2, since they still hold picture data.
        c.wantFiles = {{0, 1, 2}, {99, 1, 2}, {100, 2, 2}, {1299, 2, 2}, {1300, 1, 0}};
        cases.push_back(c);
    }
    {
        DivideCase c{"camera id forms", {{1, 50}, {2, 50}}, 8, {}, {{1, 4}, {2, 4}}, {}};
        c.data = {{0, "abc"}, {1, "cam_xyz"}, {2, "cam_001"}, {3, std::string(60, 'x') + "_002"}};
        // "abc" is video; "_xyz" matches no type and goes to the pool; a 64-byte id without a
        // terminator still ends in _002.
        c.wantFiles = {{0, 1, 1}, {1, 1, 0}, {2, 1, 1}, {3, 2, 2}};
        cases.push_back(c);
    }
    {
        // A type with rate 0 is handled as if it were missing from the quota: file 1 goes to the
        // pool and loses its data type, and no count for type 2 appears.
        DivideCase c{"zero rate is no share", {{1, 100}, {2, 0}}, 4, {{1, "pic_002"}}, {{1, 4}}, {{1, 1, 0}}};
        cases.push_back(c);
    }

    for (const DivideCase& c : cases) {
        SCOPED_TRACE(c.what);
        TestDrive d;
        ASSERT_TRUE(d.ok());
        DiskLayout l;
        l.fileCounts = {c.files};
        l.sparse = true;
        ASSERT_TRUE(catfix::lay_out_disk(d.disk(), l));
        const std::string pkg = package_dir(d.disk(), 0);
        for (auto& df : c.data) {
            FILE_IDX_RECORD r = catfix::camera_record(df.first, "", 10, 20);
            // The id is copied as raw bytes up to the size of the field, because the 64-character
            // case has to fill it with no room for a terminator.
            std::memcpy(r.cameraId, df.second.data(), std::min(df.second.size(), sizeof(r.cameraId)));
            r.sessionType = 4;  // whatever was stored is replaced
            ASSERT_TRUE(catfix::put_record(pkg, r));
        }
        Params params({d.disk()}, c.quota);
        CDravoRuntimeHelper rt;
        ASSERT_TRUE(catfix::load(rt, params));
        FILEIDX* idx = rt.FindFileIdx(pkg);
        ASSERT_NE(idx, nullptr);
        std::map<uint32_t, uint32_t> counts;
        // A file left without a type would show up under its own key, such as 0, and make the
        // comparison fail, so this also proves that no file was skipped.
        for (uint32_t j = 0; j < idx->avFiles(); ++j) ++counts[idx->records[j].sessionType];
        EXPECT_EQ(counts, c.wantCounts);
        for (auto& w : c.wantFiles) {
            const FILE_IDX_RECORD& r = idx->records[std::get<0>(w)];
            EXPECT_EQ(r.sessionType, std::get<1>(w)) << "file " << std::get<0>(w);
            EXPECT_EQ(r.dataSessionType, std::get<2>(w)) << "file " << std::get<0>(w);
        }
        // The division lives in memory only.
        if (!c.data.empty()) {
            FILE_IDX_RECORD onDisk;
            // Read from the disk while the catalogue is still loaded. The stored 4 must survive
            // even though the record in memory has another type by now.
            ASSERT_TRUE(catfix::read_record(index_file_path(pkg, false), c.data[0].first, &onDisk));
            EXPECT_EQ(onDisk.sessionType, 4);
        }
        catfix::unload(rt);
    }
}

// Shares are counted over the whole catalogue and not per package. Half of six files is three, so
// the first package goes entirely to type 1 and the second to type 3.
TEST_F(CatalogueLoad, DivisionRunsAcrossPackagesInPathOrder) {
    TestDrive d;
    ASSERT_TRUE(d.ok());
    DiskLayout l;
    l.fileCounts = {3, 3};
    ASSERT_TRUE(catfix::lay_out_disk(d.disk(), l));
    Params params({d.disk()}, {{1, 50}, {3, 50}});
    CDravoRuntimeHelper rt;
    ASSERT_TRUE(catfix::load(rt, params));
    FILEIDX* p0 = rt.FindFileIdx(package_dir(d.disk(), 0));
    FILEIDX* p1 = rt.FindFileIdx(package_dir(d.disk(), 1));
    ASSERT_TRUE(p0 && p1);
    std::vector<int> types;
    for (FILEIDX* p : {p0, p1})
        for (uint32_t j = 0; j < 3; ++j) types.push_back(p->records[j].sessionType);
    EXPECT_EQ(types, (std::vector<int>{1, 1, 1, 3, 3, 3}));
    catfix::unload(rt);
}

// ReOpenIdxFile works on the packages of a single disk. Whether a package has usable handles is
// seen from UpdateOneRecFileIdx, which needs them to write.
TEST_F(CatalogueLoad, ReopenReplacesTheHandlesOfOneDisk) {
    TestDrive q, r;
    ASSERT_TRUE(q.ok() && r.ok());
    DiskLayout l;
    l.fileCounts = {4};
    ASSERT_TRUE(catfix::lay_out_disk(q.disk(), l));
    ASSERT_TRUE(catfix::lay_out_disk(r.disk(), l));
    Params params({q.disk(), r.disk()});
    CDravoRuntimeHelper rt;
    ASSERT_TRUE(catfix::load(rt, params));
    const std::string pq = package_dir(q.disk(), 0), pr = package_dir(r.disk(), 0);
    IDX_RECORD rec = catfix::make_idx_record(1, "cam", 2, 3);

    EXPECT_TRUE(rt.ReOpenIdxFile(q.disk()));
    EXPECT_TRUE(rt.UpdateOneRecFileIdx(pq, 1, &rec, 1));
    FILE_IDX_RECORD onDisk;
    // The second index file is the one read back, which shows that the reopen renewed the handle
    // of the copy and not just that of Index00.bin.
    ASSERT_TRUE(catfix::read_record(index_file_path(pq, true), 1, &onDisk));
    EXPECT_EQ(std::memcmp(&onDisk, &rec.fileRec, sizeof(onDisk)), 0);

    // A reopen that cannot open the copy fails, and leaves the other disk's handles alone.
    FAULT_RULE rule;
    rule.op = FAULT_OP_OPEN;
    // The rule matches only the copy, so Index00.bin can still be opened and the reopen fails
    // halfway through the package.
    rule.pathContains = "Index01.bin";
    rule.times = 0;
    fault_add_rule(rule);
    LogCapture log(5);
    EXPECT_FALSE(rt.ReOpenIdxFile(q.disk()));
    EXPECT_TRUE(log.contains("ReOpenIdxFile return ZUL_FALSE, open idxFilePathCopy=" + index_file_path(pq, true)));
    // The rule is removed before the updates, so the refusal for pq below is due to its missing
    // handles and not to an injected fault.
    fault_reset();
    EXPECT_TRUE(rt.UpdateOneRecFileIdx(pr, 1, &rec, 1));
    EXPECT_FALSE(rt.UpdateOneRecFileIdx(pq, 1, &rec, 1));  // no handles until the next reopen
    EXPECT_TRUE(rt.ReOpenIdxFile(q.disk()));
    EXPECT_TRUE(rt.UpdateOneRecFileIdx(pq, 1, &rec, 1));
    catfix::unload(rt);
}

}  // namespace
