// A test program's own avcodec_send_packet and pread: the engine's code calls them in place of
// FFmpeg's and the C library's (the static archive always; the shared library once the test
// program exports them, as tests/CMakeLists.txt does for the suites that name this file), and
// they call through. A test holds one of them to catch the engine between two steps: a decode
// begun and not finished, a frame's chunk being read and not yet handed on.
//
// While a hold is armed, the next call of its kind made on a thread other than the arming one
// waits until the hold is released, at most a minute (a test that fails to release it shows as
// one that sat out the minute, not as a hang). One call is held per arming; later calls pass.
#pragma once

namespace tarv::test {

enum class EngineCall { Decode, Read };

void ArmHold(EngineCall call);
// True once a call of the kind waits in the hold; false after limitMs without one.
bool WaitHeld(EngineCall call, int limitMs);
// Lets the held call (if any) go on and disarms the hold.
void ReleaseHold(EngineCall call);

// A gate lets a test see what every call leaves behind, however late the test looks: while it is
// open, each call of its kind made on a thread other than the opening one (a held call too, once
// released) waits at the gate until the test lets it through, one call at a time. A decode
// publishes its picture before the decode thread's next call, so a test that looks each time a
// call waits sees every picture the engine shows, in order. A call waits a minute at most.
void OpenGate(EngineCall call);
// True once a call waits at the gate; false after limitMs without one.
bool WaitAtGate(EngineCall call, int limitMs);
// Lets the call waiting longest through; the next one waits again.
void LetThrough(EngineCall call);
// Lets every call through, waiting or to come.
void CloseGate(EngineCall call);

}  // namespace tarv::test
