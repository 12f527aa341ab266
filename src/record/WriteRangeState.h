// Readers of record files that this process may be writing at the same time: a picture read
// from its record file just after it was written, and the export of a file being recorded. The
// writers of the process answer whether bytes they were handed are on the disk yet, so that a
// reader never takes bytes that are still on their way there for the picture they belong to.
#pragma once

#include <cstdint>

class CWriteWrap;

enum { WRITE_RANGE_SETTLED = 0, WRITE_RANGE_PENDING = 1 };

// Every running writer of the process is listed from InitializeWrite until Destroy begins.
void write_range_register(CWriteWrap* writer);
void write_range_unregister(CWriteWrap* writer);

// CWriteWrap::VideoRangeState asked of every running writer: PENDING when one of them has the
// range pending. *growFrom: the lowest offset from which one of them may still hand over video
// bytes of the file (INT64_MAX when none can).
int write_video_range_state(const char* path, uint64_t begin, uint64_t end, bool push, int64_t* growFrom = nullptr);

// Queues the range's staged bytes for writing and waits until the bytes of the range handed
// over so far are on the disk, at most waitMs, looking again every few milliseconds. True when
// they are (at once when no writer has the file open). *growFrom as above, when the call began:
// bytes of the range above it are the ones not waited for. For readers only: never called on
// the recording path.
bool write_video_range_wait(const char* path, uint64_t begin, uint64_t end, uint32_t waitMs,
                            int64_t* growFrom = nullptr);
