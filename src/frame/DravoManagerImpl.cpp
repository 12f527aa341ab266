#include "frame/DravoManagerImpl.h"

#include <cstring>
#include <new>
#include <set>

#include "frame/manager_guard.h"
#include "platform/zullog.h"

typedef unsigned long long ull;
typedef long long ll;


// The operation is guarded and checked but its component does not carry it yet.
#define NOT_AVAILABLE(name) LOG_ERROR("<%s [%d] %s>," name " not available yet, this=%p", (void*)this)

// Writer backlog at which video reads are refused so that recording keeps the disk.
static const int WRITE_BUSY_TASKS = 1600;

bool camera_id_ok(const char* cameraId, size_t maxLen) {
    if (cameraId == nullptr) return false;
    return strnlen(cameraId, maxLen + 1) <= maxLen;
}

static void log_camera_id_refused(const char* op, const char* cameraId, uint32_t sessionType) {
    LOG_ERROR("<%s [%d] %s>,%s Fail, CameraId=%s, sessionType=%u, please check is null or len >= 60, should < 60", op,
              cameraId ? cameraId : "(null)", sessionType);
}

CDravoManagerImpl::CDravoManagerImpl() : m_oRuntimeHelper(this) { LOG_DEBUG("<%s [%d] %s>,CDravoManagerImpl this=%p", (void*)this); }

CDravoManagerImpl::~CDravoManagerImpl() { LOG_NOTICE("<%s [%d] %s>,~CDravoManagerImpl this=%p", (void*)this); }

void* CDravoManagerImpl::ScalarDeletingDestructor(unsigned int flags) {
    // Behaves like the compiler-generated scalar deleting destructor of the host's compiler:
    // destroy, free when bit 0 is set, return the address.
    this->~CDravoManagerImpl();
    if (flags & 1) ::operator delete(static_cast<void*>(this));
    return this;
}

// ---- slots 0, 1: see Initialize.cpp ------------------------------------------------------

// ---- recording -------------------------------------------------------------------------
DRAVO_HANDLE CDravoManagerImpl::OpenWriteSession(const char* cameraID, uint32_t sessionType,
                                                 const uint8_t* pFileHeader, uint32_t headerLen, uint32_t dayQuote) {
    NOT_INIT_GUARD(0,
                   "OpenWriteSession Fail, this=%p CameraId=%s, sessionType=%u, pFileHeader=%p, headerLen=%u, "
                   "dayQuote=%u",
                   (void*)this, cameraID ? cameraID : "(null)", sessionType, (const void*)pFileHeader, headerLen,
                   dayQuote);
    if (!camera_id_ok(cameraID, 64)) {
        log_camera_id_refused("OpenWriteSession", cameraID, sessionType);
        return 0;
    }
    LOG_DEBUG("<%s [%d] %s>,OpenWriteSession this=%p CameraId=%s, sessionType=%u", (void*)this, cameraID, sessionType);
    return m_oWriteMgr.OpenWriteSession(cameraID, pFileHeader, headerLen, dayQuote);
}

int CDravoManagerImpl::WriteMediaData(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf, uint32_t uBufLen,
                                      int iDataType, uint8_t uRecType) {
    NOT_INIT_GUARD(-1, "WriteMediaData Fail, this=%p hWriteSession=%llu, pBuf=%p, uBufLen=%u, iDataType=%d, uRecType=%u",
                   (void*)this, (ull)hWriteSession, (const void*)pBuf, uBufLen, iDataType, (unsigned)uRecType);
    return m_oWriteMgr.WriteMediaData(hWriteSession, pBuf, uBufLen, iDataType, uRecType, nullptr, nullptr, 0);
}

int CDravoManagerImpl::WriteMetaData(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf, uint32_t uBufLen, uint32_t v1,
                                     uint32_t v2) {
    NOT_INIT_GUARD(-1, "WriteMetaData Fail, this=%p hWriteSession=%llu, pBuf=%p, uBufLen=%u, v1=%u, v2=%u",
                   (void*)this, (ull)hWriteSession, (const void*)pBuf, uBufLen, v1, v2);
    LOG_ERROR("<%s [%d] %s>,Not Suport yet");
    return 0;
}

