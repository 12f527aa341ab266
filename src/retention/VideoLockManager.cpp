#include "retention/VideoLockManager.h"

#include <cstring>
#include <memory>
#include <new>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/lock_segment.h"
#include "platform/zullog.h"
#include "record/WriteManagement.h"

typedef long long ll;

namespace {

constexpr size_t CAMERA_ID_MAX = 64;
constexpr int QUERY_RECORD_LIMIT = 2000;
// How long a lock or unlock waits for its changes to be written.
constexpr uint32_t CHANGE_WAIT_MS = 10000;

uint64_t address_id(const void* p) { return uint64_t(int64_t(intptr_t(p))); }

DRAVO_LOCK_INFO_DETAIL_LIST* new_node(const char* cameraId) {
    DRAVO_LOCK_INFO_DETAIL_LIST* n = new (std::nothrow) DRAVO_LOCK_INFO_DETAIL_LIST;
    if (!n) return nullptr;
    std::memset(n, 0, sizeof(*n));
    // NUL-padded; an id of 64 characters fills the field.
    if (cameraId) std::memcpy(n->cameraId, cameraId, strnlen(cameraId, sizeof(n->cameraId)));
    return n;
}

void free_records(DRAVO_LOCK_SEGMENT* r) {
    while (r) {
        DRAVO_LOCK_SEGMENT* next = r->next;
        delete r;
        r = next;
    }
}

// One result node being filled: records are appended at its tail.
class NodeBuilder {
public:
    explicit NodeBuilder(DRAVO_LOCK_INFO_DETAIL_LIST* node) : m_pNode(node) {
        for (DRAVO_LOCK_SEGMENT* r = node ? node->pLockSegment : nullptr; r; r = r->next) m_pTail = r;
    }
    // A copy of src with its own address as id; false when out of memory.
    bool Append(const DRAVO_LOCK_SEGMENT& src) {
        if (!m_pNode) return true;
        DRAVO_LOCK_SEGMENT* r = new (std::nothrow) DRAVO_LOCK_SEGMENT;
        if (!r) return false;
        *r = src;
        r->segmentID = address_id(r);
        r->next = nullptr;
        r->prev = nullptr;
        if (m_pTail)
            m_pTail->next = r;
        else
            m_pNode->pLockSegment = r;
        m_pTail = r;
        return true;
    }
    // Drops the records appended after mark (a file whose write-back did not happen).
    DRAVO_LOCK_SEGMENT* Mark() const { return m_pTail; }
    void TruncateTo(DRAVO_LOCK_SEGMENT* mark) {
        if (!m_pNode) return;
        DRAVO_LOCK_SEGMENT* rest = mark ? mark->next : m_pNode->pLockSegment;
        if (mark)
            mark->next = nullptr;
        else
            m_pNode->pLockSegment = nullptr;
        free_records(rest);
        m_pTail = mark;
    }

private:
    DRAVO_LOCK_INFO_DETAIL_LIST* m_pNode;
    DRAVO_LOCK_SEGMENT* m_pTail = nullptr;
};

void set_error(int* p, int code) {
    if (p) *p = code;
}

// The failed call's partial result is freed and the caller's pointer nulled.
void drop_result(PDRAVO_LOCK_INFO_DETAIL_LIST* pp) {
    if (pp && *pp) CVideoLockManager::ReleaseLockSegmentList(pp);
    if (pp) *pp = nullptr;
}

}  // namespace

int CVideoLockManager::Init(CDravoRuntimeHelper* pRuntimeHelper, CWriteManagement* pWriteMgr) {
    if (!pRuntimeHelper || !pWriteMgr) {
        LOG_ERROR("<%s [%d] %s>,Init Fail pRuntimeHelper or pWriteMgr = NULL !");
        return 0;
    }
    m_pRuntimeHelper = pRuntimeHelper;
    m_pWriteMgr = pWriteMgr;
    int total = 0, locked = 0;
    GetDiscLockFile(&total, &locked);
    {
        std::lock_guard<std::mutex> g(m_oCounterLock);
        m_nTotalFileNum = total;
        m_nLockedFileNum = locked;
    }
    if (total == 0 || locked > total) {
        LOG_ERROR("<%s [%d] %s>,Init Fail LockFileNUM Error! m_nLockedFileNum=%d > m_nTotalFileNum=%d", locked, total);
        return 0;
    }
    LOG_NOTICE("<%s [%d] %s>,Init Success Total FileNum=%d, Lock FileNum=%d", total, locked);
    return 1;
}

