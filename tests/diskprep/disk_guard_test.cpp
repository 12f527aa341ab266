// What keeps the disk functions from destroying what they should protect: a disk held by one
// process at a time, links in the record tree, a description with stray bytes, a torn index
// copy on a full volume, a record tree that refuses writes.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "catalogue/storage_layout.h"
#include "diskprep/disk_check.h"
#include "diskprep/disk_registry.h"
#include "diskprep/fix_context.h"
#include "diskprep/index_repair.h"
#include "dravo/dravo.h"
#include "format_fixture.h"
#include "platform/disk_lock.h"
#include "platform/fault.h"
#include "platform/plat.h"
#include "support/test_drive.h"
#include "util/path_util.h"

using namespace diskprep_test;

namespace {

constexpr const char* HOLD_DISK = "DRAVO_TEST_HOLD_DISK";
constexpr const char* HOLD_AS = "DRAVO_TEST_HOLD_AS";  // "manager" or "job"
constexpr const char* HOLD_READY = "DRAVO_TEST_HOLD_READY";
constexpr const char* HOLD_RELEASE = "DRAVO_TEST_HOLD_RELEASE";

bool wait_for(const std::function<bool()>& done, uint32_t timeoutMs = 120000) {
    for (uint32_t waited = 0; waited < timeoutMs; waited += 10) {
        if (done()) return true;
        ZUL_Sleep(10);
    }
    return done();
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
    SetEnvironmentVariableA(name, value.c_str());
    _putenv_s(name, value.c_str());
#else
    ::setenv(name, value.c_str(), 1);
#endif
}

// A second process: this test program again, running only the holder below.
class HolderProcess {
public:
    HolderProcess(const TestDrive& drive, const char* as) {
        ready_ = drive.path("holder.ready");
        release_ = drive.path("holder.release");
        set_env(HOLD_DISK, drive.disk());
        set_env(HOLD_AS, as);
        set_env(HOLD_READY, ready_);
        set_env(HOLD_RELEASE, release_);
#ifdef _WIN32
        char self[MAX_PATH] = {};
        GetModuleFileNameA(nullptr, self, MAX_PATH);
        std::string cmd = std::string("\"") + self + "\" --gtest_also_run_disabled_tests "
                          "--gtest_filter=DiskGuardHolder.DISABLED_HoldsTheDisk";
        STARTUPINFOA si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        if (CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            CloseHandle(pi.hThread);
            process_ = pi.hProcess;
            pid_ = pi.dwProcessId;
        }
#else
        // The child finds the drive letter in its drive map.
        set_env("DRAVO_DRIVES", std::string(1, drive.letter()) + "=" + drive.native_dir());
        char self[4096] = {};
        const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
        std::string filter = "--gtest_filter=DiskGuardHolder.DISABLED_HoldsTheDisk";
        char* argv[] = {self, const_cast<char*>("--gtest_also_run_disabled_tests"), &filter[0], nullptr};
        pid_t pid = 0;
        if (n > 0 && ::posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0) pid_ = uint32_t(pid);
#endif
    }
    ~HolderProcess() {
        if (running_) kill();
    }
    bool started() const { return pid_ != 0; }
    uint32_t pid() const { return pid_; }
    bool wait_ready() { return wait_for([&] { return path_exists(ready_) || !alive(); }) && path_exists(ready_); }
    // Lets the holder give the disk back and end; its exit code (0: held and released).
    int release() {
        write_whole_file(release_, "x");
        return wait_exit();
    }
    void kill() {
#ifdef _WIN32
        TerminateProcess(process_, 9);
#else
        ::kill(pid_t(pid_), SIGKILL);
#endif
        wait_exit();
    }

private:
    bool alive() {
#ifdef _WIN32
        return WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
#else
        int status = 0;
        const pid_t r = ::waitpid(pid_t(pid_), &status, WNOHANG);
        if (r == pid_t(pid_)) {
            running_ = false;
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return false;
        }
        return r == 0;
#endif
    }
    int wait_exit() {
        if (!running_) return code_;
#ifdef _WIN32
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        CloseHandle(process_);
        code_ = int(code);
#else
        int status = 0;
        ::waitpid(pid_t(pid_), &status, 0);
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
        running_ = false;
        return code_;
    }

