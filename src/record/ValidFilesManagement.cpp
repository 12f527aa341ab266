#include "record/ValidFilesManagement.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/session_camera_id.h"
#include "record/IdxBufferManage.h"
#include "platform/zullog.h"
#include "util/path_util.h"
#include "util/text_util.h"

namespace {

constexpr uint32_t SEARCH_PERIOD_MS = 60000;
constexpr uint32_t SEARCH_STEP_MS = 500;
constexpr size_t OVER_QUOTA_RETAINED_FILES = 10;
constexpr int64_t SECONDS_PER_DAY = 86400;
// How long a search waits for a locked file's rewrite to reach the index.
constexpr uint32_t LOCKED_REWRITE_WAIT_MS = 10000;
// A take from an empty list waits for the search thread at most this many rounds (each of
// m_uTakeWaitRoundMs).
constexpr uint32_t TAKE_WAIT_ROUNDS = 5;

// First ranking key, lower goes first. Data that is neither video nor picture weighs 0, video or
// picture data in a file of another type weighs 1, and data matching the file's own type weighs 2.
// A video file holding pictures (1) is therefore overwritten before a video file holding video
// (2).
uint32_t file_weight(const FILE_IDX_RECORD& r) {
    if (r.dataSessionType != SESSION_TYPE_VIDEO && r.dataSessionType != SESSION_TYPE_PICTURE) return 0;
    return r.dataSessionType == r.sessionType ? 2 : 1;
}

// Recordings that ended at fileEndTime are kept for days days from then.
bool retention_expired(int64_t days, uint32_t fileEndTime, int64_t now) {
    // The sum is made in 64 bits, so a large day count cannot wrap. With 30 days and an end time
    // of 1000000 the limit is 2592000 + 1000000 = 3592000: at exactly that second the file is
    // still kept, one second later it has expired.
    return days * SECONDS_PER_DAY + int64_t(fileEndTime) < now;
}

// The id may fill its whole field without a terminator, so the length is bounded by the field
// size.
std::string camera_text(const FILE_IDX_RECORD& r) { return std::string(r.cameraId, strnlen(r.cameraId, sizeof(r.cameraId))); }

// The size test comes first because the subtraction would wrap around for a string shorter than
// the tail.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Inserts e after every element that does not rank after it: the place a stable sort of the
// list with e appended would give it.
template <typename List>
typename List::iterator insert_ranked(List* list, VALID_FILE_ELEMENT&& e) {
    // The list must already be sorted by the same comparison. Going behind equal elements keeps
    // files of equal rank in the order they were found.
    auto pos = std::upper_bound(list->begin(), list->end(), e, valid_file_ranks_before);
    return list->insert(pos, std::move(e));
}

// Tells whether a package path lies on the disk: a plain prefix match, then a check that the match
// ends at a path boundary. An empty disk text owns nothing, since it would otherwise be a prefix
// of every path.
bool disk_owns_package(const std::string& disk, const std::string& packagePath) {
    if (disk.empty() || packagePath.compare(0, disk.size(), disk) != 0) return false;
    if (packagePath.size() == disk.size()) return true;
    const char last = disk.back();
    const char next = packagePath[disk.size()];
    // "D:" owns "D:/..."; "\\srv\a" must not own "\\srv\ab/...".
    return last == ':' || last == '/' || last == '\\' || next == '/' || next == '\\';
}

}  // namespace

// The order in which files are given up: weight first, then kind, then the earlier end time. Kind
// decides only between equal weights and end time only between equal kinds, so of two files alike
// in both, the one that ended at 100 goes before the one that ended at 200. Sorting, insertion and
// eviction all use this one function and would disagree about the last element if one of them used
// another rule.
bool valid_file_ranks_before(const VALID_FILE_ELEMENT& a, const VALID_FILE_ELEMENT& b) {
    const uint32_t wa = file_weight(a.record), wb = file_weight(b.record);
    if (wa != wb) return wa < wb;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.record.fileEndTime < b.record.fileEndTime;
}

// Everything one search of one type collects besides the candidate list.
struct CValidFilesManagement::SEARCH_STATE {
    // Copied from the list capacity; a candidate found when the list is this long has to displace
    // the last one.
    uint32_t capacity = 0;
    bool daysMode = false;
    // Read only when daysMode is set; otherwise the days come from the quota table for each
    // camera.
    int64_t days = 0;
    // Taken once for the search, so that all files are judged against the same moment.
    int64_t now = 0;
    // Start time of the recording last given up for this type. Locked files that started before it
    // have been passed by the overwriting and are collected in lockedPassed.
    uint64_t lastCoverTime = 0;
    std::map<std::string, int> quota;  // session camera id -> days
    // Camera-quota mode: the best retained file of each camera of the quota table.
    struct CAMERA_BEST {
        // False until a retained file of the camera was met; e means nothing before that.
        bool has = false;
        VALID_FILE_ELEMENT e;
    };
    // Filled with the quota table's keys before the walk, which fixes the order in which the
    // cameras' files are added later.
    std::map<std::string, CAMERA_BEST> cameraBest;
    // Retention-days mode: the best retained files, at most OVER_QUOTA_RETAINED_FILES, ranked.
    std::list<VALID_FILE_ELEMENT> retainedBest;
    // Collected for one package at a time under its lock, then handed to the caller and cleared.
    std::vector<LOCKED_FILE_REF> lockedPassed;

    // The quota entry of a record: its session camera id, or the id as stored when it already
    // carries the type's suffix. Null when the camera has no entry.
    const std::pair<const std::string, int>* FindQuota(const FILE_IDX_RECORD& r, uint32_t sessionType) const {
        // The suffixed id is tried first, and the stored id only when it already ends in the
        // suffix. The pointer returned goes into quota and holds as long as that map is not
        // changed.
        const std::string cam = camera_text(r);
        auto it = quota.find(make_session_camera_id(cam.c_str(), sessionType));
        if (it == quota.end() && ends_with(cam, session_type_suffix(sessionType))) it = quota.find(cam);
        return it == quota.end() ? nullptr : &*it;
    }
    // Whether a file of the searched type with this record may be overwritten now.
    bool Expired(const FILE_IDX_RECORD& r, uint32_t sessionType, const std::string** cameraKey) const {
        // In camera-quota mode a false result comes with *cameraKey set, which SearchFilesInPack
        // relies on when it picks the camera's pool entry. In retention-days mode the key stays
        // null.
        if (cameraKey) *cameraKey = nullptr;
        if (daysMode) return retention_expired(days, r.fileEndTime, now);
        const auto* q = FindQuota(r, sessionType);
        // A camera without an entry, or with 0 days, has no claim to be kept: its files may be
        // overwritten as soon as they are met, whatever their age.
        if (!q || q->second == 0) return true;
        if (cameraKey) *cameraKey = &q->first;
        return retention_expired(q->second, r.fileEndTime, now);
    }
};

