// Picture search over one picture session key and a time range: the record files of the key
// that overlap the range, and in each the pictures whose I-frame table entries fall inside it.
// Results are URLs, either for all files at once or file by file (one piece per file).
//
// Lock: the session lock serialises the session's own calls; it is taken before any catalogue
// lock.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/zul.h"

class CDravoRuntimeHelper;

// One record file of a search, as a piece: the Base64 text of its package directory, its file
// number and segment count.
struct PIC_PIECE_ITEM {
    std::string piece_index;
    uint32_t fileNo = 0;
    uint32_t segCount = 0;
};

class CPicSearchSession {
public:
    struct PIC_FILE_ENTRY {
        std::string packageDir;
        uint32_t fileNo;
        uint32_t startTime;
        uint32_t stopTime;
        uint32_t segCount;
    };

    CPicSearchSession() = default;
    CPicSearchSession(const CPicSearchSession&) = delete;
    CPicSearchSession& operator=(const CPicSearchSession&) = delete;

    void SetRuntimeHelper(CDravoRuntimeHelper* p) { m_pRuntimeHelper = p; }
    // 1; 0 when already opened or begin >= end (unsigned); -19 for a null or too long key.
    int OpenSearchSession(const char* key, uint64_t beginTime, uint64_t endTime);
    void Close();
    // URLs of every picture of the key in [begin, end), appended to out; 0 when not opened.
    int SearchPicResultList(std::list<std::string>* out);
    // The record files of the key that overlap the range, in catalogue order.
    void GetSearchFilesInAllPackage(std::vector<PIC_FILE_ENTRY>* out);
    // URLs of the pictures in [begin, end) of one record file, appended to out; 0 when its
    // segment records cannot be read.
    int GetPicUrlInFiles(const std::string& packageDir, uint32_t fileNo, uint32_t segCount,
                         std::list<std::string>* out);

    const std::string& Key() const { return m_sKey; }

private:
    void CollectFiles(std::vector<PIC_FILE_ENTRY>* out);
    int UrlsInFile(const std::string& packageDir, uint32_t fileNo, uint32_t segCount, std::list<std::string>* out);

    uint64_t m_uBeginTime = 0;
    uint64_t m_uEndTime = 0;
    std::string m_sKey;
    uint32_t m_bOpened = 0;
    ZUL_Mutex m_oLock;
    CDravoRuntimeHelper* m_pRuntimeHelper = nullptr;
};
