// dravo: storage engine of a video-surveillance recording server.
// Public interface: the manager factory, the manager interface, the disk-preparation exports,
// and the records, result codes and callbacks that cross them.
#pragma once

#include <cstdint>
#include <utility>

// The C++ library objects that cross the interface (maps, lists, strings). A host built with
// Microsoft's compiler passes its own std::map, std::list and std::string; on Windows every
// other compiler (the library itself included) uses containers of that layout and heap, so
// that both sides read and free each other's objects. Elsewhere they are the standard types.
#if defined(_WIN32) && !defined(_MSC_VER)
#include "dravo/msvc_layout.h"
#define DRAVO_MSVC_INTERFACE 1
typedef dravo_msvc::string DRAVO_STRING;
template <class T>
using DRAVO_LIST = dravo_msvc::list<T>;
template <class K, class V>
using DRAVO_MAP = dravo_msvc::map<K, V>;
#else
#include <list>
#include <map>
#include <string>
#define DRAVO_MSVC_INTERFACE 0
typedef std::string DRAVO_STRING;
template <class T>
using DRAVO_LIST = std::list<T>;
template <class K, class V>
using DRAVO_MAP = std::map<K, V>;
#endif

#if defined(_WIN32) && defined(__i386__)
#define DRAVO_CALL __stdcall
#define DRAVO_CDECL __cdecl
#define DRAVO_THISCALL __thiscall
#elif defined(_WIN32) && defined(_M_IX86)
#define DRAVO_CALL __stdcall
#define DRAVO_CDECL __cdecl
#define DRAVO_THISCALL __thiscall
#else
#define DRAVO_CALL
#define DRAVO_CDECL
#define DRAVO_THISCALL
#endif

// On Windows the export table (with its stdcall decoration) comes from the module definition
// file; on Linux only the interface is visible outside the library.
#if defined(_WIN32)
#define DRAVO_API
#else
#define DRAVO_API __attribute__((visibility("default")))
#endif

typedef int ZUL_BOOL;
typedef uint64_t DRAVO_HANDLE;

// ---- result codes ---------------------------------------------------------------------
enum {
    DRAVO_E_SUCCESS = 1,
    DRAVO_E_FAILED = 0,
    DRAVO_E_WRITE_BUSY = -2,
    DRAVO_E_INDEX_ERROR = -4,
    DRAVO_E_STORAGE_ERROR = -5,
    DRAVO_E_HAS_INITED = -6,
    DRAVO_E_CREATE_THREAD_FAIL = -7,
    DRAVO_E_RECID_NOT_OPEN = -10,
    DRAVO_E_LOCK_RATIO = -12,     // LockVideoData: the share of locked files has reached lockRatio
    DRAVO_E_LOCK_SEARCH = -13,    // LockVideoData: no file of the camera in the range; lock query failed
    DRAVO_E_UNLOCK_SEARCH = -14,  // UnlockVideoData: the file search failed
    DRAVO_E_ALLOC_MEM_FAILED = -16,
    DRAVO_E_PARAM_ERROR = -17,
    DRAVO_E_INIT_FAIL = -18,
    DRAVO_E_CAMERAID_ERROR = -19,
    DRAVO_E_WRITESESSION_INIT_FAIL = -29,
};

// Results of the disk-preparation exports.
enum {
    DRAVO_DISK_FAILED = 0,
    DRAVO_DISK_DONE = 1,
    DRAVO_DISK_BAD_ARGUMENT = 3,
    DRAVO_DISK_WRONG_DRIVE_TYPE = 4,
    DRAVO_DISK_BUSY = 5,
    DRAVO_DISK_NO_SPACE = 6,
    DRAVO_DISK_NO_CONTEXT = 7,
    DRAVO_DISK_IN_USE = 13,
    DRAVO_DISK_UNSUPPORTED = 14,
};

// Results of DRAVO_CheckDisk.
enum { DRAVO_CHECK_UNFORMATTED = 0, DRAVO_CHECK_HALF_BAKED = 1, DRAVO_CHECK_FORMATTED = 2, DRAVO_CHECK_NULL_ARG = 3 };