CValidFilesManagement::CValidFilesManagement() = default;

// Release can run again after an explicit call: it resets the thread, the event and the lists it
// has dealt with.
CValidFilesManagement::~CValidFilesManagement() { Release(); }

// Chooses between the two retention rules: one day count for the whole type (pictures, or every
// type when only the backup service runs), or a day count for each camera from the quota table.
bool CValidFilesManagement::RetentionDaysMode(uint32_t sessionType) const {
    return sessionType == SESSION_TYPE_PICTURE || m_bOnlyBackupService;
}

// Meaningful only where RetentionDaysMode is true. The picture value is read from the service
// parameters at each call, the backup value was fixed by Init.
uint32_t CValidFilesManagement::RetentionDays(uint32_t sessionType) const {
    if (sessionType == SESSION_TYPE_PICTURE) return m_pRuntimeHelper->GetServiceParam()->picRetentionDays;
    return m_uBackupRetentionDays;
}

// Resetting the handle makes a second call harmless, so every path that drops an element can call
// this without knowing whether the file was ever opened.
void CValidFilesManagement::CloseHandle(VALID_FILE_ELEMENT* e) {
    if (e->hFile != ZUL_AIO_INVALID_FILE) {
        ZUL_AIOCloseFile(e->hFile);
        e->hFile = ZUL_AIO_INVALID_FILE;
    }
}

// Sends reports gathered while the list lock was held; callers run it after releasing that lock,
// so the reporting never holds up a session taking a file. Without info a null pointer is passed,
// not an empty text.
void CValidFilesManagement::EmitReports(const std::vector<PENDING_REPORT>& reports) {
    if (!m_pRuntimeHelper) return;
    for (const PENDING_REPORT& r : reports)
        m_pRuntimeHelper->ReportError(r.kind, r.code, r.hasInfo ? r.info.c_str() : nullptr);
}

int CValidFilesManagement::Init(CDravoRuntimeHelper* pRuntimeHelper, int recordOverQuote, int onlyBackupService,
                                uint32_t backupRetentionDays) {
    if (!pRuntimeHelper) {
        LOG_ERROR("<%s [%d] %s>,Init Fail, return DRAVO_E_FAILED(0) by pRuntimeHelper NULL Failed.");
        return DRAVO_E_FAILED;
    }
    if (m_bIsInited.load()) {
        LOG_ERROR("<%s [%d] %s>,Init Fail, return DRAVO_E_FAILED(0), already inited.");
        return DRAVO_E_FAILED;
    }
    m_pRuntimeHelper = pRuntimeHelper;
    m_bSupportRecordOutQuote = recordOverQuote != 0;
    m_bOnlyBackupService = onlyBackupService != 0;
    m_uBackupRetentionDays = backupRetentionDays;
    const STORE_SERVICE_PARAM* param = pRuntimeHelper->GetServiceParam();
    m_uMinValidFiles = param->maxRecordTasks;
    m_uListCapacity = 2 * param->maxRecordTasks;

    std::vector<uint32_t> types;
    try {
        ZUL_Guard g(&m_oListLock);
        m_lsValidFiles.clear();
        for (const auto& kv : param->mapSpaceQuoteRate) {
            m_lsValidFiles[kv.first];
            types.push_back(kv.first);
        }
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,Init Fail, return DRAVO_E_FAILED(0), not enough memory for the file lists.");
        return DRAVO_E_FAILED;
    }

    {
        std::lock_guard<std::mutex> g(m_oSearchedLock);
        m_mRefusedAt.clear();
    }
    m_bIsInited.store(true);
    for (uint32_t t : types) SearchValidFileByQuotaInfo(t);
    {
        ZUL_Guard g(&m_oListLock);
        for (auto& kv : m_lsValidFiles)
            m_pRuntimeHelper->SetOverwriteTime(kv.first, kv.second.empty() ? 0 : kv.second.front().record.fileStartTime);
    }

    m_hStopEvent = ZUL_CreateEvent(ZUL_FALSE, ZUL_FALSE);
    if (m_hStopEvent) m_hSearchThread = ZUL_Thread_Create(&CValidFilesManagement::FindValidFilesThread, this);
    if (m_hSearchThread == ZUL_INVALID_THREAD) {
        LOG_ERROR(
            "<%s [%d] %s>,Init Fail return DRAVO_E_CREATE_THREAD_FAIL(-7) by CreateThread Failed, "
            "ZUL_GetSystemLastError=%u.",
            ZUL_GetSystemLastError());
        Release();
        return DRAVO_E_CREATE_THREAD_FAIL;
    }
    return 1;
}

void CValidFilesManagement::Release() {
    m_bIsInited.store(false);
    {
        std::lock_guard<std::mutex> g(m_oSearchedLock);  // no waiting take misses the news
    }
    m_cvSearched.notify_all();
    if (m_hStopEvent) ZUL_SetEvent(m_hStopEvent);
    if (m_hSearchThread != ZUL_INVALID_THREAD) {
        LOG_TRACE("<%s [%d] %s>,Release thread handle m_hSearchThread=%p", (void*)m_hSearchThread);
        ZUL_Thread_Wait(m_hSearchThread);
        m_hSearchThread = ZUL_INVALID_THREAD;
    }
    if (m_hStopEvent) {
        ZUL_CloseEvent(m_hStopEvent);
        m_hStopEvent = nullptr;
    }
    ZUL_Guard g(&m_oListLock);
    for (auto& kv : m_lsValidFiles)
        for (VALID_FILE_ELEMENT& e : kv.second) CloseHandle(&e);
    m_lsValidFiles.clear();
}

