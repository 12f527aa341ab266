#include "record/WriteManagement.h"

#include <algorithm>

#include <cstring>
#include <new>
#include <vector>

#include "catalogue/DravoRuntimeHelper.h"
#include "diskprep/disk_check.h"
#include "catalogue/pic_head_check.h"
#include "platform/plat.h"
#include "platform/zullog.h"

// The log formats use %llu and %lld, which need exactly these types, whatever uint64_t and int64_t
// are on the platform.
typedef unsigned long long ull;
typedef long long ll;

namespace {

// Counted from the end of the last check, whether that was a periodic one or one set off by a
// write error.
constexpr uint32_t DISK_CHECK_PERIOD_MS = 60000;
constexpr uint32_t DISK_CHECK_STEP_MS = 100;  // how soon a write error is noticed
constexpr uint32_t SRC_POOL_BUFFER = 65536;
constexpr uint32_t TABLE_POOL_BUFFER = 8192;
constexpr uint32_t ACCESS_TEST_OPEN_FLAGS = 0x807;  // read, write, create when absent, sequential
constexpr uint8_t ACCESS_TEST_FILL = 0x08;
// How long a reopen waits for the index entry of its last close; a close still unsettled by
// then makes the camera go on in a new file.
constexpr uint32_t REOPEN_SETTLE_MS = 2000;
// How long a flush waits for the staged data and then its index entry.
constexpr uint32_t FLUSH_WAIT_MS = 10000;

}  // namespace

// Also right after an explicit Release: the maps are then empty and the started flags cleared, so
// nothing is taken down twice.
CWriteManagement::~CWriteManagement() { Release(); }

// Maps a running count to a handle that is never 0, the value the open calls return on failure.
// With 32-bit pointers the result stays between 2^30 and 2^31 - 1, so count 5 gives 1073741829 and
// the values repeat after 2^30 counts. Otherwise it is 2^32 plus the count, so count 5 gives
// 4294967301.
uint64_t write_session_handle_of_count(uint64_t count) {
#if UINTPTR_MAX == 0xFFFFFFFFu
    constexpr uint64_t FIRST = uint64_t(1) << 30;
    return FIRST + count % FIRST;
#else
    return (uint64_t(1) << 32) + count;
#endif
}

// Takes the registry lock for reading in the 32-bit range, so the caller must not hold that lock.
uint64_t CWriteManagement::NextHandle() {
    // Once the 32-bit range has gone round, a handle may still name a live session or one kept
    // for reuse: such handles are passed over.
    for (;;) {
        // The atomic step gives each caller a count of its own, so two opens running at once do
        // not get the same handle from one round of the range.
        const uint64_t count = m_nNextHandle.fetch_add(1);
        const uint64_t h = write_session_handle_of_count(count);
        // Values from 2^32 up come only from the 64-bit form, which does not go round in practice,
        // so the maps need no search.
        if (h >= (uint64_t(1) << 32)) return h;
        CReadLock g(m_oRegistryLock);
        // Both kinds are searched because they draw their handles from one counter; a handle in
        // use by either is skipped and the next count tried.
        if (!m_oNormal.live.count(h) && !m_oNormal.old.count(h) && !m_oExtended.live.count(h) &&
            !m_oExtended.old.count(h))
            return h;
    }
}

// ---- init and release -----------------------------------------------------------------------

bool CWriteManagement::Init(CDravoRuntimeHelper* pRuntimeHelper, int recordOverQuote, int onlyBackupService,
                            uint32_t backupRetentionDays) {
    if (m_bInited.load()) {
        Release();
        return false;
    }
    if (!pRuntimeHelper) {
        LOG_ERROR("<%s [%d] %s>,Init return Failed by pRuntimeHelper NULL");
        return false;
    }
    m_pRuntimeHelper = pRuntimeHelper;
    m_bInited.store(true);
    m_bWriteError.store(0);
    CloseCheckDiskHandles();
    const STORE_SERVICE_PARAM* sp = pRuntimeHelper->GetServiceParam();
    m_uMaxRecordTasks = sp->maxRecordTasks;

    if (m_oValidFilesMgr.Init(pRuntimeHelper, recordOverQuote, onlyBackupService, backupRetentionDays) != 1) {
        LOG_ERROR("<%s [%d] %s>,Init return Failed by m_oValidFilesMgr.Init FALSE");
        Release();
        return false;
    }
    m_bValidFilesStarted = true;

    // The writer's reports go through the catalogue's notifier too: never a host call on a
    // writer thread or under the writer's locks.
    if (!m_oWriteWrap.InitializeWrite(sp->buffLevel, sp->errorCallBack ? &CWriteManagement::WriterReportThunk : nullptr,
                                      pRuntimeHelper->GetManager(), pRuntimeHelper,
                                      SRC_POOL_BUFFER, TABLE_POOL_BUFFER, TABLE_POOL_BUFFER, sp->maxRecordTasks)) {
        LOG_ERROR("<%s [%d] %s>,Init return Failed by m_oWriteWrap.InitializeWrite FALSE");
        Release();
        return false;
    }
    m_bWriterStarted = true;
    m_oWriteWrap.SetIndexCallBack(&CWriteManagement::IndexNoteCallBack, this);
    m_oWriteWrap.SetWriteErrorCallBack(&CWriteManagement::WriteErrorCallBackThunk, this);

    m_hDiskCheckWake = ZUL_CreateEvent(ZUL_TRUE, ZUL_FALSE);
    if (m_hDiskCheckWake) hDiskCheckThread = ZUL_Thread_Create(&CWriteManagement::CheckDiskThread, this);
    if (hDiskCheckThread == ZUL_INVALID_THREAD) {
        LOG_ERROR("<%s [%d] %s>,Init return Failed by Create CheckDiskThread FALSE ZUL_GetSystemLastError=%u.",
                  ZUL_GetSystemLastError());
        Release();
        return false;
    }

    if (!m_oDataBufManage.Initialize(4 * sp->maxRecordTasks, pRuntimeHelper, &m_oValidFilesMgr)) {
        LOG_ERROR("<%s [%d] %s>,Init return Failed by m_oDataBufManage.Initialize FALSE");
        Release();
        return false;
    }
    m_bQueueStarted = true;
    m_oDataBufManage.SetWriteTaskCounter([this](uint32_t* in, uint32_t* out) {
        *in = m_oWriteWrap.InTaskNum();
        *out = m_oWriteWrap.OutTaskNum();
    });
    if (!m_oDataBufManage.StartWriteIndexThread()) {
        LOG_ERROR("<%s [%d] %s>,Init return Failed by Create WriteIndexThread FALSE ZUL_GetSystemLastError=%u.",
                  ZUL_GetSystemLastError());
        Release();
        return false;
    }
    m_oValidFilesMgr.SetIndexQueue(&m_oDataBufManage);
    LOG_TRACE("<%s [%d] %s>,Init Success.");
    return true;
}

