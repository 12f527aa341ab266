#include "record/IdxBufferManage.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "catalogue/DravoRuntimeHelper.h"
#include "platform/zullog.h"
#include "record/ValidFilesManagement.h"

namespace {

constexpr int FREE_BUFFER_ATTEMPTS = 5;
constexpr uint32_t FREE_BUFFER_RETRY_MS = 100;  // the longest wait for a request coming back
constexpr uint32_t IDLE_SLEEP_MS = 50;
constexpr int64_t FLUSH_PERIOD_SECONDS = 180;
constexpr size_t MAX_BATCH = 256;  // requests written in one batched index update at most

// The camera id of a record as text (the field need not be terminated).
struct CameraText {
    explicit CameraText(const IDX_RECORD& r) {
        std::memcpy(text, r.fileRec.cameraId, sizeof(r.fileRec.cameraId));
        text[sizeof(r.fileRec.cameraId)] = '\0';
    }
    char text[sizeof(FILE_IDX_RECORD::cameraId) + 1];
};

// "%u_" of the file number followed by the package path.
std::string merge_key(const std::string& package, uint32_t fileID) {
    char num[16];
    std::snprintf(num, sizeof(num), "%u_", fileID);
    return num + package;
}

}  // namespace

// ---- the queue ----------------------------------------------------------------------------

CIdxBufferManage::CIdxBufferManage()
    : m_hWakeEvent(ZUL_CreateEvent(ZUL_FALSE, ZUL_FALSE)), m_hFreedEvent(ZUL_CreateEvent(ZUL_FALSE, ZUL_FALSE)) {}

CIdxBufferManage::~CIdxBufferManage() {
    Release();
    if (m_hWakeEvent) ZUL_CloseEvent(m_hWakeEvent);
    if (m_hFreedEvent) ZUL_CloseEvent(m_hFreedEvent);
}

bool CIdxBufferManage::Initialize(uint32_t count, CDravoRuntimeHelper* pRuntimeHelper,
                                  CValidFilesManagement* pValidFilesMgr) {
    if (!pRuntimeHelper) return false;
    if (!CDataBufferManage<idx_buffer>::Initialize(count)) return false;
    m_pRuntimeHelper = pRuntimeHelper;
    m_pValidFilesMgr = pValidFilesMgr;
    return true;
}

void CIdxBufferManage::SetWriteTaskCounter(std::function<void(uint32_t*, uint32_t*)> counter) {
    m_fnWriteTasks = std::move(counter);
}

bool CIdxBufferManage::MergeKey(const idx_buffer& buf, std::string* key) const {
    *key = merge_key(buf.package, buf.fileID);
    return true;
}

void CIdxBufferManage::MergeInto(idx_buffer* waiting, idx_buffer* arriving) {
    // A release waiting to be written is never cancelled by a later update without one.
    waiting->bReleaseFile = waiting->bReleaseFile || arriving->bReleaseFile ? 1 : 0;
    if (arriving->bHasSem && !arriving->semaphores.empty()) {
        // splice moves the nodes: nothing is allocated under the queue lock.
        waiting->semaphores.splice(waiting->semaphores.end(), arriving->semaphores);
        waiting->bHasSem = 1;
    }
    arriving->bHasSem = 0;
    // A write of changes only rides on the waiting update, which carries them when written.
    if (arriving->changeOnly) return;
    std::memcpy(&waiting->record, &arriving->record, sizeof(IDX_RECORD));
    waiting->changeOnly = false;
}

void CIdxBufferManage::OnDiscard(idx_buffer* buf) {
    for (IDX_WRITE_SIGNAL& s : buf->semaphores)
        if (s) s->Post(false);
    buf->semaphores.clear();
    buf->bHasSem = 0;
}

ZUL_BOOL CIdxBufferManage::UpdateOneRecFileIdx(const std::string& package, uint32_t fileID, const IDX_RECORD* record,
                                               const IDX_WRITE_SIGNAL& signal, ZUL_BOOL bReleaseFile) {
    std::vector<IDX_WRITE_SIGNAL> signals;
    if (signal) {
        try {
            signals.push_back(signal);
        } catch (const std::bad_alloc&) {
            signal->Post(false);
            return ZUL_FALSE;
        }
    }
    return UpdateOneRecFileIdx(package, fileID, record, &signals, bReleaseFile);
}