// Waits out the period or a refill request, then searches each type in turn. Init has already done
// the first search, so the thread starts with the wait.
unsigned int CValidFilesManagement::FindValidFilesThread(void* arg) {
    auto* self = static_cast<CValidFilesManagement*>(arg);
    LOG_TRACE("<%s [%d] %s>,Enter FindValidFilesThread");
    while (self->m_bIsInited.load()) {
        // Short real waits against the tick, so that a driven clock is noticed at once; a list
        // that runs low wakes the thread early.
        const uint64_t start = ZUL_GetTimeTick();
        // A round is up to 60000 ms cut into waits of at most 500 ms, and after each one the stop
        // flag, the tick and the refill flag are looked at again.
        while (self->m_bIsInited.load() && ZUL_GetTimeTick() - start < SEARCH_PERIOD_MS &&
               !self->m_bRefillAsked.load())
            ZUL_WaitEvent(self->m_hStopEvent, SEARCH_STEP_MS);
        if (!self->m_bIsInited.load()) break;
        // Cleared before the search, not after it: a request arriving while the search runs then
        // starts another round instead of being wiped out.
        self->m_bRefillAsked.store(false);
        std::vector<uint32_t> types;
        {
            // The types are copied out because the search takes the list lock itself and has to
            // let go of it between its stages.
            ZUL_Guard g(&self->m_oListLock);
            for (const auto& kv : self->m_lsValidFiles) types.push_back(kv.first);
        }
        for (uint32_t t : types) {
            // Checked for each type so that a stop does not have to wait for the remaining types.
            if (!self->m_bIsInited.load()) break;
            self->SearchValidFileByQuotaInfo(t);
        }
    }
    LOG_TRACE("<%s [%d] %s>,Exit FindValidFilesThread (pValidFilesMgr->IsInit==false) 222");
    return 0;
}

bool CValidFilesManagement::SearchValidFileByQuotaInfo(uint32_t sessionType) {
    std::vector<PENDING_REPORT> reports;
    std::vector<LOCKED_FILE_REF> locked;
    bool ok = false;
    bool listed = false;
    {
        ZUL_Guard g(&m_oListLock);
        try {
            ok = SearchLocked(sessionType, &reports, &locked);
        } catch (const std::bad_alloc&) {
            LOG_ERROR("<%s [%d] %s>,CValidFilesManagement::SearchValidFileByQuotaInfo filetype=%u Fail, not enough memory.",
                      sessionType);
            ok = false;
        }
        auto lit = m_lsValidFiles.find(sessionType);
        listed = lit != m_lsValidFiles.end() && !lit->second.empty();
    }
    // Takes waiting for files go ahead now, not after the rewrites and opens below.
    NoteSearched(sessionType, listed);
    for (const LOCKED_FILE_REF& ref : locked) WriteSearchedFile(ref);
    if (ok) PreOpenFiles(sessionType);
    EmitReports(reports);
    return ok;
}

// The flag is set before the event. The other way round the thread could wake, find no request and
// go back to sleep for another step. Release uses the same event, and the thread tells the two
// apart by the flags.
void CValidFilesManagement::WakeSearch() {
    m_bRefillAsked.store(true);
    if (m_hStopEvent) ZUL_SetEvent(m_hStopEvent);
}

// Refills one type's list; the caller holds the list lock, and package locks are taken one at a
// time inside it. Reports and locked files are only collected for the caller. True does not
// promise a full list: it is also returned when the list was long enough or the search was stopped
// half way.
bool CValidFilesManagement::SearchLocked(uint32_t sessionType, std::vector<PENDING_REPORT>* reports,
                                         std::vector<LOCKED_FILE_REF>* locked) {
    const uint64_t t0 = ZUL_GetTimeTick();
    auto lit = m_lsValidFiles.find(sessionType);
    if (lit == m_lsValidFiles.end() || !m_pRuntimeHelper) return false;
    VALID_FILE_LIST& list = lit->second;

    // With a minimum of 100, a list of 101 whose last file is not a retained one is left as it is,
    // while 100 files lead to a search. A retained file at the end means the list was topped up
    // with recordings still within their days, so better candidates are looked for each time.
    if (list.size() > m_uMinValidFiles && list.back().kind != VALID_FILE_RETAINED) {
        LOG_TRACE(
            "<%s [%d] %s>,CValidFilesManagement::SearchValidFileByQuotaInfo filetype=%u, return directly u "
            "pValidFiles->size()=%d > m_uMinValidFiles=%d cost time=%d ms",
            sessionType, int(list.size()), int(m_uMinValidFiles), int(ZUL_GetTimeTick() - t0));
        return true;
    }
    const size_t before = list.size();

    SEARCH_STATE st;
    st.capacity = m_uListCapacity;
    st.daysMode = RetentionDaysMode(sessionType);
    st.days = st.daysMode ? int64_t(RetentionDays(sessionType)) : 0;
    st.now = ZUL_Time();
    st.lastCoverTime = m_pRuntimeHelper->GetOverwriteTime(sessionType);
    try {
        // The search works on its own copy of the table, so every file of this pass is judged by
        // the same day counts.
        m_pRuntimeHelper->GetCameraDayQuoteCopy(&st.quota);
        if (!st.daysMode)
            for (const auto& kv : st.quota) st.cameraBest.emplace(kv.first, SEARCH_STATE::CAMERA_BEST());
    } catch (const std::bad_alloc&) {
        reports->push_back({DRAVO_DISK_FILE_ERROR, DRAVO_ERR_NO_MEMORY, std::string(), false});
        LOG_ERROR(
            "<%s [%d] %s>,CValidFilesManagement::SearchValidFileByQuotaInfo Fail, InitMapIDtoFiles return false, may "
            "not have enough memory.");
        return false;
    }

    for (const std::string& package : m_pRuntimeHelper->GetPackageList()) {
        // Leaving here keeps what was found so far; the over-quota top-up and the alarm are
        // skipped.
        if (!m_bIsInited.load()) {
            LOG_TRACE(
                "<%s [%d] %s>,CValidFilesManagement::SearchValidFileByQuotaInfo return ZUL_TRUE, for SearchValidFile "
                "Thread exit.");
            return true;
        }
        const char* pkg = package.c_str();
        auto lk = m_pRuntimeHelper->m_mPackageToLock.find(package);
        if (lk == m_pRuntimeHelper->m_mPackageToLock.end()) {
            LOG_WARN("<%s [%d] %s>,CValidFilesManagement::SearchValidFileByQuotaInfo szpackage=%s continue, by pLock not "
                     "exist.",
                     pkg);
            continue;
        }
        if (!lk->second) {
            LOG_WARN("<%s [%d] %s>,CValidFilesManagement::SearchValidFileByQuotaInfo szpackage=%s continue, by pLock == "
                     "NULL.",
                     pkg);
            continue;
        }
        {
            // The in-use flags and records must hold still while a package is walked. The lock is
            // held for one package only, so that index updates of the others can go on.
            InstanceLockGuard g(lk->second.get());
            // A package on a failed disk offers no new candidates. Those already listed are not
            // touched here; RemoveAllThisDiskValidFile takes them out.
            if (m_pRuntimeHelper->checkDiskError(disk_of_package_path(package).c_str())) continue;
            if (!SearchFilesInPack(sessionType, package, &list, &st))
                LOG_WARN("<%s [%d] %s>,CValidFilesManagement::SearchValidFileByQuotaInfo szpackage=%s continue "
                         ",SearchFilesInPack return false",
                         pkg);
        }
        // Segment records are read and written by the caller, without the package lock (which
        // the catalogue takes itself) and without the list lock, so that no session taking a
        // file waits on index I/O.
        locked->insert(locked->end(), st.lockedPassed.begin(), st.lockedPassed.end());
        // Without this the files of this package would be handed over again with the next one.
        st.lockedPassed.clear();
        // A full list whose last entry is an empty file ends the walk; the remaining packages are
        // left for a later search.
        if (list.size() >= st.capacity && !list.empty() && list.back().kind == VALID_FILE_EMPTY) break;
    }

    // Too few files could be found by the normal rules. Only when recording over quota is allowed
    // are files still within their days added. With a minimum of 100, 40 files found and a
    // retained file from each of 30 cameras, the list ends at 70, still short but no longer
    // without a reserve.
    if (list.size() < m_uMinValidFiles) {
        LOG_WARN(
            "<%s [%d] %s>,CValidFilesManagement::SearchValidFileByQuotaInfo filetype=%u, Warn may not enough disk "
            "space, pValidFiles->size=%d < m_uMinValidFiles=%d.",
            sessionType, int(list.size()), int(m_uMinValidFiles));
        if (m_bSupportRecordOutQuote) {
            const size_t sizeBefore = list.size();
            if (!st.daysMode) {
                // One file from each camera, oldest first, in the order of the quota table.
                for (auto& kv : st.cameraBest)
                    if (kv.second.has) list.push_back(std::move(kv.second.e));
            } else {
                // No file is listed twice by this: SearchFilesInPack skips files already in the
                // list before it reaches the reserve pools.
                for (VALID_FILE_ELEMENT& e : st.retainedBest) list.push_back(std::move(e));
            }
            LOG_WARN(
                "<%s [%d] %s>,CValidFilesManagement::SearchValidFileByQuotaInfo filetype=%u, "
                "m_bSupportRecordOutQuote=1, not enough file, get file from each camera, before pValidFiles->size=%d, "
                "get extra file num=%d, after now pValidFiles->size=%d, m_uMinValidFiles=%d.",
                sessionType, int(sizeBefore), int(list.size() - sizeBefore), int(list.size()), int(m_uMinValidFiles));
            // The added files went to the end regardless of rank, while later insertions and
            // evictions count on a sorted list.
            list.sort(valid_file_ranks_before);
        }
    }

    // Only queues the report, as the list lock is still held here.
    LoopCoverAlarm(sessionType, list, reports);
    LOG_TRACE(
        "<%s [%d] %s>,CValidFilesManagement::SearchValidFileByQuotaInfo 222 cost time=%d ms, valid_filenum_before=%d, "
        "after search valid_filenum=%d.",
        int(ZUL_GetTimeTick() - t0), int(before), int(list.size()));
    return true;
}

