/*
 * Records one camera's stream into record files and keeps the index record that describes them.
 * Init supplies the writer, the runtime helper and the file manager, and must succeed before Open,
 * which claims a file or continues the one kept by the last Close. HandFrame gives a frame to the
 * writer as one batch, then advances the region positions in m_info and copies the index to the
 * writer. Close, LeaveFile and Release finish the record before they give up the writer handle.
 * Open, Close and the queries hold m_oSessionLock, while helpers such as GetRecFile take no
 * session lock themselves.
 */
#include "record/WriteSessionBase.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/lock_segment.h"
#include "platform/zullog.h"
#include "record/ValidFilesManagement.h"
#include "util/path_util.h"

namespace {

constexpr uint32_t META_DATA_BUFFER_SIZE = 40960;

// Rounds up, so 4097 bytes in buffers of 4096 need (4097 + 4095) / 4096 = 2 buffers. A zero
// divisor gives 0 instead of a division fault, and a + b - 1 has to fit in 32 bits.
uint32_t ceil_div(uint32_t a, uint32_t b) { return b ? (a + b - 1) / b : 0; }

}  // namespace

CWriteSessionBase::CWriteSessionBase() {
    std::memset(m_info.header, 0, sizeof(m_info.header));
    m_info.headerLen = REC_STREAM_HEADER_MIN;
    for (int r = 0; r < WRITE_REGION_NUM; ++r) {
        m_info.iDataPos[r] = 0;
        m_info.tailBuf[r] = nullptr;
        m_info.tailLen[r] = 0;
    }
    // No real sector size equals -1, so the first CompareSectorSize finds a difference and
    // allocates the tail buffers.
    m_info.curSectorsSize = -1;
    std::memset(&m_info.idx, 0, sizeof(m_info.idx));
    m_info.curRecSegmentPos = 0;
    m_info.curRecType = 0;
    m_info.sessionType = SESSION_TYPE_VIDEO;
    m_info.openTime = 0;
    std::memset(m_info.cameraid, 0, sizeof(m_info.cameraid));
    m_info.writeWrapHandle = nullptr;
    m_info.preOpened = ZUL_AIO_INVALID_FILE;
}

// The handle is closed directly and not through DropPreOpened, so destruction does not depend on
// the writer pointer. Release leaves the I-frame cache alone, which is why it is freed here.
CWriteSessionBase::~CWriteSessionBase() {
    // Release normally ran already; this only frees what is left.
    if (m_info.preOpened != ZUL_AIO_INVALID_FILE) ZUL_AIOCloseFile(m_info.preOpened);
    FreeTails();
    delete[] m_metaDataBuffer;
    delete[] m_pIFrameCache;
}

// Clearing the pointers makes a second call harmless and also tells CompareSectorSize, which looks
// at tailBuf[0], that the buffers have to be allocated again.
void CWriteSessionBase::FreeTails() {
    for (int r = 0; r < WRITE_REGION_NUM; ++r) {
        delete[] m_info.tailBuf[r];
        m_info.tailBuf[r] = nullptr;
        m_info.tailLen[r] = 0;
    }
}

// Returns 1 on success and 0 on failure. A second Init is refused until Release has run, and the
// three pointers are stored only after the buffer was allocated, so a failed call leaves the
// session uninitialised.
int CWriteSessionBase::Init(CWriteWrap* pWriteWrap, CDravoRuntimeHelper* pRuntimeHelper,
                            CValidFilesManagement* pValidFilesMgr) {
    CMutexLock g(m_oSessionLock);
    if (m_bInited || !pWriteWrap || !pRuntimeHelper || !pValidFilesMgr) {
        LOG_ERROR("<%s [%d] %s>,Init Fail, %s obj=%p inited=%d pWriteWrap=%p pRuntimeHelper=%p pValidFilesMgr=%p",
                  KindName(), (void*)this, int(m_bInited), (void*)pWriteWrap, (void*)pRuntimeHelper,
                  (void*)pValidFilesMgr);
        return 0;
    }
    m_metaDataBuffer = new (std::nothrow) uint8_t[META_DATA_BUFFER_SIZE];
    if (!m_metaDataBuffer) {
        LOG_ERROR("<%s [%d] %s>,Init Fail, %s obj=%p new m_metaDataBuffer(%u) return NULL", KindName(), (void*)this,
                  META_DATA_BUFFER_SIZE);
        return 0;
    }
    m_pWriteWrap = pWriteWrap;
    m_pRuntimeHelper = pRuntimeHelper;
    m_pValidFilesMgr = pValidFilesMgr;
    std::memset(m_info.header, 0, sizeof(m_info.header));
    std::memset(&m_info.idx, 0, sizeof(m_info.idx));
    // Video data grows upwards from 0 while source data grows downwards from the top of its
    // region, so the two approach each other. The two tables grow upwards from their own start
    // positions.
    m_info.iDataPos[VIDEO_DATA] = 0;
    m_info.iDataPos[SOURCE_DATA] = REC_SOURCE_REGION_TOP;
    m_info.iDataPos[IFRAME_INFO] = REC_IFRAME_TABLE_START;
    m_info.iDataPos[INTELL_INFO] = REC_INTELL_TABLE_START;
    // Pieces of a frame never exceed what one video buffer of the writer takes.
    m_uDataBufferSize = pRuntimeHelper->GetServiceParam()->buffLevel;
    // The writer's video buffer size is the upper limit. With a buffer of 524288, a configured
    // level of 0 or 1000000 becomes 524288, while 200000 stays as it is. If the writer reports 0,
    // the configured level is kept.
    const uint32_t writerVideo = pWriteWrap->GetBufferSize(VIDEO_DATA);
    if (writerVideo && (m_uDataBufferSize == 0 || m_uDataBufferSize > writerVideo)) m_uDataBufferSize = writerVideo;
    m_bInited = true;
    return 1;
}

// Returns 0 when the session is not initialised, so a repeated call does nothing. The tails are
// not asked back from the writer, because no later Open can continue the file from them once
// FreeTails has run.
int CWriteSessionBase::Release() {
    CMutexLock g(m_oSessionLock);
    if (!m_bInited) return 0;
    if (m_info.writeWrapHandle) {
        // Has to come before CloseInWriter: the final record travels through SyncIndex, which does
        // nothing once the writer handle is cleared.
        PrepareFinalRecord();
        CloseInWriter(false);
    }
    DropPreOpened();
    m_bOpened = false;
    delete[] m_metaDataBuffer;
    m_metaDataBuffer = nullptr;
    FreeTails();
    m_bInited = false;
    return 1;
}

// For "cam7_002" the length is 8, the character at index 4 is '_' and the digits give type 2.
// "cam7_000" and "cam7_300" fall outside 1 to 255 and record video, as does a bare "_002", which
// has nothing in front of the suffix.
uint8_t CWriteSessionBase::SessionTypeOfCameraId(const char* cameraId) {
    // A suffix such as "_002" names the session type; any other camera id (including one whose
    // fourth-last character is "_" but whose last three are not a type number) records video.
    if (!cameraId) return SESSION_TYPE_VIDEO;
    const size_t n = std::strlen(cameraId);
    if (n <= 4 || cameraId[n - 4] != '_') return SESSION_TYPE_VIDEO;
    const char* d = cameraId + n - 3;
    for (int i = 0; i < 3; ++i)
        if (d[i] < '0' || d[i] > '9') return SESSION_TYPE_VIDEO;
    const int t = std::atoi(d);
    return t >= 1 && t <= 255 ? uint8_t(t) : uint8_t(SESSION_TYPE_VIDEO);
}

// Two copies are kept: m_sCameraId holds the whole id and is what Open compares, while
// m_info.cameraid is cut to its field size. A null id is stored as an empty string.
void CWriteSessionBase::StoreCameraId(const char* cameraId) {
    m_sCameraId = cameraId ? cameraId : "";
    std::memset(m_info.cameraid, 0, sizeof(m_info.cameraid));
    ZUL_Strncpy(m_info.cameraid, m_sCameraId.c_str(), sizeof(m_info.cameraid) - 1);
}

