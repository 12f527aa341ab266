// Retention commands: lock, unlock, locks, delete.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "drives.h"
#include "manager.h"
#include "output.h"
#include "playback.h"
#include "timefmt.h"

namespace {

struct RangeArgs {
    std::vector<std::string> disks;
    std::string camera;
    int64_t from = 0;
    int64_t to = FAR_FUTURE;
};

bool range_args(const Invocation& inv, bool needCamera, RangeArgs* a) {
    if (!inv.has("disks")) return inv.usage_error("--disks X:[,Y:...] is needed"), false;
    if (!parse_disk_list(inv.value("disks"), &a->disks))
        return inv.usage_error("--disks wants drives such as D:,E:"), false;
    if (needCamera) {
        a->camera = inv.value("camera");
        if (a->camera.empty()) return inv.usage_error("--camera ID is needed"), false;
    }
    if (!inv.time_value("from", 0, &a->from) || !inv.time_value("to", FAR_FUTURE, &a->to)) return false;
    if (a->from > a->to) return inv.usage_error("--from is after --to"), false;
    return true;
}

int open_manager(const Invocation& inv, const RangeArgs& a, int lockRatio, Manager* m) {
    ManagerConfig cfg;
    cfg.lockRatio = lockRatio;
    const int r = m->open(a.disks, cfg);
    if (r != 1) return report_code(inv, "initialising a manager over " + inv.value("disks"),
                                   CodeFamily::Manager, r, m->refusal_cause());
    return EXIT_OK;
}

// The records of a lock result, freed through the library.
struct LockList {
    explicit LockList(DravoManager* m) : m_(m) {}
    ~LockList() {
        if (list) m_->ReleaseLockSegmentList(&list);
    }
    LockList(const LockList&) = delete;
    LockList& operator=(const LockList&) = delete;
    PDRAVO_LOCK_INFO_DETAIL_LIST list = nullptr;

private:
    DravoManager* m_;
};

void json_segments(Json& j, const DRAVO_LOCK_SEGMENT* s) {
    j.begin_array("segments");
    for (; s; s = s->next)
        j.begin_object()
            .field("start", (long long)s->startTime)
            .field("start_text", format_time(s->startTime))
            .field("stop", (long long)s->stopTime)
            .field("stop_text", format_time(s->stopTime))
            .field("rec_type", s->recType)
            .field("bytes", s->dataLength)
            .field("file", s->filePath)
            .field("locked", s->locked != 0)
            .end_object();
    j.end_array();
}

void print_segments(const DRAVO_LOCK_SEGMENT* s) {
    for (; s; s = s->next)
        std::printf("  %-19s  %-19s  %5u  %12u  %s\n", format_time(s->startTime).c_str(),
                    format_time(s->stopTime).c_str(), s->recType, s->dataLength, s->filePath);
}

size_t count_segments(const DRAVO_LOCK_SEGMENT* s) {
    size_t n = 0;
    for (; s; s = s->next) ++n;
    return n;
}

int lock_or_unlock(Invocation& inv, bool lock) {
    RangeArgs a;
    if (!range_args(inv, true, &a)) return EXIT_USAGE;
    long long ratio = 50;
    if (lock && !inv.int_value("ratio", 50, 0, 100, &ratio)) return EXIT_USAGE;
    Manager m;
    if (int rc = open_manager(inv, a, int(ratio), &m)) return rc;
    LockList result(m.get());
    int err = 0;
    const int rc = lock ? m->LockVideoData(a.camera.c_str(), 1, a.from, a.to, &result.list, &err)
                        : m->UnlockVideoData(a.camera.c_str(), 1, a.from, a.to, &result.list, &err);
    const char* verb = lock ? "lock" : "unlock";
    if (rc != 1) return report_code(inv, std::string(verb) + " of " + a.camera, CodeFamily::Manager, rc < 0 ? rc : err);
    const DRAVO_LOCK_SEGMENT* segs = result.list ? result.list->pLockSegment : nullptr;
    const int lockedFiles = m->GetLockedFileNum();
    if (inv.json()) {
        Json j;
        j.begin_object().field("ok", true).field("command", verb).field("camera", a.camera);
        json_segments(j, segs);
        j.field("locked_files", lockedFiles).end_object();
        j.print();
        return EXIT_OK;
    }
    std::printf("%s %s: %zu segments\n", lock ? "locked" : "unlocked", a.camera.c_str(), count_segments(segs));
    print_segments(segs);
    std::printf("locked record files: %d\n", lockedFiles);
    return EXIT_OK;
}

// The camera's listed segments and their bytes.
void listed(DravoManager* m, const RangeArgs& a, size_t* segments, uint64_t* bytes) {
    *segments = 0;
    *bytes = 0;
    ReadSession s(m);
    if (!s.open(a.camera, a.from, a.to)) return;
    std::vector<SegmentRow> rows;
    s.list(&rows);
    *segments = rows.size();
    for (const SegmentRow& r : rows) *bytes += r.dataLength;
}

}  // namespace

