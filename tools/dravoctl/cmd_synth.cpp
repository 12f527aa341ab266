// synth: synthetic camera streams from N threads, each as fast as the writer takes it.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "camera_feed.h"
#include "cli.h"
#include "commands.h"
#include "drives.h"
#include "interrupt.h"
#include "manager.h"
#include "output.h"
#include "timefmt.h"

int cmd_synth(Invocation& inv) {
    std::vector<std::string> disks;
    if (!inv.disks_value(&disks)) return EXIT_USAGE;
    long long cameras = 0, smartEvery = 0, recType = 0, alarm = 0;
    double minutes = 0, mbps = 0;
    if (!inv.int_value("cameras", 4, 1, 1024, &cameras) || !inv.double_value("minutes", 1, 0.01, 100000, &minutes) ||
        !inv.double_value("mbps", 4, 0.05, 200, &mbps) || !inv.int_value("smart", 0, 0, 1000000, &smartEvery) ||
        !inv.int_value("rec-type", 1, 1, 0xFFFE, &recType) || !inv.int_value("alarm-every", 0, 0, 86400, &alarm))
        return EXIT_USAGE;
    const std::string prefix = inv.value("prefix", "synth");
    auto camera_id = [&](long long c) {
        char id[80];
        std::snprintf(id, sizeof id, "%s%02lld", prefix.c_str(), c + 1);
        return std::string(id);
    };
    for (long long c = 0; c < cameras; ++c) {
        const std::string problem = video_camera_id_problem(camera_id(c));
        if (!problem.empty()) return inv.usage_error("--prefix: " + problem);
    }
    const uint64_t frames = uint64_t(minutes * 60 * 25 + 0.5);
    int64_t start = 0;
    if (!inv.time_value("start", now_seconds() - int64_t(minutes * 60 + 0.999), &start)) return EXIT_USAGE;

    Manager m;
    ManagerConfig cfg;
    cfg.maxRecordTasks = uint32_t(cameras < 16 ? 16 : cameras);
    int r = m.open(disks, cfg);
    if (r != 1) return report_code(inv, "initialising a manager over " + inv.value("disks"),
                                   CodeFamily::Manager, r, m.refusal_cause());

    install_interrupt_handler();
    std::atomic<bool> stop{false};
    std::vector<FeedConfig> cfgs;
    cfgs.resize(static_cast<size_t>(cameras));
    std::vector<std::unique_ptr<FeedResult>> results;
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (long long c = 0; c < cameras; ++c) {
        FeedConfig& f = cfgs[size_t(c)];
        f.camera = camera_id(c);
        f.stream.seed = uint32_t(1000 + c);
        f.stream.mbps = mbps;
        f.stream.smartEvery = uint32_t(smartEvery);
        f.startTime = start;
        f.maxFrames = frames;
        f.recType = uint16_t(recType);
        f.alarmEverySeconds = uint32_t(alarm);
        results.emplace_back(new FeedResult);
        FeedResult* res = results.back().get();
        threads.emplace_back([&m, &f, res, &stop] { run_feed(m.get(), f, res, stop); });
    }
    Progress bar(inv, "recording");
    for (;;) {
        uint64_t done = 0, bytes = 0;
        for (auto& res : results) {
            done += res->frames.load();
            bytes += res->bytes.load();
        }
        bar.update(double(done) / double(frames * uint64_t(cameras)), human_bytes(bytes));
        if (interrupted()) stop = true;
        bool running = false;
        for (auto& res : results)
            if (!res->finished.load()) running = true;
        if (!running) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    uint64_t bytes = 0, written = 0;
    int failures = 0;
    for (auto& res : results) {
        bytes += res->bytes.load();
        written += res->frames.load();
        if (res->code != 1) ++failures;
    }
    bar.finish(human_bytes(bytes));
    m.close();  // waits for the writer: everything is on disk and in the index
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Release has delivered every report of the library: a failed write or index update means
    // frames handed over (and answered 1) are not all stored.
    const std::string lost = m.lost_data_text();
    const bool ok = failures == 0 && lost.empty() && !interrupted();
    if (inv.json()) {
        Json j;
        j.begin_object().field("ok", ok).field("command", "synth").begin_array("cameras");
        for (size_t i = 0; i < results.size(); ++i) {
            j.begin_object()
                .field("camera", cfgs[i].camera)
                .field("frames", (unsigned long long)results[i]->frames.load())
                .field("bytes", (unsigned long long)results[i]->bytes.load())
                .field("smart_frames", (unsigned long long)results[i]->smartFrames)
                .field("refusals", (unsigned long long)results[i]->refusals);
            if (results[i]->frames.load())
                j.field("start", (long long)results[i]->firstTime).field("end", (long long)results[i]->lastTime);
            if (!results[i]->error.empty()) j.field("error", results[i]->error);
            j.end_object();
        }
        j.end_array()
            .field("frames", (unsigned long long)written)
            .field("bytes", (unsigned long long)bytes)
            .field("seconds", total)
            .field("mb_per_s", bytes / 1e6 / (total > 0 ? total : 1))
            .field("library_reports", m.callback_summary());
        j.begin_object("library_report_counts");
        m.json_counts(j);
        j.end_object();
        if (!lost.empty()) j.field("not_stored", lost + "; frames handed over were not all stored");
        j.end_object();
        j.print();
    } else {
        for (size_t i = 0; i < results.size(); ++i) {
            const FeedResult& res = *results[i];
            std::printf("%-12s %8llu frames %10s", cfgs[i].camera.c_str(), (unsigned long long)res.frames.load(),
                        human_bytes(res.bytes.load()).c_str());
            if (res.frames.load())
                std::printf("  %s .. %s", format_time(res.firstTime).c_str(), format_time(res.lastTime).c_str());
            if (!res.error.empty()) std::printf("  error: %s", res.error.c_str());
            std::printf("\n");
        }
        std::printf("%lld cameras, %llu frames, %s in %.1f s (%.1f MB/s, %.1f s of it handing frames over)\n", cameras,
                    (unsigned long long)written, human_bytes(bytes).c_str(), total,
                    bytes / 1e6 / (total > 0 ? total : 1), secs);
        std::string reports = m.callback_summary();
        if (!reports.empty()) std::printf("library reports: %s\n", reports.c_str());
    }
    if (!lost.empty())
        std::fprintf(stderr, "dravoctl synth: %s; frames handed over were not all stored\n", lost.c_str());
    if (interrupted()) std::fprintf(stderr, "dravoctl synth: interrupted\n");
    return ok ? EXIT_OK : EXIT_FAILED;
}
