// Installs a talk factory or a hardware path (media/MediaPlugIns.h) for one scope and puts back
// what was installed before. Suites that reach the talk switch, the base library's talk objects
// or the hardware decoder through media/ without the engine's registry install them this way.
#pragma once

#include "media/MediaPlugIns.h"

namespace tarv::test {

template <typename T, T* (*Install)(T*)>
class ScopedPlugIn {
  public:
    explicit ScopedPlugIn(T* object) : previous_(Install(object)) {}
    ~ScopedPlugIn() { Install(previous_); }
    ScopedPlugIn(const ScopedPlugIn&) = delete;
    ScopedPlugIn& operator=(const ScopedPlugIn&) = delete;

  private:
    T* previous_;
};

using ScopedTalkFactory = ScopedPlugIn<ITalkFactory, InstallTalkFactory>;
using ScopedHardwareVideo = ScopedPlugIn<IHardwareVideo, InstallHardwareVideo>;

}  // namespace tarv::test
