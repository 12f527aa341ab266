#include "record/WriteWrap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/fault.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "support/test_drive.h"

namespace {

constexpr uint32_t kFileSize = 0x10000000;
// Source blocks are laid down from here towards lower offsets, while the smart table grows upwards
// from the same offset. The two regions share a boundary but no bytes.
constexpr uint32_t kSourceTop = 0x0FD00000;
constexpr uint32_t kSmartStart = 0x0FD00000;
constexpr uint32_t kIFrameStart = 0x0FE00000;
constexpr uint32_t kVideoBuf = 131072;
constexpr uint32_t kSourceBuf = 65536;
constexpr uint32_t kTableBuf = 8192;
constexpr uint32_t kWindow = 1u << 20;  // bytes of each region pre-filled with kUntouched
// Differs from the zero padding on purpose: a zero after a region's end means the writer padded
// its last sector, this byte means nobody wrote there.
constexpr char kUntouched = char(0xEE);
constexpr int64_t kStartTime = 1700000000;

// ---- callbacks -----------------------------------------------------------------------------

struct Recorder {
    // Guards both lists, since callbacks can arrive on writer threads while a test reads. The
    // methods below lock it themselves, so they must not be called by code that already holds it;
    // code touching the lists directly has to take it.
    std::mutex m;
    std::vector<std::tuple<int, int, std::string>> errors;             // kind, code, info text
    std::vector<std::tuple<std::string, std::string, int>> writeErrors;  // camera, path, code

    int count_error(int kind, int code) {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& e : errors) n += std::get<0>(e) == kind && std::get<1>(e) == code;
        return n;
    }
    size_t write_error_count() {
        std::lock_guard<std::mutex> g(m);
        return writeErrors.size();
    }
    // The fixture's recorder outlives each writer started within a test, so loops over several
    // cases clear it to keep their exact counts per case.
    void reset() {
        std::lock_guard<std::mutex> g(m);
        errors.clear();
        writeErrors.clear();
    }
};

// The user pointer is the Recorder given to InitializeWrite. A null info is stored as the text
// "<null>", because building a std::string from a null pointer is undefined; otherwise the text is
// copied, so the list does not depend on the caller's memory.
int DRAVO_CALL on_error(DravoManager*, void* user, int kind, int code, void* info) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> g(r->m);
    r->errors.emplace_back(kind, code, info ? std::string(static_cast<const char*>(info)) : std::string("<null>"));
    return 0;
}

void on_write_error(const char* camera, const char* path, int code, void* user) {
    auto* r = static_cast<Recorder*>(user);
    std::lock_guard<std::mutex> g(r->m);
    r->writeErrors.emplace_back(camera, path, code);
}


// The limit is counted in sleeps, not read from a clock, so moving the test clock does not change
// it: the default allows 4000 looks 5 ms apart and one last look at the end. The condition may
// have side effects, as it is not called again once it has returned true.
bool wait_for(const std::function<bool()>& cond, int ms = 20000) {
    for (int waited = 0; waited < ms; waited += 5) {
        if (cond()) return true;
        ZUL_Sleep(5);
    }
    return cond();
}

// ---- file access ---------------------------------------------------------------------------

std::string read_range(const std::string& path, uint64_t off, uint32_t len) {
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ, 0);
    if (h == ZUL_INVALID_FILE) return {};
    std::string out(len, '\0');
    uint32_t done = 0;
    // The file calls return 0 on success. A failed seek or read leaves done at 0 and so gives an
    // empty string, and a short read gives a shorter one; either way a comparison with the
    // expected bytes fails instead of matching leftover zeros. A length of 0 skips both calls.
    if (len && (ZUL_FileSeek(h, int64_t(off), 0, nullptr) != 0 || ZUL_ReadFile(h, out.data(), len, &done) != 0)) done = 0;
    ZUL_CloseFile(h);
    out.resize(done);
    return out;
}

bool fill_range(const std::string& path, uint64_t off, uint32_t len, char byte) {
    ZUL_FILE h = ZUL_OpenFile(path.c_str(), ZUL_READ | ZUL_WRITE, 0);
    if (h == ZUL_INVALID_FILE) return false;
    std::string bytes(len, byte);
    uint32_t done = 0;
    // Succeeds only if the whole range went out in one write and was flushed, so a test never
    // starts on a half-prepared file.
    bool ok = ZUL_FileSeek(h, int64_t(off), 0, nullptr) == 0 && ZUL_WriteFile(h, bytes.data(), len, &done) == 0 &&
              done == len && ZUL_FileFlush(h) == 0;
    ZUL_CloseFile(h);
    return ok;
}

// A pre-sized record file whose regions start out holding kUntouched, so that stray writes show.
bool make_record_file(const std::string& path) {
    // The source window lies below kSourceTop because that region grows downwards; the other three
    // start at their region's first byte. Outside these four windows the content is not prepared,
    // so a region that outgrows its 1 MiB can no longer be checked for stray writes.
    return plat_create_presized_file(path.c_str(), kFileSize) && fill_range(path, 0, kWindow, kUntouched) &&
           fill_range(path, kSourceTop - kWindow, kWindow, kUntouched) &&
           fill_range(path, kSmartStart, kWindow, kUntouched) && fill_range(path, kIFrameStart, kWindow, kUntouched);
}

// Where two byte strings first differ, for the failure message.
std::string first_difference(const std::string& got, const std::string& want) {
    // If one string is a prefix of the other, the shorter length counts as the difference: reading
    // "abc" where "abcd" is wanted reports byte 3 of 4 (read 3).
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
    if (i == got.size() && i == want.size()) return "equal";
    return "first difference at byte " + std::to_string(i) + " of " + std::to_string(want.size()) + " (read " +
           std::to_string(got.size()) + ")";
}

