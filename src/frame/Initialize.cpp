// Initialize and Release of the manager, and the small catalogue queries of the manager.
#include <ctime>
#include <string>
#include <vector>

#include "frame/DravoManagerImpl.h"
#include "catalogue/storage_layout.h"
#include "diskprep/disk_registry.h"
#include "diskprep/disk_check.h"
#include "diskprep/index_repair.h"
#include "diskprep/scoped_file.h"
#include "platform/plat.h"
#include "frame/interface_objects.h"
#include "platform/zulcounter.h"
#include "platform/zullog.h"

#ifndef DRAVO_VERSION_TEXT
#define DRAVO_VERSION_TEXT "dev"
#endif
#ifndef DRAVO_BUILD_TIME_TEXT
#define DRAVO_BUILD_TIME_TEXT "unknown"
#endif

namespace {

void log_banner() {
    LOG_NOTICE("<%s [%d] %s>,================================================");
    LOG_NOTICE("<%s [%d] %s>,| version  : %s", DRAVO_VERSION_TEXT);
    LOG_NOTICE("<%s [%d] %s>,| buildtime: %s", DRAVO_BUILD_TIME_TEXT);
    LOG_NOTICE("<%s [%d] %s>,| brief: app for zizozazedavozo project");
    LOG_NOTICE("<%s [%d] %s>,================================================");
}
// A crash inside an index update leaves that copy torn and its partner whole: restores every
// such copy of the disk's packages from its partner (logged at level 4). True when one was
// restored, so that the disk is checked again.
bool restore_torn_index_copies(const std::string& disk) {
    std::vector<PLAT_DIRENT> entries;
    const std::string root = record_root_dir(disk);
    if (!plat_list_dir(root.c_str(), &entries)) return false;
    bool restored = false;
    for (const PLAT_DIRENT& e : entries) {
        if (!e.isDir || e.name.rfind(DRAVO_PACKAGE_PREFIX, 0) != 0) continue;
        const std::string package = root + "/" + e.name;
        uint32_t fileCount = 0;
        const int r = repair_index_copies(package, &fileCount);
        if (r == 1) {
            LOG_WARN("<%s [%d] %s>,Initialize restored a torn index copy of package=%s from its partner, fileCount=%u.",
                     package.c_str(), fileCount);
            restored = true;
        } else if (r == INDEX_RESTORE_FAILED) {
            LOG_ERROR("<%s [%d] %s>,Initialize cannot restore the index of package=%s: one copy is sound, writing "
                      "the other failed, ZUL_GetSystemLastError=%u.",
                      package.c_str(), ZUL_GetSystemLastError());
        } else if (r < 0) {
            LOG_ERROR("<%s [%d] %s>,Initialize cannot restore the index of package=%s: both copies are bad.",
                      package.c_str());
        }
    }
    return restored;
}

// An update writes the first copy, then the second; a crash between them leaves the first copy
// ahead (its sequence above the second's, which an update otherwise leaves one above the
// first). The second copy is then brought level from the first before anything writes, so that
// a later restore from it cannot bring back records the first had moved past (a reused file
// described with its former camera's segments).
void bring_second_copies_level(const std::string& disk) {
    std::vector<PLAT_DIRENT> entries;
    const std::string root = record_root_dir(disk);
    if (!plat_list_dir(root.c_str(), &entries)) return;
    for (const PLAT_DIRENT& e : entries) {
        if (!e.isDir || e.name.rfind(DRAVO_PACKAGE_PREFIX, 0) != 0) continue;
        const std::string package = root + "/" + e.name;
        const std::string first = index_file_path(package, false), second = index_file_path(package, true);
        FILE_IDX_HEADER h0{}, h1{};
        ScopedFile in, other;
        uint32_t got0 = 0, got1 = 0;
        if (!in.open(first.c_str(), ZUL_READ, 0) || !other.open(second.c_str(), ZUL_READ, 0) ||
            ZUL_ReadFile(in.get(), &h0, sizeof(h0), &got0) != 0 || ZUL_ReadFile(other.get(), &h1, sizeof(h1), &got1) != 0 ||
            got0 != sizeof(h0) || got1 != sizeof(h1))
            continue;
        other.close();
        if (!file_idx_header_valid(h0) || !file_idx_header_valid(h1) || h0.avFiles != h1.avFiles ||
            h0.writeSeq <= h1.writeSeq)
            continue;
        int64_t pos = 0;
        const uint64_t size = index_file_size(h0.avFiles);
        auto fill = [&](ScopedFile& out) { return ZUL_FileSeek(in.get(), 0, 0, &pos) == 0 && copy_file_bytes(in, out, size); };
        auto accept = [&](const std::string& path) {
            uint32_t n = 0;
            return VerifyPackIdx(path, &n) && n == h0.avFiles;
        };
        if (replace_file_safely(second, index_temp_path(package, true), fill, accept))
            LOG_WARN("<%s [%d] %s>,Initialize brought index_file_bak=%s level with index_file=%s (writeSeq %llu < %llu).",
                     second.c_str(), first.c_str(), (unsigned long long)h1.writeSeq, (unsigned long long)h0.writeSeq);
        else
            LOG_ERROR("<%s [%d] %s>,Initialize could not bring index_file_bak=%s level with index_file=%s, "
                      "ZUL_GetSystemLastError=%u.",
                      second.c_str(), first.c_str(), ZUL_GetSystemLastError());
    }
}
}  // namespace

