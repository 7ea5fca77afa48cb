// The receiver's talk switch and its talk objects, made by the installed talk factory
// (media/ITalkFactory.h).
#include <mutex>
#include <string>

#include "media/CReceiver.h"
#include "media/ITalkFactory.h"
#include "media/MediaPlugIns.h"

namespace {

// The path as the uri of a Digest answer: after a "##" host prefix from the next "/", after
// "ss-Tunnel" from the second "/" that follows (nothing when there is none).
std::string DigestUriOf(const std::string& path) {
    std::string uri = path;
    const size_t marker = uri.find("##");
    if (marker != std::string::npos) {
        const size_t slash = uri.find('/', marker + 2);
        uri = slash == std::string::npos ? std::string() : uri.substr(slash);
    }
    const size_t tunnel = uri.find("ss-Tunnel");
    if (tunnel != std::string::npos) {
        const size_t first = uri.find('/', tunnel + 9);
        const size_t second =
            first == std::string::npos ? std::string::npos : uri.find('/', first + 1);
        uri = second == std::string::npos ? std::string() : uri.substr(second);
    }
    return uri;
}

}  // namespace

bool CReceiver::SetAudioIn(const std::string& mode, const std::string& host, uint16_t port,
                           const std::string& path, const std::string& hostText) {
    // Lock order: the callback zone, then the talk lock (as ClearCallback takes them).
    QOVA::ZoneGuard callbackGuard(callbackZone_);
    std::lock_guard<std::mutex> g(talkLock_);
    if (mode.find("OFF") != std::string::npos) {
        if (!talk_) {
            return false;
        }
        talk_->Stop();
        talk_.reset();
        return true;
    }
    if (talk_) {
        return false;
    }
    ITalkFactory* factory = InstalledTalkFactory();
    if (factory == nullptr) {
        return false;  // as when no client can be made
    }
    talk_ = factory->CreateTalkClient();
    if (!talk_) {
        return false;
    }
    talk_->SetCallback(callback_);
    if (!(cameraMake_ == 8 && cameraModel_ == kTalkUdpModel)) {
        talk_->StartCapture();
    }
    TalkTarget target;
    target.user = userName_;
    target.password = password_;
    target.digestUri = DigestUriOf(path);
    target.path = path;
    target.hostText = hostText;
    target.make = cameraMake_;
    target.model = cameraModel_;
    talk_->Configure(target);
    return talk_->Open(host, port);
}

bool CReceiver::IsAudioInCapturing() {
    if (cameraMake_ != 8 && cameraMake_ != 9) {
        return false;
    }
    return audioIn_[0] && audioIn_[0]->CaptureFlag() != 0;
}

bool CReceiver::IsAudioInStreaming() {
    std::lock_guard<std::mutex> g(talkLock_);
    return talk_ && talk_->IsStreaming();
}

void CReceiver::RestartTalk() {
    std::lock_guard<std::mutex> g(talkLock_);
    if (talk_) {
        talk_->Restart();
    }
}

void CReceiver::ClearTalkCallback() {
    std::lock_guard<std::mutex> g(talkLock_);
    if (talk_) {
        talk_->SetCallback(nullptr);
    }
}