uint32_t round_down(uint32_t v, uint32_t a) { return v - v % a; }
// A value already on a multiple stays put: with 512, 700 becomes 1211 - 187 = 1024, and 1024 stays
// 1024.
uint32_t round_up(uint32_t v, uint32_t a) { return round_down(v + a - 1, a); }

// ---- the model of one file -----------------------------------------------------------------

// Drives one context and keeps what each region of its file should hold: video [0, frontier),
// source [frontier, kSourceTop), the tables [start, frontier).
class FileModel {
public:
    // The writer is borrowed and has to live through every call except verify, which uses just the
    // path and the model. A fixed seed makes the bytes the same on each run.
    FileModel(CWriteWrap* w, std::string path, uint32_t sector, std::string camera, uint32_t seed)
        : w_(w), path_(std::move(path)), sector_(sector), camera_(std::move(camera)), rng_(seed) {}

    // The header counts as the first bytes of the video region: the frontier starts behind it, it
    // is handed to WriteOpen as the video tail, and it is part of the content that verify expects
    // on disk. The tables and the source region start empty.
    bool open(const std::string& header) {
        frontier_[VIDEO_DATA] = uint32_t(header.size());
        frontier_[SOURCE_DATA] = kSourceTop;
        frontier_[IFRAME_INFO] = kIFrameStart;
        frontier_[INTELL_INFO] = kSmartStart;
        content_[VIDEO_DATA] = header;
        const uint8_t* tails[WRITE_REGION_NUM] = {reinterpret_cast<const uint8_t*>(header.data()), nullptr, nullptr,
                                                  nullptr};
        const uint32_t lens[WRITE_REGION_NUM] = {uint32_t(header.size()), 0, 0, 0};
        ctx_ = w_->WriteOpen(path_.c_str(), frontier_, tails, lens, int(sector_), ZUL_AIO_INVALID_FILE, true,
                             camera_.c_str());
        return ctx_ != nullptr;
    }

    // Hands over len new bytes; on a refusal the bytes taken are kept in the model and the rest
    // is retried while retry is set.
    bool write(int region, uint32_t len, bool retry = false) {
        std::string data(len, '\0');
        for (auto& c : data) c = char(rng_());
        uint32_t off = 0, left = len;
        // A length of 0 never enters the loop and returns true without calling the writer.
        while (left) {
            // Reset for each attempt because the model advances by this count after a refusal as
            // well. That keeps the model equal to what the writer holds even when a hand-over was
            // cut short.
            uint32_t acc = 0;
            const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
            // The source region takes a block below everything before; a partial acceptance
            // took the block's top part.
            bool ok = region == SOURCE_DATA ? w_->WriteData(ctx_, region, p, left, &acc)
                                            : w_->WriteData(ctx_, region, p + off, left, &acc);
            if (region == SOURCE_DATA) {
                // Of the bytes still left, the accepted ones are the last acc, and they go in
                // front of what was there. With 100 left and 40 taken, bytes 60 to 99 are placed
                // and the frontier drops by 40; the next attempt offers bytes 0 to 59, again from
                // the start of data.
                content_[region] = data.substr(left - acc, acc) + content_[region];
                frontier_[region] -= acc;
            } else {
                content_[region] += data.substr(off, acc);
                frontier_[region] += acc;
                off += acc;
            }
            left -= acc;
            if (ok) return true;
            // Without retry a refusal is the result the caller wants to see. With retry the loop
            // ends only when the writer accepts, the short sleep giving it time to return buffers
            // to the pool.
            if (!retry) return false;
            ZUL_Sleep(1);
        }
        return true;
    }

    bool flush() { return w_->FlushDataBuffer(ctx_, 0); }
    WRITE_CONTEXT* handle() const { return ctx_; }

    // Closes with close data and continues the file in a new context at once.
    bool reopen() {
        // One buffer per region, each as large as the largest sector, since close data is the part
        // of a sector not yet filled. They live until this method returns, so the next context
        // must have what it needs from them by then.
        std::vector<std::string> tail(WRITE_REGION_NUM, std::string(MAX_SECTOR_SIZE, '\0'));
        uint8_t* tb[WRITE_REGION_NUM];
        uint32_t tl[WRITE_REGION_NUM] = {};
        for (int r = 0; r < WRITE_REGION_NUM; ++r) tb[r] = reinterpret_cast<uint8_t*>(tail[r].data());
        // Nothing waits for the closed context's writes here. Its queued data and the new
        // context's data then touch the same partial sector, so the writer has to keep the two in
        // order, which is what the tests calling this method check.
        w_->WriteClose(ctx_, true, tb, tl);
        const uint8_t* ctb[WRITE_REGION_NUM] = {tb[0], tb[1], tb[2], tb[3]};
        ctx_ = w_->WriteOpen(path_.c_str(), frontier_, ctb, tl, int(sector_), ZUL_AIO_INVALID_FILE, false,
                             camera_.c_str());
        return ctx_ != nullptr;
    }

    void close() { w_->WriteClose(ctx_, false, nullptr, nullptr); }

