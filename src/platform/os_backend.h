// The operating-system backends (posix/ and win32/) behind the platform layer's public calls.
//
// Each os_* function only talks to the system: no fault rule, override or journal is consulted
// here. The public functions (ZUL_OpenFile, plat_presize_file, ZUL_AIOWriteFile, ...) are
// defined once, in common/, as a wrapper that applies the test seam and then forwards to these.
// Results, handles and last errors are those of the public function of the same meaning.
#pragma once

#include <cstdint>
#include <string>

#include "platform/async_io.h"
#include "platform/plat.h"
#include "platform/zul.h"

// ---- files ---------------------------------------------------------------------------------
ZUL_FILE os_open_file(const char* path, uint32_t flags, uint32_t attr);
int os_read_file(ZUL_FILE h, void* buf, uint32_t len, uint32_t* done);
int os_write_file(ZUL_FILE h, const void* buf, uint32_t len, uint32_t* done);
int os_file_seek(ZUL_FILE h, int64_t offset, int origin, int64_t* newPos);
int os_file_flush(ZUL_FILE h);
int os_file_stat(ZUL_FILE h, ZUL_FILE_STAT* st);
int os_delete_file(const char* path);
int os_copy_file(const char* from, const char* to, int failIfExists);
int os_rename_file(const char* from, const char* to);
bool os_replace_file(const char* from, const char* to);
bool os_presize_file(ZUL_FILE h, uint64_t n);

// The error a write or flush reports once the device is gone (a simulated power cut).
uint32_t os_device_lost_error();

// ---- directories and attributes ----------------------------------------------------------------
PLAT_MKDIR_RESULT os_make_dir(const char* path);
bool os_set_file_attributes(const char* path, uint32_t attr);

// ---- volumes ---------------------------------------------------------------------------------
uint32_t os_get_drive_type(const char* root);
bool os_get_disk_free_space(const char* path, uint64_t* freeToCaller, uint64_t* totalBytes);
uint32_t os_get_sector_size(const char* path);
bool os_get_volume_info(const char* root, uint32_t* serial, std::string* label, std::string* fsName);

// ---- asynchronous files ------------------------------------------------------------------------
ZUL_AIO_FILE os_aio_open_file(const char* path);
int os_aio_close_file(ZUL_AIO_FILE f);
int os_aio_bind_file(ZUL_AIO_PORT port, ZUL_AIO_FILE f, uintptr_t key);
int os_aio_write_file(ZUL_AIO_FILE f, const void* buf, uint32_t len, ZUL_AIO_OVERLAPPED* ov);
int os_aio_write_file_gather(ZUL_AIO_FILE f, const ZUL_AIO_SEGMENT* segs, int count, ZUL_AIO_OVERLAPPED* ov);
int os_aio_post_queued_completion_status(ZUL_AIO_PORT port, uint32_t bytes, uintptr_t key, ZUL_AIO_OVERLAPPED* ov);
