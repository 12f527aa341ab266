// The catalogue's stored copy of the service parameters.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dravo/dravo.h"

constexpr uint32_t STORE_BUFF_LEVEL_DEFAULT = 524288;  // before the parameters are set
constexpr uint32_t STORE_BUFF_LEVEL_MIN = 131072;
constexpr uint32_t STORE_BUFF_LEVEL_MAX = 2097152;

struct STORE_SERVICE_PARAM {
    uint32_t maxRecordTasks = 0;
    uint32_t maxPlaybackTasks = 0;
    int32_t lockRatio = 0;
    uint32_t buffLevel = STORE_BUFF_LEVEL_DEFAULT;  // bytes
    int32_t LoopRecordAlarm = 0;
    int32_t diskNum = 0;                            // number of disk texts stored below
    std::vector<std::string> diskPath;              // first character upper-cased, caller's order
    DRAVO_ERROR_CALLBACK errorCallBack = nullptr;
    void* userData = nullptr;
    uint32_t picMemCacheSize = 0;
    std::map<uint32_t, uint32_t> mapSpaceQuoteRate;  // never empty once set: {1: 100} by default
    uint32_t picRetentionDays = 0;
    uint32_t reserved = 0;
};

// camera id -> recorded ranges (start, end) in seconds, as the catalogue lists them.
typedef std::map<std::string, std::list<std::pair<int64_t, int64_t>>> FILE_INDEX_RANGES;
