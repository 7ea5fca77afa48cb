// Stops that must end a wait at once, shown without timing them: the loop under test is given
// a wait slice far longer than the limit here, so a stop that returns within the limit was
// ended by its wake, not by the end of the slice.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace tarv::test {

constexpr int kLongSliceMs = 30000;
constexpr int kStopLimitMs = 10000;

// Runs `stop` on a thread of its own; true when it returned within kStopLimitMs. The thread is
// joined either way (when the wake is missing, only after the slice has run out).
inline bool ReturnsBeforeTheSliceEnds(const std::function<void()>& stop) {
    std::promise<void> done;
    std::future<void> returned = done.get_future();
    std::thread stopper([&] {
        stop();
        done.set_value();
    });
    const bool prompt =
        returned.wait_for(std::chrono::milliseconds(kStopLimitMs)) == std::future_status::ready;
    stopper.join();
    return prompt;
}

}  // namespace tarv::test
