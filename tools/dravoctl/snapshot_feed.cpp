#include "snapshot_feed.h"

#include "pic_data.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

namespace {

uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

bool parse_url(const std::string& url, SnapshotWritten* w) {
    const size_t at = url.find("i4/");
    if (at == std::string::npos) return false;
    const size_t slash = url.find('/', at + 3);
    if (slash == std::string::npos) return false;
    unsigned pkg, file, serial, off, pic, add;
    if (std::sscanf(url.c_str() + slash, "/%u/%u/%x/%u/%u/%u", &pkg, &file, &serial, &off, &pic, &add) != 6)
        return false;
    w->packageId = pkg;
    w->fileNo = file;
    w->offset = off;
    w->picLen = pic;
    w->addLen = add;
    return true;
}

}  // namespace

std::string snapshot_picture(const SnapshotConfig& cfg, uint32_t i) {
    const uint64_t h = mix((uint64_t(cfg.seed) << 32) | i);
    const uint32_t len = cfg.minBytes + uint32_t(h % (cfg.maxBytes - cfg.minBytes + 1));
    std::string s(len, '\0');
    uint64_t x = h;
    for (uint32_t k = 0; k < len; k += 8) {
        x = mix(x);
        for (uint32_t b = 0; b < 8 && k + b < len; ++b) s[k + b] = char(x >> (8 * b));
    }
    // Shaped like a JPEG file: start and end markers.
    s[0] = char(0xFF), s[1] = char(0xD8), s[len - 2] = char(0xFF), s[len - 1] = char(0xD9);
    return s;
}

std::string snapshot_addition(const SnapshotConfig& cfg, uint32_t i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s picture %u seed %u", cfg.camera.c_str(), i, cfg.seed);
    return buf;
}

void run_snapshot(DravoManager* m, const SnapshotConfig& cfg, SnapshotResult* res, const std::atomic<bool>& stop) {
    const DRAVO_HANDLE h = m->OpenWritePicSession(cfg.camera.c_str(), DRAVO_SESSION_PICTURE);
    if (!h) {
        res->code = 0;
        res->error = "the library refused a picture session";
        res->finished = true;
        return;
    }
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> lastOffset;  // file -> offset of its last picture
    auto paceAt = std::chrono::steady_clock::now();
    auto done = [&] {
        return (res->reuses.load() && res->afterReuse.load() >= cfg.picturesAfterReuse) || res->bytes.load() > cfg.poolBytes;
    };
    for (uint32_t i = 0; !stop.load() && !done(); ++i) {
        const std::string pic = snapshot_picture(cfg, i), add = snapshot_addition(cfg, i);
        DRAVO_STRING hostUrl;
        int r = 0;
        while (r == 0 && !stop.load()) {
            r = m->WritePicData(h, reinterpret_cast<const uint8_t*>(pic.data()), uint32_t(pic.size()), i % 4,
                                reinterpret_cast<const uint8_t*>(add.data()), uint32_t(add.size()), cfg.startTime + i,
                                &hostUrl);
            if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the writer is busy
        }
        if (r == 0) break;  // stopped while waiting
        if (r != 1) {
            res->code = r;
            res->error = "WritePicData returned " + std::to_string(r);
            break;
        }
        const std::string url = text_of(hostUrl);
        SnapshotWritten w{i, url, 0, 0, 0, 0, 0};
        if (!parse_url(url, &w)) {
            res->code = 0;
            res->error = "the library gave a URL of another form: " + url;
            break;
        }
        auto key = std::make_pair(w.packageId, w.fileNo);
        auto it = lastOffset.find(key);
        if (it != lastOffset.end() && w.offset < it->second) ++res->reuses;
        lastOffset[key] = w.offset;
        if (res->reuses.load()) ++res->afterReuse;
        res->written.push_back(w);
        ++res->pictures;
        res->bytes += pic.size() + add.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(cfg.pauseMs));
        if (cfg.maxBytesPerSecond > 0) {
            paceAt += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(double(pic.size() + add.size()) / cfg.maxBytesPerSecond));
            if (paceAt > std::chrono::steady_clock::now()) std::this_thread::sleep_until(paceAt);
        }
    }
    m->CloseWritePicSession(h);
    res->finished = true;
}

SnapshotCheck check_snapshots(DravoManager* m, const SnapshotConfig& cfg, const SnapshotResult& res) {
    SnapshotCheck out;
    // Per file, the pictures in write order split into uses of the file (a use starts where a
    // picture lies before the one written into the file before it). A later use writes from the
    // start of the video region upwards, so it covers [start, its furthest end).
    std::map<std::pair<uint32_t, uint32_t>, std::vector<size_t>> byFile;
    for (size_t k = 0; k < res.written.size(); ++k)
        byFile[{res.written[k].packageId, res.written[k].fileNo}].push_back(k);
    std::vector<uint64_t> coveredTo(res.written.size(), 0);  // furthest end of later uses of the file
    for (auto& kv : byFile) {
        const std::vector<size_t>& ks = kv.second;
        std::vector<size_t> useOf(ks.size());
        std::vector<uint64_t> useEnd;
        for (size_t n = 0; n < ks.size(); ++n) {
            const SnapshotWritten& w = res.written[ks[n]];
            if (n == 0 || w.offset < res.written[ks[n - 1]].offset) useEnd.push_back(0);
            useOf[n] = useEnd.size() - 1;
            useEnd.back() = std::max<uint64_t>(useEnd.back(), uint64_t(w.offset) + 80 + w.picLen + w.addLen);
        }
        std::vector<uint64_t> laterMax(useEnd.size() + 1, 0);
        for (size_t u = useEnd.size(); u-- > 0;) laterMax[u] = std::max(laterMax[u + 1], u + 1 < useEnd.size() ? useEnd[u + 1] : 0);
        for (size_t n = 0; n < ks.size(); ++n) coveredTo[ks[n]] = laterMax[useOf[n]];
    }
    for (size_t k = 0; k < res.written.size(); ++k) {
        const SnapshotWritten& w = res.written[k];
        PIC_DATA pic{nullptr, 0}, add{nullptr, 0};
        uint32_t type = 0;
        int64_t t = 0;
        const int r = m->DownLoadPic(w.url.c_str(), &pic, &type, &add, &t);
        const std::string got(reinterpret_cast<const char*>(pic.data), pic.data ? pic.len : 0);
        const std::string gotAdd(reinterpret_cast<const char*>(add.data), add.data ? add.len : 0);
        free_pic_data(&pic);
        free_pic_data(&add);
        const uint64_t cover = coveredTo[k];
        // The writer writes whole sectors: the sector a later use ended in may be rewritten too.
        const uint64_t coverSector = (cover + 4095) / 4096 * 4096;
        const bool mustRefuse = w.offset < cover, mayRefuse = w.offset < coverSector;
        if (r == 1) {
            const bool same = got == snapshot_picture(cfg, w.index) && gotAdd == snapshot_addition(cfg, w.index) &&
                              type == w.index % 4 && t == cfg.startTime + int64_t(w.index);
            if (!same || mustRefuse) {
                if (out.problem.empty())
                    out.problem = (same ? "answered although overwritten: " : "answered with other bytes: ") + w.url;
                continue;
            }
            ++out.answered;
        } else if (mustRefuse) {
            ++out.refused;
        } else if (mayRefuse) {
            ++out.edgeRefused;
        } else if (out.problem.empty()) {
            out.problem = "refused although its bytes were not overwritten: " + w.url;
        }
    }
    return out;
}