// Shuts down in the order the data flows: opens in progress, sessions, writer, disk check thread,
// index thread, queue, valid files manager. Each part can still hand its last work to those after
// it, so the order must be kept. Init also calls this after a partial start, and the result is
// ZUL_TRUE in every case.
ZUL_BOOL CWriteManagement::Release() {
    LOG_DEBUG("<%s [%d] %s>,Enter CWriteManagement Release");
    bool wasInited;
    {
        // Under the registry lock: an open either reserved its camera before this (and is
        // waited for below) or sees the flag cleared and gives up.
        CWriteLock g(m_oRegistryLock);
        wasInited = m_bInited.exchange(false);
    }
    // Waits without a time limit until the opens that hold a reservation are done, since they
    // still use the writer and the valid files manager. No new one can join, as the flag is
    // already cleared. Every way out of an open must therefore drop its reservation, or this loop
    // would not end.
    for (;;) {
        {
            CReadLock g(m_oRegistryLock);
            if (m_oNormal.opening.empty() && m_oExtended.opening.empty()) break;
        }
        ZUL_Sleep(1);
    }

    // Take every session out of the maps first and release them without a registry lock: a
    // session's release closes its writer handle, whose progress report comes back here.
    std::vector<std::shared_ptr<CWriteSession>> normal;
    std::vector<std::shared_ptr<CWriteSessionEx>> extended;
    {
        CWriteLock g(m_oRegistryLock);
        // Takes live and kept sessions alike: a kept one is closed for writing but not yet
        // released.
        TakeAll<CWriteSession>(&normal);
        TakeAll<CWriteSessionEx>(&extended);
    }
    for (auto& s : normal) {
        if (!s) {
            LOG_TRACE("<%s [%d] %s>,Release exception NULL==pWriteSession 111");
            continue;
        }
        // The writer and the index queue are still running here, so the last index notes of the
        // session can be handled.
        s->Release();
    }
    LOG_DEBUG("<%s [%d] %s>,m_mWriteSessionIter Release...");
    LOG_DEBUG("<%s [%d] %s>,m_mOldWriteSessionIter Release...");
    for (auto& s : extended) {
        if (!s) {
            LOG_TRACE("<%s [%d] %s>, Release exception NULL==pWriteSessionEx 333");
            continue;
        }
        s->Release();
    }
    LOG_DEBUG("<%s [%d] %s>,m_mWriteSessionIterEx Release...");
    LOG_DEBUG("<%s [%d] %s>,m_mOldWriteSessionIterEx Release...");
    LOG_DEBUG("<%s [%d] %s>,m_mWriteSessioIDnIterEx Release...");
    // Drops the references held here. A session that another thread is still using lives on until
    // that thread lets go of its own.
    normal.clear();
    extended.clear();

    // Comes before the index thread stops, so that index notes the writer still delivers find a
    // working queue.
    if (m_bWriterStarted) {
        m_oWriteWrap.Destroy();
        m_bWriterStarted = false;
    }
    LOG_DEBUG("<%s [%d] %s>,m_oWriteWrap Release...");
    if (hDiskCheckThread != ZUL_INVALID_THREAD) {
        // Ends the thread's current wait at once instead of after its step of up to 100 ms. The
        // cleared init flag, not the event, is what makes the loop stop.
        if (m_hDiskCheckWake) ZUL_SetEvent(m_hDiskCheckWake);
        ZUL_Thread_Wait(hDiskCheckThread);
        hDiskCheckThread = ZUL_INVALID_THREAD;
    }
    // Only after the thread has ended, because it waits on this event.
    if (m_hDiskCheckWake) {
        ZUL_CloseEvent(m_hDiskCheckWake);
        m_hDiskCheckWake = nullptr;
    }
    // With the thread gone, no check can open a test file again after this.
    CloseCheckDiskHandles();
    LOG_DEBUG("<%s [%d] %s>,hDiskCheckThread Release...");
    // The index thread writes everything still queued before it ends.
    m_oValidFilesMgr.SetIndexQueue(nullptr);
    m_oDataBufManage.StopWriteIndexThread();
    LOG_DEBUG("<%s [%d] %s>,hWriteIdxThread Release...");
    if (m_bQueueStarted) {
        m_oDataBufManage.Release();
        m_bQueueStarted = false;
    }
    LOG_DEBUG("<%s [%d] %s>,m_oDataBufManage Release...");
    if (m_bValidFilesStarted) {
        m_oValidFilesMgr.Release();
        m_bValidFilesStarted = false;
    }
    // Logged only when this call ended an initialized instance, so the destructor stays quiet
    // after an explicit Release.
    if (wasInited) LOG_TRACE("<%s [%d] %s>,CWriteManagement Release Success.");
    return ZUL_TRUE;
}

// ---- registry helpers -----------------------------------------------------------------------

template <typename S>
std::shared_ptr<S> CWriteManagement::FindLive(uint64_t h) {
    // The pointer is copied under the lock, so the session stays in existence for the caller even
    // if another thread closes it and takes it out of the map meanwhile. Sessions kept for reuse
    // are not found here.
    CReadLock g(m_oRegistryLock);
    const REGISTRY<S>& reg = Registry<S>();
    auto it = reg.live.find(h);
    return it == reg.live.end() ? nullptr : it->second;
}

// The caller must hold the registry lock for writing. The set of cameras being opened is left
// alone, as Release has already waited for it to become empty.
template <typename S>
void CWriteManagement::TakeAll(std::vector<std::shared_ptr<S>>* out) {
    REGISTRY<S>& reg = Registry<S>();
    for (auto& kv : reg.live) out->push_back(kv.second);
    for (auto& kv : reg.old) out->push_back(kv.second);
    reg.live.clear();
    reg.old.clear();
    reg.cameraToHandle.clear();
}

template <typename S, typename F>
CWriteManagement::OPEN_RESULT<S> CWriteManagement::OpenInRegistry(const char* cameraId,
                                                                  const uint8_t* pFileHeader, uint32_t headerLen,
                                                                  bool countAllKinds, F onReserved) {
    OPEN_RESULT<S> r;
    if (!m_bInited.load() || !cameraId) return r;
    const std::string cam(cameraId);
    uint64_t h = 0;
    std::shared_ptr<S> reopen;
    {
        // Check and reserve in one step, so that two opens of one camera cannot both pass.
        CWriteLock g(m_oRegistryLock);
        REGISTRY<S>& reg = Registry<S>();
        if (!m_bInited.load()) {
            r.outcome = OPEN_OUTCOME::GAVE_UP;
            return r;
        }
        auto c = reg.cameraToHandle.find(cam);
        const bool hasEntry = c != reg.cameraToHandle.end();
        h = hasEntry ? c->second : 0;
        if ((h && reg.live.count(h)) || reg.opening.count(cam)) {
            r.outcome = OPEN_OUTCOME::EXISTS;
            return r;
        }
        r.count = reg.live.size() + reg.opening.size();
        if (countAllKinds) {
            r.count = m_oNormal.live.size() + m_oNormal.opening.size() + m_oExtended.live.size() +
                      m_oExtended.opening.size();
        }
        if (r.count >= m_uMaxRecordTasks) {
            r.outcome = OPEN_OUTCOME::LIMIT;
            return r;
        }
        if (hasEntry) {
            // The camera's entry names the session kept at its last close.
            auto o = h ? reg.old.find(h) : reg.old.end();
            if (o == reg.old.end() || !o->second) {
                r.outcome = OPEN_OUTCOME::NO_OLD;
                r.handle = h;
                return r;
            }
            reopen = o->second;
            reg.old.erase(o);
        }
        try {
            reg.opening.insert(cam);
        } catch (...) {
            if (reopen) reg.old[h] = reopen;
            r.outcome = OPEN_OUTCOME::GAVE_UP;
            return r;
        }
    }
    onReserved();
    r.handle = h;

    if (reopen) {
        // The file is continued only once its last close is in the index and the file released.
        reopen->WaitCloseSettled(REOPEN_SETTLE_MS);
        reopen->SetPoolWait(m_uPoolWaitMs.load());
        r.nRet = reopen->Open(cameraId, pFileHeader, headerLen);
        if (r.nRet == 1) SettleContinuedFile(reopen.get());
        if (r.nRet == 1 && m_fnReopenHook && reopen->ContinuedInSameFile()) m_fnReopenHook(1);
        {
            CWriteLock g(m_oRegistryLock);
            REGISTRY<S>& reg = Registry<S>();
            reg.opening.erase(cam);
            if (r.nRet == 1)
                reg.live[h] = reopen;
            else
                reg.old[h] = reopen;
        }
        // Changes sent from here on reach the session; those sent while it took the file over
        // are its own to decide now.
        if (r.nRet == 1) reopen->TakeOverSentChanges();
        r.outcome = r.nRet == 1 ? OPEN_OUTCOME::REOPENED : OPEN_OUTCOME::REOPEN_FAILED;
        r.session = reopen;
        return r;
    }

    auto unreserve = [&]() {
        CWriteLock g(m_oRegistryLock);
        REGISTRY<S>& reg = Registry<S>();
        reg.opening.erase(cam);
    };
    std::shared_ptr<S> s;
    if (S* raw = new (std::nothrow) S) {
        try {
            s.reset(raw);  // deletes raw when the control block cannot be made
        } catch (...) {
        }
    }
    if (!s) {
        unreserve();
        r.outcome = OPEN_OUTCOME::NO_MEMORY;
        return r;
    }
    h = NextHandle();
    r.handle = h;
    s->SetHandle(h);
    s->SetPoolWait(m_uPoolWaitMs.load());
    if (s->Init(&m_oWriteWrap, m_pRuntimeHelper, &m_oValidFilesMgr) != 1) {
        unreserve();
        r.outcome = OPEN_OUTCOME::INIT_FAILED;
        return r;
    }
    r.nRet = s->Open(cameraId, pFileHeader, headerLen);
    if (r.nRet != 1) {
        s->Release();
        unreserve();
        r.outcome = OPEN_OUTCOME::OPEN_FAILED;
        return r;
    }
    {
        CWriteLock g(m_oRegistryLock);
        REGISTRY<S>& reg = Registry<S>();
        reg.opening.erase(cam);
        reg.cameraToHandle[cam] = h;
        reg.live[h] = s;
    }
    r.outcome = OPEN_OUTCOME::OPENED;
    r.session = s;
    return r;
}

