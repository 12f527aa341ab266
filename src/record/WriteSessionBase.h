// What the normal and the extended write session share: the record file in use with its four
// region frontiers and carried partial sectors, the file's index record, taking a file from the
// file allocation, handing bytes and table entries to the writer, the I-frame table, the cached
// I-frame, closing and flushing, and the steps of a frame with the segment and file switches
// (WriteSessionFrames.cpp). A kind supplies what it does apart through small hooks: its clock
// (the time handed to WriteFrame), its I-frame and space rules (WriteKeyFrame, WriteVideoData),
// the times of a file switch (EndFileForSwitch, NewFileStart) and its own words (SESSION_LOG).
//
// A frame is handed to the writer in one all-or-nothing batch (its bytes with its I-frame entry;
// a smart payload with its table entry), and the session's record follows the writer's mirror
// after every accepted hand-over: the index learns about bytes only once they are on the disk.
//
// Locks: the session lock is held by every public operation for its whole run and is never
// taken twice: what a public operation shares with another (a write that moves on to a new
// file) lives in a protected helper that expects the lock held. The segment lock is taken
// inside it while the segment table changes.
// Order: session lock -> segment lock; session lock -> writer locks; session lock -> error lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/storage_layout.h"
#include "dravo/dravo.h"
#include "platform/async_io.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "record/IdxBufferManage.h"
#include "record/WriteWrap.h"
#include "catalogue/record_file_layout.h"

class CDravoRuntimeHelper;
class CValidFilesManagement;
struct PIC_WRITE_PARAM;
struct PIC_LOCATION;