void CVideoLockManager::GetDiscLockFile(int* total, int* locked) {
    *total = 0;
    *locked = 0;
    for (const std::string& package : m_pRuntimeHelper->GetPackageList()) {
        auto lit = m_pRuntimeHelper->m_mPackageToLock.find(package);
        if (lit == m_pRuntimeHelper->m_mPackageToLock.end()) {
            LOG_WARN("<%s [%d] %s>,GetDiscLockFile package path=%s continue by pLock not exist .", package.c_str());
            continue;
        }
        if (!lit->second) {
            LOG_WARN("<%s [%d] %s>,GetDiscLockFile package path=%s continue by pLock == NULL.", package.c_str());
            continue;
        }
        FILEIDX* idx = m_pRuntimeHelper->FindFileIdx(package);
        if (!idx) continue;
        InstanceLockGuard g(lit->second.get());
        *total += int(idx->avFiles());
        for (uint32_t j = 0; j < idx->avFiles(); ++j)
            if (idx->records[j].fileStatus == STATUS_LOCK) ++*locked;
    }
}

int CVideoLockManager::GetLockedFileNum() {
    std::lock_guard<std::mutex> g(m_oCounterLock);
    return m_nLockedFileNum;
}

void CVideoLockManager::AddLockedFiles(int delta) {
    if (delta == 0) return;
    std::lock_guard<std::mutex> g(m_oCounterLock);
    m_nLockedFileNum += delta;
    if (m_nLockedFileNum < 0) m_nLockedFileNum = 0;
}

bool CVideoLockManager::SearchLockFile(const char* cameraID, int64_t beginTime, int64_t endTime,
                                       std::vector<RETENTION_FILE>* out) {
    if (!find_retention_files(m_pRuntimeHelper, m_pWriteMgr, cameraID, beginTime, endTime, false, "SearchLockedFile", out))
        return false;
    if (out->empty()) return false;
    sort_lock_candidates(out, false);
    return true;
}

bool CVideoLockManager::SearchLockedFile(const char* cameraID, int64_t beginTime, int64_t endTime,
                                         std::vector<RETENTION_FILE>* out) {
    if (!find_retention_files(m_pRuntimeHelper, m_pWriteMgr, cameraID, beginTime, endTime, false, "SearchLockedFile", out))
        return false;
    sort_lock_candidates(out, true);
    return true;
}

// ---- lock -----------------------------------------------------------------------------------

int CVideoLockManager::LockVideoData(const char* cameraID, int64_t beginTime, int64_t endTime,
                                     PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList, int* pErrorCode) {
    LOG_TRACE("<%s [%d] %s>,Enter LockVideoData cameraID=%s begintime=%lld endtime=%lld.",
              cameraID ? cameraID : "(null)", (ll)beginTime, (ll)endTime);
    std::lock_guard<std::mutex> op(m_oOperationLock);
    if (!cameraID) {
        LOG_ERROR("<%s [%d] %s>,LockVideoData cameraID Fail Error! cameraID = NULL");
        set_error(pErrorCode, DRAVO_E_CAMERAID_ERROR);
        return 0;
    }
    const size_t len = strnlen(cameraID, CAMERA_ID_MAX + 1);
    if (len == 0 || len > CAMERA_ID_MAX) {
        LOG_ERROR("<%s [%d] %s>,LockVideoData cameraID Fail Error! cameraID=%.*s, maybe cameraID lenth error.",
                  int(CAMERA_ID_MAX + 1), cameraID);
        set_error(pErrorCode, DRAVO_E_CAMERAID_ERROR);
        return 0;
    }
    if (!m_pRuntimeHelper || !m_pWriteMgr) {
        LOG_ERROR("<%s [%d] %s>,LockVideoData Fail, cameraID=%s, lock manager not initialized.", cameraID);
        set_error(pErrorCode, DRAVO_E_FAILED);
        return 0;
    }
    const int nSetRatio = m_pRuntimeHelper->GetServiceParam()->lockRatio;
    int nLockRatio = 0;
    {
        std::lock_guard<std::mutex> g(m_oCounterLock);
        nLockRatio = m_nTotalFileNum == 0 ? 0 : int(int64_t(m_nLockedFileNum) * 100 / m_nTotalFileNum);
    }
    if (nLockRatio >= nSetRatio) {
        LOG_ERROR("<%s [%d] %s>,LockVideoData Fail lockRatio Error! cameraID=%s, beginTime=%lld, endTime=%lld, Error "
                  "nLockRatio=%d >= nSetRatio=%d, more than error.",
                  cameraID, (ll)beginTime, (ll)endTime, nLockRatio, nSetRatio);
        set_error(pErrorCode, DRAVO_E_LOCK_RATIO);
        return 0;
    }
    std::vector<RETENTION_FILE> candidates;
    if (!SearchLockFile(cameraID, beginTime, endTime, &candidates)) {
        LOG_ERROR("<%s [%d] %s>,LockVideoData Fail SearchLockFile Error! cameraID=%s, beginTime=%lld, endTime=%lld.",
                  cameraID, (ll)beginTime, (ll)endTime);
        set_error(pErrorCode, DRAVO_E_LOCK_SEARCH);
        return 0;
    }
    if (!LockSegmentAndFile(cameraID, beginTime, endTime, candidates, ppLockInfoList, pErrorCode)) {
        LOG_ERROR("<%s [%d] %s>,SearchLockFile Fail Error! cameraID=%s, beginTime=%lld, endTime=%lld.", cameraID,
                  (ll)beginTime, (ll)endTime);
        return 0;
    }
    LOG_TRACE("<%s [%d] %s>,Leave LockVideoData Success cameraID=%s, begintime=%lld, endtime=%lld.", cameraID,
              (ll)beginTime, (ll)endTime);
    return 1;
}