ZUL_BOOL CDravoManagerImpl::FlushData(DRAVO_HANDLE hWriteSession) {
    NOT_INIT_GUARD(0, "FlushData Fail, this=%p hWriteSession=%llu", (void*)this, (ull)hWriteSession);
    return m_oWriteMgr.FlushData(hWriteSession);
}

ZUL_BOOL CDravoManagerImpl::CloseWriteSession(DRAVO_HANDLE hWriteSession, int bAddtoOldSession) {
    NOT_INIT_GUARD(0, "CloseWriteSession Fail, this=%p hWriteSession=%llu, bAddtoOldSession=%d", (void*)this,
                   (ull)hWriteSession, bAddtoOldSession);
    return m_oWriteMgr.CloseWriteSession(hWriteSession, bAddtoOldSession);
}

ZUL_BOOL CDravoManagerImpl::CloseWriteSession(DRAVO_HANDLE hWriteSession) {
    NOT_INIT_GUARD(0, "CloseWriteSession Fail, this=%p hWriteSession=%llu", (void*)this, (ull)hWriteSession);
    return CloseWriteSession(hWriteSession, 1);
}

DRAVO_HANDLE CDravoManagerImpl::OpenWriteSessionEx(const char* cameraId, uint32_t sessionType,
                                                   const uint8_t* pFileHeader, uint32_t headerLen) {
    NOT_INIT_GUARD(0, "OpenWriteSessionEx Fail, this=%p CameraId=%s, sessionType=%u, pFileHeader=%p, headerLen=%u",
                   (void*)this, cameraId ? cameraId : "(null)", sessionType, (const void*)pFileHeader, headerLen);
    if (!camera_id_ok(cameraId, 60)) {
        log_camera_id_refused("OpenWriteSessionEx", cameraId, sessionType);
        return 0;
    }
    LOG_DEBUG("<%s [%d] %s>,OpenWriteSessionEx this=%p CameraId=%s, sessionType=%u", (void*)this, cameraId,
              sessionType);
    return m_oWriteMgr.OpenWriteSessionEx(cameraId, pFileHeader, headerLen);
}

int CDravoManagerImpl::WriteMediaDataEx(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf, uint32_t uBufLen,
                                        int iDataType, uint8_t uRecType, uint32_t v1, uint32_t v2) {
    NOT_INIT_GUARD(-1,
                   "WriteMediaDataEx Fail, this=%p hWriteSession=%llu, pBuf=%p, uBufLen=%u, iDataType=%d, "
                   "uRecType=%u, v1=%u, v2=%u",
                   (void*)this, (ull)hWriteSession, (const void*)pBuf, uBufLen, iDataType, (unsigned)uRecType, v1, v2);
    // The two 32-bit values are the low and the high half of the frame's time.
    const int64_t tFrame = int64_t((uint64_t(v2) << 32) | v1);
    return m_oWriteMgr.WriteMediaDataEx(hWriteSession, pBuf, uBufLen, iDataType, uRecType, tFrame, 0);
}

int CDravoManagerImpl::WriteMetaDataEx(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf, uint32_t uBufLen,
                                       uint32_t v1, uint32_t v2) {
    NOT_INIT_GUARD(-1, "WriteMetaDataEx Fail, this=%p hWriteSession=%llu, pBuf=%p, uBufLen=%u, v1=%u, v2=%u",
                   (void*)this, (ull)hWriteSession, (const void*)pBuf, uBufLen, v1, v2);
    LOG_ERROR("<%s [%d] %s>,Not Suport yet");
    return 0;
}