// An id as long as the field or longer fills it completely and leaves no terminating zero, so
// whoever reads the field must limit the length, as the strncmp in AdoptStoredStatuses does.
void CWriteSessionBase::StampCameraIdInRecord() {
    char* dst = m_info.idx.fileRec.cameraId;
    std::memset(dst, 0, sizeof(m_info.idx.fileRec.cameraId));
    const size_t n = m_sCameraId.size() < sizeof(m_info.idx.fileRec.cameraId) ? m_sCameraId.size()
                                                                               : sizeof(m_info.idx.fileRec.cameraId);
    std::memcpy(dst, m_sCameraId.data(), n);
}

// Does not check the length itself. Open tests it against REC_STREAM_HEADER_MIN and
// REC_STREAM_HEADER_MAX before calling here, and a new caller has to do the same.
void CWriteSessionBase::StoreHeader(const uint8_t* header, uint32_t len) {
    std::memcpy(m_info.header, header, len);
    m_info.headerLen = len;
}

// Splits the 16-bit type into two bytes: 0x0203 is stored as recType 0x03 and intellType 0x02.
void CWriteSessionBase::SetSegmentRecType(SEGMENT_IDX_RECORD& seg, uint16_t recType) {
    seg.recType = uint8_t(recType & 0xFF);
    seg.intellType = uint8_t(recType >> 8);
}

// ---- open ---------------------------------------------------------------------------------

int CWriteSessionBase::Open(const char* cameraId, const uint8_t* pFileHeader, uint32_t headerLen) {
    // Returns 1 when the session is open. With m_bTakeNewFile set it claims a fresh file;
    // otherwise it tries to go on in the kept one and changes to a new file when that is not
    // possible. Failures return 0 or a code such as -3 for a session already open, -19 for another
    // camera id and -28 when no file could be claimed.
    CMutexLock g(m_oSessionLock);
    if (!m_bInited) return -1;
    if (!cameraId) cameraId = "";
    if (!pFileHeader || headerLen < REC_STREAM_HEADER_MIN || headerLen > REC_STREAM_HEADER_MAX) {
        LOG_ERROR("<%s [%d] %s>,Open Fail, %s obj=%p cameraid=%s Fail, pFileHeader=%p headerLen=%u", KindName(),
                  (void*)this, cameraId, (const void*)pFileHeader, headerLen);
        return -15;
    }
    if (m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,Open Fail, %s obj=%p cameraid=%s Fail, has Opened.", KindName(), (void*)this, cameraId);
        return -3;
    }
    // Needed before any file is claimed, since GetRecFile asks the file manager for a file of this
    // session type.
    m_info.sessionType = SessionTypeOfCameraId(cameraId);
    const int64_t now = ZUL_Time();
    bool writeHeader = true;
    bool continueFile = false;

    if (m_bTakeNewFile) {
        StoreCameraId(cameraId);
        m_sWriterCameraId = WriterIdFor(m_sCameraId);
        // The header is stored first: the file's first segment starts right after it.
        StoreHeader(pFileHeader, headerLen);
        if (!GetRecFile()) {
            LOG_ERROR("<%s [%d] %s>,Open Fail, %s obj=%p cameraid=%s Fail, GetRecFile Fail, 1111", KindName(),
                      (void*)this, cameraId);
            return -28;
        }
        const int r = CompareSectorSize();
        if (r != 1) {
            // GetRecFile has already claimed the file, so a failure after it must give the claim
            // back or the file would stay marked as used.
            ReleaseRecFile();
            return r;
        }
        PrepareTailsForNewFile();
    } else {
        // A kept file belongs to one camera. While the session keeps a file, an Open for any other
        // id is refused instead of mixing two cameras in one file.
        if (m_sCameraId != cameraId) {
            LOG_ERROR(
                "<%s [%d] %s>,Open Fail, %s obj=%p cameraid=%s Fail!! m_writeSessionInfo.cameraid(%s) != now "
                "cameraID(%s).",
                KindName(), (void*)this, cameraId, m_sCameraId.c_str(), cameraId);
            return -19;
        }
        m_sWriterCameraId = WriterIdFor(m_sCameraId);
        // A handle left from an earlier take is never the kept file's.
        DropPreOpened();
        bool newFile = false;
        // The stream header sits at the front of the file, ahead of its first segment, so frames
        // that need a different header cannot be added to it. Comparing the lengths first means
        // memcmp runs only on headers of equal size.
        if (headerLen != m_info.headerLen || std::memcmp(pFileHeader, m_info.header, headerLen) != 0) {
            LOG_NOTICE("<%s [%d] %s>,Attention, %s obj=%p cameraid=%s changes its Header, %d bytes, will switch file.",
                       KindName(), (void*)this, cameraId, int(headerLen));
            StoreHeader(pFileHeader, headerLen);
            newFile = true;
        } else if (m_bForceNewFile) {
            // The last close of the file has not settled in the index: it is not continued.
            LOG_NOTICE("<%s [%d] %s>,Open %s obj=%p cameraid=%s, the last close is not settled, will switch file.",
                       KindName(), (void*)this, cameraId);
            newFile = true;
        } else if (m_info.curRecSegmentPos >= ReopenSegmentLimit()) {
            // Checked before the file is claimed again, so that a file left behind stays free.
            LOG_TRACE("<%s [%d] %s>,%s obj=%p, Open, Segments %d Full!! cameraID:%s", KindName(), (void*)this,
                      int(m_info.curRecSegmentPos), cameraId);
            newFile = true;
        } else if (!m_pValidFilesMgr->CheckFileNotChangedAndSignedUsed(m_info.curUseFile, m_info.idx.fileRec.fileNo,
                                                                        &m_info.idx.fileRec, &m_info.preOpened)) {
            LOG_TRACE(
                "<%s [%d] %s>,%s Open Call CheckFileNotChangedAndSignedUsed return false,file has changed,cameraID:%s",
                KindName(), cameraId);
            newFile = true;
        }
        // The request for a new file is used up here, whichever branch above was taken, so it
        // affects just this Open.
        m_bForceNewFile = false;
        if (newFile) {
            bool noFile = false;
            const int r = MoveToNewFile(&noFile);
            if (noFile)
                LOG_ERROR("<%s [%d] %s>,Open Fail, %s obj=%p cameraid=%s Fail, GetRecFile Fail 222!", KindName(),
                          (void*)this, cameraId);
            if (r != 1) return r;
        } else {
            // The kept file already starts with this same header, so the writer is told not to
            // write it again.
            continueFile = true;
            writeHeader = false;
        }
    }

    m_bOpened = true;
    // Must precede OpenInWriter, which passes the record to the writer when it binds the index.
    StampCameraIdInRecord();
    bool opened = OpenInWriter(writeHeader);
    if (!opened && continueFile) {
        // The kept file cannot be opened again: it is given back and recording goes on in a new
        // file, so that the camera is never shut out by one bad file.
        LOG_WARN("<%s [%d] %s>,Open %s obj=%p cameraid=%s, kept file %s cannot be opened, taking a new file",
                 KindName(), (void*)this, cameraId, m_info.openPath.c_str());
        // The release works from the package name and file number in m_info, and MoveToNewFile
        // replaces both, so the old claim has to be given back first.
        ReleaseRecFile();
        continueFile = false;
        bool noFile = false;
        const int r = MoveToNewFile(&noFile);
        if (r != 1) {
            m_bOpened = false;
            m_bTakeNewFile = true;
            return r;
        }
        StampCameraIdInRecord();
        // The replacement file is new to this session, so its header has to be written even though
        // the kept file did not need that.
        opened = OpenInWriter(true);
    }
    if (!opened) {
        m_bOpened = false;
        ReleaseRecFile();
        // Nothing of this file is kept: the next open starts afresh.
        m_bTakeNewFile = true;
        LOG_ERROR("<%s [%d] %s>,Open Fail, %s obj=%p cameraid=%s Fail m_pWriteWrap->WriteOpen Return NULL", KindName(),
                  (void*)this, cameraId);
        return 0;
    }
    // Done only after the writer has opened the file, so that a failed open does not add a segment
    // to the record.
    if (continueFile) ContinueInSameFile(now);
    // From here the session has a file to keep, and the next Open after a Close tries to continue
    // it.
    m_bTakeNewFile = false;
    m_info.openTime = now;
    m_bArmRecType = true;
    LOG_TRACE("<%s [%d] %s>,Open Success, %s obj=%p cameraid=%s", KindName(), (void*)this, cameraId);
    return 1;
}

