#include "tests/support/SlowSdlClose.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <mutex>

namespace tarv::test {

namespace {

std::atomic<int> g_delayMs{0};
std::mutex g_closesLock;  // guards g_closeThreads and g_quitThreads
std::vector<std::thread::id> g_closeThreads;
std::vector<std::thread::id> g_quitThreads;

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

int SdlAudioQuitsDone() {
    std::lock_guard<std::mutex> guard(g_closesLock);
    return static_cast<int>(g_quitThreads.size());
}

std::vector<std::thread::id> SdlAudioQuitThreads() {
    std::lock_guard<std::mutex> guard(g_closesLock);
    return g_quitThreads;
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

extern "C" void SDL_QuitSubSystem(Uint32 flags) {
    using Quit = void (*)(Uint32);
    static const Quit sdlQuit = reinterpret_cast<Quit>(dlsym(RTLD_NEXT, "SDL_QuitSubSystem"));
    if (sdlQuit != nullptr) {
        sdlQuit(flags);
    }
    if ((flags & SDL_INIT_AUDIO) != 0) {
        std::lock_guard<std::mutex> guard(tarv::test::g_closesLock);
        tarv::test::g_quitThreads.push_back(std::this_thread::get_id());
    }
}
