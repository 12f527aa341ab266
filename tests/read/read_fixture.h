// Fixtures of the playback tests: a scratch record disk whose catalogue is loaded, and a small
// writer that lays out one record file the way recording does (stream header, video data,
// I-frame entries, smart entries and payloads) and hands its index record to the catalogue.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/catalogue_fixture.h"
#include "catalogue/storage_layout.h"
#include "read/ReadManagement.h"
#include "catalogue/record_file_layout.h"
#include "support/test_drive.h"

namespace readfix {

constexpr int64_t T0 = 1700000000;  // a fixed recording time

// A frame of recognisable bytes: a 4-byte tag then a pattern derived from it.
std::string frame_bytes(uint32_t tag, uint32_t len);

// One record file being laid out. Positions and index fields follow recording: a segment
// starts at the frontiers, each video write moves dataEndPos to the byte before the video
// frontier, each I-frame entry moves iframeEndPos, smart payloads go downwards below the
// smart-data table.
class RecFileWriter {
public:
    RecFileWriter(std::string package, uint32_t fileNo, std::string cameraId, std::string header);

    // Opens the next segment at time t with a 16-bit record type.
    void BeginSegment(uint16_t recType, int64_t t);
    // Appends a frame written at time t; kind >= 0 adds an I-frame entry of that kind.
    // Returns the frame's offset in the file.
    uint32_t AddFrame(const std::string& bytes, int64_t t, int kind = -1);
    // Keeps a smart payload with its entry; like the frame write that carries it, it moves the
    // segment's and the file's end time to t.
    void AddSmart(const std::string& payload, int64_t t, uint16_t type = 0x40);
    // Ends the current segment at time t (a later write moves it on again).
    void EndSegment(int64_t t);

    IDX_RECORD& Record() { return *m_rec; }
    SEGMENT_IDX_RECORD& Segment(uint32_t i) { return m_rec->segRec[i]; }
    const std::string& Path() const { return m_path; }
    const std::string& Package() const { return m_package; }
    uint32_t FileNo() const { return m_fileNo; }
    // The video bytes of segment i as recorded (from its data start to its data end).
    std::string SegmentData(uint32_t i) const;
    const std::vector<IFRAME_MSG_BODY>& IFrames() const { return m_iframes; }

    // Writes the regions into the record file and the index record into both index files and
    // the loaded catalogue.
    ::testing::AssertionResult Commit(CDravoRuntimeHelper& rt);

private:
    std::string m_package, m_path, m_cameraId, m_header;
    uint32_t m_fileNo;
    std::unique_ptr<IDX_RECORD> m_rec;
    int m_cur = -1;
    std::string m_video;  // bytes from offset headerLen
    std::vector<IFRAME_MSG_BODY> m_iframes;
    std::vector<INTELL_MSG_BODY> m_smart;
    std::string m_source;  // payload bytes, lowest first, ending at REC_SOURCE_REGION_TOP
    bool m_started = false;

    uint32_t VideoFrontier() const { return uint32_t(m_header.size() + m_video.size()); }
    uint32_t IFrameFrontier() const { return REC_IFRAME_TABLE_START + uint32_t(m_iframes.size() * 32); }
    uint32_t SourceFrontier() const { return REC_SOURCE_REGION_TOP - uint32_t(m_source.size()); }
};

// A scratch drive laid out by hand with the catalogue loaded over it and read management
// started on the catalogue.
class ReadDisk {
public:
    // One package per entry of fileCounts, record files created (sparse).
    explicit ReadDisk(std::vector<uint32_t> fileCounts = {4, 4}, uint32_t maxPlaybackTasks = 16);
    ~ReadDisk();
    ::testing::AssertionResult Ready() const;

    std::string Package(uint32_t i) const { return package_dir(drive.disk(), i); }
    // A writer over file fileNo of package pkg.
    RecFileWriter Writer(uint32_t pkg, uint32_t fileNo, const std::string& cameraId,
                         const std::string& header = std::string(40, 'H'));

    TestDrive drive;
    std::unique_ptr<catfix::Params> params;
    CDravoRuntimeHelper rt;
    CReadManagement rm;
    bool ok = false;
};

// Segments of a list in list order.
std::vector<DRAVO_REC_SEGMENT*> segments_of(DRAVO_REC_SEGMENT* head);

// Reads a segment's data to its end with reads of bufLen bytes; false on a read error.
bool read_segment(CReadManagement& rm, DRAVO_HANDLE h, uint64_t segId, uint32_t bufLen, std::string* out);

}  // namespace readfix