bool CValidFilesManagement::SearchFilesInPack(uint32_t sessionType, const std::string& packagePath,
                                              VALID_FILE_LIST* list, SEARCH_STATE* st) {
    FILEIDX* idx = m_pRuntimeHelper->FindFileIdx(packagePath);
    if (!idx) return false;

    // This package's candidates by file number; the iterators survive re-ranking.
    std::map<uint32_t, VALID_FILE_LIST::iterator> existing;
    for (auto it = list->begin(); it != list->end(); ++it)
        if (it->package == packagePath) existing.emplace(it->record.fileNo, it);
    // Dropping the last element must also forget it here: a later file number may be it.
    auto drop_last = [&]() {
        if (list->empty()) return;
        if (list->back().package == packagePath) existing.erase(list->back().record.fileNo);
        DeleteLastValidFile(list);
    };

    const uint32_t files = idx->avFiles();
    // Files no one holds whose changes wait for a write: the take refuses them until the
    // changes are settled, and nothing else would write them.
    if (idx->changes)
        for (uint32_t i = 0; i < files; ++i)
            if (!(idx->inUse && idx->inUse[i]) && idx->records[i].sessionType == sessionType &&
                !idx->changes[i].empty()) {
                LOCKED_FILE_REF ref{packagePath, i, idx->records[i].fileStartTime, 0};
                ref.settle = true;
                st->lockedPassed.push_back(std::move(ref));
            }
    for (uint32_t i = 0; i < files; ++i) {
        if (idx->inUse && idx->inUse[i]) continue;
        const FILE_IDX_RECORD& r = idx->records[i];
        if (r.sessionType != sessionType) continue;

        auto ex = existing.find(i);
        if (ex != existing.end()) {
            VALID_FILE_ELEMENT& e = *ex->second;
            if (r.fileStatus == STATUS_LOCK) {
                // Locked since it became a candidate: it must never be handed out.
                LOG_TRACE("<%s [%d] %s>,SearchFilesInPack drop locked candidate filepath=%s.", e.FilePath().c_str());
                CloseHandle(&e);
                list->erase(ex->second);
                existing.erase(ex);
                continue;
            }
            uint32_t kind = e.kind;
            if (e.record.dataSessionType == 0)
                kind = VALID_FILE_EMPTY;
            else if (e.record.dataSessionType != sessionType)
                kind = VALID_FILE_REUSABLE;
            else if (e.kind == VALID_FILE_RETAINED && st->Expired(e.record, sessionType, nullptr))
                kind = VALID_FILE_REUSABLE;
            if (kind != e.kind) {
                e.kind = kind;
                list->sort(valid_file_ranks_before);
            }
            continue;
        }

        VALID_FILE_ELEMENT e;
        e.package = packagePath;
        e.record = r;
        bool admit = false;
        if (r.fileStatus == FILE_STATUS_UNUSED) {
            e.kind = VALID_FILE_EMPTY;
            e.record.fileEndTime = 0;
            if (list->size() >= st->capacity) drop_last();
            existing.emplace(i, insert_ranked(list, std::move(e)));
        } else if (r.fileStatus == STATUS_LOCK) {
            if (uint64_t(r.fileStartTime) < st->lastCoverTime) st->lockedPassed.push_back({packagePath, i, r.fileStartTime, st->lastCoverTime});
            continue;
        } else if (r.fileStatus != FILE_STATUS_NORMAL) {
            continue;  // a status this engine never writes: leave the file alone
        } else if (r.dataSessionType != sessionType) {
            e.kind = r.dataSessionType != 0 ? VALID_FILE_REUSABLE : VALID_FILE_EMPTY;
            admit = true;
        } else {
            const std::string* cameraKey = nullptr;
            if (st->Expired(r, sessionType, &cameraKey)) {
                e.kind = VALID_FILE_REUSABLE;
                admit = true;
            } else if (st->daysMode) {
                e.kind = VALID_FILE_RETAINED;
                if (st->retainedBest.size() < OVER_QUOTA_RETAINED_FILES ||
                    valid_file_ranks_before(e, st->retainedBest.back())) {
                    insert_ranked(&st->retainedBest, std::move(e));
                    if (st->retainedBest.size() > OVER_QUOTA_RETAINED_FILES) st->retainedBest.pop_back();
                }
                continue;
            } else {
                e.kind = VALID_FILE_RETAINED;
                auto& best = st->cameraBest[*cameraKey];
                if (!best.has || valid_file_ranks_before(e, best.e)) {
                    best.e = std::move(e);
                    best.has = true;
                }
                continue;
            }
        }
        if (admit) {
            if (list->size() < st->capacity) {
                existing.emplace(i, insert_ranked(list, std::move(e)));
            } else if (!list->empty() && valid_file_ranks_before(e, list->back())) {
                drop_last();
                existing.emplace(i, insert_ranked(list, std::move(e)));
            } else {
                continue;
            }
        }
        if (list->size() >= st->capacity && !list->empty() && list->back().kind == VALID_FILE_EMPTY) return true;
    }
    return true;
}

