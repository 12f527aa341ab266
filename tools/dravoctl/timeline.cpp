#include "timeline.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "output.h"
#include "pic_data.h"
#include "playback.h"
#include "timefmt.h"

namespace {

constexpr double kLeft = 170, kRight = 30, kWidth = 1400, kTop = 56, kRow = 34, kBar = 16;

std::string esc(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            default: o += c;
        }
    }
    return o;
}

const char* type_colour(uint32_t recType) {
    static const char* colours[] = {"#4e79a7", "#e15759", "#59a14f", "#edc948", "#b07aa1", "#76b7b2", "#ff9da7"};
    return recType == 0 ? "#9c9c9c" : colours[(recType - 1) % 7];
}

struct Row {
    std::string camera;
    std::vector<SegmentRow> segments;
    std::vector<std::pair<int64_t, int64_t>> ranges;  // of the file index, for cameras without video segments
};

}  // namespace

bool write_timeline(DravoManager* m, int64_t from, int64_t to, const std::string& path, TimelineStats* stats,
                    std::string* error) {
    *stats = TimelineStats();
    DRAVO_FILE_INDEX_MAP index;
    m->GetAllFileIndexList(&index);
    std::vector<Row> rows;
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    for (auto& cam : index) {
        Row row;
        row.camera = text_of(cam.first);
        ReadSession s(m);
        if (s.open(row.camera, from, to)) s.list(&row.segments);
        if (row.segments.empty())
            for (auto& rg : cam.second)
                if (rg.second >= from && rg.first <= to) row.ranges.push_back(rg);
        if (row.segments.empty() && row.ranges.empty()) continue;
        for (const SegmentRow& g : row.segments) lo = std::min(lo, g.start), hi = std::max(hi, g.stop);
        for (auto& rg : row.ranges) lo = std::min(lo, rg.first), hi = std::max(hi, rg.second);
        rows.push_back(std::move(row));
    }
    // The axis: the range asked for where it is given, else what is recorded.
    if (from > 0) lo = from;
    if (to < FAR_FUTURE) hi = to;
    if (rows.empty() && (from == 0 || to >= FAR_FUTURE)) lo = hi = now_seconds();
    if (hi <= lo) hi = lo + 1;
    stats->from = lo;
    stats->to = hi;
    const double plot = kWidth - kLeft - kRight;
    auto x = [&](int64_t t) {
        const double v = kLeft + plot * double(std::clamp(t, lo, hi) - lo) / double(hi - lo);
        return v;
    };
    const double height = kTop + kRow * double(rows.size()) + 70;

    std::string svg;
    char b[512];
    auto add = [&](const char* fmt, auto... args) {
        std::snprintf(b, sizeof b, fmt, args...);
        svg += b;
    };
    add("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    add("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
        "font-family=\"sans-serif\" font-size=\"12\" data-from=\"%lld\" data-to=\"%lld\">\n",
        kWidth, height, kWidth, height, (long long)lo, (long long)hi);
    add("<rect x=\"0\" y=\"0\" width=\"%.0f\" height=\"%.0f\" fill=\"white\"/>\n", kWidth, height);
    svg += "<text x=\"" + std::to_string(int(kLeft)) + "\" y=\"18\" font-size=\"14\">recordings " +
           esc(format_time(lo)) + " .. " + esc(format_time(hi)) + "</text>\n";
    // Time axis with five labelled ticks.
    add("<g class=\"axis\"><line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>\n", kLeft, kTop - 16,
        kLeft + plot, kTop - 16);
    for (int k = 0; k <= 4; ++k) {
        const int64_t t = lo + (hi - lo) * k / 4;
        add("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/>", x(t), kTop - 20, x(t),
            kTop - 12);
        svg += "<text x=\"" + std::to_string(x(t)) + "\" y=\"" + std::to_string(kTop - 24) + "\" text-anchor=\"" +
               (k == 0 ? "start" : k == 4 ? "end" : "middle") + "\">" + esc(format_time(t)) + "</text>\n";
    }
    svg += "</g>\n";
    std::set<uint32_t> types;
    for (size_t r = 0; r < rows.size(); ++r) {
        const Row& row = rows[r];
        const double y = kTop + kRow * double(r);
        ++stats->cameras;
        svg += "<g class=\"camera\" data-camera=\"" + esc(row.camera) + "\">\n";
        svg += "<text x=\"8\" y=\"" + std::to_string(y + kBar - 3) + "\">" + esc(row.camera) + "</text>\n";
        add("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#dddddd\"/>\n", kLeft, y + kBar / 2,
            kLeft + plot, y + kBar / 2);
        for (const SegmentRow& g : row.segments) {
            types.insert(g.recType);
            const double x0 = x(g.start), w = std::max(0.8, x(g.stop) - x0);
            svg += "<rect class=\"segment" + std::string(g.locked ? " locked" : "") + "\" data-camera=\"" +
                   esc(row.camera) + "\" data-start=\"" + std::to_string(g.start) + "\" data-stop=\"" +
                   std::to_string(g.stop) + "\" data-rec-type=\"" + std::to_string(g.recType) + "\" data-file=\"" +
                   esc(g.filePath) + "\"";
            add(" x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" fill=\"%s\"", x0, y, w, kBar,
                type_colour(g.recType));
            if (g.locked) svg += " stroke=\"black\" stroke-width=\"2\"";
            svg += "><title>" + esc(format_time(g.start) + " .. " + format_time(g.stop) + ", type " +
                                    std::to_string(g.recType) + (g.locked ? ", locked" : "") + ", " + g.filePath) +
                   "</title></rect>\n";
            ++stats->segments;
            if (g.locked) ++stats->locked;
        }
        for (auto& rg : row.ranges) {
            const double x0 = x(rg.first), w = std::max(0.8, x(rg.second) - x0);
            svg += "<rect class=\"range\" data-camera=\"" + esc(row.camera) + "\" data-start=\"" +
                   std::to_string(rg.first) + "\" data-stop=\"" + std::to_string(rg.second) + "\"";
            add(" x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" fill=\"#bab0ac\"", x0, y + 3, w, kBar - 6);
            svg += "><title>" + esc("files " + format_time(rg.first) + " .. " + format_time(rg.second)) +
                   "</title></rect>\n";
        }
        // Gaps between the segments (more than a second), and where each record file begins.
        int64_t reached = INT64_MIN;
        std::map<std::string, int64_t> fileStart;
        for (const SegmentRow& g : row.segments) {
            if (reached != INT64_MIN && g.start > reached + 1) {
                svg += "<line class=\"gap\" data-camera=\"" + esc(row.camera) + "\" data-start=\"" +
                       std::to_string(reached) + "\" data-stop=\"" + std::to_string(g.start) + "\"";
                add(" x1=\"%.2f\" y1=\"%.1f\" x2=\"%.2f\" y2=\"%.1f\" stroke=\"#d62728\" stroke-width=\"2\" "
                    "stroke-dasharray=\"4 3\"",
                    x(reached), y + kBar + 4, x(g.start), y + kBar + 4);
                svg += "><title>" + esc("gap " + format_time(reached) + " .. " + format_time(g.start)) +
                       "</title></line>\n";
                ++stats->gaps;
            }
            reached = std::max(reached, g.stop);
            auto it = fileStart.find(g.filePath);
            if (it == fileStart.end() || g.start < it->second) fileStart[g.filePath] = g.start;
        }
        for (auto& f : fileStart) {
            svg += "<line class=\"file\" data-camera=\"" + esc(row.camera) + "\" data-file=\"" + esc(f.first) +
                   "\" data-start=\"" + std::to_string(f.second) + "\"";
            add(" x1=\"%.2f\" y1=\"%.1f\" x2=\"%.2f\" y2=\"%.1f\" stroke=\"black\"", x(f.second), y - 3, x(f.second),
                y + kBar + 3);
            svg += "><title>" + esc(f.first + " from " + format_time(f.second)) + "</title></line>\n";
            ++stats->files;
        }
        svg += "</g>\n";
    }
    // Legend.
    double lx = kLeft;
    const double ly = kTop + kRow * double(rows.size()) + 24;
    svg += "<g class=\"legend\">\n";
    for (uint32_t t : types) {
        add("<rect x=\"%.1f\" y=\"%.1f\" width=\"14\" height=\"10\" fill=\"%s\"/>", lx, ly - 9, type_colour(t));
        add("<text x=\"%.1f\" y=\"%.1f\">record type %u</text>\n", lx + 18, ly, t);
        lx += 120;
    }
    add("<rect x=\"%.1f\" y=\"%.1f\" width=\"14\" height=\"10\" fill=\"white\" stroke=\"black\" stroke-width=\"2\"/>"
        "<text x=\"%.1f\" y=\"%.1f\">locked</text>\n",
        lx, ly - 9, lx + 18, ly);
    lx += 80;
    add("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#d62728\" stroke-width=\"2\" "
        "stroke-dasharray=\"4 3\"/><text x=\"%.1f\" y=\"%.1f\">gap</text>\n",
        lx, ly - 4, lx + 20, ly - 4, lx + 24, ly);
    lx += 70;
    add("<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"black\"/><text x=\"%.1f\" y=\"%.1f\">record "
        "file begins</text>\n",
        lx + 5, ly - 12, lx + 5, ly + 2, lx + 12, ly);
    svg += "</g>\n</svg>\n";

    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        *error = "cannot create " + path;
        return false;
    }
    const bool ok = std::fwrite(svg.data(), 1, svg.size(), f) == svg.size();
    if (std::fclose(f) != 0 || !ok) {
        *error = "writing " + path + " failed";
        return false;
    }
    return true;
}
