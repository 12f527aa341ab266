// The manager's picture operations: picture write sessions, writing, download and search.
#include <cstring>

#include "frame/DravoManagerImpl.h"
#include "frame/manager_guard.h"
#include "picture/PicBuffer.h"
#include "picture/pic_download.h"
#include "picture/pic_head_check.h"
#include "picture/pic_url.h"
#include "platform/zullog.h"

typedef unsigned long long ull;
typedef long long ll;

DRAVO_HANDLE CDravoManagerImpl::OpenWritePicSession(const char* cameraID, uint32_t sessionType) {
    NOT_INIT_GUARD(0, "OpenWritePicSession Fail, this=%p cameraID=%s, sessionType=%u", (void*)this,
                       cameraID ? cameraID : "(null)", sessionType);
    if (cameraID && !camera_id_ok(cameraID, 60)) {
        LOG_ERROR("<%s [%d] %s>,OpenWritePicSession Fail, check if cameraid is too long? cameraID=%s, sessionType=%u, "
                  "length should < 60",
                  cameraID, sessionType);
        return 0;
    }
    const std::string key = pic_session_key(cameraID, sessionType);
    // The stream header of a picture session: "ZORPIC" and zeros.
    uint8_t header[40] = {'Z', 'O', 'R', 'P', 'I', 'C'};
    const DRAVO_HANDLE h = m_oWriteMgr.OpenWriteSession(key.c_str(), header, sizeof(header), 0);
    LOG_DEBUG("<%s [%d] %s>,OpenWritePicSession this=%p key=%s return hWriteSession=%llu", (void*)this, key.c_str(),
              (ull)h);
    return h;
}

DRAVO_HANDLE CDravoManagerImpl::GetPicWriteSessionHandle(const char* cameraId, uint32_t sessionType) {
    NOT_INIT_GUARD(0, "GetPicWriteSessionHandle Fail, this=%p cameraId=%s, sessionType=%u", (void*)this,
                       cameraId ? cameraId : "(null)", sessionType);
    if (cameraId && !camera_id_ok(cameraId, 64)) {
        LOG_ERROR("<%s [%d] %s>,IsPicSessionOpened Fail, check if cameraID is too long? cameraID=%s, length should < 60",
                  cameraId);
        return 0;
    }
    // Video: the camera's ordinary session, under the bare camera id.
    const std::string key =
        (sessionType == DRAVO_SESSION_VIDEO && cameraId) ? std::string(cameraId) : pic_session_key(cameraId, sessionType);
    return m_oWriteMgr.GetWriteSessionHandle(key.c_str());
}

int CDravoManagerImpl::WritePicData(DRAVO_HANDLE hWriteSession, const uint8_t* picData, uint32_t picLen,
                                    uint32_t picType, const uint8_t* additionData, uint32_t additionLen,
                                    int64_t picTime, std::string* retUrl) {
    if (picLen == 0 && additionLen == 0) {
        LOG_ERROR("<%s [%d] %s>,no pic data & no addition data, are you kidding me, please check.");
        return 0;
    }
    LOG_DEBUG("<%s [%d] %s>,WritePicData Enter hWriteSession=%llu, picData=%p, picLen=%u, picType=%d, "
              "additionData=%p, additionLen=%u, picTime=%lld",
              (ull)hWriteSession, (const void*)picData, picLen, int(picType), (const void*)additionData, additionLen,
              (ll)picTime);
    NOT_INIT_GUARD(-1,
                       "WritePicData Fail, this=%p hWriteSession=%llu, picData=%p, picLen=%u, picType=%d, "
                       "additionData=%p, additionLen=%u, picTime=%lld, retUrl=%p",
                       (void*)this, (ull)hWriteSession, (const void*)picData, picLen, (int)picType,
                       (const void*)additionData, additionLen, (ll)picTime, (void*)retUrl);
    if ((picLen && !picData) || (additionLen && !additionData) || !retUrl) {
        LOG_ERROR("<%s [%d] %s>,WritePicData Fail, this=%p hWriteSession=%llu, picData=%p picLen=%u additionData=%p "
                  "additionLen=%u retUrl=%p, missing buffer",
                  (void*)this, (ull)hWriteSession, (const void*)picData, picLen, (const void*)additionData,
                  additionLen, (void*)retUrl);
        return 0;
    }
    retUrl->clear();
    PIC_WRITE_PARAM param;
    param.picData = picData;
    param.picLen = picLen;
    param.picType = picType;
    param.additionData = additionData;
    param.additionLen = additionLen;
    param.pic_time = picTime;
    PIC_LOCATION loc;
    const int r = m_oWriteMgr.WriteMediaData(hWriteSession, nullptr, 0, DRAVO_IFRAME_DATA, 0, &param, &loc, 0);
    if (r != 1) {
        LOG_ERROR("<%s [%d] %s>,WritePicData Fail, this=%p, hWriteSession=%llu, iRet=%d.", (void*)this,
                  (ull)hWriteSession, r);
        return r;
    }
    std::string url;
    if (!MakePicUrl(&m_oRuntimeHelper, loc, &url)) {
        LOG_ERROR("<%s [%d] %s>,WritePicData product retUrl Fail, please check the log");
        return 0;
    }
    *retUrl = url;
    if (!m_oPicBuffer.Insert(url, picType, picTime, picData, picLen, additionData, additionLen))
        LOG_WARN("<%s [%d] %s>,Write the picture data into buffer failed, May the buffer is too small.");
    pic_debug_dump("debug_upload", url, picData, picLen, additionData, additionLen);
    LOG_DEBUG("<%s [%d] %s>,WritePicData Leave hWriteSession=%llu, picData=%p, picLen=%u, picType=%d, "
              "additionData=%p, additionLen=%u, picTime=%lld, retUrl=%s",
              (ull)hWriteSession, (const void*)picData, picLen, int(picType), (const void*)additionData, additionLen,
              (ll)picTime, url.c_str());
    return 1;
}

