// Loads the shared library the way a host does and calls the manager through its raw virtual
// table: slot numbers, calling convention and argument passing must match what a host compiled
// with Microsoft's compiler expects (thiscall, one destructor slot at 38, overloads at 6/7 and
// 12/13). The library's log, sent to a file, shows which operation ran with which arguments.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "dravo/dravo.h"

#if defined(_WIN32)
#include <windows.h>
#define HOST_THISCALL __thiscall
#define HOST_STDCALL __stdcall
#else
#include <dlfcn.h>
#define HOST_THISCALL
#define HOST_STDCALL
#endif

namespace {

const char* kLogFile = "dravo_abi_test.log";

struct Library {
    void* handle = nullptr;
    Library() {
        std::remove(kLogFile);
#if defined(_WIN32)
        _putenv_s("DRAVO_LOG_FILE", kLogFile);
        _putenv_s("DRAVO_LOG_LEVEL", "1");
        handle = (void*)LoadLibraryA("dravo.dll");
#else
        setenv("DRAVO_LOG_FILE", kLogFile, 1);
        setenv("DRAVO_LOG_LEVEL", "1", 1);
        handle = dlopen(DRAVO_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
    }
    void* sym(const char* plain, const char* decorated) const {
#if defined(_WIN32)
        (void)plain;
        return (void*)GetProcAddress((HMODULE)handle, decorated);
#else
        (void)decorated;
        return dlsym(handle, plain);
#endif
    }
};

Library& lib() {
    static Library l;
    return l;
}

std::string log_text() {
    std::ifstream f(kLogFile, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Text logged since the mark.
struct LogMark {
    size_t at = log_text().size();
    std::string since() const {
        std::string t = log_text();
        return at <= t.size() ? t.substr(at) : t;
    }
};

typedef ZUL_BOOL(HOST_STDCALL* NewFn)(DravoManager**);
typedef ZUL_BOOL(HOST_STDCALL* DelFn)(DravoManager**);

template <typename Fn>
Fn slot(DravoManager* m, int index) {
    void** table = *reinterpret_cast<void***>(m);
    return reinterpret_cast<Fn>(table[index]);
}

class ManagerAbi : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(lib().handle, nullptr) << "library could not be loaded";
        newFn = reinterpret_cast<NewFn>(lib().sym("DRAVO_NewDiskClass", "_DRAVO_NewDiskClass@4"));
        delFn = reinterpret_cast<DelFn>(lib().sym("DRAVO_DelDiskClass", "_DRAVO_DelDiskClass@4"));
        ASSERT_NE(newFn, nullptr);
        ASSERT_NE(delFn, nullptr);
        ASSERT_EQ(newFn(&mgr), 1);
        ASSERT_NE(mgr, nullptr);
    }
    void TearDown() override {
        if (mgr) {
            EXPECT_EQ(delFn(&mgr), 1);
        }
    }
    NewFn newFn = nullptr;
    DelFn delFn = nullptr;
    DravoManager* mgr = nullptr;
};

TEST(ExportTable, EveryExportIsPresentWithItsDecoration) {
    ASSERT_NE(lib().handle, nullptr);
    struct Export {
        const char* plain;
        const char* decorated;
    };
    const Export exports[] = {
        {"DRAVO_NewDiskClass", "_DRAVO_NewDiskClass@4"},
        {"DRAVO_DelDiskClass", "_DRAVO_DelDiskClass@4"},
        {"DRAVO_FormatDiskByNTFS", "_DRAVO_FormatDiskByNTFS@12"},
        {"DRAVO_ReallocateNtfsSpace", "_DRAVO_ReallocateNtfsSpace@8"},
        {"DRAVO_CancelFormatDisk", "_DRAVO_CancelFormatDisk@4"},
        {"DRAVO_GetFormatProgress", "_DRAVO_GetFormatProgress@4"},
        {"DRAVO_GetFormatedError", "_DRAVO_GetFormatedError@4"},
        {"DRAVO_CheckDisk", "_DRAVO_CheckDisk@4"},
        {"DRAVO_CheckFilesystem", "_DRAVO_CheckFilesystem@8"},
        {"DRAVO_GetFormatedSpace", "_DRAVO_GetFormatedSpace@4"},
        {"DRAVO_GetFormatSpaceEx", "_DRAVO_GetFormatSpaceEx@4"},
        {"CalculateFormatedSpace", "CalculateFormatedSpace"},
        {"DRAVO_FormatDiskByEXT2", "_DRAVO_FormatDiskByEXT2@12"},
        {"DRAVO_FixFormatedDiskByEXT2", "_DRAVO_FixFormatedDiskByEXT2@8"},
        {"DRAVO_FormatDiskByFAT64", "_DRAVO_FormatDiskByFAT64@12"},
        {"DRAVO_Convert42IndexAndDir", "_DRAVO_Convert42IndexAndDir@4"},
        {"DRAVO_FixFormatedDiskByNTFS", "_DRAVO_FixFormatedDiskByNTFS@8"},
        {"DRAVO_FixFormatedDiskByFAT64", "_DRAVO_FixFormatedDiskByFAT64@8"},
        {"DRAVO_CancelFixDisk", "_DRAVO_CancelFixDisk@4"},
        {"DRAVO_GetFixProgress", "_DRAVO_GetFixProgress@4"},
        {"DRAVO_ExportPicFromFile", "_DRAVO_ExportPicFromFile@28"},
    };
    for (const auto& e : exports) EXPECT_NE(lib().sym(e.plain, e.decorated), nullptr) << e.decorated;
    // Internal symbols stay hidden.
    EXPECT_EQ(lib().sym("PartionInUsing", "PartionInUsing"), nullptr);
}

TEST_F(ManagerAbi, FactoryRefusesNullArguments) {
    EXPECT_EQ(newFn(nullptr), 0);
    DravoManager* none = nullptr;
    EXPECT_EQ(delFn(nullptr), 0);
    EXPECT_EQ(delFn(&none), 0);
    EXPECT_EQ(none, nullptr);
}

TEST_F(ManagerAbi, SlotsRunTheirOperationWithTheirArguments) {
    LogMark mark;
    // slot 1: Release on an uninitialized manager
    EXPECT_EQ((slot<ZUL_BOOL(HOST_THISCALL*)(void*)>(mgr, 1))(mgr), 0);
    // slot 3: WriteMediaData(handle, buf, len, type, recType)
    uint8_t buf[16] = {0};
    EXPECT_EQ((slot<int(HOST_THISCALL*)(void*, uint64_t, const uint8_t*, uint32_t, int, uint8_t)>(mgr, 3))(
                  mgr, 0x1122334455667788ull, buf, 10, 1, 7),
              -1);
    // slots 6 and 7: the two CloseWriteSession overloads
    EXPECT_EQ((slot<ZUL_BOOL(HOST_THISCALL*)(void*, uint64_t, int)>(mgr, 6))(mgr, 77, 0), 0);
    EXPECT_EQ((slot<ZUL_BOOL(HOST_THISCALL*)(void*, uint64_t)>(mgr, 7))(mgr, 78), 0);
    // slots 12 and 13: the two CloseWriteSessionEx overloads
    EXPECT_EQ((slot<ZUL_BOOL(HOST_THISCALL*)(void*, uint64_t, int)>(mgr, 12))(mgr, 1212, 1), 0);
    EXPECT_EQ((slot<ZUL_BOOL(HOST_THISCALL*)(void*, uint64_t)>(mgr, 13))(mgr, 1313), 0);
    // slot 14: SwitchSegmentEx(handle, i64, i64)
    EXPECT_EQ((slot<int(HOST_THISCALL*)(void*, uint64_t, int64_t, int64_t)>(mgr, 14))(mgr, 14, -5, 1700000000), 0);
    // slot 15: CheckVideoByDate with the date passed by value
    DRAVO_DATE d{2026, 12, 22};
    EXPECT_EQ((slot<ZUL_BOOL(HOST_THISCALL*)(void*, DRAVO_DATE)>(mgr, 15))(mgr, d), 0);
    // slot 29: GetStoreSpaceInfo writes through both pointers
    double formatted = 5.0, unused = 6.0;
    (slot<void(HOST_THISCALL*)(void*, double*, double*)>(mgr, 29))(mgr, &formatted, &unused);
    EXPECT_EQ(formatted, 0.0);
    EXPECT_EQ(unused, 0.0);
    // slot 32: LockVideoData stores -1 through the error pointer when not initialized
    int err = 0;
    PDRAVO_LOCK_INFO_DETAIL_LIST list = nullptr;
    EXPECT_EQ((slot<int(HOST_THISCALL*)(void*, const char*, uint32_t, int64_t, int64_t, PDRAVO_LOCK_INFO_DETAIL_LIST*,
                                        int*)>(mgr, 32))(mgr, "cam32", 1, 100, 200, &list, &err),
              0);
    EXPECT_EQ(err, -1);
    // slot 37: GetLockedFileNum
    EXPECT_EQ((slot<int(HOST_THISCALL*)(void*)>(mgr, 37))(mgr), -1);
    // slot 47: DownLoadPic clears type and time
    uint32_t type = 99;
    int64_t t = 99;
    PIC_DATA pic{nullptr, 0}, add{nullptr, 0};
    EXPECT_EQ((slot<int(HOST_THISCALL*)(void*, const char*, PIC_DATA*, uint32_t*, PIC_DATA*, int64_t*)>(mgr, 47))(
                  mgr, "/i4/x", &pic, &type, &add, &t),
              0);
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(t, 0);
    // slot 48 calls slot 5 through the table
    EXPECT_EQ((slot<ZUL_BOOL(HOST_THISCALL*)(void*, uint64_t)>(mgr, 48))(mgr, 4848), 0);
    // slot 55: ReadNextSmartData answers 3; slot 56 is the last slot
    DRAVO_SMART_ITEM item{};
    EXPECT_EQ((slot<int(HOST_THISCALL*)(void*, uint64_t, DRAVO_SMART_ITEM*)>(mgr, 55))(mgr, 55, &item), 3);
    EXPECT_EQ((slot<ZUL_BOOL(HOST_THISCALL*)(void*, uint64_t)>(mgr, 56))(mgr, 5656), 0);

    std::string log = mark.since();
    const char* expected[] = {
        "Release Fail, this=",
        "hWriteSession=1234605616436508552, pBuf=",
        "uBufLen=10, iDataType=1, uRecType=7, not init yet.",
        "hWriteSession=77, bAddtoOldSession=0, not init yet.",
        "CloseWriteSession Fail, this=",
        "hWriteSession=78, not init yet.",
        "hWriteSession=1212, bAddtoOldSession=1, not init yet.",
        "hWriteSession=1313, not init yet.",
        "hWriteSession=14, tPreTime=-5, tCurTime=1700000000, not init yet.",
        "date=2026-12-22, not init yet.",
        "cameraID=cam32, sessionType=1, beginTime=100, endTime=200, not init yet.",
        "GetLockedFileNum Fail",
        "Enter DownLoadPic, url=/i4/x",
        "Enter FlushPicData hWriteSession=4848",
        "FlushData Fail, this=",
        "hReadSession=55, pItem=",
        "CloseReadSmartSession Fail, this=",
        "hReadSession=5656, not init yet.",
    };
    for (const char* e : expected) EXPECT_NE(log.find(e), std::string::npos) << "missing in log: " << e;
    // The overload at slot 7 must not be the one taking bAddtoOldSession.
    EXPECT_EQ(log.find("hWriteSession=78, bAddtoOldSession"), std::string::npos);
}

TEST_F(ManagerAbi, DestructorSlotWithFlagOneDestroysAndFrees) {
    LogMark mark;
    char addr[32];
    snprintf(addr, sizeof addr, "%p", (void*)mgr);
    void* ret = (slot<void*(HOST_THISCALL*)(void*, unsigned)>(mgr, DRAVO_MANAGER_DESTRUCTOR_SLOT))(mgr, 1);
    EXPECT_EQ(ret, (void*)mgr);
    mgr = nullptr;  // freed by the slot; the leak checker of the sanitized build sees it otherwise
    std::string log = mark.since();
    EXPECT_NE(log.find(std::string("~CDravoManagerImpl this=") + addr), std::string::npos) << log;
}

}  // namespace
