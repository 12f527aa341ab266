#include "catalogue/session_camera_id.h"

#include <cstdio>

std::string session_type_suffix(uint32_t sessionType) {
    char text[16];
    std::snprintf(text, sizeof(text), "_%03u", sessionType);
    return std::string(text).substr(0, 4);
}

std::string make_session_camera_id(const char* cameraId, uint32_t sessionType) {
    std::string id = (cameraId && *cameraId) ? cameraId : SESSION_DEFAULT_CAMERA_ID;
    return id + session_type_suffix(sessionType);
}
