#include "diskprep/package_dirs.h"

#include <vector>

#include "catalogue/storage_layout.h"
#include "platform/plat.h"
#include "util/path_util.h"

namespace {
constexpr size_t MAX_NUMBER_DIGITS = 9;  // keeps the value inside a long on every target
}  // namespace

long package_number_of(const std::string& name) {
    const std::string prefix = DRAVO_PACKAGE_PREFIX;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
    const std::string digits = name.substr(prefix.size());
    if (digits.size() > MAX_NUMBER_DIGITS) return -1;
    long n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::map<uint32_t, std::string> list_package_dirs(const std::string& dir, uint32_t limit) {
    std::map<uint32_t, std::string> found;
    std::vector<std::string> dirs;
    if (!list_sub_dirs(dir, dirs)) return found;
    for (const std::string& d : dirs) {
        const size_t slash = d.find_last_of("/\\");
        const long n = package_number_of(slash == std::string::npos ? d : d.substr(slash + 1));
        // A link in the tree points out of it: the disk functions never work there.
        if (n >= 0 && n < long(limit) && !plat_is_link(d.c_str())) found[uint32_t(n)] = d;
    }
    return found;
}
