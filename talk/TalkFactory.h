// The two-way-audio objects as media/ asks for them (media/ITalkFactory.h): the talk client
// (CAudioInReceiver), the base library's upload client (QOVA::QOVAAudioIn) and its
// authorisation probe (QOVA::QOVAAudioInAuthorizateTest). The engine installs Instance() when
// the library is loaded; it holds no state of its own. Making an object opens no socket and
// starts no thread.
#pragma once

#include <memory>

#include "media/ITalkFactory.h"

class TalkFactory final : public ITalkFactory {
  public:
    static TalkFactory& Instance();

    std::unique_ptr<ITalkClient> CreateTalkClient() override;
    std::unique_ptr<IAudioInClient> CreateAudioInClient() override;
    std::unique_ptr<IAudioInProbe> CreateAudioInProbe() override;
};