int CVideoLockManager::LockSegmentAndFile(const char* cameraID, int64_t beginTime, int64_t endTime,
                                          std::vector<RETENTION_FILE>& candidates,
                                          PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList, int* pErrorCode) {
    DRAVO_LOCK_INFO_DETAIL_LIST* node = nullptr;
    if (ppLockInfoList) {
        node = new_node(cameraID);
        *ppLockInfoList = node;
        if (!node) {
            LOG_ERROR("<%s [%d] %s>,LockSegmentAndFile Fail, cameraID=%s begintime=%lld endtime=%lld, by new "
                      "PDRAVO_LOCK_INFO_DETAIL_LIST NULL.",
                      cameraID, (ll)beginTime, (ll)endTime);
            set_error(pErrorCode, DRAVO_E_ALLOC_MEM_FAILED);
            return 0;
        }
    }
    NodeBuilder out(node);
    RECORD_CHANGE c;
    c.kind = RECORD_CHANGE_LOCK;
    c.begin = beginTime;
    c.end = endTime;
    CRetentionChanges changes(m_pWriteMgr, &m_fnChangeHook);
    SendChanges(cameraID, c, candidates, &changes);
    if (!changes.WaitAll(CHANGE_WAIT_MS)) {
        LOG_ERROR("<%s [%d] %s>,LockSegmentAndFile Fail, m_pWriteMgr->UpdateOneRecFileIdx return ZUL_FALSE, "
                  "cameraID=%s, an index write did not reach the disk.",
                  cameraID);
        drop_result(ppLockInfoList);
        return 0;
    }
    // The stored files' records first, in candidate order, then the live files'.
    CValidFilesManagement& pool = m_pWriteMgr->ValidFiles();
    for (int live = 0; live < 2; ++live)
        for (CRetentionChanges::SENT& sent : changes.Sent()) {
            if (sent.live != (live == 1) || !change_took_effect(sent.entry.get())) continue;
            const RECORD_CHANGE_ENTRY& e = *sent.entry;
            int raised = 0;
            for (uint16_t k = 0; k < e.met; ++k) {
                const bool changed = e.status[e.metIndex[k]] >= 0;
                // A live file reports the segments its lock changed.
                if (sent.live && !changed) continue;
                DRAVO_LOCK_SEGMENT r;
                std::memset(&r, 0, sizeof(r));
                fill_lock_segment(&r, e.metSeg[k], sent.path, 1);
                r.continuedInFile = raised > 0 ? 1 : 0;
                if (!out.Append(r)) {
                    LOG_ERROR("<%s [%d] %s>,LockSegmentAndFile Fail, cameraID=%s begintime=%lld endtime=%lld failed "
                              "by new first RECSEGMENT %s NULL",
                              cameraID, (ll)beginTime, (ll)endTime, sent.live ? "333" : (raised ? "22222" : "11111"));
                    drop_result(ppLockInfoList);
                    return 0;
                }
                if (changed || sent.live) ++raised;
            }
            if (e.fileStatusBefore != STATUS_LOCK && e.fileStatusAfter == STATUS_LOCK) AddLockedFiles(1);
            if (!sent.live && e.fileStatusAfter == STATUS_LOCK) {
                // Out of the overwrite pool (a search drops it too, and a take refuses it).
                for (const RETENTION_FILE& f : candidates)
                    if (f.Path() == sent.path && pool.IsInit() && pool.RemoveValidFile(f.package, f.record.fileNo))
                        LOG_TRACE("<%s [%d] %s>,LockSegmentAndFile remove file from m_lsValidFiles, file id=%d, "
                                  "filepath=%s, cameraID=%s.",
                                  int(f.record.fileNo), sent.path.c_str(), cameraID);
            }
        }
    return 1;
}

