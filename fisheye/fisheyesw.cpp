// The four functions of libfisheyesw. No exception leaves them.
#include "fisheye/fisheyesw.h"

#include <new>

#include "fisheye/FisheyeInstance.h"

extern "C" {

int Fisheye_Initial(FisheyeHandle* handle, uint32_t interfaceCode) {
    if (handle == nullptr || interfaceCode != FISHEYE_INTERFACE_CODE)
        return FISHEYE_ERROR_ARGUMENT;
    // The nothrow form turns a failed allocation into a null pointer, and *handle is written after
    // that check, so the caller's value survives a failure.
    FisheyeInstance* instance = new (std::nothrow) FisheyeInstance;
    if (instance == nullptr)
        return FISHEYE_ERROR_MEMORY;
    *handle = instance;
    return 0;
}

int Fisheye_SetOption(FisheyeHandle handle, const FisheyeOptionBlock* block) {
    if (handle == nullptr || block == nullptr)
        return FISHEYE_ERROR_ARGUMENT;
    return handle->SetOption(*block);
}

int Fisheye_OneFrame(FisheyeHandle handle) {
    if (handle == nullptr)
        return FISHEYE_ERROR_ARGUMENT;
    // C callers cannot catch C++ exceptions, so they become codes here, with lack of memory kept
    // distinct from other failures.
    try {
        return handle->OneFrame();
    } catch (const std::bad_alloc&) {
        return FISHEYE_ERROR_MEMORY;
    } catch (...) {
        return FISHEYE_ERROR_ARGUMENT;
    }
}

int Fisheye_Release(FisheyeHandle* handle) {
    if (handle == nullptr)
        return FISHEYE_ERROR_ARGUMENT;
    // Deleting null does nothing, so releasing twice through one address works; other copies of
    // the handle are left dangling.
    delete *handle;
    *handle = nullptr;
    return 0;
}

}  // extern "C"