    // Compares the file with the model: each region's bytes, zeros up to the end of its last
    // sector, and nothing written past that.
    void verify() const {
        // Meant to run after Destroy; earlier, staged or queued bytes would show up as
        // differences.
        SCOPED_TRACE(path_);
        const uint32_t s = sector_;
        // The source entry is not read: that region is bounded by its frontier below and
        // kSourceTop above.
        const uint32_t starts[WRITE_REGION_NUM] = {0, 0, kIFrameStart, kSmartStart};
        for (int r = 0; r < WRITE_REGION_NUM; ++r) {
            SCOPED_TRACE("region " + std::to_string(r));
            const uint32_t f = frontier_[r];
            if (r == SOURCE_DATA) {
                const std::string got = read_range(path_, f, kSourceTop - f);
                // Compared as a bool with a short text, so that a mismatch prints one position and
                // not hundreds of kilobytes of random bytes.
                EXPECT_TRUE(got == content_[r]) << "source bytes: " << first_difference(got, content_[r]);
                // The source region's open end is its low one, so padding sits below the frontier.
                // With 10 source bytes and 512-byte sectors, low is kSourceTop - 512: the 502
                // bytes from there must be zero and the sector below must still be untouched.
                const uint32_t low = round_down(f, s);
                EXPECT_EQ(read_range(path_, low, f - low), std::string(f - low, '\0'));
                EXPECT_EQ(read_range(path_, low - s, s), std::string(s, kUntouched));
            } else {
                const std::string got = read_range(path_, starts[r], f - starts[r]);
                EXPECT_TRUE(got == content_[r]) << "region bytes: " << first_difference(got, content_[r]);
                // A video frontier of 1112 with 512-byte sectors gives 1536: 424 zeros, then an
                // untouched sector. On an exact boundary high equals the frontier, the zero check
                // compares two empty strings, and the untouched sector starts right at the
                // frontier. This also covers regions that never got a byte.
                const uint32_t high = round_up(f, s);
                EXPECT_EQ(read_range(path_, f, high - f), std::string(high - f, '\0'));
                EXPECT_EQ(read_range(path_, high, s), std::string(s, kUntouched));
            }
        }
    }

    WRITE_CONTEXT* ctx() const { return ctx_; }
    const std::string& content(int r) const { return content_[r]; }
    uint32_t frontier(int r) const { return frontier_[r]; }

private:
    CWriteWrap* w_;
    std::string path_;
    uint32_t sector_;
    std::string camera_;
    std::mt19937 rng_;
    WRITE_CONTEXT* ctx_ = nullptr;
    uint32_t frontier_[WRITE_REGION_NUM] = {};
    std::string content_[WRITE_REGION_NUM];
};

class WriteWrapTest : public ::testing::Test {
protected:
    // The clock is set before a writer is started, so the age of staged bytes counts from a known
    // moment.
    void SetUp() override {
        ASSERT_TRUE(drive.ok());
        fault_set_time(kStartTime);
    }
    // The writer goes first, so that its threads are finished before the fault rules and the clock
    // they run under are reset.
    void TearDown() override {
        writer.reset();
        fault_reset();
    }
    // The recorder serves both callbacks: on_error gets kind, code and text, on_write_error gets
    // camera, path and code. A small maxRecordTasks makes the pools and contexts easy to exhaust;
    // larger values keep refusals out of tests that do not want them.
    void start(uint32_t maxRecordTasks, uint32_t videoBuf = kVideoBuf) {
        writer = std::make_unique<CWriteWrap>();
        ASSERT_TRUE(writer->InitializeWrite(videoBuf, &on_error, nullptr, &rec, kSourceBuf, kTableBuf, kTableBuf,
                                            maxRecordTasks));
        writer->SetWriteErrorCallBack(&on_write_error, &rec);
    }
    // The size is set for the drive first and then asked back through the platform call, so the
    // caller can check that the setting took effect for this path.
    uint32_t sector_of(const std::string& path, uint32_t want) {
        fault_set_sector_size(drive.disk(), want);
        return plat_get_sector_size(path.c_str());
    }

    TestDrive drive;
    Recorder rec;
    std::unique_ptr<CWriteWrap> writer;
};

// ---- layout --------------------------------------------------------------------------------

enum Op { W, FLUSH, AGE, REOPEN };
// Regions are plain indexes: 0 video, 1 source, 2 I-frame table, 3 smart table. Only W reads the
// region; FLUSH and REOPEN ignore the value too.
struct Step {
    Op op;
    int region;
    uint32_t value;  // bytes for W, seconds for AGE
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

const std::vector<Scenario>& scenarios() {
    // Sizes are chosen around the 100-byte header the layout test writes first. The opening 412
    // bytes complete a 512-byte sector exactly, while a first hand-over of kVideoBuf passes the
    // end of its buffer by 100 bytes. In the age steps 29 s is still too young and one more second
    // makes the bytes due. The double FLUSH runs once with nothing new, and the writes after a
    // flush continue inside a sector already written with padding.
    static const std::vector<Scenario> all = {
        {"small hand-overs in every region",
         {{W, 0, 412}, {W, 0, 1000}, {W, 2, 32}, {W, 0, 7}, {W, 3, 20}, {W, 1, 100}, {W, 1, 200}, {W, 2, 32},
          {W, 3, 20}, {W, 1, 5000}, {FLUSH, 0, 0}, {W, 0, 513}, {W, 1, 1}, {W, 2, 32}, {W, 3, 20}}},
        {"hand-overs filling and crossing buffers",
         {{W, 0, kVideoBuf}, {W, 0, kVideoBuf - 1}, {W, 0, 1537}, {W, 0, kVideoBuf}, {W, 1, kSourceBuf},
          {W, 1, kSourceBuf - 1}, {W, 1, 3}, {W, 2, kTableBuf}, {W, 2, kTableBuf - 1}, {W, 2, 32}, {W, 3, kTableBuf},
          {W, 3, 20}, {W, 1, kSourceBuf}, {W, 0, 5000}}},
        {"buffers queued by age",
         {{W, 0, 300}, {AGE, 0, 29}, {W, 0, 10}, {AGE, 0, 1}, {W, 0, 10}, {W, 2, 32}, {AGE, 0, 30}, {W, 3, 20},
          {W, 1, 50}, {AGE, 0, 31}, {W, 1, 70}, {W, 0, kVideoBuf - 5}}},
        {"file continued from close data",
         {{W, 0, 700}, {W, 2, 32}, {W, 1, 333}, {W, 3, 20}, {REOPEN, 0, 0}, {W, 0, 5000}, {W, 1, 10}, {W, 2, 32},
          {REOPEN, 0, 0}, {W, 3, 20}, {W, 0, 1}, {REOPEN, 0, 0}, {FLUSH, 0, 0}, {W, 0, 130000}, {W, 1, 4097}}},
        {"repeated flushes of partial sectors",
         {{W, 0, 10}, {FLUSH, 0, 0}, {W, 1, 10}, {FLUSH, 0, 0}, {W, 2, 32}, {FLUSH, 0, 0}, {W, 3, 20}, {FLUSH, 0, 0},
          {W, 0, 10}, {W, 1, 10}, {FLUSH, 0, 0}, {FLUSH, 0, 0}, {W, 2, 32}, {W, 3, 20}, {FLUSH, 0, 0}, {W, 0, 600}}},
    };
    return all;
}

bool run_steps(FileModel& m, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
        switch (s.op) {
            case W:
                // No retry: a refusal ends the scenario as a failure, so the pools of the calling
                // test must be large enough for its steps.
                if (!m.write(s.region, s.value)) return false;
                break;
            case FLUSH:
                if (!m.flush()) return false;
                break;
            case AGE:
                // Seconds become milliseconds, and only the test clock moves; nothing sleeps.
                fault_advance(int64_t(s.value) * 1000);
                break;
            case REOPEN:
                if (!m.reopen()) return false;
                break;
        }
    }
    return true;
}

