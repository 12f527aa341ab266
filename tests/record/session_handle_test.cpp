// Write-session handles: never 0, below 2^63, and on 32-bit builds within 32 bits with the high
// half the sign extension of the low half (a host may keep them in a 32-bit value).
#include <gtest/gtest.h>

#include <cstdint>

#include "record/WriteManagement.h"

namespace {

TEST(WriteSessionHandle, FitsThePlatformsWord) {
    const uint64_t counts[] = {0, 1, (1ull << 30) - 1, 1ull << 30, (1ull << 31) + 5, 0xFFFFFFFFull, 1ull << 40};
    for (uint64_t c : counts) {
        SCOPED_TRACE(c);
        const uint64_t h = write_session_handle_of_count(c);
        EXPECT_NE(h, 0u);
        EXPECT_LT(h, 1ull << 63);
#if UINTPTR_MAX == 0xFFFFFFFFu
        const uint32_t low = uint32_t(h);
        EXPECT_EQ(h, uint64_t(int64_t(int32_t(low))));  // sign extension of the low half
        EXPECT_GE(h, 1ull << 30);                        // clear of small numeric camera ids
        EXPECT_LT(h, 1ull << 31);
#else
        EXPECT_EQ(h, (1ull << 32) + c);
#endif
    }
#if UINTPTR_MAX == 0xFFFFFFFFu
    // Consecutive counts give distinct handles until the range goes round.
    EXPECT_NE(write_session_handle_of_count(7), write_session_handle_of_count(8));
    EXPECT_EQ(write_session_handle_of_count(7), write_session_handle_of_count(7 + (1ull << 30)));
#endif
}

}  // namespace
