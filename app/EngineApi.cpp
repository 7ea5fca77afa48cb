/*
 * Carries the program's C++ calls to the engine's C functions. Callers get the current
 * implementation from Engine(), and RealEngineApi turns each string handle into a C pointer, calls
 * the exported function of the same name and converts what comes back. Texts are copied out of
 * temporary buffers, and the only state kept here is the pointer to an engine installed for tests.
 */
#include "app/EngineApi.h"

#include <atomic>
#include <cstdlib>
#include <vector>

namespace {

// The result points into handle's own storage, so it is good only while that string lives
// unchanged; the methods below use it within a single call.
const char* H(const std::string& handle) {
    return handle.empty() ? nullptr : handle.c_str();
}

// Reads a name through the engine's buffer form; names are short, 1024 bytes leave room.
template <typename Fn>
int ReadText(Fn fn, std::string* out) {
    std::vector<char> buffer(1024, '\0');
    // A failure returns before out is touched; a null out still reports success or failure.
    if (fn(buffer.data(), static_cast<int>(buffer.size())) != 0)
        return -1;
    // Guarantees a terminator, so the conversion to std::string stops inside the buffer even if
    // the engine filled all 1024 bytes.
    buffer.back() = '\0';
    if (out)
        *out = buffer.data();
    return 0;
}

std::atomic<IEngineApi*> g_testApi{nullptr};

}  // namespace

std::string RealEngineApi::CreateTarvPlayer() {
    char* text = nullptr;
    ::CreateTarvPlayer(&text, 0);
    // The text must be copied before it is freed; a null text becomes the empty handle.
    std::string handle = text ? text : "";
    std::free(text);
    return handle;
}

int RealEngineApi::RegisterTarvPlayerInfo(const std::string& handle, const TarvPlayerInfo& info,
                                          int autoPlay) {
    TarvPlayerInfo copy = info;  // the engine takes a non-const pointer and copies what it needs
    return ::RegisterTarvPlayerInfo(H(handle), &copy, autoPlay);
}

// The leading :: selects the exported function. Without it the name would find this method, H's
// pointer would convert back to std::string and the call would recurse.
void RealEngineApi::DestoryTarvPlayer(const std::string& handle) {
    ::DestoryTarvPlayer(H(handle));
}

int RealEngineApi::SendTarvPlayerCommand(const std::string& handle,
                                         EnumTarvPlayerControlCommand command, void* argument) {
    return ::SendTarvPlayerCommand(H(handle), command, argument);
}

int RealEngineApi::GetTarvPlayerStatus(const std::string& handle) {
    return static_cast<int>(::GetTarvPlayerStatus(H(handle)));
}

int RealEngineApi::SetTarvPlayerOSDSetting(const std::string& handle, const EngineOsdSetting& s) {
    // All six switches are plain ints, so a swapped pair would still compile; keep this order the
    // same as in GetTarvPlayerOSDSetting.
    return ::SetTarvPlayerOSDSetting(H(handle), s.serverName, s.cameraName, s.timeZone, s.dateTime,
                                     s.subtitles, s.audioTag);
}

int RealEngineApi::GetTarvPlayerOSDSetting(const std::string& handle, EngineOsdSetting* out) {
    // The engine writes into a local, so *out changes only when the call succeeds.
    EngineOsdSetting s;
    const int r = ::GetTarvPlayerOSDSetting(H(handle), &s.serverName, &s.cameraName, &s.timeZone,
                                            &s.dateTime, &s.subtitles, &s.audioTag);
    if (r == 0 && out)
        *out = s;
    return r;
}

int RealEngineApi::GetTarvPlayerOSDColor(const std::string& handle, EngineOsdColor* out) {
    EngineOsdColor c;
    const int r = ::GetTarvPlayerOSDColor(H(handle), &c.red1, &c.green1, &c.blue1, &c.red2,
                                          &c.green2, &c.blue2);
    if (r == 0 && out)
        *out = c;
    return r;
}

int64_t RealEngineApi::GetTarvPlayerFileTimeLength(const std::string& handle) {
    return ::GetTarvPlayerFileTimeLength(H(handle));
}

int64_t RealEngineApi::GetTarvPlayerPlayTime(const std::string& handle) {
    return ::GetTarvPlayerPlayTime(H(handle));
}

int64_t RealEngineApi::GetTarvPlayerFilePlayTime(const std::string& handle) {
    return ::GetTarvPlayerFilePlayTime(H(handle));
}

int RealEngineApi::GetTarvPlayerIsTarvgFormatFrameTime(const std::string& handle, int* out) {
    return ::GetTarvPlayerIsTarvgFormatFrameTime(H(handle), out);
}

float RealEngineApi::GetTarvPlayerServerTimeZone(const std::string& handle) {
    return ::GetTarvPlayerServerTimeZone(H(handle));
}

int RealEngineApi::GetTarvPlayerImageID(const std::string& handle, int* out) {
    return ::GetTarvPlayerImageID(H(handle), out);
}

// Passes on a borrowed pointer: callers must not delete it, unlike the preview picture below,
// which they own.
CTarvPlayerImageRGBData* RealEngineApi::GetTarvPlayerCImageRGBData(const std::string& handle,
                                                                   int bits) {
    return ::GetTarvPlayerCImageRGBData(H(handle), bits);
}

std::unique_ptr<CTarvPlayerImageRGBData> RealEngineApi::GetTarvPlayerPreviewImageByThread(
    const std::string& handle, int64_t time) {
    CTarvPlayerImageRGBData* picture = nullptr;
    if (::GetTarvPlayerPreviewImageByThread(H(handle), time, &picture) != 0) {
        // The engine may have set picture before failing, so it is released here; deleting null
        // does nothing.
        delete picture;
        return nullptr;
    }
    return std::unique_ptr<CTarvPlayerImageRGBData>(picture);
}

int RealEngineApi::GetTarvPlayerServerName(const std::string& handle, std::string* out) {
    return ReadText([&](char* b, int n) { return ::GetTarvPlayerServerName(H(handle), b, n); },
                    out);
}

int RealEngineApi::GetTarvPlayerCameraName(const std::string& handle, std::string* out) {
    return ReadText([&](char* b, int n) { return ::GetTarvPlayerCameraName(H(handle), b, n); },
                    out);
}

int RealEngineApi::GetTarvPlayerFileTimeMediaPath(const std::string& handle, int64_t time,
                                                  std::string* out) {
    // Paths may be long; 4096 bytes hold any path the system makes.
    std::vector<char> buffer(4096, '\0');
    if (::GetTarvPlayerFileTimeMediaPath(H(handle), time, buffer.data(),
                                         static_cast<int>(buffer.size())) != 0)
        return -1;
    buffer.back() = '\0';
    if (out)
        *out = buffer.data();
    return 0;
}

void RealEngineApi::ResizeTarvPlayer(const std::string& handle) {
    ::ResizeTarvPlayer(H(handle));
}

IEngineApi& Engine() {
    static RealEngineApi real;
    // Pairs with the release store in SetEngineApiForTest: a thread that sees the test engine also
    // sees the writes made before it was installed. The engine is not owned, so it must outlive
    // its use.
    IEngineApi* test = g_testApi.load(std::memory_order_acquire);
    return test ? *test : real;
}

void SetEngineApiForTest(IEngineApi* api) {
    g_testApi.store(api, std::memory_order_release);
}
