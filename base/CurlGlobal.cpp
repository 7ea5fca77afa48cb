/*
 * Runs libcurl's global set-up once; racing first callers wait until it finishes.
 */
#include "base/CurlGlobal.h"

#include <curl/curl.h>

#include <mutex>

namespace QOVA {

void EnsureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace QOVA