template <typename S>
CWriteManagement::CLOSE_RESULT CWriteManagement::CloseInRegistry(uint64_t h, int bAddtoOldSession) {
    CLOSE_RESULT r;
    std::shared_ptr<S> s = FindLive<S>(h);
    if (!s) return r;
    r.session = s.get();
    if (s->Close(&r.leftSpace, &r.segments) != 1) {
        r.outcome = CLOSE_OUTCOME::CLOSE_FAILED;
        return r;
    }
    const bool keep =
        r.leftSpace >= REC_KEEP_SESSION_MIN_SPACE && r.segments < MAX_SEGMENTS_PER_FILE && bAddtoOldSession;
    {
        CWriteLock g(m_oRegistryLock);
        REGISTRY<S>& reg = Registry<S>();
        auto it = reg.live.find(h);
        if (it != reg.live.end() && it->second == s) {
            reg.live.erase(it);
            if (keep) {
                reg.old[h] = s;
            } else {
                for (auto c = reg.cameraToHandle.begin(); c != reg.cameraToHandle.end(); ++c)
                    if (c->second == h) {
                        reg.cameraToHandle.erase(c);
                        break;
                    }
            }
        }
    }
    if (keep) {
        r.outcome = CLOSE_OUTCOME::KEPT;
        return r;
    }
    NoteRecentClose(s->CameraId(), s->CloseSettledSignal());
    s->Release();
    r.outcome = CLOSE_OUTCOME::RELEASED;
    return r;
}

// Sessions still being opened are not included, though the limit in OpenInRegistry does count
// them.
size_t CWriteManagement::LiveSessionCount(bool extended) {
    CReadLock g(m_oRegistryLock);
    return extended ? m_oExtended.live.size() : m_oNormal.live.size();
}

size_t CWriteManagement::OldSessionCount(bool extended) {
    CReadLock g(m_oRegistryLock);
    return extended ? m_oExtended.old.size() : m_oNormal.old.size();
}

// ---- normal sessions ------------------------------------------------------------------------

DRAVO_HANDLE CWriteManagement::OpenWriteSession(const char* cameraId, const uint8_t* pFileHeader, uint32_t headerLen,
                                                uint32_t dayQuote) {
    // Returns the session's handle, or 0 for every kind of failure; the log alone tells them
    // apart.
    LOG_TRACE("<%s [%d] %s>,Enter OpenWriteSession camera=%s pFileHeader=%p headerLen=%u, dayQuote=%d", cameraId,
              (const void*)pFileHeader, headerLen, int(dayQuote));
    const OPEN_RESULT<CWriteSession> r =
        OpenInRegistry<CWriteSession>(cameraId, pFileHeader, headerLen, false, [&]() {
            // Runs only once the camera is reserved, so the day quote is in place before the
            // session opens and stays unchanged when the open is refused.
            m_pRuntimeHelper->SetCameraDayQuote(cameraId, CWriteSessionBase::SessionTypeOfCameraId(cameraId),
                                                int(dayQuote));
        });
    const ull h = r.handle;
    switch (r.outcome) {
    case OPEN_OUTCOME::GAVE_UP:
        return 0;
    case OPEN_OUTCOME::NOT_INITED:
        LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSession Fail, camera=%s, write management not initialized",
                  cameraId ? cameraId : "(null)");
        return 0;
    case OPEN_OUTCOME::EXISTS:
        LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSession Fail, camera=%s, pFileHeader=%p, headerLen=%u, dayQuote=%d, "
                  "DRAVO_E_RECID_HAS_EXIST",
                  cameraId, (const void*)pFileHeader, headerLen, int(dayQuote));
        return 0;
    case OPEN_OUTCOME::LIMIT:
        LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSession Fail, camera=%s pFileHeader=%p headerLen=%u, dayQuote=%d, "
                  "DRAVO_E_TASKS_REACH_LIMIT, m_mSessionIDToWriteSession.size=%d >= maxRecordTasks=%u.",
                  cameraId, (const void*)pFileHeader, headerLen, int(dayQuote), int(r.count), m_uMaxRecordTasks);
        return 0;
    case OPEN_OUTCOME::NO_OLD:
        LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSession Fail, camera=%s, pFileHeader=%p, headerLen=%u, "
                  "dayQuote=%d, Find hSessionId=%llu, but pWriteSession=NULL.",
                  cameraId, (const void*)pFileHeader, headerLen, int(dayQuote), h);
        return 0;
    // The handle is the one the camera had before its last close.
    case OPEN_OUTCOME::REOPENED:
        LOG_TRACE("<%s [%d] %s>,OpenWriteSession Success, find in m_mOldCameraIDToWriteSession, camera=%s, "
                  "hSessionId=%llu, pFileHeader=%p, headerLen=%u dayQuote=%d, return nRet=%d, success.",
                  cameraId, h, (const void*)pFileHeader, headerLen, int(dayQuote), r.nRet);
        return h;
    case OPEN_OUTCOME::REOPEN_FAILED:
        LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSession Fail, find in m_mOldCameraIDToWriteSession, camera=%s, "
                  "hSessionId=%llu, pFileHeader=%p, headerLen=%u, dayQuote=%d, pWriteSession->Open nRet=%d,(1 means "
                  "Success, other means Fail)",
                  cameraId, h, (const void*)pFileHeader, headerLen, int(dayQuote), r.nRet);
        return 0;
    case OPEN_OUTCOME::NO_MEMORY:
        LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSession Fail, camera=%s, pFileHeader=%p, headerLen=%u, dayQuote=%d, "
                  "Fail DRAVO_E_ALLOC_MEM_FAILED(-16), new CWriteSession return NULL",
                  cameraId, (const void*)pFileHeader, headerLen, int(dayQuote));
        return 0;
    case OPEN_OUTCOME::INIT_FAILED:
        LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSession Fail, camera=%s, pFileHeader=%p, headerLen=%u, dayQuote=%d, "
                  "Fail DRAVO_E_WRITESESSION_INIT_FAIL(-29) pWriteSession->Init Error",
                  cameraId, (const void*)pFileHeader, headerLen, int(dayQuote));
        return 0;
    case OPEN_OUTCOME::OPEN_FAILED:
        LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSession Fail, pWriteSession=NULL, camera=%s, pFileHeader=%p "
                  "headerLen=%u, dayQuote=%d, last return, check nRet=%d (1 means Success, other means Fail).",
                  cameraId, (const void*)pFileHeader, headerLen, int(dayQuote), r.nRet);
        return 0;
    case OPEN_OUTCOME::OPENED:
        break;
    }
    LOG_TRACE("<%s [%d] %s>,Leave OpenWriteSession Success, pWriteSession=%p, camera=%s, pFileHeader=%p headerLen=%u, "
              "dayQuote=%d",
              (void*)r.session.get(), cameraId, (const void*)pFileHeader, headerLen, int(dayQuote));
    return h;
}
// The local reference keeps the session in existence for the whole write, even against a close on
// another thread. A handle that is closed, kept or unknown gives DRAVO_E_RECID_NOT_OPEN.
int CWriteManagement::WriteMediaData(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf, uint32_t uBufLen, int iDataType,
                                     uint16_t uRecType, const PIC_WRITE_PARAM* pPicInfo, PIC_LOCATION* retUrl,
                                     uint32_t uIntellType) {
    std::shared_ptr<CWriteSession> s = FindLive<CWriteSession>(hWriteSession);
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,WriteMediaData Fail, hWriteSession=%llu, pBuf=%p, uBufLen=%u, iDataType=%u, "
                  "uRecType=%u Fail DRAVO_E_RECID_NOT_OPEN, pWriteSession==NULL.",
                  (ull)hWriteSession, (const void*)pBuf, uBufLen, unsigned(iDataType), unsigned(uRecType));
        return DRAVO_E_RECID_NOT_OPEN;
    }
    return s->WriteMediaData(pBuf, uBufLen, iDataType, uRecType, pPicInfo, retUrl, uIntellType);
}