idx_buffer* CIdxBufferManage::TakeFreeRequest(const std::string& package, uint32_t fileID, const char* camera) {
    const char* pkg = package.c_str();
    idx_buffer* r = nullptr;
    for (int attempt = 0; attempt < FREE_BUFFER_ATTEMPTS && !r; ++attempt) {
        r = OutputFreeDataBuffer();
        if (!r) {
            LOG_WARN("<%s [%d] %s>,UpdateOneRecFileIdx OutputFreeDataBuffer Return Null Sleep szPackage=%s fileID=%d", pkg,
                     int(fileID));
            // Wakes as soon as the index thread hands a request back.
            if (m_hFreedEvent)
                ZUL_WaitEvent(m_hFreedEvent, FREE_BUFFER_RETRY_MS);
            else
                ZUL_Sleep(FREE_BUFFER_RETRY_MS);
        }
    }
    if (!r) {
        uint32_t inTasks = 0, outTasks = 0;
        if (m_fnWriteTasks) m_fnWriteTasks(&inTasks, &outTasks);
        LOG_ERROR(
            "<%s [%d] %s>,UpdateOneRecFileInfo Fail, by can not get a buf int m_oDataBufManage, package=%s fileid=%d "
            "cameraid=%s, m_oDataBufManage UsedBuf=%d FreeBuf=%d, m_oWriteWrap inWriteTask=%d outWriteTask=%d.",
            pkg, int(fileID), camera, int(GetUsedBufNum()), int(GetFreeBufNum()), int(inTasks), int(outTasks));
        m_pRuntimeHelper->ReportError(DRAVO_DISK_FILE_ERROR, DRAVO_BUFFER_FULL, nullptr);
    }
    return r;
}

ZUL_BOOL CIdxBufferManage::UpdateOneRecFileIdx(const std::string& package, uint32_t fileID, const IDX_RECORD* record,
                                               std::vector<IDX_WRITE_SIGNAL>* signals, ZUL_BOOL bReleaseFile) {
    const char* pkg = package.c_str();
    auto post_all = [&](bool written) {
        if (!signals) return;
        for (IDX_WRITE_SIGNAL& s : *signals)
            if (s) s->Post(written);
        signals->clear();
    };
    LOG_DEBUG(
        "<%s [%d] %s>,Enter UpdateOneRecFileIdx szPackage=%s fileID=%d, m_oDataBufManage GetFreeBufNum=%d "
        "GetUsedBufNum=%d",
        pkg, int(fileID), int(GetFreeBufNum()), int(GetUsedBufNum()));
    if (!record || !m_pRuntimeHelper || !IsInitialized()) {
        LOG_ERROR("<%s [%d] %s>,UpdateOneRecFileIdx Fail, szPackage=%s fileID=%d, record=%p, queue not initialized.", pkg,
                  int(fileID), (const void*)record);
        post_all(false);
        return ZUL_FALSE;
    }
    const CameraText cam(*record);

    idx_buffer* r = TakeFreeRequest(package, fileID, cam.text);
    if (!r) {
        // The disk write is lost, but the in-memory index still learns the record (so that the
        // recording can be played and the index files get it with the file's next update) and
        // a closed file still goes back to the allocation instead of staying in use for ever.
        std::unique_ptr<IDX_RECORD> copy(new (std::nothrow) IDX_RECORD);
        if (copy) {
            std::memcpy(copy.get(), record, sizeof(IDX_RECORD));
            m_pRuntimeHelper->ApplyRecordChanges(package, fileID, copy.get(), nullptr, true);
        }
        if (bReleaseFile && m_pValidFilesMgr) m_pValidFilesMgr->ClearFileUsed(package, fileID);
        post_all(false);
        return ZUL_FALSE;
    }

    r->semaphores.clear();
    r->bHasSem = 0;
    try {
        r->package = package;
        if (signals)
            for (IDX_WRITE_SIGNAL& s : *signals)
                if (s) {
                    r->semaphores.push_back(s);
                    r->bHasSem = 1;
                }
    } catch (const std::bad_alloc&) {
        LOG_ERROR("<%s [%d] %s>,UpdateOneRecFileIdx Fail, not enough memory, package=%s fileid=%d cameraid=%s.", pkg,
                  int(fileID), cam.text);
        r->semaphores.clear();
        InputFreeDataBuffer(r);
        post_all(false);
        return ZUL_FALSE;
    }
    const bool waited = r->bHasSem != 0;
    if (signals) signals->clear();  // the request holds them now
    r->fileID = fileID;
    r->bReleaseFile = bReleaseFile ? 1 : 0;
    r->changeOnly = false;
    std::memcpy(&r->record, record, sizeof(IDX_RECORD));
    // The in-memory index first: once the request is queued the index thread may write it and
    // release the file at any moment. The changes sent to the file go into the record first,
    // so that a record made before them (a note on its way) does not undo them.
    const ZUL_BOOL bRet = m_pRuntimeHelper->ApplyRecordChanges(package, fileID, &r->record, nullptr, true);
    if (!InputUsedDataBuffer(r)) {
        for (IDX_WRITE_SIGNAL& s : r->semaphores)
            if (s) s->Post(false);
        r->semaphores.clear();
        InputFreeDataBuffer(r);
        return ZUL_FALSE;
    }

    if (waited && m_hWakeEvent) ZUL_SetEvent(m_hWakeEvent);

    if (bRet)
        LOG_DEBUG("<%s [%d] %s>,UpdateOneRecFileIdx success, return bRet=%d package=%s fileid=%d cameraId=%s.", bRet, pkg,
                  int(fileID), cam.text);
    else
        LOG_ERROR("<%s [%d] %s>,UpdateOneRecFileIdx Fail, return bRet=%d package=%s fileid=%d cameraId=%s.", bRet, pkg,
                  int(fileID), cam.text);
    return bRet;
}

