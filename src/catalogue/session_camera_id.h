// Session camera id: a camera id joined with its session type, the text that non-video
// sessions store in cameraId and the key of the camera day quota table.
#pragma once

#include <cstdint>
#include <string>

// Camera id used when a session gives none.
#define SESSION_DEFAULT_CAMERA_ID "57A44A1777E388e32D83811A925057C7"

// "_%03u" of the session type cut to four characters ("_001", "_002", "_100" for 1000).
std::string session_type_suffix(uint32_t sessionType);
// cameraId (or the default id when null or empty) followed by session_type_suffix.
std::string make_session_camera_id(const char* cameraId, uint32_t sessionType);
