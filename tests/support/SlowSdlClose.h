// A test program's own SDL_CloseAudioDevice: it waits a set time before SDL's close runs, as a
// sound server that is slow to let a device go makes SDL wait, and records on which thread
// every close ran; and its own SDL_QuitSubSystem, which records on which thread every quit of
// the audio subsystem ran (SDL unloads the sound server's libraries there). The engine's code in
// a test program (linked from the static archive) calls them instead of SDL's; a program gets
// them by calling any of the functions below.
#pragma once

#include <thread>
#include <vector>

namespace tarv::test {

// Every later close first waits this long (0: no wait).
void SetSdlCloseDelayMs(int ms);
// While held, every later close waits (before the delay above) until the hold is released, at
// most a minute: a caller that waits for a close to finish shows as one that returns only after
// the release (or the minute), not as a figure of milliseconds.
void HoldSdlCloses();
void ReleaseSdlCloses();
// Closes that have finished so far, and the threads they ran on, in order.
int SdlClosesDone();
std::vector<std::thread::id> SdlCloseThreads();
// When on, every later quit of the audio subsystem first takes the loader's lock, as SDL's
// unloading of its driver's libraries does (a library unload on another thread holds it).
void SetSdlAudioQuitTakesLoaderLock(bool on);
// Quits of the audio subsystem so far (SDL_QuitSubSystem with SDL_INIT_AUDIO), and their threads.
int SdlAudioQuitsDone();
std::vector<std::thread::id> SdlAudioQuitThreads();

}  // namespace tarv::test