ZUL_BOOL CIdxBufferManage::QueueRecordChange(const std::string& package, uint32_t fileID) {
    if (!m_pRuntimeHelper || !IsInitialized()) return ZUL_FALSE;
    idx_buffer* r = TakeFreeRequest(package, fileID, "");
    if (!r) return ZUL_FALSE;
    r->semaphores.clear();
    r->bHasSem = 0;
    try {
        r->package = package;
    } catch (const std::bad_alloc&) {
        InputFreeDataBuffer(r);
        return ZUL_FALSE;
    }
    r->fileID = fileID;
    r->bReleaseFile = 0;
    r->changeOnly = true;
    if (!InputUsedDataBuffer(r)) {
        InputFreeDataBuffer(r);
        return ZUL_FALSE;
    }
    if (m_hWakeEvent) ZUL_SetEvent(m_hWakeEvent);
    return ZUL_TRUE;
}

void CIdxBufferManage::WaitQueuedUpdate(const std::string& package, uint32_t fileID) {
    IDX_WRITE_SIGNAL signal = CIdxWriteSignal::Create();
    if (!signal) return;
    std::string key;
    try {
        key = merge_key(package, fileID);
    } catch (const std::bad_alloc&) {
        return;
    }
    bool attached = false;
    // Under the step lock the update being written now, if any, is finished; one still
    // waiting gets this signal among its waiters.
    ZUL_Guard step(&m_oWriteStepLock);
    WithWaiting(key, [&](idx_buffer* waiting) {
        try {
            waiting->semaphores.push_back(signal);
            waiting->bHasSem = 1;
            attached = true;
        } catch (const std::bad_alloc&) {
        }
    });
    step.Release();
    if (!attached) return;
    if (m_hWakeEvent) ZUL_SetEvent(m_hWakeEvent);
    signal->Wait();
}

ZUL_BOOL CIdxBufferManage::FlushOneRecFileIdx(const std::string& package, uint32_t fileID, const IDX_RECORD* record) {
    IDX_WRITE_SIGNAL signal = CIdxWriteSignal::Create();
    if (!signal) {
        LOG_ERROR("<%s [%d] %s>,FlushOneRecFileIdx Fail, package=%s fileID=%d, not enough memory.", package.c_str(),
                  int(fileID));
        return ZUL_FALSE;
    }
    if (!UpdateOneRecFileIdx(package, fileID, record, signal, ZUL_FALSE)) return ZUL_FALSE;
    return signal->Wait() ? ZUL_TRUE : ZUL_FALSE;
}

