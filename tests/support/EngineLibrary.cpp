/*
 * Opens the library named by the environment once and looks up its functions by mangled name. The
 * handle or the reason for failure is kept for the life of the process, so a failed opening is
 * reported again on later calls and not retried.
 */
#include "tests/support/EngineLibrary.h"

#include <dlfcn.h>

#include <cstdlib>

namespace tarv::test {

namespace {

struct Opened {
    void* handle = nullptr;
    std::string error;
};

const Opened& Library() {
    static const Opened opened = [] {
        Opened o;
        const char* path = std::getenv("TARV_ENGINE_LIB");
        if (path == nullptr || *path == '\0') {
            o.error = "TARV_ENGINE_LIB is not set";
            return o;
        }
        // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the
        // opening and not a later call.
        o.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (o.handle == nullptr) {
            const char* why = dlerror();
            o.error = why != nullptr ? why : "dlopen failed";
        }
        return o;
    }();
    return opened;
}

}  // namespace

void* EngineLibrary(std::string* error) {
    const Opened& opened = Library();
    if (opened.handle == nullptr && error != nullptr) {
        *error = opened.error;
    }
    return opened.handle;
}

void* EngineSymbol(const char* mangled, std::string* error) {
    void* handle = EngineLibrary(error);
    if (handle == nullptr) {
        return nullptr;
    }
    void* symbol = dlsym(handle, mangled);
    if (symbol == nullptr && error != nullptr) {
        *error += std::string(" missing ") + mangled;
    }
    return symbol;
}

}  // namespace tarv::test