    std::string ready_, release_;
    uint32_t pid_ = 0;
    bool running_ = true;
    int code_ = -1;
#ifdef _WIN32
    HANDLE process_ = nullptr;
#endif
};

class DiskGuard : public DiskPrepTest {};

// A manager of another process holds the disk: every job and a second manager of this process
// are refused, and the holder is named; once it lets go (or its process dies), the disk is free.
TEST_F(DiskGuard, ADiskIsHeldByOneProcessAtATime) {
    for (const char* as : {"manager", "job"}) {
        for (bool dies : {false, true}) {
            SCOPED_TRACE(std::string(as) + (dies ? ", holder killed" : ", holder releases"));
            TestDrive drive;
            ASSERT_TRUE(drive.ok());
            ASSERT_TRUE(format_drive(drive, 1280));
            const std::string disk = drive.disk();
            const std::string desc = read_whole_file(drive.path("KELDA_RECORD_FILE/AllocFiles.des"));
            HolderProcess holder(drive, as);
            ASSERT_TRUE(holder.started());
            ASSERT_TRUE(holder.wait_ready()) << "the holder process took the disk";

            fault_set_free_space(disk, 4096 * MIB);
            EXPECT_EQ(DRAVO_FormatDiskByNTFS(disk.c_str(), 0, "x"), DRAVO_DISK_IN_USE);
            EXPECT_EQ(DRAVO_ReallocateNtfsSpace(disk.c_str(), 0), DRAVO_DISK_IN_USE);
            EXPECT_EQ(DRAVO_FixFormatedDiskByNTFS(disk.c_str(), disk.c_str()), DRAVO_DISK_IN_USE);
            EXPECT_EQ(DRAVO_Convert42IndexAndDir(disk.c_str()), DRAVO_DISK_IN_USE);
            EXPECT_EQ(claim_disk_job(disk), DRAVO_DISK_IN_USE);
            EXPECT_FALSE(AddPartionInUsing({disk})) << "a second manager on the disk, in another process";
            EXPECT_EQ(disk_lock_holder(disk), holder.pid());
            EXPECT_EQ(DRAVO_CheckDisk(disk.c_str()), DRAVO_CHECK_FORMATTED) << "the lock file is no damage";
            EXPECT_EQ(read_whole_file(drive.path("KELDA_RECORD_FILE/AllocFiles.des")), desc);

            if (dies)
                holder.kill();
            else
                EXPECT_EQ(holder.release(), 0);
            EXPECT_EQ(disk_lock_holder(disk), 0u);
            ASSERT_TRUE(AddPartionInUsing({disk}));
            EXPECT_EQ(DRAVO_CheckDisk(disk.c_str()), DRAVO_CHECK_FORMATTED);
            RemovePartionInUsing({disk});
            ASSERT_EQ(claim_disk_job(disk), DRAVO_DISK_DONE);
            release_disk_job(disk);
            EXPECT_FALSE(path_exists(drive.path("KELDA_RECORD_FILE/" DRAVO_DISK_LOCK_FILE)))
                << "the last holder removes its lock file";
        }
    }
}

// Within one process the registry counts managers as before: two managers on one disk share
// the lock, and it goes with the last of them. A tree formatted before lock files existed
// (none there) is taken as it is.
TEST_F(DiskGuard, ManagersOfOneProcessShareTheDisk) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(format_drive(drive, 1280));
    const std::string disk = drive.disk();
    const std::string lock = drive.path("KELDA_RECORD_FILE/" DRAVO_DISK_LOCK_FILE);
    ASSERT_FALSE(path_exists(lock));
    ASSERT_TRUE(AddPartionInUsing({disk}));
    ASSERT_TRUE(AddPartionInUsing({disk}));
    EXPECT_TRUE(path_exists(lock));
    EXPECT_EQ(plat_lock_file_holder(lock.c_str()), plat_process_id());
    EXPECT_EQ(DRAVO_CheckDisk(disk.c_str()), DRAVO_CHECK_FORMATTED);
    RemovePartionInUsing({disk});
    EXPECT_TRUE(path_exists(lock)) << "one manager still has the disk";
    RemovePartionInUsing({disk});
    EXPECT_FALSE(path_exists(lock));
}

// The holder run by the test above in its own process.
TEST(DiskGuardHolder, DISABLED_HoldsTheDisk) {
    const std::string disk = env(HOLD_DISK);
    ASSERT_FALSE(disk.empty());
    const bool manager = env(HOLD_AS) == "manager";
    if (manager)
        ASSERT_TRUE(AddPartionInUsing({disk}));
    else
        ASSERT_EQ(claim_disk_job(disk), DRAVO_DISK_DONE);
    ASSERT_TRUE(write_whole_file(env(HOLD_READY), "x"));
    ASSERT_TRUE(wait_for([] { return path_exists(env(HOLD_RELEASE)); }, 600000));
    if (manager)
        RemovePartionInUsing({disk});
    else
        release_disk_job(disk);
}