int cmd_lock(Invocation& inv) { return lock_or_unlock(inv, true); }
int cmd_unlock(Invocation& inv) { return lock_or_unlock(inv, false); }

int cmd_locks(Invocation& inv) {
    RangeArgs a;
    if (!range_args(inv, false, &a)) return EXIT_USAGE;
    Manager m;
    if (int rc = open_manager(inv, a, 50, &m)) return rc;
    LockList result(m.get());
    int err = 0;
    if (m->GetLockSegmentList(0, 0, 0, a.from, a.to, &result.list, &err) != 1)
        return report_code(inv, "listing the locks", CodeFamily::Manager, err);
    const int lockedFiles = m->GetLockedFileNum();
    if (inv.json()) {
        Json j;
        j.begin_object().field("ok", true).field("command", "locks").begin_array("cameras");
        for (PDRAVO_LOCK_INFO_DETAIL_LIST n = result.list; n; n = n->next) {
            j.begin_object().field("camera", std::string(n->cameraId, strnlen(n->cameraId, sizeof(n->cameraId))));
            json_segments(j, n->pLockSegment);
            j.end_object();
        }
        j.end_array().field("locked_files", lockedFiles).end_object();
        j.print();
        return EXIT_OK;
    }
    for (PDRAVO_LOCK_INFO_DETAIL_LIST n = result.list; n; n = n->next) {
        std::printf("%.64s: %zu locked segments\n", n->cameraId, count_segments(n->pLockSegment));
        print_segments(n->pLockSegment);
    }
    std::printf("locked record files: %d\n", lockedFiles);
    return EXIT_OK;
}

int cmd_delete(Invocation& inv) {
    RangeArgs a;
    if (!range_args(inv, true, &a)) return EXIT_USAGE;
    if (!inv.has("from") || !inv.has("to")) return inv.usage_error("--from and --to are needed");
    if (a.from >= a.to) return inv.usage_error("--from must be before --to");
    Manager m;
    if (int rc = open_manager(inv, a, 50, &m)) return rc;
    size_t segsBefore = 0, segsAfter = 0;
    uint64_t bytesBefore = 0, bytesAfter = 0;
    const int unusedBefore = m->GetLoopRecordFileNum();
    listed(m.get(), a, &segsBefore, &bytesBefore);
    const int rc = m->DelCameraRecord(a.camera.c_str(), 1, a.from, a.to);
    if (rc < 0) return report_code(inv, "delete of " + a.camera, CodeFamily::Manager, rc);
    listed(m.get(), a, &segsAfter, &bytesAfter);
    const int unusedAfter = m->GetLoopRecordFileNum();
    if (inv.json()) {
        Json j;
        j.begin_object()
            .field("ok", true)
            .field("command", "delete")
            .field("camera", a.camera)
            .field("deleted", rc == 1)
            .field("segments_before", (unsigned long long)segsBefore)
            .field("segments_after", (unsigned long long)segsAfter)
            .field("bytes_deleted", (unsigned long long)(bytesBefore - bytesAfter))
            .field("unused_files_before", unusedBefore)
            .field("unused_files_after", unusedAfter)
            .end_object();
        j.print();
        return EXIT_OK;
    }
    if (rc != 1) {
        std::printf("nothing deleted for %s in the range (no segment lies wholly inside it, or all are locked)\n",
                    a.camera.c_str());
        return EXIT_OK;
    }
    std::printf("deleted %zu segments of %s (%s); %zu remain in the range\n", segsBefore - segsAfter, a.camera.c_str(),
                human_bytes(bytesBefore - bytesAfter).c_str(), segsAfter);
    std::printf("unused record files: %d -> %d\n", unusedBefore, unusedAfter);
    return EXIT_OK;
}
