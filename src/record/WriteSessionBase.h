// What the normal and the extended write session share: the record file in use with its four
// region frontiers and carried partial sectors, the file's index record, taking a file from the
// file allocation, handing bytes and table entries to the writer, the I-frame table, the cached
// I-frame, closing and flushing.
//
// Locks: the session lock (re-entrant: the writer reports progress back on the same thread and
// write management then reads the session again) is held by every public operation for its
// whole run; the segment lock is taken inside it while the segment table changes.
// Order: session lock -> segment lock; session lock -> writer locks -> registry lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "catalogue/storage_layout.h"
#include "dravo/dravo.h"
#include "platform/async_io.h"
#include "platform/zul.h"
#include "record/WriteWrap.h"
#include "record/record_file_layout.h"

class CDravoRuntimeHelper;
class CValidFilesManagement;

// The session's bookkeeping of its current record file.
struct WRITE_SESSION_INFO {
    uint8_t header[REC_STREAM_HEADER_MAX];
    uint32_t headerLen;
    // Frontier of each region (VIDEO_DATA, SOURCE_DATA, IFRAME_INFO, INTELL_INFO): the next byte
    // to write, except the source frontier, which is the lowest byte written.
    uint32_t iDataPos[WRITE_REGION_NUM];
    // Partial last sector of each region, carried from a close to the next open of the file;
    // buffer 0 also carries the stream header to the writer when a file is started.
    uint8_t* tailBuf[WRITE_REGION_NUM];
    uint32_t tailLen[WRITE_REGION_NUM];
    std::string curUseFile;  // package path of the record file, as the file allocation named it
    std::string openPath;    // the record file itself, as handed to the writer
    int curSectorsSize;      // -1 before the first file
    IDX_RECORD idx;
    uint16_t curRecSegmentPos;
    uint16_t curRecType;
    uint8_t sessionType;
    int64_t openTime;
    char cameraid[64];
    WRITE_CONTEXT* writeWrapHandle;
    ZUL_AIO_FILE preOpened;
};

class CWriteSessionBase {
public:
    CWriteSessionBase();
    virtual ~CWriteSessionBase();
    CWriteSessionBase(const CWriteSessionBase&) = delete;
    CWriteSessionBase& operator=(const CWriteSessionBase&) = delete;

    // Binds the collaborators; 1, or 0 when already inited, a collaborator is null or memory
    // is short.
    int Init(CWriteWrap* pWriteWrap, CDravoRuntimeHelper* pRuntimeHelper, CValidFilesManagement* pValidFilesMgr);
    // Closes the writer handle when one is open (without close data) and frees the buffers.
    int Release();
    // Ends recording into the current file; the file state is kept for a reopen.
    int Close(uint32_t* leftSpace, uint32_t* segmentCount);
    // Copies the package path, index record and file number out and has the writer queue what
    // it holds. 0 when no file is in use.
    int FlushBufferData(std::string* path, IDX_RECORD* record, uint32_t* fileNo);
    // The same copy without touching the writer.
    int GetWriteSessionInfo(std::string* path, IDX_RECORD* record, uint32_t* fileNo);
    // 1 when the file's index entry should be refreshed now.
    virtual int IsIndexUpdateDue() = 0;
    // Cancels the pending writes of the file and moves on to a new file now.
    int ReOpenNewFile();

    // 1 when the session writes segment segIndex of the file that started at fileStartTime.
    int IsWritingSegment(uint32_t fileStartTime, int segIndex);

    // The lock manager's view of the open file, the segment being written included. Locking
    // marks the segments overlapping [beginTime, endTime]; unlocking clears the locked ones
    // inside it (or starting at beginTime and still being written). Only segments whose status
    // changes are counted in lockedSegNums and reported in *changed; *fileStatusChanged is 1
    // when fileStatus turned 1 (lock) or 0 (unlock). *path is the open file. 0 when the
    // session has no open file.
    int LockSessionSegments(int64_t beginTime, int64_t endTime, std::string* path,
                            std::vector<DRAVO_LOCK_SEGMENT>* changed, int* fileStatusChanged);
    int UnlockSessionSegments(int64_t beginTime, int64_t endTime, std::string* path,
                              std::vector<DRAVO_LOCK_SEGMENT>* changed, int* fileStatusChanged);

