#include "engine/CCameraPlayer.h"

#include "media/COverHttpReceiver.h"
#include "media/COverHttpReceiver_Sanyo.h"
#include "media/CRTPOverRTSPReceiver.h"

namespace {

constexpr int32_t kMakeActi = 10;
constexpr int32_t kMakePanasonic = 11;
constexpr int32_t kMakeCanon = 24;
constexpr int32_t kMakeElmo = 36;
constexpr int32_t kMakeSanyo = 38;
constexpr int32_t kMakeHitachi = 64;
constexpr uint32_t kRtspDataTimeoutMs = 10000;

const char* const kPanasonicMixed[] = {"BB-HCM527", "BB-HCM511", "BB-HCM581", "BB-HCM735",
                                       "BB-HCM715"};
const char* const kPanasonicCgi[] = {"BB-SC384", "DG-SC384", "DG-SC385", "BB-ST162"};

bool OneOf(const std::string& model, const char* const* list, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (model == list[i]) {
            return true;
        }
    }
    return false;
}

bool Contains(const std::string& s, const char* what) {
    return s.find(what) != std::string::npos;
}

// The path of the camera's separate audio request over HTTP; empty for none.
std::string HttpAudioPath(int32_t make, const std::string& model) {
    if (make == kMakePanasonic && OneOf(model, kPanasonicMixed, std::size(kPanasonicMixed))) {
        return "nphAudio?Mode=Mixed";
    }
    if (make == kMakePanasonic && OneOf(model, kPanasonicCgi, std::size(kPanasonicCgi))) {
        return "cgi-bin/audio?connect=start&protocol=http&mode=in";
    }
    if (make == kMakeActi) {
        return "track3";
    }
    if (make == kMakeCanon || make == kMakeElmo) {
        return "api/audio?lowdelay=1";
    }
    return {};
}

bool HitachiAudioModel(const std::string& model) {
    return Contains(model, "DI-CD32") || Contains(model, "DI-CB32") || model == "DI-CF310";
}

}  // namespace

CCameraPlayer::CCameraPlayer() = default;

CCameraPlayer::~CCameraPlayer() {
    Disconnect();
    StopMonitor();
}

void CCameraPlayer::AttachCameraRecord(TarvPlayerCameraRecord* record) {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    DisconnectLocked();
    record_ = record;
    helper_ = record != nullptr ? std::make_unique<CameraRecordHelper>(record) : nullptr;
    if (helper_) {
        helper_->SelectOwnEndpoint();
    }
}

int32_t CCameraPlayer::SourceKind() {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    return record_ != nullptr ? record_->sourceKind : 0;
}

void CCameraPlayer::SetSourceKind(int32_t kind) {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    if (record_ != nullptr) {
        record_->sourceKind = kind;
    }
}

int32_t CCameraPlayer::SelectedStream() {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    return record_ != nullptr ? record_->selectedStream : 0;
}

bool CCameraPlayer::ConnectStream(int32_t index) {
    CameraStreamProfile profile;
    {
        std::lock_guard<std::mutex> lock(lifecycleLock_);
        if (!helper_ || !helper_->FillStreamProfile(index, &profile)) {
            return false;
        }
    }
    return Connect(std::move(profile));
}

bool CCameraPlayer::Connect(CameraStreamProfile profile) {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    DisconnectLocked();
    generation_.fetch_add(1);
    playState_.store(kCameraPlaying);
    profile.makeCode = CameraMakeCodeFromText(profile.make);
    if (profile.urlKind == 3) {
        const size_t at = profile.path.find("##");
        if (at != std::string::npos) {
            profile.path.replace(at, 2, "/TARVELLA_MEDIA_PLAYER/Tarvella/");
        }
    }
    const std::string path = profile.path;
    const bool useUdp = Contains(profile.protocol, "UDP");
    const std::string protocol = UpperCaseText(profile.protocol);
    const std::string model = UpperCaseText(profile.model);
    makeCode_.store(profile.makeCode);
    {
        std::lock_guard<std::mutex> modelGuard(modelLock_);
        model_ = model;
    }
    const bool http = Contains(protocol, "HTTP");
    httpVideo_.store(http);
    std::shared_ptr<CReceiver> video;
    if (http) {
        auto receiver = profile.makeCode == kMakeSanyo
                            ? std::make_shared<COverHttpReceiver_Sanyo>(profile.makeCode)
                            : std::make_shared<COverHttpReceiver>(profile.makeCode);
        receiver->SetHttpMjpegSource(true);
        video = receiver;
    } else {
        auto receiver = std::make_shared<CRTPOverRTSPReceiver>();
        receiver->SetCameraMake(profile.makeCode);
        receiver->SetTimeoutMs(kRtspDataTimeoutMs);
        receiver->SetRtspOption(profile.rtspOption);
        video = receiver;
    }
    bool connected = false;
    if (video) {
        video->SetCameraModel(model);
        video->SetCallback(this);
        video->SetStreamValue(profile.streamValue);
        connected = video->OpenStream(profile.host, profile.port, path, profile.user,
                                      profile.password, useUdp, profile.urlKind);
        AttachSinks(*video);
    }
    std::shared_ptr<CReceiver> audio;
    std::string audioPath;
    uint16_t audioPort = profile.port;
    if (http) {
        audioPath = HttpAudioPath(profile.makeCode, model);
        if (!audioPath.empty()) {
            const bool prefixed =
                (Contains(path, "##") || Contains(path, "TARVELLA")) && Contains(path, "/");
            const std::string prefix = prefixed ? path.substr(0, path.find('/') + 1) : "";
            const size_t tunnelAt = path.find("ss-Tunnel");
            if (tunnelAt != std::string::npos) {
                audioPath = path.substr(tunnelAt) + "/" + audioPath;
            }
            audioPath = prefix + audioPath;
        }
    } else if (Contains(protocol, "RTSP_UDP") && profile.makeCode == kMakeHitachi &&
               HitachiAudioModel(model)) {
        // These models give their sound over HTTP after a login, on the camera's web port.
        audioPath = "ptipaudio.cgi?audio_login=user";
        audioPort = static_cast<uint16_t>(profile.secondPort);
    }
    if (!audioPath.empty()) {
        auto receiver = std::make_shared<COverHttpReceiver>(profile.makeCode);
        receiver->SetCameraModel(model);
        receiver->SetMode(COverHttpReceiver::kModeAudio);
        receiver->SetCallback(this);
        connected = receiver->OpenStream(profile.host, audioPort, audioPath, profile.user,
                                         profile.password, false, 0);
        audio = receiver;
    }
    connected_.store(connected);
    SwapReceivers(&video, &audio);
    ApplySound();
    return connected;
}