// A message of a step both session kinds share, in the words of the session's kind (the same
// arguments for both texts).
#define SESSION_LOG(level, normalFmt, extendedFmt, ...)          \
    do {                                                         \
        if (Extended())                                          \
            DRAVO_LOG((level), extendedFmt, ##__VA_ARGS__);      \
        else                                                     \
            DRAVO_LOG((level), normalFmt, ##__VA_ARGS__);        \
    } while (0)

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

    // Starts recording (first open), or resumes it after Close: continues the file when the
    // header, the file and the segment count allow, else starts a new file. A kept file that
    // cannot be opened again gives way to a new file.
    int Open(const char* cameraId, const uint8_t* pFileHeader, uint32_t headerLen) EXCLUDES(m_oSessionLock);

    // Binds the collaborators; 1, or 0 when already inited, a collaborator is null or memory
    // is short.
    int Init(CWriteWrap* pWriteWrap, CDravoRuntimeHelper* pRuntimeHelper, CValidFilesManagement* pValidFilesMgr)
        EXCLUDES(m_oSessionLock);
    // Closes the writer handle when one is open (without close data) and frees the buffers.
    int Release() EXCLUDES(m_oSessionLock);
    // Ends recording into the current file; the file state is kept for a reopen.
    int Close(uint32_t* leftSpace, uint32_t* segmentCount) EXCLUDES(m_oSessionLock);
    // Has the writer queue what it holds; signal is posted once the index entry describing all
    // of it has been written (or with a failure). 0 (signal not taken) when no file is open.
    // *earlier receives the signals of files the session left since, whose last index entries
    // may still be on their way.
    int FlushBufferData(const IDX_WRITE_SIGNAL& signal, std::vector<IDX_WRITE_SIGNAL>* earlier)
        EXCLUDES(m_oSessionLock);
    // The same copy without touching the writer.
    int GetWriteSessionInfo(std::string* path, IDX_RECORD* record, uint32_t* fileNo) EXCLUDES(m_oSessionLock);
    // Waits at most timeoutMs until the index entry of the last close has been written and the
    // file released; false when it has not (the next Open then takes a new file).
    bool WaitCloseSettled(uint32_t timeoutMs) EXCLUDES(m_oSessionLock);
    // Posted once the last close's index entry is written and its file released (null when
    // the session has not closed a file).
    IDX_WRITE_SIGNAL CloseSettledSignal() EXCLUDES(m_oSessionLock);
    // The signals of the files left at file switches whose last entries may not be written yet.
    std::vector<IDX_WRITE_SIGNAL> LeftFileSignals() EXCLUDES(m_oSessionLock);
    // Notes an asynchronous write failure on fileName; the session's next write moves it to a
    // new file (safe to call from any thread).
    void NoteWriteError(const char* fileName) EXCLUDES(m_oErrLock);

    // 1 when the session writes segment segIndex of the file that started at fileStartTime.
    int IsWritingSegment(uint32_t fileStartTime, int segIndex) EXCLUDES(m_oSessionLock);

    // A change of the file the session records now, the segment being written included: decided
    // against the session's record (the recording it holds when package is null, else only when
    // the session records package/fileNo), applied to it and to the writer's copies, and
    // registered with the index, so that every record written for the file carries it. *path:
    // the file. *queueWrite: the writer could not note it, the caller queues its write. Null when
    // the session records no such file now.
    // *package and *fileNo (when given): the file's entry in the index.
    RECORD_CHANGE_REF SendChangeToOwnFile(RECORD_CHANGE c, const std::string* package, uint32_t fileNo,
                                          std::string* path, bool* queueWrite, std::string* packageOut = nullptr,
                                          uint32_t* fileNoOut = nullptr) EXCLUDES(m_oSessionLock);

    // After a reopen that continued the old file: takes over what changes sent while the
    // session was away made of the file's record (statuses of its segments, the file's status
    // and locked count), from the index (the caller has let the file's queued index update be
    // written first). 1 when the file was continued and read.
    int AdoptStoredStatuses() EXCLUDES(m_oSessionLock);
    // True when the last Open continued the old file.
    bool ContinuedInSameFile() EXCLUDES(m_oSessionLock);
    // Once reachable again as its file's owner after continuing it: the changes sent to the file
    // while it took the file over (decided by nobody, or against another copy) are decided
    // against its record and applied to it and to the writer's copies, and their write is
    // started. How many changed the record.
    int TakeOverSentChanges() EXCLUDES(m_oSessionLock);
    // The same for a change that was registered with the index while the session was not yet
    // reachable (a sender that found no owner): when the session records that file now, it
    // decides the changes sent to it. How many changed the record.
    int DecideSentChanges(const std::string& package, uint32_t fileNo) EXCLUDES(m_oSessionLock);

    const std::string& CameraId() const { return m_sCameraId; }
    // The registry's handle of this session.
    void SetHandle(uint64_t h) { m_hHandle = h; }
    // How long a frame may wait for the writer's buffers (0, the default, refuses at once).
    void SetPoolWait(uint32_t ms) EXCLUDES(m_oSessionLock) {
        CMutexLock g(m_oSessionLock);
        m_uPoolWaitMs = ms;
    }
    uint64_t Handle() const { return m_hHandle; }

    // Session type from the camera id: its last three characters when the fourth-last is "_"
    // and they are a type number, else video.
    static uint8_t SessionTypeOfCameraId(const char* cameraId);

    // White-box views for the tests.
    uint32_t DataPos(int region) EXCLUDES(m_oSessionLock);
    uint16_t CurSegmentPos() EXCLUDES(m_oSessionLock);
    std::string OpenPath() EXCLUDES(m_oSessionLock);

protected:
    // Cancels the pending writes of the file and moves on to a new file now (the session lock
    // held).
    int ReOpenNewFile() REQUIRES(m_oSessionLock);
    // A reopened session moves on to a new record file: 1, or -28 when no file can be had
    // (*noFile set, for the caller's message), or the sector check's result.
    int MoveToNewFile(bool* noFile) REQUIRES(m_oSessionLock);
    // Hooks of Open: the text the writer knows the session by, and the segment position from
    // which a reopened session no longer continues its file.
    virtual std::string WriterIdFor(const std::string& cameraId) const { return cameraId; }
    virtual uint16_t ReopenSegmentLimit() const { return REC_REOPEN_SEGMENT_LIMIT; }
    // A reopened session goes on in its file: a new segment after the ones already there.
    void ContinueInSameFile(int64_t now) REQUIRES(m_oSessionLock);
    // True when `need` more bytes of video data leave the guard between the video and the
    // source frontier intact.
    bool VideoFits(uint64_t need) const REQUIRES(m_oSessionLock) {
        return uint64_t(m_info.iDataPos[VIDEO_DATA]) + need + REC_REGION_GUARD <= m_info.iDataPos[SOURCE_DATA];
    }
    // A write that failed on the file being written: move on to a new file first. 1 when the
    // session may go on (moved, or nothing failed), 0 when no new file could be had.
    int MoveOffFailedFile() REQUIRES(m_oSessionLock);
    // The writer's mirror of the record after a change of the file record and of the current
    // segment (and the one before it), or of every segment.
    void SyncIndex(bool allSegments = false) REQUIRES(m_oSessionLock);
    // The file's record as the index should hold it when the file is closed now.
    void PrepareFinalRecord() REQUIRES(m_oSessionLock);

    virtual const char* KindName() const = 0;  // "writeSession" / "WriteSessionEx" in messages
    // True for the extended kind (its messages are worded apart).
    virtual bool Extended() const = 0;
    // The time a file switch outside a frame (ReOpenNewFile) starts the new file at.
    virtual int64_t ReopenTime() REQUIRES(m_oSessionLock) { return ZUL_Time(); }
    // Called by Close once the file is handed back.
    virtual void OnClosed() REQUIRES(m_oSessionLock) {}

    // ---- the write path both kinds share (WriteSessionFrames.cpp) -----------------------------
    // A frame as given to WriteMediaData. length is the number of bytes to store: the picture
    // record's for a picture (pic and url set), else dataLen.
    struct FRAME_IN {
        const uint8_t* data;
        uint32_t dataLen;
        uint32_t length;
        int dataType;
        uint16_t recType;
        uint32_t intellType;
        const PIC_WRITE_PARAM* pic;
        PIC_LOCATION* url;
    };
    // A frame at time t (the system clock's for a normal session, the caller's for an extended
    // one), the session lock held and the pools' check passed: the state checks, the move off a
    // failed file, a new stream header, the armed stamps, then the frame itself (WriteVideoData
    // for other frames, the kind's WriteKeyFrame for I-frames). WriteMediaData's result.
    int WriteFrame(const FRAME_IN& f, int64_t t) REQUIRES(m_oSessionLock);
    // The kind's rules for an I-frame or a forced I-frame: the file and segment switches ahead
    // of it, then the frame with its table entry.
    virtual int WriteKeyFrame(const FRAME_IN& f, int64_t t) REQUIRES(m_oSessionLock) = 0;
    // After a frame was accepted.
    virtual void AfterFrame(const FRAME_IN& /*f*/, int64_t /*t*/) REQUIRES(m_oSessionLock) {}
    // Caches a type-1 I-frame while re-writing may need it (a forced stream, or the first
    // I-frame); a forced I-frame marks the stream forced.
    void NoteKeyFrame(const uint8_t* data, uint32_t len, bool forced) REQUIRES(m_oSessionLock);
    // The copy of the cached I-frame that opens a file or segment ahead of a forced frame.
    int WriteForcedCopy(uint16_t uRecType, int64_t t) REQUIRES(m_oSessionLock);
    // An I-frame with its table entry, which names where it lands (in a new file when the write
    // switched files): 1, 0 when refused for want of buffers or -26.
    int HandKeyFrame(const uint8_t* data, uint32_t len, uint16_t uRecType, int64_t t, bool forced)
        REQUIRES(m_oSessionLock);

    // Ends the current segment at t and opens the next one (in a new file after the file's last
    // segment). A segment whose end is already fixed (m_bSegmentClosed) keeps it.
    int SwithRecSegment(int64_t t) REQUIRES(m_oSessionLock);
    // Ends the current segment (and the file's record) at t and has the writer queue what it
    // holds, so that the finished segment reaches the index once it is on disk.
    void EndSegmentAt(int64_t t) REQUIRES(m_oSessionLock);
    // Leaves the current file and starts the next one at time t: 1, or 0 when no file could be
    // had or opened.
    int SwithRecFile(int64_t t) REQUIRES(m_oSessionLock);
    // Hooks of a file switch at time t: the end of the file being left (the time its last
    // segment ends), the start of the new file, and what the kind resets once it is open.
    virtual uint32_t EndFileForSwitch(int64_t t) REQUIRES(m_oSessionLock) = 0;
    virtual uint32_t NewFileStart(int64_t t, uint32_t lastEnd) REQUIRES(m_oSessionLock) = 0;
    virtual void OnFileSwitched() REQUIRES(m_oSessionLock) {}
    // True when a new segment's end is left open until its first frame.
    virtual bool NewSegmentEndsOpen() const { return false; }
    // Finished segments a deletion leaves alone besides the one being written (the last ones).
    virtual uint32_t KeptFinishedSegments() const { return 0; }
    // Marks the finished segments of the file inside [beginTime, endTime] excluded (a change
    // sent to its own file); 1 when one was.
    int ExcludeFinishedSegments(int64_t beginTime, int64_t endTime, std::string* path) EXCLUDES(m_oSessionLock);

    // Decides the changes registered for the session's file and starts the write of the record
    // that carries those that change it.
    int DecideListedChanges() REQUIRES(m_oSessionLock);
    // Takes a record file of the session type (GetRecFile); 1 or 0.
    int GetRecFile() REQUIRES(m_oSessionLock);
    // Gives the current file back to the file allocation (the writer did not take it).
    void ReleaseRecFile() REQUIRES(m_oSessionLock);
    // Hands a handle opened in advance and not used to the writer's close threads.
    void DropPreOpened() REQUIRES(m_oSessionLock);
    // Sector size of the current file's volume; reallocates the tail buffers when it changed.
    // 1, 0 (no size) or -16 (no memory).
    int CompareSectorSize() REQUIRES(m_oSessionLock);
    // Tail buffers for a file that starts now: zeroed, the header in buffer 0.
    void PrepareTailsForNewFile() REQUIRES(m_oSessionLock);
    // Opens the current file in the writer from the frontiers and tails and binds its index.
    bool OpenInWriter(bool writeHeader) REQUIRES(m_oSessionLock);
    // Closes the writer handle (with close data into the tail buffers when asked); signal
    // travels with the file's last index note.
    void CloseInWriter(bool getCloseData, const IDX_WRITE_SIGNAL& signal = nullptr) REQUIRES(m_oSessionLock);
    // Closes the file being left by a file switch; a later flush waits for its last note too.
    void LeaveFile() REQUIRES(m_oSessionLock);

    // Starts segment pos at time t with all positions at the current frontiers.
    void OpenSegmentRecord(uint16_t pos, int64_t t) REQUIRES(m_oSessionLock);
    // The segment just opened that holds nothing yet leaves the file's table again (a file
    // switch at the segment limit would otherwise leave it counted, empty, in the old file).
    void DropEmptyCurrentSegment() REQUIRES(m_oSessionLock);

    // Hands a frame's bytes, with its I-frame entry when one is given (its offset is set to
    // where the frame lands), to the writer in one batch. On success the video frontier, the
    // current segment's data end and end time, fileEndTime and, with an entry, the I-frame
    // frontier and the segment's I-frame fields follow, and the writer's mirror is updated.
    // False with nothing staged and nothing changed (m_bNoRoom tells a refusal for want of
    // buffers from other failures).
    // With smartType set the same bytes are also kept as a smart payload in the source region
    // with its smart-data table entry, in the same batch: a frame whose payload cannot have its
    // buffers now is refused whole. Only a payload larger than the writer could ever hold is
    // left out (logged), the frame then being stored alone.
    bool HandFrame(const uint8_t* data, uint32_t len, int64_t t, IFRAME_MSG_BODY* entry, uint16_t smartType = 0)
        REQUIRES(m_oSessionLock);
    // The I-frame entry of a frame at time t; the offset is filled in when it is handed over.
    static IFRAME_MSG_BODY MakeIFrameEntry(uint32_t length, int64_t t, uint32_t picLen, uint32_t picSerial,
                                           uint8_t kind);
    // True when the I-frame table has room for n more entries.
    bool IFrameTableFits(uint32_t n) const REQUIRES(m_oSessionLock) {
        return uint64_t(m_info.iDataPos[IFRAME_INFO]) + uint64_t(n) * sizeof(IFRAME_MSG_BODY) <= REC_IFRAME_TABLE_END;
    }
    // Re-writes the cached type-1 I-frame (kind 2) after a switch begun by a type-4 frame.
    int WriteForceIFrameData(uint16_t uRecType, int64_t t) REQUIRES(m_oSessionLock);
    // Called on the cached copy before it is re-written.
    virtual void PrepareCachedCopy(uint8_t* /*frame*/, uint32_t /*len*/) REQUIRES(m_oSessionLock) {}
    // entry: the frame's I-frame entry, handed over with its bytes (null for other frames).
    virtual int WriteVideoData(const uint8_t* data, uint32_t length, uint16_t uRecType, int64_t t,
                               uint32_t uIntellType, IFRAME_MSG_BODY* entry) REQUIRES(m_oSessionLock) = 0;

    // 1 when the writer's pools can take a frame of this type and length now.
    int CheckWriteBuffer(int iDataType, uint32_t length, uint32_t uIntellType) REQUIRES(m_oSessionLock);

    // For a forced frame about to open a file or segment: can the pools take the cached copy and
    // the frame now? Checked before anything is switched, so that a refusal changes nothing.
    bool CanTakeForcedPair(uint32_t length) REQUIRES(m_oSessionLock);

    void CacheIFrame(const uint8_t* data, uint32_t len) REQUIRES(m_oSessionLock);
    void ClearIFrameCache() REQUIRES(m_oSessionLock) { m_uIFrameCacheLen = 0; }

    // Stores the camera id in the session and in the file's index record (NUL-padded).
    void StoreCameraId(const char* cameraId) REQUIRES(m_oSessionLock);
    void StampCameraIdInRecord() REQUIRES(m_oSessionLock);
    // Stores a new stream header (40..4096 bytes checked by the caller).
    void StoreHeader(const uint8_t* header, uint32_t len) REQUIRES(m_oSessionLock);

    // Record type bytes of a segment.
    static void SetSegmentRecType(SEGMENT_IDX_RECORD& seg, uint16_t recType);
    SEGMENT_IDX_RECORD& CurSeg() REQUIRES(m_oSessionLock) {
        return m_info.idx.segRec[m_info.curRecSegmentPos];
    }

    WRITE_SESSION_INFO m_info GUARDED_BY(m_oSessionLock);
    CWriteWrap* m_pWriteWrap GUARDED_BY(m_oSessionLock) = nullptr;
    CValidFilesManagement* m_pValidFilesMgr GUARDED_BY(m_oSessionLock) = nullptr;
    CDravoRuntimeHelper* m_pRuntimeHelper GUARDED_BY(m_oSessionLock) = nullptr;
    uint32_t m_uDataBufferSize GUARDED_BY(m_oSessionLock) = 0;
    uint8_t* m_metaDataBuffer GUARDED_BY(m_oSessionLock) = nullptr;

    bool m_bInited GUARDED_BY(m_oSessionLock) = false;
    bool m_bOpened GUARDED_BY(m_oSessionLock) = false;
    bool m_bTakeNewFile GUARDED_BY(m_oSessionLock) = true;  // the next Open takes a new file
    bool m_bNearFull GUARDED_BY(m_oSessionLock) = false;
    bool m_bContinuedFile GUARDED_BY(m_oSessionLock) = false;  // the last Open continued the old file
    bool m_bForce GUARDED_BY(m_oSessionLock) = false;   // a type-4 frame has been seen
    int m_iCurDataType GUARDED_BY(m_oSessionLock) = 0;  // data type of the frame in hand
    // Where the last frame handed to WriteVideoData begins: a file switch inside the write
    // moves it to the start of the new file's video region.
    uint32_t m_uFrameOffset GUARDED_BY(m_oSessionLock) = 0;

    // One-shot flags consumed by the next accepted frame.
    bool m_bArmSegTimes GUARDED_BY(m_oSessionLock) = false;  // set the segment's start and end to the frame's time
    bool m_bArmFileStart GUARDED_BY(m_oSessionLock) = true;  // stamp fileStartTime
    bool m_bArmRecType GUARDED_BY(m_oSessionLock) = false;   // take the record type into the segment
    // Record the next I-frame time as the segment's first.
    bool m_bArmFirstIFrame GUARDED_BY(m_oSessionLock) = false;

    // The cached I-frame.
    uint8_t* m_pIFrameCache GUARDED_BY(m_oSessionLock) = nullptr;
    uint32_t m_uIFrameCacheLen GUARDED_BY(m_oSessionLock) = 0;
    uint32_t m_uIFrameCacheCap GUARDED_BY(m_oSessionLock) = 0;

    bool m_bNoRoom GUARDED_BY(m_oSessionLock) = false;  // the last hand-over was refused for want of buffers
    // Of the file just taken, as the file allocation found it.
    uint32_t m_uFileSectorSize GUARDED_BY(m_oSessionLock) = 0;
    // The file just taken held a recording: its first write waits until the take is in the index.
    bool m_bTakenReused GUARDED_BY(m_oSessionLock) = false;
    // Milliseconds a hand-over may wait for buffers coming back (0: refuse at once).
    uint32_t m_uPoolWaitMs GUARDED_BY(m_oSessionLock) = 0;
    // Posted once the last close's index entry is written and its file released.
    IDX_WRITE_SIGNAL m_closeSettled GUARDED_BY(m_oSessionLock);
    // The files left by file switches whose last index entries have not been seen written.
    std::vector<IDX_WRITE_SIGNAL> m_leftFiles GUARDED_BY(m_oSessionLock);
    bool m_bForceNewFile GUARDED_BY(m_oSessionLock) = false;  // the next reopen takes a new file
    bool m_bSeenFirstIFrame GUARDED_BY(m_oSessionLock) = false;
    // The current segment's end is already fixed (SwitchSegmentEx of an extended session).
    bool m_bSegmentClosed GUARDED_BY(m_oSessionLock) = false;

    // The file an asynchronous write failed on, noted by the writer's threads.
    ZUL_Mutex m_oErrLock;
    std::string m_sFailedFile GUARDED_BY(m_oErrLock);

    CMutex m_oSessionLock;
    ZUL_Mutex m_oSegLock;

    // The camera id as given (up to 64 bytes); set by Open while the session is not live and read
    // without the lock.
    std::string m_sCameraId;
    // The text the writer knows the session by: its camera id, or for an extended session the
    // decimal text of its handle.
    std::string m_sWriterCameraId GUARDED_BY(m_oSessionLock);
    uint64_t m_hHandle = 0;

private:
    void FreeTails() REQUIRES(m_oSessionLock);
};
