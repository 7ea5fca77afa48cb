// A test program's own SDL_CloseAudioDevice: it waits a set time before SDL's close runs, as a
// sound server that is slow to let a device go makes SDL wait, and records on which thread
// every close ran. The engine's code in a test program (linked from the static archive) calls
// it instead of SDL's; a program gets it by calling any of the functions below.
#pragma once

#include <thread>
#include <vector>

namespace tarv::test {

// Every later close first waits this long (0: no wait).
void SetSdlCloseDelayMs(int ms);
// Closes that have finished so far, and the threads they ran on, in order.
int SdlClosesDone();
std::vector<std::thread::id> SdlCloseThreads();

}  // namespace tarv::test