// Closes the handle opened in advance, if any, before the element goes. Whoever keeps iterators
// into the list has to forget this one first, as drop_last does.
void CValidFilesManagement::DeleteLastValidFile(VALID_FILE_LIST* list) {
    if (list->empty()) return;
    VALID_FILE_ELEMENT& e = list->back();
    if (e.hFile != ZUL_AIO_INVALID_FILE) {
        const uint64_t t0 = ZUL_GetTimeTick();
        // Kept for the log line, because CloseHandle resets the field.
        void* h = e.hFile;
        CloseHandle(&e);
        LOG_DEBUG("<%s [%d] %s>,DeleteLastValidFile filepath=%s, hFile=%p, Cost time=%d ms.", e.FilePath().c_str(), h,
                  int(ZUL_GetTimeTick() - t0));
    }
    list->pop_back();
}

void CValidFilesManagement::WriteSearchedFile(const LOCKED_FILE_REF& ref) {
    if (!ref.settle) {
        SetLockFileSegmentStatus(ref);
        return;
    }
    // Merged into a write of the file still waiting, or written from its stored record; when
    // no request is free now either, the next search tries again.
    CIdxBufferManage* q = m_pIndexQueue.load();
    if (q && !q->QueueRecordChange(ref.package, ref.fileNo))
        LOG_WARN("<%s [%d] %s>,SearchValidFile filename=%s, the changes sent to it could not be queued again",
                 record_file_path(ref.package, ref.fileNo).c_str());
}

void CValidFilesManagement::SetLockFileSegmentStatus(const LOCKED_FILE_REF& ref) {
    const uint64_t lastCoverTime = ref.lastCoverTime;
    const char* pkg = ref.package.c_str();
    FILEIDX* idx = m_pRuntimeHelper->FindFileIdx(ref.package);
    InstanceLockBase* lock = m_pRuntimeHelper->FindPackageLock(ref.package);
    if (!idx || !lock || ref.fileNo >= idx->avFiles()) return;
    RECORD_CHANGE c;
    c.kind = RECORD_CHANGE_EXCLUDE_UNLOCKED;
    {
        InstanceLockGuard g(lock);
        const FILE_IDX_RECORD& r = idx->records[ref.fileNo];
        // Unlocked meanwhile, or taken over by a session: nothing to exclude.
        if (r.fileStatus != STATUS_LOCK || r.fileStartTime != ref.fileStartTime) return;
        std::memcpy(c.cameraId, r.cameraId, sizeof(c.cameraId));
        c.fileStartTime = r.fileStartTime;
    }
    const std::string path = record_file_path(ref.package, ref.fileNo);
    LOG_TRACE("<%s [%d] %s>,SearchValidFile file status is STATUS_LOCK 2222,filename=%s, and Other Segments Should "
              "Coverd. stFileInx.startTime=%s, GetLastcorverTime = %s",
              path.c_str(), time_text(int64_t(ref.fileStartTime)).c_str(), time_text(int64_t(lastCoverTime)).c_str());
    const RECORD_CHANGE_REF e = RECORD_CHANGE_ENTRY::Make(c);
    if (!e) {
        LOG_ERROR("<%s [%d] %s>,SetLockFileSegmentStatus Fail, not enough memory, package=%s fileNo=%d.", pkg,
                  int(ref.fileNo));
        return;
    }
    if (CIdxBufferManage* q = m_pIndexQueue.load()) {
        // A change sent to the file: the queue decides it against the record as it stands when
        // it writes it, in order with every other change (an unlock meanwhile leaves nothing
        // to exclude, a lock meanwhile keeps its segments). The search waits for the write
        // (bounded), so that the next search reads what this one wrote.
        if (!m_pRuntimeHelper->AddRecordChange(ref.package, ref.fileNo, e) || !q->QueueRecordChange(ref.package, ref.fileNo)) {
            LOG_ERROR("<%s [%d] %s>,SetLockFileSegmentStatus filename=%s, the change could not be queued", path.c_str());
            return;
        }
        bool ok = false;
        if (!e->written->TimedWait(LOCKED_REWRITE_WAIT_MS, &ok) || !ok)
            LOG_ERROR("<%s [%d] %s>,SetLockFileSegmentStatus filename=%s, the rewrite was not written in time", path.c_str());
        return;
    }
    // Before the index thread runs (while starting): decided against the stored record and
    // written directly.
    std::unique_ptr<IDX_RECORD> rec(new (std::nothrow) IDX_RECORD);
    if (!rec) return;
    std::memset(rec.get(), 0, sizeof(*rec));
    if (!m_pRuntimeHelper->GetOneRecFileIdx(ref.package, ref.fileNo, &rec->fileRec, nullptr)) return;
    const uint32_t segs = std::min<uint32_t>(rec->fileRec.segRecNums, MAX_SEGMENTS_PER_FILE);
    if (!m_pRuntimeHelper->ReadOneRecFileSegIdx(ref.package, ref.fileNo, segs, rec->segRec)) {
        LOG_ERROR("<%s [%d] %s>,SetLockFileSegmentStatus Fail ReadOneRecFileSegIdx Error, package=%s fileNo=%d.", pkg,
                  int(ref.fileNo));
        return;
    }
    decide_record_change(e.get(), rec.get());
    // Only a change is written: the same locked file is met again at every search.
    if (e->assigned == 0) return;
    if (m_pRuntimeHelper->UpdateOneRecFileIdx(ref.package, ref.fileNo, rec.get(), ZUL_TRUE))
        m_pRuntimeHelper->UpdateOneRecFileIdx(ref.package, ref.fileNo, rec.get(), ZUL_FALSE);
}