// Succeeds only when the index entry of the flushed data is reported as written. The signal
// travels with the staged data through the writer to the index queue, or is posted in OnIndexNote
// when there is no record. The caller must hold a reference to the session and must not hold the
// registry lock, as this can block for about ten seconds.
ZUL_BOOL CWriteManagement::FlushSession(CWriteSessionBase* s) {
    // The writer queues what is staged; once it is on disk its index entry is written, and
    // the signal comes back.
    IDX_WRITE_SIGNAL signal = CIdxWriteSignal::Create();
    std::vector<IDX_WRITE_SIGNAL> earlier;
    // A refused flush returns at once, as no signal can be counted on to come back.
    if (!signal || !s->FlushBufferData(signal, &earlier)) return ZUL_FALSE;
    // The files the session left before are described to the end as well.
    earlier.push_back(signal);
    // One deadline serves all signals together: started at tick 50000 it ends at 60000, and if the
    // first signal takes 7000 ms, the next has 3000 left.
    const uint64_t deadline = ZUL_GetTimeTick() + FLUSH_WAIT_MS;
    bool all = true;
    for (IDX_WRITE_SIGNAL& sg : earlier) {
        const uint64_t now = ZUL_GetTimeTick();
        // The comparison comes first because the ticks are unsigned: at tick 60500 against a
        // deadline of 60000 the difference would wrap to a huge wait.
        const uint32_t left = now < deadline ? uint32_t(deadline - now) : 0;
        bool written = false;
        // Past the deadline each remaining signal still gets 1 ms, so one that was already posted
        // is not taken for missing.
        if (!sg->TimedWait(left ? left : 1, &written)) {
            LOG_ERROR("<%s [%d] %s>,FlushData Fail, cameraid=%s no index write within %u ms", s->CameraId().c_str(),
                      FLUSH_WAIT_MS);
            return ZUL_FALSE;
        }
        // The earlier files only have to be reported within the time; the result of this flush's
        // own signal alone decides the return value.
        if (sg == signal) all = all && written;
    }
    return all ? ZUL_TRUE : ZUL_FALSE;
}

// Blocks the caller for the wait in FlushSession, with the session held by a local reference.
ZUL_BOOL CWriteManagement::FlushData(DRAVO_HANDLE hWriteSession) {
    std::shared_ptr<CWriteSession> s = FindLive<CWriteSession>(hWriteSession);
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,FlushData hWriteSession=%llu Fail, by pWriteSession==NULL", (ull)hWriteSession);
        return ZUL_FALSE;
    }
    if (!FlushSession(s.get())) {
        LOG_ERROR("<%s [%d] %s>,FlushData Fail, hWriteSession=%llu ZUL_FALSE UpdateOneRecFileIdx return False",
                  (ull)hWriteSession);
        return ZUL_FALSE;
    }
    LOG_TRACE("<%s [%d] %s>,FlushData Success, hWriteSession=%llu ZUL_TRUE.", (ull)hWriteSession);
    return ZUL_TRUE;
}

// Returns ZUL_TRUE both when the session was kept and when it was released; in either case the
// handle no longer takes writes. A kept session's handle works again after the camera is reopened.
ZUL_BOOL CWriteManagement::CloseWriteSession(DRAVO_HANDLE hWriteSession, int bAddtoOldSession) {
    LOG_TRACE("<%s [%d] %s>,Enter CloseWriteSession hWriteSession=%llu, bAddtoOldSession=%d (0 false, 1 true).",
              (ull)hWriteSession, bAddtoOldSession);
    const CLOSE_RESULT r = CloseInRegistry<CWriteSession>(hWriteSession, bAddtoOldSession);
    switch (r.outcome) {
    case CLOSE_OUTCOME::NOT_FOUND:
        LOG_ERROR("<%s [%d] %s>,Leave CloseWriteSession Fail, hWriteSession=%llu by pWriteSession == NULL",
                  (ull)hWriteSession);
        return ZUL_FALSE;
    case CLOSE_OUTCOME::CLOSE_FAILED:
        LOG_ERROR("<%s [%d] %s>,Leave CloseWriteSession Fail, hWriteSession=%llu, pWriteSession=%p "
                  "pWriteSession->Close False",
                  (ull)hWriteSession, r.session);
        return ZUL_FALSE;
    case CLOSE_OUTCOME::KEPT:
        LOG_TRACE("<%s [%d] %s>,Leave CloseWriteSession Success, hWriteSession=%llu leftSpace=%d segmentNum=%d, has "
                  "left space, add to OldWriteSessionMap.",
                  (ull)hWriteSession, int(r.leftSpace), int(r.segments));
        return ZUL_TRUE;
    case CLOSE_OUTCOME::RELEASED:
        break;
    }
    LOG_TRACE("<%s [%d] %s>,Leave CloseWriteSession Success hWriteSession=%llu, leftSpace=%d, segmentNum=%d, Close "
              "Normal, Delete From WriteSessionMap.",
              (ull)hWriteSession, int(r.leftSpace), int(r.segments));
    return ZUL_TRUE;
}

// ---- extended sessions ----------------------------------------------------------------------

