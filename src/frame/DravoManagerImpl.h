// The manager: owns every component, guards each operation and hands it to its component.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/DravoRuntimeHelper.h"
#include "dravo/dravo.h"
#include "frame/OperationGate.h"
#include "picture/PicBuffer.h"
#include "read/ReadManagement.h"
#include "record/WriteManagement.h"
#include "retention/DelCameraRecordManager.h"
#include "retention/VideoLockManager.h"

class CDravoManagerImpl final : public DravoManager {
public:
    CDravoManagerImpl();
    ~CDravoManagerImpl();

    int DRAVO_THISCALL Initialize(const DRAVO_STORE_SERVICE_PARAM* pParam,
                                  const DRAVO_CAMERA_DAY_QUOTE* sessionTypeCameraDayQuote, int recordOverQuote,
                                  int onlyBackupService, uint32_t backupRetentionDays) override;
    ZUL_BOOL DRAVO_THISCALL Release() override;
    DRAVO_HANDLE DRAVO_THISCALL OpenWriteSession(const char* cameraID, uint32_t sessionType,
                                                 const uint8_t* pFileHeader, uint32_t headerLen,
                                                 uint32_t dayQuote) override;
    int DRAVO_THISCALL WriteMediaData(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf, uint32_t uBufLen,
                                      int iDataType, uint8_t uRecType) override;
    int DRAVO_THISCALL WriteMetaData(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf, uint32_t uBufLen,
                                     uint32_t v1, uint32_t v2) override;
    ZUL_BOOL DRAVO_THISCALL FlushData(DRAVO_HANDLE hWriteSession) override;
    ZUL_BOOL DRAVO_THISCALL CloseWriteSession(DRAVO_HANDLE hWriteSession, int bAddtoOldSession) override;
    ZUL_BOOL DRAVO_THISCALL CloseWriteSession(DRAVO_HANDLE hWriteSession) override;
    DRAVO_HANDLE DRAVO_THISCALL OpenWriteSessionEx(const char* cameraId, uint32_t sessionType,
                                                   const uint8_t* pFileHeader, uint32_t headerLen) override;
    int DRAVO_THISCALL WriteMediaDataEx(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf, uint32_t uBufLen,
                                        int iDataType, uint8_t uRecType, uint32_t v1, uint32_t v2) override;
    int DRAVO_THISCALL WriteMetaDataEx(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf, uint32_t uBufLen,
                                       uint32_t v1, uint32_t v2) override;
    ZUL_BOOL DRAVO_THISCALL FlushDataEx(DRAVO_HANDLE hWriteSession) override;
    ZUL_BOOL DRAVO_THISCALL CloseWriteSessionEx(DRAVO_HANDLE hWriteSession, int bAddtoOldSession) override;
    ZUL_BOOL DRAVO_THISCALL CloseWriteSessionEx(DRAVO_HANDLE hWriteSession) override;
    int DRAVO_THISCALL SwitchSegmentEx(DRAVO_HANDLE hWriteSession, int64_t tPreTime, int64_t tCurTime) override;
    ZUL_BOOL DRAVO_THISCALL CheckVideoByDate(DRAVO_DATE date) override;
    DRAVO_HANDLE DRAVO_THISCALL OpenReadSession(const char* cameraID, uint32_t sessionType, const uint8_t* piRecType,
                                                int iRecNum, int64_t beginTime, int64_t endTime) override;
    int DRAVO_THISCALL GetSegmentList(DRAVO_HANDLE hReadSession, DRAVO_REC_SEGMENT** ppSegmentList,
                                      int64_t* pStartTime, int64_t* pEndTime) override;
    ZUL_BOOL DRAVO_THISCALL GetSegmentInfo(DRAVO_HANDLE hReadSession, uint64_t segID,
                                           SEGMENT_DETAIL* pSegInfo) override;
    int DRAVO_THISCALL ReadVideoData(DRAVO_HANDLE hReadSession, uint64_t segID, uint32_t dataType, uint32_t offset,
                                     uint8_t* pDataBuf, uint32_t uBufLen) override;
    ZUL_BOOL DRAVO_THISCALL SeekVideoByTime(DRAVO_HANDLE hReadSession, int64_t tTime, uint64_t* pSegID,
                                            uint32_t* pOffset) override;
    int DRAVO_THISCALL ReadIFrameData(DRAVO_HANDLE hReadSession, int readType, int64_t beginTime, uint8_t* pBuf,
                                      uint32_t* pBufLen) override;
    int DRAVO_THISCALL ReadNextIFrameData(DRAVO_HANDLE hReadSession, uint8_t* pBuf, uint32_t* pBufLen) override;
    ZUL_BOOL DRAVO_THISCALL CloseReadSession(DRAVO_HANDLE hReadSession) override;
    DRAVO_HANDLE DRAVO_THISCALL OpenReadMetaSession(void* param) override;
    int DRAVO_THISCALL GetMetaList(DRAVO_HANDLE hReadSession, void** ppExInfo) override;
    int DRAVO_THISCALL GetMetaSegmentInfo(uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4, void* p) override;
    ZUL_BOOL DRAVO_THISCALL CloseReadMetaSession(DRAVO_HANDLE hReadSession) override;
    int DRAVO_THISCALL GetLoopRecordFileNum() override;
    void DRAVO_THISCALL GetStoreSpaceInfo(double* pFormattedMB, double* pUnusedMB) override;
    int64_t DRAVO_THISCALL GetVideoOverwriteTime() override;
    void DRAVO_THISCALL SetLoopRecordAlarm(int alarm) override;
    int DRAVO_THISCALL LockVideoData(const char* cameraID, uint32_t sessionType, int64_t beginTime, int64_t endTime,
                                     PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList, int* pErrorCode) override;
    int DRAVO_THISCALL UnlockVideoData(const char* cameraID, uint32_t sessionType, int64_t beginTime,
                                       int64_t endTime, PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList,
                                       int* pErrorCode) override;
    int DRAVO_THISCALL GetLockSegmentList(uint32_t v1, uint32_t v2, uint32_t v3, int64_t beginTime, int64_t endTime,
                                          PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList, int* pErrorCode) override;
    int DRAVO_THISCALL ReleaseLockSegmentList(PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList) override;
    int DRAVO_THISCALL GetAllFileIndexList(DRAVO_FILE_INDEX_MAP* pResult) override;
    int DRAVO_THISCALL GetLockedFileNum() override;
    void* DRAVO_THISCALL ScalarDeletingDestructor(unsigned int flags) override;
    int DRAVO_THISCALL WriteMediaData_T16(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf, uint32_t uBufLen,
                                          int iDataType, uint16_t uRecType, uint32_t uIntellType) override;
    int DRAVO_THISCALL WriteMediaDataEx_T16(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf, uint32_t uBufLen,
                                            int iDataType, uint16_t uRecType, uint32_t uIntellType, uint32_t v1,
                                            uint32_t v2) override;
    DRAVO_HANDLE DRAVO_THISCALL OpenReadSession_T16(const char* cameraID, uint32_t sessionType,
                                                    const uint16_t* piRecType, int iRecNum, int64_t beginTime,
                                                    int64_t endTime) override;
    int DRAVO_THISCALL DelCameraRecord(const char* cameraID, uint32_t sessionType, int64_t beginTime,
                                       int64_t endTime) override;
    DRAVO_HANDLE DRAVO_THISCALL OpenWritePicSession(const char* cameraID, uint32_t sessionType) override;
    DRAVO_HANDLE DRAVO_THISCALL GetPicWriteSessionHandle(const char* cameraId, uint32_t sessionType) override;
    int DRAVO_THISCALL WritePicData(DRAVO_HANDLE hWriteSession, const uint8_t* picData, uint32_t picLen,
                                    uint32_t picType, const uint8_t* additionData, uint32_t additionLen,
                                    int64_t picTime, DRAVO_STRING* retUrl) override;
    int DRAVO_THISCALL CloseWritePicSession(DRAVO_HANDLE hWriteSession) override;
    int DRAVO_THISCALL DownLoadPic(const char* url, PIC_DATA* pic, uint32_t* picType, PIC_DATA* addition,
                                   int64_t* picTime) override;
    ZUL_BOOL DRAVO_THISCALL FlushPicData(DRAVO_HANDLE hWriteSession) override;
    DRAVO_HANDLE DRAVO_THISCALL OpenSearchPicSession(const char* cameraId, uint32_t sessionType, int64_t beginTime,
                                                     int64_t endTime) override;
    int DRAVO_THISCALL GetSearchPicResultList(DRAVO_HANDLE hSearchPic, DRAVO_LIST<DRAVO_STRING>* pUrlList) override;
    int DRAVO_THISCALL GetSearchPicFilePieceList(DRAVO_HANDLE hSearchPic,
                                                 DRAVO_LIST<PIC_PIECE_INFO>* pPieceList) override;
    int DRAVO_THISCALL GetOnePicFilePieceUrlList(DRAVO_HANDLE hSearchPic, const PIC_PIECE_INFO* piece,
                                                 DRAVO_LIST<DRAVO_STRING>* pUrlList) override;
    ZUL_BOOL DRAVO_THISCALL CloseSearchPicSession(DRAVO_HANDLE hSearchPic) override;
    DRAVO_HANDLE DRAVO_THISCALL OpenReadSmartSession(const char* cameraId, int64_t beginTime, int64_t endTime,
                                                     uint32_t intellType) override;
    int DRAVO_THISCALL ReadNextSmartData(DRAVO_HANDLE hReadSession, DRAVO_SMART_ITEM* pItem) override;
    ZUL_BOOL DRAVO_THISCALL CloseReadSmartSession(DRAVO_HANDLE hReadSession) override;