void CValidFilesManagement::PreOpenFiles(uint32_t sessionType) {
    // One file at a time, front first, each offered as soon as it is open: the file a session
    // takes next is ready after one open, however long the rest of the list takes. The opens
    // run without the list lock, so sessions taking files never wait for them.
    // A refill asked meanwhile goes first; the files left unopened are opened at the next pass.
    while (m_bIsInited.load() && !m_bRefillAsked.load()) {
        std::string package;
        uint32_t fileNo = 0;
        FILE_IDX_RECORD r;
        bool found = false;
        try {
            ZUL_Guard g(&m_oListLock);
            auto lit = m_lsValidFiles.find(sessionType);
            if (lit == m_lsValidFiles.end()) return;
            for (const VALID_FILE_ELEMENT& e : lit->second)
                if (e.hFile == ZUL_AIO_INVALID_FILE) {
                    package = e.package;
                    fileNo = e.record.fileNo;
                    r = e.record;
                    found = true;
                    break;
                }
        } catch (const std::bad_alloc&) {
            return;  // tried again at the next search
        }
        if (!found) return;
        const uint64_t t0 = ZUL_GetTimeTick();
        const std::string path = record_file_path(package, fileNo);
        ZUL_AIO_FILE h = ZUL_AIOOpenFile(path.c_str());
        const uint32_t sector = h != ZUL_AIO_INVALID_FILE ? get_sector_size(path) : 0;
        LOG_DEBUG(
            "<%s [%d] %s>,PreOpenFile path=%s Cost time=%d ms hFile=%u. FileInfo:[fileType=%u, chan=%s, segRecNums=%d, "
            "startTime=%u, endTime=%u, status=%d, lockedSegNum=%d]",
            path.c_str(), int(ZUL_GetTimeTick() - t0), unsigned(uintptr_t(h)), unsigned(r.sessionType),
            camera_text(r).c_str(), int(r.segRecNums), r.fileStartTime, r.fileEndTime, int(r.fileStatus),
            int(r.lockedSegNums));
        // Without the sector size the session asks the volume itself when it takes the file.
        const bool ready = h != ZUL_AIO_INVALID_FILE;
        if (!ready)
            LOG_WARN("<%s [%d] %s>,PreOpenFile path=%s cannot be opened, ZUL_GetSystemLastError=%u, left out until the "
                     "next search",
                     path.c_str(), ZUL_GetSystemLastError());
        bool placed = false;
        {
            ZUL_Guard g(&m_oListLock);
            auto lit = m_lsValidFiles.find(sessionType);
            if (lit != m_lsValidFiles.end())
                for (auto it = lit->second.begin(); it != lit->second.end(); ++it)
                    if (it->record.fileNo == fileNo && it->hFile == ZUL_AIO_INVALID_FILE && it->package == package) {
                        if (ready) {
                            it->hFile = h;
                            it->sectorSize = sector;
                            placed = true;
                        } else {
                            // Sessions take only opened files: one that cannot be opened must not
                            // hold up the files behind it.
                            lit->second.erase(it);
                        }
                        break;
                    }
        }
        // Taken or dropped meanwhile: the handle is not needed.
        if (!placed && h != ZUL_AIO_INVALID_FILE) ZUL_AIOCloseFile(h);
    }
}

// Queues a warning that the next file to be taken still lies within its retention days.
// SearchLocked calls it after a refill and GetValidFile after each successful take, when the front
// is already the following file. Needs the list lock for the list passed in.
void CValidFilesManagement::LoopCoverAlarm(uint32_t sessionType, const VALID_FILE_LIST& list,
                                           std::vector<PENDING_REPORT>* reports) {
    if (!m_pRuntimeHelper->GetLoopRecordAlarm() || list.empty() || list.front().kind != VALID_FILE_RETAINED) return;
    // Without a callback nobody would receive the report, so none is built.
    if (!m_pRuntimeHelper->GetServiceParam()->errorCallBack) return;
    char name[256];
    switch (sessionType) {
        case SESSION_TYPE_VIDEO:
            std::snprintf(name, sizeof(name), "VIDEO_LOOP_COVER");
            break;
        case SESSION_TYPE_PICTURE:
            std::snprintf(name, sizeof(name), "IMAGE_LOOP_COVER");
            break;
        case SESSION_TYPE_HEATMAP:
            std::snprintf(name, sizeof(name), "HEATMAP_LOOP_COVER");
            break;
        default:
            std::snprintf(name, sizeof(name), "type=%d loop cover", int(sessionType));
            break;
    }
    reports->push_back({DRAVO_GENERAL_ERROR, DRAVO_ERR_LOOP_COVER_ALARM, name, true});
}

