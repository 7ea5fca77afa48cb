// What the benchmarks share: the CPU a process (or its waited-for children) used, waits for a
// condition with a limit, and the memory and thread figures of /proc/self/status.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace tarv::bench {

// User plus system seconds of a resource usage.
inline double Seconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the process (RUSAGE_SELF) or of its waited-for children (RUSAGE_CHILDREN).
inline double CpuSeconds(int who = RUSAGE_SELF) {
    rusage u{};
    getrusage(who, &u);
    return Seconds(u);
}

// Polls the condition every 2 ms until it holds or the limit passes; answers it.
inline bool WaitFor(const std::function<bool()>& condition, int limitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// A number field of /proc/self/status ("VmRSS:", "VmHWM:" in kB, "Threads:"); -1 when absent.
inline long StatusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) == 0) {
            return std::atol(line.c_str() + std::string(name).size());
        }
    }
    return -1;
}

// Resets the process's high-water mark (VmHWM) to its present resident size.
inline void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace tarv::bench