// ---- files ------------------------------------------------------------------------------

int CWriteSessionBase::GetRecFile() {
    // Claims a file from the file manager and builds a fresh index record for it. If no file is
    // offered it returns 0 before the file name, the record or the positions are touched, so these
    // still describe the earlier file.
    m_bContinuedFile = false;
    VALID_FILE_ELEMENT elem;
    if (!m_pValidFilesMgr->GetValidFile(m_info.sessionType, &elem)) {
        LOG_ERROR("<%s [%d] %s>,GetRecFile Fail %s obj=%p cameraid=%s Fail, GetValidFile return false!", KindName(),
                  (void*)this, m_info.cameraid);
        return 0;
    }
    m_info.curUseFile = elem.package;
    m_info.openPath = record_file_path(elem.package, elem.record.fileNo);
    // An earlier handle has to go before the next line overwrites it, otherwise nothing would be
    // left to close it by.
    DropPreOpened();
    m_info.preOpened = elem.hFile;
    m_uFileSectorSize = elem.sectorSize;
    m_bTakenReused = elem.reused;
    {
        ZUL_Guard s(&m_oSegLock);
        FILE_IDX_RECORD& f = m_info.idx.fileRec;
        // Starts from the record the manager returned, so fields not reset below keep its values.
        // Among them is fileNo, which ReleaseRecFile and the index calls use together with the
        // package name to identify the file.
        std::memcpy(&f, &elem.record, sizeof(f));
        std::memset(m_info.idx.segRec, 0, sizeof(m_info.idx.segRec));
        f.dataSessionType = f.sessionType;
        f.segRecNums = 0;
        f.intellCount = 0;
        f.recReserved1 = 0;
        f.recReserved2 = 0;
        // Unused until its first frame is accepted: a file closed without one is written back as
        // holding nothing.
        f.fileStatus = FILE_STATUS_UNUSED;
        f.fileInitMark = FILE_INIT_MARK;
        StampCameraIdInRecord();
        m_info.curRecSegmentPos = 0;
        m_info.iDataPos[VIDEO_DATA] = 0;
        m_info.iDataPos[SOURCE_DATA] = REC_SOURCE_REGION_TOP;
        m_info.iDataPos[IFRAME_INFO] = REC_IFRAME_TABLE_START;
        m_info.iDataPos[INTELL_INFO] = REC_INTELL_TABLE_START;
        SEGMENT_IDX_RECORD& s0 = m_info.idx.segRec[0];
        // With a 40-byte header the first segment starts at offset 40, the same position
        // PrepareTailsForNewFile gives to the video region. The end stays 0 until HandFrame
        // accepts the first bytes.
        s0.dataStartPos = m_info.headerLen;
        s0.dataEndPos = 0;
        s0.iframeStartPos = s0.iframeEndPos = REC_IFRAME_TABLE_START;
        s0.srcStartPos = s0.srcEndPos = SRC_REGION_EMPTY_POS;
        s0.segStatus = SEG_STATUS_NORMAL;
    }
    m_bArmSegTimes = true;
    // Every segment records the time of its first I-frame, the first of a file too.
    m_bArmFirstIFrame = true;
    LOG_TRACE("<%s [%d] %s>,GetRecFile Success, %s obj=%p cameraid=%s GetRecFile Ok! GetValidFile return filepath=%s",
              KindName(), (void*)this, m_info.cameraid, m_info.openPath.c_str());
    return 1;
}

// Finds the claim by the package name and file number in m_info, so it has to run before another
// GetRecFile replaces them. An empty name means no file was claimed yet.
void CWriteSessionBase::ReleaseRecFile() {
    if (m_info.curUseFile.empty()) return;
    m_pValidFilesMgr->ClearFileUsed(m_info.curUseFile, m_info.idx.fileRec.fileNo);
}

void CWriteSessionBase::DropPreOpened() {
    if (m_info.preOpened == ZUL_AIO_INVALID_FILE) return;
    // Closed by the writer's close threads, never on the caller's thread.
    m_pWriteWrap->CloseHandleLater(m_info.preOpened);
    m_info.preOpened = ZUL_AIO_INVALID_FILE;
}

// Makes the tail buffers fit the sector size of the claimed file. Returns 1 when they can be used,
// 0 when no sector size could be found and DRAVO_E_ALLOC_MEM_FAILED when memory ran out; the
// callers in this class then release the file.
int CWriteSessionBase::CompareSectorSize() {
    // The file allocation found the size in advance; asking the volume is the fallback.
    const int size = m_uFileSectorSize ? int(m_uFileSectorSize) : int(get_sector_size(m_info.openPath));
    // The size found in advance is valid for one file, so it is used once and cleared.
    m_uFileSectorSize = 0;
    if (size <= 0) {
        LOG_ERROR("<%s [%d] %s>,GetSectorSize Error, %s obj=%p, ZUL_GetSystemLastError=%d", KindName(), (void*)this,
                  int(ZUL_GetSystemLastError()));
        return 0;
    }
    // Buffers of the right size are reused together with their old contents, so
    // PrepareTailsForNewFile must clear them before the new file is opened.
    if (size == m_info.curSectorsSize && m_info.tailBuf[0]) return 1;
    LOG_WARN("<%s [%d] %s>,%s obj=%p, Sector Size Changed! Old SectorSize %d, CurFile %s with SectorSize %d", KindName(),
             (void*)this, m_info.curSectorsSize, m_info.openPath.c_str(), size);
    FreeTails();
    // Each tail buffer holds a partial sector, and buffer 0 also a whole stream header.
    const uint32_t bytes = uint32_t(size) > REC_STREAM_HEADER_MAX ? uint32_t(size) : REC_STREAM_HEADER_MAX;
    for (int r = 0; r < WRITE_REGION_NUM; ++r) {
        m_info.tailBuf[r] = new (std::nothrow) uint8_t[bytes]();
        if (!m_info.tailBuf[r]) {
            // Buffers allocated so far are freed as well, and the size goes back to -1, so the
            // next call starts the allocation again from nothing.
            FreeTails();
            m_info.curSectorsSize = -1;
            LOG_ERROR(
                "<%s [%d] %s>,CompareSectorSize Fail, %s obj=%p cameraid=%s Fail, New buffer sectorsSize=%d return "
                "NULL Fail, ZUL_GetSystemLastError=%u",
                KindName(), (void*)this, m_info.cameraid, size, ZUL_GetSystemLastError());
            return DRAVO_E_ALLOC_MEM_FAILED;
        }
    }
    m_info.curSectorsSize = size;
    return 1;
}

// Needs a stored header and a CompareSectorSize that returned 1. The header becomes the first
// bytes of the video tail: a 40-byte header gives a tail length of 40 and a video position of 40,
// so the first frame lands directly behind it.
void CWriteSessionBase::PrepareTailsForNewFile() {
    const uint32_t bytes =
        uint32_t(m_info.curSectorsSize) > REC_STREAM_HEADER_MAX ? uint32_t(m_info.curSectorsSize) : REC_STREAM_HEADER_MAX;
    for (int r = 0; r < WRITE_REGION_NUM; ++r) {
        if (m_info.tailBuf[r]) std::memset(m_info.tailBuf[r], 0, bytes);
        m_info.tailLen[r] = 0;
    }
    std::memcpy(m_info.tailBuf[VIDEO_DATA], m_info.header, m_info.headerLen);
    m_info.tailLen[VIDEO_DATA] = m_info.headerLen;
    m_info.iDataPos[VIDEO_DATA] = m_info.headerLen;
}

