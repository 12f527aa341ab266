// Unbuffered overlapped files completing on a completion port.
//
// A write is issued with a caller-owned ZUL_AIO_OVERLAPPED that names the file offset and a
// user pointer; when it is done a packet (overlapped pointer, byte count, status, key) is
// queued on the port the file is bound to. Any number of threads may wait on one port; a
// packet without an overlapped pointer can be posted to wake one of them. Issuing a write
// never waits for the disk.
//
// Windows: CreateFileA with FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED, an I/O completion
// port, WriteFile, GetQueuedCompletionStatus, PostQueuedCompletionStatus, CancelIoEx.
// Linux: O_DIRECT files (buffered where the file system refuses O_DIRECT) written by a pool of
// I/O threads that each port owns; their completions are queued on the port.
//
// Unbuffered transfers need a sector-aligned offset and length and a sector-aligned buffer
// (page-aligned memory from plat_page_alloc always is).
//
// The fault seam applies to opens (FAULT_OP_OPEN) and writes (FAULT_OP_WRITE, gathered ones
// included, by their total length) on the path the file was opened with: a failing write fails
// at once (no packet); a short one completes with fewer bytes than asked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/zul.h"

// Status codes shared by both targets (Windows numbering).
enum : uint32_t {
    ZUL_AIO_ERROR_INVALID_HANDLE = 6,
    ZUL_AIO_ERROR_INVALID_PARAMETER = 87,
    ZUL_AIO_WAIT_TIMEOUT = 258,
    ZUL_AIO_ERROR_ABANDONED_WAIT = 735,  // the port was closed while waiting
    ZUL_AIO_ERROR_ABORTED = 995,         // the transfer was cancelled
    ZUL_AIO_ERROR_IO_PENDING = 997,      // the transfer was issued and completes later
};

#define ZUL_AIO_INFINITE 0xFFFFFFFFu

// One transfer. The caller owns it and keeps it alive, unchanged, until its packet has been
// taken from the port.
struct ZUL_AIO_OVERLAPPED {
    // The platform's own per-transfer state: the OVERLAPPED on Windows (it must stay first, so
    // that the system's pointer is this record's address).
    alignas(8) unsigned char system[32];
    uint64_t offset;  // file offset of the transfer
    void* user;       // the caller's pointer, untouched by the platform
    void* gather = nullptr;  // the platform's, for a gathered write until its packet is taken
};

// One piece of a gathered write: len bytes from buf. Both are multiples of the sector size, and
// buf is page aligned (Windows gathers whole pages).
struct ZUL_AIO_SEGMENT {
    const void* buf;
    uint32_t len;
};
// The most pieces one gathered write takes.
constexpr int ZUL_AIO_MAX_SEGMENTS = 16;

struct ZUL_AIO_FILE_OBJ;
typedef ZUL_AIO_FILE_OBJ* ZUL_AIO_FILE;
#define ZUL_AIO_INVALID_FILE ((ZUL_AIO_FILE)(intptr_t)-1)

struct ZUL_AIO_PORT_OBJ;
typedef ZUL_AIO_PORT_OBJ* ZUL_AIO_PORT;

// What a waiter takes from the port.
struct ZUL_AIO_PACKET {
    ZUL_AIO_OVERLAPPED* ov;  // null for a posted empty packet
    uint32_t bytes;          // bytes transferred (or the posted value)
    uint32_t status;         // 0 success, else the transfer's system error code
    uintptr_t key;           // the key the file was bound with (or the posted value)
};

