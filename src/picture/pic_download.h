// Picture download: a URL to the picture, its addition, type and time, from the cache of
// recently written pictures or from the record file the URL names.
#pragma once

#include <cstdint>
#include <string>

#include "dravo/dravo.h"

class CDravoRuntimeHelper;
class CPicBuffer;

// The heap of the buffers handed to a caller in PIC_DATA (the caller frees them).
struct PIC_HOST_HEAP {
    uint8_t* (*alloc)(size_t n);   // null when memory is short
    void (*release)(uint8_t* p);  // null p allowed
};
// new[] and delete[].
const PIC_HOST_HEAP& pic_default_heap();

// 1 success, 0 failure, DRAVO_E_WRITE_BUSY when the picture was written just now and its bytes
// are still on their way to the disk (asking again later gives it). Type and time are set to 0
// first. The caller's non-null buffers are released when new ones are handed over; a failure
// leaves them as they were.
int DownLoadPic(CPicBuffer* cache, CDravoRuntimeHelper* pRuntimeHelper, const PIC_HOST_HEAP& heap, const char* url,
                PIC_DATA* pic, uint32_t* picType, PIC_DATA* addition, int64_t* picTime);

// The debug dump file name of a URL: "/" becomes "_" as before, and so does every character
// that could leave the dump directory or is not safe in a file name ("\", ":", ".", control
// characters, ...). The name is cut to a length every file system takes.
std::string pic_dump_name(const std::string& url);
// Writes the picture (.jpg) and addition (.add) bytes under the URL's dump name into dirName
// beside the host executable, when "debug.txt" exists there.
void pic_debug_dump(const char* dirName, const std::string& url, const uint8_t* pic, uint32_t picLen,
                    const uint8_t* addition, uint32_t additionLen);