// Error callback kinds and codes.
enum { DRAVO_DISK_FILE_ERROR = 0, DRAVO_GENERAL_ERROR = 1 };
enum {
    DRAVO_ERR_WRITE_FAILED = 10001,
    DRAVO_ERR_INDEX_FAILED = 10002,
    DRAVO_ERR_OPEN_FAILED = 10003,
    DRAVO_ERR_NO_MEMORY = 10004,
    DRAVO_BUFFER_FULL = 10006,
    DRAVO_ERR_LOOP_COVER_ALARM = 10008,
    DRAVO_ERR_NO_RECORD_FILE = 10009,
};

// Session types.
enum { DRAVO_SESSION_VIDEO = 1, DRAVO_SESSION_PICTURE = 2, DRAVO_SESSION_HEATMAP = 3, DRAVO_SESSION_OTHER = 4 };

// Data types of WriteMediaData.
enum {
    DRAVO_IFRAME_DATA = 1,
    DRAVO_OTHER_FRAME_DATA = 2,
    DRAVO_FILE_HEADER_DATA = 3,
    DRAVO_FORCE_IFRAME_DATA = 4,
};

class DravoManager;

// (manager, userData, kind, code, information); the result is ignored.
typedef int(DRAVO_CALL* DRAVO_ERROR_CALLBACK)(DravoManager* manager, void* userData, int kind, int code, void* info);

struct DRAVO_STORE_SERVICE_PARAM {
    uint32_t maxRecordTasks = 0;    // 1..1024
    uint32_t maxPlaybackTasks = 0;  // 1..256
    int32_t lockRatio = 0;          // percent, 0..100
    uint32_t bufLevel = 0;          // write buffer in KB (128..2048 used)
    int32_t LoopRecordAlarm = 0;
    int32_t diskNum = 0;            // 1..50
    const char** diskPath = nullptr;  // diskNum texts such as "D:"; null entries skipped
    DRAVO_ERROR_CALLBACK errorCallBack = nullptr;
    void* userData = nullptr;
    uint32_t picMemCacheSize = 0;                   // MB, at least 10 used
    DRAVO_MAP<uint32_t, uint32_t> mapSpaceQuoteRate;  // session type -> percent, sums to 100
    uint32_t picRetentionDays = 0;
    uint32_t reserved = 0;
};

// session type -> (camera id -> retention days)
typedef DRAVO_MAP<uint32_t, DRAVO_MAP<DRAVO_STRING, uint32_t>> DRAVO_CAMERA_DAY_QUOTE;

#pragma pack(push, 1)
struct DRAVO_DATE {
    uint16_t year;
    uint16_t month;  // 1..12
    uint16_t day;
};
#pragma pack(pop)
static_assert(sizeof(DRAVO_DATE) == 6, "DRAVO_DATE");

// One segment of a read session's query result, owned by the session.
struct DRAVO_REC_SEGMENT {
    uint64_t segmentID;
    int64_t startTime;
    int64_t stopTime;
    DRAVO_REC_SEGMENT* next;
    DRAVO_REC_SEGMENT* prev;
    uint32_t recType;
    uint32_t dataLength;
    uint32_t srcLength;
    uint32_t locked;
    uint32_t flag;
    uint32_t fileParity;
    char filePath[128];
    uint32_t continued;
    uint32_t lastInFile;
    uint8_t reserved[120];
};

struct SEGMENT_DETAIL {
    uint32_t segIndex;
    uint32_t fileNo;
    uint32_t dataStartPos;
    uint32_t dataEndPos;
    uint32_t srcStartPos;
    uint32_t srcEndPos;
    uint32_t iframeStartPos;
    uint32_t iframeEndPos;
    char packageDir[64];
    char reserved[64];
};
static_assert(sizeof(SEGMENT_DETAIL) == 160, "SEGMENT_DETAIL");

struct DRAVO_LOCK_SEGMENT {
    uint64_t segmentID;
    int64_t startTime;
    int64_t stopTime;
    DRAVO_LOCK_SEGMENT* next;
    DRAVO_LOCK_SEGMENT* prev;
    uint32_t recType;
    uint32_t dataLength;
    uint32_t dataStart;
    uint32_t dataEnd;
    uint32_t iframeStart;
    uint32_t iframeEnd;
    uint32_t srcLength;
    uint32_t locked;
    uint32_t flag;
    uint32_t continuedInFile;
    char filePath[128];
    char reserved[128];
};

struct DRAVO_LOCK_INFO_DETAIL_LIST {
    DRAVO_LOCK_INFO_DETAIL_LIST* next;
    DRAVO_LOCK_SEGMENT* pLockSegment;
    char cameraId[64];
};
typedef DRAVO_LOCK_INFO_DETAIL_LIST* PDRAVO_LOCK_INFO_DETAIL_LIST;

