// The catalogue of a manager: the stored service parameters, every package's loaded index,
// the index file handles, the disk-health set and the volume map.
//
// Lock order (outermost first):
//   write-handle lock -> read-handle lock
//   package lock (InstanceLockBase) -> disk-health lock
// No operation holds a package lock and a handle lock together. The day quota lock, the
// overwrite time lock and the volume map lock are leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/DiskErrorInfo.h"
#include "catalogue/FileIdx.h"
#include "catalogue/InstanceLockBase.h"
#include "catalogue/report_notifier.h"
#include "catalogue/session_camera_id.h"
#include "catalogue/storage_layout.h"
#include "catalogue/store_service_param.h"
#include "dravo/dravo.h"
#include "platform/zul.h"

class CDravoRuntimeHelper {
public:
    explicit CDravoRuntimeHelper(DravoManager* manager = nullptr);
    ~CDravoRuntimeHelper();
    CDravoRuntimeHelper(const CDravoRuntimeHelper&) = delete;
    CDravoRuntimeHelper& operator=(const CDravoRuntimeHelper&) = delete;

    // ---- parameters -----------------------------------------------------------------------
    void SetManager(DravoManager* manager) { m_pManager = manager; }
    DravoManager* GetManager() const { return m_pManager; }
    ZUL_BOOL SetServiceParam(const DRAVO_STORE_SERVICE_PARAM* pServiceParam);
    // A null table sets nothing.
    void SetSessionTypeCameraDayQuote(const DRAVO_CAMERA_DAY_QUOTE* quote);
    STORE_SERVICE_PARAM* GetServiceParam() { return &m_stStoreServiceParam; }
    // The loop-record alarm may be changed while others read it.
    void SetLoopRecordAlarm(int alarm);
    int GetLoopRecordAlarm() const;

    // Camera day quota table, keyed by session camera id.
    void GetCameraDayQuoteCopy(std::map<std::string, int>* out);
    void SetCameraDayQuote(const char* cameraId, uint32_t sessionType, int days);

    // Overwrite time table: fileStartTime of the file most recently taken for overwrite.
    uint64_t GetOverwriteTime(uint32_t sessionType);
    void SetOverwriteTime(uint32_t sessionType, uint64_t startTime);

    // Error callback of the service parameters with this catalogue's manager; info (a path or
    // disk text) is handed over in a 260-byte area, or null. The call is queued and made by
    // the manager's notifier thread with no engine lock held; callers may hold any lock.
    void ReportError(int kind, int code, const char* info);
    // Delivers every queued callback and ends the notifier thread (ReleaseTempParam does it).
    void DrainReports() { m_oNotifier.Drain(); }
    // Returns once the callbacks queued so far have been made.
    void WaitReportsDelivered() { m_oNotifier.WaitDelivered(); }

    // ---- load and unload (Initialize and Release only) ------------------------------------
    ZUL_BOOL GetAllPackageDir();
    ZUL_BOOL OpenIdxFile();
    ZUL_BOOL ReadIdxInfo();
    ZUL_BOOL DivideStoreSpace();
    ZUL_BOOL CalculateFormatSpace();
    ZUL_BOOL CloseIdxFile();
    ZUL_BOOL ReleaseTempParam();
    // Closes and reopens the index handles of the packages of one disk.
    ZUL_BOOL ReOpenIdxFile(const std::string& disk);

    uint32_t GetPackageSectorSize(const std::string& package);
    // Package paths in discovery order; fixed between load and unload.
    const std::list<std::string>& GetPackageList() const { return m_lsPackageList; }
    // Loaded index and lock of a package, or null. The objects live until ReleaseTempParam;
    // the index is read and changed only under the lock.
    FILEIDX* FindFileIdx(const std::string& package);
    InstanceLockBase* FindPackageLock(const std::string& package);
    // Formatted megabytes of a disk (0 when it has no entry).
    double GetFormatSpace(const std::string& disk);
    std::map<std::string, double> GetFormatSpaceTable();