DRAVO_HANDLE CWriteManagement::OpenWriteSessionEx(const char* cameraId, const uint8_t* pFileHeader,
                                                  uint32_t headerLen) {
    // Differs from the normal open in two ways: sessions of both kinds count towards the limit,
    // and no day quote is set.
    LOG_TRACE("<%s [%d] %s>,Enter OpenWriteSessionEx camera=%s, pFileHeader=%p headerLen=%u", cameraId,
              (const void*)pFileHeader, headerLen);
    const OPEN_RESULT<CWriteSessionEx> r =
        OpenInRegistry<CWriteSessionEx>(cameraId, pFileHeader, headerLen, true, []() {});
    const ull h = r.handle;
    switch (r.outcome) {
    case OPEN_OUTCOME::GAVE_UP:
        return 0;
    case OPEN_OUTCOME::NOT_INITED:
        LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSessionEx Fail, camera=%s, write management not initialized",
                  cameraId ? cameraId : "(null)");
        return 0;
    case OPEN_OUTCOME::EXISTS:
        LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSessionEx Fail, camera=%s, pFileHeader=%p, headerLen=%u cameraid "
                  "has opened, return NULL",
                  cameraId, (const void*)pFileHeader, headerLen);
        return 0;
    case OPEN_OUTCOME::LIMIT:
        LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSessionEx Fail, camera=%s, pFileHeader=%p, headerLen=%u, Error "
                  "return NULL, Task TOO large, (iWriteSessionCount + iWriteSessionExCount)=%d >= "
                  "maxRecordTasks=%d.",
                  cameraId, (const void*)pFileHeader, headerLen, int(r.count), int(m_uMaxRecordTasks));
        return 0;
    case OPEN_OUTCOME::NO_OLD:
        // Only the log text depends on this test: the camera's entry holds either no handle or one
        // that leads to no kept session. Both return 0.
        if (h == 0) {
            LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSessionEx Error, Find Cameraid=%s, in "
                      "m_mCameraIDToWriteSessionIDEx but nSessionID==NULL, pFileHeader=%p, headerLen=%u, Leave "
                      "return NULL",
                      cameraId, (const void*)pFileHeader, headerLen);
            return 0;
        }
        LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSessionEx Error return NULL, open old WriteSessionEx "
                  "Fail!camera=%s, pFileHeader=%p, headerLen=%u ,not find SessionID=%llu in old "
                  "WritesessionExMap",
                  cameraId, (const void*)pFileHeader, headerLen, h);
        return 0;
    case OPEN_OUTCOME::REOPENED:
        LOG_TRACE("<%s [%d] %s>,Leave OpenWriteSessionEx Success, camera=%s, pFileHeader=%p, headerLen=%u return "
                  "pWriteSessionEx=%p, find in m_mOldCameraIDToWriteSessionEx.",
                  cameraId, (const void*)pFileHeader, headerLen, (void*)r.session.get());
        return h;
    case OPEN_OUTCOME::REOPEN_FAILED:
        LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSessionEx Error open old WriteSessionEx Fail, camera=%s, "
                  "pFileHeader=%p, headerLen=%u return NULL, pWriteSessionEx->Open nRet=%d find in "
                  "m_mOldCameraIDToWriteSessionEx.",
                  cameraId, (const void*)pFileHeader, headerLen, r.nRet);
        return 0;
    case OPEN_OUTCOME::NO_MEMORY:
        LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSessionEx Fail, return NULL, camera=%s, pFileHeader=%p, headerLen=%u "
                  "new CWriteSessionEx return NULL.",
                  cameraId, (const void*)pFileHeader, headerLen);
        return 0;
    case OPEN_OUTCOME::INIT_FAILED:
        LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSessionEx Fail, return NULL, camera=%s, pFileHeader=%p, headerLen=%u "
                  "Fail pWriteSessionEx->Init False",
                  cameraId, (const void*)pFileHeader, headerLen);
        return 0;
    case OPEN_OUTCOME::OPEN_FAILED:
        LOG_ERROR("<%s [%d] %s>,Leave OpenWriteSessionEx Fail return pWriteSessionEx=NULL, camera=%s, "
                  "pFileHeader=%p,headerLen=%u Fail, pWriteSessionEx->Open Fail return=%d",
                  cameraId, (const void*)pFileHeader, headerLen, r.nRet);
        return 0;
    case OPEN_OUTCOME::OPENED:
        break;
    }
    LOG_TRACE("<%s [%d] %s>,Leave OpenWriteSessionEx Success, return pWriteSessionEx=%p, camera=%s, pFileHeader=%p, "
              "headerLen=%u success.",
              (void*)r.session.get(), cameraId, (const void*)pFileHeader, headerLen);
    return h;
}
// Takes the frame time from the caller, where the normal write takes picture parameters and
// returns a location. Only extended handles are found here.
int CWriteManagement::WriteMediaDataEx(DRAVO_HANDLE hWriteSession, const uint8_t* pBuf, uint32_t uBufLen,
                                       int iDataType, uint16_t uRecType, int64_t tFrame, uint32_t uIntellType) {
    std::shared_ptr<CWriteSessionEx> s = FindLive<CWriteSessionEx>(hWriteSession);
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,WriteMediaDataEx Fail, hWriteSession=%llu pBuf=%p uBufLen=%u iDataType=%u uRecType=%u "
                  "Fail DRAVO_E_RECID_NOT_OPEN, pWriteSessionEx == NULL.",
                  (ull)hWriteSession, (const void*)pBuf, uBufLen, unsigned(iDataType), unsigned(uRecType));
        return DRAVO_E_RECID_NOT_OPEN;
    }
    return s->WriteMediaData(pBuf, uBufLen, iDataType, uRecType, tFrame, uIntellType);
}

// Shares FlushSession with the normal sessions, so the same time limit and the same rule for
// success hold.
ZUL_BOOL CWriteManagement::FlushDataEx(DRAVO_HANDLE hWriteSession) {
    std::shared_ptr<CWriteSessionEx> s = FindLive<CWriteSessionEx>(hWriteSession);
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,FlushData Fail, hWriteSession=%llu by pWriteSessionEx==NULL.", (ull)hWriteSession);
        return ZUL_FALSE;
    }
    if (!FlushSession(s.get())) {
        LOG_ERROR("<%s [%d] %s>,FlushDataEx Fail, hWriteSession=%llu pWriteSessionEx=%p ZUL_FALSE by "
                  "UpdateOneRecFileIdx false",
                  (ull)hWriteSession, (void*)s.get());
        return ZUL_FALSE;
    }
    LOG_TRACE("<%s [%d] %s>,FlushDataEx Success, hWriteSession=%llu pWriteSessionEx=%p ZUL_TRUE", (ull)hWriteSession,
              (void*)s.get());
    return ZUL_TRUE;
}

// Follows the same rules as CloseWriteSession, but searches the extended sessions only; a normal
// handle gives ZUL_FALSE.
ZUL_BOOL CWriteManagement::CloseWriteSessionEx(DRAVO_HANDLE hWriteSession, int bAddtoOldSession) {
    LOG_TRACE("<%s [%d] %s>,Enter CloseWriteSessionEx hWriteSession=%llu, bAddtoOldSession=%d (0 false, 1 true)",
              (ull)hWriteSession, bAddtoOldSession);
    const CLOSE_RESULT r = CloseInRegistry<CWriteSessionEx>(hWriteSession, bAddtoOldSession);
    switch (r.outcome) {
    case CLOSE_OUTCOME::NOT_FOUND:
        LOG_ERROR("<%s [%d] %s>, CloseWriteSessionEx Fail, hWriteSession=%llu by pWriteSession == NULL",
                  (ull)hWriteSession);
        return ZUL_FALSE;
    case CLOSE_OUTCOME::CLOSE_FAILED:
        LOG_ERROR("<%s [%d] %s>,CloseWriteSessionEx Fail, hWriteSession=%llu pWriteSessionEx=%p, by "
                  "pWriteSessionEx->Close FAILED.",
                  (ull)hWriteSession, r.session);
        return ZUL_FALSE;
    case CLOSE_OUTCOME::KEPT:
        LOG_TRACE("<%s [%d] %s>,CloseWriteSessionEx Success, hWriteSession=%llu leftSpace=%d segmentNum=%d, has left "
                  "space, add to OldWriteSessionExMap",
                  (ull)hWriteSession, int(r.leftSpace), int(r.segments));
        return ZUL_TRUE;
    case CLOSE_OUTCOME::RELEASED:
        break;
    }
    LOG_TRACE("<%s [%d] %s>,CloseWriteSessionEx Success, hWriteSession=%llu leftSpace=%d segmentNum=%d, Close Normal, "
              "Delete From Normal WriteSessionExMap",
              (ull)hWriteSession, int(r.leftSpace), int(r.segments));
    return ZUL_TRUE;
}
// Needs a live extended session; both times are passed on to it as they are.
int CWriteManagement::SwitchSegmentEx(DRAVO_HANDLE hWriteSession, int64_t tPreTime, int64_t tCurTime) {
    std::shared_ptr<CWriteSessionEx> s = FindLive<CWriteSessionEx>(hWriteSession);
    if (!s) {
        LOG_ERROR("<%s [%d] %s>,SwitchSegmentEx hWriteSession=%llu tPreTime=%lld, tCurTime=%lld, pWriteSessionEx==NULL "
                  "DRAVO_E_RECID_NOT_OPEN",
                  (ull)hWriteSession, (ll)tPreTime, (ll)tCurTime);
        return DRAVO_E_RECID_NOT_OPEN;
    }
    return s->SwitchSegmentEx(tPreTime, tCurTime);
}