ZUL_BOOL CDravoManagerImpl::FlushDataEx(DRAVO_HANDLE hWriteSession) {
    NOT_INIT_GUARD(0, "FlushDataEx Fail, this=%p hWriteSession=%llu", (void*)this, (ull)hWriteSession);
    return m_oWriteMgr.FlushDataEx(hWriteSession);
}

ZUL_BOOL CDravoManagerImpl::CloseWriteSessionEx(DRAVO_HANDLE hWriteSession, int bAddtoOldSession) {
    NOT_INIT_GUARD(0, "CloseWriteSessionEx Fail, this=%p hWriteSession=%llu, bAddtoOldSession=%d", (void*)this,
                   (ull)hWriteSession, bAddtoOldSession);
    return m_oWriteMgr.CloseWriteSessionEx(hWriteSession, bAddtoOldSession);
}

ZUL_BOOL CDravoManagerImpl::CloseWriteSessionEx(DRAVO_HANDLE hWriteSession) {
    NOT_INIT_GUARD(0, "CloseWriteSessionEx Fail, this=%p hWriteSession=%llu", (void*)this, (ull)hWriteSession);
    return CloseWriteSessionEx(hWriteSession, 1);
}

int CDravoManagerImpl::SwitchSegmentEx(DRAVO_HANDLE hWriteSession, int64_t tPreTime, int64_t tCurTime) {
    NOT_INIT_GUARD(0, "SwitchSegmentEx Fail, this=%p hWriteSession=%llu, tPreTime=%lld, tCurTime=%lld", (void*)this,
                   (ull)hWriteSession, (ll)tPreTime, (ll)tCurTime);
    return m_oWriteMgr.SwitchSegmentEx(hWriteSession, tPreTime, tCurTime);
}

int CDravoManagerImpl::WriteMediaData_T16(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf, uint32_t uBufLen,
                                          int iDataType, uint16_t uRecType, uint32_t uIntellType) {
    NOT_INIT_GUARD(-1,
                   "WriteMediaData_T16 Fail, this=%p hWriteSession=%llu, pBuf=%p, uBufLen=%u, iDataType=%d, "
                   "uRecType=%u, uIntellType=%u",
                   (void*)this, (ull)hWriteSession, (const void*)pBuf, uBufLen, iDataType, (unsigned)uRecType,
                   uIntellType);
    return m_oWriteMgr.WriteMediaData(hWriteSession, pBuf, uBufLen, iDataType, uRecType, nullptr, nullptr, uIntellType);
}

int CDravoManagerImpl::WriteMediaDataEx_T16(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf, uint32_t uBufLen,
                                            int iDataType, uint16_t uRecType, uint32_t uIntellType, uint32_t v1,
                                            uint32_t v2) {
    NOT_INIT_GUARD(-1,
                   "WriteMediaDataEx_T16 Fail, this=%p hWriteSession=%llu, pBuf=%p, uBufLen=%u, iDataType=%d, "
                   "uRecType=%u, uIntellType=%u, v1=%u, v2=%u",
                   (void*)this, (ull)hWriteSession, (const void*)pBuf, uBufLen, iDataType, (unsigned)uRecType,
                   uIntellType, v1, v2);
    const int64_t tFrame = int64_t((uint64_t(v2) << 32) | v1);
    return m_oWriteMgr.WriteMediaDataEx(hWriteSession, pBuf, uBufLen, iDataType, uRecType, tFrame, uIntellType);
}