// A downloaded picture or addition: buffer allocated with new[], freed by the caller with delete[]
// (on Windows: from the universal C runtime's heap, as a host's new[] and delete[] use it).
struct PIC_DATA {
    uint8_t* data;
    uint32_t len;
};

struct PIC_PIECE_INFO {
    DRAVO_STRING piece_index;  // Base64 of the package directory path
    uint32_t fileNo;
    uint32_t segCount;
};

// One smart-data item; the payload stays valid until the session loads its next file.
struct DRAVO_SMART_ITEM {
    const uint8_t* payload;
    uint32_t length;
    uint32_t type;
    int64_t time;
};

// camera id -> recorded ranges (start, end) in seconds
typedef DRAVO_MAP<DRAVO_STRING, DRAVO_LIST<std::pair<int64_t, int64_t>>> DRAVO_FILE_INDEX_MAP;

// ---- the manager interface ---------------------------------------------------------------
// 57 virtual slots, laid out for a host compiled with Microsoft's compiler: thiscall, the
// overloads at the slots listed, and one destructor slot (38) that behaves like a scalar
// deleting destructor: it destroys the object, frees it when bit 0 of flags is set, and
// returns the object's address. Callers destroy managers with DRAVO_DelDiskClass.
class DravoManager {
public:
    /* 0 */ virtual int DRAVO_THISCALL Initialize(const DRAVO_STORE_SERVICE_PARAM* pParam,
                                                  const DRAVO_CAMERA_DAY_QUOTE* sessionTypeCameraDayQuote,
                                                  int recordOverQuote, int onlyBackupService,
                                                  uint32_t backupRetentionDays) = 0;
    /* 1 */ virtual ZUL_BOOL DRAVO_THISCALL Release() = 0;
    /* 2 */ virtual DRAVO_HANDLE DRAVO_THISCALL OpenWriteSession(const char* cameraID, uint32_t sessionType,
                                                                 const uint8_t* pFileHeader, uint32_t headerLen,
                                                                 uint32_t dayQuote) = 0;
    /* 3 */ virtual int DRAVO_THISCALL WriteMediaData(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf,
                                                      uint32_t uBufLen, int iDataType, uint8_t uRecType) = 0;
    /* 4 */ virtual int DRAVO_THISCALL WriteMetaData(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf,
                                                     uint32_t uBufLen, uint32_t v1, uint32_t v2) = 0;
    /* 5 */ virtual ZUL_BOOL DRAVO_THISCALL FlushData(DRAVO_HANDLE hWriteSession) = 0;
#if defined(_MSC_VER)
    // That compiler places overloaded virtual functions in reverse order of declaration.
    /* 7 */ virtual ZUL_BOOL DRAVO_THISCALL CloseWriteSession(DRAVO_HANDLE hWriteSession) = 0;
    /* 6 */ virtual ZUL_BOOL DRAVO_THISCALL CloseWriteSession(DRAVO_HANDLE hWriteSession, int bAddtoOldSession) = 0;
#else
    /* 6 */ virtual ZUL_BOOL DRAVO_THISCALL CloseWriteSession(DRAVO_HANDLE hWriteSession, int bAddtoOldSession) = 0;
    /* 7 */ virtual ZUL_BOOL DRAVO_THISCALL CloseWriteSession(DRAVO_HANDLE hWriteSession) = 0;
#endif
    /* 8 */ virtual DRAVO_HANDLE DRAVO_THISCALL OpenWriteSessionEx(const char* cameraId, uint32_t sessionType,
                                                                   const uint8_t* pFileHeader,
                                                                   uint32_t headerLen) = 0;
    /* 9 */ virtual int DRAVO_THISCALL WriteMediaDataEx(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf,
                                                        uint32_t uBufLen, int iDataType, uint8_t uRecType,
                                                        uint32_t v1, uint32_t v2) = 0;
    /* 10 */ virtual int DRAVO_THISCALL WriteMetaDataEx(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf,
                                                        uint32_t uBufLen, uint32_t v1, uint32_t v2) = 0;
    /* 11 */ virtual ZUL_BOOL DRAVO_THISCALL FlushDataEx(DRAVO_HANDLE hWriteSession) = 0;
#if defined(_MSC_VER)
    /* 13 */ virtual ZUL_BOOL DRAVO_THISCALL CloseWriteSessionEx(DRAVO_HANDLE hWriteSession) = 0;
    /* 12 */ virtual ZUL_BOOL DRAVO_THISCALL CloseWriteSessionEx(DRAVO_HANDLE hWriteSession,
                                                                 int bAddtoOldSession) = 0;
#else
    /* 12 */ virtual ZUL_BOOL DRAVO_THISCALL CloseWriteSessionEx(DRAVO_HANDLE hWriteSession,
                                                                 int bAddtoOldSession) = 0;
    /* 13 */ virtual ZUL_BOOL DRAVO_THISCALL CloseWriteSessionEx(DRAVO_HANDLE hWriteSession) = 0;
#endif
    /* 14 */ virtual int DRAVO_THISCALL SwitchSegmentEx(DRAVO_HANDLE hWriteSession, int64_t tPreTime,
                                                        int64_t tCurTime) = 0;
    /* 15 */ virtual ZUL_BOOL DRAVO_THISCALL CheckVideoByDate(DRAVO_DATE date) = 0;
    /* 16 */ virtual DRAVO_HANDLE DRAVO_THISCALL OpenReadSession(const char* cameraID, uint32_t sessionType,
                                                                const uint8_t* piRecType, int iRecNum,
                                                                int64_t beginTime, int64_t endTime) = 0;
    /* 17 */ virtual int DRAVO_THISCALL GetSegmentList(DRAVO_HANDLE hReadSession, DRAVO_REC_SEGMENT** ppSegmentList,
                                                       int64_t* pStartTime, int64_t* pEndTime) = 0;
    /* 18 */ virtual ZUL_BOOL DRAVO_THISCALL GetSegmentInfo(DRAVO_HANDLE hReadSession, uint64_t segID,
                                                            SEGMENT_DETAIL* pSegInfo) = 0;
    /* 19 */ virtual int DRAVO_THISCALL ReadVideoData(DRAVO_HANDLE hReadSession, uint64_t segID, uint32_t dataType,
                                                      uint32_t offset, uint8_t* pDataBuf, uint32_t uBufLen) = 0;
    /* 20 */ virtual ZUL_BOOL DRAVO_THISCALL SeekVideoByTime(DRAVO_HANDLE hReadSession, int64_t tTime,
                                                             uint64_t* pSegID, uint32_t* pOffset) = 0;
    /* 21 */ virtual int DRAVO_THISCALL ReadIFrameData(DRAVO_HANDLE hReadSession, int readType, int64_t beginTime,
                                                       uint8_t* pBuf, uint32_t* pBufLen) = 0;
    /* 22 */ virtual int DRAVO_THISCALL ReadNextIFrameData(DRAVO_HANDLE hReadSession, uint8_t* pBuf,
                                                           uint32_t* pBufLen) = 0;
    /* 23 */ virtual ZUL_BOOL DRAVO_THISCALL CloseReadSession(DRAVO_HANDLE hReadSession) = 0;
    /* 24 */ virtual DRAVO_HANDLE DRAVO_THISCALL OpenReadMetaSession(void* param) = 0;
    /* 25 */ virtual int DRAVO_THISCALL GetMetaList(DRAVO_HANDLE hReadSession, void** ppExInfo) = 0;
    /* 26 */ virtual int DRAVO_THISCALL GetMetaSegmentInfo(uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4,
                                                           void* p) = 0;
    /* 27 */ virtual ZUL_BOOL DRAVO_THISCALL CloseReadMetaSession(DRAVO_HANDLE hReadSession) = 0;
    /* 28 */ virtual int DRAVO_THISCALL GetLoopRecordFileNum() = 0;
    /* 29 */ virtual void DRAVO_THISCALL GetStoreSpaceInfo(double* pFormattedMB, double* pUnusedMB) = 0;
    /* 30 */ virtual int64_t DRAVO_THISCALL GetVideoOverwriteTime() = 0;
    /* 31 */ virtual void DRAVO_THISCALL SetLoopRecordAlarm(int alarm) = 0;
    /* 32 */ virtual int DRAVO_THISCALL LockVideoData(const char* cameraID, uint32_t sessionType, int64_t beginTime,
                                                      int64_t endTime, PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList,
                                                      int* pErrorCode) = 0;
    /* 33 */ virtual int DRAVO_THISCALL UnlockVideoData(const char* cameraID, uint32_t sessionType,
                                                        int64_t beginTime, int64_t endTime,
                                                        PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList,
                                                        int* pErrorCode) = 0;
    /* 34 */ virtual int DRAVO_THISCALL GetLockSegmentList(uint32_t v1, uint32_t v2, uint32_t v3, int64_t beginTime,
                                                           int64_t endTime,
                                                           PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList,
                                                           int* pErrorCode) = 0;
    /* 35 */ virtual int DRAVO_THISCALL ReleaseLockSegmentList(PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList) = 0;
    /* 36 */ virtual int DRAVO_THISCALL GetAllFileIndexList(DRAVO_FILE_INDEX_MAP* pResult) = 0;
    /* 37 */ virtual int DRAVO_THISCALL GetLockedFileNum() = 0;
    /* 38 */ virtual void* DRAVO_THISCALL ScalarDeletingDestructor(unsigned int flags) = 0;
    /* 39 */ virtual int DRAVO_THISCALL WriteMediaData_T16(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf,
                                                           uint32_t uBufLen, int iDataType, uint16_t uRecType,
                                                           uint32_t uIntellType) = 0;
    /* 40 */ virtual int DRAVO_THISCALL WriteMediaDataEx_T16(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf,
                                                             uint32_t uBufLen, int iDataType, uint16_t uRecType,
                                                             uint32_t uIntellType, uint32_t v1, uint32_t v2) = 0;
    /* 41 */ virtual DRAVO_HANDLE DRAVO_THISCALL OpenReadSession_T16(const char* cameraID, uint32_t sessionType,
                                                                    const uint16_t* piRecType, int iRecNum,
                                                                    int64_t beginTime, int64_t endTime) = 0;
    /* 42 */ virtual int DRAVO_THISCALL DelCameraRecord(const char* cameraID, uint32_t sessionType,
                                                        int64_t beginTime, int64_t endTime) = 0;
    /* 43 */ virtual DRAVO_HANDLE DRAVO_THISCALL OpenWritePicSession(const char* cameraID,
                                                                    uint32_t sessionType) = 0;
    /* 44 */ virtual DRAVO_HANDLE DRAVO_THISCALL GetPicWriteSessionHandle(const char* cameraId,
                                                                         uint32_t sessionType) = 0;
    /* 45 */ virtual int DRAVO_THISCALL WritePicData(DRAVO_HANDLE hWriteSession, const uint8_t* picData,
                                                     uint32_t picLen, uint32_t picType, const uint8_t* additionData,
                                                     uint32_t additionLen, int64_t picTime,
                                                     DRAVO_STRING* retUrl) = 0;
    /* 46 */ virtual int DRAVO_THISCALL CloseWritePicSession(DRAVO_HANDLE hWriteSession) = 0;
    /* 47 */ virtual int DRAVO_THISCALL DownLoadPic(const char* url, PIC_DATA* pic, uint32_t* picType,
                                                    PIC_DATA* addition, int64_t* picTime) = 0;
    /* 48 */ virtual ZUL_BOOL DRAVO_THISCALL FlushPicData(DRAVO_HANDLE hWriteSession) = 0;
    /* 49 */ virtual DRAVO_HANDLE DRAVO_THISCALL OpenSearchPicSession(const char* cameraId, uint32_t sessionType,
                                                                     int64_t beginTime, int64_t endTime) = 0;
    /* 50 */ virtual int DRAVO_THISCALL GetSearchPicResultList(DRAVO_HANDLE hSearchPic,
                                                               DRAVO_LIST<DRAVO_STRING>* pUrlList) = 0;
    /* 51 */ virtual int DRAVO_THISCALL GetSearchPicFilePieceList(DRAVO_HANDLE hSearchPic,
                                                                  DRAVO_LIST<PIC_PIECE_INFO>* pPieceList) = 0;
    /* 52 */ virtual int DRAVO_THISCALL GetOnePicFilePieceUrlList(DRAVO_HANDLE hSearchPic,
                                                                  const PIC_PIECE_INFO* piece,
                                                                  DRAVO_LIST<DRAVO_STRING>* pUrlList) = 0;
    /* 53 */ virtual ZUL_BOOL DRAVO_THISCALL CloseSearchPicSession(DRAVO_HANDLE hSearchPic) = 0;
    /* 54 */ virtual DRAVO_HANDLE DRAVO_THISCALL OpenReadSmartSession(const char* cameraId, int64_t beginTime,
                                                                     int64_t endTime, uint32_t intellType) = 0;
    /* 55 */ virtual int DRAVO_THISCALL ReadNextSmartData(DRAVO_HANDLE hReadSession, DRAVO_SMART_ITEM* pItem) = 0;
    /* 56 */ virtual ZUL_BOOL DRAVO_THISCALL CloseReadSmartSession(DRAVO_HANDLE hReadSession) = 0;

protected:
    DravoManager() = default;
    // Not virtual: destruction goes through slot 38, which is the table's only destructor.
    ~DravoManager() = default;
    DravoManager(const DravoManager&) = delete;
    DravoManager& operator=(const DravoManager&) = delete;
};

