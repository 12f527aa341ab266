// Video read session: the playback of one camera over one time range. It finds the recorded
// segments that overlap the range, returns their bytes, seeks by time and walks the I-frames
// forwards and backwards. It reads index copies through the catalogue and the record files
// themselves, and never writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dravo/dravo.h"
#include "platform/zul.h"
#include "read/read_util.h"
#include "catalogue/record_file_layout.h"

class CDravoRuntimeHelper;

// Positions of a segment as the index gives them, checked before they are used: the data lies
// in the video region in order, and the I-frame slice lies in the I-frame table on whole
// entries (an empty slice has its end equal to its start).
inline bool read_segment_data_ok(const SEGMENT_DETAIL& d) {
    return d.dataStartPos <= d.dataEndPos && d.dataEndPos < REC_SOURCE_REGION_TOP;
}
inline bool read_segment_iframes_ok(const SEGMENT_DETAIL& d) {
    return d.iframeStartPos >= REC_IFRAME_TABLE_START && d.iframeEndPos < REC_IFRAME_TABLE_END &&
           d.iframeStartPos <= d.iframeEndPos && (d.iframeStartPos - REC_IFRAME_TABLE_START) % sizeof(IFRAME_MSG_BODY) == 0;
}
inline uint32_t read_segment_iframe_count(const SEGMENT_DETAIL& d) {
    return (d.iframeEndPos - d.iframeStartPos + 1) / uint32_t(sizeof(IFRAME_MSG_BODY));
}
// An I-frame entry whose first eight bytes are zero is empty.
inline bool read_iframe_entry_empty(const IFRAME_MSG_BODY& e) { return e.Iframe_abstime == 0; }

// Results of ReadIFrameData and ReadNextIFrameData besides the frame length (> 0) and 0 (the
// I-frame file or the segment's I-frame list failed to load).
enum {
    READ_IFRAME_NOT_OPEN = -30,
    READ_IFRAME_NO_SEGMENT = -31,
    READ_IFRAME_READ_FAILED = -33,
    READ_IFRAME_BUFFER_SMALL = -34,
    READ_IFRAME_NOT_FOUND = -35,
    READ_IFRAME_NOT_STARTED = -36,
    READ_IFRAME_NEIGHBOUR_FAILED = -37,
    READ_IFRAME_BAD_TYPE = -38,
    READ_IFRAME_NO_NEIGHBOUR = -42,
};

// Bytes of the stream header returned by a header read.
constexpr uint32_t READ_STREAM_HEADER_LEN = 40;
// The whole I-frame table of a record file.
constexpr uint32_t READ_IFRAME_TABLE_BYTES = REC_IFRAME_TABLE_END - REC_IFRAME_TABLE_START;

class CMediaReadSessionEx {
public:
    CMediaReadSessionEx();
    ~CMediaReadSessionEx();
    CMediaReadSessionEx(const CMediaReadSessionEx&) = delete;
    CMediaReadSessionEx& operator=(const CMediaReadSessionEx&) = delete;

    void SetRuntimeHelper(CDravoRuntimeHelper* pRuntimeHelper);

    int Open(const std::string& cameraId, int64_t beginTime, int64_t endTime, int dayQuote,
             const std::set<uint16_t>& recTypes);
    // Number of segments found; the list stays owned by the session until the next query,
    // Close or Release.
    int GetSegmentList(DRAVO_REC_SEGMENT** ppSegmentList, int64_t* pBeginTime, int64_t* pEndTime);
    ZUL_BOOL GetSegmentInfo(uint64_t segId, SEGMENT_DETAIL* pDetail);
    // -1 on error, 0 past the segment's data, else the bytes read.
    int ReadVideoData(uint64_t segId, uint32_t dataType, uint32_t offset, uint8_t* pBuf, uint32_t bufLen);
    ZUL_BOOL SeekVideoByTime(int64_t t, uint64_t* pSegId, uint32_t* pOffset);
    int ReadIFrameData(int readType, int64_t t, uint8_t* pBuf, uint32_t* pBufLen);
    int ReadNextIFrameData(uint8_t* pBuf, uint32_t* pBufLen);
    int Close();
    int Release();