// Returns true only if the file is open and its index is bound. If the binding fails, the writer
// closes the file again and the handle is cleared, so the caller sees the same state as after a
// failed open.
bool CWriteSessionBase::OpenInWriter(bool writeHeader) {
    const uint8_t* tails[WRITE_REGION_NUM];
    for (int r = 0; r < WRITE_REGION_NUM; ++r) tails[r] = m_info.tailBuf[r];
    ZUL_AIO_FILE pre = m_info.preOpened;
    m_info.preOpened = ZUL_AIO_INVALID_FILE;  // the writer owns it from here, opened or not
    m_info.writeWrapHandle =
        m_pWriteWrap->WriteOpen(m_info.openPath.c_str(), m_info.iDataPos, tails, m_info.tailLen, m_info.curSectorsSize,
                                pre, writeHeader, m_sWriterCameraId.c_str());
    if (!m_info.writeWrapHandle) return false;
    // A file taken over from an earlier recording is first written as this session's and empty
    // in the index: until then its data waits in the writer, so that no crash leaves the old
    // entry describing a header and bytes that are no longer its own.
    const bool markTaken = writeHeader && m_bTakenReused;
    // The flag belongs to the file just taken and must not carry over to a later open. A continued
    // file is not marked, because writeHeader is false for it.
    m_bTakenReused = false;
    if (!m_pWriteWrap->BindIndex(m_info.writeWrapHandle, m_info.curUseFile, m_info.idx.fileRec.fileNo, m_info.idx,
                                 markTaken, true)) {
        // Without its index binding no write of the file could ever be described.
        LOG_ERROR("<%s [%d] %s>,OpenInWriter Fail, %s obj=%p cameraid=%s no memory for the index binding", KindName(),
                  (void*)this, m_info.cameraid);
        m_pWriteWrap->WriteClose(m_info.writeWrapHandle, false, nullptr, nullptr);
        m_info.writeWrapHandle = nullptr;
        return false;
    }
    return true;
}

// The handle is cleared at the end, so the same file is not closed twice through this session. Any
// last change to the index has to be sent before this call.
void CWriteSessionBase::CloseInWriter(bool getCloseData, const IDX_WRITE_SIGNAL& signal) {
    WRITE_CONTEXT* h = m_info.writeWrapHandle;
    if (!h) {
        // With no file to close the signal is answered with false at once, so that a waiter does
        // not sit out its whole timeout.
        if (signal) signal->Post(false);
        return;
    }
    // From here the writer owns the file's record until its last note.
    m_pWriteWrap->SetSessionOwned(h, false);
    // Close asks for the tails because the file may be continued: the next OpenInWriter hands the
    // same buffers, lengths and positions back to the writer. A file that is left for good does
    // not need them.
    if (getCloseData) {
        m_pWriteWrap->WriteClose(h, true, m_info.tailBuf, m_info.tailLen, signal);
    } else {
        m_pWriteWrap->WriteClose(h, false, nullptr, nullptr, signal);
    }
    m_info.writeWrapHandle = nullptr;
}

// Sends the current segment together with the one before it, or all from the first. At segment 5
// the range is 4 to 5, or 0 to 5 with allSegments; at segment 0 it is 0 to 0. Without a writer
// handle it does nothing, so it must run before CloseInWriter.
void CWriteSessionBase::SyncIndex(bool allSegments) {
    if (!m_info.writeWrapHandle) return;
    const uint16_t cur = m_info.curRecSegmentPos;
    WRITE_MIRROR_UPDATE u{&m_info.idx, uint16_t(allSegments ? 0 : (cur > 0 ? cur - 1 : 0)), cur};
    m_pWriteWrap->UpdateIndex(m_info.writeWrapHandle, u);
}

// GetRecFile sets segRecNums to 0 and HandFrame raises it with the first accepted frame, so 0 here
// means that no frame reached the file. Has to be called while the writer handle is still set.
void CWriteSessionBase::PrepareFinalRecord() {
    if (m_info.idx.fileRec.segRecNums == 0) {
        // Nothing was recorded: the file is handed back as holding nothing, so that the previous
        // owner's entry does not outlive the stream header written over its data.
        m_info.idx.fileRec.fileStatus = FILE_STATUS_UNUSED;
        m_info.idx.fileRec.fileStartTime = 0;
        m_info.idx.fileRec.fileEndTime = 0;
    }
    SyncIndex(true);
}

// Hands out the signal of the last Close for waiting outside the session lock. It may be empty,
// for instance after WaitCloseSettled has seen it posted.
IDX_WRITE_SIGNAL CWriteSessionBase::CloseSettledSignal() {
    CMutexLock g(m_oSessionLock);
    return m_closeSettled;
}

// Gives the caller its own copy of the list, so that waiting on the signals does not hold the
// session lock. An empty result can also mean there was no memory for the copy.
std::vector<IDX_WRITE_SIGNAL> CWriteSessionBase::LeftFileSignals() {
    CMutexLock g(m_oSessionLock);
    try {
        return m_leftFiles;
    } catch (const std::bad_alloc&) {
        return {};
    }
}

// Returns true when there is nothing to wait for or the index entry was written. After a timeout
// or a failed write it returns false and makes the next Open take a new file instead of continuing
// the kept one. The wait itself runs without the session lock, so other calls can proceed
// meanwhile.
bool CWriteSessionBase::WaitCloseSettled(uint32_t timeoutMs) {
    IDX_WRITE_SIGNAL sig;
    {
        CMutexLock g(m_oSessionLock);
        sig = m_closeSettled;
    }
    if (!sig) return true;
    bool written = false;
    const bool posted = sig->TimedWait(timeoutMs, &written);
    CMutexLock g(m_oSessionLock);
    if (posted) {
        // Another Close may have stored a newer signal during the wait, and that one must stay for
        // its own waiter. After a timeout the signal is kept, so a later call can wait on it
        // again.
        if (m_closeSettled == sig) m_closeSettled.reset();
        // A close whose index entry could not be written leaves the file to a new start.
        if (!written) m_bForceNewFile = true;
        return written;
    }
    m_bForceNewFile = true;
    return false;
}

// Takes m_oErrLock and not the session lock, so a report need not wait for a session call in
// progress. It only notes the name, which MoveOffFailedFile acts on later; a second report before
// then replaces the first.
void CWriteSessionBase::NoteWriteError(const char* fileName) {
    if (!fileName) return;
    ZUL_Guard e(&m_oErrLock);
    m_sFailedFile = fileName;
}

// Returns 1 when recording can go on, in the same file or a new one, and 0 when the change of file
// failed.
int CWriteSessionBase::MoveOffFailedFile() {
    std::string failed;
    {
        ZUL_Guard e(&m_oErrLock);
        // The swap reads and clears the name in one step. If file A was reported but the session
        // has since moved to B, the names differ and the report is dropped, unless the writer
        // itself marks B as failed.
        failed.swap(m_sFailedFile);
    }
    if (!m_info.writeWrapHandle) return 1;
    // The writer's own mark covers a failure reported before this session could be found.
    if ((failed.empty() || failed != m_info.openPath) && !m_pWriteWrap->WritesFailed(m_info.writeWrapHandle)) return 1;
    if (failed.empty()) failed = m_info.openPath;
    LOG_WARN("<%s [%d] %s>,WriteMediaData %s obj=%p cameraid=%s file %s failed a write, moving on", KindName(),
             (void*)this, m_info.cameraid, failed.c_str());
    return ReOpenNewFile() == 1 ? 1 : 0;
}

