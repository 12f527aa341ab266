// The changes sent to record files' index records, kept per file until the file's owner has
// settled them (see record_change.h and CDravoRuntimeHelper::AddRecordChange).
#include <cstring>
#include <new>
#include <vector>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/idx_write_signal.h"
#include "platform/zullog.h"

bool CDravoRuntimeHelper::AddRecordChange(const std::string& package, uint32_t fileNo, const RECORD_CHANGE_REF& e,
                                          bool* held, bool* gone) {
    FILEIDX* idx = FindFileIdx(package);
    InstanceLockBase* lock = FindPackageLock(package);
    if (held) *held = false;
    if (gone) *gone = false;
    if (!idx || !lock || !e || !idx->changes || fileNo >= idx->avFiles()) return false;
    InstanceLockGuard g(lock);
    const bool isHeld = idx->inUse && idx->inUse[fileNo];
    if (held) *held = isHeld;
    // A held file whose record is another recording was taken for a new one, whose records
    // never hold the recording meant: nothing is left to change, and no later record of the
    // holder would decide the change for it.
    if (gone && isHeld && !record_change_meant(e->change, idx->records[fileNo])) {
        std::lock_guard<std::mutex> d(e->lock);
        if (!e->decided) {
            e->decided = true;
            e->applies = false;
        }
        *gone = true;
        return true;
    }
    try {
        idx->changes[fileNo].push_back(e);
    } catch (const std::bad_alloc&) {
        return false;
    }
    e->seq = ++idx->changeSeq;
    // A change its owner decided is in force in memory at once; the records written for the
    // file from here on carry it.
    FILE_IDX_RECORD& m = idx->records[fileNo];
    std::lock_guard<std::mutex> d(e->lock);
    if (e->decided && e->applies && e->assigned && record_change_meant(e->change, m)) {
        m.fileStatus = e->fileStatusAfter;
        m.lockedSegNums = e->lockedSegNumsAfter;
    }
    return true;
}

bool CDravoRuntimeHelper::DecideRecordChange(const std::string& package, uint32_t fileNo, IDX_RECORD* rec,
                                             const RECORD_CHANGE_REF& e) {
    FILEIDX* idx = FindFileIdx(package);
    InstanceLockBase* lock = FindPackageLock(package);
    if (!idx || !lock || !rec || !e || !idx->changes || fileNo >= idx->avFiles()) {
        decide_record_change(e.get(), rec);
        return false;
    }
    InstanceLockGuard g(lock);
    // The changes sent before come first, whoever decides them.
    for (const RECORD_CHANGE_REF& p : idx->changes[fileNo]) decide_record_change(p.get(), rec);
    decide_record_change(e.get(), rec);
    {
        std::lock_guard<std::mutex> d(e->lock);
        if (!e->applies || !e->assigned) return true;  // changes nothing: nothing to keep
    }
    try {
        idx->changes[fileNo].push_back(e);
    } catch (const std::bad_alloc&) {
        return false;
    }
    e->seq = ++idx->changeSeq;
    FILE_IDX_RECORD& m = idx->records[fileNo];
    std::lock_guard<std::mutex> d(e->lock);
    if (record_change_meant(e->change, m)) {
        m.fileStatus = e->fileStatusAfter;
        m.lockedSegNums = e->lockedSegNumsAfter;
    }
    return true;
}

ZUL_BOOL CDravoRuntimeHelper::ApplyRecordChanges(const std::string& package, uint32_t fileNo, IDX_RECORD* rec,
                                                 uint64_t* lastSeq, bool publish, const FILE_IDX_RECORD* base,
                                                 uint32_t* applied) {
    if (lastSeq) *lastSeq = 0;
    if (applied) *applied = 0;
    FILEIDX* idx = FindFileIdx(package);
    InstanceLockBase* lock = FindPackageLock(package);
    if (!idx && publish) {
        LOG_ERROR("<%s [%d] %s>,UpdateOneRecFileIdx Fail, m_mPackageToIdx not find szPackage=%s.", package.c_str());
        ReportError(DRAVO_DISK_FILE_ERROR, DRAVO_ERR_INDEX_FAILED, package.c_str());
        return ZUL_FALSE;
    }
    if (!idx || !lock || !rec) {
        if (publish && idx)
            LOG_ERROR("<%s [%d] %s>,UpdateOneRecFileIdx Fail, szPackage=%s fileID=%d return ZUL_FALSE PackageLock not "
                      "exist in m_mPackageToLock.",
                      package.c_str(), int(fileNo));
        return ZUL_FALSE;
    }
    if (publish) {
        const IDX_BATCH_ITEM item{fileNo, rec};
        if (!IdxRecordAcceptable(package.c_str(), idx, item)) return ZUL_FALSE;
    }
    if (fileNo >= idx->avFiles()) return ZUL_FALSE;
    InstanceLockGuard g(lock);
    if (idx->changes)
        for (const RECORD_CHANGE_REF& e : idx->changes[fileNo]) {
            decide_record_change(e.get(), rec);
            if (lastSeq) *lastSeq = e->seq;
            if (applied && record_change_meant(e->change, rec->fileRec)) {
                std::lock_guard<std::mutex> d(e->lock);
                if (e->applies && e->assigned) ++*applied;
            }
        }
    FILE_IDX_RECORD& m = idx->records[fileNo];
    // A write that started from the memory record publishes only while memory still is that
    // record: a newer one came through the queue after it and carries the changes itself.
    if (publish && (!base || std::memcmp(&m, base, sizeof(m)) == 0)) std::memcpy(&m, &rec->fileRec, sizeof(m));
    return ZUL_TRUE;
}

