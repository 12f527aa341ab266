// The index update queue of write management and its index thread. Every update changes the
// package's in-memory index at once and leaves a request here; requests for one record file
// merge, so a burst of changes costs one disk write. One thread writes the requests to both
// index files in arrival order, flushes the index files every 180 s, releases the flushes
// waiting for their entry and returns closed files to the file allocation.
//
// The changes sent to a file (catalogue AddRecordChange) go into every record of it that is
// queued and again into every record written, so that a record made before a change does not
// undo it; a file no one holds is the queue's own, and a change sent to it is written from its
// stored record (QueueRecordChange). A release settles the file's changes in the same step.
//
// Locks: the queue lock (in CDataBufferManage) is a leaf and is never held during a disk
// write or a catalogue call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/idx_write_signal.h"
#include "catalogue/record_change.h"
#include "catalogue/storage_layout.h"
#include "platform/zul.h"
#include "record/DataBufferManage.h"

class CDravoRuntimeHelper;
class CValidFilesManagement;


// One index update request.
struct idx_buffer {
    uint32_t bHasSem = 0;
    std::string package;
    uint32_t fileID = 0;
    IDX_RECORD record;
    std::list<IDX_WRITE_SIGNAL> semaphores;
    uint32_t bReleaseFile = 0;
    // A write of the changes sent to the file, with no record of its own: the index thread
    // starts from the file's stored record.
    bool changeOnly = false;
    // Set by the index thread: the file's newest change the written record carries, whether it
    // is left out (a newer request of the file carries it), and whether it goes back into the
    // queue (changes sent after it was made ready, for a file no one holds any more).
    uint64_t appliedSeq = 0;
    bool skip = false;
    bool requeue = false;
};

class CIdxBufferManage : public CDataBufferManage<idx_buffer> {
public:
    CIdxBufferManage();
    ~CIdxBufferManage() override;

    // count requests, the catalogue, and the file allocation whose in-use flags the index
    // thread clears after the final entry of a closed file is written.
    bool Initialize(uint32_t count, CDravoRuntimeHelper* pRuntimeHelper, CValidFilesManagement* pValidFilesMgr);
    // Starts the index thread; false when it could not be started.
    bool StartWriteIndexThread();
    // Lets the index thread write everything queued, then waits for it to end.
    void StopWriteIndexThread();
    // Stops the thread when it runs and frees the requests; waiters still queued are released
    // with a failed write.
    void Release();

    // Figures for the 10006 report: writes the writer has accepted and completed.
    void SetWriteTaskCounter(std::function<void(uint32_t* inTasks, uint32_t* outTasks)> counter);

    // Queues an index update of the record file and updates the in-memory index at once.
    // A signal given is posted once the entry is on disk (or at once when nothing could be
    // queued); bReleaseFile clears the file's in-use flag after the write.
    ZUL_BOOL UpdateOneRecFileIdx(const std::string& package, uint32_t fileID, const IDX_RECORD* record,
                                 const IDX_WRITE_SIGNAL& signal, ZUL_BOOL bReleaseFile);
    // The same with any number of signals (taken from the vector).
    ZUL_BOOL UpdateOneRecFileIdx(const std::string& package, uint32_t fileID, const IDX_RECORD* record,
                                 std::vector<IDX_WRITE_SIGNAL>* signals, ZUL_BOOL bReleaseFile);
    // Queues the update and waits until the index thread has written it: 1 when the entry
    // reached both index files, 0 when it could not be queued, applied or written.
    ZUL_BOOL FlushOneRecFileIdx(const std::string& package, uint32_t fileID, const IDX_RECORD* record);

    // Queues a write of the changes registered for the file (CDravoRuntimeHelper::
    // AddRecordChange): merged into a waiting update of the file, or written from the file's
    // stored record. False when nothing could be queued.
    ZUL_BOOL QueueRecordChange(const std::string& package, uint32_t fileID);
    // Waits until the update queued for the file, if any, has been written; returns at once
    // when none is waiting. Queues nothing.
    void WaitQueuedUpdate(const std::string& package, uint32_t fileID);

    // One step of the index thread: the disk write of one request and what follows it.
    // Writes requests of one package in one batched index update, then releases their files
    // and wakes their waiters with the result.
    void WriteIndex(idx_buffer* const* batch, size_t count);
    // Makes request i of the batch ready: the file's changes applied, and for a write of
    // changes only its record made from the file's record as the index holds it; a write of
    // changes only of a file someone holds is left to the holder's next record (PREPARED_HELD).
    enum { PREPARED_WRITE, PREPARED_CARRIED, PREPARED_NOTHING, PREPARED_FAILED, PREPARED_HELD };
    int PrepareWrite(idx_buffer* const* batch, size_t count, size_t i);
    // Hands a written request back to the free list, or back to the queue when changes came for
    // a file no one holds after it was made ready.
    void Recycle(idx_buffer* r);

protected:
    bool MergeKey(const idx_buffer& buf, std::string* key) const override;
    void MergeInto(idx_buffer* waiting, idx_buffer* arriving) override;
    void OnDiscard(idx_buffer* buf) override;

private:
    // A free request (five attempts, waiting for the index thread to hand one back); null after
    // the 10006 report when none came.
    idx_buffer* TakeFreeRequest(const std::string& package, uint32_t fileID, const char* camera);
    static unsigned int WriteIndexThread(void* arg);
    void RunWriteIndex();

    CDravoRuntimeHelper* m_pRuntimeHelper = nullptr;
    CValidFilesManagement* m_pValidFilesMgr = nullptr;
    std::function<void(uint32_t*, uint32_t*)> m_fnWriteTasks;
    std::atomic<bool> m_bThreadRun{false};
    ZUL_THREAD m_hWriteIdxThread = ZUL_INVALID_THREAD;
    // Cuts the idle sleep short for a request with a waiter, so that a flush waits for its
    // write only; other requests still gather for up to one idle sleep and merge.
    ZUL_EVENT m_hWakeEvent = nullptr;
    // Set whenever the index thread returns a request to the free list.
    ZUL_EVENT m_hFreedEvent = nullptr;
    // Held by the index thread while it takes one request and writes it; order: step lock ->
    // queue lock.
    ZUL_Mutex m_oWriteStepLock;
};
