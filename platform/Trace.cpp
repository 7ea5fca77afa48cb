/*
 * Passes trace text to two independent sinks: an in-memory list while a capture exists, and stderr
 * when the environment asks for it. Captures share one list and a depth count, so nested ones see
 * the same lines. An atomic flag lets writers skip the mutex while nothing is captured.
 */
#include "platform/Trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tarv {

namespace {
std::mutex g_captureLock;  // guards g_captured and g_captureDepth
std::vector<std::string> g_captured;
int g_captureDepth = 0;
std::atomic<bool> g_capturing{false};

bool EnvEnabled() {
    // Read once: changing the variable later in the process has no effect.
    static const bool enabled = [] {
        const char* v = std::getenv("TARV_TRACE");
        return v != nullptr && std::strcmp(v, "1") == 0;
    }();
    return enabled;
}
}  // namespace

bool TraceEnabled() {
    return EnvEnabled() || g_capturing.load(std::memory_order_relaxed);
}

void TraceWrite(std::string_view text) {
    if (g_capturing.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> g(g_captureLock);
        // The flag was read without the lock, so the last capture may have ended since; the depth
        // decides.
        if (g_captureDepth > 0) {
            g_captured.emplace_back(text);
        }
    }
    if (EnvEnabled()) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        if (text.empty() || text.back() != '\n') {
            std::fputc('\n', stderr);
        }
    }
}

TraceCapture::TraceCapture() {
    std::lock_guard<std::mutex> g(g_captureLock);
    // Only the outermost capture starts with an empty list.
    if (g_captureDepth++ == 0) {
        g_captured.clear();
    }
    g_capturing.store(true);
}

TraceCapture::~TraceCapture() {
    std::lock_guard<std::mutex> g(g_captureLock);
    if (--g_captureDepth == 0) {
        g_capturing.store(false);
        g_captured.clear();
    }
}

std::vector<std::string> TraceCapture::Lines() const {
    std::lock_guard<std::mutex> g(g_captureLock);
    return g_captured;
}

bool TraceCapture::Contains(std::string_view needle) const {
    std::lock_guard<std::mutex> g(g_captureLock);
    for (const auto& l : g_captured) {
        if (l.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace tarv