// ---- playback --------------------------------------------------------------------------
DRAVO_HANDLE CDravoManagerImpl::OpenReadSession(const char* cameraID, uint32_t sessionType, const uint8_t* piRecType,
                                                int iRecNum, int64_t beginTime, int64_t endTime) {
    NOT_INIT_GUARD(0,
                   "OpenReadSession Fail, this=%p cameraID=%s, sessionType=%u, piRecType=%p, iRecNum=%d, "
                   "beginTime=%lld, endTime=%lld",
                   (void*)this, cameraID ? cameraID : "(null)", sessionType, (const void*)piRecType, iRecNum,
                   (ll)beginTime, (ll)endTime);
    if (!camera_id_ok(cameraID, 64)) {
        log_camera_id_refused("OpenReadSession", cameraID, sessionType);
        return 0;
    }
    if (piRecType == nullptr || iRecNum <= 0) {
        LOG_ERROR("<%s [%d] %s>,OpenReadSession Fail, this=%p cameraID=%s, piRecType=%p, iRecNum=%d, no record type",
                  (void*)this, cameraID, (const void*)piRecType, iRecNum);
        return 0;
    }
    std::set<uint16_t> recTypes;
    for (int i = 0; i < iRecNum; ++i) recTypes.insert(piRecType[i]);
    return m_oReadMgr.OpenReadSession(cameraID, recTypes, beginTime, endTime);
}

DRAVO_HANDLE CDravoManagerImpl::OpenReadSession_T16(const char* cameraID, uint32_t sessionType,
                                                    const uint16_t* piRecType, int iRecNum, int64_t beginTime,
                                                    int64_t endTime) {
    NOT_INIT_GUARD(0,
                   "OpenReadSession_T16 Fail, this=%p cameraID=%s, sessionType=%u, piRecType=%p, iRecNum=%d, "
                   "beginTime=%lld, endTime=%lld",
                   (void*)this, cameraID ? cameraID : "(null)", sessionType, (const void*)piRecType, iRecNum,
                   (ll)beginTime, (ll)endTime);
    if (!camera_id_ok(cameraID, 64)) {
        log_camera_id_refused("OpenReadSession_T16", cameraID, sessionType);
        return 0;
    }
    if (piRecType == nullptr || iRecNum <= 0) {
        LOG_ERROR("<%s [%d] %s>,OpenReadSession_T16 Fail, this=%p cameraID=%s, piRecType=%p, iRecNum=%d, no record type",
                  (void*)this, cameraID, (const void*)piRecType, iRecNum);
        return 0;
    }
    std::set<uint16_t> recTypes(piRecType, piRecType + iRecNum);
    return m_oReadMgr.OpenReadSession(cameraID, recTypes, beginTime, endTime);
}

int CDravoManagerImpl::GetSegmentList(DRAVO_HANDLE hReadSession, DRAVO_REC_SEGMENT** ppSegmentList,
                                      int64_t* pStartTime, int64_t* pEndTime) {
    NOT_INIT_GUARD(0, "GetSegmentList Fail, this=%p hReadSession=%llu, ppSegmentList=%p, pStartTime=%p, pEndTime=%p",
                   (void*)this, (ull)hReadSession, (void*)ppSegmentList, (void*)pStartTime, (void*)pEndTime);
    if (!ppSegmentList || !pStartTime || !pEndTime) {
        LOG_ERROR("<%s [%d] %s>,GetSegmentList Fail, this=%p hReadSession=%llu, null output pointer", (void*)this,
                  (ull)hReadSession);
        return 0;
    }
    return m_oReadMgr.GetSegmentList(hReadSession, ppSegmentList, pStartTime, pEndTime);
}

ZUL_BOOL CDravoManagerImpl::GetSegmentInfo(DRAVO_HANDLE hReadSession, uint64_t segID, SEGMENT_DETAIL* pSegInfo) {
    // No initialization check of its own: read management answers for unknown handles itself,
    // and a manager that is not initialized knows none.
    COperationScope opScope_(m_oOpGate);
    if (!opScope_.Entered()) return 0;
    LOG_DEBUG("<%s [%d] %s>,GetSegmentInfo this=%p hReadSession=%llu, segID=%llu, pSegInfo=%p", (void*)this,
              (ull)hReadSession, (ull)segID, (void*)pSegInfo);
    return m_oReadMgr.GetSegmentInfo(hReadSession, segID, pSegInfo);
}