    // ---- index maintenance ----------------------------------------------------------------
    ZUL_BOOL UpdateOneRecFileIdx(const std::string& package, uint32_t fileNo, const IDX_RECORD* record,
                                 ZUL_BOOL writeToDisk);
    ZUL_BOOL WriteOneRecFileIdxToDisk(ZUL_FILE hIdxFile, FILE_IDX_HEADER* header, uint32_t fileNo,
                                      const IDX_RECORD* record);
    // One record file's entry in a batched index write.
    struct IDX_BATCH_ITEM {
        uint32_t fileNo;
        const IDX_RECORD* record;
    };
    // Writes several entries of one package to both copies in one protected update per copy
    // (one flush per copy instead of one per entry); later entries of a file win. An entry the
    // index cannot take is left out and logged. itemOk (optional, count flags) tells per entry
    // whether it is on the device; the result is true when every entry is.
    ZUL_BOOL UpdateRecFileIdxBatch(const std::string& package, const IDX_BATCH_ITEM* items, size_t count,
                                   bool* itemOk = nullptr);
    bool IdxRecordAcceptable(const char* pkg, FILEIDX* idx, const IDX_BATCH_ITEM& item);
    ZUL_BOOL WriteRecFileIdxBatchToDisk(ZUL_FILE hIdxFile, FILE_IDX_HEADER* header, const IDX_BATCH_ITEM* items,
                                        size_t count);
    // Flushes one index copy to the device (logged on failure); false when it failed.
    bool FlushOneIdxFile(ZUL_FILE h, const char* package, const char* name);
    ZUL_BOOL FlushIdxFile();
    // The file's record as memory holds it now, and whether a write session holds the file;
    // false when there is no such file.
    bool GetOneRecFileIdx(const std::string& package, uint32_t fileNo, FILE_IDX_RECORD* out, bool* inUse);
    // ---- changes sent to a record file's index record (record_change.h) -----------------
    // Registers e, undecided, as the file's newest change for the index queue to decide
    // against the first record of the file it queues or writes (a file no session or writer
    // notes: at rest, or its last entry on its way). A decided e is in force in memory at once.
    // *held: the file is held by a write session or the writer (its in-use flag).
    // *gone: the file is held and its record no longer holds the recording e means (a session
    // has taken it over for a new one); e is then decided as changing nothing, not registered,
    // and its sender posts it.
    bool AddRecordChange(const std::string& package, uint32_t fileNo, const RECORD_CHANGE_REF& e, bool* held = nullptr,
                         bool* gone = nullptr);
    // The owner of the file (a session or the writer, holding rec, its newest record) decides e
    // against rec once the changes sent before are applied to it, and registers it, in one step
    // under the package lock; e is in force in memory at once. A change that changes nothing is
    // not kept. false when the catalogue could not keep it (e is decided all the same).
    bool DecideRecordChange(const std::string& package, uint32_t fileNo, IDX_RECORD* rec, const RECORD_CHANGE_REF& e);
    // Applies the file's registered changes in order to rec (deciding those not decided yet
    // against it); *lastSeq: the newest applied. With publish rec's file record becomes the
    // memory record, when base is null or memory still equals *base.
    // *applied: how many of them mean the recording rec holds and change something.
    ZUL_BOOL ApplyRecordChanges(const std::string& package, uint32_t fileNo, IDX_RECORD* rec, uint64_t* lastSeq,
                                bool publish, const FILE_IDX_RECORD* base = nullptr, uint32_t* applied = nullptr);
    bool HasRecordChanges(const std::string& package, uint32_t fileNo);
    // A session taking its file over again (a reopen continuing it) becomes the owner of the
    // changes sent to the file meanwhile: under the package lock they are applied in order to
    // rec, those not decided yet decided against it with the session's view (view's writingSeg,
    // keepFrom and segCount), and the memory record follows. *taken: the ones that change rec.
    // Those decided to change nothing leave the list, and their senders are told at once.
    void TakeOverRecordChanges(const std::string& package, uint32_t fileNo, IDX_RECORD* rec,
                               const RECORD_CHANGE& view, std::vector<RECORD_CHANGE_REF>* taken);
    // After an index write of the file that carried its changes up to lastSeq (written: it
    // reached both index files): their senders are told, and with release the file is let go
    // (its in-use flag cleared) in the same step. A file no one holds forgets the changes its
    // stored record has now. True when a file no one holds still has newer changes, for which
    // the caller queues a write.
    // record: the written file record; a change of a held file is written only once a record
    // of the recording it means is.
    bool SettleRecordChanges(const std::string& package, uint32_t fileNo, uint64_t lastSeq, bool written,
                             bool release, const FILE_IDX_RECORD* record = nullptr);
    // A new copy owned by the caller (free_file_idx_copy), or null.
    FILEIDXTMPCOPY* GetPackageIdxInfoCopy(const std::string& package);
    ZUL_BOOL ReadOneRecFileSegIdx(const std::string& package, uint32_t fileNo, uint32_t segNum,
                                  SEGMENT_IDX_RECORD* out);
    ZUL_BOOL CheckRecDataExist(uint32_t beginTime, uint32_t endTime);
    int GetLoopRecordFiles();
    int GetAllFileIndexList(FILE_INDEX_RANGES* result);