// The caller holds m_oSegLock. Start and end are equal until a frame arrives: at video position
// 5000 both are 5000, and a frame of 300 bytes then moves the end to 5299, its last byte. The
// source region grows downwards, so a source position of 9000 gives 8999, the highest byte the
// next payload can take.
void CWriteSessionBase::OpenSegmentRecord(uint16_t pos, int64_t t) {
    SEGMENT_IDX_RECORD& s = m_info.idx.segRec[pos];
    std::memset(&s, 0, sizeof(s));
    SetSegmentRecType(s, m_info.curRecType);
    s.segStatus = SEG_STATUS_NORMAL;
    s.segStartTime = s.segEndTime = t;
    s.dataStartPos = s.dataEndPos = m_info.iDataPos[VIDEO_DATA];
    s.srcStartPos = s.srcEndPos = m_info.iDataPos[SOURCE_DATA] - 1;
    s.iframeStartPos = s.iframeEndPos = m_info.iDataPos[IFRAME_INFO];
}

// Steps back when the current segment has received neither video bytes nor an I-frame entry. If
// segment 3 is empty, the current one becomes 2 and the file counts 3 segments, 0 to 2. Segment 0
// is kept even when empty, since a file has at least one segment entry in use.
void CWriteSessionBase::DropEmptyCurrentSegment() {
    const uint16_t pos = m_info.curRecSegmentPos;
    if (pos == 0) return;
    SEGMENT_IDX_RECORD& s = m_info.idx.segRec[pos];
    if (s.dataStartPos != m_info.iDataPos[VIDEO_DATA] || s.iframeStartPos != m_info.iDataPos[IFRAME_INFO]) return;
    ZUL_Guard g(&m_oSegLock);
    std::memset(&s, 0, sizeof(s));
    m_info.curRecSegmentPos = uint16_t(pos - 1);
    m_info.idx.fileRec.segRecNums = pos;
}

// ---- hand-overs ---------------------------------------------------------------------------

bool CWriteSessionBase::HandFrame(const uint8_t* data, uint32_t len, int64_t t, IFRAME_MSG_BODY* entry,
                                  uint16_t smartType) {
    // The pieces of a frame are handed over in a single batch, and positions and index change only
    // after the writer has taken it. A refused frame therefore leaves both as they were, and
    // m_bNoRoom tells the caller that this was the reason for the failure.
    m_bNoRoom = false;
    const uint32_t frameAt = m_info.iDataPos[VIDEO_DATA];
    // Four is the largest case: an I-frame entry, a smart entry, the smart payload and the video
    // data. Adding another kind of piece means enlarging this array.
    WRITE_PIECE pieces[4];
    int n = 0;
    if (entry) {
        entry->Iframe_offset = frameAt;
        pieces[n++] = WRITE_PIECE{IFRAME_INFO, entry, uint32_t(sizeof(*entry))};
    }
    // The smart payload lies directly below the previous one in the source region, in natural
    // byte order, and its entry names its lowest byte.
    INTELL_MSG_BODY smart;
    std::memset(&smart, 0, sizeof(smart));
    // When the table has no room for one more entry the smart part is left out, and the frame is
    // still written as video.
    bool withSmart = smartType != 0 && len > 0 &&
                     m_info.iDataPos[INTELL_INFO] + sizeof(INTELL_MSG_BODY) <= REC_INTELL_TABLE_END;
    if (withSmart && !m_pWriteWrap->CouldEverHold(SOURCE_DATA, len)) {
        LOG_ERROR("<%s [%d] %s>,StoreSmartPayload Fail, %s obj=%p cameraid=%s len=%u, larger than the writer's source "
                  "buffers, the payload is not kept",
                  KindName(), (void*)this, m_info.cameraid, len);
        withSmart = false;
    }
    if (withSmart) {
        smart.time = t;
        // With the source position at 1000000 and a payload of 300 bytes the offset is 999700. The
        // payload fills 999700 to 999999, and the position drops to 999700 once the batch is
        // accepted.
        smart.offset = m_info.iDataPos[SOURCE_DATA] - len;
        smart.length = len;
        smart.type = smartType;
        pieces[n++] = WRITE_PIECE{INTELL_INFO, &smart, uint32_t(sizeof(smart))};
        pieces[n++] = WRITE_PIECE{SOURCE_DATA, data, len};
    }
    pieces[n++] = WRITE_PIECE{VIDEO_DATA, data, len};
    if (!m_pWriteWrap->WriteBatch(m_info.writeWrapHandle, pieces, n, nullptr, m_uPoolWaitMs)) {
        m_bNoRoom = true;
        return false;
    }
    m_uFrameOffset = frameAt;
    {
        ZUL_Guard s(&m_oSegLock);
        SEGMENT_IDX_RECORD& seg = CurSeg();
        // An empty frame moves no position and still updates the end times. Otherwise the end
        // names the last byte and not the one after it: 300 bytes at 5000 give a position of 5300
        // and an end of 5299.
        if (len > 0) {
            m_info.iDataPos[VIDEO_DATA] += len;
            seg.dataEndPos = m_info.iDataPos[VIDEO_DATA] - 1;
        }
        seg.segEndTime = t;
        m_info.idx.fileRec.fileEndTime = uint32_t(t);
        if (entry) {
            m_info.iDataPos[IFRAME_INFO] += sizeof(*entry);
            seg.iframeEndPos = m_info.iDataPos[IFRAME_INFO] - 1;
            seg.reserved1 = 0;
            seg.lastIFrameTime = uint32_t(entry->Iframe_abstime);
            // The last I-frame time follows each entry, while the first is set once per segment,
            // after the flag was armed by the opening of the segment or file.
            if (m_bArmFirstIFrame) {
                seg.firstIFrameTime = entry->Iframe_abstime;
                m_bArmFirstIFrame = false;
            }
        }
        if (withSmart) {
            m_info.iDataPos[SOURCE_DATA] -= len;
            m_info.iDataPos[INTELL_INFO] += sizeof(smart);
            m_info.idx.fileRec.intellCount++;
        }
        if (m_info.idx.fileRec.fileStatus == FILE_STATUS_UNUSED) m_info.idx.fileRec.fileStatus = FILE_STATUS_NORMAL;
        // A segment is counted when its first frame is accepted, so current segment 2 raises the
        // count to 3. PrepareFinalRecord and ContinueInSameFile rely on this to tell an empty
        // segment from a used one.
        if (m_info.idx.fileRec.segRecNums < m_info.curRecSegmentPos + 1)
            m_info.idx.fileRec.segRecNums = uint16_t(m_info.curRecSegmentPos + 1);
    }
    // Follows the accepted batch, so the writer's copy of the index does not describe a frame that
    // was refused.
    SyncIndex();
    return true;
}

// The offset stays 0 here; HandFrame fills it in when it knows where the frame will lie.
IFRAME_MSG_BODY CWriteSessionBase::MakeIFrameEntry(uint32_t length, int64_t t, uint32_t picLen, uint32_t picSerial,
                                                   uint8_t kind) {
    IFRAME_MSG_BODY e;
    std::memset(&e, 0, sizeof(e));
    e.Iframe_abstime = t;
    e.Iframe_length = length;
    e.picLength = picLen;
    e.picSerial = picSerial;
    e.kind = kind;
    return e;
}

// Keeps a private copy of an I-frame for WriteForceIFrameData. The buffer grows when a larger
// frame arrives and never shrinks, so most frames need no allocation.
void CWriteSessionBase::CacheIFrame(const uint8_t* data, uint32_t len) {
    if (len > m_uIFrameCacheCap) {
        uint8_t* p = new (std::nothrow) uint8_t[len];
        if (!p) {
            LOG_ERROR("<%s [%d] %s>,CacheIFrame Fail, %s obj=%p cameraid=%s len=%u no memory", KindName(), (void*)this,
                      m_info.cameraid, len);
            // The old buffer stays allocated, but with length 0 it counts as no cached frame, so
            // an outdated I-frame is not written in place of the new one.
            m_uIFrameCacheLen = 0;
            return;
        }
        delete[] m_pIFrameCache;
        m_pIFrameCache = p;
        m_uIFrameCacheCap = len;
    }
    if (len) std::memcpy(m_pIFrameCache, data, len);
    m_uIFrameCacheLen = len;
}