int CDravoManagerImpl::ReadVideoData(DRAVO_HANDLE hReadSession, uint64_t segID, uint32_t dataType, uint32_t offset,
                                     uint8_t* pDataBuf, uint32_t uBufLen) {
    NOT_INIT_GUARD(-1,
                   "ReadVideoData Fail, this=%p hReadSession=%llu, segID=%llu, dataType=%u, offset=%u, pDataBuf=%p, "
                   "uBufLen=%u",
                   (void*)this, (ull)hReadSession, (ull)segID, dataType, offset, (void*)pDataBuf, uBufLen);
    if (m_oWriteMgr.PendingWriteTasks() >= WRITE_BUSY_TASKS) {
        LOG_ERROR(
            "<%s [%d] %s>,ReadVideoData Fail, this=%p hReadSession=%llu, segID=%llu, dataType=%u, offset=%u, "
            "pDataBuf=%p, uBufLen=%u, write is busy, not allow read.",
            (void*)this, (ull)hReadSession, (ull)segID, dataType, offset, (void*)pDataBuf, uBufLen);
        return DRAVO_E_WRITE_BUSY;
    }
    return m_oReadMgr.ReadVideoData(hReadSession, segID, dataType, offset, pDataBuf, uBufLen);
}

ZUL_BOOL CDravoManagerImpl::SeekVideoByTime(DRAVO_HANDLE hReadSession, int64_t tTime, uint64_t* pSegID,
                                            uint32_t* pOffset) {
    NOT_INIT_GUARD(0, "SeekVideoByTime Fail, this=%p hReadSession=%llu, tTime=%lld, pSegID=%p, pOffset=%p",
                   (void*)this, (ull)hReadSession, (ll)tTime, (void*)pSegID, (void*)pOffset);
    return m_oReadMgr.SeekVideoByTime(hReadSession, tTime, pSegID, pOffset);
}

int CDravoManagerImpl::ReadIFrameData(DRAVO_HANDLE hReadSession, int readType, int64_t beginTime, uint8_t* pBuf,
                                      uint32_t* pBufLen) {
    NOT_INIT_GUARD(-1, "ReadIFrameData Fail, this=%p hReadSession=%llu, readType=%d, beginTime=%lld, pBuf=%p, pBufLen=%p",
                   (void*)this, (ull)hReadSession, readType, (ll)beginTime, (void*)pBuf, (void*)pBufLen);
    return m_oReadMgr.ReadIFrameData(hReadSession, readType, beginTime, pBuf, pBufLen);
}

int CDravoManagerImpl::ReadNextIFrameData(DRAVO_HANDLE hReadSession, uint8_t* pBuf, uint32_t* pBufLen) {
    NOT_INIT_GUARD(-1, "ReadNextIFrameData Fail, this=%p hReadSession=%llu, pBuf=%p, pBufLen=%p", (void*)this,
                   (ull)hReadSession, (void*)pBuf, (void*)pBufLen);
    return m_oReadMgr.ReadNextIFrameData(hReadSession, pBuf, pBufLen);
}

ZUL_BOOL CDravoManagerImpl::CloseReadSession(DRAVO_HANDLE hReadSession) {
    NOT_INIT_GUARD(0, "CloseReadSession Fail, this=%p hReadSession=%llu", (void*)this, (ull)hReadSession);
    return m_oReadMgr.CloseReadSession(hReadSession);
}

DRAVO_HANDLE CDravoManagerImpl::OpenReadMetaSession(void* param) {
    NOT_INIT_GUARD(0, "OpenReadMetaSession Fail, this=%p param=%p", (void*)this, param);
    LOG_ERROR("<%s [%d] %s>,Not Suport yet");
    return 0;
}

int CDravoManagerImpl::GetMetaList(DRAVO_HANDLE hReadSession, void** ppExInfo) {
    NOT_INIT_GUARD(0, "GetMetaList Fail, this=%p hReadSession=%llu, ppExInfo=%p", (void*)this, (ull)hReadSession,
                   (void*)ppExInfo);
    if (!ppExInfo) {
        LOG_ERROR("<%s [%d] %s>,GetMetaList Fail, this=%p hReadSession=%llu, ppExInfo is NULL", (void*)this,
                  (ull)hReadSession);
        return 0;
    }
    LOG_ERROR("<%s [%d] %s>,Not Suport yet");
    return 0;
}