// ---- index and lookups ----------------------------------------------------------------------

ZUL_BOOL CWriteManagement::UpdateOneRecFileIdx(const std::string& package, uint32_t fileID, const IDX_RECORD* record,
                                               const IDX_WRITE_SIGNAL& signal, ZUL_BOOL bReleaseFile) {
    // Goes into the same queue as the entries that come from the writer's notes in OnIndexNote.
    return m_oDataBufManage.UpdateOneRecFileIdx(package, fileID, record, signal, bReleaseFile);
}

RECORD_CHANGE_REF CWriteManagement::SendChangeToSession(CWriteSessionBase* s, const RECORD_CHANGE& c,
                                                        std::string* path) {
    if (!s) return nullptr;
    bool queue = false;
    std::string package;
    uint32_t fileNo = 0;
    RECORD_CHANGE_REF e = s->SendChangeToOwnFile(c, nullptr, 0, path, &queue, &package, &fileNo);
    // The writer had noted the file's last already: the index queue writes the change.
    if (e && queue && !m_oDataBufManage.QueueRecordChange(package, fileNo)) e->written->Post(false);
    return e;
}

RECORD_CHANGE_REF CWriteManagement::SendRecordChange(const std::string& package, uint32_t fileNo,
                                                     const RECORD_CHANGE& c) {
    const std::string camera(c.cameraId, strnlen(c.cameraId, sizeof(c.cameraId)));
    RECORD_CHANGE_REF e = RECORD_CHANGE_ENTRY::Make(c);
    if (!e) return nullptr;
    // A file's owner changes only while it is busy with the file (a session taking it on or
    // letting it go): asked again, the owner of the moment answers.
    constexpr int ATTEMPTS = 3;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        std::shared_ptr<CWriteSession> n = GetWriteSession(camera.c_str());
        std::shared_ptr<CWriteSessionEx> x = GetWriteSessionEx(GetWriteSessionIDEx(camera.c_str()));
        for (CWriteSessionBase* s : {static_cast<CWriteSessionBase*>(n.get()), static_cast<CWriteSessionBase*>(x.get())}) {
            if (!s) continue;
            bool queue = false;
            if (RECORD_CHANGE_REF own = s->SendChangeToOwnFile(c, &package, fileNo, nullptr, &queue)) {
                if (queue && !m_oDataBufManage.QueueRecordChange(package, fileNo)) own->written->Post(false);
                return own;
            }
        }
        bool registered = false;
        const int r = m_oWriteWrap.ApplyRecordChange(nullptr, package, fileNo, e.get(), [&](IDX_RECORD* newest) {
            registered = m_pRuntimeHelper->DecideRecordChange(package, fileNo, newest, e);
        });
        if (r == CWriteWrap::RECORD_CHANGE_TAKEN) {
            // It changed nothing (not kept), or the index could not keep it.
            if (e->assigned == 0 || !e->applies)
                e->written->Post(true);
            else if (!registered)
                e->written->Post(false);
            return e;
        }
        if (r != CWriteWrap::RECORD_CHANGE_SESSION_OWNED) break;
    }
    // No session or writer notes the file: the index queue decides the change against the
    // file's record as it writes it.
    bool gone = false;
    bool held = false;
    if (m_fnSendHook) m_fnSendHook();
    if (!m_pRuntimeHelper->AddRecordChange(package, fileNo, e, &held, &gone)) {
        e->written->Post(false);
        return e;
    }
    if (gone) {
        e->written->Post(true);  // the recording meant is no longer there: nothing to write
        return e;
    }
    if (held) {
        // Held by a session not reachable a moment ago (taking the file over, or opening in it):
        // one that became reachable since may have looked at the file's list before the change
        // was in it, and is asked to decide it now. One that is still not reachable looks at the
        // list once it is.
        std::shared_ptr<CWriteSession> n = GetWriteSession(camera.c_str());
        std::shared_ptr<CWriteSessionEx> x = GetWriteSessionEx(GetWriteSessionIDEx(camera.c_str()));
        if (n) n->DecideSentChanges(package, fileNo);
        if (x) x->DecideSentChanges(package, fileNo);
        if (e->Decided()) return e;
    }
    if (!m_oDataBufManage.QueueRecordChange(package, fileNo)) e->written->Post(false);
    return e;
}

void CWriteManagement::NoteRecentClose(const std::string& cameraId, const IDX_WRITE_SIGNAL& settled) {
    if (!settled || settled->TimedWait(0, nullptr)) return;
    std::lock_guard<std::mutex> g(m_oRecentCloseLock);
    try {
        std::vector<IDX_WRITE_SIGNAL>& v = m_mRecentCloses[cameraId];
        // Settled ones are forgotten as new ones come.
        v.erase(std::remove_if(v.begin(), v.end(), [](const IDX_WRITE_SIGNAL& x) { return x->TimedWait(0, nullptr); }),
                v.end());
        v.push_back(settled);
    } catch (const std::bad_alloc&) {
        // Not remembered: a lock right after the close may then find the file still held.
    }
}

void CWriteManagement::WaitKeptSessionsSettled(const char* cameraId) {
    if (!cameraId) return;
    std::shared_ptr<CWriteSession> n, ln;
    std::shared_ptr<CWriteSessionEx> x, lx;
    {
        CReadLock g(m_oRegistryLock);
        auto c = m_oNormal.cameraToHandle.find(cameraId);
        if (c != m_oNormal.cameraToHandle.end()) {
            auto o = m_oNormal.old.find(c->second);
            if (o != m_oNormal.old.end()) n = o->second;
            auto l = m_oNormal.live.find(c->second);
            if (l != m_oNormal.live.end()) ln = l->second;
        }
        auto cx = m_oExtended.cameraToHandle.find(cameraId);
        if (cx != m_oExtended.cameraToHandle.end()) {
            auto o = m_oExtended.old.find(cx->second);
            if (o != m_oExtended.old.end()) x = o->second;
            auto l = m_oExtended.live.find(cx->second);
            if (l != m_oExtended.live.end()) lx = l->second;
        }
    }
    if (n) n->WaitCloseSettled(REOPEN_SETTLE_MS);
    if (x) x->WaitCloseSettled(REOPEN_SETTLE_MS);
    std::vector<IDX_WRITE_SIGNAL> pending;
    {
        std::lock_guard<std::mutex> g(m_oRecentCloseLock);
        auto it = m_mRecentCloses.find(cameraId);
        if (it != m_mRecentCloses.end()) {
            pending.swap(it->second);
            m_mRecentCloses.erase(it);
        }
    }
    try {
        for (CWriteSessionBase* live : {static_cast<CWriteSessionBase*>(ln.get()), static_cast<CWriteSessionBase*>(lx.get())})
            if (live)
                for (IDX_WRITE_SIGNAL& sg : live->LeftFileSignals()) pending.push_back(sg);
    } catch (const std::bad_alloc&) {
        // What could be collected is waited for.
    }
    bool written = false;
    for (IDX_WRITE_SIGNAL& sg : pending) sg->TimedWait(REOPEN_SETTLE_MS, &written);
}

