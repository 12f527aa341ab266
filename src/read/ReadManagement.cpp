#include "read/ReadManagement.h"

#include <cstdlib>
#include <ctime>
#include <vector>
#include <new>

#include "catalogue/DravoRuntimeHelper.h"
#include "platform/zullog.h"
#include "read/MediaReadSessionEx.h"
#include "read/MetaReadSession.h"
#include "read/SmartReadSession.h"
#include "read/read_util.h"
#include "picture/PicSearchSession.h"
#include "util/text_util.h"

typedef long long ll;
typedef unsigned long long ull;

namespace {

// The session a handle names in a list. A handle names a session when its low 32 bits equal
// those of the session's handle; an exact match wins where two sessions share the low bits.
template <typename T>
std::shared_ptr<T> find_session(std::list<std::shared_ptr<T>>& sessions, DRAVO_HANDLE h) {
    // Where addresses are 32 bits, only the low half of a handle names the session: a host
    // may hand back a handle it kept in 32 bits, widened without the sign. With 64-bit
    // addresses two live sessions can share their low halves, so there the whole handle must
    // match, or a call could reach another caller's session.
    constexpr bool kLowHalfNames = sizeof(void*) == 4;
    std::shared_ptr<T> low;
    for (const std::shared_ptr<T>& s : sessions) {
        const uint64_t sh = read_handle_of(s.get());
        if (sh == h) return s;
        if (kLowHalfNames && !low && uint32_t(sh) == uint32_t(h)) low = s;
    }
    return low;
}

// Removes the session a handle names from a list and returns it (null when none).
template <typename T>
std::shared_ptr<T> take_session(std::list<std::shared_ptr<T>>& sessions, DRAVO_HANDLE h) {
    std::shared_ptr<T> s = find_session(sessions, h);
    if (s) sessions.remove(s);
    return s;
}

}  // namespace

CReadManagement::CReadManagement() = default;

CReadManagement::~CReadManagement() {
    if (m_bIsInit.load()) Release();
}

bool CReadManagement::Init(CDravoRuntimeHelper* pRuntimeHelper) {
    if (!pRuntimeHelper) {
        LOG_ERROR("<%s [%d] %s>,Init Fail this=%p, pRuntimeHelper is NULL.", (void*)this);
        return false;
    }
    {
        // Opens read both under the list mutexes (BeginOpen), so they see a whole pair.
        ZUL_Guard g1(&m_oMediaLock);
        ZUL_Guard g2(&m_oMetaLock);
        ZUL_Guard g3(&m_oSmartLock);
        ZUL_Guard g4(&m_oPicSearchLock);
        m_pRuntimeHelper = pRuntimeHelper;
        m_bIsInit.store(1);
    }
    LOG_TRACE("<%s [%d] %s>,Init success this=%p.", (void*)this);
    return true;
}

void CReadManagement::Release() {
    m_bIsInit.store(0);
    // Opens that passed BeginOpen still work on the catalogue, which the caller unloads once
    // this returns: wait for them. Later opens see the flag under the list mutexes and stop.
    {
        std::unique_lock<std::mutex> l(m_oOpenWaitLock);
        m_cvOpensDone.wait(l, [this] {
            ZUL_Guard g1(&m_oMediaLock);
            ZUL_Guard g2(&m_oMetaLock);
            ZUL_Guard g3(&m_oSmartLock);
            ZUL_Guard g4(&m_oPicSearchLock);
            return m_nOpening == 0;
        });
    }
    // Each list is emptied under its mutex; the sessions are released outside it, each waiting
    // for a call that may still run on it.
    std::list<std::shared_ptr<CMediaReadSessionEx>> media;
    std::list<std::shared_ptr<CMetaReadSession>> meta;
    std::list<std::shared_ptr<SmartReadSession>> smart;
    std::list<std::shared_ptr<CPicSearchSession>> pics;
    {
        ZUL_Guard g(&m_oMediaLock);
        media.swap(m_lsMediaReadSessions);
    }
    for (auto& s : media) s->Release();
    media.clear();
    {
        ZUL_Guard g(&m_oMetaLock);
        meta.swap(m_lsMetaReadSessions);
    }
    for (auto& s : meta) s->Release();
    meta.clear();
    {
        ZUL_Guard g(&m_oSmartLock);
        smart.swap(m_lsSmartReadSessions);
    }
    for (auto& s : smart) s->Release();
    smart.clear();
    {
        ZUL_Guard g(&m_oPicSearchLock);
        pics.swap(m_lsPicSearchSessions);
    }
    pics.clear();
    LOG_TRACE("<%s [%d] %s>,Release success this=%p.", (void*)this);
}

