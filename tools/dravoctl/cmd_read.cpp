// Reading commands: list, play, smart.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "cli.h"
#include "commands.h"
#include "drives.h"
#include "manager.h"
#include "output.h"
#include "playback.h"
#include "timefmt.h"

namespace {

struct ReadArgs {
    std::vector<std::string> disks;
    std::string camera;
    int64_t from = 0;
    int64_t to = FAR_FUTURE;
};

bool read_args(const Invocation& inv, ReadArgs* a) {
    if (!inv.disks_value(&a->disks)) return false;
    a->camera = inv.value("camera");
    if (a->camera.empty()) return inv.usage_error("--camera ID is needed"), false;
    if (!inv.time_value("from", 0, &a->from) || !inv.time_value("to", FAR_FUTURE, &a->to)) return false;
    if (a->from > a->to) return inv.usage_error("--from is after --to"), false;
    return true;
}

int open_manager(const Invocation& inv, const ReadArgs& a, Manager* m) {
    ManagerConfig cfg;
    int r = m->open(a.disks, cfg);
    if (r != 1) return report_code(inv, "initialising a manager over " + inv.value("disks"),
                                   CodeFamily::Manager, r, m->refusal_cause());
    return EXIT_OK;
}

}  // namespace

int cmd_list(Invocation& inv) {
    ReadArgs a;
    if (!read_args(inv, &a)) return EXIT_USAGE;
    Manager m;
    if (int rc = open_manager(inv, a, &m)) return rc;
    ReadSession s(m.get());
    if (!s.open(a.camera, a.from, a.to))
        return report_failure(inv, "the library refused a read session for " + a.camera);
    std::vector<SegmentRow> rows;
    s.list(&rows);
    uint64_t bytes = 0;
    for (auto& r : rows) bytes += r.dataLength;
    if (inv.json()) {
        Json j;
        j.begin_object().field("ok", true).field("command", "list").field("camera", a.camera).begin_array("segments");
        for (auto& r : rows) {
            j.begin_object()
                .field("start", (long long)r.start)
                .field("start_text", format_time(r.start))
                .field("stop", (long long)r.stop)
                .field("stop_text", format_time(r.stop))
                .field("rec_type", r.recType)
                .field("bytes", r.dataLength)
                .field("file", r.filePath)
                .field("segment_index", r.detail.segIndex)
                .field("locked", r.locked)
                .field("continued", r.continued)
                .end_object();
        }
        j.end_array().field("total_bytes", (unsigned long long)bytes).end_object();
        j.print();
        return EXIT_OK;
    }
    std::printf("%-19s  %-19s  %5s  %12s  %-6s  %s\n", "start", "stop", "type", "bytes", "locked", "file");
    for (auto& r : rows)
        std::printf("%-19s  %-19s  %5u  %12u  %-6s  %s [%u]\n", format_time(r.start).c_str(),
                    format_time(r.stop).c_str(), r.recType, r.dataLength, r.locked ? "yes" : "no", r.filePath.c_str(),
                    r.detail.segIndex);
    std::printf("%zu segments, %s\n", rows.size(), human_bytes(bytes).c_str());
    return EXIT_OK;
}