int CDravoManagerImpl::CloseWritePicSession(DRAVO_HANDLE hWriteSession) {
    NOT_INIT_GUARD(-1, "CloseWritePicSession Fail, this=%p hWriteSession=%llu", (void*)this, (ull)hWriteSession);
    return m_oWriteMgr.CloseWriteSession(hWriteSession, 1);
}

int CDravoManagerImpl::DownLoadPic(const char* url, PIC_DATA* pic, uint32_t* picType, PIC_DATA* addition,
                                   int64_t* picTime) {
    // No initialization guard: the picture cache answers without disks (the disk paths then
    // find no disk to read).
    return ::DownLoadPic(&m_oPicBuffer, &m_oRuntimeHelper, url, pic, picType, addition, picTime);
}

ZUL_BOOL CDravoManagerImpl::FlushPicData(DRAVO_HANDLE hWriteSession) {
    LOG_DEBUG("<%s [%d] %s>,Enter FlushPicData hWriteSession=%llu", (ull)hWriteSession);
    return FlushData(hWriteSession);
}

DRAVO_HANDLE CDravoManagerImpl::OpenSearchPicSession(const char* cameraId, uint32_t sessionType, int64_t beginTime,
                                                     int64_t endTime) {
    NOT_INIT_GUARD(0,
                       "OpenSearchPicSession Fail, this=%p cameraId=%s, sessionType=%u, beginTime=%lld, endTime=%lld",
                       (void*)this, cameraId ? cameraId : "(null)", sessionType, (ll)beginTime, (ll)endTime);
    if (cameraId && !camera_id_ok(cameraId, 60)) {
        LOG_ERROR("<%s [%d] %s>,OpenWritePicSession Fail, check if cameraid is too long? cameraID=%s, sessionType=%u, "
                  "length should < 60",
                  cameraId, sessionType);
        return 0;
    }
    const std::string key = pic_session_key(cameraId, sessionType);
    return m_oReadMgr.OpenSearchPicSession(key.c_str(), beginTime, endTime);
}

int CDravoManagerImpl::GetSearchPicResultList(DRAVO_HANDLE hSearchPic, std::list<std::string>* pUrlList) {
    NOT_INIT_GUARD(-1, "GetSearchPicResultList Fail, this=%p hSearchPic=%llu, pUrlList=%p", (void*)this,
                       (ull)hSearchPic, (void*)pUrlList);
    return m_oReadMgr.GetSearchPicResultList(hSearchPic, pUrlList);
}

int CDravoManagerImpl::GetSearchPicFilePieceList(DRAVO_HANDLE hSearchPic, std::list<PIC_PIECE_INFO>* pPieceList) {
    NOT_INIT_GUARD(-1, "GetSearchPicFilePieceList Fail, this=%p hSearchPic=%llu, pPieceList=%p", (void*)this,
                       (ull)hSearchPic, (void*)pPieceList);
    return m_oReadMgr.GetSearchPicFilePieceList(hSearchPic, pPieceList);
}

int CDravoManagerImpl::GetOnePicFilePieceUrlList(DRAVO_HANDLE hSearchPic, const PIC_PIECE_INFO* piece,
                                                 std::list<std::string>* pUrlList) {
    NOT_INIT_GUARD(-1, "GetOnePicFilePieceUrlList Fail, this=%p hSearchPic=%llu, piece=%p, pUrlList=%p",
                       (void*)this, (ull)hSearchPic, (const void*)piece, (void*)pUrlList);
    return m_oReadMgr.GetOnePicFilePieceUrlList(hSearchPic, piece, pUrlList);
}

ZUL_BOOL CDravoManagerImpl::CloseSearchPicSession(DRAVO_HANDLE hSearchPic) {
    NOT_INIT_GUARD(0, "CloseSearchPicSession Fail, this=%p hSearchPic=%llu", (void*)this, (ull)hSearchPic);
    return m_oReadMgr.CloseSearchPicSession(hSearchPic);
}