int CReadManagement::CurrentTaskCount() {
    ZUL_Guard g1(&m_oMediaLock);
    ZUL_Guard g2(&m_oMetaLock);
    ZUL_Guard g3(&m_oSmartLock);
    ZUL_Guard g4(&m_oPicSearchLock);
    return int(m_lsMediaReadSessions.size() + m_lsMetaReadSessions.size() + m_lsSmartReadSessions.size() +
               m_lsPicSearchSessions.size());
}

bool CReadManagement::BeginOpen(int* current, int* limitOut) {
    ZUL_Guard g1(&m_oMediaLock);
    ZUL_Guard g2(&m_oMetaLock);
    ZUL_Guard g3(&m_oSmartLock);
    ZUL_Guard g4(&m_oPicSearchLock);
    *current = int(m_lsMediaReadSessions.size() + m_lsMetaReadSessions.size() + m_lsSmartReadSessions.size() +
                   m_lsPicSearchSessions.size());
    *limitOut = 0;
    // Released meanwhile: the catalogue (and its service parameters) may be going away.
    if (!m_bIsInit.load() || !m_pRuntimeHelper) return false;
    const int limit = int(m_pRuntimeHelper->GetServiceParam()->maxPlaybackTasks);
    *limitOut = limit;
    // Opens in progress count too, so that racing opens cannot pass the limit together.
    if (*current + m_nOpening >= limit) return false;
    ++m_nOpening;
    return true;
}

void CReadManagement::EndOpen() {
    {
        // Changed only with every list mutex held, like the count that reads it.
        ZUL_Guard g1(&m_oMediaLock);
        ZUL_Guard g2(&m_oMetaLock);
        ZUL_Guard g3(&m_oSmartLock);
        ZUL_Guard g4(&m_oPicSearchLock);
        --m_nOpening;
    }
    std::lock_guard<std::mutex> g(m_oOpenWaitLock);  // a waiting Release checks under it
    m_cvOpensDone.notify_all();
}

std::shared_ptr<CMediaReadSessionEx> CReadManagement::FindMediaSession(DRAVO_HANDLE h) {
    ZUL_Guard g(&m_oMediaLock);
    return find_session(m_lsMediaReadSessions, h);
}

std::shared_ptr<SmartReadSession> CReadManagement::FindSmartSession(DRAVO_HANDLE h) {
    ZUL_Guard g(&m_oSmartLock);
    return find_session(m_lsSmartReadSessions, h);
}

// ---- video ---------------------------------------------------------------------------------