TEST_F(WriteWrapTest, HandOversLandWhereTheModelSaysForBothSectorSizes) {
    const std::string header(100, 'H');
    int fileNo = 0;
    for (uint32_t sectorWanted : {512u, 4096u}) {
        for (const Scenario& sc : scenarios()) {
            SCOPED_TRACE(std::string(sc.name) + ", sector " + std::to_string(sectorWanted));
            const std::string path = drive.path("rec" + std::to_string(fileNo++) + ".bin");
            ASSERT_TRUE(make_record_file(path));
            const uint32_t sector = sector_of(path, sectorWanted);
            ASSERT_EQ(sector, sectorWanted);
            rec.reset();
            start(8);
            FileModel m(writer.get(), path, sector, "cam1", uint32_t(fileNo));
            ASSERT_TRUE(m.open(header));
            ASSERT_TRUE(run_steps(m, sc.steps));
            m.close();
            // Has to come before the two comparisons: once it returns every issued task is
            // finished, so the counters agree and the file is complete.
            writer->Destroy();
            EXPECT_EQ(writer->InTaskNum(), writer->OutTaskNum());
            m.verify();
            EXPECT_EQ(rec.count_error(DRAVO_DISK_FILE_ERROR, DRAVO_ERR_WRITE_FAILED), 0);
            EXPECT_EQ(rec.count_error(DRAVO_GENERAL_ERROR, DRAVO_BUFFER_FULL), 0);
            writer.reset();
            // AGE steps have moved the clock on. It goes back only after the writer is gone, so
            // that no running writer sees time go backwards.
            fault_set_time(kStartTime);
        }
    }
}

// The buffers of a file are queued once its oldest staged byte is 30 s old, however recently
// another region got a buffer, and also when no further hand-over comes; never earlier.
TEST_F(WriteWrapTest, StagedBytesWaitUntilThirtySecondsOld) {
    const std::string path = drive.path("age.bin");
    ASSERT_TRUE(make_record_file(path));
    start(1);
    writer->HoldIssuing(true);  // queued tasks stay countable in the write list
    FileModel m(writer.get(), path, sector_of(path, 512), "cam-age", 1);
    ASSERT_TRUE(m.open(""));
    ASSERT_TRUE(m.write(VIDEO_DATA, 100));
    fault_advance(20 * 1000);
    ASSERT_TRUE(m.write(IFRAME_INFO, 32));
    fault_advance(9 * 1000);
    ASSERT_TRUE(m.write(VIDEO_DATA, 100));
    ZUL_Sleep(1200);  // the list thread's sweep has looked at least once
    EXPECT_EQ(writer->QueuedTaskCount(), 0u) << "29 s: nothing queued yet";
    fault_advance(1 * 1000);
    // At second 30 the video and I-frame buffers are due and count as one task, and these 10
    // source bytes start a new age. At second 59 they are 29 s old and the count stays 1; at
    // second 60 they are due and it becomes 2.
    ASSERT_TRUE(m.write(SOURCE_DATA, 10));
    ASSERT_EQ(writer->QueuedTaskCount(), 1u) << "30 s after the first byte";
    fault_advance(29 * 1000);
    ASSERT_TRUE(m.write(VIDEO_DATA, 1));
    ZUL_Sleep(1200);
    EXPECT_EQ(writer->QueuedTaskCount(), 1u) << "the age starts again when the buffers are queued";
    // A camera that stops sending: its bytes still go out once they are 30 s old.
    fault_advance(1 * 1000);
    EXPECT_TRUE(wait_for([&] { return writer->QueuedTaskCount() == 2u; }, 5000)) << "queued by age without a hand-over";
    writer->HoldIssuing(false);
    m.close();
    writer->Destroy();
    m.verify();
}

