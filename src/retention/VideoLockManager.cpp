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
    if (!find_retention_files(m_pRuntimeHelper, cameraID, beginTime, endTime, false, "SearchLockedFile", out))
        return false;
    if (out->empty()) return false;
    sort_lock_candidates(out, false);
    return true;
}

bool CVideoLockManager::SearchLockedFile(const char* cameraID, int64_t beginTime, int64_t endTime,
                                         std::vector<RETENTION_FILE>* out) {
    if (!find_retention_files(m_pRuntimeHelper, cameraID, beginTime, endTime, false, "SearchLockedFile", out))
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
    // A camera that has just closed its session: its last file is released first.
    if (m_pWriteMgr) m_pWriteMgr->WaitKeptSessionsSettled(cameraID);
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

    // The live files are changed through their sessions, whose next index update carries the
    // marks; the flush makes them durable now.
    std::string pathA, pathB;
    std::vector<DRAVO_LOCK_SEGMENT> listA, listB;
    try {
        if (std::shared_ptr<CWriteSession> s = m_pWriteMgr->GetWriteSession(cameraID)) {
            int flag = 0;
            if (s->LockSessionSegments(beginTime, endTime, &pathA, &listA, &flag)) {
                m_pWriteMgr->FlushData(s->Handle());
                if (flag) AddLockedFiles(1);
            }
        }
        const DRAVO_HANDLE hx = m_pWriteMgr->GetWriteSessionIDEx(cameraID);
        if (std::shared_ptr<CWriteSessionEx> x = hx ? m_pWriteMgr->GetWriteSessionEx(hx) : nullptr) {
            int flag = 0;
            if (x->LockSessionSegments(beginTime, endTime, &pathB, &listB, &flag)) {
                m_pWriteMgr->FlushDataEx(hx);
                if (flag) AddLockedFiles(1);
            }
        }
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,LockSegmentAndFile Fail, cameraID=%s begintime=%lld endtime=%lld failed by new first "
                  "RECSEGMENT 333 NULL",
                  cameraID, (ll)beginTime, (ll)endTime);
        drop_result(ppLockInfoList);
        return 0;
    }
    drop_files_at(&candidates, pathA, pathB);

    std::unique_ptr<IDX_RECORD> rec(new (std::nothrow) IDX_RECORD);
    if (!rec) {
        LOG_ERROR("<%s [%d] %s>,LockSegmentAndFile Fail, cameraID=%s, not enough memory.", cameraID);
        drop_result(ppLockInfoList);
        return 0;
    }
    CRetentionWriteBack writes(m_pRuntimeHelper, m_pWriteMgr, &m_fnWriteBackHook);
    CValidFilesManagement& pool = m_pWriteMgr->ValidFiles();
    for (RETENTION_FILE& f : candidates) {
        // A file changed by another operation between the read and the write is read again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool reused = false;
            if (!writes.Read(f, rec.get(), &reused)) {
                if (!reused)
                    LOG_WARN("<%s [%d] %s>,LockSegmentAndFile Error, ReadOneRecFileSegIdx Error, cameraID=%s, "
                             "beginTime=%lld, endTime=%lld, package=%s, fileNo=%d.",
                             cameraID, (ll)beginTime, (ll)endTime, f.package.c_str(), int(f.record.fileNo));
                break;
            }
            const uint32_t segs = std::min<uint32_t>(f.record.segRecNums, MAX_SEGMENTS_PER_FILE);
            const std::string path = f.Path();
            DRAVO_LOCK_SEGMENT* mark = out.Mark();
            int taken = 0, raised = 0;
            for (uint32_t i = 0; i < segs; ++i) {
                SEGMENT_IDX_RECORD& seg = rec->segRec[i];
                if (seg.segStatus != SEG_STATUS_NORMAL && seg.segStatus != SEG_STATUS_LOCKED) continue;
                if (seg.segStartTime > seg.segEndTime || !segment_overlaps(seg, beginTime, endTime)) continue;
                ++taken;
                DRAVO_LOCK_SEGMENT r;
                std::memset(&r, 0, sizeof(r));
                fill_lock_segment(&r, seg, path, 1);
                r.continuedInFile = raised > 0 ? 1 : 0;
                if (!out.Append(r)) {
                    LOG_ERROR("<%s [%d] %s>,LockSegmentAndFile Fail, cameraID=%s begintime=%lld endtime=%lld failed "
                              "by new first RECSEGMENT %s NULL",
                              cameraID, (ll)beginTime, (ll)endTime, raised ? "22222" : "11111");
                    writes.WaitAll();
                    drop_result(ppLockInfoList);
                    return 0;
                }
                // Only a segment that changes is counted: a second lock of the same range must
                // not leave lockedSegNums above the number of locked segments.
                if (seg.segStatus == SEG_STATUS_NORMAL) {
                    seg.segStatus = SEG_STATUS_LOCKED;
                    if (rec->fileRec.lockedSegNums < segs) ++rec->fileRec.lockedSegNums;
                    ++raised;
                }
            }
            if (taken == 0) {
                writes.Done();
                break;
            }
            const bool newlyLocked = f.record.fileStatus != STATUS_LOCK;
            rec->fileRec.fileStatus = STATUS_LOCK;
            // Out of the overwrite pool first, so that no session is handed the file between
            // its marks being written and its removal.
            if (pool.IsInit() && pool.RemoveValidFile(f.package, f.record.fileNo))
                LOG_TRACE("<%s [%d] %s>,LockSegmentAndFile remove file from m_lsValidFiles, file id=%d, filepath=%s, "
                          "cameraID=%s.",
                          int(f.record.fileNo), path.c_str(), cameraID);
            if (raised == 0 && !newlyLocked) {  // nothing changes on disk
                writes.Done();
                break;
            }
            const int res = writes.Write(f, rec.get());
            if (res == CDravoRuntimeHelper::WRITE_BACK_BUSY) {
                // Still held by a writer after the wait for the camera's closes: the range is not
                // locked, and a 1 would say it is.
                LOG_ERROR("<%s [%d] %s>,LockSegmentAndFile Fail, cameraID=%s, file %s is still held by a writer, "
                          "not locked.",
                          cameraID, path.c_str());
                writes.WaitAll();
                drop_result(ppLockInfoList);
                set_error(pErrorCode, DRAVO_E_FAILED);
                return 0;
            }
            if (res == CDravoRuntimeHelper::WRITE_BACK_CHANGED || res == CDravoRuntimeHelper::WRITE_BACK_STALE) {
                // Given to another recording meanwhile: nothing of it is locked. Changed by
                // another operation: read again.
                out.TruncateTo(mark);
                if (res == CDravoRuntimeHelper::WRITE_BACK_CHANGED) continue;
                break;
            }
            if (res != CDravoRuntimeHelper::WRITE_BACK_DONE) {
                LOG_ERROR("<%s [%d] %s>,LockSegmentAndFile Fail, m_pWriteMgr->UpdateOneRecFileIdx return ZUL_FALSE, "
                          "cameraID=%s, szPackage=%s, fileNo=%d.",
                          cameraID, f.package.c_str(), int(f.record.fileNo));
                writes.WaitAll();
                drop_result(ppLockInfoList);
                return 0;
            }
            if (newlyLocked) AddLockedFiles(1);
            break;
        }
    }
    if (!writes.WaitAll()) {
        LOG_ERROR("<%s [%d] %s>,LockSegmentAndFile Fail, cameraID=%s, an index write did not reach the disk.",
                  cameraID);
        drop_result(ppLockInfoList);
        return 0;
    }
    for (const DRAVO_LOCK_SEGMENT& r : listA)
        if (!out.Append(r)) {
            LOG_ERROR("<%s [%d] %s>,LockSegmentAndFile Fail, cameraID=%s, pLockSegment 444 return NULL.", cameraID);
            drop_result(ppLockInfoList);
            return 0;
        }
    for (const DRAVO_LOCK_SEGMENT& r : listB)
        if (!out.Append(r)) {
            LOG_ERROR("<%s [%d] %s>,LockSegmentAndFile Fail, cameraID=%s, pLockSegment 666 return NULL.", cameraID);
            drop_result(ppLockInfoList);
            return 0;
        }
    return 1;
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
    // A camera that has just closed its session: its last file is released first.
    if (m_pWriteMgr) m_pWriteMgr->WaitKeptSessionsSettled(cameraID);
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
        node = new_node(cameraID);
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

    std::string pathA, pathB;
    std::vector<DRAVO_LOCK_SEGMENT> listA, listB;
    try {
        if (std::shared_ptr<CWriteSession> s = m_pWriteMgr->GetWriteSession(cameraID)) {
            int flag = 0;
            if (s->UnlockSessionSegments(beginTime, endTime, &pathA, &listA, &flag)) {
                m_pWriteMgr->FlushData(s->Handle());
                if (flag) AddLockedFiles(-1);
            }
        }
        const DRAVO_HANDLE hx = m_pWriteMgr->GetWriteSessionIDEx(cameraID);
        if (std::shared_ptr<CWriteSessionEx> x = hx ? m_pWriteMgr->GetWriteSessionEx(hx) : nullptr) {
            int flag = 0;
            if (x->UnlockSessionSegments(beginTime, endTime, &pathB, &listB, &flag)) {
                m_pWriteMgr->FlushDataEx(hx);
                if (flag) AddLockedFiles(-1);
            }
        }
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,UnlockSegmentAndFile Fail, cameraID=%s begintime=%lld endtime=%lld failed by new "
                  "first RECSEGMENT 333 NULL",
                  cameraID, (ll)beginTime, (ll)endTime);
        drop_result(ppLockInfoList);
        return 0;
    }
    drop_files_at(&candidates, pathA, pathB);

    std::unique_ptr<IDX_RECORD> rec(new (std::nothrow) IDX_RECORD);
    if (!rec) {
        drop_result(ppLockInfoList);
        return 0;
    }
    CRetentionWriteBack writes(m_pRuntimeHelper, m_pWriteMgr, &m_fnWriteBackHook);
    for (RETENTION_FILE& f : candidates) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool reused = false;
            if (!writes.Read(f, rec.get(), &reused)) {
                if (!reused)
                    LOG_WARN("<%s [%d] %s>,UnlockSegmentAndFile continue ReadOneRecFileSegIdx Error, package=%s, "
                             "FileID=%d, cameraid=%s.",
                             f.package.c_str(), int(f.record.fileNo), cameraID);
                break;
            }
            const uint32_t segs = std::min<uint32_t>(f.record.segRecNums, MAX_SEGMENTS_PER_FILE);
            char fileCamera[CAMERA_ID_MAX + 1];
            std::memcpy(fileCamera, f.record.cameraId, CAMERA_ID_MAX);
            fileCamera[CAMERA_ID_MAX] = '\0';
            const std::string path = f.Path();
            DRAVO_LOCK_SEGMENT* mark = out.Mark();
            int freed = 0, stillLocked = 0;
            for (uint32_t i = 0; i < segs; ++i) {
                SEGMENT_IDX_RECORD& seg = rec->segRec[i];
                if (seg.segStatus != SEG_STATUS_LOCKED) continue;
                const bool inside =
                    seg.segStartTime <= seg.segEndTime && seg.segStartTime >= beginTime &&
                    (seg.segEndTime <= endTime ||
                     (seg.segStartTime == beginTime &&
                      m_pWriteMgr->CheckSegmentState(fileCamera, int64_t(f.record.fileStartTime), int(i))));
                if (!inside) {
                    ++stillLocked;
                    continue;
                }
                seg.segStatus = SEG_STATUS_NORMAL;
                if (rec->fileRec.lockedSegNums > 0) --rec->fileRec.lockedSegNums;
                DRAVO_LOCK_SEGMENT r;
                std::memset(&r, 0, sizeof(r));
                fill_lock_segment(&r, seg, path, 0);
                r.continuedInFile = freed > 0 ? 1 : 0;
                ++freed;
                if (!out.Append(r)) {
                    LOG_ERROR("<%s [%d] %s>,UnlockSegmentAndFile Fail, cameraID=%s begintime=%lld endtime=%lld "
                              "failed by new first RECSEGMENT %s NULL",
                              cameraID, (ll)beginTime, (ll)endTime, freed > 1 ? "22222" : "11111");
                    writes.WaitAll();
                    drop_result(ppLockInfoList);
                    return 0;
                }
            }
            if (freed == 0) {
                writes.Done();
                break;
            }
            const bool nowUnlocked = stillLocked == 0 && f.record.fileStatus == STATUS_LOCK;
            if (stillLocked == 0) {
                if (rec->fileRec.fileStatus == STATUS_LOCK) rec->fileRec.fileStatus = FILE_STATUS_NORMAL;
                rec->fileRec.lockedSegNums = 0;
            }
            const int res = writes.Write(f, rec.get());
            if (res == CDravoRuntimeHelper::WRITE_BACK_BUSY) {
                LOG_ERROR("<%s [%d] %s>,UnlockSegmentAndFile Fail, cameraID=%s, file %s is still held by a writer, "
                          "not unlocked.",
                          cameraID, path.c_str());
                writes.WaitAll();
                drop_result(ppLockInfoList);
                set_error(pErrorCode, DRAVO_E_FAILED);
                return 0;
            }
            if (res == CDravoRuntimeHelper::WRITE_BACK_CHANGED || res == CDravoRuntimeHelper::WRITE_BACK_STALE) {
                out.TruncateTo(mark);
                if (res == CDravoRuntimeHelper::WRITE_BACK_CHANGED) continue;
                break;
            }
            if (res != CDravoRuntimeHelper::WRITE_BACK_DONE) {
                LOG_ERROR("<%s [%d] %s>,LockSegmentAndFile Fail, m_pWriteMgr->UpdateOneRecFileIdx return ZUL_FALSE, "
                          "cameraID=%s, szPackage=%s, fileNo=%d.",
                          cameraID, f.package.c_str(), int(f.record.fileNo));
                writes.WaitAll();
                drop_result(ppLockInfoList);
                return 0;
            }
            if (nowUnlocked) AddLockedFiles(-1);
            break;
        }
    }
    if (!writes.WaitAll()) {
        LOG_ERROR("<%s [%d] %s>,UnlockSegmentAndFile Fail, cameraID=%s, an index write did not reach the disk.",
                  cameraID);
        drop_result(ppLockInfoList);
        return 0;
    }
    for (const std::vector<DRAVO_LOCK_SEGMENT>* l : {&listA, &listB})
        for (const DRAVO_LOCK_SEGMENT& r : *l)
            if (!out.Append(r)) {
                LOG_ERROR("<%s [%d] %s>,UnlockSegmentAndFile Fail, cameraID=%s, pLockSegment %s return NULL.",
                          cameraID, l == &listA ? "444" : "666");
                drop_result(ppLockInfoList);
                return 0;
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
