/*
 * Stands in front of avcodec_send_packet and pread and can stop a caller before the real function
 * runs. Each replacement calls Pass, which sends the call first through the hold and then through
 * the gate of its kind. The test's thread drives the same Hold record through ArmHold, OpenGate
 * and the other functions, and both sides meet on its mutex and condition variable. With nothing
 * armed or open, a call just takes the lock briefly and goes on.
 */
#include "tests/support/EngineCallHold.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tarv::test {

namespace {

struct Hold {
    std::mutex lock;  // guards everything below
    std::condition_variable changed;
    bool armed = false;
    bool held = false;  // a call waits
    std::thread::id armedBy;
    bool gated = false;
    std::thread::id gatedBy;
    uint64_t arrived = 0;  // calls that came to the open gate
    uint64_t passed = 0;   // calls let through it
};

Hold g_holds[2];

Hold& HoldOf(EngineCall call) {
    return g_holds[call == EngineCall::Decode ? 0 : 1];
}

// Waits when the hold of the kind is armed and the caller is not the arming thread.
void WaitInHold(Hold& h, std::unique_lock<std::mutex>& lock) {
    // The arming thread goes on at once, since it would otherwise wait for its own release.
    if (!h.armed || h.held || std::this_thread::get_id() == h.armedBy) {
        return;
    }
    h.held = true;
    h.changed.notify_all();
    // The wait gives up the lock, so ReleaseHold and WaitHeld can take it meanwhile.
    h.changed.wait_for(lock, std::chrono::minutes(1), [&] { return !h.armed; });
    h.held = false;
}

// Waits at the gate of the kind while it is open and the caller is not the opening thread.
void PassGate(Hold& h, std::unique_lock<std::mutex>& lock) {
    if (!h.gated || std::this_thread::get_id() == h.gatedBy) {
        return;
    }
    // With arrived and passed both 3, this call takes ticket 3 and goes on once passed is 4, so
    // calls are let through in order of arrival.
    const uint64_t ticket = h.arrived++;
    h.changed.notify_all();
    if (!h.changed.wait_for(lock, std::chrono::minutes(1),
                            [&] { return !h.gated || h.passed > ticket; })) {
        // The test stopped looking: this call goes on, and the count stays in step.
        h.passed = std::max(h.passed, ticket + 1);
    }
}

void Pass(EngineCall call) {
    Hold& h = HoldOf(call);
    std::unique_lock<std::mutex> lock(h.lock);
    WaitInHold(h, lock);
    PassGate(h, lock);
}

}  // namespace

void ArmHold(EngineCall call) {
    Hold& h = HoldOf(call);
    std::lock_guard<std::mutex> guard(h.lock);
    h.armed = true;
    h.armedBy = std::this_thread::get_id();
}

bool WaitHeld(EngineCall call, int limitMs) {
    Hold& h = HoldOf(call);
    std::unique_lock<std::mutex> lock(h.lock);
    return h.changed.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return h.held; });
}

void ReleaseHold(EngineCall call) {
    Hold& h = HoldOf(call);
    std::lock_guard<std::mutex> guard(h.lock);
    h.armed = false;
    h.changed.notify_all();
}

void OpenGate(EngineCall call) {
    Hold& h = HoldOf(call);
    std::lock_guard<std::mutex> guard(h.lock);
    h.gated = true;
    h.gatedBy = std::this_thread::get_id();
    h.passed = h.arrived;
}

bool WaitAtGate(EngineCall call, int limitMs) {
    Hold& h = HoldOf(call);
    std::unique_lock<std::mutex> lock(h.lock);
    return h.changed.wait_for(lock, std::chrono::milliseconds(limitMs),
                              [&] { return h.gated && h.arrived > h.passed; });
}

void LetThrough(EngineCall call) {
    Hold& h = HoldOf(call);
    std::lock_guard<std::mutex> guard(h.lock);
    // With no call waiting this does nothing, so a permit cannot be saved up for a later call.
    if (h.arrived > h.passed) {
        ++h.passed;
        h.changed.notify_all();
    }
}

void CloseGate(EngineCall call) {
    Hold& h = HoldOf(call);
    std::lock_guard<std::mutex> guard(h.lock);
    h.gated = false;
    // A waiter that wakes only after the gate was opened again still finds passed above its ticket
    // and goes on.
    h.passed = h.arrived;
    h.changed.notify_all();
}

}  // namespace tarv::test

extern "C" int avcodec_send_packet(AVCodecContext* context, const AVPacket* packet) {
    using Real = int (*)(AVCodecContext*, const AVPacket*);
    // RTLD_NEXT takes the next definition after this one in the search order; finding this
    // function again would recurse without end.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "avcodec_send_packet"));
    tarv::test::Pass(tarv::test::EngineCall::Decode);
    return real(context, packet);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    using Real = ssize_t (*)(int, void*, size_t, off_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pread"));
    tarv::test::Pass(tarv::test::EngineCall::Read);
    return real(fd, buffer, count, offset);
}