TEST_F(WriteWrapTest, ConcurrentContextsEachGetTheirOwnBytes) {
    const int files = 8;
    start(16);
    std::vector<std::unique_ptr<FileModel>> models;
    for (int i = 0; i < files; ++i) {
        const std::string path = drive.path("c" + std::to_string(i) + ".bin");
        ASSERT_TRUE(make_record_file(path));
        // Even files use 512-byte sectors and odd ones 4096, so one writer serves both sizes at
        // once. Each thread touches only its own model and random generator; the writer and the
        // recorder are all they share.
        models.push_back(std::make_unique<FileModel>(writer.get(), path, i % 2 ? 4096u : 512u,
                                                     "cam" + std::to_string(i), uint32_t(100 + i)));
    }
    // The threads only count, and the main thread asserts after joining: a fatal assertion inside
    // the lambda would end that lambda alone and leave the test running.
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < files; ++i)
        ts.emplace_back([&, i] {
            FileModel& m = *models[size_t(i)];
            std::mt19937 rng{uint32_t(i)};
            if (!m.open(std::string(40 + i, char('a' + i)))) {
                ++failures;
                return;
            }
            const uint32_t caps[WRITE_REGION_NUM] = {kVideoBuf, kSourceBuf, kTableBuf, kTableBuf};
            // Each region stays inside its pre-filled window, with room for the checks past its end.
            const uint32_t room = kWindow - 16384;
            uint32_t budget[WRITE_REGION_NUM] = {room, room, room, room};
            for (int k = 0; k < 400; ++k) {
                const int r = int(rng() % WRITE_REGION_NUM);
                uint32_t len = 1 + rng() % (rng() % 4 == 0 ? caps[r] : 2000);
                // A hand-over that would exceed the region's budget is dropped, together with its
                // chance of a flush or reopen. The header is not charged to the budget; its at
                // most 47 bytes are covered by the 16384 held back.
                if (len > budget[r]) continue;
                budget[r] -= len;
                // Eight files compete for the pools, so refusals are normal here and are retried.
                // That is also why the buffer-full reports are not checked at the end.
                if (!m.write(r, len, true)) ++failures;
                const uint32_t act = rng() % 50;
                if (act == 0 && !m.flush()) ++failures;
                if (act == 1 && !m.reopen()) ++failures;
            }
            m.close();
        });
    for (auto& t : ts) t.join();
    ASSERT_EQ(failures.load(), 0);
    writer->Destroy();
    for (auto& m : models) m->verify();
    EXPECT_EQ(rec.count_error(DRAVO_DISK_FILE_ERROR, DRAVO_ERR_WRITE_FAILED), 0);
}

// While the list thread is held everything stays queued; Destroy then issues it, waits for every
// write and only then frees the buffers. A file reopened while its first context's close is still
// queued continues correctly.
TEST_F(WriteWrapTest, DestroyWaitsForOutstandingWritesInOrder) {
    start(8);
    const std::string p1 = drive.path("held1.bin"), p2 = drive.path("held2.bin");
    ASSERT_TRUE(make_record_file(p1));
    ASSERT_TRUE(make_record_file(p2));
    writer->HoldIssuing(true);
    FileModel a(writer.get(), p1, 512, "camA", 7), b(writer.get(), p2, 4096, "camB", 8);
    ASSERT_TRUE(a.open(std::string(64, 'h')));
    ASSERT_TRUE(b.open(std::string(40, 'g')));
    for (int i = 0; i < 3; ++i) {
        // With the 64-byte header the first round leaves 36 bytes free in the buffer, so the
        // second round fills those and continues in a new buffer with 130936 bytes. The third
        // crosses a boundary in the same way.
        ASSERT_TRUE(a.write(VIDEO_DATA, kVideoBuf - 100));
        ASSERT_TRUE(a.write(SOURCE_DATA, 3000));
        ASSERT_TRUE(a.write(IFRAME_INFO, 32));
        ASSERT_TRUE(b.write(VIDEO_DATA, kVideoBuf));
        ASSERT_TRUE(b.write(INTELL_INFO, 20));
    }
    ASSERT_TRUE(a.reopen());
    ASSERT_TRUE(a.write(VIDEO_DATA, 777));
    ASSERT_TRUE(a.write(SOURCE_DATA, 9));
    ASSERT_TRUE(a.reopen());
    ASSERT_TRUE(a.write(VIDEO_DATA, 3));
    a.close();
    b.close();
    EXPECT_EQ(writer->InTaskNum(), 0u) << "nothing is issued while held";
    // The hold is never lifted in this test, so it is Destroy itself that has to get the queue
    // issued.
    writer->Destroy();
    // Without this check, equal counters of 0 would pass although nothing was written.
    EXPECT_GT(writer->InTaskNum(), 0u);
    EXPECT_EQ(writer->InTaskNum(), writer->OutTaskNum());
    a.verify();
    b.verify();
}

// ---- failures ------------------------------------------------------------------------------

TEST_F(WriteWrapTest, FailedWritesReportAndReturnTheirBuffers) {
    struct Case {
        const char* name;
        FAULT_ACTION action;  // fail when issued, or complete short
    };
    const Case cases[] = {{"refused when issued", FAULT_FAIL}, {"completed short", FAULT_SHORT}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "fail" + std::to_string(n++) + ".bin";
        const std::string path = drive.path(name);
        ASSERT_TRUE(make_record_file(path));
        rec.reset();
        start(2);
        FAULT_RULE rule;
        rule.op = FAULT_OP_WRITE;
        // The name differs between the two cases, so a rule cannot match the other case's file.
        rule.pathContains = name;
        rule.action = c.action;
        rule.error = 23;
        // A short completion of 0 bytes transfers nothing, which lets both cases expect the same
        // untouched file.
        rule.shortLen = 0;
        fault_add_rule(rule);
        FileModel m(writer.get(), path, 512, "cam-f", 3);
        ASSERT_TRUE(m.open(""));
        ASSERT_TRUE(m.write(VIDEO_DATA, kVideoBuf));
        ASSERT_TRUE(m.flush());
        // Waiting for the report alone is not enough: the buffer count checked next is settled
        // only once no task is pending.
        ASSERT_TRUE(wait_for([&] { return rec.write_error_count() >= 1 && writer->PendingTasks() == 0; }));
        EXPECT_EQ(writer->BuffersInUse(VIDEO_DATA), 0) << "the failed write's buffer is back in its pool";
        {
            // Held just for these checks. The later write, close and Destroy must run without it,
            // since a callback would block on it.
            std::lock_guard<std::mutex> g(rec.m);
            ASSERT_EQ(rec.errors.size(), 1u);
            EXPECT_EQ(rec.errors[0], std::make_tuple(int(DRAVO_DISK_FILE_ERROR), int(DRAVO_ERR_WRITE_FAILED), path));
            ASSERT_EQ(rec.writeErrors.size(), 1u);
            // The last value is 1 for a failed write; a failed open, in the next test, gives 0.
            EXPECT_EQ(rec.writeErrors[0], std::make_tuple(std::string("cam-f"), path, 1));
        }
        // The file goes on being written and closes normally.
        ASSERT_TRUE(m.write(VIDEO_DATA, 100));
        m.close();
        writer->Destroy();
        EXPECT_EQ(writer->InTaskNum(), writer->OutTaskNum());
        // FileModel::verify cannot be used here, because the model still holds the lost bytes. The
        // frontier moved on regardless, so the next 100 bytes belong at kVideoBuf and the gap
        // before them stays as prepared.
        EXPECT_EQ(read_range(path, 0, 512), std::string(512, kUntouched)) << "the failed write left the file as it was";
        EXPECT_TRUE(read_range(path, kVideoBuf, 100) == m.content(VIDEO_DATA).substr(kVideoBuf, 100))
            << "the bytes after it were written";
        writer.reset();
        fault_reset();
        fault_set_time(kStartTime);
    }
}

