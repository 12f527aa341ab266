#include "catalogue/pic_head_check.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "catalogue/storage_layout.h"
#include "platform/plat.h"
#include "platform/zul.h"
#include "platform/zullog.h"
#include "util/text_util.h"

namespace {
std::atomic<uint32_t>& serial_counter() {
    static std::atomic<uint32_t> counter{ZUL_Rand()};
    return counter;
}
}  // namespace

uint32_t pic_serial_next() { return serial_counter().fetch_add(1); }
void pic_serial_reseed() { serial_counter().store(ZUL_Rand()); }
void pic_serial_set(uint32_t value) { serial_counter().store(value); }

uint32_t pic_head_sum(const pic_head& h) {
    pic_head copy = h;
    if (copy.status == 1) copy.status = 0;
    return crc32_calc(&copy, offsetof(pic_head, check_sum));
}

void pic_head_fill(pic_head* h, const PIC_WRITE_PARAM& p) {
    std::memset(h, 0, sizeof(*h));
    h->zor_pic = PIC_HEAD_FLAG;
    h->status = 0;
    h->tick = int64_t(now_ms());
    h->total_len = p.picLen + p.additionLen;
    h->addition_len = p.additionLen;
    // The UUID's bytes in the order of its text form, which is the RFC 4122 byte order.
    if (!plat_uuid_create(h->uuid)) {
        for (int i = 0; i < 16; i += 4) {
            const uint32_t r = ZUL_Rand();
            std::memcpy(h->uuid + i, &r, 4);
        }
    }
    h->pic_time = p.pic_time;
    h->picType = p.picType;
    h->random_flag = pic_serial_next();
    h->check_sum = pic_head_sum(*h);
}

static bool check_sum_ok(const pic_head& h, const char* name) {
    const uint32_t calc = pic_head_sum(h);
    if (calc == h.check_sum) return true;
    LOG_ERROR("<%s [%d] %s>,%s sum fail, request data may has been recover,calc check_sum=%u, data_store.check_sum=%u",
              name, calc, h.check_sum);
    return false;
}

bool check_header(const pic_head& h) {
    if (!check_sum_ok(h, "check_header")) return false;
    if (h.zor_pic != PIC_HEAD_FLAG) {
        LOG_ERROR("<%s [%d] %s>,check_header fail, pic flag err, flag=0x%x, ZOR_VRB_PIC_FLAG=0x%x", h.zor_pic,
                  ZOR_VRB_PIC_FLAG);
        return false;
    }
    return true;
}

bool check_vrb_header(const pic_head& h) {
    if (!check_sum_ok(h, "check_vrb_header")) return false;
    if (h.zor_pic != ZOR_VRB_PIC_FLAG) {
        LOG_ERROR("<%s [%d] %s>,check_vrb_header fail, pic flag err, flag=0x%x, ZOR_VRB_PIC_FLAG=0x%x", h.zor_pic,
                  ZOR_VRB_PIC_FLAG);
        return false;
    }
    return true;
}

bool verify_header(const pic_head& h, uint32_t random_flag) {
    if (!check_header(h)) return false;
    if (h.random_flag != random_flag) {
        LOG_ERROR("<%s [%d] %s>,verify_header not the same random flag, head random_flag(%u) != request random_flag(%u)",
                  h.random_flag, random_flag);
        return false;
    }
    return true;
}

std::string pic_session_key(const char* cameraId, uint32_t sessionType) {
    char suffix[16];
    // "%03d" cut to three characters: a type of 1000 or more keeps its first three digits.
    std::snprintf(suffix, sizeof(suffix), "%03d", int(sessionType));
    suffix[3] = '\0';
    std::string key = (cameraId && *cameraId) ? cameraId : PIC_DEFAULT_CAMERA_ID;
    key += "_";
    key += suffix;
    return key;
}