// A link or a directory standing in for a record file: the check names it damaged, the fix
// puts a real record file in its place and never writes what the link points to.
TEST_F(DiskGuard, FixReplacesLinksAndDirectoriesStandingInForRecordFiles) {
#ifdef _WIN32
    const bool links = false;  // making links needs a privilege the test cannot count on
#else
    const bool links = true;
#endif
    for (const char* what : {"link", "directory"}) {
        if (std::string(what) == "link" && !links) continue;
        SCOPED_TRACE(what);
        TestDrive drive;
        ASSERT_TRUE(drive.ok());
        ASSERT_TRUE(format_drive(drive, 1280));
        const std::string pkg = drive.path("KELDA_RECORD_FILE/Package000");
        const std::string victim = drive.path("outside.bin");
        const std::string outside(4096, 'u');
        ASSERT_TRUE(write_whole_file(victim, outside));
        const std::string rec = record_file_path(pkg, 2);
        ASSERT_EQ(ZUL_DeleteFile(rec.c_str()), 0);
#ifndef _WIN32
        if (std::string(what) == "link")
            ASSERT_EQ(::symlink(plat_native_path(victim.c_str()).c_str(), plat_native_path(rec.c_str()).c_str()), 0);
#endif
        if (std::string(what) == "directory") {
            ASSERT_TRUE(make_dir(rec));
            ASSERT_TRUE(write_whole_file(rec + "/inner", "i"));
        }
        EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_HALF_BAKED);
        ASSERT_EQ(DRAVO_FixFormatedDiskByNTFS(drive.disk().c_str(), drive.disk().c_str()), DRAVO_DISK_DONE);
        ASSERT_TRUE(wait_for([&] {
            return DRAVO_GetFixProgress(drive.disk().c_str()) == 100 && !fix_job_table().running(drive.disk());
        }));
        EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_FORMATTED);
        EXPECT_FALSE(plat_is_link(rec.c_str()));
        EXPECT_FALSE(plat_is_dir(rec.c_str()));
        EXPECT_EQ(get_file_size(rec), REC_FILE_SIZE);
        EXPECT_EQ(read_whole_file(victim), outside) << "the file the link pointed to is untouched";
    }
}

// One stray byte behind the description: the fix writes it again at the size its header names,
// and the disk checks as formatted.
TEST_F(DiskGuard, FixDropsStrayBytesOfTheDescription) {
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(format_drive(drive, 1280));
    const std::string descPath = drive.path("KELDA_RECORD_FILE/AllocFiles.des");
    const std::string desc = read_whole_file(descPath);
    ASSERT_TRUE(write_whole_file(descPath, desc + "z"));
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_HALF_BAKED);
    ASSERT_EQ(DRAVO_FixFormatedDiskByNTFS(drive.disk().c_str(), drive.disk().c_str()), DRAVO_DISK_DONE);
    ASSERT_TRUE(wait_for([&] {
        return DRAVO_GetFixProgress(drive.disk().c_str()) == 100 && !fix_job_table().running(drive.disk());
    }));
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_FORMATTED);
    const std::string after = read_whole_file(descPath);
    ASSERT_EQ(after.size(), desc.size());
    EXPECT_EQ(after.substr(sizeof(ALLOC_HEADER)), desc.substr(sizeof(ALLOC_HEADER))) << "the package records";
}

// A torn copy on a full volume (no room for a temporary copy): the copy is restored where it
// lies from its sound partner; a restore that fails is told from two bad copies.
TEST_F(DiskGuard, TornCopyOnAFullVolumeIsRestoredInPlace) {
#ifdef _WIN32
    const uint32_t diskFull = 112;
#else
    const uint32_t diskFull = ENOSPC;
#endif
    TestDrive drive;
    ASSERT_TRUE(drive.ok());
    ASSERT_TRUE(format_drive(drive, 1280));
    const std::string pkg = drive.path("KELDA_RECORD_FILE/Package000");
    const std::string good = read_whole_file(index_file_path(pkg, false));
    const uint64_t seq = 41;
    ASSERT_TRUE(patch_file(index_file_path(pkg, true), 0, std::string(reinterpret_cast<const char*>(&seq), 8)));

    FAULT_RULE full;
    full.op = FAULT_OP_WRITE;
    full.pathContains = "TmpIndex01.bin";
    full.times = 0;
    full.error = diskFull;
    fault_add_rule(full);
    // A failing in-place write is reported as such, not as two bad copies.
    FAULT_RULE broken;
    broken.op = FAULT_OP_WRITE;
    broken.pathContains = "/Index01.bin";
    broken.error = 5;
    const int brokenId = fault_add_rule(broken);
    uint32_t count = 0;
    EXPECT_EQ(repair_index_copies(pkg, &count), INDEX_RESTORE_FAILED);
    EXPECT_EQ(fault_fired(brokenId), 1u);
    EXPECT_EQ(read_whole_file(index_file_path(pkg, false)), good) << "the sound copy is never written";

    EXPECT_EQ(repair_index_copies(pkg, &count), 1);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(read_whole_file(index_file_path(pkg, true)), good);
    EXPECT_FALSE(path_exists(pkg + "/TmpIndex01.bin"));
    fault_reset();
    EXPECT_EQ(DRAVO_CheckDisk(drive.disk().c_str()), DRAVO_CHECK_FORMATTED);
}

}  // namespace
