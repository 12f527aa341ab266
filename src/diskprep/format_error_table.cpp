#include "diskprep/format_error_table.h"

#include <map>

#include "platform/zul.h"

namespace {
ZUL_Mutex& error_table_lock() {
    static ZUL_Mutex* lock = new ZUL_Mutex;  // never destroyed: workers report at their end
    return *lock;
}
std::map<std::string, uint32_t>& error_table() {
    static std::map<std::string, uint32_t>* table = new std::map<std::string, uint32_t>;
    return *table;
}
}  // namespace

bool get_format_error(const std::string& disk, uint32_t* code) {
    ZUL_Guard guard(&error_table_lock());
    auto it = error_table().find(disk);
    if (it == error_table().end()) return false;
    if (code) *code = it->second;
    return true;
}

void set_format_error(const std::string& disk, uint32_t code) {
    ZUL_Guard guard(&error_table_lock());
    try {
        error_table()[disk] = code;
    } catch (...) {
    }
}
