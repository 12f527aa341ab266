// Checks the CRC-32 and Base64 codecs against Python's zlib and base64 on random buffers,
// where python3 is available.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue/storage_layout.h"
#include "support/test_drive.h"
#include "util/text_util.h"

namespace {

#if !defined(_WIN32)
bool python_available() { return std::system("python3 -c pass >/dev/null 2>&1") == 0; }

std::string slurp(const std::string& path) {
    std::string out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// For each length given, Python prints "<crc32 hex> <base64 text>" of the next slice of the file.
const char kScript[] =
    "import sys, zlib, base64\n"
    "data = open(sys.argv[1], 'rb').read()\n"
    "pos = 0\n"
    "for n in map(int, sys.argv[2:]):\n"
    "    b = data[pos:pos + n]; pos += n\n"
    "    print('%08x %s' % (zlib.crc32(b) & 0xffffffff, base64.b64encode(b).decode() or '-'))\n";
#endif

TEST(PythonOracle, CrcAndBase64OfRandomBuffers) {
#if defined(_WIN32)
    GTEST_SKIP() << "python3 oracle is not run on Windows";
#else
    if (!python_available()) GTEST_SKIP() << "python3 not on PATH";
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    const std::string dir = drive.native_dir();
    const std::string dataPath = dir + "/oracle.bin";
    const std::string scriptPath = dir + "/oracle.py";
    const std::string outPath = dir + "/oracle.out";

    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    std::vector<uint32_t> lens = {0, 1, 2, 3, 1276, 4097};
    for (int i = 0; i < 6; ++i) lens.push_back(rng() % 70000);
    std::string data;
    for (uint32_t n : lens)
        for (uint32_t i = 0; i < n; ++i) data.push_back(char(rng() & 0xFF));

    {
        FILE* f = std::fopen(dataPath.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
        std::fclose(f);
        FILE* s = std::fopen(scriptPath.c_str(), "wb");
        ASSERT_NE(s, nullptr);
        std::fputs(kScript, s);
        std::fclose(s);
    }
    std::string cmd = "python3 '" + scriptPath + "' '" + dataPath + "'";
    for (uint32_t n : lens) cmd += " " + std::to_string(n);
    cmd += " > '" + outPath + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    std::istringstream out(slurp(outPath));
    size_t pos = 0;
    for (uint32_t n : lens) {
        SCOPED_TRACE("length " + std::to_string(n));
        std::string crcHex, b64;
        ASSERT_TRUE(out >> crcHex >> b64);
        if (b64 == "-") b64.clear();
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data()) + pos;
        pos += n;

        EXPECT_EQ(crc32_calc(p, n), uint32_t(std::stoul(crcHex, nullptr, 16)));
        const uint32_t half = n / 2;
        EXPECT_EQ(crc32_update(crc32_update(0, p, half), p + half, n - half), uint32_t(std::stoul(crcHex, nullptr, 16)));

        char* text = nullptr;
        const int len = base64_encode(p, n, &text);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(len, int(b64.size()));
        EXPECT_EQ(std::string(text), b64);
        std::free(text);

        std::vector<unsigned char> back(n + 3, 0);
        EXPECT_EQ(base64_decode(b64.c_str(), back.data()), int(n));
        EXPECT_EQ(std::memcmp(back.data(), p, n), 0);
    }
#endif
}

}  // namespace
