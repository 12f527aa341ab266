// Smart read session: the smart (analytics) items that recording kept in the record files of one
// camera, for one time range and optionally one smart-data type, one item at a time in file
// order. One file's payloads are in memory at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dravo/dravo.h"
#include "platform/zul.h"

class CDravoRuntimeHelper;

// Results of ReadNextSmartData.
enum { SMART_READ_ITEM = 0, SMART_READ_END = 1, SMART_READ_FAILED = 3 };
// The smart-data type that selects every type.
constexpr uint32_t SMART_TYPE_ALL = 0xFFFF;

class SmartReadSession {
public:
    SmartReadSession() = default;
    ~SmartReadSession() = default;
    SmartReadSession(const SmartReadSession&) = delete;
    SmartReadSession& operator=(const SmartReadSession&) = delete;

    void SetRuntimeHelper(CDravoRuntimeHelper* pRuntimeHelper);
    int Open(const std::string& cameraId, int64_t beginTime, int64_t endTime, uint32_t intellType);
    // Selects the record files and loads the items of the first one.
    int QueryResult();
    // SMART_READ_ITEM with the item copied out, SMART_READ_END, or SMART_READ_FAILED. The
    // payload stays valid until the session loads its next file or closes.
    int ReadNextSmartData(DRAVO_SMART_ITEM* pItem);
    int Close();
    // Closes when open; always 1.
    int Release();

private:
    struct SMART_FILE_ENTRY {
        std::string path;
        uint32_t fileStartTime;
        uint16_t intellCount;
    };

    int CloseLocked();
    void QueryResultFromPackage(const std::string& package);
    bool LoadSmartReadInfo(bool first);
    void FreeItems();

    ZUL_Mutex m_oLock;
    CDravoRuntimeHelper* m_pRuntimeHelper = nullptr;
    uint32_t m_bOpened = 0;
    std::string m_sCameraId;
    int64_t m_tBegin = 0;
    int64_t m_tEnd = 0;
    uint32_t m_uIntellType = SMART_TYPE_ALL;

    std::vector<SMART_FILE_ENTRY> m_lsFiles;
    size_t m_uFileCursor = 0;
    std::unique_ptr<uint8_t[]> m_pPayload;
    uint32_t m_uPayloadCapacity = 0;
    uint32_t m_uPayloadLen = 0;
    std::vector<DRAVO_SMART_ITEM> m_lsItems;
    size_t m_uItemCursor = 0;
};