// Address space for bytes of page-aligned buffers, reading as zeros, whose pages are made when
// first touched; the whole span is given back with ZUL_AIOReleaseBuffers. Reserved once, the
// buffers are made later without mapping calls, which would hold up the page faults of every
// other thread while they change the address space. Null where the platform reserves no space
// this way (Windows: buffers are then allocated as they are made).
void* ZUL_AIOReserveBuffers(size_t bytes);
void ZUL_AIOReleaseBuffers(void* p, size_t bytes);
// Makes the pages of [p, p + bytes) of a reserved span now, leaving their contents as they are
// (so it may run while another thread uses them). False where the system cannot: they are then
// made when first touched.
bool ZUL_AIOPrepareBuffers(void* p, size_t bytes);
// Gives the pages of [p, p + bytes) (page aligned, of a reserved span or of plat_page_alloc
// memory) back to the system now; they read as zeros when next touched. False where the system
// cannot (nothing changes). Freeing many pages takes time: spread over threads, and done while
// the disk is still busy, it keeps that time out of a shutdown's wait.
bool ZUL_AIODiscardBuffers(void* p, size_t bytes);

// Opens an existing file for unbuffered overlapped writing; other handles may read and write
// it at the same time. ZUL_AIO_INVALID_FILE on failure (last error set).
ZUL_AIO_FILE ZUL_AIOOpenFile(const char* path);
// Closes the handle. Transfers still under way finish first on Linux; the caller normally
// closes only after the last completion.
int ZUL_AIOCloseFile(ZUL_AIO_FILE f);
// True while the file is written without system buffering (false after the buffered fallback).
bool ZUL_AIOIsUnbuffered(ZUL_AIO_FILE f);
// The path the file was opened with (empty for an invalid handle).
const char* ZUL_AIOFilePath(ZUL_AIO_FILE f);

// A port bound to no file yet. Null on failure.
ZUL_AIO_PORT ZUL_AIOCreateIoCompletionPort();
// Completions of f's transfers go to port with key. A file is bound to one port for its life.
int ZUL_AIOBindFile(ZUL_AIO_PORT port, ZUL_AIO_FILE f, uintptr_t key);
// Closes the port: waiters return with ZUL_AIO_ERROR_ABANDONED_WAIT, packets still queued are
// dropped. The caller closes it after the last packet it cares about.
int ZUL_AIOClosePort(ZUL_AIO_PORT port);

// Writes len bytes from buf at ov->offset.
//   0: done at once; its packet still arrives on the port;
//  -1 with last error ZUL_AIO_ERROR_IO_PENDING: issued, the packet arrives when it is done;
//  -1 with another last error: not issued, no packet will arrive.
int ZUL_AIOWriteFile(ZUL_AIO_FILE f, const void* buf, uint32_t len, ZUL_AIO_OVERLAPPED* ov);
// Writes the count segments, in order, as one transfer of their total length at ov->offset.
// Results as ZUL_AIOWriteFile. A transfer cut short keeps whole sectors of the first segments.
// Windows: WriteFileGather (the segments' pages); Linux: pwritev.
int ZUL_AIOWriteFileGather(ZUL_AIO_FILE f, const ZUL_AIO_SEGMENT* segs, int count, ZUL_AIO_OVERLAPPED* ov);
// Cancels the file's transfers that have not been carried out yet; each still completes, with
// status ZUL_AIO_ERROR_ABORTED. Transfers already under way finish normally.
int ZUL_AIOCancelIo(ZUL_AIO_FILE f);

// Waits at most timeoutMs (ZUL_AIO_INFINITE: for ever) for a packet. 0: *pkt holds one;
// -1: none (last error ZUL_AIO_WAIT_TIMEOUT, or ZUL_AIO_ERROR_ABANDONED_WAIT once the port is
// closed, or ZUL_AIO_ERROR_INVALID_HANDLE).
int ZUL_AIOGetQueuedCompletionStatus(ZUL_AIO_PORT port, ZUL_AIO_PACKET* pkt, uint32_t timeoutMs);
// Queues a packet of the caller's making (status 0); ov may be null.
int ZUL_AIOPostQueuedCompletionStatus(ZUL_AIO_PORT port, uint32_t bytes, uintptr_t key, ZUL_AIO_OVERLAPPED* ov);