DRAVO_HANDLE CReadManagement::OpenReadSession(const char* cameraId, const std::set<uint16_t>& recTypes,
                                              int64_t beginTime, int64_t endTime) {
    const char* cid = cameraId ? cameraId : "";
    const int typeCount = int(recTypes.size());
    LOG_TRACE("<%s [%d] %s>,Enter OpenReadSession cameraID=%s, beginTime=%lld, endTime=%lld", cid, (ll)beginTime,
              (ll)endTime);
    if (!m_bIsInit.load() || !cameraId) {
        LOG_ERROR("<%s [%d] %s>,Leave OpenReadSession Fail, cameraID=%s by Not IsInit OR cameraID Is NULL", cid);
        return 0;
    }
    if (beginTime > endTime) {
        LOG_ERROR("<%s [%d] %s>,Leave OpenReadSession Fail Error cameraID=%s, beginTime=%lld > endTime=%lld", cid,
                  (ll)beginTime, (ll)endTime);
        return 0;
    }
    if (!read_local_time_ok(beginTime)) {
        LOG_ERROR(
            "<%s [%d] %s>,Leave OpenReadSession Fail localtime return NULL, cameraID=%s, error beginTime=%lld, maybe "
            "error.",
            cid, (ll)beginTime);
        return 0;
    }
    if (!read_local_time_ok(endTime)) {
        LOG_ERROR(
            "<%s [%d] %s>,Leave OpenReadSession Fail localtime return NULL, cameraID=%s, error endTime=%lld, maybe "
            "error.",
            cid, (ll)endTime);
        return 0;
    }
    int current = 0, limit = 0;
    if (!BeginOpen(&current, &limit)) {
        LOG_ERROR(
            "<%s [%d] %s>,Leave OpenReadSession Fail return NULL, cameraID=%s setRecType.size()=%d beginTime=%lld "
            "endTime=%lld return NULL by Read Tasks Too Large, CurTask Size=%d >= maxPlaybackTasks=%d",
            cid, typeCount, (ll)beginTime, (ll)endTime, current, limit);
        return 0;
    }
    // The catalogue is read only with the open's slot taken, so that a release waits for it.
    int dayQuote = 0;
    if (!read_camera_day_quote(m_pRuntimeHelper, cameraId, &dayQuote)) {
        LOG_WARN(
            "<%s [%d] %s>,OpenReadSession(%s, %d, %lld, %lld) Not Find camera Quote Info, set dayQuote=0 as default.",
            cid, typeCount, (ll)beginTime, (ll)endTime);
    }
    std::shared_ptr<CMediaReadSessionEx> session;
    try {
        session.reset(new CMediaReadSessionEx);
    } catch (const std::bad_alloc&) {
        EndOpen();
        LOG_ERROR(
            "<%s [%d] %s>,Leave OpenReadSession Fail, cameraID=%s setRecordType.size()=%d beginTime=%lld endTime=%lld "
            "by new CMediaReadSession return NULL Failed.",
            cid, typeCount, (ll)beginTime, (ll)endTime);
        return 0;
    }
    session->SetRuntimeHelper(m_pRuntimeHelper);
    if (session->Open(cameraId, beginTime, endTime, dayQuote, recTypes) != 1) {
        session->Release();
        EndOpen();
        LOG_ERROR(
            "<%s [%d] %s>,Leave OpenReadSession Fail, cameraID=%s setRecordType.size()=%d beginTime=%lld endTime=%lld "
            "return NULL by pMediaReadSession->Open Failed",
            cid, typeCount, (ll)beginTime, (ll)endTime);
        return 0;
    }
    bool added = false;
    {
        ZUL_Guard g(&m_oMediaLock);
        try {
            // A release that ran meanwhile has emptied the lists for good: do not add to them.
            if (m_bIsInit.load()) {
                m_lsMediaReadSessions.push_back(session);
                added = true;
            }
        } catch (const std::bad_alloc&) {
        }
    }
    EndOpen();
    if (!added) {
        session->Release();
        LOG_ERROR(
            "<%s [%d] %s>,Leave OpenReadSession Fail, cameraID=%s setRecordType.size()=%d beginTime=%lld endTime=%lld "
            "by new CMediaReadSession return NULL Failed.",
            cid, typeCount, (ll)beginTime, (ll)endTime);
        return 0;
    }
    LOG_TRACE(
        "<%s [%d] %s>,Leave OpenReadSession Success, cameraID=%s setRecordType.size()=%d beginTime=%lld endTime=%lld "
        "Success return pMediaReadSession=%p.",
        cid, typeCount, (ll)beginTime, (ll)endTime, (void*)session.get());
    return read_handle_of(session.get());
}

int CReadManagement::GetSegmentList(DRAVO_HANDLE h, DRAVO_REC_SEGMENT** ppSegmentList, int64_t* pBeginTime,
                                    int64_t* pEndTime) {
    if (!m_bIsInit.load() || h == 0) {
        LOG_ERROR("<%s [%d] %s>,GetSegmentList hReadSession=%llu return 0 by Not IsInit OR hReadSession Is NULL", (ull)h);
        return 0;
    }
    std::shared_ptr<CMediaReadSessionEx> s = FindMediaSession(h);
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,GetSegmentList hReadSession=%llu return 0 by hReadSession Not Found In "
                  "m_lsMediaReadSessions",
                  (ull)h);
        return 0;
    }
    return s->GetSegmentList(ppSegmentList, pBeginTime, pEndTime);
}