int cmd_play(Invocation& inv) {
    ReadArgs a;
    if (!read_args(inv, &a)) return EXIT_USAGE;
    std::string outPath = inv.value("o");
    if (!inv.has("o")) return inv.usage_error("-o FILE (or -o - for stdout) is needed");
    const bool toStdout = outPath == "-";
    if (toStdout && inv.json()) return inv.usage_error("--json and -o - both want stdout");
    Manager m;
    if (int rc = open_manager(inv, a, &m)) return rc;
    FILE* out = nullptr;
    if (toStdout) {
#if defined(_WIN32)
        _setmode(_fileno(stdout), _O_BINARY);
#endif
        out = stdout;
    } else {
        out = std::fopen(outPath.c_str(), "wb");
        if (!out) return report_failure(inv, "cannot create " + outPath);
    }
    Progress bar(inv, "playing");
    PlayStats st;
    std::string err;
    bool ok = play_range(
        m.get(), a.camera, a.from, a.to, [&](const uint8_t* p, size_t n) { return std::fwrite(p, 1, n, out) == n; },
        &st, &err,
        [&](uint64_t done, uint64_t total) {
            bar.update(total ? double(done) / double(total) : 1.0, human_bytes(done));
        });
    bool closeOk = toStdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
    if (!ok) return report_failure(inv, err);
    if (!closeOk) return report_failure(inv, "writing " + outPath + " failed");
    bar.finish(human_bytes(st.bytes));
    if (st.shortSegments)
        std::fprintf(stderr, "dravoctl play: warning: %u segments gave %llu bytes fewer than their data length\n",
                     st.shortSegments, (unsigned long long)st.missingBytes);
    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", true)
            .field("command", "play")
            .field("camera", a.camera)
            .field("output", outPath)
            .field("bytes", (unsigned long long)st.bytes)
            .field("segments", st.segments)
            .field("cut_start", st.cutStart)
            .field("cut_end", st.cutEnd)
            .field("short_segments", st.shortSegments);
        if (st.segments) j.field("first_start", (long long)st.firstStart).field("last_stop", (long long)st.lastStop);
        j.end_object();
        j.print();
    } else {
        FILE* info = toStdout ? stderr : stdout;
        if (st.segments == 0)
            std::fprintf(info, "%s: nothing recorded in the range\n", a.camera.c_str());
        else
            std::fprintf(info, "%s: %s from %u segments (%s .. %s) written to %s\n", a.camera.c_str(),
                         human_bytes(st.bytes).c_str(), st.segments, format_time(st.firstStart).c_str(),
                         format_time(st.lastStop).c_str(), toStdout ? "stdout" : outPath.c_str());
    }
    return st.segments == 0 ? EXIT_FAILED : EXIT_OK;
}

int cmd_smart(Invocation& inv) {
    ReadArgs a;
    if (!read_args(inv, &a)) return EXIT_USAGE;
    long long type = 0, preview = 0;
    if (!inv.int_value("type", 0xFFFF, 0, 0xFFFF, &type) || !inv.int_value("bytes", 16, 0, 4096, &preview))
        return EXIT_USAGE;
    Manager m;
    if (int rc = open_manager(inv, a, &m)) return rc;
    DRAVO_HANDLE h = m->OpenReadSmartSession(a.camera.c_str(), a.from, a.to, uint32_t(type));
    if (!h) return report_failure(inv, "the library refused a smart-data session for " + a.camera);
    // An answer of 1 only says that the file just loaded gave nothing; the list of files ends
    // when the answer stays 1 for more calls than there are record files.
    uint64_t files = 0;
    for (const std::string& d : a.disks) files += CalculateFormatedSpace(d.c_str()) / 256;
    Json j;
    if (inv.json())
        j.begin_object().field("ok", true).field("command", "smart").field("camera", a.camera).begin_array("items");
    uint64_t items = 0, bytes = 0, quiet = 0;
    int failures = 0;
    while (quiet <= files + 1) {
        DRAVO_SMART_ITEM it{};
        int r = m->ReadNextSmartData(h, &it);
        if (r == 1) {
            ++quiet;
            continue;
        }
        if (r != 0) {
            ++failures;  // a file that failed to load; the next call moves on
            if (failures > 1000) break;
            continue;
        }
        quiet = 0;
        ++items;
        bytes += it.length;
        std::string hex;
        for (uint32_t k = 0; k < it.length && k < uint64_t(preview); ++k) {
            char b[4];
            std::snprintf(b, sizeof b, "%02x", it.payload[k]);
            hex += b;
        }
        if (inv.json()) {
            j.begin_object()
                .field("time", (long long)it.time)
                .field("time_text", format_time(it.time))
                .field("type", it.type)
                .field("length", it.length)
                .field("head", hex)
                .end_object();
        } else {
            std::printf("%s  type 0x%04x  %8u bytes  %s\n", format_time(it.time).c_str(), it.type, it.length,
                        hex.c_str());
        }
    }
    m->CloseReadSmartSession(h);
    if (inv.json()) {
        j.end_array().field("count", (unsigned long long)items).field("bytes", (unsigned long long)bytes);
        j.field("load_failures", failures).end_object();
        j.print();
    } else {
        std::printf("%llu smart items, %s%s\n", (unsigned long long)items, human_bytes(bytes).c_str(),
                    failures ? (", " + std::to_string(failures) + " files failed to load").c_str() : "");
    }
    return EXIT_OK;
}
