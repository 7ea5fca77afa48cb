#include "tests/support/EngineCallHold.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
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
};

Hold g_holds[2];

Hold& HoldOf(EngineCall call) {
    return g_holds[call == EngineCall::Decode ? 0 : 1];
}

// Waits when the hold of the kind is armed and the caller is not the arming thread.
void Pass(EngineCall call) {
    Hold& h = HoldOf(call);
    std::unique_lock<std::mutex> lock(h.lock);
    if (!h.armed || h.held || std::this_thread::get_id() == h.armedBy) {
        return;
    }
    h.held = true;
    h.changed.notify_all();
    h.changed.wait_for(lock, std::chrono::minutes(1), [&] { return !h.armed; });
    h.held = false;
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

}  // namespace tarv::test

extern "C" int avcodec_send_packet(AVCodecContext* context, const AVPacket* packet) {
    using Real = int (*)(AVCodecContext*, const AVPacket*);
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
