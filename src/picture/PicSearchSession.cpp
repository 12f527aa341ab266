#include "picture/PicSearchSession.h"

#include <cstring>
#include <memory>
#include <new>

#include "catalogue/DravoRuntimeHelper.h"
#include "catalogue/pic_head_check.h"
#include "catalogue/pic_url.h"
#include "platform/zullog.h"
#include "read/read_util.h"
#include "catalogue/record_file_layout.h"

typedef unsigned long long ull;

namespace {
constexpr uint32_t IFRAME_TABLE_SPAN_MAX = 2097152;  // the whole I-frame table
constexpr uint32_t RECORD_FILE_END = 268435456;
constexpr size_t SEARCH_KEY_MAX = 64;

struct CopyDeleter {
    void operator()(FILEIDXTMPCOPY* c) const { free_file_idx_copy(c); }
};
}  // namespace

int CPicSearchSession::OpenSearchSession(const char* key, uint64_t beginTime, uint64_t endTime) {
    ZUL_Guard g(&m_oLock);
    const char* k = key ? key : "(null)";
    if (m_bOpened) {
        LOG_ERROR("<%s [%d] %s>,OpenSearchSession Fail, cameraId=%s, beginTime=%llu, endTime=%llu, has opened", k,
                  (ull)beginTime, (ull)endTime);
        return 0;
    }
    if (!key || strnlen(key, SEARCH_KEY_MAX + 1) > SEARCH_KEY_MAX) {
        LOG_ERROR("<%s [%d] %s>,OpenSearchSession Fail, cameraId=%s is NULL or is too long > 64, beginTime=%llu, "
                  "endTime=%llu",
                  k, (ull)beginTime, (ull)endTime);
        return -19;
    }
    if (beginTime >= endTime) {
        LOG_ERROR("<%s [%d] %s>,OpenSearchSession Fail, cameraId=%s, beginTime=%llu, >= endTime=%llu, param error, "
                  "beginTime should less than endTime",
                  k, (ull)beginTime, (ull)endTime);
        return 0;
    }
    m_sKey = key;
    m_uBeginTime = beginTime;
    m_uEndTime = endTime;
    m_bOpened = 1;
    return 1;
}

void CPicSearchSession::Close() {
    ZUL_Guard g(&m_oLock);
    m_bOpened = 0;
}

void CPicSearchSession::GetSearchFilesInAllPackage(std::vector<PIC_FILE_ENTRY>* out) {
    ZUL_Guard g(&m_oLock);
    CollectFiles(out);
}

void CPicSearchSession::CollectFiles(std::vector<PIC_FILE_ENTRY>* out) {
    if (!m_pRuntimeHelper) {
        LOG_ERROR("<%s [%d] %s>,GetSearchFilesInAllPackage Fail, m_pStoreRuntimeHelper is NULL");
        return;
    }
    const int64_t b = int64_t(m_uBeginTime), q = int64_t(m_uEndTime);
    for (const std::string& package : m_pRuntimeHelper->GetPackageList()) {
        if (m_pRuntimeHelper->checkDiskError(disk_of_package_path(package).c_str())) continue;
        std::unique_ptr<FILEIDXTMPCOPY, CopyDeleter> copy(m_pRuntimeHelper->GetPackageIdxInfoCopy(package));
        if (!copy) {
            LOG_ERROR("<%s [%d] %s>,GetSearchFilesInAllPackage, szPackage=%s, m_strCameraID=%s, pFileIdxInfo is NULL",
                      package.c_str(), m_sKey.c_str());
            continue;
        }
        uint32_t count = copy->header.avFiles;
        if (FILEIDX* idx = m_pRuntimeHelper->FindFileIdx(package)) count = std::min(count, idx->avFiles());
        for (uint32_t j = 0; j < count; ++j) {
            const FILE_IDX_RECORD& r = copy->records[j];
            if (r.fileStatus == FILE_STATUS_UNUSED || !read_record_camera_is(r, m_sKey)) continue;
            if (r.fileStartTime > r.fileEndTime) continue;
            const int64_t fs = r.fileStartTime, fe = r.fileEndTime;
            // Inside the range, covering its end or reaching its begin. File times are whole
            // seconds: a file whose last write is in the range's first second may hold pictures
            // of that second, which belong to the search.
            const bool overlaps = (fs >= b && fe <= q) || (fs < q && fe >= q) || (fs <= b && fe >= b);
            if (!overlaps) continue;
            if (!read_local_time_ok(fs) || !read_local_time_ok(fe)) {
                LOG_ERROR("<%s [%d] %s>,GetSearchFilesInAllPackage this=%p, localtime Error! pFileIdx chan=%s, "
                          "szPackage=%s, fileNo=%u, startTime=%u, endTime=%u.",
                          (void*)this, m_sKey.c_str(), package.c_str(), r.fileNo, r.fileStartTime, r.fileEndTime);
                continue;
            }
            out->push_back(PIC_FILE_ENTRY{package, r.fileNo, r.fileStartTime, r.fileEndTime, r.segRecNums});
        }
    }
}