    bool IsInited() const { return m_bIsInited.load(std::memory_order_acquire) != 0; }

private:
    // Serialises Initialize and Release; held only inside them.
    std::mutex m_lock;
    // Read without the manager lock by every guard, hence atomic.
    std::atomic<int> m_bIsInited{0};
    // Passed by every operation; open only while the components are whole (see OperationGate.h).
    COperationGate m_oOpGate;
    CDravoRuntimeHelper m_oRuntimeHelper;
    CWriteManagement m_oWriteMgr;
    CReadManagement m_oReadMgr;
    CVideoLockManager m_oVideoLockMgr;
    CDelCameraRecordManager m_oDelCameraRecordMgr;
    CPicBuffer m_oPicBuffer;
    // Disks registered as in use by the last successful Initialize.
    std::vector<std::string> m_vRegisteredDisks;

    void UnloadCatalogue();

public:
    // The catalogue, for white-box tests and the components wired by Initialize.
    CDravoRuntimeHelper& RuntimeHelper() { return m_oRuntimeHelper; }
    CWriteManagement& WriteMgr() { return m_oWriteMgr; }
    CVideoLockManager& VideoLockMgr() { return m_oVideoLockMgr; }
    CDelCameraRecordManager& DelCameraRecordMgr() { return m_oDelCameraRecordMgr; }
    uint64_t PicBufferCapacity() { return m_oPicBuffer.Capacity(); }
    CPicBuffer& PicBuffer() { return m_oPicBuffer; }
};

// Camera-id checks of the manager: a null id or one longer than maxLen bytes is refused.
bool camera_id_ok(const char* cameraId, size_t maxLen);
