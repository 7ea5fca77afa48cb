#include "tests/support/SlowSdlClose.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace tarv::test {

namespace {

std::atomic<int> g_delayMs{0};
std::mutex g_closesLock;  // guards g_closeThreads
std::vector<std::thread::id> g_closeThreads;

}  // namespace

void SetSdlCloseDelayMs(int ms) {
    g_delayMs = ms;
}

int SdlClosesDone() {
    std::lock_guard<std::mutex> guard(g_closesLock);
    return static_cast<int>(g_closeThreads.size());
}

std::vector<std::thread::id> SdlCloseThreads() {
    std::lock_guard<std::mutex> guard(g_closesLock);
    return g_closeThreads;
}

}  // namespace tarv::test

extern "C" void SDL_CloseAudioDevice(SDL_AudioDeviceID device) {
    using Close = void (*)(SDL_AudioDeviceID);
    static const Close sdlClose = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "SDL_CloseAudioDevice"));
    if (const int ms = tarv::test::g_delayMs.load(); ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    if (sdlClose != nullptr) {
        sdlClose(device);
    }
    std::lock_guard<std::mutex> guard(tarv::test::g_closesLock);
    tarv::test::g_closeThreads.push_back(std::this_thread::get_id());
}