int CDravoManagerImpl::Initialize(const DRAVO_STORE_SERVICE_PARAM* pParam,
                                  const DRAVO_CAMERA_DAY_QUOTE* sessionTypeCameraDayQuote, int recordOverQuote,
                                  int onlyBackupService, uint32_t backupRetentionDays) {
    log_banner();
    if (pParam == nullptr) {
        LOG_ERROR("<%s [%d] %s>,Initialize Fail, something wrong pParam is NULL");
        return DRAVO_E_PARAM_ERROR;
    }
    if (!pParam->mapSpaceQuoteRate.empty()) {
        std::string text = "Space Quote Record";
        uint32_t sum = 0;
        for (auto& kv : pParam->mapSpaceQuoteRate) {
            char item[64];
            snprintf(item, sizeof item, " session type=%u quote=%u,", kv.first, kv.second);
            text += item;
            sum += kv.second;
        }
        if (sum != 100) {
            LOG_ERROR(
                "<%s [%d] %s>,Initialize Fail, SpaceQuoteRate sum=%u, not equal 100, something wrong, should be 100",
                sum);
            return DRAVO_E_PARAM_ERROR;
        }
        text += " while session type 1 video, 2 pic, 3 heatmap, 4 other";
        LOG_TRACE("<%s [%d] %s>,%s", text.c_str());
    }

    std::lock_guard<std::mutex> guard(m_lock);
    if (IsInited()) {
        LOG_ERROR("<%s [%d] %s>,Initialize Fail this=%p Has Initialize yet.", (void*)this);
        return DRAVO_E_HAS_INITED;
    }

    m_oPicBuffer.Resize(pParam->picMemCacheSize);

    m_oRuntimeHelper.SetServiceParam(pParam);
    m_oRuntimeHelper.SetSessionTypeCameraDayQuote(sessionTypeCameraDayQuote);
    const STORE_SERVICE_PARAM* sp = m_oRuntimeHelper.GetServiceParam();
    LOG_NOTICE(
        "<%s [%d] %s>,Enter Initialize, this=%p, diskNum=%d, lockRatio=%d, maxRecordTasks=%d, userData=%p, "
        "LoopRecordAlarm=%d, picMemCacheSize=%d, bufLevel=%u, recordOverQuote=%d(1 support,0 not support), "
        "onlyBackupService=%d, sessionTypeCameraDayQuote.size=%d.",
        (void*)this, sp->diskNum, sp->lockRatio, (int)sp->maxRecordTasks, sp->userData, sp->LoopRecordAlarm,
        (int)sp->picMemCacheSize, sp->buffLevel, recordOverQuote, onlyBackupService,
        sessionTypeCameraDayQuote ? (int)sessionTypeCameraDayQuote->size() : 0);

    const std::vector<std::string>& disks = sp->diskPath;
    if (disks.size() < 1 || disks.size() > 50 || sp->maxRecordTasks < 1 || sp->maxRecordTasks > 1024 ||
        sp->maxPlaybackTasks < 1 || sp->maxPlaybackTasks > 256 || sp->lockRatio < 0 || sp->lockRatio > 100) {
        LOG_ERROR(
            "<%s [%d] %s>,Initialize Failed this=%p SERVICE_PARAM_ERROR, diskNum=%u, maxRecordTasks=%u, "
            "maxPlaybackTasks=%u, lockRatio=%d.",
            (void*)this, (unsigned)disks.size(), sp->maxRecordTasks, sp->maxPlaybackTasks, sp->lockRatio);
        return DRAVO_E_PARAM_ERROR;
    }
    // The disks are registered before they are checked: from here on no format, fix or
    // conversion can start on them, and none may be running (the registration is refused then).
    if (!AddPartionInUsing(disks)) {
        LOG_ERROR(
            "<%s [%d] %s>,Initialize Failed,  this=%p return errorcode=%d(means DRAVO_E_STORAGE_ERROR), a disk is "
            "being formatted, fixed or converted.",
            (void*)this, DRAVO_E_STORAGE_ERROR);
        return DRAVO_E_STORAGE_ERROR;
    }
    m_vRegisteredDisks = disks;
    auto undoRegistry = [&] {
        RemovePartionInUsing(m_vRegisteredDisks);
        m_vRegisteredDisks.clear();
    };
    for (auto& d : disks) {
        int check = DRAVO_CheckDisk(d.c_str());
        if (check != DRAVO_CHECK_FORMATTED && restore_torn_index_copies(d)) check = DRAVO_CheckDisk(d.c_str());
        if (check != DRAVO_CHECK_FORMATTED) {
            LOG_ERROR(
                "<%s [%d] %s>,Initialize Failed,  this=%p return errorcode=%d(means DRAVO_E_STORAGE_ERROR), CheckDisk "
                "Error diskpath=%s, status at iCheckResult=%d,(0 means unformat, 1 means half format).",
                (void*)this, DRAVO_E_STORAGE_ERROR, d.c_str(), check);
            undoRegistry();
            return DRAVO_E_STORAGE_ERROR;
        }
    }
    for (auto& d : disks) bring_second_copies_level(d);

    if (!m_oRuntimeHelper.InitialMapDiskVolumeGuid()) {
        LOG_ERROR("<%s [%d] %s>,InitialMapDiskVolumeGuid Fail, Please Check disk partition");
        undoRegistry();
        return DRAVO_E_FAILED;
    }

    // Catalogue load: a failure unloads what was loaded.
    const char* failedStep = nullptr;
    if (!m_oRuntimeHelper.GetAllPackageDir()) {
        LOG_ERROR("<%s [%d] %s>,Initialize this=%p Failed, return errorcode=%d(means DRAVO_E_INDEX_ERROR), "
                  "GetAllPackageDir Failed.",
                  (void*)this, DRAVO_E_INDEX_ERROR);
        failedStep = "GetAllPackageDir";
    } else if (!m_oRuntimeHelper.OpenIdxFile()) {
        LOG_ERROR("<%s [%d] %s>,Initialize Failed, this=%p return errorcode=%d(means DRAVO_E_INDEX_ERROR), "
                  "OpenIdxFile Failed. ",
                  (void*)this, DRAVO_E_INDEX_ERROR);
        failedStep = "OpenIdxFile";
    } else if (!m_oRuntimeHelper.ReadIdxInfo()) {
        LOG_ERROR("<%s [%d] %s>,Initialize Failed, this=%p return errorcode=%d(means DRAVO_E_INDEX_ERROR), "
                  "ReadIdxInfo Failed.",
                  (void*)this, DRAVO_E_INDEX_ERROR);
        failedStep = "ReadIdxInfo";
    } else {
        m_oRuntimeHelper.DivideStoreSpace();
        if (!m_oRuntimeHelper.CalculateFormatSpace()) {
            LOG_ERROR("<%s [%d] %s>,Initialize Failed, this=%p return errorcode=%d(means DRAVO_E_INDEX_ERROR), "
                      "CalculateFormatSpace Failed.",
                      (void*)this, DRAVO_E_INDEX_ERROR);
            failedStep = "CalculateFormatSpace";
        }
    }
    if (failedStep) {
        UnloadCatalogue();
        undoRegistry();
        return DRAVO_E_INDEX_ERROR;
    }

    if (!m_oWriteMgr.Init(&m_oRuntimeHelper, recordOverQuote, onlyBackupService, backupRetentionDays)) {
        UnloadCatalogue();
        undoRegistry();
        LOG_ERROR("<%s [%d] %s>,Initialize Failed, this=%p return errorcode=%d, m_oWriteMgr Init Failed.", (void*)this,
                  DRAVO_E_INIT_FAIL);
        return DRAVO_E_INIT_FAIL;
    }
    if (!m_oVideoLockMgr.Init(&m_oRuntimeHelper, &m_oWriteMgr)) {
        LOG_ERROR("<%s [%d] %s>,Initialize Failed, this=%p return errorcode=%d, m_oVideoLockMgr Init Failed.",
                  (void*)this, DRAVO_E_INIT_FAIL);
        m_oWriteMgr.Release();
        UnloadCatalogue();
        undoRegistry();
        return DRAVO_E_INIT_FAIL;
    }
    if (!m_oReadMgr.Init(&m_oRuntimeHelper)) {
        m_oWriteMgr.Release();
        UnloadCatalogue();
        undoRegistry();
        LOG_ERROR("<%s [%d] %s>,Initialize Failed, this=%p return errorcode=%d, m_oReadMgr Init Failed.", (void*)this,
                  DRAVO_E_INIT_FAIL);
        return DRAVO_E_INIT_FAIL;
    }

    m_oDelCameraRecordMgr.SetParam(&m_oRuntimeHelper, &m_oWriteMgr);
    m_bIsInited.store(1, std::memory_order_release);
    m_oOpGate.Open();
    ZulCounter_Init();
    LOG_NOTICE("<%s [%d] %s>,CDravoManagerImpl Initialize Leave Success this=%p.", (void*)this);
    return DRAVO_E_SUCCESS;
}

