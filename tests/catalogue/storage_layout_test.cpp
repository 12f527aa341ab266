#include "catalogue/storage_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/zul.h"
#include "support/test_drive.h"
#include "util/op_file.h"

namespace {

std::string bytes_0_to_255() {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(char(i));
    return s;
}

// Expected values computed with Python's zlib.crc32.
TEST(StorageLayoutCrc, MatchesZlibOnTable) {
    struct Case {
        std::string in;
        uint32_t crc;
    };
    const std::vector<Case> cases = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"abc", 0x352441C2u},
        {"123456789", 0xCBF43926u},
        {"message digest", 0x20159D7Fu},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {bytes_0_to_255(), 0x29058C73u},
        {std::string(32, '\0'), 0x190A55ADu},
        {std::string(1276, '\xff'), 0x2170A1A7u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.in.size()));
        EXPECT_EQ(crc32_calc(c.in.data(), c.in.size()), c.crc);
    }
}

TEST(StorageLayoutCrc, NullBufferAndContinuation) {
    EXPECT_EQ(crc32_calc(nullptr, 100), 0u);
    const char* digits = "123456789";
    // Continuing over any split gives the CRC of the whole.
    for (size_t cut = 0; cut <= 9; ++cut) {
        uint32_t c = crc32_update(0, digits, cut);
        EXPECT_EQ(crc32_update(c, digits + cut, 9 - cut), 0xCBF43926u) << "cut " << cut;
    }
    // A null buffer leaves a running CRC unchanged.
    EXPECT_EQ(crc32_update(0x12345678u, nullptr, 4), 0x12345678u);
}

TEST(StorageLayoutGeometry, FullPackageIndexFile) {
    EXPECT_EQ(index_file_size(4000), 82305280ull);
    EXPECT_EQ(segment_block_offset(4000, 3999), 82284800ull);
    EXPECT_EQ(segment_block_offset(4000, 3999) + MAX_SEGMENTS_PER_FILE * sizeof(SEGMENT_IDX_RECORD),
              index_file_size(4000));
    EXPECT_EQ(file_record_offset(0), 0x500ull);
    EXPECT_EQ(file_record_offset(3999) + sizeof(FILE_IDX_RECORD), segment_block_offset(4000, 0));
    EXPECT_EQ(alloc_file_size(3), 24ull);
    EXPECT_EQ(PACKAGE_BYTES, 1073741824000ull);

    SEGMENT_IDX_RECORD s{};
    s.recType = 0x34;
    s.intellType = 0x12;
    EXPECT_EQ(segment_rec_type(s), 0x1234);
}

TEST(StorageLayoutHeader, DefaultHeaderIsSealed) {
    FILE_IDX_HEADER h;
    std::memset(&h, 0xAB, sizeof(h));
    init_file_idx_header(&h, 4000);
    EXPECT_EQ(h.writeSeq, 0u);
    EXPECT_EQ(h.version, 2u);
    EXPECT_EQ(h.avFiles, 4000u);
    for (uint8_t b : h.reserved) ASSERT_EQ(b, 0);
    EXPECT_EQ(h.checksum, 0xA516AE86u);  // zlib.crc32 of the 1276 header bytes
    EXPECT_TRUE(file_idx_header_valid(h));

    // Any change of a covered byte breaks the checksum until the header is sealed again.
    h.writeSeq = 1;
    EXPECT_FALSE(file_idx_header_valid(h));
    seal_file_idx_header(&h);
    EXPECT_TRUE(file_idx_header_valid(h));
    h.reserved[sizeof(h.reserved) - 1] = 1;
    EXPECT_FALSE(file_idx_header_valid(h));
}

uint32_t le32(const std::string& b, size_t off) {
    return uint32_t(uint8_t(b[off])) | uint32_t(uint8_t(b[off + 1])) << 8 | uint32_t(uint8_t(b[off + 2])) << 16 |
           uint32_t(uint8_t(b[off + 3])) << 24;
}

bool write_at(ZUL_FILE h, uint64_t off, const void* p, uint32_t n) {
    int64_t pos = -1;
    uint32_t done = 0;
    return ZUL_FileSeek(h, int64_t(off), 0, &pos) == 0 && ZUL_WriteFile(h, p, n, &done) == 0 && done == n;
}

