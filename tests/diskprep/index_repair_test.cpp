// Restoring a torn index copy from its partner.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "catalogue/storage_layout.h"
#include "diskprep/index_repair.h"
#include "dravo/dravo.h"
#include "format_fixture.h"
#include "platform/fault.h"
#include "support/test_drive.h"
#include "util/path_util.h"

using namespace diskprep_test;

namespace {

class IndexRepair : public DiskPrepTest {};

// What an update cut between its two header writes leaves: a new writeSeq under the old checksum.
bool tear_header(const std::string& index) {
    const uint64_t seq = 7;
    return patch_file(index, 0, std::string(reinterpret_cast<const char*>(&seq), sizeof(seq)));
}

struct CopyDamage {
    const char* what;
    std::function<bool(const std::string& pkg)> apply;
    int expected;
    bool restoresIndex00;  // which copy the repair rewrites (when it returns 1)
};

TEST_F(IndexRepair, RestoresTheDamagedCopyFromItsPartner) {
    const CopyDamage cases[] = {
        {"both whole", [](const std::string&) { return true; }, 0, false},
        {"Index00 torn", [](const std::string& p) { return tear_header(p + "/Index00.bin"); }, 1, true},
        {"Index01 torn", [](const std::string& p) { return tear_header(p + "/Index01.bin"); }, 1, false},
        {"Index01 short", [](const std::string& p) { return resize_file(p + "/Index01.bin", 0x500 + 3 * 0x5060); },
         1, false},
        {"Index00 missing", [](const std::string& p) { return ZUL_DeleteFile((p + "/Index00.bin").c_str()) == 0; },
         1, true},
    };
    for (const CopyDamage& c : cases) {
        SCOPED_TRACE(c.what);
        TestDrive drive;
        ASSERT_TRUE(drive.ok());
        ASSERT_TRUE(format_drive(drive, 1280));  // one package of 5 files
        const std::string pkg = drive.path("KELDA_RECORD_FILE/Package000");
        // The partner that survives carries a mark of its own, so that the copy is seen to come from it.
        const std::string mark = "segment bytes of file 4";
        ASSERT_TRUE(patch_file(pkg + (c.restoresIndex00 ? "/Index01.bin" : "/Index00.bin"),
                               segment_block_offset(5, 4), mark));
        ASSERT_TRUE(c.apply(pkg));
        const std::string good = read_whole_file(pkg + (c.restoresIndex00 ? "/Index01.bin" : "/Index00.bin"));

        uint32_t count = 99;
        EXPECT_EQ(repair_index_copies(pkg, &count), c.expected);
        EXPECT_EQ(count, 5u);
        if (c.expected == 1) {
            EXPECT_EQ(read_whole_file(pkg + (c.restoresIndex00 ? "/Index00.bin" : "/Index01.bin")), good);
            EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_FORMATTED);
        }
        EXPECT_FALSE(path_exists(pkg + "/TmpIndex00.bin"));
        EXPECT_FALSE(path_exists(pkg + "/TmpIndex01.bin"));
    }
}

TEST_F(IndexRepair, RefusesWhenNeitherCopyCanBeTrusted) {
    const std::pair<const char*, std::function<bool(const std::string&)>> cases[] = {
        {"both torn",
         [](const std::string& p) { return tear_header(p + "/Index00.bin") && tear_header(p + "/Index01.bin"); }},
        {"both whole, different file counts",
         [](const std::string& p) {
             FILE_IDX_HEADER h;
             init_file_idx_header(&h, 4);
             return patch_file(p + "/Index01.bin", 0, bytes_of(h)) && resize_file(p + "/Index01.bin", 0x500 + 4 * 0x5060);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        TestDrive drive;
        ASSERT_TRUE(drive.ok());
        ASSERT_TRUE(format_drive(drive, 1280));
        const std::string pkg = drive.path("KELDA_RECORD_FILE/Package000");
        ASSERT_TRUE(c.second(pkg));
        const std::string before0 = read_whole_file(pkg + "/Index00.bin");
        const std::string before1 = read_whole_file(pkg + "/Index01.bin");
        uint32_t count = 99;
        EXPECT_EQ(repair_index_copies(pkg, &count), -1);
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(read_whole_file(pkg + "/Index00.bin"), before0);
        EXPECT_EQ(read_whole_file(pkg + "/Index01.bin"), before1);
    }
}

// A restore that fails at any step leaves the damaged copy as it was (never a half-written
// one) and its sound partner untouched; the next attempt succeeds.
TEST_F(IndexRepair, FailedRestoreLeavesBothVersionsAndCanBeRetried) {
    const std::pair<FAULT_OP, FAULT_ACTION> faults[] = {
        {FAULT_OP_WRITE, FAULT_SHORT},  // the temporary copy comes out short
        {FAULT_OP_FLUSH, FAULT_FAIL},
        {FAULT_OP_RENAME, FAULT_FAIL},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(int(f.first));
        TestDrive drive;
        ASSERT_TRUE(drive.ok());
        ASSERT_TRUE(format_drive(drive, 1280));
        const std::string pkg = drive.path("KELDA_RECORD_FILE/Package000");
        ASSERT_TRUE(tear_header(pkg + "/Index01.bin"));
        const std::string torn = read_whole_file(pkg + "/Index01.bin");
        const std::string good = read_whole_file(pkg + "/Index00.bin");

        FAULT_RULE rule;
        rule.op = f.first;
        rule.action = f.second;
        rule.shortLen = 100;
        rule.pathContains = "TmpIndex01.bin";
        const int id = fault_add_rule(rule);
        uint32_t count = 0;
        EXPECT_EQ(repair_index_copies(pkg, &count), INDEX_RESTORE_FAILED) << "one copy is sound: not both bad";
        EXPECT_EQ(fault_fired(id), 1u);
        EXPECT_EQ(read_whole_file(pkg + "/Index01.bin"), torn);
        EXPECT_EQ(read_whole_file(pkg + "/Index00.bin"), good);
        EXPECT_FALSE(path_exists(pkg + "/TmpIndex01.bin"));

        fault_reset();
        EXPECT_EQ(repair_index_copies(pkg, &count), 1);
        EXPECT_EQ(read_whole_file(pkg + "/Index01.bin"), good);
    }
}

}  // namespace
