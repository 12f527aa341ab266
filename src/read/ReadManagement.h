// Read management: the registry of read, smart and picture-search sessions of one manager. It
// creates the sessions, keeps the limit on concurrent reading tasks, turns sessions into
// handles, checks every handle it is given and forwards the call.
//
// The lists hold shared references: a call looks its session up under the list's mutex, keeps
// a reference for as long as it runs, and a close only drops the list's reference, so a close
// on another thread never frees a session under a running call. Lock order: the four list
// mutexes video, meta, smart, picture search; each is held only for lookup, count, append and
// removal, never across a session's own operation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "dravo/dravo.h"
#include "platform/zul.h"

class CDravoRuntimeHelper;
class CMediaReadSessionEx;
class CMetaReadSession;
class SmartReadSession;
class CPicSearchSession;
struct PIC_PIECE_ITEM;

class CReadManagement {
public:
    CReadManagement();
    ~CReadManagement();
    CReadManagement(const CReadManagement&) = delete;
    CReadManagement& operator=(const CReadManagement&) = delete;

    bool Init(CDravoRuntimeHelper* pRuntimeHelper);
    void Release();

    // ---- video -----------------------------------------------------------------------------
    DRAVO_HANDLE OpenReadSession(const char* cameraId, const std::set<uint16_t>& recTypes, int64_t beginTime,
                                 int64_t endTime);
    int GetSegmentList(DRAVO_HANDLE hReadSession, DRAVO_REC_SEGMENT** ppSegmentList, int64_t* pBeginTime,
                       int64_t* pEndTime);
    ZUL_BOOL GetSegmentInfo(DRAVO_HANDLE hReadSession, uint64_t segId, SEGMENT_DETAIL* pDetail);
    int ReadVideoData(DRAVO_HANDLE hReadSession, uint64_t segId, uint32_t dataType, uint32_t offset, uint8_t* pBuf,
                      uint32_t bufLen);
    ZUL_BOOL SeekVideoByTime(DRAVO_HANDLE hReadSession, int64_t t, uint64_t* pSegId, uint32_t* pOffset);
    int ReadIFrameData(DRAVO_HANDLE hReadSession, int readType, int64_t t, uint8_t* pBuf, uint32_t* pBufLen);
    int ReadNextIFrameData(DRAVO_HANDLE hReadSession, uint8_t* pBuf, uint32_t* pBufLen);
    ZUL_BOOL CloseReadSession(DRAVO_HANDLE hReadSession);

    // ---- meta (never opened) ---------------------------------------------------------------
    ZUL_BOOL CloseReadMetaSession(DRAVO_HANDLE hReadSession);

    // ---- smart -----------------------------------------------------------------------------
    DRAVO_HANDLE OpenReadSmartSession(const char* cameraId, int64_t beginTime, int64_t endTime, uint32_t intellType);
    int ReadNextSmartData(DRAVO_HANDLE hReadSession, DRAVO_SMART_ITEM* pItem);
    ZUL_BOOL CloseReadSmartSession(DRAVO_HANDLE hReadSession);

    // ---- picture search --------------------------------------------------------------------
    DRAVO_HANDLE OpenSearchPicSession(const char* key, int64_t beginTime, int64_t endTime);
    int GetSearchPicResultList(DRAVO_HANDLE hSearchPic, std::list<std::string>* pUrlList);
    int GetSearchPicFilePieceList(DRAVO_HANDLE hSearchPic, std::list<PIC_PIECE_ITEM>* pPieceList);
    int GetOnePicFilePieceUrlList(DRAVO_HANDLE hSearchPic, const PIC_PIECE_ITEM* piece,
                                  std::list<std::string>* pUrlList);
    ZUL_BOOL CloseSearchPicSession(DRAVO_HANDLE hSearchPic);

    // ---- catalogue query -------------------------------------------------------------------
    ZUL_BOOL CheckVideoByDate(int year, int month, int day);

    // Open sessions of all four kinds together.
    int CurrentTaskCount();

private:
    // Takes a slot for an open under the limit: false when read management is released or the
    // open sessions and the opens in progress already reach the limit. A taken slot is given
    // back by EndOpen; Release waits for every taken slot.
    bool BeginOpen(int* current, int* limit);
    void EndOpen();
    std::shared_ptr<CMediaReadSessionEx> FindMediaSession(DRAVO_HANDLE h);
    std::shared_ptr<SmartReadSession> FindSmartSession(DRAVO_HANDLE h);
    std::shared_ptr<CPicSearchSession> FindPicSearchSession(DRAVO_HANDLE h);

    std::atomic<uint32_t> m_bIsInit{0};
    CDravoRuntimeHelper* m_pRuntimeHelper = nullptr;

    ZUL_Mutex m_oMediaLock;
    std::list<std::shared_ptr<CMediaReadSessionEx>> m_lsMediaReadSessions;
    ZUL_Mutex m_oMetaLock;
    std::list<std::shared_ptr<CMetaReadSession>> m_lsMetaReadSessions;
    ZUL_Mutex m_oSmartLock;
    std::list<std::shared_ptr<SmartReadSession>> m_lsSmartReadSessions;
    // Picture search sessions are added by the picture search operations.
    ZUL_Mutex m_oPicSearchLock;
    std::list<std::shared_ptr<CPicSearchSession>> m_lsPicSearchSessions;
    // Opens that passed the limit and have not yet been appended (under all four mutexes).
    int m_nOpening = 0;
    // Release waits here until the opens in progress are over. Lock order: this lock, then
    // the list mutexes.
    std::mutex m_oOpenWaitLock;
    std::condition_variable m_cvOpensDone;
};
