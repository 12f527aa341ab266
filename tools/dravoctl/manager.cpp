#include "manager.h"

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "disk_survey.h"
#include "output.h"

Manager::~Manager() {
    close();
}

int Manager::open(const std::vector<std::string>& disks, const ManagerConfig& cfg) {
    close();
    if (!DRAVO_NewDiskClass(&m_) || !m_) {
        m_ = nullptr;
        return 0;
    }
    diskTexts_ = disks;
    diskPtrs_.clear();
    for (const std::string& d : diskTexts_) diskPtrs_.push_back(d.c_str());
    printCallbacks_ = cfg.printCallbacks;
    DRAVO_STORE_SERVICE_PARAM p;
    p.maxRecordTasks = cfg.maxRecordTasks;
    p.maxPlaybackTasks = cfg.maxPlaybackTasks;
    p.lockRatio = cfg.lockRatio;
    p.bufLevel = cfg.bufLevelKb;
    p.LoopRecordAlarm = 0;
    p.diskNum = int32_t(diskPtrs_.size());
    p.diskPath = diskPtrs_.data();
    p.errorCallBack = &Manager::on_error;
    p.userData = this;
    p.picMemCacheSize = 10;
    p.mapSpaceQuoteRate = cfg.quota;
    DRAVO_CAMERA_DAY_QUOTE quota;
    int r = m_->Initialize(&p, &quota, cfg.recordOverQuote ? 1 : 0, 0, 0);
    inited_ = r == 1;
    return r;
}

std::string Manager::refusal_cause() const {
    std::string out;
    for (const std::string& d : diskTexts_) {
        const std::string cause = disk_refusal_cause(d);
        if (cause.empty()) continue;
        if (!out.empty()) out += "; ";
        out += cause;
    }
    return out;
}

void Manager::close() {
    if (!m_) return;
    if (inited_) m_->Release();
    inited_ = false;
    DRAVO_DelDiskClass(&m_);
    m_ = nullptr;
}

int DRAVO_CALL Manager::on_error(DravoManager*, void* userData, int kind, int code, void* info) {
    Manager* self = static_cast<Manager*>(userData);
    if (!self) return 0;
    uint64_t before;
    if (code >= 10000 && code <= 10009 && (kind == DRAVO_DISK_FILE_ERROR || kind == DRAVO_GENERAL_ERROR))
        before = self->counts_[kind][code - 10000].fetch_add(1);
    else
        before = self->other_.fetch_add(1);
    if (self->printCallbacks_ && before == 0 && code != DRAVO_ERR_LOOP_COVER_ALARM) {
        std::string where;
        if (info && kind == DRAVO_DISK_FILE_ERROR) {
            // The information is a 260-byte text area naming the path or disk.
            const char* text = static_cast<const char*>(info);
            where = std::string(text, strnlen(text, 260));
        } else if (info && kind == DRAVO_GENERAL_ERROR) {
            const char* text = static_cast<const char*>(info);
            where = std::string(text, strnlen(text, 255));
        }
        std::fprintf(stderr, "dravoctl: library reports %d (%s)%s%s\n", code, callback_meaning(code, kind).c_str(),
                     where.empty() ? "" : ": ", where.c_str());
    }
    return 0;
}

uint64_t Manager::callback_count(int code, int kind) const {
    if (code < 10000 || code > 10009 || (kind != DRAVO_DISK_FILE_ERROR && kind != DRAVO_GENERAL_ERROR)) return 0;
    return counts_[kind][code - 10000].load();
}

uint64_t Manager::callback_count(int code) const {
    return callback_count(code, DRAVO_DISK_FILE_ERROR) + callback_count(code, DRAVO_GENERAL_ERROR);
}

uint64_t Manager::callback_total() const {
    uint64_t n = other_.load();
    for (auto& kind : counts_)
        for (auto& c : kind) n += c.load();
    return n;
}

uint64_t Manager::lost_data_reports() const {
    return callback_count(DRAVO_ERR_WRITE_FAILED) + callback_count(DRAVO_ERR_INDEX_FAILED) +
           callback_count(DRAVO_ERR_OPEN_FAILED);
}

std::string Manager::callback_summary() const {
    std::string s;
    for (int code = 10000; code <= 10009; ++code)
        for (int kind : {DRAVO_DISK_FILE_ERROR, DRAVO_GENERAL_ERROR}) {
            const uint64_t n = callback_count(code, kind);
            if (!n) continue;
            if (!s.empty()) s += "; ";
            s += std::to_string(code) + " x" + std::to_string(n) + " (" + callback_meaning(code, kind) + ")";
        }
    if (other_.load()) s += (s.empty() ? "" : "; ") + std::string("other codes x") + std::to_string(other_.load());
    return s;
}

std::string Manager::lost_data_text() const {
    std::string s;
    auto add = [&](int code, const char* what) {
        if (const uint64_t n = callback_count(code))
            s += (s.empty() ? "" : ", ") + std::to_string(n) + " " + what + " (" + std::to_string(code) + ")";
    };
    add(DRAVO_ERR_WRITE_FAILED, "failed record-file writes or disk checks");
    add(DRAVO_ERR_OPEN_FAILED, "record files that could not be opened");
    add(DRAVO_ERR_INDEX_FAILED, "index updates that could not be written");
    return s.empty() ? s : "the library reported " + s;
}

void Manager::json_counts(Json& j) const {
    for (int code = 10000; code <= 10009; ++code)
        if (const uint64_t n = callback_count(code)) j.field(std::to_string(code).c_str(), (unsigned long long)n);
    if (other_.load()) j.field("other", (unsigned long long)other_.load());
}

std::string callback_meaning(int code, int kind) {
    if (code == DRAVO_BUFFER_FULL)
        return kind == DRAVO_GENERAL_ERROR
                   ? "the writer's buffers were full: frames came faster than the disk took them"
                   : "the index update queue was full";
    return code_meaning(CodeFamily::Callback, code);
}

std::string video_camera_id_problem(const std::string& id) {
    constexpr size_t kMaxCameraId = 59;  // the library keeps camera ids below 60 characters
    if (id.size() > kMaxCameraId)
        return "camera id '" + id + "' has " + std::to_string(id.size()) + " characters; it must be shorter than 60";
    const size_t n = id.size();
    if (n > 4 && id[n - 4] == '_' && std::isdigit((unsigned char)id[n - 3]) && std::isdigit((unsigned char)id[n - 2]) &&
        std::isdigit((unsigned char)id[n - 1])) {
        const int type = std::atoi(id.c_str() + n - 3);
        if (type > 1 && type <= 255) {
            const char* what = type == 2 ? "a picture session" : type == 3 ? "a heat-map session" : "a session of another type";
            return "camera id '" + id + "' ends in '" + id.substr(n - 4) + "', which the library takes as " + what +
                   " (session type " + std::to_string(type) + "), not video; pick an id without that suffix";
        }
    }
    return "";
}
