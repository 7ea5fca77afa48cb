#include "talk/TalkFactory.h"

#include "talk/CAudioInReceiver.h"
#include "talk/QOVAAudioIn.h"
#include "talk/QOVAAudioInAuthorizateTest.h"

namespace {

// Stateless and never destroyed in effect (its destructor is trivial), so a receiver made or
// deleted while the process exits finds it whole.
constinit TalkFactory g_talkFactory;

}  // namespace

TalkFactory& TalkFactory::Instance() {
    return g_talkFactory;
}

std::unique_ptr<ITalkClient> TalkFactory::CreateTalkClient() {
    return std::make_unique<CAudioInReceiver>();
}

std::unique_ptr<IAudioInClient> TalkFactory::CreateAudioInClient() {
    return std::make_unique<QOVA::QOVAAudioIn>();
}

std::unique_ptr<IAudioInProbe> TalkFactory::CreateAudioInProbe() {
    return std::make_unique<QOVA::QOVAAudioInAuthorizateTest>();
}
