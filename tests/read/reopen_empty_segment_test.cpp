// A kept session reopened and closed again without a frame leaves the segment it opened empty;
// once the camera records on in that file, the empty segment must not play back any byte.
#include <string>
#include <vector>

#include "record/recording_fixture.h"
#include "support/ps_stream_gen.h"

namespace rectest {
namespace {

using psgen::PsStreamGen;

class ReopenEmptyTest : public RecordingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ReopenEmptyTest, SegmentLeftEmptyByAReopenPlaysNoByte) {
    const bool extended = GetParam();
    ASSERT_TRUE(Start());
    PsStreamGen gen(3);
    const std::string hdr = PsStreamGen::stream_header(40);
    auto open = [&] {
        return extended ? mgr->OpenWriteSessionEx("cam", 1, reinterpret_cast<const uint8_t*>(hdr.data()), 40) : mgr->OpenWriteSession("cam", 1, reinterpret_cast<const uint8_t*>(hdr.data()), 40, 0);
    };
    auto write = [&](DRAVO_HANDLE h) {
        const std::string f = gen.iframe(1500);
        WaitForPools();
        EXPECT_EQ(extended ? WriteExRetry(h, f, DRAVO_IFRAME_DATA, 1, Now()) : WriteRetry(h, f, DRAVO_IFRAME_DATA, 1), 1);
        return f;
    };
    auto close_kept = [&](DRAVO_HANDLE h) { return extended ? mgr->CloseWriteSessionEx(h, 1) : mgr->CloseWriteSession(h, 1); };

    DRAVO_HANDLE h = open();
    ASSERT_NE(h, 0u);
    std::string written = write(h);
    Advance(2);
    written += write(h);
    ASSERT_EQ(close_kept(h), 1);
    Advance(5);
    h = open();  // continues the file in a new segment
    ASSERT_NE(h, 0u);
    ASSERT_EQ(close_kept(h), 1);  // without a frame
    Advance(5);
    h = open();
    ASSERT_NE(h, 0u);
    written += write(h);
    Advance(2);
    written += write(h);
    ASSERT_EQ(extended ? mgr->FlushDataEx(h) : mgr->FlushData(h), 1);

    const std::string played = PlayCamera("cam");
    EXPECT_TRUE(played == written) << "every frame once, nothing else: played " << played.size() << " bytes of "
                                   << written.size();
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReopenEmptyTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Extended" : "Normal"; });

}  // namespace
}  // namespace rectest