constexpr int DRAVO_MANAGER_SLOTS = 57;
constexpr int DRAVO_MANAGER_DESTRUCTOR_SLOT = 38;

// ---- exports ------------------------------------------------------------------------------
extern "C" {
DRAVO_API ZUL_BOOL DRAVO_CALL DRAVO_NewDiskClass(DravoManager** pClass);
DRAVO_API ZUL_BOOL DRAVO_CALL DRAVO_DelDiskClass(DravoManager** pClass);

// Formatting on a mounted volume, expansion, cancel and progress.
DRAVO_API int DRAVO_CALL DRAVO_FormatDiskByNTFS(const char* disk_flag, int reserveSpace, const char* mnt_flag);
DRAVO_API int DRAVO_CALL DRAVO_ReallocateNtfsSpace(const char* disk_flag, int reserveSpace);
DRAVO_API int DRAVO_CALL DRAVO_CancelFormatDisk(const char* disk_flag);
DRAVO_API int DRAVO_CALL DRAVO_GetFormatProgress(const char* disk_flag);
DRAVO_API int DRAVO_CALL DRAVO_GetFormatedError(const char* disk_flag);

// Checking and space queries.
DRAVO_API int DRAVO_CALL DRAVO_CheckDisk(const char* mnt_flag);
DRAVO_API int DRAVO_CALL DRAVO_CheckFilesystem(const char* mnt_flag, const char* fs_name);
DRAVO_API uint64_t DRAVO_CALL DRAVO_GetFormatedSpace(const char* mnt_flag);
DRAVO_API double DRAVO_CALL DRAVO_GetFormatSpaceEx(const char* mnt_flag);
DRAVO_API uint64_t DRAVO_CDECL CalculateFormatedSpace(const char* mnt_flag);
DRAVO_API int DRAVO_CALL DRAVO_FormatDiskByEXT2(const char* disk_flag, int value, const char* mnt_flag);
DRAVO_API int DRAVO_CALL DRAVO_FixFormatedDiskByEXT2(const char* disk_flag, const char* mnt_flag);

// Raw exFAT formatting, conversion of the older layout, repair.
DRAVO_API int DRAVO_CALL DRAVO_FormatDiskByFAT64(const char* disk_flag, int reserveSpace, const char* mnt_flag);
DRAVO_API int DRAVO_CALL DRAVO_Convert42IndexAndDir(const char* disk_flag);
DRAVO_API int DRAVO_CALL DRAVO_FixFormatedDiskByNTFS(const char* disk_flag, const char* mnt_flag);
DRAVO_API int DRAVO_CALL DRAVO_FixFormatedDiskByFAT64(const char* disk_flag, const char* mnt_flag);
DRAVO_API int DRAVO_CALL DRAVO_CancelFixDisk(const char* disk_flag);
DRAVO_API int DRAVO_CALL DRAVO_GetFixProgress(const char* disk_flag);

// Picture export: (file_path, progress, user_data) -> 0 stops the export.
typedef int(DRAVO_CALL* DRAVO_EXPORT_PROCESS_CB)(const char* file_path, int progress, void* user_data);
DRAVO_API int DRAVO_CALL DRAVO_ExportPicFromFile(const char* file_path, const char* save_dir, int is_fast,
                                                 int* total_num, DRAVO_EXPORT_PROCESS_CB processCB, void* user_data,
                                                 int bDravoHeader);

// Linux only: sets the drive map ("D=/srv/d;E=/mnt/e,raw=/dev/sdb1") that disk texts such as
// "D:" resolve through; the environment variable DRAVO_DRIVES gives the initial map.
// Returns 1 when the text was accepted.
DRAVO_API int DRAVO_CALL DRAVO_SetDriveMap(const char* spec);
}
