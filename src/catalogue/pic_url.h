// Picture URLs: "/i4/<volume id>/<package>/<file>/<serial hex>/<offset>/<picture len>/<addition
// len>", made from a picture's place and the volume map, and parsed back into a place.
#pragma once

#include <cstdint>
#include <string>

#include "catalogue/pic_head_check.h"

class CDravoRuntimeHelper;

constexpr size_t PIC_URL_GUID_MAX = 35;

// The URL text of a place with the given volume identifier.
std::string format_pic_url(const std::string& dirGuid, uint32_t packageId, uint32_t fileNo, uint32_t randomFlag,
                           uint32_t offset, uint32_t picLen, uint32_t additionLen);
// The URL of a written picture; the identifier is the volume map's for the first three
// characters of diskPartition (empty when the disk has no entry). False when no URL can be made.
bool MakePicUrl(CDravoRuntimeHelper* pRuntimeHelper, const PIC_LOCATION& loc, std::string* url);

// Splits a URL into its fields. The identifier may be empty (a disk without a volume-map
// entry) and holds at most 35 characters, none of them "/" or a control character; every
// number must be a plain decimal (hex for the serial) that fits 32 bits. Text may follow the
// seventh number (a query, a fragment, a name), except a path separator followed by a number,
// which would make the fields ambiguous, and control characters. 1 on success, 0 with a log
// line otherwise. diskPartition is left empty.
int parse_pic_url_fields(const char* url, PIC_LOCATION* loc, std::string* dirGuid);
// parse_pic_url_fields, then diskPartition from the volume map (empty when the identifier is
// empty or unknown).
int ParsePicUrl(CDravoRuntimeHelper* pRuntimeHelper, const char* url, PIC_LOCATION* loc, std::string* dirGuid);

// Package and file numbers of a record file path ("...Package%03d/rxv%05d.mp4"); false when
// either marker is missing.
bool pic_numbers_of_path(const std::string& path, uint32_t* packageId, uint32_t* fileNo);
// The record file path up to, not including, "KELDA_RECORD_FILE/" (the whole path when absent).
std::string pic_disk_partition_of_path(const std::string& path);
// "%sKELDA_RECORD_FILE/Package%03d/rxv%05d.mp4" of a place.
std::string pic_record_file_path(const PIC_LOCATION& loc);
