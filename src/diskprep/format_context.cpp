#include "diskprep/format_context.h"

#include <tuple>

#include "catalogue/storage_layout.h"

namespace {
constexpr uint32_t CANCEL_POLL_MS = 20;
}  // namespace

FormatCtx* DiskJobTable::find(const std::string& disk, bool create) {
    auto it = m_mContexts.find(disk);
    if (it != m_mContexts.end()) return &it->second;
    if (!create) return nullptr;
    try {
        it = m_mContexts.emplace(std::piecewise_construct, std::forward_as_tuple(disk), std::forward_as_tuple()).first;
    } catch (...) {
        return nullptr;
    }
    return &it->second;
}

bool DiskJobTable::busy(const std::string& disk) {
    const std::string key = normalize_disk_text(disk);
    for (auto& entry : m_mContexts) {
        if (entry.second.busy.load() && normalize_disk_text(entry.first) == key) return true;
    }
    return false;
}

bool DiskJobTable::running(const std::string& disk) {
    ZUL_Guard guard(&m_oLock);
    FormatCtx* ctx = find(disk, false);
    return ctx && ctx->busy.load();
}

int DiskJobTable::progress(const std::string& disk) {
    ZUL_Guard guard(&m_oLock);
    FormatCtx* ctx = find(disk, false);
    return ctx ? int(ctx->progress.load()) : 0;
}

DiskJobTable& format_job_table() {
    // Never destroyed: a detached worker touches its context until its last step, which may
    // come while the process exits.
    static DiskJobTable* table = new DiskJobTable;
    return *table;
}

void cancel_and_wait(FormatCtx* ctx) {
    if (!ctx->busy.load()) return;
    ctx->cancel.store(true);
    while (ctx->busy.load()) ZUL_Sleep(CANCEL_POLL_MS);
}

ZUL_Mutex& format_ctx_lock() { return format_job_table().lock(); }

FormatCtx* find_format_ctx(const std::string& disk, bool create) { return format_job_table().find(disk, create); }

bool format_disk_busy(const std::string& disk) { return format_job_table().busy(disk); }

bool format_job_running(const std::string& disk) { return format_job_table().running(disk); }
