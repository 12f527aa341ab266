#include "util/text_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

namespace {

TEST(TextUtil, SocketErrorNames) {
    struct Case {
        uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {10004, "WSAEINTR"},          {10009, "WSAEBADF"},           {10013, "WSAEACCES"},
        {10014, "WSAEFAULT"},         {10022, "WSAEINVAL"},          {10024, "WSAEMFILE"},
        {10035, "WSAEWOULDBLOCK"},    {10048, "WSAEADDRINUSE"},      {10060, "WSAETIMEDOUT"},
        {10061, "WSAECONNREFUSED"},   {10071, "WSAEREMOTE"},         {10091, "WSASYSNOTREADY"},
        {10092, "WSAVERNOTSUPPORTED"}, {10093, "WSANOTINITIALISED"}, {10101, "WSAEDISCON"},
        {11001, "WSAHOST_NOT_FOUND"}, {11002, "WSATRY_AGAIN"},       {11003, "WSANO_RECOVERY"},
        {11004, "WSANO_DATA"},
        // Codes between the named ones have no name.
        {10000, "unknown socket error:10000"}, {10005, "unknown socket error:10005"},
        {10034, "unknown socket error:10034"}, {10072, "unknown socket error:10072"},
        {10090, "unknown socket error:10090"}, {10094, "unknown socket error:10094"},
        {11000, "unknown socket error:11000"}, {11005, "unknown socket error:11005"},
        {4294967295u, "unknown socket error:4294967295"},
    };
    for (const Case& c : cases) EXPECT_EQ(system_error_text(c.code), c.text) << c.code;

    // Every code of the contiguous run has a name of its own.
    for (uint32_t code = 10035; code <= 10071; ++code) {
        const std::string t = system_error_text(code);
        EXPECT_EQ(t.rfind("WSAE", 0), 0u) << code << " " << t;
    }
}

TEST(TextUtil, SystemErrorText) {
    const std::string t = system_error_text(2);
    ASSERT_FALSE(t.empty());
    EXPECT_NE(t.back(), '\n');
    EXPECT_NE(t.back(), '\r');
    EXPECT_EQ(last_error_desc().rfind("err id=", 0), 0u);
    EXPECT_NE(last_error_desc().find(", msg="), std::string::npos);
}

TEST(TextUtil, TimeText) {
    EXPECT_EQ(time_text(32535244800LL), "Invalid time: 0x93407000");
    EXPECT_EQ(time_text(0x7FFFFFFFFFFFFFFFLL), "Invalid time: 0xffffffff");
    EXPECT_EQ(time_to_text("%Y", 32535244800LL), "");
    EXPECT_EQ(time_to_text(nullptr, 0), "");

    const std::regex shape("\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}");
    // The epoch and the last accepted second render in local time, whatever the zone.
    const std::string epoch = time_text(0);
    EXPECT_TRUE(std::regex_match(epoch, shape)) << epoch;
    EXPECT_TRUE(epoch.rfind("1970-01-01 ", 0) == 0 || epoch.rfind("1969-12-31 ", 0) == 0) << epoch;
    const std::string last = time_text(MAX_LOCAL_TIME);
    EXPECT_TRUE(std::regex_match(last, shape)) << last;
    EXPECT_TRUE(last.rfind("3000-12-31 ", 0) == 0 || last.rfind("3001-01-01 ", 0) == 0) << last;
    EXPECT_EQ(time_to_text("%Y", MAX_LOCAL_TIME).size(), 4u);
}

TEST(TextUtil, NowMs) {
    const uint64_t a = now_ms();
    EXPECT_GT(a, 1600000000000ull);  // after September 2020
    EXPECT_LT(a, 4102444800000ull);  // before 2100
    EXPECT_GE(now_ms(), a);
}

// Expected texts produced with Python's base64.b64encode.
TEST(Base64, EncodeMatchesPython) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string(1, '\0'), "AA=="},
        {std::string(2, '\0'), "AAA="},
        {"\xff\xfe\xfd\xfc", "//79/A=="},
        {std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16),
         "ABEiM0RVZneImaq7zN3u/w=="},
    };
    for (const Case& c : cases) {
        char* text = nullptr;
        const int n = base64_encode(reinterpret_cast<const unsigned char*>(c.in.data()), uint32_t(c.in.size()), &text);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(n, int(std::strlen(c.out)));
        EXPECT_STREQ(text, c.out);
        std::free(text);
    }
    char* text = nullptr;
    EXPECT_EQ(base64_encode(nullptr, 3, &text), -1);
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>("a"), 1, nullptr), -1);
}

std::string decode(const char* text, int* n) {
    unsigned char out[64];
    std::memset(out, 0, sizeof(out));
    *n = base64_decode(text, out);
    return *n > 0 ? std::string(reinterpret_cast<char*>(out), size_t(*n)) : std::string();
}

TEST(Base64, DecodeRules) {
    struct Case {
        const char* in;
        int n;  // -1 for malformed
        std::string out;
    };
    const Case cases[] = {
        // Well-formed texts; Python's b64decode(validate=True) gives the same bytes.
        {"Zm9vYmFy", 6, "foobar"},
        {"Zm9vYg==", 4, "foob"},
        {"Zm9vYmE=", 5, "fooba"},
        {"AA==", 1, std::string(1, '\0')},
        {"//79/A==", 4, "\xff\xfe\xfd\xfc"},
        {"QUJD", 3, "ABC"},
        {"", 0, ""},
        // Malformed; Python rejects each of these too.
        {"Q", -1, ""},       // group cut after its first character
        {"QUJ", -1, ""},     // group cut after its third character
        {"Q*==", -1, ""},    // second character outside the alphabet
        {"QU*=", -1, ""},    // third
        {"QUJ*", -1, ""},    // fourth
        {"Q===", -1, ""},    // padding in the second place
        {"QQ=A", -1, ""},    // data after padding
        {"QUJDQ", -1, ""},   // a later group cut short
        // Where decoding ends early without error.
        {"QQ==QUJD", 1, "A"},       // after a padded group
        {"QUJD!xyz", 3, "ABC"},     // at a group that does not start with data
        {"=QQQ", 0, ""},
        {"QUJD\nQUJD", 3, "ABC"},
    };
    for (const Case& c : cases) {
        int n = 0;
        const std::string got = decode(c.in, &n);
        EXPECT_EQ(n, c.n) << "input: " << c.in;
        EXPECT_EQ(got, c.out) << "input: " << c.in;
    }
    unsigned char out[4];
    EXPECT_EQ(base64_decode(nullptr, out), -1);
}

TEST(Base64, RoundTripAllLengths) {
    std::string in;
    for (int len = 0; len < 70; ++len) {
        char* text = nullptr;
        const int n = base64_encode(reinterpret_cast<const unsigned char*>(in.data()), uint32_t(in.size()), &text);
        ASSERT_EQ(n, (len + 2) / 3 * 4);
        unsigned char out[80] = {};
        EXPECT_EQ(base64_decode(text, out), len);
        EXPECT_EQ(std::memcmp(out, in.data(), in.size()), 0);
        std::free(text);
        in.push_back(char(len * 37 + 11));
    }
}

}  // namespace