ZUL_BOOL CReadManagement::GetSegmentInfo(DRAVO_HANDLE h, uint64_t segId, SEGMENT_DETAIL* pDetail) {
    if (!m_bIsInit.load() || h == 0) {
        LOG_ERROR("<%s [%d] %s>,GetSegmentInfo hReadSession=%llu return 0 by Not IsInit OR hReadSession Is NULL", (ull)h);
        return 0;
    }
    std::shared_ptr<CMediaReadSessionEx> s = FindMediaSession(h);
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,GetSegmentInfo hReadSession=%llu return 0 by hReadSession Not Found In "
                  "m_lsMediaReadSessions",
                  (ull)h);
        return 0;
    }
    return s->GetSegmentInfo(segId, pDetail);
}

int CReadManagement::ReadVideoData(DRAVO_HANDLE h, uint64_t segId, uint32_t dataType, uint32_t offset, uint8_t* pBuf,
                                   uint32_t bufLen) {
    if (!m_bIsInit.load() || h == 0) {
        LOG_ERROR("<%s [%d] %s>,ReadVideoData hReadSession=%llu return -1 by Not IsInit OR hReadSession Is NULL", (ull)h);
        return -1;
    }
    std::shared_ptr<CMediaReadSessionEx> s = FindMediaSession(h);
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,ReadVideoData hReadSession=(%llu) return -1 by hReadSession Not Found In "
                  "m_lsMediaReadSessions",
                  (ull)h);
        return -1;
    }
    return s->ReadVideoData(segId, dataType, offset, pBuf, bufLen);
}

ZUL_BOOL CReadManagement::SeekVideoByTime(DRAVO_HANDLE h, int64_t t, uint64_t* pSegId, uint32_t* pOffset) {
    // The messages of this operation carry the name of the video read, as they always have.
    if (!m_bIsInit.load() || h == 0) {
        LOG_ERROR("<%s [%d] %s>,ReadVideoData hReadSession=%llu return ZUL_FALSE by Not IsInit OR Is NULL", (ull)h);
        return 0;
    }
    std::shared_ptr<CMediaReadSessionEx> s = FindMediaSession(h);
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,ReadVideoData hReadSession=%llu return ZUL_FALSE by hReadSession Not Found In "
                  "m_lsMediaReadSessions",
                  (ull)h);
        return 0;
    }
    return s->SeekVideoByTime(t, pSegId, pOffset);
}

int CReadManagement::ReadIFrameData(DRAVO_HANDLE h, int readType, int64_t t, uint8_t* pBuf, uint32_t* pBufLen) {
    if (!m_bIsInit.load() || h == 0) {
        LOG_ERROR("<%s [%d] %s>,ReadIFrameData hReadSession=%llu return ZUL_FALSE by Not IsInit OR hReadSession Is NULL",
                  (ull)h);
        return 0;
    }
    std::shared_ptr<CMediaReadSessionEx> s = FindMediaSession(h);
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,ReadIFrameData hReadSession=%llu return ZUL_FALSE by hReadSession Not Found In "
                  "m_lsMediaReadSessions",
                  (ull)h);
        return 0;
    }
    return s->ReadIFrameData(readType, t, pBuf, pBufLen);
}

int CReadManagement::ReadNextIFrameData(DRAVO_HANDLE h, uint8_t* pBuf, uint32_t* pBufLen) {
    if (!m_bIsInit.load() || h == 0) {
        LOG_ERROR(
            "<%s [%d] %s>,ReadNextIFrameData hReadSession=%llu return ZUL_FALSE by Not IsInit OR hReadSession Is NULL",
            (ull)h);
        return 0;
    }
    std::shared_ptr<CMediaReadSessionEx> s = FindMediaSession(h);
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,ReadNextIFrameData hReadSession=%llu return ZUL_FALSE by hReadSession Not Found In "
                  "m_lsMediaReadSessions",
                  (ull)h);
        return 0;
    }
    return s->ReadNextIFrameData(pBuf, pBufLen);
}