void CVideoLockManager::SendChanges(const char* cameraID, const RECORD_CHANGE& c,
                                    std::vector<RETENTION_FILE>& candidates, CRetentionChanges* changes) {
    // The files live sessions of the camera record now are changed through them; the other
    // files found go to whoever holds each.
    std::string pathA, pathB;
    if (std::shared_ptr<CWriteSession> s = m_pWriteMgr->GetWriteSession(cameraID)) changes->ToSession(s.get(), c, &pathA);
    const DRAVO_HANDLE hx = m_pWriteMgr->GetWriteSessionIDEx(cameraID);
    if (std::shared_ptr<CWriteSessionEx> x = hx ? m_pWriteMgr->GetWriteSessionEx(hx) : nullptr)
        changes->ToSession(x.get(), c, &pathB);
    drop_files_at(&candidates, pathA, pathB);
    for (const RETENTION_FILE& f : candidates) changes->ToFile(f, c);
}

// ---- unlock ---------------------------------------------------------------------------------

int CVideoLockManager::UnlockVideoData(const char* cameraID, int64_t beginTime, int64_t endTime,
                                       PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList, int* pErrorCode) {
    LOG_TRACE("<%s [%d] %s>,Enter UnlockVideoData cameraID=%s, begintime=%lld, endtime=%lld.",
              cameraID ? cameraID : "(null)", (ll)beginTime, (ll)endTime);
    std::lock_guard<std::mutex> op(m_oOperationLock);
    if (!cameraID) {
        LOG_ERROR("<%s [%d] %s>,UnlockVideoData Fail cameraID Error! cameraID=NULL");
        set_error(pErrorCode, DRAVO_E_CAMERAID_ERROR);
        return 0;
    }
    const size_t len = strnlen(cameraID, CAMERA_ID_MAX + 1);
    if (len == 0 || len > CAMERA_ID_MAX) {
        LOG_ERROR("<%s [%d] %s>,UnlockVideoData Fail cameraID Error! cameraID=%.*s, maybe cameraID lenth error.",
                  int(CAMERA_ID_MAX + 1), cameraID);
        set_error(pErrorCode, DRAVO_E_CAMERAID_ERROR);
        return 0;
    }
    std::vector<RETENTION_FILE> candidates;
    if (!m_pRuntimeHelper || !m_pWriteMgr || !SearchLockedFile(cameraID, beginTime, endTime, &candidates)) {
        LOG_ERROR("<%s [%d] %s>,UnlockVideoData Fail SearchLockFile Error! cameraID=%s, begintime=%lld, endtime=%lld.",
                  cameraID, (ll)beginTime, (ll)endTime);
        set_error(pErrorCode, DRAVO_E_UNLOCK_SEARCH);
        return 0;
    }
    if (!UnlockSegmentAndFile(cameraID, ppLockInfoList, beginTime, endTime, candidates, pErrorCode)) {
        LOG_ERROR("<%s [%d] %s>,UnlockVideoData Fail UnlockSegmentAndFile Error! cameraID=%s, begintime=%lld, "
                  "endtime=%lld.",
                  cameraID, (ll)beginTime, (ll)endTime);
        return 0;
    }
    LOG_TRACE("<%s [%d] %s>,Leave UnlockVideoData success, cameraID=%s, begintime=%lld, endtime=%lld.", cameraID,
              (ll)beginTime, (ll)endTime);
    return 1;
}

