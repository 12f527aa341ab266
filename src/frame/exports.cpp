// The manager factory.
#include <new>

#include "frame/DravoManagerImpl.h"
#include "frame/interface_objects.h"
#include "platform/zullog.h"

extern "C" {

ZUL_BOOL DRAVO_CALL DRAVO_NewDiskClass(DravoManager** pClass) {
    if (pClass == nullptr) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_NewDiskClass return false by pClass==NULL.");
        return 0;
    }
    *pClass = new (std::nothrow) CDravoManagerImpl();
    if (*pClass == nullptr) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_NewDiskClass return false *pClass==NULL, new CDravoManagerImpl return NULL.");
        return 0;
    }
    // Maps, lists and strings handed to the host come from its runtime's heap; without it those
    // operations fail (and say so), the others work.
    if (!host_heap_available())
        LOG_ERROR("<%s [%d] %s>,DRAVO_NewDiskClass, ucrtbase.dll malloc/free not found: operations that hand "
                  "maps, lists, strings or pictures to the host will fail.");
    LOG_NOTICE("<%s [%d] %s>,DRAVO_NewDiskClass return true, *pClass=%p.", (void*)*pClass);
    return 1;
}

ZUL_BOOL DRAVO_CALL DRAVO_DelDiskClass(DravoManager** pClass) {
    if (pClass == nullptr || *pClass == nullptr) {
        LOG_ERROR("<%s [%d] %s>,DRAVO_DelDiskClass return false, by NULL==pClass || NULL==*pClass.");
        return 0;
    }
    LOG_NOTICE("<%s [%d] %s>,DRAVO_DelDiskClass, *pClass=%p.", (void*)*pClass);
    (*pClass)->ScalarDeletingDestructor(1);
    *pClass = nullptr;
    return 1;
}
}