// Buffers of a region that wait for their turn go out as one gathered write: here they wait for
// the take's index write that a file's first write is held for. A gathered write cut short fails
// every buffer it carries and keeps only the whole sectors below the cut.
TEST_F(WriteWrapTest, WaitingBuffersOfARegionGoOutAsOneWrite) {
    struct Held {
        std::mutex m;
        std::vector<IDX_WRITE_SIGNAL> signals;
    };
    auto on_note = [](WRITE_INDEX_NOTE& note, void* user) {
        auto* h = static_cast<Held*>(user);
        std::lock_guard<std::mutex> g(h->m);
        for (auto& s : note.signals) h->signals.push_back(std::move(s));
        note.signals.clear();
    };
    int n = 0;
    for (bool torn : {false, true}) {
        SCOPED_TRACE(torn ? "torn" : "whole");
        const std::string name = "gather" + std::to_string(n++) + ".bin";
        const std::string path = drive.path(name);
        ASSERT_TRUE(make_record_file(path));
        rec.reset();
        start(4);
        Held held;
        writer->SetIndexCallBack(on_note, &held);
        FileModel m(writer.get(), path, sector_of(path, 4096), "cam-g", 5);
        ASSERT_TRUE(m.open(std::string(100, 'H')));
        IDX_RECORD record;
        std::memset(&record, 0, sizeof(record));
        ASSERT_TRUE(writer->BindIndex(m.ctx(), "pkg", 1, record, true));
        // Three full video buffers, queued and issued while the file's writes are held.
        for (uint32_t len : {kVideoBuf - 100, kVideoBuf, kVideoBuf, 10u}) ASSERT_TRUE(m.write(VIDEO_DATA, len));
        ASSERT_TRUE(wait_for([&] {
            std::lock_guard<std::mutex> g(held.m);
            return writer->QueuedTaskCount() == 0 && writer->InTaskNum() == 3 && held.signals.size() == 1;
        }));
        EXPECT_EQ(writer->Stats().writes, 0u);
        if (torn) {
            FAULT_RULE cut;
            cut.op = FAULT_OP_WRITE;
            cut.pathContains = name;
            cut.action = FAULT_SHORT;
            cut.shortLen = kVideoBuf + 4096 + 100;
            fault_add_rule(cut);
        }
        {
            std::lock_guard<std::mutex> g(held.m);
            held.signals[0]->Post(true);
        }
        ASSERT_TRUE(wait_for([&] { return writer->OutTaskNum() == 3; }));
        const WRITE_STATS st = writer->Stats();
        EXPECT_EQ(st.writes, 1u);
        EXPECT_EQ(st.bytes, uint64_t(3 * kVideoBuf));
        EXPECT_EQ(st.completed, torn ? 0u : 3u);
        EXPECT_EQ(rec.write_error_count(), torn ? 1u : 0u);
        EXPECT_EQ(writer->BuffersInUse(VIDEO_DATA), 1) << "only the staging buffer is out";
        fault_reset();
        fault_set_time(kStartTime);
        m.close();
        writer->Destroy();
        if (torn) {
            const uint32_t kept = kVideoBuf + 4096;
            EXPECT_TRUE(read_range(path, 0, kept) == m.content(VIDEO_DATA).substr(0, kept));
            EXPECT_EQ(read_range(path, kept, 4096), std::string(4096, kUntouched));
        } else {
            m.verify();
        }
        writer.reset();
    }
}

