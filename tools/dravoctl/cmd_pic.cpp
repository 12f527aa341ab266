// Picture commands: pic put, pic get, pic search, pic export.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "drives.h"
#include "manager.h"
#include "output.h"
#include "pic_data.h"
#include "playback.h"
#include "timefmt.h"

namespace {

bool read_file(const std::string& path, std::string* out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return !f.bad();
}

bool write_file(const std::string& path, const uint8_t* data, size_t len) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    if (len) f.write(reinterpret_cast<const char*>(data), std::streamsize(len));
    return bool(f);
}

// --disks, or every drive letter the drive map names (--drive and DRAVO_DRIVES).
bool disks_of(const Invocation& inv, std::vector<std::string>* disks) {
    if (inv.has("disks")) {
        if (!parse_disk_list(inv.value("disks"), disks)) return inv.usage_error("--disks wants drives such as D:,E:"), false;
        return true;
    }
    std::vector<std::string> entries = inv.global.drives;
    if (const char* env = std::getenv("DRAVO_DRIVES")) {
        std::stringstream ss(env);
        for (std::string e; std::getline(ss, e, ';');) entries.push_back(e);
    }
    for (const std::string& e : entries) {
        const size_t eq = e.find('=');
        const std::string d = normalise_disk(eq == std::string::npos ? e : e.substr(0, eq));
        bool seen = false;
        for (const std::string& k : *disks) seen = seen || k == d;
        if (!d.empty() && !seen) disks->push_back(d);
    }
    if (disks->empty()) return inv.usage_error("--disks X:[,Y:...] is needed"), false;
    return true;
}

int open_pictures(const Invocation& inv, Manager* m) {
    std::vector<std::string> disks;
    if (!disks_of(inv, &disks)) return EXIT_USAGE;
    ManagerConfig cfg;
    cfg.quota = picture_quota();
    const int r = m->open(disks, cfg);
    if (r != 1) return report_code(inv, "initialising a manager", CodeFamily::Manager, r, m->refusal_cause());
    return EXIT_OK;
}