void CDravoManagerImpl::UnloadCatalogue() {
    m_oRuntimeHelper.CloseIdxFile();
    m_oRuntimeHelper.ReleaseTempParam();
}

ZUL_BOOL CDravoManagerImpl::Release() {
    {
        const STORE_SERVICE_PARAM* sp = m_oRuntimeHelper.GetServiceParam();
        LOG_NOTICE("<%s [%d] %s>,Enter Release this=%p, diskNum=%d, first disk=%s, maxRecordTasks=%d, bufLevel=%u.",
                   (void*)this, sp->diskNum, sp->diskPath.empty() ? "" : sp->diskPath.front().c_str(),
                   (int)sp->maxRecordTasks, sp->buffLevel);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (!IsInited()) {
        LOG_ERROR("<%s [%d] %s>,Release Fail, this=%p return ZUL_FALSE m_bIsInited=ZUL_FALSE, not init yet.",
                  (void*)this);
        return 0;
    }
    // No operation runs on the components from here on: new ones are refused, and the ones
    // inside are waited for.
    m_oOpGate.Close();
    LOG_DEBUG("<%s [%d] %s>,Release, this=%p before m_oWriteMgr release.", (void*)this);
    m_oWriteMgr.Release();
    LOG_DEBUG("<%s [%d] %s>,Release this=%p after m_oWriteMgr release.", (void*)this);
    LOG_DEBUG("<%s [%d] %s>,Release this=%p before m_oReadMgr release!", (void*)this);
    m_oReadMgr.Release();
    LOG_DEBUG("<%s [%d] %s>,Release this=%p after m_oReadMgr release!", (void*)this);
    LOG_DEBUG("<%s [%d] %s>,Release this=%p before m_oRuntimeHelper.CloseIdxFile release!", (void*)this);
    m_oRuntimeHelper.CloseIdxFile();
    LOG_DEBUG("<%s [%d] %s>,Release this=%p after m_oRuntimeHelper.CloseIdxFile release!", (void*)this);
    LOG_DEBUG("<%s [%d] %s>,Release this=%p before m_oRuntimeHelper.ReleaseTempParam release!", (void*)this);
    m_oRuntimeHelper.ReleaseTempParam();
    LOG_DEBUG("<%s [%d] %s>,Release this=%p after m_oRuntimeHelper.ReleaseTempParam release!", (void*)this);
    m_oRuntimeHelper.SaveAllOldGuidDiskToFile();

    m_bIsInited.store(0, std::memory_order_release);
    ZulCounter_Fini();
    LOG_NOTICE("<%s [%d] %s>,CDravoManagerImpl Release Leave Success this=%p.", (void*)this);
    RemovePartionInUsing(m_vRegisteredDisks);
    m_vRegisteredDisks.clear();
    return 1;
}

ZUL_BOOL CDravoManagerImpl::CheckVideoByDate(DRAVO_DATE date) {
    COperationScope opScope_(m_oOpGate);
    if (!opScope_.Entered()) {
        LOG_ERROR("<%s [%d] %s>,CheckVideoByDate Fail, this=%p date=%04u-%02u-%02u, not init yet.", (void*)this,
                  (unsigned)date.year, (unsigned)date.month, (unsigned)date.day);
        return 0;
    }
    struct tm day = {};
    day.tm_year = int(date.year) - 1900;
    day.tm_mon = int(date.month) - 1;
    day.tm_mday = date.day;
    day.tm_isdst = -1;
    struct tm dayEnd = day;
    dayEnd.tm_hour = 23;
    dayEnd.tm_min = 59;
    dayEnd.tm_sec = 59;
    time_t begin = mktime(&day);
    time_t end = mktime(&dayEnd);
    if (begin == (time_t)-1 || end == (time_t)-1) {
        LOG_ERROR("<%s [%d] %s>,CheckVideoByDate Fail, this=%p date=%04u-%02u-%02u cannot be converted.", (void*)this,
                  (unsigned)date.year, (unsigned)date.month, (unsigned)date.day);
        return 0;
    }
    return m_oRuntimeHelper.CheckRecDataExist(uint32_t(begin), uint32_t(end)) ? 1 : 0;
}

// The catalogue queries answer as an empty catalogue does while the manager is not initialized.
int CDravoManagerImpl::GetLoopRecordFileNum() {
    COperationScope opScope_(m_oOpGate);
    return opScope_.Entered() ? m_oRuntimeHelper.GetLoopRecordFiles() : 0;
}

void CDravoManagerImpl::GetStoreSpaceInfo(double* pFormattedMB, double* pUnusedMB) {
    double formatted = 0.0, unused = 0.0;
    COperationScope opScope_(m_oOpGate);
    if (opScope_.Entered()) {
        const STORE_SERVICE_PARAM* sp = m_oRuntimeHelper.GetServiceParam();
        for (auto& d : sp->diskPath) formatted += m_oRuntimeHelper.GetFormatSpace(d);
        unused = double(m_oRuntimeHelper.GetLoopRecordFiles()) * 256.0;
    }
    if (pFormattedMB) *pFormattedMB = formatted;
    if (pUnusedMB) *pUnusedMB = unused;
}

int64_t CDravoManagerImpl::GetVideoOverwriteTime() {
    COperationScope opScope_(m_oOpGate);
    return opScope_.Entered() ? int64_t(m_oRuntimeHelper.GetOverwriteTime(1)) : 0;
}

void CDravoManagerImpl::SetLoopRecordAlarm(int alarm) {
    COperationScope opScope_(m_oOpGate);
    if (opScope_.Entered()) m_oRuntimeHelper.SetLoopRecordAlarm(alarm);
}

int CDravoManagerImpl::GetAllFileIndexList(DRAVO_FILE_INDEX_MAP* pResult) {
    COperationScope opScope_(m_oOpGate);
    if (!opScope_.Entered()) {
        LOG_ERROR("<%s [%d] %s>,GetAllFileIndexList Fail, this=%p pResult=%p, not init yet.", (void*)this,
                  (void*)pResult);
        return 0;
    }
    if (!pResult) {
        LOG_ERROR("<%s [%d] %s>,GetAllFileIndexList Fail, this=%p pResult is NULL.", (void*)this);
        return 0;
    }
    FILE_INDEX_RANGES ranges;
    const int ret = m_oRuntimeHelper.GetAllFileIndexList(&ranges);
    if (!fill_host_file_index(std::move(ranges), pResult)) {
        LOG_ERROR("<%s [%d] %s>,GetAllFileIndexList Fail, this=%p pResult=%p, not enough memory for the result.",
                  (void*)this, (void*)pResult);
        return 0;
    }
    return ret;
}
