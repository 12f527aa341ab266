// info: what a manager over the disks knows: space, unused record files, the overwrite time
// and each camera's recorded ranges.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "drives.h"
#include "manager.h"
#include "output.h"
#include "timefmt.h"

int cmd_info(Invocation& inv) {
    std::vector<std::string> disks;
    if (!inv.disks_value(&disks)) return EXIT_USAGE;
    Manager m;
    int r = m.open(disks, ManagerConfig());
    if (r != 1) return report_code(inv, "initialising a manager over " + inv.value("disks"),
                                   CodeFamily::Manager, r, m.refusal_cause());
    double formattedMb = 0, unusedMb = 0;
    m->GetStoreSpaceInfo(&formattedMb, &unusedMb);
    int unusedFiles = m->GetLoopRecordFileNum();
    int64_t overwrite = m->GetVideoOverwriteTime();
    DRAVO_FILE_INDEX_MAP ranges;
    m->GetAllFileIndexList(&ranges);

    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", true)
            .field("command", "info")
            .field("formatted_mb", formattedMb)
            .field("unused_mb", unusedMb)
            .field("unused_record_files", unusedFiles);
        if (overwrite)
            j.field("overwrite_time", (long long)overwrite).field("overwrite_time_text", format_time(overwrite));
        else
            j.null_field("overwrite_time");
        j.begin_array("cameras");
        for (auto& cam : ranges) {
            j.begin_object().field("camera", cam.first).begin_array("ranges");
            for (auto& rg : cam.second)
                j.begin_object()
                    .field("start", (long long)rg.first)
                    .field("start_text", format_time(rg.first))
                    .field("end", (long long)rg.second)
                    .field("end_text", format_time(rg.second))
                    .end_object();
            j.end_array().end_object();
        }
        j.end_array().end_object();
        j.print();
        return EXIT_OK;
    }
    std::printf("disks               %s\n", inv.value("disks").c_str());
    std::printf("formatted           %.0f MB\n", formattedMb);
    std::printf("unused              %.0f MB (%d record files)\n", unusedMb, unusedFiles);
    std::printf("overwrite time      %s\n", overwrite ? format_time(overwrite).c_str() : "none since this start");
    std::printf("cameras             %zu\n", ranges.size());
    for (auto& cam : ranges) {
        std::printf("  %s\n", cam.first.c_str());
        for (auto& rg : cam.second)
            std::printf("    %s .. %s\n", format_time(rg.first).c_str(), format_time(rg.second).c_str());
    }
    return EXIT_OK;
}