void CCameraPlayer::Disconnect() {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    DisconnectLocked();
}

void CCameraPlayer::DisconnectLocked() {
    disconnecting_.store(true);
    generation_.fetch_add(1);
    playState_.store(kCameraReady);
    std::shared_ptr<CReceiver> video;
    std::shared_ptr<CReceiver> audio;
    SwapReceivers(&video, &audio);
    for (auto* receiver : {audio.get(), video.get()}) {
        if (receiver != nullptr) {
            receiver->ClearCallback();
            receiver->Close();
        }
    }
    audio.reset();
    video.reset();
    connected_.store(false);
    disconnecting_.store(false);
}

void CCameraPlayer::ResumeVideo() {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    auto video = VideoReceiver();
    if (disconnecting_.load() || !video) {
        return;
    }
    if (playState_.load() == kCameraPaused) {
        video->SetPause(false);
        playState_.store(kCameraPlaying);
        return;
    }
    // A resume while playing forces a reconnect; the stream then plays again.
    connected_.store(video->Reopen());
    AttachSinks(*video);
    playState_.store(kCameraPlaying);
    ApplySound();
}

void CCameraPlayer::Pause() {
    playState_.store(kCameraPaused);
    if (disconnecting_.load()) {
        return;
    }
    if (auto video = VideoReceiver()) {
        video->SetPause(true);
    }
}

void CCameraPlayer::RunScheduledCommand(int32_t command, uint64_t generation) {
    if (command == 0) {
        ReconnectVideo(generation);
    } else if (command == 2) {
        RestartTalk(generation);
    } else if (command == 3) {
        ReconnectAudio(generation);
    }
}

bool CCameraPlayer::SetTalk(const std::string& mode, const std::string& host, uint16_t port,
                            const std::string& path, const std::string& hostText) {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    auto video = VideoReceiver();
    if (disconnecting_.load() || !video) {
        return false;
    }
    return video->SetAudioIn(mode, host, port, path, hostText);
}

void CCameraPlayer::RestartTalk(uint64_t generation) {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    auto video = VideoReceiver();
    if (generation != generation_.load() || disconnecting_.load() || !video) {
        return;
    }
    // The HTTP receivers ignore it; the RTSP receiver restarts its talk client.
    video->RestartAudioIn();
}

void CCameraPlayer::ReconnectVideo(uint64_t generation) {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    auto video = VideoReceiver();
    if (generation != generation_.load() || disconnecting_.load() || !video) {
        return;
    }
    connected_.store(video->Reopen());
    AttachSinks(*video);
    ApplySound();
}

void CCameraPlayer::ReconnectAudio(uint64_t generation) {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    auto audio = AudioReceiver();
    if (generation != generation_.load() || disconnecting_.load() || !audio) {
        return;
    }
    audio->Reopen();
    ApplySound();
}

bool CCameraPlayer::UsesAudioReceiver() {
    if (!VideoReceiver()) {
        return false;
    }
    const int32_t make = makeCode_.load();
    std::string model;
    {
        std::lock_guard<std::mutex> lock(modelLock_);
        model = model_;
    }
    if (httpVideo_.load()) {
        return make == kMakeActi || make == kMakeCanon || make == kMakeElmo ||
               (make == kMakePanasonic &&
                (OneOf(model, kPanasonicMixed, std::size(kPanasonicMixed)) ||
                 OneOf(model, kPanasonicCgi, std::size(kPanasonicCgi))));
    }
    return make == kMakeHitachi && HitachiAudioModel(model);
}

std::shared_ptr<CReceiver> CCameraPlayer::SoundReceiver() {
    return UsesAudioReceiver() ? AudioReceiver() : VideoReceiver();
}

void CCameraPlayer::ApplySound() {
    if (auto receiver = SoundReceiver()) {
        receiver->SetAudioEnabled(audioOutput_.load());
    }
}

void CCameraPlayer::SetAudioListen(bool on) {
    // The receiver switches its decoder's output under its own sink zone, so a decoder that
    // the receive thread replaces meanwhile is never touched here.
    if (auto receiver = SoundReceiver()) {
        receiver->SetAudioEnabled(on);
    }
}

bool CCameraPlayer::IsVideoLost() {
    if (disconnecting_.load()) {
        return true;
    }
    auto video = VideoReceiver();
    if (!video) {
        return true;
    }
    return !video->StreamUp() || CReceiver::IsDataTimedOut(video.get());
}