bool CDravoRuntimeHelper::HasRecordChanges(const std::string& package, uint32_t fileNo) {
    FILEIDX* idx = FindFileIdx(package);
    InstanceLockBase* lock = FindPackageLock(package);
    if (!idx || !lock || !idx->changes || fileNo >= idx->avFiles()) return false;
    InstanceLockGuard g(lock);
    return !idx->changes[fileNo].empty();
}

void CDravoRuntimeHelper::TakeOverRecordChanges(const std::string& package, uint32_t fileNo, IDX_RECORD* rec,
                                                const RECORD_CHANGE& view, std::vector<RECORD_CHANGE_REF>* taken) {
    FILEIDX* idx = FindFileIdx(package);
    InstanceLockBase* lock = FindPackageLock(package);
    if (!idx || !lock || !rec || !idx->changes || fileNo >= idx->avFiles()) return;
    std::vector<IDX_WRITE_SIGNAL> moot;
    {
        InstanceLockGuard g(lock);
        bool any = false;
        std::list<RECORD_CHANGE_REF>& l = idx->changes[fileNo];
        for (auto it = l.begin(); it != l.end();) {
            const RECORD_CHANGE_REF& e = *it;
            {
                std::lock_guard<std::mutex> d(e->lock);
                if (!e->decided) {
                    e->change.writingSeg = view.writingSeg;
                    e->change.keepFrom = view.keepFrom;
                    e->change.segCount = view.segCount;
                }
            }
            decide_record_change(e.get(), rec);
            bool changesNothing = false, meant = false;
            IDX_WRITE_SIGNAL written;
            {
                std::lock_guard<std::mutex> d(e->lock);
                changesNothing = !e->applies || !e->assigned;
                meant = !changesNothing && record_change_meant(e->change, rec->fileRec);
                written = e->written;
            }
            if (changesNothing) {
                // No record needs to carry it, and no write of the file may come soon (the
                // session writes its record when the camera next sends): its sender learns it
                // now. Without room to note that, it is told with the file's next index write.
                try {
                    if (written) moot.push_back(written);
                    it = l.erase(it);
                } catch (const std::bad_alloc&) {
                    ++it;
                }
                continue;
            }
            ++it;
            if (!meant) continue;
            any = true;
            try {
                if (taken) taken->push_back(e);
            } catch (const std::bad_alloc&) {
                // In force in rec all the same; written with the session's next record.
            }
        }
        FILE_IDX_RECORD& m = idx->records[fileNo];
        if (any && std::strncmp(m.cameraId, rec->fileRec.cameraId, sizeof(m.cameraId)) == 0 &&
            m.fileStartTime == rec->fileRec.fileStartTime) {
            m.fileStatus = rec->fileRec.fileStatus;
            m.lockedSegNums = rec->fileRec.lockedSegNums;
        }
    }
    for (IDX_WRITE_SIGNAL& s : moot) s->Post(true);
}

bool CDravoRuntimeHelper::SettleRecordChanges(const std::string& package, uint32_t fileNo, uint64_t lastSeq,
                                              bool written, bool release, const FILE_IDX_RECORD* record) {
    FILEIDX* idx = FindFileIdx(package);
    InstanceLockBase* lock = FindPackageLock(package);
    if (!idx || !lock || fileNo >= idx->avFiles()) return false;
    std::vector<IDX_WRITE_SIGNAL> posts;
    bool left = false;
    {
        InstanceLockGuard g(lock);
        if (release && idx->inUse) idx->inUse[fileNo] = ZUL_FALSE;
        const bool held = idx->inUse && idx->inUse[fileNo];
        if (idx->changes) {
            std::list<RECORD_CHANGE_REF>& l = idx->changes[fileNo];
            for (auto it = l.begin(); it != l.end();) {
                if ((*it)->seq > lastSeq) {
                    left = true;
                    ++it;
                    continue;
                }
                // A change is written once a record of the recording it means is: a file whose
                // recording has not reached the index yet (its first writes still on their way)
                // gets it with the record that brings the recording.
                bool carried = !record || !held;
                bool moot = false;  // decided to change nothing: no copy needs it
                {
                    std::lock_guard<std::mutex> d((*it)->lock);
                    moot = (*it)->decided && (!(*it)->applies || !(*it)->assigned);
                    if (!carried)
                        carried = !(*it)->decided || moot || record_change_meant((*it)->change, *record);
                }
                if ((*it)->written && (carried || !written)) {
                    try {
                        posts.push_back((*it)->written);
                    } catch (const std::bad_alloc&) {
                        (*it)->written->Post(written);
                    }
                }
                // Held, the owner's later records still need the change (a note made before it
                // was sent may still be on its way); at rest the stored record has it.
                if (held && !moot)
                    ++it;
                else
                    it = l.erase(it);
            }
            if (held) left = false;
        }
    }
    for (IDX_WRITE_SIGNAL& s : posts) s->Post(written);
    return left;
}