int CIdxBufferManage::PrepareWrite(idx_buffer* const* batch, size_t count, size_t i) {
    idx_buffer* r = batch[i];
    r->skip = false;
    r->requeue = false;
    r->appliedSeq = 0;
    if (!r->changeOnly) {
        // The changes sent to the file since the request was queued go into it now (and into
        // memory, unless a newer record of the file is there already).
        const FILE_IDX_RECORD queued = r->record.fileRec;
        m_pRuntimeHelper->ApplyRecordChanges(r->package, r->fileID, &r->record, &r->appliedSeq, true, &queued);
        return PREPARED_WRITE;
    }
    // A write of changes only: from the file's record as the index holds it now, which is the
    // record of a request of the file written just before in this batch, or the stored one.
    // A later request of the file, in this batch or still queued, carries the changes itself,
    // and whoever waits for this one waits for that one.
    for (size_t j = i + 1; j < count; ++j)
        if (batch[j]->fileID == r->fileID) {
            if (!r->semaphores.empty()) {
                batch[j]->semaphores.splice(batch[j]->semaphores.end(), r->semaphores);
                batch[j]->bHasSem = 1;
            }
            return PREPARED_CARRIED;
        }
    if (WithWaiting(merge_key(r->package, r->fileID), [r](idx_buffer* w) {
            if (r->semaphores.empty()) return;
            w->semaphores.splice(w->semaphores.end(), r->semaphores);
            w->bHasSem = 1;
        }))
        return PREPARED_CARRIED;
    // A file someone holds gets a newer record from its holder (the writer's last, which may
    // still be on its way to the queue once the writer has noted it; a session's next): the
    // changes are decided against that record when it comes, not against the stored one, which
    // lacks the holder's newest segments. The release settles them with it.
    FILE_IDX_RECORD base;
    bool held = false;
    if (!m_pRuntimeHelper->GetOneRecFileIdx(r->package, r->fileID, &base, &held)) return PREPARED_FAILED;
    if (held) {
        // Whoever waits for this request learns that nothing was written now.
        for (IDX_WRITE_SIGNAL& s : r->semaphores)
            if (s) s->Post(false);
        r->semaphores.clear();
        return PREPARED_HELD;
    }
    const idx_buffer* before = nullptr;
    for (size_t j = 0; j < i; ++j)
        if (batch[j]->fileID == r->fileID && !batch[j]->skip) before = batch[j];
    if (before) {
        std::memcpy(&r->record, &before->record, sizeof(IDX_RECORD));
        base = before->record.fileRec;
    } else {
        std::memset(&r->record, 0, sizeof(IDX_RECORD));
        if (!m_pRuntimeHelper->GetOneRecFileIdx(r->package, r->fileID, &base, nullptr)) return PREPARED_FAILED;
        r->record.fileRec = base;
        const uint32_t segs = base.segRecNums < MAX_SEGMENTS_PER_FILE ? base.segRecNums : MAX_SEGMENTS_PER_FILE;
        if (segs && !m_pRuntimeHelper->ReadOneRecFileSegIdx(r->package, r->fileID, segs, r->record.segRec))
            return PREPARED_FAILED;
        // A request of the file queued meanwhile made memory newer than the segments read: it
        // carries the changes.
        if (WithWaiting(merge_key(r->package, r->fileID), [r](idx_buffer* w) {
                if (r->semaphores.empty()) return;
                w->semaphores.splice(w->semaphores.end(), r->semaphores);
                w->bHasSem = 1;
            }))
            return PREPARED_CARRIED;
    }
    uint32_t applied = 0;
    if (!m_pRuntimeHelper->ApplyRecordChanges(r->package, r->fileID, &r->record, &r->appliedSeq, true, &base,
                                              &applied))
        return PREPARED_FAILED;
    // A file whose changes all mean another recording (it was taken meanwhile) is left alone.
    return applied ? PREPARED_WRITE : PREPARED_NOTHING;
}

