// The probe of a camera's talk endpoint (does it ask for credentials?) as a receiver holds it:
// constructed and destroyed with the receiver, never started. The probe itself
// (talk/QOVAAudioInAuthorizateTest) comes from the installed talk factory
// (media/MediaPlugIns.h); constructing one opens no socket and starts no thread.
//
// Contract: ChallengeSeen is meaningful once the probe's thread has ended; false before.
#pragma once

class IAudioInProbe {
  public:
    virtual ~IAudioInProbe() = default;
    // True when a reply asked for credentials ("401").
    virtual bool ChallengeSeen() const = 0;
};