void CWriteManagement::SettleContinuedFile(CWriteSessionBase* s) {
    if (!s->ContinuedInSameFile()) return;
    if (m_fnReopenHook) m_fnReopenHook(0);
    std::string package;
    uint32_t fileNo = 0;
    std::unique_ptr<IDX_RECORD> rec(new (std::nothrow) IDX_RECORD);
    if (!rec || !s->GetWriteSessionInfo(&package, rec.get(), &fileNo)) return;
    // What changes sent while the session was away made of the file is in the index once the
    // file's queued update is written; the session takes it over, so that its own record does
    // not bring the old statuses back.
    m_oDataBufManage.WaitQueuedUpdate(package, fileNo);
    s->AdoptStoredStatuses();
}

// A camera whose session is only kept has an entry but no live session, so it gives a null
// pointer, as does an unknown or null camera.
std::shared_ptr<CWriteSession> CWriteManagement::GetWriteSession(const char* cameraId) {
    if (!cameraId) return nullptr;
    CReadLock g(m_oRegistryLock);
    auto c = m_oNormal.cameraToHandle.find(cameraId);
    if (c == m_oNormal.cameraToHandle.end()) return nullptr;
    auto it = m_oNormal.live.find(c->second);
    return it == m_oNormal.live.end() ? nullptr : it->second;
}

// Unlike GetWriteSessionHandle, this also returns the handle of a session that is only kept. A
// caller that needs a live one must look the handle up with GetWriteSessionEx.
DRAVO_HANDLE CWriteManagement::GetWriteSessionIDEx(const char* cameraId) {
    if (!cameraId) return 0;
    CReadLock g(m_oRegistryLock);
    auto c = m_oExtended.cameraToHandle.find(cameraId);
    return c == m_oExtended.cameraToHandle.end() ? 0 : c->second;
}

std::shared_ptr<CWriteSessionEx> CWriteManagement::GetWriteSessionEx(DRAVO_HANDLE hWriteSession) {
    return FindLive<CWriteSessionEx>(hWriteSession);
}

std::shared_ptr<CWriteSession> CWriteManagement::GetWriteSessionByHandle(DRAVO_HANDLE hWriteSession) {
    return FindLive<CWriteSession>(hWriteSession);
}

// Tests the live map too, so a camera whose session is kept gives 0.
DRAVO_HANDLE CWriteManagement::GetWriteSessionHandle(const char* cameraId) {
    if (!cameraId) return 0;
    CReadLock g(m_oRegistryLock);
    auto c = m_oNormal.cameraToHandle.find(cameraId);
    if (c == m_oNormal.cameraToHandle.end() || !m_oNormal.live.count(c->second)) return 0;
    return c->second;
}

// Gives 1 when either kind of session of this camera is writing the segment now, otherwise 0. A
// null camera needs no test of its own: the lookups give null and handle 0, and no session has
// handle 0.
int CWriteManagement::CheckSegmentState(const char* cameraId, int64_t fileStartTime, int segIndex) {
    std::shared_ptr<CWriteSession> s = GetWriteSession(cameraId);
    std::shared_ptr<CWriteSessionEx> x = GetWriteSessionEx(GetWriteSessionIDEx(cameraId));
    if (!s && !x) {
        LOG_NOTICE("<%s [%d] %s>,CheckSegmentState Get WriteSession and GetWriteSessionEx Fail, cameraID=%s.",
                   cameraId ? cameraId : "(null)");
        return 0;
    }
    // The sessions compare the start time as a 32-bit value.
    const uint32_t start = uint32_t(fileStartTime);
    if (s && s->IsWritingSegment(start, segIndex)) return 1;
    if (x && x->IsWritingSegment(start, segIndex)) return 1;
    return 0;
}

// ---- callbacks from the writer ----------------------------------------------------------------

void CWriteManagement::IndexNoteCallBack(WRITE_INDEX_NOTE& note, void* user) {
    // The user pointer is the manager that Init registered along with this function.
    static_cast<CWriteManagement*>(user)->OnIndexNote(note);
}

int DRAVO_CALL CWriteManagement::WriterReportThunk(DravoManager*, void* user, int kind, int code, void* info) {
    static_cast<CDravoRuntimeHelper*>(user)->ReportError(kind, code, static_cast<const char*>(info));
    return 0;
}

void CWriteManagement::WriteErrorCallBackThunk(const char* cameraId, const char* fileName, int errorCode, void* user) {
    static_cast<CWriteManagement*>(user)->WriteErrorCallBack(cameraId, fileName, errorCode);
}

// Carries the writer's progress into the index. With a record, the signals go to the queue
// together with it, so whoever flushes learns the result once the entry has been dealt with.
// Without one there is nothing to queue, and the signals are answered here.
void CWriteManagement::OnIndexNote(WRITE_INDEX_NOTE& note) {
    if (note.record) {
        m_oDataBufManage.UpdateOneRecFileIdx(note.package, note.fileNo, note.record.get(), &note.signals,
                                             note.release ? ZUL_TRUE : ZUL_FALSE);
        return;
    }
    // Nothing of the file ever reached the disk: the index keeps what it had, and a closed file
    // goes back to the allocation.
    if (note.release) m_oValidFilesMgr.ClearFileUsed(note.package, note.fileNo);
    // Without a record, a file that stays open counts as flushed, since there was nothing to
    // write, so a waiting FlushSession gets true. A file being released gets false. Each waiter
    // must be answered, or it would sit out its whole time limit.
    for (IDX_WRITE_SIGNAL& sg : note.signals)
        if (sg) sg->Post(!note.release);
    note.signals.clear();
}

// Runs on the writer's threads, so it only sets marks and does no slow work. The disk check thread
// picks up the flag at its next step, within about 100 ms when it is not already busy with a
// check. The flag is set for every error code, even when no session is told.
void CWriteManagement::WriteErrorCallBack(const char* cameraId, const char* fileName, int errorCode) {
    m_bWriteError.store(1);
    LOG_TRACE("<%s [%d] %s>,WriteWrap WriteErrorCallBack cameraID=%s szFileName=%s errorCode=%d",
              cameraId ? cameraId : "", fileName ? fileName : "", errorCode);
    // An open that failed on the writer's thread (0) leaves the session in a file it cannot use,
    // as a failed write (1) does.
    if ((errorCode != 0 && errorCode != 1) || !cameraId) return;
    // The session moves to a new file at its next write, on its own thread: the writer's threads
    // never wait for a session. Extended sessions are known to the writer by their handle text.
    if (std::shared_ptr<CWriteSession> s = GetWriteSession(cameraId)) s->NoteWriteError(fileName);
    // The text is read as a number and looked up as a handle: "4294967301" finds the extended
    // session with that handle. Handles start at 2^30 or 2^32, so a camera id such as "1001" finds
    // none here.
    if (std::shared_ptr<CWriteSessionEx> x = GetWriteSessionEx(DRAVO_HANDLE(ZUL_Atoi64(cameraId))))
        x->NoteWriteError(fileName);
}

// ---- disk check -----------------------------------------------------------------------------

unsigned int CWriteManagement::CheckDiskThread(void* arg) {
    static_cast<CWriteManagement*>(arg)->RunCheckDisk();
    return 0;
}

// Checks the disks after each reported write error and otherwise once per period, until the init
// flag is cleared. Short waits between the tests keep the answer to an error quick.
void CWriteManagement::RunCheckDisk() {
    LOG_NOTICE("<%s [%d] %s>,Enter CheckDiskThread");
    uint64_t last = ZUL_GetTimeTick();
    for (;;) {
        // The flag is taken before the check, so an error that arrives while the check runs sets
        // it again and leads to another one. The period then starts afresh.
        if (m_bWriteError.exchange(0)) {
            CheckAssignedDisk();
            last = ZUL_GetTimeTick();
            continue;
        }
        if (!m_bInited.load()) break;
        ZUL_WaitEvent(m_hDiskCheckWake, DISK_CHECK_STEP_MS);
        // Tested again after the wait, so that a wake-up from Release leads straight out and not
        // into another check.
        if (!m_bInited.load()) break;
        const uint64_t now = ZUL_GetTimeTick();
        // The ticks are unsigned: should the clock step back from 500 to 400, the difference would
        // wrap to a huge number and start a check at once. The period restarts from the earlier
        // time instead.
        if (now < last) last = now;
        if (now - last >= DISK_CHECK_PERIOD_MS) {
            CheckAssignedDisk();
            // A fresh picture serial after each periodic check.
            pic_serial_reseed();
            last = ZUL_GetTimeTick();
        }
    }
    LOG_NOTICE("<%s [%d] %s>,Leave CheckDiskThread");
}