int CPicSearchSession::GetPicUrlInFiles(const std::string& packageDir, uint32_t fileNo, uint32_t segCount,
                                        std::list<std::string>* out) {
    ZUL_Guard g(&m_oLock);
    return UrlsInFile(packageDir, fileNo, segCount, out);
}

int CPicSearchSession::UrlsInFile(const std::string& packageDir, uint32_t fileNo, uint32_t segCount,
                                  std::list<std::string>* out) {
    if (!m_pRuntimeHelper || !out) return 0;
    if (segCount > MAX_SEGMENTS_PER_FILE) segCount = MAX_SEGMENTS_PER_FILE;
    SEGMENT_IDX_RECORD segs[MAX_SEGMENTS_PER_FILE];
    if (!m_pRuntimeHelper->ReadOneRecFileSegIdx(packageDir, fileNo, segCount, segs)) {
        LOG_ERROR("<%s [%d] %s>,GetPicUrlInFiles Fail, this=%p cameraid=%s szPackage=%s, fileId=%u "
                  "ReadOneRecFileSegIdx return false!",
                  (void*)this, m_sKey.c_str(), packageDir.c_str(), fileNo);
        return 0;
    }
    char pathBuf[260];
    const int n = std::snprintf(pathBuf, sizeof(pathBuf), "%s/rxv%05d.mp4", packageDir.c_str(), int(fileNo));
    if (n < 0 || size_t(n) >= sizeof(pathBuf)) return 1;
    // The identifier of the package's disk, looked up by its root as a written picture's is.
    const std::string guid = m_pRuntimeHelper->GetVolumeGuidByDisk(disk_of_package_path(packageDir) + "/");
    const uint32_t packageNo =
        packageDir.size() < 10 ? 0 : uint32_t(std::strtoul(packageDir.substr(packageDir.size() - 3).c_str(), nullptr, 10));

    ReadFileHandle file;
    std::vector<IFRAME_MSG_BODY> entries;
    for (uint32_t i = 0; i < segCount; ++i) {
        const SEGMENT_IDX_RECORD& s = segs[i];
        if (!(s.dataEndPos > s.dataStartPos + 1 && s.iframeEndPos > s.iframeStartPos &&
              s.iframeEndPos < s.iframeStartPos + IFRAME_TABLE_SPAN_MAX && s.iframeEndPos < RECORD_FILE_END &&
              s.iframeStartPos > 0))
            continue;
        const uint32_t count = (s.iframeEndPos - s.iframeStartPos + 1) / sizeof(IFRAME_MSG_BODY);
        if (count == 0) continue;
        if (!file.IsOpen() && !file.Open(pathBuf)) {
            LOG_WARN("<%s [%d] %s>,GetPicUrlInFiles, cannot open %s, segments skipped", pathBuf);
            return 1;
        }
        try {
            entries.resize(count);
        } catch (const std::bad_alloc&) {
            continue;
        }
        if (!file.ReadAt(s.iframeStartPos, entries.data(), count * uint32_t(sizeof(IFRAME_MSG_BODY)))) continue;
        for (const IFRAME_MSG_BODY& e : entries) {
            if (e.Iframe_abstime == 0) continue;  // an empty entry
            if (e.Iframe_abstime < 0 || uint64_t(e.Iframe_abstime) < m_uBeginTime ||
                uint64_t(e.Iframe_abstime) >= m_uEndTime)
                continue;
            // The entry covers the head, the picture and the addition (its length word).
            if (uint64_t(e.picLength) + PIC_HEAD_LEN > e.Iframe_length) continue;
            const uint32_t picLen = e.Iframe_length - e.picLength - PIC_HEAD_LEN;
            out->push_back(format_pic_url(guid, packageNo, fileNo, e.picSerial, e.Iframe_offset, picLen, e.picLength));
        }
    }
    return 1;
}

int CPicSearchSession::SearchPicResultList(std::list<std::string>* out) {
    ZUL_Guard g(&m_oLock);
    if (!m_bOpened || !out) {
        LOG_ERROR("<%s [%d] %s>,GetSearchPicResultList Fail, cameraId=%s, beginTime=%llu, endTime=%llu, not opened",
                  m_sKey.c_str(), (ull)m_uBeginTime, (ull)m_uEndTime);
        return 0;
    }
    std::vector<PIC_FILE_ENTRY> files;
    CollectFiles(&files);
    for (const PIC_FILE_ENTRY& f : files) {
        std::list<std::string> urls;
        UrlsInFile(f.packageDir, f.fileNo, f.segCount, &urls);
        LOG_DEBUG("<%s [%d] %s>,obj=%llu, in package=%s, file=rxv%05u.mp4, find oneFileUrlList.size()=%llu",
                  (ull)read_handle_of(this), f.packageDir.c_str(), f.fileNo, (ull)urls.size());
        out->splice(out->end(), urls);
    }
    return 1;
}