ZUL_BOOL CReadManagement::CloseReadSession(DRAVO_HANDLE h) {
    if (!m_bIsInit.load() || h == 0) {
        LOG_ERROR("<%s [%d] %s>,CloseReadSession hReadSession=%llu return ZUL_FALSE by Not IsInit OR hReadSession Is NULL",
                  (ull)h);
        return 0;
    }
    std::shared_ptr<CMediaReadSessionEx> s;
    {
        ZUL_Guard g(&m_oMediaLock);
        s = take_session(m_lsMediaReadSessions, h);
    }
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,CloseReadSession hReadSession=%llu return ZUL_FALSE by hReadSession Not Found In "
                  "m_lsMediaReadSessions",
                  (ull)h);
        return 0;
    }
    // Waits for a call still running on the session; the object itself goes with its last
    // reference.
    s->Close();
    s->Release();
    LOG_TRACE("<%s [%d] %s>,CloseReadSession hReadSession=%llu return ZUL_TRUE.", (ull)h);
    return 1;
}

// ---- meta ----------------------------------------------------------------------------------

ZUL_BOOL CReadManagement::CloseReadMetaSession(DRAVO_HANDLE h) {
    if (!m_bIsInit.load() || h == 0) {
        LOG_ERROR(
            "<%s [%d] %s>,CloseReadMetaSession hReadSession=%llu return ZUL_FALSE by Not IsInit OR hReadSession Is NULL",
            (ull)h);
        return 0;
    }
    std::shared_ptr<CMetaReadSession> s;
    {
        ZUL_Guard g(&m_oMetaLock);
        s = take_session(m_lsMetaReadSessions, h);
    }
    if (!s) {
        LOG_ERROR(
            "<%s [%d] %s>,Leave CloseReadMetaSession Fail, hReadSession=%llu return ZUL_FALSE by hReadSession Not Found "
            "In m_lsMediaReadSessions",
            (ull)h);
        return 0;
    }
    s->Close();
    s->Release();
    LOG_TRACE("<%s [%d] %s>,Leave CloseReadMetaSession hReadSession=%llu return true", (ull)h);
    return 1;
}

// ---- smart ---------------------------------------------------------------------------------

DRAVO_HANDLE CReadManagement::OpenReadSmartSession(const char* cameraId, int64_t beginTime, int64_t endTime,
                                                   uint32_t intellType) {
    const char* cid = cameraId ? cameraId : "";
    LOG_TRACE("<%s [%d] %s>,Enter OpenReadSmartSession cameraId=%s, beginTime=%lld, endTime=%lld", cid, (ll)beginTime,
              (ll)endTime);
    if (!m_bIsInit.load() || !cameraId) {
        LOG_ERROR("<%s [%d] %s>,Leave OpenReadSmartSession Fail, cameraId=%s by Not IsInit OR cameraId Is NULL", cid);
        return 0;
    }
    if (beginTime > endTime) {
        LOG_ERROR("<%s [%d] %s>,Leave OpenReadSmartSession Fail Error cameraId=%s, beginTime=%lld > endTime=%lld", cid,
                  (ll)beginTime, (ll)endTime);
        return 0;
    }
    int current = 0, limit = 0;
    if (!BeginOpen(&current, &limit)) {
        LOG_ERROR(
            "<%s [%d] %s>,Leave OpenReadSmartSession Fail return NULL, cameraId=%s beginTime=%lld endTime=%lld "
            "intellType=%u return NULL by Read Tasks Too Large, CurTask Size=%d >= maxPlaybackTasks=%d",
            cid, (ll)beginTime, (ll)endTime, intellType, current, limit);
        return 0;
    }
    std::shared_ptr<SmartReadSession> session;
    try {
        session.reset(new SmartReadSession);
    } catch (const std::bad_alloc&) {
        EndOpen();
        LOG_ERROR(
            "<%s [%d] %s>,Leave OpenReadSmartSession Fail, cameraId=%s beginTime=%lld endTime=%lld intellType=%d "
            "return NULL by new SmartReadSession Failed.",
            cid, (ll)beginTime, (ll)endTime, (int)intellType);
        return 0;
    }
    session->SetRuntimeHelper(m_pRuntimeHelper);
    const char* failure = nullptr;
    if (session->Open(cameraId, beginTime, endTime, intellType) != 1) {
        failure = "session->Open Failed.";
    } else if (session->QueryResult() != 1) {
        session->Close();
        failure = "session->QueryResult Failed.";
    }
    bool added = false;
    if (!failure) {
        ZUL_Guard g(&m_oSmartLock);
        try {
            // A release that ran meanwhile has emptied the lists for good: do not add to them.
            if (m_bIsInit.load()) {
                m_lsSmartReadSessions.push_back(session);
                added = true;
            }
        } catch (const std::bad_alloc&) {
        }
        if (!added) failure = "new SmartReadSession Failed.";
    }
    EndOpen();
    if (!added) {
        session->Release();
        LOG_ERROR(
            "<%s [%d] %s>,Leave OpenReadSmartSession Fail, cameraId=%s beginTime=%lld endTime=%lld intellType=%d "
            "return NULL by %s",
            cid, (ll)beginTime, (ll)endTime, (int)intellType, failure);
        return 0;
    }
    LOG_TRACE(
        "<%s [%d] %s>,Leave OpenReadSmartSession Success, cameraId=%s beginTime=%lld endTime=%lld intellType=%d "
        "Success return session=%p.",
        cid, (ll)beginTime, (ll)endTime, (int)intellType, (void*)session.get());
    return read_handle_of(session.get());
}

