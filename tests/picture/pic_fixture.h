// Picture fixtures: JPEG pictures made by ffmpeg (where installed), stand-in pictures where it
// is not, djpeg as the judge of exported files, and recording pictures through a manager onto
// a small formatted disk that can be reopened by a fresh manager.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "record/recording_fixture.h"

namespace pictest {

// n small JPEG files made by ffmpeg ("-frames:v 1 x.jpg"), different in size and content, as
// their bytes; empty when ffmpeg is not available on this platform.
std::vector<std::string> ffmpeg_jpegs(int n);
// n pictures: ffmpeg's when available, else byte patterns that begin and end like a JPEG.
std::vector<std::string> pictures(int n);
// True when ffmpeg's pictures are in use (djpeg can judge what is exported).
bool real_jpegs();
// 1 when djpeg decodes the file, 0 when it refuses it, -1 when djpeg is not available.
int djpeg_decodes(const std::string& nativePath);

class PicManagerTest : public rectest::RecordingTest {
protected:
    // A disk of pictures only.
    ::testing::AssertionResult StartPictures(uint64_t freeMb = 2048);
    // Releases the manager and initializes a fresh one over the same disk (an empty cache).
    ::testing::AssertionResult Reopen();
    // WritePicData, trying again while the writer's pools are busy.
    int Put(DRAVO_HANDLE h, const std::string& pic, const std::string& add, std::string* url, uint32_t type = 7,
            int64_t time = 1234);
    // DownLoadPic into strings; the result code of the call.
    int Get(const std::string& url, std::string* pic, std::string* add, uint32_t* type = nullptr,
            int64_t* time = nullptr);
    // Get, asked again while the answer is that the picture is still being written (each such
    // answer has waited for the writes itself).
    int GetWhenWritten(const std::string& url, std::string* pic, std::string* add);
    // Waits until the record file holds the URL's picture head (its writer's first buffer has
    // reached the disk); false when it never does.
    bool WaitForHeadOnDisk(const std::string& url);
    // A picture of n bytes that begins and ends like a JPEG, its body from the seed.
    static std::string big_picture(size_t n, uint32_t seed);
    // The URLs of a search; -100 when the search cannot be opened.
    int Search(const char* camera, int64_t begin, int64_t end, std::list<std::string>* out);
    static std::list<std::string> texts(const DRAVO_LIST<DRAVO_STRING>& urls);
};

}  // namespace pictest