int CDravoManagerImpl::GetMetaSegmentInfo(uint32_t v1, uint32_t v2, uint32_t v3, uint32_t v4, void* p) {
    LOG_ERROR("<%s [%d] %s>,Not Suport yet, this=%p %u %u %u %u %p", (void*)this, v1, v2, v3, v4, p);
    return 0;
}

ZUL_BOOL CDravoManagerImpl::CloseReadMetaSession(DRAVO_HANDLE hReadSession) {
    NOT_INIT_GUARD(0, "CloseReadMetaSession Fail, this=%p hReadSession=%llu", (void*)this, (ull)hReadSession);
    return m_oReadMgr.CloseReadMetaSession(hReadSession);
}

DRAVO_HANDLE CDravoManagerImpl::OpenReadSmartSession(const char* cameraId, int64_t beginTime, int64_t endTime,
                                                     uint32_t intellType) {
    NOT_INIT_GUARD(0, "OpenReadSmartSession Fail, this=%p cameraId=%s, beginTime=%lld, endTime=%lld, intellType=%u",
                   (void*)this, cameraId ? cameraId : "(null)", (ll)beginTime, (ll)endTime, intellType);
    if (!camera_id_ok(cameraId, 64)) {
        log_camera_id_refused("OpenReadSmartSession", cameraId, 1);
        return 0;
    }
    return m_oReadMgr.OpenReadSmartSession(cameraId, beginTime, endTime, intellType);
}

int CDravoManagerImpl::ReadNextSmartData(DRAVO_HANDLE hReadSession, DRAVO_SMART_ITEM* pItem) {
    NOT_INIT_GUARD(3, "ReadNextSmartData Fail, this=%p hReadSession=%llu, pItem=%p", (void*)this, (ull)hReadSession,
                   (void*)pItem);
    return m_oReadMgr.ReadNextSmartData(hReadSession, pItem);
}

ZUL_BOOL CDravoManagerImpl::CloseReadSmartSession(DRAVO_HANDLE hReadSession) {
    NOT_INIT_GUARD(0, "CloseReadSmartSession Fail, this=%p hReadSession=%llu", (void*)this, (ull)hReadSession);
    return m_oReadMgr.CloseReadSmartSession(hReadSession);
}

// ---- retention -------------------------------------------------------------------------
namespace {
// A range must run forwards and hold at least one second, as deletion and the picture search
// require; a reversed or empty range is refused before anything is looked up.
bool range_ordered(const char* op, const char* cameraID, int64_t beginTime, int64_t endTime) {
    if (beginTime < endTime) return true;
    LOG_ERROR("<%s [%d] %s>,%s Fail, cameraID=%s, beginTime=%lld not below endTime=%lld, param error", op, cameraID,
              (ll)beginTime, (ll)endTime);
    return false;
}
}  // namespace

int CDravoManagerImpl::LockVideoData(const char* cameraID, uint32_t sessionType, int64_t beginTime, int64_t endTime,
                                     PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList, int* pErrorCode) {
    COperationScope opScope_(m_oOpGate);
    if (!opScope_.Entered()) {
        LOG_ERROR(
            "<%s [%d] %s>,LockVideoData Fail, this=%p cameraID=%s, sessionType=%u, beginTime=%lld, endTime=%lld, "
            "not init yet.",
            (void*)this, cameraID ? cameraID : "(null)", sessionType, (ll)beginTime, (ll)endTime);
        if (pErrorCode) *pErrorCode = -1;
        return 0;
    }
    if (!camera_id_ok(cameraID, 64)) {
        log_camera_id_refused("LockVideoData", cameraID, sessionType);
        if (pErrorCode) *pErrorCode = DRAVO_E_CAMERAID_ERROR;
        return DRAVO_E_CAMERAID_ERROR;
    }
    if (!range_ordered("LockVideoData", cameraID, beginTime, endTime)) {
        if (pErrorCode) *pErrorCode = DRAVO_E_PARAM_ERROR;
        return 0;
    }
    return m_oVideoLockMgr.LockVideoData(cameraID, beginTime, endTime, ppLockInfoList, pErrorCode);
}