// Writes the cached I-frame again at time t, marked as a copy in its table entry. Returns 1 when
// nothing is forced or the copy was written, 0 when no frame is cached or the writer has no room,
// and -26 for other write failures.
int CWriteSessionBase::WriteForceIFrameData(uint16_t uRecType, int64_t t) {
    if (!m_bForce) return 1;
    if (!m_pIFrameCache || m_uIFrameCacheLen == 0) {
        LOG_ERROR("<%s [%d] %s>,WriteForceData Fail, %s obj=%p camearid=%s force data not exist!", KindName(),
                  (void*)this, m_info.cameraid);
        return 0;
    }
    m_iCurDataType = DRAVO_IFRAME_DATA;
    PrepareCachedCopy(m_pIFrameCache, m_uIFrameCacheLen);
    if (!CheckWriteBuffer(DRAVO_IFRAME_DATA, m_uIFrameCacheLen, 0)) return 0;
    IFRAME_MSG_BODY e = MakeIFrameEntry(m_uIFrameCacheLen, t, 0, 0, IFRAME_KIND_COPY);
    if (WriteVideoData(m_pIFrameCache, m_uIFrameCacheLen, uRecType, t, 0, &e) != 1) return m_bNoRoom ? 0 : -26;
    return 1;
}

// Tests the cached copy and the coming frame as one amount, since checking them singly could let
// the copy in and then refuse the frame. A cache of 300000 bytes and a frame of 200000 are tested
// as 500000. The sum is formed in 64 bits because two 32-bit lengths could wrap round to a small
// number.
bool CWriteSessionBase::CanTakeForcedPair(uint32_t length) {
    if (!m_bForce || !m_pIFrameCache || m_uIFrameCacheLen == 0) return true;
    const uint64_t both = uint64_t(m_uIFrameCacheLen) + length;
    return both <= 0xFFFFFFFFull && CheckWriteBuffer(DRAVO_IFRAME_DATA, uint32_t(both), 0) == 1;
}

int CWriteSessionBase::MoveToNewFile(bool* noFile) {
    *noFile = false;
    // Starts the session in another file with the header already stored in m_info, so a changed
    // header must be stored first. It does not give back an earlier claim, which is up to the
    // caller. noFile separates a failed claim from a failed buffer preparation.
    if (!GetRecFile()) {
        *noFile = true;
        return -28;
    }
    const int r = CompareSectorSize();
    if (r != 1) {
        ReleaseRecFile();
        return r;
    }
    PrepareTailsForNewFile();
    m_bArmSegTimes = true;
    m_bArmFirstIFrame = true;
    m_bArmFileStart = true;
    return 1;
}

// With current segment 2 and 3 counted segments, segment 2 holds frames and segment 3 is opened.
// If 3 was opened before but stayed empty, the count is still 3 and segment 3 is used again. Open
// has compared the position with ReopenSegmentLimit beforehand, which bounds the step.
void CWriteSessionBase::ContinueInSameFile(int64_t now) {
    m_bContinuedFile = true;
    {
        ZUL_Guard s(&m_oSegLock);
        // The segment an earlier open left without a frame lies beyond the file's counted ones
        // and holds nothing: it is opened again, so that no empty segment is ever counted in
        // (or locked with) the file.
        if (m_info.curRecSegmentPos < m_info.idx.fileRec.segRecNums) m_info.curRecSegmentPos++;
        OpenSegmentRecord(m_info.curRecSegmentPos, now);
    }
    m_bArmSegTimes = true;
    m_bArmFirstIFrame = true;
}

// Returns 1 when the writer can supply the buffers, otherwise 0. This is a test in advance, and
// WriteBatch can still refuse the frame, so its result has to be checked as well.
int CWriteSessionBase::CheckWriteBuffer(int iDataType, uint32_t length, uint32_t uIntellType) {
    if (iDataType == DRAVO_FILE_HEADER_DATA) return 1;
    // Other frames go straight to the hand-over, which takes exactly the buffers they need or
    // refuses them whole; the check is kept for I-frames, which may open a segment or a file
    // first, so that a frame bound to be refused switches nothing.
    if (iDataType == DRAVO_OTHER_FRAME_DATA) return 1;
    if (!m_pWriteWrap) return 0;
    bool video = true, source = true, intell = true, iframe = true;
    // A frame of 1200000 bytes with video buffers of 524288 needs 3 of them. An empty frame needs
    // none, so the writer is not asked.
    video = length == 0 || m_pWriteWrap->CanSupply(VIDEO_DATA, ceil_div(length, m_pWriteWrap->GetBufferSize(VIDEO_DATA)));
    if (iDataType == DRAVO_OTHER_FRAME_DATA && uIntellType != 0) {
        intell = m_pWriteWrap->CanSupply(
            INTELL_INFO, ceil_div(uint32_t(sizeof(INTELL_MSG_BODY)), m_pWriteWrap->GetBufferSize(INTELL_INFO)));
        source = m_pWriteWrap->CanSupply(SOURCE_DATA, ceil_div(length, m_pWriteWrap->GetBufferSize(SOURCE_DATA)));
    } else if (iDataType != DRAVO_OTHER_FRAME_DATA) {
        iframe = m_pWriteWrap->CanSupply(
            IFRAME_INFO, ceil_div(uint32_t(sizeof(IFRAME_MSG_BODY)), m_pWriteWrap->GetBufferSize(IFRAME_INFO)));
    }
    if (video && source && intell && iframe) return 1;
    LOG_ERROR(
        "<%s [%d] %s>,CheckWriteBuffer Fail, cameraid=%s, iDataType=%u, tempBufLen=%d, isVideoBufferEnough=%d, "
        "isSourceBufferEnouth=%d, isIntellBufferEnouth=%d, isIFrameBufferEnouth=%d",
        m_info.cameraid, unsigned(iDataType), int(length), int(video), int(source), int(intell), int(iframe));
    return 0;
}

// ---- close, flush, info ---------------------------------------------------------------------

int CWriteSessionBase::Close(uint32_t* leftSpace, uint32_t* segmentCount) {
    // Closes the file but keeps its name, record, positions and tails, from which the next Open
    // can continue. Both output pointers may be null. Returns 1 on success, -1 when not
    // initialised and DRAVO_E_RECID_NOT_OPEN when not open.
    CMutexLock g(m_oSessionLock);
    if (!m_bInited) {
        LOG_ERROR("<%s [%d] %s>,Close Fail, %s obj=%p not init", KindName(), (void*)this);
        return -1;
    }
    if (!m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,Close Fail, %s obj=%p cameraid=%s not open", KindName(), (void*)this, m_info.cameraid);
        return DRAVO_E_RECID_NOT_OPEN;
    }
    if (!m_info.writeWrapHandle) {
        // An earlier failure left no file open (its last file was closed then): there is nothing
        // to hand back, and a session that could never close would shut its camera out.
        LOG_ERROR("<%s [%d] %s>,Close, %s obj=%p cameraid=%s has no writer handle, closed without a file", KindName(),
                  (void*)this, m_info.cameraid);
        if (leftSpace) *leftSpace = 0;
        if (segmentCount) *segmentCount = uint32_t(m_info.curRecSegmentPos) + 1;
        m_bOpened = false;
        // There is no file to continue, so the next Open must claim one.
        m_bTakeNewFile = true;
        OnClosed();
        return 1;
    }
    const uint32_t bytes =
        uint32_t(m_info.curSectorsSize) > REC_STREAM_HEADER_MAX ? uint32_t(m_info.curSectorsSize) : REC_STREAM_HEADER_MAX;
    for (int r = 0; r < WRITE_REGION_NUM; ++r) {
        if (m_info.tailBuf[r]) std::memset(m_info.tailBuf[r], 0, bytes);
        m_info.tailLen[r] = 0;
    }
    // The record is completed while the handle still exists, since CloseInWriter clears it.
    PrepareFinalRecord();
    IDX_WRITE_SIGNAL settled = CIdxWriteSignal::Create();
    // Kept in the session so that WaitCloseSettled can find out later whether the index entry of
    // this close was written.
    m_closeSettled = settled;
    CloseInWriter(true, settled);
    // The free space is the gap between video growing up and source data growing down: with video
    // at 3000000 and source at 250000000 it is 247000000. The comparison gives 0 when they have
    // met, where an unsigned subtraction could wrap to a huge value.
    const uint32_t left = m_info.iDataPos[SOURCE_DATA] > m_info.iDataPos[VIDEO_DATA]
                              ? m_info.iDataPos[SOURCE_DATA] - m_info.iDataPos[VIDEO_DATA]
                              : 0;
    if (leftSpace) *leftSpace = left;
    if (segmentCount) *segmentCount = uint32_t(m_info.curRecSegmentPos) + 1;
    m_bOpened = false;
    DropPreOpened();
    OnClosed();
    LOG_TRACE("<%s [%d] %s>,Close success, %s obj=%p cameraid=%s", KindName(), (void*)this, m_info.cameraid);
    return 1;
}