int CVideoLockManager::UnlockSegmentAndFile(const char* cameraID, PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList,
                                            int64_t beginTime, int64_t endTime,
                                            std::vector<RETENTION_FILE>& candidates, int* pErrorCode) {
    DRAVO_LOCK_INFO_DETAIL_LIST* node = nullptr;
    if (ppLockInfoList) {
        // The node names the camera of the first file found (none: empty).
        node = new_node(nullptr);
        if (node && !candidates.empty())
            std::memcpy(node->cameraId, candidates.front().record.cameraId, sizeof(node->cameraId));
        *ppLockInfoList = node;
        if (!node) {
            LOG_ERROR("<%s [%d] %s>,UnlockSegmentAndFile Fail, cameraid=%s begintime=%lld endtime=%lld failed by new "
                      "PDRAVO_LOCK_INFO_DETAIL_LIST Null",
                      cameraID, (ll)beginTime, (ll)endTime);
            set_error(pErrorCode, DRAVO_E_ALLOC_MEM_FAILED);
            return 0;
        }
    }
    NodeBuilder out(node);
    RECORD_CHANGE c;
    c.kind = RECORD_CHANGE_UNLOCK;
    c.begin = beginTime;
    c.end = endTime;
    CRetentionChanges changes(m_pWriteMgr, &m_fnChangeHook);
    SendChanges(cameraID, c, candidates, &changes);
    if (!changes.WaitAll(CHANGE_WAIT_MS)) {
        LOG_ERROR("<%s [%d] %s>,UnlockSegmentAndFile Fail, cameraID=%s, an index write did not reach the disk.",
                  cameraID);
        drop_result(ppLockInfoList);
        return 0;
    }
    for (int live = 0; live < 2; ++live)
        for (CRetentionChanges::SENT& sent : changes.Sent()) {
            if (sent.live != (live == 1) || !change_took_effect(sent.entry.get())) continue;
            const RECORD_CHANGE_ENTRY& e = *sent.entry;
            for (uint16_t k = 0; k < e.met; ++k) {
                DRAVO_LOCK_SEGMENT r;
                std::memset(&r, 0, sizeof(r));
                fill_lock_segment(&r, e.metSeg[k], sent.path, 0);
                r.continuedInFile = k > 0 ? 1 : 0;
                if (!out.Append(r)) {
                    LOG_ERROR("<%s [%d] %s>,UnlockSegmentAndFile Fail, cameraID=%s begintime=%lld endtime=%lld "
                              "failed by new first RECSEGMENT %s NULL",
                              cameraID, (ll)beginTime, (ll)endTime, sent.live ? "444" : (k ? "22222" : "11111"));
                    drop_result(ppLockInfoList);
                    return 0;
                }
            }
            if (e.fileStatusBefore == STATUS_LOCK && e.fileStatusAfter != STATUS_LOCK) AddLockedFiles(-1);
        }
    return 1;
}

// ---- query ----------------------------------------------------------------------------------

int CVideoLockManager::GetLockSegmentList(int64_t beginTime, int64_t endTime,
                                          PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList, int* pErrorCode) {
    LOG_DEBUG("<%s [%d] %s>,Enter GetLockSegmentList nCameraNum=%d, beginTime=%lld endTime=%lld", 0, (ll)beginTime,
              (ll)endTime);
    std::vector<RETENTION_FILE> candidates;
    if (!m_pRuntimeHelper || !ppLockInfoList) {
        LOG_ERROR("<%s [%d] %s>,GetLockSegmentList Fail, beginTime=%lld endTime=%lld, no result pointer or not "
                  "initialized.",
                  (ll)beginTime, (ll)endTime);
        set_error(pErrorCode, DRAVO_E_FAILED);
        return 0;
    }
    m_pRuntimeHelper->FlushIdxFile();
    if (!SearchLockedFile(nullptr, beginTime, endTime, &candidates)) {
        LOG_ERROR("<%s [%d] %s>,GetLockSegmentList Fail SearchLockFile Error! 2222 All CameraId, beginTime=%lld, "
                  "endTime=%lld.",
                  (ll)beginTime, (ll)endTime);
        set_error(pErrorCode, DRAVO_E_LOCK_SEARCH);
        return 0;
    }
    if (!SearchLockSegment(beginTime, endTime, candidates, ppLockInfoList, pErrorCode)) {
        LOG_ERROR("<%s [%d] %s>,GetLockSegmentList Fail SearchLockSegment Error, nCameraNum=%d, beginTime=%lld, "
                  "endTime=%lld.",
                  0, (ll)beginTime, (ll)endTime);
        set_error(pErrorCode, DRAVO_E_FAILED);
        return 0;
    }
    LOG_TRACE("<%s [%d] %s>,Leave GetLockSegmentList Success nCameraNum=%d, beginTime=%lld, endTime=%lld.", 0,
              (ll)beginTime, (ll)endTime);
    return 1;
}