bool CValidFilesManagement::TakeUsableFront(uint32_t sessionType, VALID_FILE_LIST* list, VALID_FILE_ELEMENT* out) {
    while (!list->empty()) {
        // The front is handed out opened in advance or not: without a handle the writer opens
        // it on its own thread, never the caller's.
        VALID_FILE_ELEMENT& e = list->front();
        const uint32_t fileNo = e.record.fileNo;
        FILEIDX* idx = m_pRuntimeHelper->FindFileIdx(e.package);
        InstanceLockBase* lock = m_pRuntimeHelper->FindPackageLock(e.package);
        bool usable = false;
        FILE_IDX_RECORD taken;
        if (idx && lock && fileNo < idx->avFiles()) {
            InstanceLockGuard g(lock);
            FILE_IDX_RECORD& r = idx->records[fileNo];
            // The record may have changed since the file became a candidate: a file locked or
            // taken into use meanwhile is never handed out.
            // A file with changes sent to it and not settled yet (a lock on its way) waits for them.
            if (r.fileStatus != STATUS_LOCK && !(idx->inUse && idx->inUse[fileNo]) &&
                !(idx->changes && !idx->changes[fileNo].empty())) {
                usable = true;
                taken = r;
                r.fileStatus = FILE_STATUS_UNUSED;
                r.fileStartTime = 0;
                r.fileEndTime = 0;
                r.segRecNums = 0;
                r.lockedSegNums = 0;
                r.recReserved1 = 0;
                r.recReserved2 = 0;
                if (idx->inUse) idx->inUse[fileNo] = ZUL_TRUE;
            }
        }
        if (!usable) {
            LOG_WARN("<%s [%d] %s>,GetValidFile skip filepath=%s, locked or in use since it was found.",
                     e.FilePath().c_str());
            CloseHandle(&e);
            list->pop_front();
            continue;
        }
        m_pRuntimeHelper->SetOverwriteTime(sessionType, taken.fileStartTime);
        out->package = std::move(e.package);
        out->hFile = e.hFile;
        // Not opened yet: the package's sector size, known since the catalogue was loaded.
        out->sectorSize = e.sectorSize ? e.sectorSize : m_pRuntimeHelper->GetPackageSectorSize(out->package);
        out->kind = e.kind;
        // The disk's entry may still describe an earlier owner's recording until the take
        // reaches it: the memory record alone cannot tell (a take whose open failed reset it
        // without writing the index), so the first write of every taken file waits for the
        // take's index entry.
        out->reused = true;
        out->record = taken;
        out->record.fileStatus = FILE_STATUS_UNUSED;
        out->record.fileStartTime = 0;
        out->record.fileEndTime = 0;
        out->record.segRecNums = 0;
        out->record.lockedSegNums = 0;
        out->record.recReserved1 = 0;
        out->record.recReserved2 = 0;
        list->pop_front();
        return true;
    }
    return false;
}

bool CValidFilesManagement::GetValidFile(uint32_t sessionType, VALID_FILE_ELEMENT* out) {
    if (!out || !m_pRuntimeHelper) return false;
    std::vector<PENDING_REPORT> reports;
    std::vector<LOCKED_FILE_REF> locked;
    bool got = false;
    bool waitedInVain = false;
    size_t left = 0;
    const bool searcher = m_hSearchThread != ZUL_INVALID_THREAD;
    TAKE_EVENTS seen;
    // One look at the list more than there are waits: the search that ends the last wait is
    // looked at too, not refused unseen.
    for (uint32_t round = 0; round <= TAKE_WAIT_ROUNDS && !got; ++round) {
        {
            ZUL_Guard g(&m_oListLock);
            auto it = m_lsValidFiles.find(sessionType);
            if (it == m_lsValidFiles.end()) return false;
            try {
                // Without a search thread (while starting) the search runs here.
                if (it->second.empty() && !searcher) SearchLocked(sessionType, &reports, &locked);
                got = TakeUsableFront(sessionType, &it->second, out);
            } catch (const std::bad_alloc&) {
                LOG_ERROR("<%s [%d] %s>,GetValidFile filetype=%u, not enough memory.", sessionType);
            }
            left = it->second.size();
            if (got) {
                LoopCoverAlarm(sessionType, it->second, &reports);
                LOG_TRACE("<%s [%d] %s>,GetValidFile one filepath=%s, now m_lsValidFiles.size=%d.",
                          out->FilePath().c_str(), int(left));
            }
            // Read under the list lock: a search that lists files later counts as one after this look.
            seen = TakeEvents(sessionType);
        }
        if (!searcher) break;
        // A list running low is refilled ahead of the next take.
        if (got) {
            if (left < m_uMinValidFiles) WakeSearch();
            break;
        }
        if (round == TAKE_WAIT_ROUNDS) {
            waitedInVain = true;
            break;
        }
        if (round == 0) {
            // Nothing came free and nothing was listed since a take last waited in vain: this
            // one would too. It is refused at once, and the search looks again for the next.
            bool inVain = false;
            {
                std::lock_guard<std::mutex> g(m_oSearchedLock);
                auto r = m_mRefusedAt.find(sessionType);
                inVain = r != m_mRefusedAt.end() && r->second == seen;
            }
            if (inVain) {
                WakeSearch();
                break;
            }
        }
        // Taken empty: wait, bounded, for the search thread to list files again.
        if (m_fnTakeWaitHook) m_fnTakeWaitHook(round + 1 == TAKE_WAIT_ROUNDS);
        WaitSearched(sessionType, seen, m_uTakeWaitRoundMs);
    }
    if (searcher && (got || waitedInVain)) {
        std::lock_guard<std::mutex> g(m_oSearchedLock);
        try {
            if (got)
                m_mRefusedAt.erase(sessionType);
            else
                m_mRefusedAt[sessionType] = seen;
        } catch (const std::bad_alloc&) {
            // Not remembered: the next take waits again.
        }
    }
    for (const LOCKED_FILE_REF& ref : locked) WriteSearchedFile(ref);
    if (!got) {
        reports.push_back({DRAVO_DISK_FILE_ERROR, DRAVO_ERR_NO_RECORD_FILE, std::string(), false});
        LOG_ERROR("<%s [%d] %s>,GetValidFile return ZUL_FALSE m_lsValidFiles.size=%d, if 0 means no valid file.",
                  int(left));
    }
    EmitReports(reports);
    return got;
}

CValidFilesManagement::TAKE_EVENTS CValidFilesManagement::TakeEvents(uint32_t sessionType) {
    std::lock_guard<std::mutex> g(m_oSearchedLock);
    TAKE_EVENTS e;
    auto it = m_mListings.find(sessionType);
    e.listed = it == m_mListings.end() ? 0 : it->second;
    e.released = m_uReleases;
    return e;
}

void CValidFilesManagement::NoteSearched(uint32_t sessionType, bool listed) {
    if (!listed) return;  // a search that found nothing changes nothing for a waiting take
    {
        std::lock_guard<std::mutex> g(m_oSearchedLock);
        try {
            ++m_mListings[sessionType];
        } catch (const std::bad_alloc&) {
            return;  // the waiting takes look again at the end of their wait
        }
    }
    m_cvSearched.notify_all();
}

void CValidFilesManagement::NoteFileReleased() {
    bool waiting = false;
    {
        std::lock_guard<std::mutex> g(m_oSearchedLock);
        ++m_uReleases;
        waiting = m_nWaitingTakes > 0;
    }
    // The file goes to the takes waiting through the search, which lists it.
    if (waiting) WakeSearch();
}

void CValidFilesManagement::WaitSearched(uint32_t sessionType, const TAKE_EVENTS& seen, uint32_t ms) {
    {
        // Counted as waiting before the search is woken, so that a file let go from here on
        // wakes the search again.
        std::lock_guard<std::mutex> g(m_oSearchedLock);
        ++m_nWaitingTakes;
    }
    WakeSearch();
    std::unique_lock<std::mutex> g(m_oSearchedLock);
    m_cvSearched.wait_for(g, std::chrono::milliseconds(ms), [&] {
        auto it = m_mListings.find(sessionType);
        return !m_bIsInited.load() || (it != m_mListings.end() && it->second != seen.listed);
    });
    --m_nWaitingTakes;
}

