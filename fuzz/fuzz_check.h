// Property checks of the fuzz targets: a broken property aborts, so that the fuzzer keeps the
// input and the replay run fails on it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                      \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

// True in the libFuzzer programs, false in the replays of the test builds (which run every input).
#ifdef DRAVO_FUZZ_LOOP
constexpr bool kFuzzLoop = true;
#else
constexpr bool kFuzzLoop = false;
#endif