// Returns 1 when the flush was started and 0 otherwise. The signal concerns the current file;
// earlier receives the signals of files left before it, which a caller has to wait for too if it
// wants all recorded data settled.
int CWriteSessionBase::FlushBufferData(const IDX_WRITE_SIGNAL& signal, std::vector<IDX_WRITE_SIGNAL>* earlier) {
    CMutexLock g(m_oSessionLock);
    if (!m_bInited || !m_bOpened || m_info.curUseFile.empty() || !m_info.writeWrapHandle) return 0;
    if (earlier) {
        try {
            *earlier = m_leftFiles;
        } catch (...) {
            return 0;
        }
    }
    // The whole index is sent first, so that the flush works with the current record and not an
    // older copy.
    SyncIndex(true);
    return m_pWriteWrap->FlushDataBuffer(m_info.writeWrapHandle, 1, signal) ? 1 : 0;
}

// Gives up the current file for good, so the tails are not asked back. The close is tracked by a
// signal in m_leftFiles, which FlushBufferData and LeftFileSignals hand on.
void CWriteSessionBase::LeaveFile() {
    PrepareFinalRecord();
    // Signals already posted are dropped; the rest wait for a flush.
    for (size_t i = 0; i < m_leftFiles.size();) {
        if (m_leftFiles[i]->TimedWait(0, nullptr)) {
            // The index stays where it is after an erase, because the next signal has moved into
            // that place.
            m_leftFiles.erase(m_leftFiles.begin() + long(i));
        } else {
            ++i;
        }
    }
    IDX_WRITE_SIGNAL sig = CIdxWriteSignal::Create();
    if (sig) {
        try {
            m_leftFiles.push_back(sig);
        } catch (...) {
            // A signal that could not be listed is dropped, and the file is closed without one.
            sig.reset();
        }
    }
    CloseInWriter(false, sig);
}

// The path output receives the package name in curUseFile and not openPath. Close leaves this
// state in place, so the call also answers for a kept file after a close. Outputs that are null
// are skipped.
int CWriteSessionBase::GetWriteSessionInfo(std::string* path, IDX_RECORD* record, uint32_t* fileNo) {
    CMutexLock g(m_oSessionLock);
    if (!m_bInited || m_info.curUseFile.empty()) return 0;
    if (path) *path = m_info.curUseFile;
    if (record) std::memcpy(record, &m_info.idx, sizeof(*record));
    if (fileNo) *fileNo = m_info.idx.fileRec.fileNo;
    return 1;
}

// Takes no lock itself. Writes still pending on the old file are cancelled before the change, and
// the result is that of SwithRecFile.
int CWriteSessionBase::ReOpenNewFile() {
    if (!m_bInited || !m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,ReOpenNewFile Fail, %s obj=%p cameraid=%s inited=%d opened=%d", KindName(), (void*)this,
                  m_info.cameraid, int(m_bInited), int(m_bOpened));
        return 0;
    }
    if (m_info.writeWrapHandle) m_pWriteWrap->CancelWriteIO(m_info.writeWrapHandle);
    return SwithRecFile(ReopenTime());
}

// Applies a change to the file this session has open. Returns null when the session cannot take
// it: not open, another file than the named one, or no memory for the entry. Without a package the
// change is aimed at the session's own file and gets its camera id and start time from the record.
RECORD_CHANGE_REF CWriteSessionBase::SendChangeToOwnFile(RECORD_CHANGE c, const std::string* package,
                                                          uint32_t fileNo, std::string* path, bool* queueWrite,
                                                          std::string* packageOut, uint32_t* fileNoOut) {
    if (queueWrite) *queueWrite = false;
    CMutexLock g(m_oSessionLock);
    if (!m_bInited || !m_bOpened || !m_info.writeWrapHandle || !m_pRuntimeHelper) return nullptr;
    const FILE_IDX_RECORD& f = m_info.idx.fileRec;
    if (package && (m_info.curUseFile != *package || f.fileNo != fileNo)) return nullptr;
    if (!package) {
        std::memcpy(c.cameraId, f.cameraId, sizeof(c.cameraId));
        c.fileStartTime = f.fileStartTime;
    }
    // The session's view: the segment being written counts, a deletion leaves it alone (and
    // the kind's last finished ones).
    const uint32_t cur = m_info.curRecSegmentPos;
    // With segment 5 being written and one finished segment to keep, writingSeg is 5, segCount is
    // 6 and keepFrom is 4. When there are no more finished segments than are to be kept, keepFrom
    // is 0, which also avoids an unsigned wrap.
    c.writingSeg = int(cur);
    c.segCount = cur + 1;
    c.keepFrom = cur > KeptFinishedSegments() ? cur - KeptFinishedSegments() : 0;
    RECORD_CHANGE_REF e = RECORD_CHANGE_ENTRY::Make(c);
    if (!e) return nullptr;
    const std::string pkg = m_info.curUseFile;
    const uint32_t no = f.fileNo;
    bool registered = false;
    {
        // Decided against the session's record with the changes sent before applied to it, and
        // registered in the same step.
        ZUL_Guard sg(&m_oSegLock);
        registered = m_pRuntimeHelper->DecideRecordChange(pkg, no, &m_info.idx, e);
    }
    if (path) *path = m_info.openPath;
    if (packageOut) *packageOut = pkg;
    if (fileNoOut) *fileNoOut = no;
    // The signal is posted here because no write will follow to do it, and a caller waiting on the
    // entry would otherwise wait in vain.
    if (e->assigned == 0 || !e->applies) {
        // Nothing of the file changes: nothing to register or write.
        e->written->Post(true);
        return e;
    }
    // The decision works on the session's own record, so the writer's copy must be brought up to
    // date before the change is applied there.
    SyncIndex(true);
    const int r = m_pWriteWrap->ApplyRecordChange(m_info.writeWrapHandle, pkg, no, e.get(), nullptr);
    if (r != CWriteWrap::RECORD_CHANGE_TAKEN) {
        // The writer did not take the change, so the caller is told to queue the write itself,
        // provided the change was registered.
        if (queueWrite) *queueWrite = registered;
    } else {
        // What is staged goes out now, and the record that carries the change is noted as soon
        // as it is on the disk (the segment being written included).
        m_pWriteWrap->FlushDataBuffer(m_info.writeWrapHandle, 1);
    }
    if (!registered) {
        LOG_ERROR("<%s [%d] %s>,SendChangeToOwnFile Fail, %s obj=%p cameraid=%s file=%s, the index could not take it",
                  KindName(), (void*)this, m_info.cameraid, m_info.openPath.c_str());
        e->written->Post(false);
    }
    LOG_TRACE("<%s [%d] %s>,SendChangeToOwnFile %s obj=%p cameraid=%s kind=%d beginTime=%lld endTime=%lld changed=%d",
              KindName(), (void*)this, m_info.cameraid, int(c.kind), (long long)c.begin, (long long)c.end,
              int(e->assigned));
    return e;
}

