// Feeds bytes to the reply parser's header-block search, the part of the reply parser that runs
// without a connection (the rest of the framing runs on the client's socket thread).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/CServerPushClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    // A copy of exactly the input, so any read past it is caught.
    const std::vector<unsigned char> bytes(data, data + size);
    const int length = static_cast<int>(bytes.size());
    int bad = -1;
    const int end = QOVA::CServerPushClient::FindHeaderBlockEnd(bytes.data(), length, &bad);
    if (end > length || (end < 0 && (bad < 0 || bad >= length))) {
        __builtin_trap();
    }
    return 0;
}