// Takes the same lock as the check, so a file is not closed while a check is writing to it.
void CWriteManagement::CloseCheckDiskHandles() {
    ZUL_Guard g(&m_oCheckLock);
    for (auto& kv : m_mCheckDiskHandle)
        if (kv.second != ZUL_INVALID_FILE) ZUL_CloseFile(kv.second);
    m_mCheckDiskHandle.clear();
}

// Tries each configured disk in turn: drive type, record directory, then a real write to a test
// file. The first test that fails sets the kind of error, and 0 means the disk works. A working
// disk has an earlier error lifted, a failing one is reported and its files are taken out of use.
// The check lock is held throughout, so only one check runs at a time.
void CWriteManagement::CheckAssignedDisk() {
    if (!m_pRuntimeHelper) return;
    ZUL_Guard g(&m_oCheckLock);
    std::memset(m_testBlock, ACCESS_TEST_FILL, sizeof(m_testBlock));
    const std::vector<std::string> disks = m_pRuntimeHelper->GetServiceParam()->diskPath;
    for (const std::string& disk : disks) {
        // Lets a shutdown go ahead after the disk in hand, without waiting for the whole list.
        if (!m_bInited.load()) break;
        const size_t colon = disk.find(':');
        // Keeps only what stands before the colon, so "D" and "D:/video" both become the root
        // "D:\".
        const std::string root = (colon == std::string::npos ? disk : disk.substr(0, colon)) + ":\\";
        uint32_t kind = 0;
        const uint32_t type = plat_get_drive_type(root.c_str());
        const std::string recordDir = root + DRAVO_RECORD_ROOT;
        const std::string testPath = recordDir + "/" + DRAVO_ACCESS_TEST_FILE;
        uint32_t attr = 0;
        // Tested first, so that a removable or unknown drive is refused without touching its
        // files.
        if (type != PLAT_DRIVE_FIXED && type != PLAT_DRIVE_REMOTE) {
            LOG_WARN("<%s [%d] %s>,CheckAssignedDisk Fail, windows failed diskpath=%s GetDriveType=%d not "
                     "DRIVE_FIXED(3) or DRIVE_REMOTE(4).",
                     disk.c_str(), int(type));
            kind = DISK_ERR_DRIVE_TYPE;
        } else if (!plat_get_file_attributes(recordDir.c_str(), &attr) || !(attr & PLAT_ATTR_DIRECTORY)) {
            LOG_ERROR("<%s [%d] %s>,CheckAssignedDisk GetFileAttributes strRecordDir=%s Not Exist, "
                      "ZUL_GetSystemLastError=%u.",
                      recordDir.c_str(), ZUL_GetSystemLastError());
            kind = DISK_ERR_NO_RECORD_DIR;
        } else {
            ZUL_FILE h = ZUL_INVALID_FILE;
            // The test file stays open from one check to the next. It is opened only on the first
            // check of a disk or after a failure closed it.
            auto kept = m_mCheckDiskHandle.find(testPath);
            if (kept != m_mCheckDiskHandle.end()) h = kept->second;
            if (h == ZUL_INVALID_FILE) {
                LOG_DEBUG("<%s [%d] %s>,Begin Open AccessTest File %s, hAccessFile=%p", testPath.c_str(), (void*)h);
                h = ZUL_OpenFile(testPath.c_str(), ACCESS_TEST_OPEN_FLAGS, 0);
                if (h == ZUL_INVALID_FILE) {
                    LOG_ERROR("<%s [%d] %s>,CheckAssignedDisk Fail ZUL_OpenFile filepath=%s failed, "
                              "ZUL_GetSystemLastError=%u.",
                              testPath.c_str(), ZUL_GetSystemLastError());
                    kind = DISK_ERR_ACCESS_OPEN;
                } else {
                    LOG_DEBUG("<%s [%d] %s>,ZUL_OpenFile Success, Add CheckDiskHandle, file %s, handle %p",
                              testPath.c_str(), (void*)h);
                    m_mCheckDiskHandle[testPath] = h;
                }
            }
            // Skipped when the open above failed, as there is then no handle to write with.
            if (kind == 0) {
                int64_t pos = 0;
                uint32_t written = 0;
                // Writing from the start each time overwrites the same block, so the test file
                // does not grow.
                int retVal = ZUL_FileSeek(h, 0, 0, &pos);
                if (retVal == 0) retVal = ZUL_WriteFile(h, m_testBlock, sizeof(m_testBlock), &written);
                // A short write counts as a failure too, even when the call itself reports
                // success.
                if (retVal != 0 || written != sizeof(m_testBlock)) {
                    LOG_ERROR("<%s [%d] %s>,CheckAssignedDisk Fail ZUL_WriteFile filepath=%s failed, hAccessFile=%p, "
                              "retVal=%d, wLen=%d, ZUL_GetSystemLastError=%u.",
                              testPath.c_str(), (void*)h, retVal, int(written), ZUL_GetSystemLastError());
                    kind = DISK_ERR_WRITE;
                    LOG_DEBUG("<%s [%d] %s>,Before ZUL_CloseFile, hAccessFile=%p, last_error=%d", (void*)h,
                              int(ZUL_GetSystemLastError()));
                    ZUL_CloseFile(h);
                    // The handle is forgotten after a failed write, so the next check opens the
                    // file anew. The log line after this prints only the old value.
                    m_mCheckDiskHandle.erase(testPath);
                    LOG_DEBUG("<%s [%d] %s>,Delete CheckDiskHandle, file %s, handle %p", testPath.c_str(), (void*)h);
                } else {
                    LOG_DEBUG("<%s [%d] %s>,CheckDisk Success...file %s, handle %p", testPath.c_str(), (void*)h);
                }
            }
        }

        if (kind == 0) {
            // The error is lifted only when the index file could be reopened. Otherwise it stays
            // recorded, and the next check that finds the disk working tries again.
            if (m_pRuntimeHelper->checkDiskError(disk.c_str())) {
                if (m_pRuntimeHelper->ReOpenIdxFile(disk)) m_pRuntimeHelper->RemoveDiskErrorInfo(disk.c_str());
            }
            continue;
        }
        // Reported at every check that finds the disk failing, while the entry below is inserted
        // only if the disk has none yet.
        m_pRuntimeHelper->ReportError(DRAVO_DISK_FILE_ERROR, DRAVO_ERR_WRITE_FAILED, disk.c_str());
        if (!m_pRuntimeHelper->checkDiskError(disk.c_str()))
            m_pRuntimeHelper->InsertDiskErrorInfo(make_disk_error_info(disk.c_str(), kind));
        // Repeated at each failing check, so files of this disk that became valid in the meantime
        // are taken out as well.
        m_oValidFilesMgr.RemoveAllThisDiskValidFile(disk);
        // Tried only when the test file could not be opened or written. A wrong drive type or a
        // missing record directory is left alone.
        if (kind == DISK_ERR_ACCESS_OPEN || kind == DISK_ERR_WRITE) {
            LOG_DEBUG("<%s [%d] %s>,CheckDisk Failed, try to FixDiskProtectedByFAT64");
            // The first character of the path is the drive letter; an empty path passes a zero
            // character instead of reading past its end.
            const int bRet = FixDiskProtectedByFAT64(disk.empty() ? '\0' : disk[0]);
            LOG_TRACE("<%s [%d] %s>,CheckAssignedDisk disk=%c FixDiskProtectedByFAT64 return bRet=%d",
                      disk.empty() ? '?' : disk[0], bRet);
        }
    }
}
