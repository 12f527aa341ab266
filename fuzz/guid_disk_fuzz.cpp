// The text of "guid_disk.txt": parsing never reads past the buffer, and what it parsed is
// written back in a form that parses to the same list.
#include <map>
#include <string>
#include <vector>

#include "catalogue/guid_disk_text.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 16)) return 0;
    std::vector<char> buf(data, data + size);  // exact size: an overread is a heap overflow
    std::map<std::string, std::string> parsed;
    const GUID_DISK_PARSE_RESULT r = parse_guid_disk_text(buf.data(), buf.size(), &parsed);
    FUZZ_CHECK(r.errorOffset <= size);
    if (r.complete) FUZZ_CHECK(r.errorOffset == 0 || r.errorOffset == size);

    std::string text;
    for (auto& [serial, disk] : parsed) {
        FUZZ_CHECK(!serial.empty() && serial.size() <= GUID_DISK_FIELD_MAX);
        FUZZ_CHECK(!disk.empty() && disk.size() <= GUID_DISK_FIELD_MAX);
        text += format_guid_disk_entry(serial, disk);
    }
    std::map<std::string, std::string> again;
    const GUID_DISK_PARSE_RESULT r2 = parse_guid_disk_text(text.data(), text.size(), &again);
    FUZZ_CHECK(r2.complete);
    FUZZ_CHECK(again == parsed);
    return 0;
}
