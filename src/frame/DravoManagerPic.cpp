// The manager's picture operations: picture write sessions, writing, download and search.
#include <cstring>
#include <list>
#include <new>
#include <string>
#include <string_view>

#include "frame/DravoManagerImpl.h"
#include "frame/interface_objects.h"
#include "frame/manager_guard.h"
#include "picture/PicSearchSession.h"
#include "picture/PicBuffer.h"
#include "picture/pic_download.h"
#include "catalogue/pic_head_check.h"
#include "catalogue/pic_url.h"
#include "platform/zullog.h"

typedef unsigned long long ull;
typedef long long ll;

// Picture buffers handed to the caller come from the caller's heap.
static uint8_t* host_alloc(size_t n) { return new_host_bytes(n); }
static void host_release(uint8_t* p) { delete_host_bytes(p); }
static const PIC_HOST_HEAP& HostHeap() {
    static const PIC_HOST_HEAP heap{&host_alloc, &host_release};
    return heap;
}

DRAVO_HANDLE CDravoManagerImpl::OpenWritePicSession(const char* cameraID, uint32_t sessionType) {
    NOT_INIT_GUARD(0, "OpenWritePicSession Fail, this=%p cameraID=%s, sessionType=%u", (void*)this,
                       cameraID ? cameraID : "(null)", sessionType);
    if (cameraID && !camera_id_ok(cameraID, 60)) {
        LOG_ERROR("<%s [%d] %s>,OpenWritePicSession Fail, check if cameraid is too long? cameraID=%s, sessionType=%u, "
                  "length should < 60",
                  cameraID, sessionType);
        return 0;
    }
    if (sessionType < DRAVO_SESSION_VIDEO || sessionType > DRAVO_SESSION_OTHER) {
        // The file allocation keeps lists for the four session types only; any other would
        // record into another type's quota.
        LOG_ERROR("<%s [%d] %s>,OpenWritePicSession Fail, cameraID=%s, sessionType=%u, no such session type (1 video, "
                  "2 picture, 3 heat map, 4 other)",
                  cameraID ? cameraID : "(null)", sessionType);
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
                                    int64_t picTime, DRAVO_STRING* retUrl) {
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
    fill_host_string("", retUrl);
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
    if (!fill_host_string(url, retUrl)) {
        LOG_ERROR("<%s [%d] %s>,WritePicData product retUrl Fail, please check the log");
        return 0;
    }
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
    return ::DownLoadPic(&m_oPicBuffer, &m_oRuntimeHelper, HostHeap(), url, pic, picType, addition, picTime);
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

// The URLs are appended to what the caller's list holds.
static bool append_host_urls(const std::list<std::string>& urls, DRAVO_LIST<DRAVO_STRING>* to) {
    std::list<std::string> all;
    try {
        for (const DRAVO_STRING& u : *to) all.push_back(std::string(std::string_view(u)));
        all.insert(all.end(), urls.begin(), urls.end());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return fill_host_string_list(all, to);
}

int CDravoManagerImpl::GetSearchPicResultList(DRAVO_HANDLE hSearchPic, DRAVO_LIST<DRAVO_STRING>* pUrlList) {
    NOT_INIT_GUARD(-1, "GetSearchPicResultList Fail, this=%p hSearchPic=%llu, pUrlList=%p", (void*)this,
                   (ull)hSearchPic, (void*)pUrlList);
    std::list<std::string> urls;
    const int r = m_oReadMgr.GetSearchPicResultList(hSearchPic, &urls);
    if (r == 1 && (!pUrlList || !append_host_urls(urls, pUrlList))) return 0;
    return r;
}

int CDravoManagerImpl::GetSearchPicFilePieceList(DRAVO_HANDLE hSearchPic, DRAVO_LIST<PIC_PIECE_INFO>* pPieceList) {
    NOT_INIT_GUARD(-1, "GetSearchPicFilePieceList Fail, this=%p hSearchPic=%llu, pPieceList=%p", (void*)this,
                   (ull)hSearchPic, (void*)pPieceList);
    std::list<PIC_PIECE_ITEM> items;
    const int r = m_oReadMgr.GetSearchPicFilePieceList(hSearchPic, &items);
    if (r != 1) return r;
    if (!pPieceList) return 0;
    // Appended to what the caller's list holds.
    std::list<PIC_PIECE_TEXT> all;
    try {
        for (const PIC_PIECE_INFO& p : *pPieceList)
            all.push_back(PIC_PIECE_TEXT{std::string(host_piece_index(p)), p.fileNo, p.segCount});
        for (const PIC_PIECE_ITEM& p : items) all.push_back(PIC_PIECE_TEXT{p.piece_index, p.fileNo, p.segCount});
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return fill_host_piece_list(all, pPieceList) ? 1 : 0;
}

int CDravoManagerImpl::GetOnePicFilePieceUrlList(DRAVO_HANDLE hSearchPic, const PIC_PIECE_INFO* piece,
                                                 DRAVO_LIST<DRAVO_STRING>* pUrlList) {
    NOT_INIT_GUARD(-1, "GetOnePicFilePieceUrlList Fail, this=%p hSearchPic=%llu, piece=%p, pUrlList=%p",
                   (void*)this, (ull)hSearchPic, (const void*)piece, (void*)pUrlList);
    PIC_PIECE_ITEM item;
    if (piece) {
        item.piece_index = std::string(host_piece_index(*piece));
        item.fileNo = piece->fileNo;
        item.segCount = piece->segCount;
    }
    std::list<std::string> urls;
    const int r = m_oReadMgr.GetOnePicFilePieceUrlList(hSearchPic, piece ? &item : nullptr, &urls);
    if (r == 1 && (!pUrlList || !append_host_urls(urls, pUrlList))) return 0;
    return r;
}

ZUL_BOOL CDravoManagerImpl::CloseSearchPicSession(DRAVO_HANDLE hSearchPic) {
    NOT_INIT_GUARD(0, "CloseSearchPicSession Fail, this=%p hSearchPic=%llu", (void*)this, (ull)hSearchPic);
    return m_oReadMgr.CloseSearchPicSession(hSearchPic);
}