    // ---- disk-health set ------------------------------------------------------------------
    ZUL_BOOL InsertDiskErrorInfo(const DISK_ERROR_INFO& info);
    ZUL_BOOL RemoveDiskErrorInfo(const char* disk);
    ZUL_BOOL checkDiskError(const char* disk);
    // Copy of the record of a disk; false when it is not in the set.
    bool GetDiskErrorInfo(const std::string& disk, DISK_ERROR_INFO* out);

    // ---- volume map -----------------------------------------------------------------------
    ZUL_BOOL InitialMapDiskVolumeGuid();
    void ReadOldVolumeGuidDiskFromFile();
    void SaveAllOldGuidDiskToFile();
    std::string GetVolumeGuidByDisk(const std::string& disk);
    std::string GetDiskByVolumeGuid(const std::string& serial);
    void SetOldVolumeGuidDisk(const std::string& serial, const std::string& diskRoot);
    // Directory of "guid_disk.txt"; empty (the default) means the host executable's directory.
    void SetGuidFileDir(const std::string& dir);
    std::string GuidFilePath();

    // ---- loaded indexes -------------------------------------------------------------------
    // Key sets fixed between load and unload, so lookups need no lock; each FILEIDX is guarded
    // by the InstanceLockBase of the same key.
    std::map<std::string, std::unique_ptr<FILEIDX>> m_mPackageToIdx;
    std::map<std::string, std::unique_ptr<InstanceLockBase>> m_mPackageToLock;

private:
    // sector 0: ask the volume.
    bool OpenPackageHandles(const std::string& package, bool reopen, uint32_t sector);
    void ClosePackageHandles(const std::string& package, bool reopen);
    void MarkDiskError(const std::string& package, uint32_t kind);
    void PublishHeader(const std::string& package, FILEIDX* idx, const FILE_IDX_HEADER& written);
    ZUL_BOOL FailReadIdxInfo();
    void ReadOldVolumeGuidDiskLocked();  // with the volume map lock held
    std::string GuidFilePathLocked();

    DravoManager* m_pManager = nullptr;
    STORE_SERVICE_PARAM m_stStoreServiceParam;
    CReportNotifier m_oNotifier;

    std::list<std::string> m_lsPackageList;
    // Entries made by OpenIdxFile; ReOpenIdxFile refreshes the values while readers look.
    std::map<std::string, std::atomic<uint32_t>> m_mPackToSectorSize;

    // Index handles. The write-handle lock is taken before the read-handle lock.
    ZUL_Mutex m_oWriteHandleLock;  // m_mPackToIdxWrite, m_mPackToIdxRefWrite, FILEIDX::writeHeader
    ZUL_Mutex m_oReadHandleLock;   // m_mPackToIdxRead
    std::map<std::string, ZUL_FILE> m_mPackToIdxRead;      // Index00.bin, read
    std::map<std::string, ZUL_FILE> m_mPackToIdxWrite;     // Index00.bin, write
    std::map<std::string, ZUL_FILE> m_mPackToIdxRefWrite;  // Index01.bin, write

    std::map<std::string, double> m_mDiskFormatSpace;  // written only by the load

    ZUL_Mutex m_oOverwriteTimeLock;  // leaf
    std::map<uint32_t, uint64_t> m_mOverwriteTime;

    ZUL_Mutex m_oDayQuoteLock;  // leaf
    std::map<std::string, int> m_mCameraDayQuote;

    // Disk-health set; may be taken under a package lock, takes no other lock.
    ZUL_Mutex m_oDiskErrorLock;
    std::map<std::string, DISK_ERROR_INFO, std::less<>> m_mDiskError;

    // Volume maps; leaf.
    ZUL_Mutex m_oVolumeMapLock;
    std::map<std::string, std::string> m_mapVolumeGuidDisk;     // serial text -> disk root
    std::map<std::string, std::string> m_mapOldVolumeGuidDisk;  // remembered pairs
    std::string m_sGuidFileDir;                                 // under m_oVolumeMapLock
};