// Without a handle opened in advance the file is opened on a writer thread: a slow open never
// holds up the caller, the writes wait for it, and a failed open is reported and fails them,
// while the context is freed by its close as any other.
TEST_F(WriteWrapTest, FilesAreOpenedOffTheCallersThreadAndAFailedOpenFailsTheirWrites) {
    start(1);  // two contexts
    const std::string bad = drive.path("bad.bin"), slow = drive.path("slow.bin"), ok = drive.path("ok.bin");
    for (auto* p : {&bad, &slow, &ok}) ASSERT_TRUE(make_record_file(*p));
    FAULT_RULE fail;
    fail.op = FAULT_OP_OPEN;
    fail.pathContains = "bad.bin";
    fail.error = 5;
    const int failId = fault_add_rule(fail);
    FAULT_RULE delay;
    delay.op = FAULT_OP_OPEN;
    delay.pathContains = "slow.bin";
    delay.action = FAULT_DELAY;
    delay.delayMs = 1500;
    const int delayId = fault_add_rule(delay);
    const std::thread::id caller = std::this_thread::get_id();

    const std::string header = "HDR!" + std::string(36, 'h');
    FileModel slowFile(writer.get(), slow, 512, "cam-s", 11);
    ASSERT_TRUE(slowFile.open(header));
    ASSERT_TRUE(slowFile.write(VIDEO_DATA, 5000));
    ASSERT_TRUE(slowFile.flush());
    // The rule fires once, on the writer's open, which then waits: nothing of the file may have
    // been written yet (this read is not delayed any more).
    ASSERT_TRUE(wait_for([&] { return fault_fired(delayId) == 1u; }));
    EXPECT_EQ(fault_fired_on(delayId, caller), 0u) << "the caller never opened the file";
    // Depends on running within the 1500 ms delay that has just begun; after it the header and
    // data may reach the file.
    EXPECT_EQ(read_range(slow, 0, 512), std::string(512, kUntouched));

    const uint32_t fr[WRITE_REGION_NUM] = {0, kSourceTop, kIFrameStart, kSmartStart};
    // No tails are needed: the frontiers all lie on sector boundaries, so there is no partial
    // sector to carry.
    const uint8_t* tb[WRITE_REGION_NUM] = {};
    const uint32_t tl[WRITE_REGION_NUM] = {};
    WRITE_CONTEXT* b = writer->WriteOpen(bad.c_str(), fr, tb, tl, 512, ZUL_AIO_INVALID_FILE, false, "cam-o");
    ASSERT_NE(b, nullptr) << "the open is reported later, from the writer";
    ASSERT_TRUE(wait_for([&] { return rec.write_error_count() >= 1; }));
    EXPECT_EQ(fault_fired(failId), 1u);
    EXPECT_EQ(fault_fired_on(failId, caller), 0u);
    {
        std::lock_guard<std::mutex> g(rec.m);
        ASSERT_EQ(rec.errors.size(), 1u);
        EXPECT_EQ(rec.errors[0], std::make_tuple(int(DRAVO_DISK_FILE_ERROR), int(DRAVO_ERR_OPEN_FAILED), bad));
        ASSERT_EQ(rec.writeErrors.size(), 1u);
        EXPECT_EQ(rec.writeErrors[0], std::make_tuple(std::string("cam-o"), bad, 0));
    }
    const std::string data(3000, 'd');
    uint32_t acc = 0;
    // Hand-overs to a context whose open failed are still accepted. The failure shows later, as a
    // single write error for the one task that the flush queues.
    EXPECT_TRUE(writer->WriteData(b, VIDEO_DATA, data.data(), uint32_t(data.size()), &acc));
    EXPECT_TRUE(writer->FlushDataBuffer(b, 1));
    ASSERT_TRUE(wait_for([&] { return rec.count_error(DRAVO_DISK_FILE_ERROR, DRAVO_ERR_WRITE_FAILED) == 1; }))
        << "its writes fail";
    writer->WriteClose(b, false, nullptr, nullptr);

    // Both contexts come free: the failed one by its close, the slow one once it is done.
    slowFile.close();
    ASSERT_TRUE(wait_for([&] {
        // Both contexts may still be taken at first, so a null result just means trying again. The
        // context obtained is closed at once and never leaks into the next steps.
        WRITE_CONTEXT* c = writer->WriteOpen(ok.c_str(), fr, tb, tl, 512, ZUL_AIO_INVALID_FILE, false, "cam-1");
        if (!c) return false;
        writer->WriteClose(c, false, nullptr, nullptr);
        return true;
    }));
    writer->Destroy();
    slowFile.verify();
    EXPECT_EQ(read_range(bad, 0, 512), std::string(512, kUntouched)) << "nothing reached the file that failed to open";
}

// With maxRecordTasks 1 the video pool holds three buffers and there are two contexts; holding
// the list thread keeps queued buffers out of the pool. A hand-over that would need a fourth
// buffer is refused whole: nothing of it is staged.
TEST_F(WriteWrapTest, ExhaustedPoolsAndContextsAreRefusedAndReported) {
    start(1);
    const std::string path = drive.path("full.bin"), other = drive.path("other.bin"), third = drive.path("third.bin");
    ASSERT_TRUE(make_record_file(path));
    ASSERT_TRUE(plat_create_presized_file(other.c_str(), kFileSize));
    ASSERT_TRUE(plat_create_presized_file(third.c_str(), kFileSize));
    writer->HoldIssuing(true);
    FileModel m(writer.get(), path, 512, "cam-x", 5);
    ASSERT_TRUE(m.open(""));
    ASSERT_TRUE(m.write(VIDEO_DATA, kVideoBuf));  // buffer 1, full
    ASSERT_TRUE(m.write(VIDEO_DATA, 1));          // queued; buffer 2
    ASSERT_TRUE(m.write(VIDEO_DATA, kVideoBuf));  // buffer 2 filled and queued; buffer 3
    EXPECT_TRUE(writer->CanSupply(VIDEO_DATA, 0));
    EXPECT_FALSE(writer->CanSupply(VIDEO_DATA, 1));
    // Buffer 3 holds one byte and has 131071 free, one short of this hand-over, and no buffer is
    // left in the pool.
    EXPECT_FALSE(m.write(VIDEO_DATA, kVideoBuf));  // would fill buffer 3 and need a fourth
    EXPECT_EQ(m.frontier(VIDEO_DATA), 2 * kVideoBuf + 1) << "nothing of the refused hand-over was taken";
    EXPECT_EQ(rec.count_error(DRAVO_GENERAL_ERROR, DRAVO_BUFFER_FULL), 1);
    EXPECT_TRUE(m.write(VIDEO_DATA, 10)) << "what fits in the staged buffer is still taken";
    EXPECT_FALSE(writer->WriteBatch(nullptr, nullptr, 0, nullptr)) << "a bad handle";
    const std::string big(kVideoBuf, 'b');
    // The 32-byte entry could get a buffer from the table pool, but the video piece needs more
    // than the staged buffer has left. The batch is all or nothing, so the entry's buffer must go
    // back as well.
    const WRITE_PIECE pair[2] = {{IFRAME_INFO, big.data(), 32}, {VIDEO_DATA, big.data(), kVideoBuf}};
    EXPECT_FALSE(writer->WriteBatch(m.handle(), pair, 2, nullptr)) << "the entry has a buffer, the bytes none";
    EXPECT_EQ(writer->BuffersInUse(IFRAME_INFO), 0) << "the entry's buffer went back: nothing staged";
    EXPECT_EQ(rec.count_error(DRAVO_GENERAL_ERROR, DRAVO_BUFFER_FULL), 2);
    ASSERT_TRUE(m.flush());  // a third task

    const uint32_t fr[WRITE_REGION_NUM] = {0, kSourceTop, kIFrameStart, kSmartStart};
    const uint8_t* tb[WRITE_REGION_NUM] = {};
    const uint32_t tl[WRITE_REGION_NUM] = {};
    WRITE_CONTEXT* second = writer->WriteOpen(other.c_str(), fr, tb, tl, 512, ZUL_AIO_INVALID_FILE, false, "cam-y");
    ASSERT_NE(second, nullptr);
    FAULT_RULE watch;  // counts opens of the third file without failing them
    watch.op = FAULT_OP_OPEN;
    watch.pathContains = "third.bin";
    watch.action = FAULT_SHORT;
    watch.times = 0;
    const int id = fault_add_rule(watch);
    EXPECT_EQ(writer->WriteOpen(third.c_str(), fr, tb, tl, 512, ZUL_AIO_INVALID_FILE, false, "cam-z"), nullptr);
    EXPECT_EQ(fault_fired(id), 0u) << "no context: the file is not even opened";

    // Three tasks wait for a writer of two contexts: the list thread reports the backlog.
    writer->HoldIssuing(false);
    ASSERT_TRUE(wait_for([&] { return rec.count_error(DRAVO_GENERAL_ERROR, DRAVO_BUFFER_FULL) == 3; }));
    // Waits until all three video buffers are back in the pool; otherwise the next hand-over could
    // be refused and add another report to the exact count at the end.
    ASSERT_TRUE(wait_for([&] { return writer->CanSupply(VIDEO_DATA, 3); }));
    ASSERT_TRUE(m.write(VIDEO_DATA, 10));
    m.close();
    writer->WriteClose(second, false, nullptr, nullptr);
    writer->Destroy();
    m.verify();
    EXPECT_EQ(rec.count_error(DRAVO_GENERAL_ERROR, DRAVO_BUFFER_FULL), 3);
}

