// Where media/ gets its two-way-audio objects from: talk/ builds on media/, so media/ names
// only this factory and the interfaces it hands out, and the engine installs the talk
// factory (media/MediaPlugIns.h). Without one installed a receiver holds no talk objects and
// its talk switch starts nothing.
//
// Contract: the factory's operations may be called from any thread at any time while it is
// installed; each hands a new object to the caller, who deletes it. The factory is not owned by
// whoever installs it and must outlive its installation.
#pragma once

#include <memory>

#include "media/IAudioInClient.h"
#include "media/IAudioInProbe.h"
#include "media/ITalkClient.h"

class ITalkFactory {
  public:
    virtual std::unique_ptr<ITalkClient> CreateTalkClient() = 0;
    virtual std::unique_ptr<IAudioInClient> CreateAudioInClient() = 0;
    virtual std::unique_ptr<IAudioInProbe> CreateAudioInProbe() = 0;

  protected:
    ~ITalkFactory() = default;  // never deleted through the interface
};