    // After a reopen that continued the old file: takes over the segments that a deletion
    // excluded while the session was closed, from the index on disk (the caller has let the
    // file's queued index update be written first). The session's own record would otherwise
    // bring them back at its next index update. 1 when the file was continued and read.
    int TakeOverExcludedSegments();
    // True when the last Open continued the old file.
    bool ContinuedInSameFile();

    // The text the writer knows the session by: its camera id, or for an extended session the
    // decimal text of its handle.
    const std::string& WriterCameraId() const { return m_sWriterCameraId; }
    const std::string& CameraId() const { return m_sCameraId; }
    // The registry's handle of this session.
    void SetHandle(uint64_t h) { m_hHandle = h; }
    uint64_t Handle() const { return m_hHandle; }

    // The session whose call into the writer is running on this thread, if any (the writer's
    // progress reports come back on the calling thread).
    static CWriteSessionBase* CallingSession();

    // Session type from the camera id: its last three characters when the fourth-last is "_"
    // and they are a type number, else video.
    static uint8_t SessionTypeOfCameraId(const char* cameraId);

    // White-box views for the tests.
    uint32_t DataPos(int region);
    uint16_t CurSegmentPos();
    std::string OpenPath();

protected:
    // A reopened session moves on to a new record file: 1, or -28 when no file can be had
    // (*noFile set, for the caller's message), or the sector check's result.
    int MoveToNewFile(bool* noFile);
    // A reopened session goes on in its file: a new segment after the ones already there.
    void ContinueInSameFile(int64_t now);
    // True when `need` more bytes of video data leave the guard between the video and the
    // source frontier intact.
    bool VideoFits(uint64_t need) const {
        return uint64_t(m_info.iDataPos[VIDEO_DATA]) + need + REC_REGION_GUARD <= m_info.iDataPos[SOURCE_DATA];
    }
    // Marks the session as the caller of the writer for one scope.
    class WriterCall {
    public:
        explicit WriterCall(CWriteSessionBase* s);
        ~WriterCall();
        WriterCall(const WriterCall&) = delete;
        WriterCall& operator=(const WriterCall&) = delete;

    private:
        CWriteSessionBase* m_pPrev;
    };

    virtual const char* KindName() const = 0;  // "writeSession" / "WriteSessionEx" in messages
    virtual int SwithRecFile(int64_t t) = 0;
    // Called by Close once the file is handed back.
    virtual void OnClosed() {}

    // Takes a record file of the session type (GetRecFile); 1 or 0.
    int GetRecFile();
    // Gives the current file back to the file allocation (the writer did not take it).
    void ReleaseRecFile();
    // Sector size of the current file's volume; reallocates the tail buffers when it changed.
    // 1, 0 (no size) or -16 (no memory).
    int CompareSectorSize();
    // Tail buffers for a file that starts now: zeroed, the header in buffer 0.
    void PrepareTailsForNewFile();
    // Opens the current file in the writer from the frontiers and tails.
    bool OpenInWriter(bool writeHeader);
    // Closes the writer handle (with close data into the tail buffers when asked).
    void CloseInWriter(bool getCloseData);

    // Starts segment pos at time t with all positions at the current frontiers.
    void OpenSegmentRecord(uint16_t pos, int64_t t);

    // Hands video bytes to the writer in pieces of at most m_uDataBufferSize; *accepted: bytes
    // taken. The frontier is not moved here.
    bool HandVideo(const uint8_t* data, uint32_t len, uint32_t* accepted);
    // Stores a smart payload in the source region and describes it in the smart-data table.
    void StoreSmartPayload(const uint8_t* data, uint32_t len, uint16_t type, int64_t t);
    // Hands one table entry to the writer; a torn entry is completed before the next one.
    bool HandTableEntry(int region, const void* entry, uint32_t size);

