// How the parts of a camera session's monitor (scheduler, collector, statistics) and its owner
// wake the monitor thread. The thread makes one pass and then sleeps a whole period while
// anything waits for a later pass, or without a limit while nothing does; only what must not
// wait for the next pass cuts the sleep short.
//
// Contract:
// - Now (any thread): work that must run before the next pass would (a command due now, a stop):
//   the thread wakes at once.
// - IfIdle (any thread, after the work is in its list and that list's lock released): work the
//   next pass will do in its time (a later command, a frame to free, a statistics entry): the
//   thread is woken only when it sleeps without a limit, so a period is never cut short.
// - The monitor thread calls BeginPass before each pass and Sleep after it; Sleep decides
//   between the period and no limit with `busy` under idleLock_, so an IfIdle that comes after
//   that decision finds idle_ set and wakes the thread, and one that came before it was seen by
//   `busy`. Lock order: idleLock_, then the lists' locks (taken by `busy`); IfIdle takes
//   idleLock_ holding no list lock.
// - A wake that came before BeginPass is dropped there: the pass that follows sees its work.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/Clock.h"
#include "platform/Event.h"

class MonitorWake {
  public:
    void Now() { event_.Set(); }

    void IfIdle() {
        std::lock_guard<std::mutex> lock(idleLock_);
        if (idle_) {
            event_.Set();
        }
    }

    // Monitor thread, before a pass.
    void BeginPass() {
        {
            std::lock_guard<std::mutex> lock(idleLock_);
            idle_ = false;
        }
        event_.Reset();
    }

    // Monitor thread, after a pass: sleeps periodMs while `busy` answers true, else until woken.
    void Sleep(uint32_t periodMs, const std::function<bool()>& busy) {
        bool idle = false;
        {
            std::lock_guard<std::mutex> lock(idleLock_);
            idle_ = !busy();
            idle = idle_;
        }
        tarv::Clock().WaitMs(event_, idle ? -1 : static_cast<int64_t>(periodMs));
    }

  private:
    tarv::Event event_{tarv::Event::Mode::Auto, false};
    std::mutex idleLock_;  // guards idle_
    bool idle_ = false;    // the thread sleeps, or is about to, without a limit
};