int CReadManagement::ReadNextSmartData(DRAVO_HANDLE h, DRAVO_SMART_ITEM* pItem) {
    if (!m_bIsInit.load() || h == 0) {
        LOG_ERROR(
            "<%s [%d] %s>,ReadNextSmartData hReadSession=%llu return ZUL_FALSE by Not IsInit OR hReadSession Is NULL",
            (ull)h);
        return SMART_READ_FAILED;
    }
    std::shared_ptr<SmartReadSession> s = FindSmartSession(h);
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,ReadNextSmartData hReadSession=%llu return ZUL_FALSE by hReadSession Not Found In "
                  "m_lsMediaReadSessions",
                  (ull)h);
        return SMART_READ_FAILED;
    }
    return s->ReadNextSmartData(pItem);
}

ZUL_BOOL CReadManagement::CloseReadSmartSession(DRAVO_HANDLE h) {
    if (!m_bIsInit.load() || h == 0) {
        LOG_ERROR(
            "<%s [%d] %s>,CloseReadSmartSession hReadSession=%llu return ZUL_FALSE by Not IsInit OR hReadSession Is "
            "NULL",
            (ull)h);
        return 0;
    }
    std::shared_ptr<SmartReadSession> s;
    {
        ZUL_Guard g(&m_oSmartLock);
        s = take_session(m_lsSmartReadSessions, h);
    }
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,CloseReadSmartSession hReadSession=%llu return ZUL_FALSE by hReadSession Not Found In "
                  "m_lsMediaReadSessions",
                  (ull)h);
        return 0;
    }
    s->Close();
    s->Release();
    LOG_TRACE("<%s [%d] %s>,CloseReadSmartSession hReadSession=%llu return ZUL_TRUE.", (ull)h);
    return 1;
}

// ---- picture search ------------------------------------------------------------------------

std::shared_ptr<CPicSearchSession> CReadManagement::FindPicSearchSession(DRAVO_HANDLE h) {
    ZUL_Guard g(&m_oPicSearchLock);
    return find_session(m_lsPicSearchSessions, h);
}

