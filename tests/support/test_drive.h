// Test fixtures shared by the suites: a scratch drive letter backed by an empty directory,
// and capture of log lines.
#pragma once

#include <mutex>
#include <string>
#include <vector>

// A drive letter whose volume is an empty scratch directory for the life of the object.
// Linux: a new directory under $TMPDIR mapped through the drive map. Windows (wine): one of the
// letters of DRAVO_TEST_DRIVES (mapped by scripts/wine-setup.sh), emptied first.
class TestDrive {
public:
    TestDrive();
    ~TestDrive();
    TestDrive(const TestDrive&) = delete;
    TestDrive& operator=(const TestDrive&) = delete;

    bool ok() const { return letter_ != 0; }
    char letter() const { return letter_; }
    const std::string& disk() const { return disk_; }        // "Q:"
    std::string path(const std::string& rel) const;          // "Q:/" + rel
    const std::string& native_dir() const { return native_; }  // directory as the OS names it

private:
    char letter_ = 0;
    std::string disk_;
    std::string native_;
};

// Collects log lines while alive.
class LogCapture {
public:
    explicit LogCapture(int level = 1);
    ~LogCapture();
    std::vector<std::string> lines() const;
    bool contains(const std::string& needle) const;
    void clear();

private:
    mutable std::mutex m_;
    std::vector<std::string> lines_;
    int old_level_;
};

// Writes a file of the given bytes through the platform layer; returns false on failure.
bool write_whole_file(const std::string& path, const std::string& bytes);
// Reads a whole file through the platform layer; empty on failure.
std::string read_whole_file(const std::string& path);