void CIdxBufferManage::WriteIndex(idx_buffer* const* batch, size_t count) {
    if (count == 0) return;
    std::vector<CDravoRuntimeHelper::IDX_BATCH_ITEM> items;
    std::vector<size_t> at;
    std::unique_ptr<bool[]> ok;
    bool batched = false;
    std::unique_ptr<int[]> prepared(new (std::nothrow) int[count]);
    for (size_t i = 0; i < count; ++i) {
        const int p = PrepareWrite(batch, count, i);
        if (prepared) prepared[i] = p;
        batch[i]->skip = p != PREPARED_WRITE;
        // The file's record could not be read: its changes are told that they were not written
        // (kept while the file is held, for its owner's next record), not tried for ever.
        if (p == PREPARED_FAILED) batch[i]->appliedSeq = UINT64_MAX;
    }
    try {
        items.reserve(count);
        at.reserve(count);
        ok.reset(new bool[count]);
        for (size_t i = 0; i < count; ++i)
            if (!batch[i]->skip) {
                items.push_back({batch[i]->fileID, &batch[i]->record});
                at.push_back(i);
            }
        if (!items.empty()) {
            std::unique_ptr<bool[]> itemOk(new bool[items.size()]);
            m_pRuntimeHelper->UpdateRecFileIdxBatch(batch[0]->package, items.data(), items.size(), itemOk.get());
            for (size_t i = 0; i < count; ++i) ok[i] = false;
            for (size_t k = 0; k < items.size(); ++k) ok[at[k]] = itemOk[k];
        }
        batched = true;
    } catch (const std::bad_alloc&) {
        // Without room for the batch, one request at a time below.
    }
    for (size_t i = 0; i < count; ++i) {
        idx_buffer* r = batch[i];
        const CameraText cam(r->record);
        if (r->skip) {
            // Carried by a later request of the file; or nothing to write: the senders of the
            // changes meant for another recording learn that nothing was changed.
            const int p = prepared ? prepared[i] : PREPARED_CARRIED;
            if (p == PREPARED_NOTHING || p == PREPARED_FAILED) {
                if (m_pRuntimeHelper->SettleRecordChanges(r->package, r->fileID, r->appliedSeq, p == PREPARED_NOTHING,
                                                          false))
                    r->requeue = true;
                for (IDX_WRITE_SIGNAL& s : r->semaphores)
                    if (s) s->Post(p == PREPARED_NOTHING);
                r->semaphores.clear();
            }
            continue;
        }
        const int bRet = batched ? (ok[i] ? 1 : 0)
                                 : (m_pRuntimeHelper->UpdateOneRecFileIdx(r->package, r->fileID, &r->record, ZUL_TRUE) ? 1 : 0);
        // The release and the changes the written record carries are settled in one step, so
        // that a change sent meanwhile is either in that record or written after it.
        if (m_pRuntimeHelper->SettleRecordChanges(r->package, r->fileID, r->appliedSeq, bRet != 0, r->bReleaseFile != 0,
                                                  &r->record.fileRec))
            r->requeue = true;
        if (r->bReleaseFile && m_pValidFilesMgr) m_pValidFilesMgr->NoteFileReleased();
        if (r->bHasSem)
            for (IDX_WRITE_SIGNAL& s : r->semaphores)
                if (s) s->Post(bRet != 0);
        if (bRet)
            LOG_DEBUG("<%s [%d] %s>,WriteIndex success, return bRet=%d package=%s fileID=%d cameraid=%s.", bRet,
                      r->package.c_str(), int(r->fileID), cam.text);
        else
            LOG_ERROR("<%s [%d] %s>,WriteIndex Fail, return bRet=%d package=%s fileID=%d cameraid=%s.", bRet,
                      r->package.c_str(), int(r->fileID), cam.text);
    }
}

void CIdxBufferManage::Recycle(idx_buffer* r) {
    r->semaphores.clear();
    r->bHasSem = 0;
    if (r->requeue) {
        // Changes sent after the record was made ready, for a file no one holds now: written
        // next, from the record just written (or, when nothing was, from the stored one).
        r->requeue = false;
        r->changeOnly = r->changeOnly && r->skip;
        r->bReleaseFile = 0;
        if (InputUsedDataBuffer(r)) return;
    }
    InputFreeDataBuffer(r);
    if (m_hFreedEvent) ZUL_SetEvent(m_hFreedEvent);
}

// ---- the index thread ---------------------------------------------------------------------

