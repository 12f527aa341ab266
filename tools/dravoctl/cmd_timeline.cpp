// timeline: an SVG picture of every camera's recordings on one time axis (record types, locked
// segments, gaps, record-file boundaries).
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "manager.h"
#include "output.h"
#include "playback.h"
#include "timefmt.h"
#include "timeline.h"

// Opens a manager over the given disks, has write_timeline draw the recordings between two times
// into an SVG file, and prints the resulting counts as JSON or as one line of text. The arguments
// are checked before the manager is opened, and a failure at any step returns at once with its own
// report.
int cmd_timeline(Invocation& inv) {
    std::vector<std::string> disks;
    if (!inv.disks_value(&disks)) return EXIT_USAGE;
    if (!inv.has("o") || inv.value("o").empty()) return inv.usage_error("-o FILE.svg is needed");
    int64_t from = 0, to = 0;
    // The defaults, 0 and FAR_FUTURE, leave the range open at both ends, so either option can be
    // given alone.
    if (!inv.time_value("from", 0, &from) || !inv.time_value("to", FAR_FUTURE, &to)) return EXIT_USAGE;
    // Equal times pass; only a reversed range is refused.
    if (from > to) return inv.usage_error("--from is after --to");
    const std::string out = inv.value("o");
    Manager m;
    ManagerConfig cfg;
    cfg.quota = picture_quota();  // as the picture commands: picture sessions' files are listed too
    const int r = m.open(disks, cfg);
    if (r != 1) return report_code(inv, "initialising a manager over " + inv.value("disks"),
                                   CodeFamily::Manager, r, m.refusal_cause());
    TimelineStats st;
    std::string err;
    // Fills st on success and err on failure, so the statistics are read only past this line.
    if (!write_timeline(m.get(), from, to, out, &st, &err)) return report_failure(inv, err);
    // The times reported are those in st, not the from and to that were asked for, which may be
    // the open defaults.
    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", true)
            .field("command", "timeline")
            .field("output", out)
            .field("from", (long long)st.from)
            .field("to", (long long)st.to)
            .field("cameras", (unsigned long long)st.cameras)
            .field("segments", (unsigned long long)st.segments)
            .field("locked_segments", (unsigned long long)st.locked)
            .field("gaps", (unsigned long long)st.gaps)
            .field("record_files", (unsigned long long)st.files)
            .end_object();
        j.print();
    } else {
        std::printf("%s: %llu cameras, %llu segments (%llu locked), %llu gaps, %llu record files, %s .. %s\n",
                    out.c_str(), (unsigned long long)st.cameras, (unsigned long long)st.segments,
                    (unsigned long long)st.locked, (unsigned long long)st.gaps, (unsigned long long)st.files,
                    format_time(st.from).c_str(), format_time(st.to).c_str());
    }
    return EXIT_OK;
}