// Records written at their index-file offsets land on the bytes the layout names, and read
// back unchanged.
TEST(StorageLayoutRecords, WrittenAndReadBackThroughFiles) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    const uint32_t avFiles = 3;
    const std::string path = drive.path("Index00.bin");

    FILE_IDX_HEADER hdr;
    init_file_idx_header(&hdr, avFiles);
    hdr.writeSeq = 0x0102030405060708ull;
    seal_file_idx_header(&hdr);

    FILE_IDX_RECORD rec{};
    rec.fileNo = 1;
    std::strcpy(rec.cameraId, "cam7_002");
    rec.segRecNums = 0x0203;
    rec.sessionType = SESSION_TYPE_PICTURE;
    rec.dataSessionType = SESSION_TYPE_PICTURE;
    rec.fileStartTime = 0x11223344u;
    rec.fileEndTime = 0x55667788u;
    rec.fileStatus = STATUS_LOCK;
    rec.lockedSegNums = 4;
    rec.fileInitMark = FILE_INIT_MARK;
    rec.intellCount = 52428;
    rec.recReserved2 = 0xCAFEBABEu;

    SEGMENT_IDX_RECORD seg{};
    seg.recType = 1;
    seg.segStatus = SEG_STATUS_EXCLUDED;
    seg.intellType = 2;
    seg.segStartTime = 0x0000000123456789ll;
    seg.segEndTime = -5;
    seg.lastIFrameTime = 0xA1A2A3A4u;
    seg.dataStartPos = 0x100;
    seg.iframeEndPos = 0x0FEFFFFFu;
    seg.srcStartPos = SRC_REGION_EMPTY_POS;
    seg.srcEndPos = SRC_REGION_EMPTY_POS;

    const uint64_t recOff = file_record_offset(1);
    const uint64_t segOff = segment_block_offset(avFiles, 1) + 2 * sizeof(SEGMENT_IDX_RECORD);
    {
        ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ | ZUL_WRITE | ZUL_CREATE | ZUL_TRUNC, ZUL_ATTR_NORMAL);
        ASSERT_NE(h, ZUL_INVALID_FILE);
        EXPECT_TRUE(write_at(h, 0, &hdr, sizeof(hdr)));
        EXPECT_TRUE(write_at(h, recOff, &rec, sizeof(rec)));
        EXPECT_TRUE(write_at(h, segOff, &seg, sizeof(seg)));
        // Size the file to its full length with a last segment block byte.
        uint8_t z = 0;
        EXPECT_TRUE(write_at(h, index_file_size(avFiles) - 1, &z, 1));
        ZUL_CloseFile(h);
    }

    const std::string raw = read_whole_file(path);
    ASSERT_EQ(raw.size(), index_file_size(avFiles));
    EXPECT_EQ(le32(raw, 0), 0x05060708u);
    EXPECT_EQ(le32(raw, 4), 0x01020304u);
    EXPECT_EQ(le32(raw, 0x8), 2u);
    EXPECT_EQ(le32(raw, 0xC), avFiles);
    EXPECT_EQ(le32(raw, 0x4FC), crc32_calc(raw.data(), 0x4FC));
    EXPECT_EQ(le32(raw, size_t(recOff)), 1u);
    EXPECT_EQ(raw.substr(size_t(recOff) + 4, 9), std::string("cam7_002\0", 9));
    EXPECT_EQ(uint8_t(raw[size_t(recOff) + 0x44]), 0x03);
    EXPECT_EQ(uint8_t(raw[size_t(recOff) + 0x45]), 0x02);
    EXPECT_EQ(uint8_t(raw[size_t(recOff) + 0x46]), SESSION_TYPE_PICTURE);
    EXPECT_EQ(le32(raw, size_t(recOff) + 0x48), 0x11223344u);
    EXPECT_EQ(le32(raw, size_t(recOff) + 0x4C), 0x55667788u);
    EXPECT_EQ(uint8_t(raw[size_t(recOff) + 0x50]), STATUS_LOCK);
    EXPECT_EQ(le32(raw, size_t(recOff) + 0x54) & 0xFFFFu, 0x0101u);
    EXPECT_EQ(le32(raw, size_t(recOff) + 0x5C), 0xCAFEBABEu);
    EXPECT_EQ(uint8_t(raw[size_t(segOff) + 0x01]), SEG_STATUS_EXCLUDED);
    EXPECT_EQ(uint8_t(raw[size_t(segOff) + 0x02]), 2);
    EXPECT_EQ(le32(raw, size_t(segOff) + 0x04), 0x23456789u);
    EXPECT_EQ(le32(raw, size_t(segOff) + 0x08), 0x1u);
    EXPECT_EQ(le32(raw, size_t(segOff) + 0x0C), 0xFFFFFFFBu);
    EXPECT_EQ(le32(raw, size_t(segOff) + 0x20), 0xA1A2A3A4u);
    EXPECT_EQ(le32(raw, size_t(segOff) + 0x30), 0x0FEFFFFFu);
    EXPECT_EQ(le32(raw, size_t(segOff) + 0x4C), SRC_REGION_EMPTY_POS);

    OpFile f;
    ASSERT_TRUE(f.open(path, ZUL_READ | ZUL_SHARE, ZUL_ATTR_NORMAL));
    FILE_IDX_HEADER hdr2;
    FILE_IDX_RECORD rec2;
    SEGMENT_IDX_RECORD seg2;
    ASSERT_TRUE(f.read(&hdr2, sizeof(hdr2), 0));
    ASSERT_TRUE(f.read(&rec2, sizeof(rec2), recOff));
    ASSERT_TRUE(f.read(&seg2, sizeof(seg2), segOff));
    EXPECT_EQ(std::memcmp(&hdr2, &hdr, sizeof(hdr)), 0);
    EXPECT_TRUE(file_idx_header_valid(hdr2));
    EXPECT_EQ(std::memcmp(&rec2, &rec, sizeof(rec)), 0);
    EXPECT_EQ(std::memcmp(&seg2, &seg, sizeof(seg)), 0);
}