// Returns 1 if the change was assigned to anything in the open file and 0 if not, or if the
// session could not take it. The entry is shared with other users, so its fields are read under
// its own lock.
int CWriteSessionBase::ExcludeFinishedSegments(int64_t beginTime, int64_t endTime, std::string* path) {
    RECORD_CHANGE c;
    c.kind = RECORD_CHANGE_EXCLUDE;
    c.begin = beginTime;
    c.end = endTime;
    const RECORD_CHANGE_REF e = SendChangeToOwnFile(c, nullptr, 0, path, nullptr);
    if (!e) return 0;
    std::lock_guard<std::mutex> d(e->lock);
    return e->assigned ? 1 : 0;
}

// The flag is set when Open continues a kept file and cleared by GetRecFile, so it is false again
// after a change to a new file.
bool CWriteSessionBase::ContinuedInSameFile() {
    CMutexLock g(m_oSessionLock);
    return m_bOpened && m_bContinuedFile;
}

// Concerns a continued file only: changes may have been listed for it while it was closed and no
// session could apply them. Returns how many were taken over.
int CWriteSessionBase::TakeOverSentChanges() {
    CMutexLock g(m_oSessionLock);
    if (!m_bOpened || !m_bContinuedFile) return 0;
    return DecideListedChanges();
}

// Checks package and file number under the lock, so a request for a file the session has already
// left returns 0 and changes nothing.
int CWriteSessionBase::DecideSentChanges(const std::string& package, uint32_t fileNo) {
    CMutexLock g(m_oSessionLock);
    if (!m_bOpened || m_info.curUseFile != package || m_info.idx.fileRec.fileNo != fileNo) return 0;
    return DecideListedChanges();
}

// The caller holds the session lock. The listed changes are decided against the session's record
// under m_oSegLock, then the record is copied to the writer and each change is applied there, in
// the same order of steps as in SendChangeToOwnFile.
int CWriteSessionBase::DecideListedChanges() {
    if (!m_info.writeWrapHandle || !m_pRuntimeHelper) return 0;
    RECORD_CHANGE view;
    const uint32_t cur = m_info.curRecSegmentPos;
    view.writingSeg = int(cur);
    view.segCount = cur + 1;
    view.keepFrom = cur > KeptFinishedSegments() ? cur - KeptFinishedSegments() : 0;
    const std::string pkg = m_info.curUseFile;
    const uint32_t no = m_info.idx.fileRec.fileNo;
    std::vector<RECORD_CHANGE_REF> taken;
    {
        ZUL_Guard sg(&m_oSegLock);
        m_pRuntimeHelper->TakeOverRecordChanges(pkg, no, &m_info.idx, view, &taken);
    }
    if (taken.empty()) return 0;
    SyncIndex(true);
    for (const RECORD_CHANGE_REF& e : taken) m_pWriteWrap->ApplyRecordChange(m_info.writeWrapHandle, pkg, no, e.get(), nullptr);
    // The record that carries them is noted as soon as what is staged is on the disk.
    m_pWriteWrap->FlushDataBuffer(m_info.writeWrapHandle, 1);
    LOG_NOTICE("<%s [%d] %s>,DecideListedChanges %s obj=%p cameraid=%s file=%s, %d changes sent while it was not "
               "reachable",
               KindName(), (void*)this, m_info.cameraid, m_info.openPath.c_str(), int(taken.size()));
    return int(taken.size());
}

// Brings statuses that changed in the stored index while the file was closed into the record of
// the continued session, which still has the old ones. Returns 1 when the stored entry was read
// and matched, even if nothing differed, and 0 otherwise. The index is read before m_oSegLock is
// taken, so the lock is not held during that read.
int CWriteSessionBase::AdoptStoredStatuses() {
    CMutexLock g(m_oSessionLock);
    if (!m_bOpened || !m_bContinuedFile || !m_pRuntimeHelper) return 0;
    // The segments before the one just opened are the ones the index holds.
    const uint32_t n = m_info.curRecSegmentPos;
    FILE_IDX_RECORD stored;
    if (!m_pRuntimeHelper->GetOneRecFileIdx(m_info.curUseFile, m_info.idx.fileRec.fileNo, &stored, nullptr)) return 0;
    // With current segment 3, entries 0 to 2 are read. With none to read, one element is still
    // allocated, so a null pointer always means that memory ran out.
    std::unique_ptr<SEGMENT_IDX_RECORD[]> disk(new (std::nothrow) SEGMENT_IDX_RECORD[n ? n : 1]);
    if (!disk || (n && !m_pRuntimeHelper->ReadOneRecFileSegIdx(m_info.curUseFile, m_info.idx.fileRec.fileNo, n, disk.get()))) {
        LOG_ERROR("<%s [%d] %s>,AdoptStoredStatuses Fail, %s obj=%p cameraid=%s could not read the index of %s",
                  KindName(), (void*)this, m_info.cameraid, m_info.openPath.c_str());
        return 0;
    }
    int taken = 0;
    {
        ZUL_Guard sg(&m_oSegLock);
        FILE_IDX_RECORD& f = m_info.idx.fileRec;
        // Camera id and start time together show that the stored entry still describes this
        // recording. If either differs, nothing is taken from it.
        if (std::strncmp(stored.cameraId, f.cameraId, sizeof(f.cameraId)) != 0 || stored.fileStartTime != f.fileStartTime)
            return 0;
        for (uint32_t i = 0; i < n; ++i) {
            SEGMENT_IDX_RECORD& seg = m_info.idx.segRec[i];
            // Entries are paired by index and must also share the start time. Only the status is
            // taken over; positions and times stay as the session has them.
            if (disk[i].segStartTime == seg.segStartTime && disk[i].segStatus != seg.segStatus) {
                seg.segStatus = disk[i].segStatus;
                ++taken;
            }
        }
        // Counts as one change at most, whichever of the two fields differ, and is enough to cause
        // the sync below.
        if (f.fileStatus != stored.fileStatus || f.lockedSegNums != stored.lockedSegNums) ++taken;
        // The segment just opened counts as normal, and a file the change left unused is
        // recorded into again.
        f.fileStatus = stored.fileStatus == FILE_STATUS_UNUSED ? uint8_t(FILE_STATUS_NORMAL) : stored.fileStatus;
        f.lockedSegNums = stored.lockedSegNums;
    }
    // The writer's copy of the record, which its index notes write, takes them too: a note
    // after the next segment switch would otherwise bring the old statuses back.
    if (taken) SyncIndex(true);
    if (taken)
        LOG_NOTICE("<%s [%d] %s>,AdoptStoredStatuses %s obj=%p cameraid=%s file=%s, %d statuses changed while closed "
                   "stay changed",
                   KindName(), (void*)this, m_info.cameraid, m_info.openPath.c_str(), taken);
    return 1;
}

// The start time stands for the file and the index for the segment, so a segment with the same
// index in another file does not match unless the start times are equal.
int CWriteSessionBase::IsWritingSegment(uint32_t fileStartTime, int segIndex) {
    CMutexLock g(m_oSessionLock);
    return m_bOpened && m_info.idx.fileRec.fileStartTime == fileStartTime && int(m_info.curRecSegmentPos) == segIndex;
}

// Gives the position the next data of the region starts from, or 0 for a region out of range. For
// SOURCE_DATA it falls as payloads are added.
uint32_t CWriteSessionBase::DataPos(int region) {
    CMutexLock g(m_oSessionLock);
    return region >= 0 && region < WRITE_REGION_NUM ? m_info.iDataPos[region] : 0;
}

uint16_t CWriteSessionBase::CurSegmentPos() {
    CMutexLock g(m_oSessionLock);
    return m_info.curRecSegmentPos;
}

// Returned as a copy made under the lock, so the caller's string stays valid when the session
// changes files.
std::string CWriteSessionBase::OpenPath() {
    CMutexLock g(m_oSessionLock);
    return m_info.openPath;
}
