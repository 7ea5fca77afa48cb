// Hands the input to the talk client's reply handling as a camera's replies: the first byte
// picks the make (and the UDP model), the second the state, the third how the rest is cut into
// reads. Also the index record reader, the challenge reader and the port reader.
#include <cstdint>
#include <string>
#include <string_view>

#include "talk/CAudioInReceiver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) {
        return 0;
    }
    static const int32_t kMakes[] = {8, 8, 9, 12, 13, 23, 24, 59, 62, 66, 67};
    static const int32_t kStates[] = {0, 1, 2, 3, 5, 7, 8, 9};
    const size_t pick = data[0] % (sizeof kMakes / sizeof kMakes[0]);
    TalkTarget target;
    target.user = "admin";
    target.password = "pw";
    target.digestUri = "/p";
    target.path = "/p";
    target.hostText = "cam";
    target.make = kMakes[pick];
    target.model = pick == 1 ? CAudioInReceiver::kUdpModel : "";
    CAudioInReceiver client;
    client.Configure(target);
    client.PrepareForFeed("127.0.0.1", kStates[data[1] % (sizeof kStates / sizeof kStates[0])]);
    const size_t step = 1 + data[2] % 64 * 37;
    const uint8_t* rest = data + 3;
    size_t left = size - 3;
    while (left > 0) {
        const size_t n = left < step ? left : step;
        client.FeedForTest(rest, n);
        rest += n;
        left -= n;
    }
    client.BuildRequest(client.ChunkIndex());
    CAudioInReceiver::ParseWvaIndex(data + 3, size - 3);
    const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);
    client.ParseChallenge(text);
    CAudioInReceiver::ParsePortText(text);
    return 0;
}