    const std::string& CameraId() const { return m_sCameraId; }

private:
    // A file that passed the file stage of the query.
    struct READ_FILE_ENTRY {
        std::string packageDir;
        uint32_t fileNo;
        uint32_t fileStartTime;
        uint32_t fileEndTime;
        uint32_t segCount;
    };
    // One segment of the result: the record handed to the caller and the session's own copy of
    // what later reads rely on (the caller may write into the record it holds).
    struct READ_SEGMENT {
        DRAVO_REC_SEGMENT* rec;
        SEGMENT_DETAIL detail;
        std::string packageDir;
        std::string path;
        int64_t startTime;
        int64_t stopTime;
        bool continued;
        size_t listPos;  // position in m_vSegments
    };
    // One I-frame entry of the loaded list. Links are positions in m_vIFrameList, -1 for none.
    struct IFRAME_NODE {
        IFRAME_MSG_BODY entry;
        int32_t prev;
        int32_t next;
        int32_t prevReal;   // the nearest earlier entry that is a real I-frame (kind 0 or 2)
        int32_t nextReal;   // on a real I-frame: the next real I-frame
        int32_t nextKind1;  // on a real I-frame: the last kind-1 entry appended after it
    };

    int CloseLocked();
    void FreeResult();
    bool QueryPackage(const std::string& package, int64_t now);
    // False only when a result record could not be allocated.
    bool QueryFile(const READ_FILE_ENTRY& file, int64_t now, uint32_t parity, int64_t* fileBegin,
                   int64_t* fileEnd, int* kept);
    const READ_SEGMENT* FindSegment(uint64_t segId) const;

    bool OpenVideoFile(const READ_SEGMENT& seg);
    void CloseVideoFile();

    bool OpenIFrameFile(const READ_SEGMENT& seg);
    // The file's I-frame table, read through file once per file and query: the video reads'
    // skip map and the I-frame walk share it. Null when it cannot be read (logged).
    const uint8_t* FileIFrameTable(const READ_SEGMENT& seg, ReadFileHandle& file);
    bool LoadIFrameSegment(const READ_SEGMENT& seg, int readType);
    void AppendIFrameNode(const IFRAME_MSG_BODY& entry);
    void ClearIFrameList();
    void ResetIFrameState();
    int CopyFrame(int32_t node, uint8_t* pBuf, uint32_t* pBufLen);

    ZUL_Mutex m_oLock;  // every public operation holds it for its whole run
    CDravoRuntimeHelper* m_pRuntimeHelper = nullptr;
    uint32_t m_bOpened = 0;
    std::string m_sCameraId;
    std::set<uint16_t> m_setRecType;
    uint32_t m_bGetAllRecType = 0;
    int64_t m_tQueryBegin = 0;
    int64_t m_tQueryEnd = 0;
    int32_t m_iDayQuote = 0;

    // Result of the last query.
    std::vector<READ_FILE_ENTRY> m_lsFiles;
    std::vector<READ_SEGMENT> m_vSegments;
    std::map<uint64_t, size_t> m_SegIDtoDetail;  // segment id -> position in m_vSegments

    // Video reads.
    ReadFileHandle m_oVideoFile;
    ReadAheadFile m_oVideoAhead;  // the data reads of the same file (plain reads when it cannot open)
    std::map<uint32_t, uint32_t> m_mSkip;  // forced I-frame copies: position -> bytes
    uint64_t m_uCurSegment = 0;
    uint32_t m_uCurSkip = 0;
    uint32_t m_bHeaderJustRead = 0;

    // I-frame reads.
    ReadFileHandle m_oIFrameFile;
    std::unique_ptr<uint8_t[]> m_pIFrameTable;  // READ_IFRAME_TABLE_BYTES of m_sTablePath's table
    std::string m_sTablePath;                   // empty: none loaded
    uint64_t m_uIFrameSegment = 0;              // 0: no list loaded
    std::vector<IFRAME_NODE> m_vIFrameList;
    int32_t m_iHead = -1;
    int32_t m_iTail = -1;
    int32_t m_iCursor = -1;
    int32_t m_iDirection = -1;
    uint32_t m_uToggle = 1;
};