bool CIdxBufferManage::StartWriteIndexThread() {
    if (m_hWriteIdxThread != ZUL_INVALID_THREAD) return true;
    if (!m_pRuntimeHelper || !IsInitialized()) return false;
    m_bThreadRun.store(true);
    m_hWriteIdxThread = ZUL_Thread_Create(&CIdxBufferManage::WriteIndexThread, this);
    if (m_hWriteIdxThread == ZUL_INVALID_THREAD) {
        m_bThreadRun.store(false);
        return false;
    }
    return true;
}

void CIdxBufferManage::StopWriteIndexThread() {
    m_bThreadRun.store(false);
    if (m_hWakeEvent) ZUL_SetEvent(m_hWakeEvent);
    if (m_hWriteIdxThread != ZUL_INVALID_THREAD) {
        ZUL_Thread_Wait(m_hWriteIdxThread);
        m_hWriteIdxThread = ZUL_INVALID_THREAD;
    }
}

void CIdxBufferManage::Release() {
    StopWriteIndexThread();
    ReleaseBuffers();
    m_pRuntimeHelper = nullptr;
    m_pValidFilesMgr = nullptr;
}

unsigned int CIdxBufferManage::WriteIndexThread(void* arg) {
    static_cast<CIdxBufferManage*>(arg)->RunWriteIndex();
    return 0;
}

void CIdxBufferManage::RunWriteIndex() {
    LOG_TRACE("<%s [%d] %s>,===Enter WriteIndexThread===");
    int64_t lastFlush = ZUL_Time();
    // Everything queued is taken at once and written per package in one protected update of
    // each copy, so that the two flushes of an update are shared by every request waiting.
    std::vector<idx_buffer*> batch, group;
    size_t cap = MAX_BATCH;
    try {
        batch.reserve(MAX_BATCH);
        group.reserve(MAX_BATCH);
    } catch (const std::bad_alloc&) {
        cap = 0;  // no room for batches: one request at a time
    }
    for (;;) {
        // Taking the requests and writing them is one step under the step lock, so that a
        // waiter for a file sees its update either still queued or written.
        bool wrote = false;
        {
            ZUL_Guard step(&m_oWriteStepLock);
            batch.clear();
            if (cap > 0) {
                // Never grows past its reservation, so taking a request cannot fail half way.
                for (idx_buffer* r = OutputUsedDataBuffer(); r;
                     r = batch.size() < cap ? OutputUsedDataBuffer() : nullptr)
                    batch.push_back(r);
            } else if (idx_buffer* r = OutputUsedDataBuffer()) {
                WriteIndex(&r, 1);
                Recycle(r);
                wrote = true;
            }
            // Requests of one package keep their arrival order, and a file's later request is
            // written after its earlier one.
            for (size_t i = 0; i < batch.size(); ++i) {
                if (!batch[i]) continue;
                group.clear();
                const std::string& package = batch[i]->package;  // lives until the request is recycled
                for (size_t j = i; j < batch.size(); ++j)
                    if (batch[j] && batch[j]->package == package) {
                        group.push_back(batch[j]);
                        batch[j] = nullptr;
                    }
                WriteIndex(group.data(), group.size());
                for (idx_buffer* r : group) Recycle(r);
                wrote = true;
            }
        }
        if (!wrote) {
            if (!m_bThreadRun.load()) {
                // Stopping: whatever was queued before the stop has been taken; one last look.
                if (GetUsedBufNum() == 0) break;
                continue;
            }
            if (m_hWakeEvent)
                ZUL_WaitEvent(m_hWakeEvent, IDLE_SLEEP_MS);
            else
                ZUL_Sleep(IDLE_SLEEP_MS);
        }
        const int64_t now = ZUL_Time();
        if (now - lastFlush > FLUSH_PERIOD_SECONDS) {
            m_pRuntimeHelper->FlushIdxFile();
            lastFlush = now;
        } else if (now < lastFlush) {
            lastFlush = now;  // the clock was set back: count the period from now
        }
    }
    // Everything written at shutdown is made durable too.
    m_pRuntimeHelper->FlushIdxFile();
    LOG_TRACE("<%s [%d] %s>,===Leave WriteIndexThread===");
}