// Lets a session go on with a file it closed earlier: checks that the file still holds its
// recording, claims it again and takes it out of the lists. The list lock is held from the check
// to the removal, so that no other session can take the file in between. False leaves the in-use
// flag and the lists as they were.
bool CValidFilesManagement::CheckFileNotChangedAndSignedUsed(const std::string& packagePath, uint32_t fileNo,
                                                             const FILE_IDX_RECORD* sessionRecord, ZUL_AIO_FILE* handle) {
    if (!m_pRuntimeHelper || !sessionRecord) return false;
    ZUL_Guard g(&m_oListLock);
    FILEIDX* idx = m_pRuntimeHelper->FindFileIdx(packagePath);
    if (!idx) {
        LOG_ERROR(
            "<%s [%d] %s>,CheckFileNotChangedAndSignedUsed Fail package=%s fileNo=%d, not in "
            "m_pRuntimeHelper->m_mPackageToIdx",
            packagePath.c_str(), int(fileNo));
        // Released early so that the report, like those of the other functions, is sent without
        // the list lock.
        g.Release();
        m_pRuntimeHelper->ReportError(DRAVO_DISK_FILE_ERROR, DRAVO_ERR_INDEX_FAILED, packagePath.c_str());
        return false;
    }
    bool same = false;
    {
        InstanceLockGuard pg(m_pRuntimeHelper->FindPackageLock(packagePath));
        if (fileNo < idx->avFiles()) {
            const FILE_IDX_RECORD& r = idx->records[fileNo];
            // Nobody took the file meanwhile (a taken file is reset to unused), nobody holds it
            // now, and it was not locked while the session was away: a locked file keeps its
            // marks, which the session's stale record would overwrite.
            same = std::strncmp(r.cameraId, sessionRecord->cameraId, sizeof(r.cameraId)) == 0 &&
                   r.fileStartTime == sessionRecord->fileStartTime && r.fileStatus != FILE_STATUS_UNUSED &&
                   r.fileStatus != STATUS_LOCK && !(idx->inUse && idx->inUse[fileNo]);
            // Set under the same package lock as the check, so two sessions cannot both claim the
            // file.
            if (same && idx->inUse) idx->inUse[fileNo] = ZUL_TRUE;
        }
    }
    if (!same) return false;
    // The file may have become a candidate while the session was closed.
    for (auto& kv : m_lsValidFiles)
        for (auto it = kv.second.begin(); it != kv.second.end();) {
            // When the caller has no handle it gets the one opened in advance and leaves its
            // invalid one behind, so the close that follows does nothing. When it already has one,
            // the list's handle is closed.
            if (it->record.fileNo == fileNo && it->package == packagePath) {
                // Its handle opened in advance serves the session's continuation.
                if (handle && *handle == ZUL_AIO_INVALID_FILE) std::swap(*handle, it->hFile);
                CloseHandle(&*it);
                it = kv.second.erase(it);
            } else {
                ++it;
            }
        }
    return true;
}

// Marks a file as held so that searches pass over it. An unknown package, a missing flag array or
// a number out of range is ignored without a report.
void CValidFilesManagement::SetFileUsed(const std::string& packagePath, uint32_t fileNo) {
    if (!m_pRuntimeHelper) return;
    FILEIDX* idx = m_pRuntimeHelper->FindFileIdx(packagePath);
    InstanceLockBase* lock = m_pRuntimeHelper->FindPackageLock(packagePath);
    if (!idx || !lock || !idx->inUse || fileNo >= idx->avFiles()) return;
    InstanceLockGuard g(lock);
    idx->inUse[fileNo] = ZUL_TRUE;
}

void CValidFilesManagement::ClearFileUsed(const std::string& packagePath, uint32_t fileNo) {
    if (!m_pRuntimeHelper) return;
    // Let go with the changes sent to the file meanwhile: the index queue writes them to the
    // stored record.
    if (m_pRuntimeHelper->SettleRecordChanges(packagePath, fileNo, 0, true, true))
        if (CIdxBufferManage* q = m_pIndexQueue.load()) q->QueueRecordChange(packagePath, fileNo);
    NoteFileReleased();
}

// Drops every candidate on one disk from the lists of all types and closes the handles, so that no
// session is given a file there. Index records and in-use flags are not touched.
void CValidFilesManagement::RemoveAllThisDiskValidFile(const std::string& disk) {
    LOG_TRACE("<%s [%d] %s>,RemoveAllThisDiskValidFile disk=%s.", disk.c_str());
    // Package paths are compared as text, so the disk name is brought to its normalized form
    // first.
    const std::string key = normalize_disk_text(disk);
    ZUL_Guard g(&m_oListLock);
    for (auto& kv : m_lsValidFiles)
        for (auto it = kv.second.begin(); it != kv.second.end();) {
            if (disk_owns_package(key, it->package)) {
                CloseHandle(&*it);
                it = kv.second.erase(it);
            } else {
                ++it;
            }
        }
}

// Takes one file out of the lists of all types and tells whether it was there. Its index record
// stays as it is, so a later search can list the file again.
bool CValidFilesManagement::RemoveValidFile(const std::string& packagePath, uint32_t fileNo) {
    bool removed = false;
    ZUL_Guard g(&m_oListLock);
    for (auto& kv : m_lsValidFiles)
        for (auto it = kv.second.begin(); it != kv.second.end();) {
            if (it->record.fileNo == fileNo && it->package == packagePath) {
                CloseHandle(&*it);
                it = kv.second.erase(it);
                removed = true;
            } else {
                ++it;
            }
        }
    return removed;
}

// Returns a copy made under the list lock; later takes and searches do not show in it. An unknown
// type gives an empty result.
std::vector<VALID_FILE_ELEMENT> CValidFilesManagement::GetValidFilesSnapshot(uint32_t sessionType) {
    std::vector<VALID_FILE_ELEMENT> out;
    ZUL_Guard g(&m_oListLock);
    auto it = m_lsValidFiles.find(sessionType);
    if (it == m_lsValidFiles.end()) return out;
    try {
        out.assign(it->second.begin(), it->second.end());
    } catch (const std::bad_alloc&) {
        // Out of memory also ends in an empty result, which the caller cannot tell from an empty
        // list.
        out.clear();
    }
    return out;
}
