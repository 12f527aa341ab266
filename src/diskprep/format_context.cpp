#include "diskprep/format_context.h"

#include <map>
#include <tuple>

#include "catalogue/storage_layout.h"

namespace {
std::map<std::string, FormatCtx>& format_ctx_table() {
    static std::map<std::string, FormatCtx> table;
    return table;
}
}  // namespace

ZUL_Mutex& format_ctx_lock() {
    static ZUL_Mutex lock;
    return lock;
}

FormatCtx* find_format_ctx(const std::string& disk, bool create) {
    auto& table = format_ctx_table();
    auto it = table.find(disk);
    if (it != table.end()) return &it->second;
    if (!create) return nullptr;
    try {
        it = table.emplace(std::piecewise_construct, std::forward_as_tuple(disk), std::forward_as_tuple()).first;
    } catch (...) {
        return nullptr;
    }
    return &it->second;
}

bool format_disk_busy(const std::string& disk) {
    const std::string key = normalize_disk_text(disk);
    for (auto& entry : format_ctx_table()) {
        if (entry.second.busy.load() && normalize_disk_text(entry.first) == key) return true;
    }
    return false;
}

bool format_job_running(const std::string& disk) {
    ZUL_Guard guard(&format_ctx_lock());
    FormatCtx* ctx = find_format_ctx(disk, false);
    return ctx && ctx->busy.load();
}