TEST(StorageLayoutPaths, Builders) {
    const std::string pkg = package_dir("D:", 7);
    EXPECT_EQ(pkg, "D:/KELDA_RECORD_FILE/Package007");
    EXPECT_EQ(package_dir_in_root("E:/KELDA_RECORD_FILE", 123), "E:/KELDA_RECORD_FILE/Package123");
    EXPECT_EQ(record_root_dir("D:"), "D:/KELDA_RECORD_FILE");
    EXPECT_EQ(record_file_name(0), "rxv00000.mp4");
    EXPECT_EQ(record_file_path(pkg, 3999), "D:/KELDA_RECORD_FILE/Package007/rxv03999.mp4");
    EXPECT_EQ(index_file_path(pkg, false), "D:/KELDA_RECORD_FILE/Package007/Index00.bin");
    EXPECT_EQ(index_file_path(pkg, true), "D:/KELDA_RECORD_FILE/Package007/Index01.bin");
    EXPECT_EQ(alloc_file_path("D:"), "D:/KELDA_RECORD_FILE/AllocFiles.des");
    EXPECT_EQ(access_test_path("D:"), "D:/KELDA_RECORD_FILE/AccessTest");

    struct Case {
        const char* path;
        const char* disk;
    };
    const Case cases[] = {
        {"D:/KELDA_RECORD_FILE/Package007", "D:"},
        {"\\\\srv\\share/KELDA_RECORD_FILE/Package000", "\\\\srv\\share"},
        // Only the first occurrence separates the disk text.
        {"X:/KELDA_RECORD_FILE/Package001/KELDA_RECORD_FILE/Package002", "X:"},
        {"D:/other/dir", "D:/other/dir"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(disk_of_package_path(c.path), c.disk) << c.path;

    EXPECT_EQ(normalize_disk_text("d:"), "D:");
    EXPECT_EQ(normalize_disk_text("D:"), "D:");
    EXPECT_EQ(normalize_disk_text(""), "");
}

}  // namespace
