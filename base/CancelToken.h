// A one-way switch that ends the network waits of one playback session at once: its NVR
// requests and the downloads of its remote recordings.
//
// The player makes one token per connect (registration, or command 1 after a stop) and hands
// it to the session it makes; it cancels the token before it joins the session's threads
// (command 2, a new registration, destruction), so a request that waits on a silent NVR ends
// promptly instead of after its time-out. Every request of the session checks the token before
// it sends and holds a Hook while it waits; requests made after the cancel fail at once.
//
// Threads: Cancel and IsCancelled from any thread; hook actions run on the cancelling thread
// under hooksLock_ (or on the hooking thread when the token is already cancelled), so an action
// must be short and must never touch the token. Once a Hook is destroyed its action never runs.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/Event.h"

class CancelToken {
  public:
    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

    void Cancel();
    bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // Manual-reset event set by Cancel, for waits that take several events.
    tarv::Event& CancelledEvent() { return event_; }

    // Runs its action when the token is cancelled while the hook lives; at once when the token
    // is already cancelled. A null token makes a hook that never fires.
    class Hook {
      public:
        Hook(CancelToken* token, std::function<void()> action);
        ~Hook();
        Hook(const Hook&) = delete;
        Hook& operator=(const Hook&) = delete;

      private:
        friend class CancelToken;
        CancelToken* token_;
        std::function<void()> action_;
    };

  private:
    std::atomic<bool> cancelled_{false};
    tarv::Event event_{tarv::Event::Mode::Manual};
    std::mutex hooksLock_;  // guards hooks_ and serialises the actions with hook removal
    std::vector<Hook*> hooks_;
};
