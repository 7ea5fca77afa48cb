/*
 * Puts its own versions of two SDL functions in front of SDL's, so that a test can stall a device
 * close and learn which thread ran it. The two definitions at the end take the calls and pass them
 * on to SDL through pointers looked up at start. The functions above them set the shared flags or
 * read the shared records. The hold and the records have separate locks, so a test can read the
 * counts while a close is held.
 */
#include "tests/support/SlowSdlClose.h"

#include <SDL2/SDL.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tarv::test {

namespace {

// SDL's own functions, looked up when the program starts: a lookup takes the loader's lock, which
// a close or quit on the engine's closer thread must not wait for while a library unload holds it.
using SdlClose = void (*)(SDL_AudioDeviceID);
using SdlQuit = void (*)(Uint32);
// RTLD_NEXT searches behind this program, so it finds SDL's function; a plain lookup could find
// the one below, which would then call itself.
const SdlClose g_sdlClose = reinterpret_cast<SdlClose>(dlsym(RTLD_NEXT, "SDL_CloseAudioDevice"));
const SdlQuit g_sdlQuit = reinterpret_cast<SdlQuit>(dlsym(RTLD_NEXT, "SDL_QuitSubSystem"));

std::atomic<int> g_delayMs{0};
std::mutex g_holdLock;  // guards g_held
std::condition_variable g_holdReleased;
bool g_held = false;
std::atomic<bool> g_quitTakesLoaderLock{false};
std::mutex g_closesLock;  // guards g_closeThreads and g_quitThreads
std::vector<std::thread::id> g_closeThreads;
std::vector<std::thread::id> g_quitThreads;

}  // namespace

void SetSdlCloseDelayMs(int ms) {
    g_delayMs = ms;
}

void HoldSdlCloses() {
    std::lock_guard<std::mutex> guard(g_holdLock);
    g_held = true;
}

void ReleaseSdlCloses() {
    {
        std::lock_guard<std::mutex> guard(g_holdLock);
        g_held = false;
    }
    // Notified after the lock is given up, so a woken close can take it at once.
    g_holdReleased.notify_all();
}

int SdlClosesDone() {
    std::lock_guard<std::mutex> guard(g_closesLock);
    return static_cast<int>(g_closeThreads.size());
}

std::vector<std::thread::id> SdlCloseThreads() {
    std::lock_guard<std::mutex> guard(g_closesLock);
    return g_closeThreads;
}

void SetSdlAudioQuitTakesLoaderLock(bool on) {
    g_quitTakesLoaderLock = on;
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
    {
        std::unique_lock<std::mutex> hold(tarv::test::g_holdLock);
        // Returns at once when nothing is held. The lock ends with this block, so the delay below
        // does not keep other closes waiting.
        tarv::test::g_holdReleased.wait_for(hold, std::chrono::minutes(1),
                                            [] { return !tarv::test::g_held; });
    }
    if (const int ms = tarv::test::g_delayMs.load(); ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    if (tarv::test::g_sdlClose != nullptr) {
        tarv::test::g_sdlClose(device);
    }
    // Recorded after SDL's close has returned, so the count covers finished closes.
    std::lock_guard<std::mutex> guard(tarv::test::g_closesLock);
    tarv::test::g_closeThreads.push_back(std::this_thread::get_id());
}

extern "C" void SDL_QuitSubSystem(Uint32 flags) {
    if ((flags & SDL_INIT_AUDIO) != 0 && tarv::test::g_quitTakesLoaderLock) {
        // dlopen takes the loader's lock even for a library that is loaded already.
        if (void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD)) {
            // Finding the library added a reference to it, which is given back here.
            dlclose(libc);
        }
    }
    if (tarv::test::g_sdlQuit != nullptr) {
        tarv::test::g_sdlQuit(flags);
    }
    if ((flags & SDL_INIT_AUDIO) != 0) {
        std::lock_guard<std::mutex> guard(tarv::test::g_closesLock);
        tarv::test::g_quitThreads.push_back(std::this_thread::get_id());
    }
}