int CVideoLockManager::SearchLockSegment(int64_t beginTime, int64_t endTime,
                                         const std::vector<RETENTION_FILE>& candidates,
                                         PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList, int* /*pErrorCode*/) {
    std::unique_ptr<SEGMENT_IDX_RECORD[]> segRec(new (std::nothrow) SEGMENT_IDX_RECORD[MAX_SEGMENTS_PER_FILE]);
    if (!segRec) return 0;
    int count = 0;
    DRAVO_LOCK_INFO_DETAIL_LIST* cur = nullptr;
    std::unique_ptr<NodeBuilder> out;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const RETENTION_FILE& f = candidates[i];
        if (count > QUERY_RECORD_LIMIT) {
            LOG_ERROR("<%s [%d] %s>,SearchLockSegment Fail, Query Segment Over 2000 Task Too Large, beginTime=%lld, "
                      "endTime=%lld.",
                      (ll)beginTime, (ll)endTime);
            return 0;
        }
        if (i == 0 || std::memcmp(f.record.cameraId, candidates[i - 1].record.cameraId, CAMERA_ID_MAX) != 0) {
            DRAVO_LOCK_INFO_DETAIL_LIST* n = new (std::nothrow) DRAVO_LOCK_INFO_DETAIL_LIST;
            if (!n) {
                LOG_ERROR("<%s [%d] %s>,SearchLockSegment Fail new DRAVO_LOCK_INFO_LIST return NULL, beginTime=%lld, "
                          "endTime=%lld.",
                          (ll)beginTime, (ll)endTime);
                return 0;
            }
            std::memset(n, 0, sizeof(*n));
            std::memcpy(n->cameraId, f.record.cameraId, CAMERA_ID_MAX);
            if (cur)
                cur->next = n;
            else
                *ppLockInfoList = n;
            cur = n;
            out.reset(new (std::nothrow) NodeBuilder(cur));
            if (!out) return 0;
        }
        const uint32_t segs = std::min<uint32_t>(f.record.segRecNums, MAX_SEGMENTS_PER_FILE);
        if (!m_pRuntimeHelper->ReadOneRecFileSegIdx(f.package, f.record.fileNo, segs, segRec.get())) {
            LOG_WARN("<%s [%d] %s>,SearchLockSegment continue ReadOneRecFileSegIdx Error, package=%s, fileID=%d.",
                     f.package.c_str(), int(f.record.fileNo));
            continue;
        }
        const std::string path = f.Path();
        int inFile = 0;
        for (uint32_t j = 0; j < segs; ++j) {
            const SEGMENT_IDX_RECORD& seg = segRec[j];
            if (seg.segStatus != SEG_STATUS_LOCKED || seg.segStartTime > seg.segEndTime) continue;
            if (!segment_overlaps(seg, beginTime, endTime)) continue;
            DRAVO_LOCK_SEGMENT r;
            std::memset(&r, 0, sizeof(r));
            fill_lock_segment(&r, seg, path, 1);
            r.continuedInFile = inFile > 0 ? 1 : 0;
            if (!out->Append(r)) {
                LOG_ERROR("<%s [%d] %s>,SearchLockSegment Fail, beginTime=%lld endTime=%lld failed by new first "
                          "RECSEGMENT %s NULL",
                          (ll)beginTime, (ll)endTime, inFile ? "22222" : "11111");
                return 0;
            }
            ++inFile;
            ++count;
        }
    }
    return 1;
}

int CVideoLockManager::ReleaseLockSegmentList(PDRAVO_LOCK_INFO_DETAIL_LIST* ppLockInfoList) {
    LOG_DEBUG("<%s [%d] %s>,Enter ReleaseLockSegmentList.");
    if (!ppLockInfoList || !*ppLockInfoList) return 0;
    DRAVO_LOCK_INFO_DETAIL_LIST* n = *ppLockInfoList;
    while (n) {
        DRAVO_LOCK_INFO_DETAIL_LIST* next = n->next;
        free_records(n->pLockSegment);
        delete n;
        n = next;
    }
    *ppLockInfoList = nullptr;
    LOG_DEBUG("<%s [%d] %s>,Leave ReleaseLockSegmentList.");
    return 1;
}
