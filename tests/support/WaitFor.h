// Polls a condition until it holds or a limit passes: for tests that wait on other threads.
// The limit only bounds a failing test; nothing is asserted about how long a pass takes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tarv::test {

inline bool WaitFor(const std::function<bool()>& condition, int limitMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

}  // namespace tarv::test