int pic_put(Invocation& inv) {
    if (inv.positional.size() < 2) return inv.usage_error("pic put wants a picture file");
    const std::string camera = inv.value("camera");
    if (camera.empty()) return inv.usage_error("--camera ID is needed");
    long long type = 0;
    int64_t t = 0;
    if (!inv.int_value("type", 0, 0, 0xFFFFFFFFll, &type) || !inv.time_value("time", now_seconds(), &t))
        return EXIT_USAGE;
    std::vector<std::string> pics(inv.positional.size() - 1);
    std::string add;
    for (size_t i = 0; i < pics.size(); ++i)
        if (!read_file(inv.positional[i + 1], &pics[i])) return report_failure(inv, "cannot read " + inv.positional[i + 1]);
    if (inv.has("addition") && !read_file(inv.value("addition"), &add))
        return report_failure(inv, "cannot read " + inv.value("addition"));
    for (size_t i = 0; i < pics.size(); ++i)
        if (pics[i].empty() && add.empty())
            return report_failure(inv, "nothing to store: " + inv.positional[i + 1] + " and the addition are empty");
    Manager m;
    if (int rc = open_pictures(inv, &m)) return rc;
    const DRAVO_HANDLE h = m->OpenWritePicSession(camera.c_str(), DRAVO_SESSION_PICTURE);
    if (!h) return report_failure(inv, "the library refused a picture session for " + camera);
    std::vector<std::string> urls;
    for (const std::string& pic : pics) {
        DRAVO_STRING url;
        int r = 0;
        // 0 with input in hand: the writer's buffers are busy for the moment.
        for (int tries = 0; tries < 5000 && r == 0; ++tries) {
            r = m->WritePicData(h, reinterpret_cast<const uint8_t*>(pic.data()), uint32_t(pic.size()), uint32_t(type),
                                reinterpret_cast<const uint8_t*>(add.data()), uint32_t(add.size()), t, &url);
            if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (r != 1) {
            m->CloseWritePicSession(h);
            return report_code(inv, "writing picture " + std::to_string(urls.size() + 1), CodeFamily::Manager, r);
        }
        urls.push_back(text_of(url));
    }
    const bool flushed = m->FlushPicData(h) != 0;
    m->CloseWritePicSession(h);
    m.close();  // every write on disk and every report of the library delivered
    std::string notStored = m.lost_data_text();
    if (!flushed) notStored += (notStored.empty() ? "" : "; ") + std::string("FlushPicData failed");
    if (inv.json()) {
        Json j;
        j.begin_object().field("ok", notStored.empty()).field("command", "pic put").begin_array("urls");
        for (const std::string& u : urls) j.begin_object().field("url", u).end_object();
        j.end_array().field("addition_bytes", (unsigned long long)add.size());
        j.begin_object("library_report_counts");
        m.json_counts(j);
        j.end_object();
        if (!notStored.empty()) j.field("not_stored", notStored);
        j.end_object();
        j.print();
    } else {
        for (const std::string& u : urls) std::printf("%s\n", u.c_str());
    }
    if (!notStored.empty()) {
        std::fprintf(stderr, "dravoctl pic put: the pictures were not all stored: %s\n", notStored.c_str());
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int pic_get(Invocation& inv) {
    if (inv.positional.size() != 2) return inv.usage_error("pic get wants one URL");
    if (!inv.has("o")) return inv.usage_error("-o OUT is needed");
    Manager m;
    if (int rc = open_pictures(inv, &m)) return rc;
    PIC_DATA pic{nullptr, 0}, add{nullptr, 0};
    uint32_t type = 0;
    int64_t t = 0;
    if (m->DownLoadPic(inv.positional[1].c_str(), &pic, &type, &add, &t) != 1)
        return report_failure(inv, "no picture at " + inv.positional[1] + " (a stale or malformed URL)");
    const std::string out = inv.value("o"), outAdd = inv.value("addition");
    bool ok = write_file(out, pic.data, pic.len);
    if (ok && !outAdd.empty()) ok = write_file(outAdd, add.data, add.len);
    const uint32_t picLen = pic.len, addLen = add.len;
    free_pic_data(&pic);
    free_pic_data(&add);
    if (!ok) return report_failure(inv, "cannot write " + (outAdd.empty() ? out : out + " or " + outAdd));
    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", true)
            .field("command", "pic get")
            .field("bytes", picLen)
            .field("addition_bytes", addLen)
            .field("type", type)
            .field("time", (long long)t)
            .field("time_text", format_time(t))
            .end_object();
        j.print();
    } else {
        std::printf("%s: %u bytes, addition %u bytes, type %u, time %s\n", out.c_str(), picLen, addLen, type,
                    format_time(t).c_str());
    }
    return EXIT_OK;
}

int pic_search(Invocation& inv) {
    const std::string camera = inv.value("camera");
    if (camera.empty()) return inv.usage_error("--camera ID is needed");
    int64_t from = 0, to = FAR_FUTURE;
    if (!inv.time_value("from", 0, &from) || !inv.time_value("to", FAR_FUTURE, &to)) return EXIT_USAGE;
    if (from >= to) return inv.usage_error("--from must be before --to");
    Manager m;
    if (int rc = open_pictures(inv, &m)) return rc;
    const DRAVO_HANDLE s = m->OpenSearchPicSession(camera.c_str(), DRAVO_SESSION_PICTURE, from, to);
    if (!s) return report_failure(inv, "the library refused a picture search for " + camera);
    DRAVO_LIST<DRAVO_STRING> urls;
    DRAVO_LIST<PIC_PIECE_INFO> pieces;
    const bool wantPieces = inv.has("pieces");
    const int r = wantPieces ? m->GetSearchPicFilePieceList(s, &pieces) : m->GetSearchPicResultList(s, &urls);
    m->CloseSearchPicSession(s);
    if (r != 1) return report_code(inv, "searching pictures", CodeFamily::Manager, r);
    if (inv.json()) {
        Json j;
        j.begin_object().field("ok", true).field("command", "pic search").field("camera", camera);
        if (wantPieces) {
            j.begin_array("pieces");
            for (const PIC_PIECE_INFO& p : pieces)
                j.begin_object()
                    .field("piece_index", text_of(p.piece_index))
                    .field("file", p.fileNo)
                    .field("segments", p.segCount)
                    .end_object();
        } else {
            j.begin_array("urls");
            for (const DRAVO_STRING& u : urls) j.begin_object().field("url", text_of(u)).end_object();
        }
        j.end_array().end_object();
        j.print();
    } else if (wantPieces) {
        for (const PIC_PIECE_INFO& p : pieces) std::printf("%s %u %u\n", p.piece_index.c_str(), p.fileNo, p.segCount);
    } else {
        for (const DRAVO_STRING& u : urls) std::printf("%s\n", u.c_str());
    }
    return EXIT_OK;
}

struct ExportProgress {
    Progress* bar;
};

int DRAVO_CALL export_progress(const char*, int progress, void* user) {
    static_cast<ExportProgress*>(user)->bar->update(progress / 100.0);
    return 1;
}

int pic_export(Invocation& inv) {
    if (inv.positional.size() != 3) return inv.usage_error("pic export wants FILE DIR");
    int total = 0;
    int r;
    {
        Progress bar(inv, "exporting");
        ExportProgress p{&bar};
        r = DRAVO_ExportPicFromFile(inv.positional[1].c_str(), inv.positional[2].c_str(), inv.has("fast") ? 1 : 0,
                                    &total, export_progress, &p, inv.has("variant") ? 0 : 1);
        bar.finish(std::to_string(total) + " pictures");
    }
    if (r != 1) return report_failure(inv, "exporting " + inv.positional[1] + " failed after " + std::to_string(total) +
                                               " pictures (see the library's log)");
    if (inv.json()) {
        Json j;
        j.begin_object().field("ok", true).field("command", "pic export").field("pictures", total).end_object();
        j.print();
    } else {
        std::printf("%d pictures exported to %s\n", total, inv.positional[2].c_str());
    }
    return EXIT_OK;
}

}  // namespace

int cmd_pic(Invocation& inv) {
    const std::string what = inv.positional.empty() ? "" : inv.positional[0];
    if (what == "put") return pic_put(inv);
    if (what == "get") return pic_get(inv);
    if (what == "search") return pic_search(inv);
    if (what == "export") return pic_export(inv);
    return inv.usage_error("pic wants put, get, search or export");
}