DRAVO_HANDLE CReadManagement::OpenSearchPicSession(const char* key, int64_t beginTime, int64_t endTime) {
    const char* cid = key ? key : "(null)";
    if (!m_bIsInit.load()) {
        LOG_ERROR("<%s [%d] %s>,OpenSearchPicSession Fail, by Not IsInit");
        return 0;
    }
    if (!read_local_time_ok(beginTime)) {
        LOG_ERROR("<%s [%d] %s>,Leave OpenSearchPicSession Fail localtime return NULL, cameraID=%s, error "
                  "beginTime=%llu, maybe error.",
                  cid, (ull)beginTime);
        return 0;
    }
    if (!read_local_time_ok(endTime)) {
        LOG_ERROR("<%s [%d] %s>,Leave OpenSearchPicSession Fail localtime return NULL, cameraID=%s, error "
                  "endTime=%llu, maybe error.",
                  cid, (ull)endTime);
        return 0;
    }
    const size_t limit = m_pRuntimeHelper ? m_pRuntimeHelper->GetServiceParam()->maxPlaybackTasks : 0;
    {
        ZUL_Guard g(&m_oPicSearchLock);
        if (m_lsPicSearchSessions.size() > limit) {
            LOG_ERROR("<%s [%d] %s>,OpenSearchPicSession Fail, cameraID=%s, beginTime=%llu, endTime=%llu", cid,
                      (ull)beginTime, (ull)endTime);
            return 0;
        }
    }
    std::shared_ptr<CPicSearchSession> session;
    try {
        session = std::make_shared<CPicSearchSession>();
    } catch (const std::bad_alloc&) {
    }
    if (session) {
        session->SetRuntimeHelper(m_pRuntimeHelper);
        if (session->OpenSearchSession(key, uint64_t(beginTime), uint64_t(endTime)) != 1) session.reset();
    }
    if (!session) {
        LOG_ERROR("<%s [%d] %s>,OpenSearchPicSession Fail, new CPicSearchSession return NULL, not enough memory, "
                  "cameraID=%s, beginTime=%llu, endTime=%llu",
                  cid, (ull)beginTime, (ull)endTime);
        return 0;
    }
    try {
        ZUL_Guard g(&m_oPicSearchLock);
        m_lsPicSearchSessions.push_back(session);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    const DRAVO_HANDLE h = read_handle_of(session.get());
    LOG_DEBUG("<%s [%d] %s>,OpenSearchPicSession cameraID=%s, beginTime=%llu, endTime=%llu,return hSearchPicHandle=%llu",
              cid, (ull)beginTime, (ull)endTime, (ull)h);
    return h;
}

int CReadManagement::GetSearchPicResultList(DRAVO_HANDLE h, std::list<std::string>* pUrlList) {
    if (!m_bIsInit.load() || h == 0) {
        LOG_ERROR("<%s [%d] %s>,GetSearchPicResultList hSearchPicHandle=%llu return 0 by Not IsInit or hReadSession Is "
                  "NULL",
                  (ull)h);
        return 0;
    }
    std::shared_ptr<CPicSearchSession> s = FindPicSearchSession(h);
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,GetSearchPicResultList hSearchPicHandle=%llu return 0 by hSearchPicHandle Not Found In "
                  "m_lsMediaReadSessions",
                  (ull)h);
        return 0;
    }
    if (!pUrlList) return 0;
    try {
        return s->SearchPicResultList(pUrlList);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int CReadManagement::GetSearchPicFilePieceList(DRAVO_HANDLE h, std::list<PIC_PIECE_ITEM>* pPieceList) {
    if (!m_bIsInit.load() || h == 0) {
        LOG_ERROR("<%s [%d] %s>,GetSearchPicFilePieceList hSearchPicHandle=%llu return 0 by Not IsInit or hReadSession "
                  "Is NULL",
                  (ull)h);
        return 0;
    }
    std::shared_ptr<CPicSearchSession> s = FindPicSearchSession(h);
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,GetSearchPicFilePieceList hSearchPicHandle=%llu return 0 by hSearchPicHandle Not Found "
                  "In m_lsMediaReadSessions",
                  (ull)h);
        return 0;
    }
    if (!pPieceList) return 0;
    try {
        std::vector<CPicSearchSession::PIC_FILE_ENTRY> files;
        s->GetSearchFilesInAllPackage(&files);
        for (const auto& f : files) {
            char* text = nullptr;
            if (base64_encode(reinterpret_cast<const unsigned char*>(f.packageDir.data()), uint32_t(f.packageDir.size()),
                              &text) < 0 ||
                !text)
                continue;
            PIC_PIECE_ITEM piece;
            piece.piece_index = text;
            std::free(text);
            piece.fileNo = f.fileNo;
            piece.segCount = f.segCount;
            pPieceList->push_back(piece);
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

int CReadManagement::GetOnePicFilePieceUrlList(DRAVO_HANDLE h, const PIC_PIECE_ITEM* piece,
                                               std::list<std::string>* pUrlList) {
    if (!m_bIsInit.load() || h == 0 || !piece) {
        LOG_ERROR("<%s [%d] %s>,GetOnePicFilePieceUrlList hSearchPicHandle=%llu return -1 by Not IsInit or "
                  "hSearchPicHandle Is NULL or pOnePicPieceInfo is NULL",
                  (ull)h);
        return -1;
    }
    std::shared_ptr<CPicSearchSession> s = FindPicSearchSession(h);
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,GetOnePicFilePieceUrlList hSearchPicHandle=%llu return 0 by hSearchPicHandle Not Found "
                  "In m_lsMediaReadSessions",
                  (ull)h);
        return 0;
    }
    if (!pUrlList) return 0;
    // The text decodes into a fixed buffer: longer texts are refused before decoding, so the
    // decoded bytes always leave the buffer NUL-terminated.
    unsigned char decoded[512] = {};
    const size_t maxText = (sizeof(decoded) - 1) / 3 * 4;
    const int n = piece->piece_index.size() > maxText ? -1 : base64_decode(piece->piece_index.c_str(), decoded);
    if (n <= 0) {
        LOG_ERROR("<%s [%d] %s>,base64_decode fail, input before decode pOnePicPieceInfo->piece_index=%s",
                  piece->piece_index.substr(0, 1024).c_str());
        return 0;
    }
    const std::string packageDir(reinterpret_cast<const char*>(decoded), size_t(n));
    // Only a package directory of the catalogue is searched.
    bool known = false;
    for (const std::string& p : m_pRuntimeHelper->GetPackageList()) known = known || p == packageDir;
    if (!known) {
        LOG_ERROR("<%s [%d] %s>,GetOnePicFilePieceUrlList hSearchPicHandle=%llu, piece names no package of the "
                  "catalogue, piece_index=%s",
                  (ull)h, piece->piece_index.substr(0, 1024).c_str());
        return 0;
    }
    try {
        return s->GetPicUrlInFiles(packageDir, piece->fileNo, piece->segCount, pUrlList);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

ZUL_BOOL CReadManagement::CloseSearchPicSession(DRAVO_HANDLE h) {
    if (!m_bIsInit.load() || h == 0) {
        LOG_ERROR("<%s [%d] %s>,CloseSearchPicSession hSearchPicHandle=%llu return 0 by Not IsInit or hSearchPicHandle "
                  "Is NULL",
                  (ull)h);
        return 0;
    }
    std::shared_ptr<CPicSearchSession> s;
    {
        ZUL_Guard g(&m_oPicSearchLock);
        s = take_session(m_lsPicSearchSessions, h);
    }
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,CloseSearchPicSession hSearchPicHandle=%llu return 0 by hSearchPicHandle Not Found In "
                  "m_lsMediaReadSessions",
                  (ull)h);
        return 0;
    }
    s->Close();
    LOG_TRACE("<%s [%d] %s>,CloseSearchPicSession close hSearchPicHandle=%llu In m_lsMediaReadSessions", (ull)h);
    return 1;
}

// ---- catalogue query -----------------------------------------------------------------------

ZUL_BOOL CReadManagement::CheckVideoByDate(int year, int month, int day) {
    if (!m_bIsInit.load() || !m_pRuntimeHelper) return 0;
    std::tm start{};
    start.tm_year = year - 1900;
    start.tm_mon = month - 1;
    start.tm_mday = day;
    start.tm_isdst = -1;
    std::tm stop = start;
    stop.tm_hour = 23;
    stop.tm_min = 59;
    stop.tm_sec = 59;
    const std::time_t b = std::mktime(&start);
    const std::time_t e = std::mktime(&stop);
    if (b == std::time_t(-1) || e == std::time_t(-1)) {
        LOG_ERROR("<%s [%d] %s>,CheckVideoByDate Fail, this=%p date=%04d-%02d-%02d cannot be converted.", (void*)this,
                  year, month, day);
        return 0;
    }
    return m_pRuntimeHelper->CheckRecDataExist(uint32_t(b), uint32_t(e)) ? 1 : 0;
}