    int WriteIFrameData(uint32_t length, uint32_t offset, int64_t t, uint32_t picLen, uint32_t picSerial,
                        uint8_t kind);
    // Re-writes the cached type-1 I-frame (kind 2) after a switch begun by a type-4 frame.
    int WriteForceIFrameData(uint16_t uRecType, int64_t t);
    // Called on the cached copy before it is re-written.
    virtual void PrepareCachedCopy(uint8_t* /*frame*/, uint32_t /*len*/) {}
    virtual int WriteVideoData(const uint8_t* data, uint32_t length, uint16_t uRecType, int64_t t,
                               uint32_t uIntellType) = 0;

    // 1 when the writer's pools can take a frame of this type and length now.
    int CheckWriteBuffer(int iDataType, uint32_t length, uint32_t uIntellType);

    // For a forced frame about to open a file or segment: can the pools take the cached copy and
    // the frame now? Checked before anything is switched, so that a refusal changes nothing.
    bool CanTakeForcedPair(uint32_t length);

    void CacheIFrame(const uint8_t* data, uint32_t len);
    void ClearIFrameCache() { m_uIFrameCacheLen = 0; }

    // Stores the camera id in the session and in the file's index record (NUL-padded).
    void StoreCameraId(const char* cameraId);
    void StampCameraIdInRecord();
    // Stores a new stream header (40..4096 bytes checked by the caller).
    void StoreHeader(const uint8_t* header, uint32_t len);

    // Record type bytes of a segment.
    static void SetSegmentRecType(SEGMENT_IDX_RECORD& seg, uint16_t recType);
    SEGMENT_IDX_RECORD& CurSeg() { return m_info.idx.segRec[m_info.curRecSegmentPos]; }

    WRITE_SESSION_INFO m_info;
    CWriteWrap* m_pWriteWrap = nullptr;
    CValidFilesManagement* m_pValidFilesMgr = nullptr;
    CDravoRuntimeHelper* m_pRuntimeHelper = nullptr;
    uint32_t m_uDataBufferSize = 0;
    uint8_t* m_metaDataBuffer = nullptr;

    bool m_bInited = false;
    bool m_bOpened = false;
    bool m_bTakeNewFile = true;  // the next Open takes a new file
    bool m_bNearFull = false;
    bool m_bContinuedFile = false;  // the last Open continued the old file
    bool m_bForce = false;       // a type-4 frame has been seen
    int m_iCurDataType = 0;      // data type of the frame in hand
    // Where the last frame handed to WriteVideoData begins: a file switch inside the write
    // moves it to the start of the new file's video region.
    uint32_t m_uFrameOffset = 0;

    // One-shot flags consumed by the next accepted frame.
    bool m_bArmSegTimes = false;     // set the segment's start and end to the frame's time
    bool m_bArmFileStart = true;     // stamp fileStartTime
    bool m_bArmRecType = false;      // take the record type into the segment
    bool m_bArmFirstIFrame = false;  // record the next I-frame time as the segment's first

    // The cached I-frame.
    uint8_t* m_pIFrameCache = nullptr;
    uint32_t m_uIFrameCacheLen = 0;
    uint32_t m_uIFrameCacheCap = 0;

    // Bytes of a table entry the writer took only in part, handed over before the next entry.
    uint8_t m_tablePending[WRITE_REGION_NUM][32] = {};
    uint32_t m_tablePendingLen[WRITE_REGION_NUM] = {};
    bool m_tablePendingIntell = false;  // the torn entry is a smart entry still to be counted

    zul_recursive_mutex m_oSessionLock;
    ZUL_Mutex m_oSegLock;

    std::string m_sCameraId;        // the camera id as given (up to 64 bytes)
    std::string m_sWriterCameraId;
    uint64_t m_hHandle = 0;

private:
    void FreeTails();
};