int CDravoManagerImpl::UnlockVideoData(const char* cameraID, uint32_t sessionType, int64_t beginTime, int64_t endTime,
                                       PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList, int* pErrorCode) {
    NOT_INIT_GUARD(-1,
                   "UnlockVideoData Fail, this=%p cameraID=%s, sessionType=%u, beginTime=%lld, endTime=%lld, "
                   "ppLockInfoList=%p, pErrorCode=%p",
                   (void*)this, cameraID ? cameraID : "(null)", sessionType, (ll)beginTime, (ll)endTime,
                   (void*)ppLockInfoList, (void*)pErrorCode);
    if (!camera_id_ok(cameraID, 64)) {
        log_camera_id_refused("UnlockVideoData", cameraID, sessionType);
        if (pErrorCode) *pErrorCode = DRAVO_E_CAMERAID_ERROR;
        return DRAVO_E_CAMERAID_ERROR;
    }
    if (!range_ordered("UnlockVideoData", cameraID, beginTime, endTime)) {
        if (pErrorCode) *pErrorCode = DRAVO_E_PARAM_ERROR;
        return 0;
    }
    return m_oVideoLockMgr.UnlockVideoData(cameraID, beginTime, endTime, ppLockInfoList, pErrorCode);
}

int CDravoManagerImpl::GetLockSegmentList(uint32_t v1, uint32_t v2, uint32_t v3, int64_t beginTime, int64_t endTime,
                                          PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList, int* pErrorCode) {
    COperationScope opScope_(m_oOpGate);
    if (!opScope_.Entered()) {
        LOG_ERROR(
            "<%s [%d] %s>,GetLockSegmentList Fail, this=%p v1=%u, v2=%u, v3=%u, beginTime=%lld, endTime=%lld, "
            "not init yet.",
            (void*)this, v1, v2, v3, (ll)beginTime, (ll)endTime);
        if (pErrorCode) *pErrorCode = -1;
        return 0;
    }
    return m_oVideoLockMgr.GetLockSegmentList(beginTime, endTime, ppLockInfoList, pErrorCode);
}

int CDravoManagerImpl::ReleaseLockSegmentList(PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList) {
    NOT_INIT_GUARD(0, "ReleaseLockSegmentList Fail, this=%p ppLockInfoList=%p", (void*)this, (void*)ppLockInfoList);
    return CVideoLockManager::ReleaseLockSegmentList(ppLockInfoList);
}

int CDravoManagerImpl::GetLockedFileNum() {
    NOT_INIT_GUARD(-1, "GetLockedFileNum Fail, this=%p", (void*)this);
    return m_oVideoLockMgr.GetLockedFileNum();
}

int CDravoManagerImpl::DelCameraRecord(const char* cameraID, uint32_t sessionType, int64_t beginTime,
                                       int64_t endTime) {
    NOT_INIT_GUARD(-1, "DelCameraRecord Fail, this=%p cameraID=%s, sessionType=%u, beginTime=%lld, endTime=%lld",
                   (void*)this, cameraID ? cameraID : "(null)", sessionType, (ll)beginTime, (ll)endTime);
    if (!camera_id_ok(cameraID, 64)) {
        log_camera_id_refused("DelCameraRecord", cameraID, sessionType);
        return DRAVO_E_CAMERAID_ERROR;
    }
    return m_oDelCameraRecordMgr.DelCameraRecord(cameraID, beginTime, endTime);
}

// ---- pictures: see DravoManagerPic.cpp ---------------------------------------------------
