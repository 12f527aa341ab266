// Whether bytes handed over to the writers of this process are on the disk yet.
#include "record/WriteRangeState.h"

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/zul.h"
#include "record/WriteWrap.h"
#include "record/WriteWrapDetail.h"

using namespace write_detail;

namespace {

// The running writers, each with the number of queries asking it now. Destroy first marks its
// writer as leaving, so that no new query asks it, and waits until none does, so that no context
// is looked at after it is freed. The lock is a leaf: the writers are asked without it.
struct REGISTERED_WRITER {
    CWriteWrap* writer;
    int users;
    bool leaving;
};
struct Registry {
    std::mutex lock;
    std::condition_variable idle;
    std::vector<REGISTERED_WRITER> writers;
};
Registry& registry() {
    static Registry r;
    return r;
}

char fold(char c) {
    if (c == '\\') return '/';
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool same_record_path(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (fold(*a) != fold(*b)) return false;
    return *a == *b;
}

constexpr uint32_t kRecheckMs = 2;

}  // namespace

void write_range_register(CWriteWrap* writer) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.lock);
    try {
        r.writers.push_back(REGISTERED_WRITER{writer, 0, false});
    } catch (...) {
        // Without memory the writer goes unlisted: readers then see its files as written,
        // as they did before they asked; the head checks still guard them.
    }
}

void write_range_unregister(CWriteWrap* writer) {
    Registry& r = registry();
    std::unique_lock<std::mutex> g(r.lock);
    auto find = [&] {
        return std::find_if(r.writers.begin(), r.writers.end(),
                            [&](const REGISTERED_WRITER& e) { return e.writer == writer; });
    };
    auto it = find();
    if (it == r.writers.end()) return;
    it->leaving = true;
    r.idle.wait(g, [&] { return find()->users == 0; });
    r.writers.erase(find());
}

int write_video_range_state(const char* path, uint64_t begin, uint64_t end, bool push, int64_t* growFrom) {
    Registry& r = registry();
    // Every writer of the process is asked: a download or an export is no camera's call, so the
    // list is copied (and may allocate) under the registry's lock, which no recording path takes.
    std::vector<CWriteWrap*> asked;
    {
        std::lock_guard<std::mutex> g(r.lock);
        try {
            asked.reserve(r.writers.size());
        } catch (const std::bad_alloc&) {
            return WRITE_RANGE_PENDING;  // nothing is sure; the caller answers busy
        }
        for (REGISTERED_WRITER& e : r.writers) {
            if (e.leaving) continue;
            asked.push_back(e.writer);
            ++e.users;
        }
    }
    const size_t n = asked.size();
    int state = WRITE_RANGE_SETTLED;
    int64_t grow = INT64_MAX;
    for (size_t i = 0; i < n; ++i) {
        int64_t from = INT64_MAX;
        if (asked[i]->VideoRangeState(path, begin, end, push, &from) == WRITE_RANGE_PENDING)
            state = WRITE_RANGE_PENDING;
        grow = std::min(grow, from);
    }
    {
        std::lock_guard<std::mutex> g(r.lock);
        for (size_t i = 0; i < n; ++i)
            for (REGISTERED_WRITER& e : r.writers)
                if (e.writer == asked[i]) --e.users;
    }
    r.idle.notify_all();
    if (growFrom) *growFrom = grow;
    return state;
}

bool write_video_range_wait(const char* path, uint64_t begin, uint64_t end, uint32_t waitMs, int64_t* growFrom) {
    const int64_t deadline = steady_ms() + int64_t(waitMs);
    int64_t grow = INT64_MAX;
    const bool settled = write_video_range_state(path, begin, end, true, &grow) == WRITE_RANGE_SETTLED;
    if (growFrom) *growFrom = grow;
    if (settled) return true;
    // Only the bytes handed over until now are waited for: a camera that goes on recording
    // into the range would otherwise keep it pending. Bytes above that frontier were handed
    // over by no context yet (an earlier context of the file ends below the open one's).
    // Once queued, the bytes go out by themselves; later rounds only look.
    const uint64_t upTo = uint64_t(grow) < end ? std::max(begin, uint64_t(grow)) : end;
    for (;;) {
        if (steady_ms() >= deadline) return false;
        ZUL_Sleep(kRecheckMs);
        if (write_video_range_state(path, begin, upTo, false) == WRITE_RANGE_SETTLED) return true;
    }
}

int CWriteWrap::VideoRangeState(const char* path, uint64_t begin, uint64_t end, bool push, int64_t* growFrom) {
    if (growFrom) *growFrom = INT64_MAX;
    if (!m_bInited || !path || end <= begin) return WRITE_RANGE_SETTLED;
    struct Seen {
        WRITE_CONTEXT* ctx;
        uint32_t seq;
    };
    std::vector<Seen> seen;
    {
        ZUL_Guard g(&m_slotLock);
        for (int i = 0; i < m_iMaxWrite; ++i) {
            WRITE_CONTEXT& c = m_writeCtx[i];
            if (!c.bInUse.load() || !same_record_path(c.szFileName, path)) continue;
            try {
                seen.push_back(Seen{&c, c.nOpenSeq.load()});
            } catch (...) {
                // Nothing can be said of this context without memory to remember it.
                return WRITE_RANGE_PENDING;
            }
        }
    }
    int state = WRITE_RANGE_SETTLED;
    const int64_t b = int64_t(begin), e = int64_t(end);
    for (const Seen& s : seen) {
        WRITE_CONTEXT* ctx = s.ctx;
        const int64_t now = ZUL_Time();
        ZUL_Guard d(&ctx->dataLock);
        // A context freed since, or taken again and not yet set up, holds nothing of the range:
        // its slot is freed only once every write of it has completed.
        if (!ctx->bInUse.load() || ctx->nOpenSeq.load() != s.seq || ctx->nRangeSeq != s.seq) continue;
        const WRITE_SLOT& slot = ctx->fileObj[VIDEO_DATA];
        // Everything below this was handed over: staged in the buffer, or carried for the next.
        const int64_t handed = slot.nPos + int64_t(slot.pParam ? slot.nFill : ctx->nCarryLen[VIDEO_DATA]);
        const bool closing = ctx->bCloseQueued.load();
        if (!closing && growFrom && handed < *growFrom) *growFrom = handed;
        if (b >= handed) continue;  // the context has not reached the range
        const int64_t need = std::min(e, handed);
        int64_t done, failedFrom;
        {
            ZUL_Guard c(&ctx->ctxLock);
            done = ctx->nVideoDone;
            failedFrom = ctx->nVideoFailedFrom;
        }
        // Bytes at or after a failed write are never all there, whatever completed after it.
        const bool lost = need > failedFrom;
        if (!lost && done >= need) continue;
        state = WRITE_RANGE_PENDING;
        if (push && !lost && !closing && slot.pParam && slot.nPos < need) QueueStaged(ctx, 0, 0, now);
    }
    return state;
}