TEST_F(WriteWrapTest, RefusesBadHandlesAndArguments) {
    start(1);
    const std::string path = drive.path("args.bin");
    ASSERT_TRUE(make_record_file(path));
    LogCapture logs(1);
    // A context that WriteOpen never returned. The writer must recognise this by looking the
    // handle up, not by reading its contents.
    WRITE_CONTEXT stranger;
    uint8_t data[16] = {};
    // Starts at 99 so that the check for 0 proves the count is written on a refusal too.
    uint32_t acc = 99;
    EXPECT_FALSE(writer->WriteData(&stranger, VIDEO_DATA, data, sizeof(data), &acc));
    EXPECT_EQ(acc, 0u);
    EXPECT_FALSE(writer->FlushDataBuffer(&stranger, 1));
    writer->CancelWriteIO(&stranger);
    writer->WriteClose(&stranger, false, nullptr, nullptr);
    EXPECT_TRUE(logs.contains("No Found In List!"));

    const uint32_t fr[WRITE_REGION_NUM] = {1000, kSourceTop - 10, kIFrameStart, kSmartStart};
    uint8_t tails[WRITE_REGION_NUM][MAX_SECTOR_SIZE] = {};
    const uint8_t* tb[WRITE_REGION_NUM] = {tails[0], tails[1], tails[2], tails[3]};
    struct OpenCase {
        const char* name;
        int sector;
        uint32_t tailVideo, tailSource;
    };
    // For 512-byte sectors the video carry must be 1000 % 512 = 488, not 7. For the source it is
    // the 10 bytes from the frontier up to the sector's end; 502 is the free space below the
    // frontier, the mistake of measuring from the wrong side.
    const OpenCase refused[] = {
        {"sector above 4096", 8192, 1000 % 512, 512 - 502},
        {"video carry of the wrong length", 512, 7, 10},
        {"source carry of the wrong length", 512, 1000 % 512, 502},
    };
    for (const OpenCase& c : refused) {
        SCOPED_TRACE(c.name);
        const uint32_t tl[WRITE_REGION_NUM] = {c.tailVideo, c.tailSource, 0, 0};
        EXPECT_EQ(writer->WriteOpen(path.c_str(), fr, tb, tl, c.sector, ZUL_AIO_INVALID_FILE, false, "cam"), nullptr);
    }
    // Source frontier kSourceTop - 10: the 10 bytes above it are the carried ones.
    const uint32_t good[WRITE_REGION_NUM] = {1000 % 512, 10, 0, 0};
    WRITE_CONTEXT* h = writer->WriteOpen(path.c_str(), fr, tb, good, 512, ZUL_AIO_INVALID_FILE, false, "cam");
    ASSERT_NE(h, nullptr);
    // One byte more than a table buffer holds. Such a piece is refused whole and not split, so the
    // accepted count is 0.
    std::vector<uint8_t> big(kTableBuf + 1);
    EXPECT_FALSE(writer->WriteData(h, IFRAME_INFO, big.data(), uint32_t(big.size()), &acc)) << "larger than a buffer";
    EXPECT_EQ(acc, 0u);
    EXPECT_FALSE(writer->WriteData(h, 7, data, sizeof(data), &acc));
    writer->WriteClose(h, false, nullptr, nullptr);
    // The earlier calls with the unknown handle logged the same message, so without clearing, the
    // check after the second close would pass by itself.
    logs.clear();
    writer->WriteClose(h, false, nullptr, nullptr);
    EXPECT_TRUE(logs.contains("No Found In List!")) << "a second close is refused";
    EXPECT_FALSE(writer->WriteData(h, VIDEO_DATA, data, sizeof(data), &acc)) << "no writes after the close";
}

}  // namespace
