/*
 * Keeps the two installed plug-ins in process-wide atomics; an install swaps the pointer and
 * fetches the old one in a single step.
 */
#include "media/MediaPlugIns.h"

#include <atomic>

namespace {

// Initialised at compile time, so usable before any dynamic initialiser runs.
constinit std::atomic<ITalkFactory*> g_talkFactory{nullptr};
constinit std::atomic<IHardwareVideo*> g_hardwareVideo{nullptr};

}  // namespace

ITalkFactory* InstallTalkFactory(ITalkFactory* factory) {
    return g_talkFactory.exchange(factory);
}

ITalkFactory* InstalledTalkFactory() {
    return g_talkFactory.load();
}

IHardwareVideo* InstallHardwareVideo(IHardwareVideo* hardware) {
    return g_hardwareVideo.exchange(hardware);
}

IHardwareVideo* InstalledHardwareVideo() {
    return g_hardwareVideo.load();
}
