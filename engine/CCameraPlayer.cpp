/*
 * Connects a session to one camera stream, chooses the receivers for it, and keeps it running
 * through pauses, losses and reconnects. Connect, Disconnect and the monitor's commands run one at
 * a time under lifecycleLock_, and each connect or disconnect raises the generation, which makes
 * older commands void. Status and sound methods do without that lock: they take a receiver
 * snapshot and check disconnecting_. Sound comes from a separate audio receiver for certain
 * cameras and otherwise from the video receiver, and SoundReceiver makes that choice for every
 * sound command.
 */
#include "engine/CCameraPlayer.h"

#include "base/DebugTrace.h"
#include "media/COverHttpReceiver.h"
#include "media/COverHttpReceiver_Sanyo.h"
#include "media/CRTPOverRTSPReceiver.h"
#include "platform/Clock.h"

namespace {

// Codes compared with the result of CameraMakeCodeFromText. They decide the kind of video
// receiver, the audio request and which receiver carries the sound.
constexpr int32_t kMakeActi = 10;
constexpr int32_t kMakePanasonic = 11;
constexpr int32_t kMakeCanon = 24;
constexpr int32_t kMakeElmo = 36;
constexpr int32_t kMakeSanyo = 38;
constexpr int32_t kMakeHitachi = 64;
constexpr uint32_t kRtspDataTimeoutMs = 10000;

// Entries must be in upper case, since Connect converts the model before it is compared with them.
const char* const kPanasonicMixed[] = {"BB-HCM527", "BB-HCM511", "BB-HCM581", "BB-HCM735",
                                       "BB-HCM715"};
const char* const kPanasonicCgi[] = {"BB-SC384", "DG-SC384", "DG-SC385", "BB-ST162"};

// Matches the whole model text, so a longer name that merely begins with an entry does not count.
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
    // UsesAudioReceiver repeats these make and model tests. A camera added here must be added
    // there too, or its sound commands go to the video receiver although a separate audio receiver
    // is open.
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
    // The first two match anywhere in the model text, so variants with a suffix count; the last
    // must match exactly.
    return Contains(model, "DI-CD32") || Contains(model, "DI-CB32") || model == "DI-CF310";
}

}  // namespace

CCameraPlayer::CCameraPlayer(bool startMonitor) : CCameraControl(startMonitor) {}

void CCameraPlayer::SetReceiverFactory(ReceiverFactory factory) {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    factory_ = std::move(factory);
}

std::shared_ptr<CReceiver> CCameraPlayer::MakeReceiver(CameraReceiverKind kind, int32_t makeCode,
                                                       uint8_t rtspOption) {
    switch (kind) {
        case CameraReceiverKind::kHttpVideo:
        case CameraReceiverKind::kSanyoVideo: {
            // Both branches share the type of a pointer to COverHttpReceiver, so the source
            // setting below serves either one.
            auto receiver = kind == CameraReceiverKind::kSanyoVideo
                                ? std::make_shared<COverHttpReceiver_Sanyo>(makeCode)
                                : std::make_shared<COverHttpReceiver>(makeCode);
            receiver->SetHttpMjpegSource(true);
            return receiver;
        }
        case CameraReceiverKind::kRtspVideo: {
            auto receiver = std::make_shared<CRTPOverRTSPReceiver>();
            receiver->SetTimeoutMs(kRtspDataTimeoutMs);
            receiver->SetRtspOption(rtspOption);
            return receiver;
        }
        case CameraReceiverKind::kHttpAudio: {
            auto receiver = std::make_shared<COverHttpReceiver>(makeCode);
            receiver->SetMode(COverHttpReceiver::kModeAudio);
            return receiver;
        }
    }
    // Reached only for a kind without a case above. NewReceiver passes the null on, and Connect
    // then goes without that receiver.
    return nullptr;
}

std::shared_ptr<CReceiver> CCameraPlayer::NewReceiver(CameraReceiverKind kind, int32_t makeCode,
                                                      uint8_t rtspOption) {
    auto receiver =
        factory_ ? factory_(kind, makeCode, rtspOption) : MakeReceiver(kind, makeCode, rtspOption);
    // The make is set here so that receivers from a custom factory get it as well.
    if (receiver) {
        receiver->SetCameraMake(makeCode);
    }
    return receiver;
}

CCameraPlayer::~CCameraPlayer() {
    // Disconnect comes first and has released lifecycleLock_ before the monitor is stopped. A
    // command waiting for that lock can then go on, find its generation outdated and return,
    // instead of holding up the stop.
    Disconnect();
    StopMonitor();
}

void CCameraPlayer::AttachCameraRecord(TarvPlayerCameraRecord* record) {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    // The old stream ends before the record changes, so no connection outlives the record it was
    // made from. Only the pointer is kept: the record must stay valid while attached, and null
    // detaches it.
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
        // The lock covers only the reading of the profile. Connect takes the same non-recursive
        // mutex, so calling it inside this block would deadlock.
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
    // DisconnectLocked has already raised the number once, so a connect moves it by two: from 1 to
    // 3. Commands tagged 1 or 2 are then both outdated.
    generation_.fetch_add(1);
    playState_.store(kCameraPlaying);
    profile.makeCode = CameraMakeCodeFromText(profile.make);
    if (profile.urlKind == 3) {
        // Only the first "##" is replaced. The prefix test for the audio path below recognises the
        // inserted text as well as a "##" left in place.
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
        // The model has a lock of its own because UsesAudioReceiver reads it both with and without
        // lifecycleLock_ held; taking lifecycleLock_ there would deadlock when ApplySound is
        // called from here.
        std::lock_guard<std::mutex> modelGuard(modelLock_);
        model_ = model;
    }
    const bool http = Contains(protocol, "HTTP");
    httpVideo_.store(http);
    // The protocol decides first: make 38 gets its special receiver only over HTTP, and any
    // protocol without "HTTP" in it gets the RTSP receiver.
    const CameraReceiverKind videoKind = !http ? CameraReceiverKind::kRtspVideo
                                         : profile.makeCode == kMakeSanyo
                                             ? CameraReceiverKind::kSanyoVideo
                                             : CameraReceiverKind::kHttpVideo;
    std::shared_ptr<CReceiver> video = NewReceiver(videoKind, profile.makeCode, profile.rtspOption);
    bool connected = false;
    if (video) {
        // Model, callback and option are set before OpenStream, so that they are in place when
        // data or a loss report can first arrive.
        video->SetCameraModel(model);
        video->SetCallback(this);
        video->SetStreamValue(receiverOption_.load());
        connected = video->OpenStream(profile.host, profile.port, path, profile.user,
                                      profile.password, useUdp, profile.urlKind);
        // Done even when the open failed, since the receiver is kept either way and may be
        // reopened later.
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
            // Keeps the path up to and including its first slash. A path "a##b" of kind 3 has
            // become "a/", the inserted text and "b" by now, so the prefix is "a/" and the audio
            // path "track3" turns into "a/track3".
            const std::string prefix = prefixed ? path.substr(0, path.find('/') + 1) : "";
            const size_t tunnelAt = path.find("ss-Tunnel");
            if (tunnelAt != std::string::npos) {
                // Everything from the marker to the end of the video path is put in front:
                // "x/ss-Tunnel=1" and "track3" give "ss-Tunnel=1/track3". The prefix, if there is
                // one, is added after this.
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
        audio = NewReceiver(CameraReceiverKind::kHttpAudio, profile.makeCode, profile.rtspOption);
        if (audio) {
            audio->SetCameraModel(model);
            audio->SetCallback(this);
            connected = audio->OpenStream(profile.host, audioPort, audioPath, profile.user,
                                          profile.password, false, 0);
        }
    }
    connected_.store(connected);
    // DisconnectLocked left both places empty, so nulls come back and nothing needs closing. Until
    // this point the status methods see no video receiver and answer as if there were no stream.
    SwapReceivers(&video, &audio);
    // Must follow the swap, because SoundReceiver looks up the receivers now in place.
    ApplySound();
    return connected;
}

void CCameraPlayer::Disconnect() {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    DisconnectLocked();
}

// Needs lifecycleLock_ held by the caller. Closing joins the receive threads under that lock,
// which works because loss reports only schedule a command and never wait for it.
void CCameraPlayer::DisconnectLocked() {
    disconnecting_.store(true);
    // Raised before the receivers are closed, so a reconnect scheduled for this connection is
    // refused once it gets the lock.
    generation_.fetch_add(1);
    playState_.store(kCameraReady);
    std::shared_ptr<CReceiver> video;
    std::shared_ptr<CReceiver> audio;
    SwapReceivers(&video, &audio);
    for (auto* receiver : {audio.get(), video.get()}) {
        if (receiver != nullptr) {
            // Cleared before the close, so that ending the stream on purpose is not reported as a
            // loss.
            receiver->ClearCallback();
            receiver->Close();
        }
    }
    // Gives up this method's share; a status method still holding a snapshot keeps the closed
    // receiver alive until it is done.
    audio.reset();
    video.reset();
    DropPendingAudio();
    connected_.store(false);
    disconnecting_.store(false);
}

void CCameraPlayer::ResumeVideo() {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    auto video = VideoReceiver();
    if (disconnecting_.load() || !video) {
        return;
    }
    // A paused stream is only released, without a new connection. In any other state the code goes
    // on to the reopen below.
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
    // Works without lifecycleLock_, so a pause does not wait for a connect under way. The state
    // changes even when there is no receiver to pause.
    playState_.store(kCameraPaused);
    if (disconnecting_.load()) {
        return;
    }
    if (auto video = VideoReceiver()) {
        video->SetPause(true);
    }
}

// Called on the monitor's thread. The reconnect and talk commands carry their generation along for
// checking; the periodic one runs whatever the connection, and unknown commands are ignored.
void CCameraPlayer::RunScheduledCommand(int32_t command, uint64_t generation) {
    switch (command) {
        case CScheduler::kReconnectVideo:
            ReconnectVideo(generation);
            break;
        case CScheduler::kPeriodic:
            RunPeriodicCommand();
            break;
        case CScheduler::kRestartTalk:
            RestartTalk(generation);
            break;
        case CScheduler::kReconnectAudio:
            ReconnectAudio(generation);
            break;
        default:
            break;
    }
}

bool CCameraPlayer::SetTalk(const std::string& mode, const std::string& host, uint16_t port,
                            const std::string& path, const std::string& hostText) {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    // Looked up under lifecycleLock_, so the receiver cannot be closed by a disconnect while talk
    // is being set up on it.
    auto video = VideoReceiver();
    if (disconnecting_.load() || !video) {
        return false;
    }
    return video->SetAudioIn(mode, host, port, path, hostText);
}

void CCameraPlayer::RestartTalk(uint64_t generation) {
    std::lock_guard<std::mutex> lock(lifecycleLock_);
    auto video = VideoReceiver();
    // Compared only once the lock is held, because a connect may have run during the wait. A
    // command tagged 3 finds 5 after such a connect and is dropped.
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
    // Reopens the same receiver and leaves the generation alone, so a further loss on this
    // connection still schedules a valid command. Unlike ResumeVideo, it does not change the play
    // state.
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
    // Repeated after the reopen so that the receiver follows the session's sound switch again.
    // Sinks belong to the video receiver alone, so none are attached here.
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
    // The same camera can differ by protocol: make 24 has a separate audio receiver over HTTP,
    // while over RTSP its sound comes with the video.
    if (httpVideo_.load()) {
        return make == kMakeActi || make == kMakeCanon || make == kMakeElmo ||
               (make == kMakePanasonic &&
                (OneOf(model, kPanasonicMixed, std::size(kPanasonicMixed)) ||
                 OneOf(model, kPanasonicCgi, std::size(kPanasonicCgi))));
    }
    return make == kMakeHitachi && HitachiAudioModel(model);
}

std::shared_ptr<CReceiver> CCameraPlayer::SoundReceiver() {
    // May be null in either case, so callers test the result before using it.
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
        // Acts on the current receiver only. audioOutput_ keeps its value, and the next ApplySound
        // puts that value back.
        receiver->SetAudioEnabled(on);
    }
}

// Having no receiver, or being in the middle of a disconnect, counts as lost. A stream that is up
// also counts as lost once its data has timed out. IsVideoConnected tests the same conditions the
// other way round.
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

bool CCameraPlayer::IsVideoConnected() {
    auto video = VideoReceiver();
    if (disconnecting_.load() || !video) {
        return false;
    }
    return video->StreamUp() && !CReceiver::IsDataTimedOut(video.get());
}

int32_t CCameraPlayer::GetRunState() {
    auto video = VideoReceiver();
    // Having no receiver and being in a disconnect share the answer for a running one; "ended"
    // needs a receiver that is present but no longer runs.
    if (disconnecting_.load() || !video || video->IsRunning()) {
        return kRunStateRunningOrNone;
    }
    return kRunStateEnded;
}

ReceiverStatus CCameraPlayer::GetReceiverStatus() {
    auto video = VideoReceiver();
    if (disconnecting_.load() || !video) {
        return kReceiverConnectFailed;
    }
    return video->GetStatus();
}

bool CCameraPlayer::IsAudioInCapturing() {
    auto video = VideoReceiver();
    return !disconnecting_.load() && video && video->IsAudioInCapturing();
}

bool CCameraPlayer::IsAudioInStreaming() {
    auto video = VideoReceiver();
    return !disconnecting_.load() && video && video->IsAudioInStreaming();
}

int32_t CCameraPlayer::GetDecodeFrameRate() {
    constexpr int32_t kNotMeasured = -1;
    if (VideoReceiver()) {
        DebugTrace("GetDecodeFrameRate = %d/sec\r\n", kNotMeasured);
    }
    return kNotMeasured;
}

bool CCameraPlayer::SetReceiverOption(int32_t value) {
    auto video = VideoReceiver();
    // A receiver that is present gets the value directly and receiverOption_ stays as it was.
    // Without one the value is stored for the next Connect, and the result is false although the
    // value is kept.
    if (!disconnecting_.load() && video) {
        return video->SetStreamValue(value);
    }
    receiverOption_.store(value);
    return false;
}

bool CCameraPlayer::IsAudioListening() {
    return SessionPlayer().Enabled.load();
}

int CCameraPlayer::GetVolume() {
    return SessionPlayer().GetVolume();
}

void CCameraPlayer::SetVolume(int volume) {
    if (disconnecting_.load()) {
        return;
    }
    // The volume is not stored here: without a sound receiver, or during a disconnect, the call
    // has no effect.
    if (auto receiver = SoundReceiver()) {
        receiver->SetAudioVolume(volume);
    }
}

void CCameraPlayer::SetByteA(uint8_t value) {
    std::lock_guard<std::mutex> lock(flagsLock_);
    byteA_ = value;
}

void CCameraPlayer::SetByteB(uint8_t value) {
    std::lock_guard<std::mutex> lock(flagsLock_);
    byteB_ = value;
}

void CCameraPlayer::SetByteC(uint8_t value) {
    // Zero is ignored and does not restart the hold time, so a value that was set is cleared by
    // age in ReadStamped and not by a caller.
    if (value == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(flagsLock_);
    byteC_ = value;
    stampC_ = static_cast<uint32_t>(tarv::Clock().NowMs());
}

void CCameraPlayer::SetByteD(uint8_t value) {
    if (value == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(flagsLock_);
    byteD_ = value;
    stampD_ = static_cast<uint32_t>(tarv::Clock().NowMs());
}

// Needs flagsLock_ held, as it may clear the value it reads. The value still stands at an age of
// exactly kFlagHoldMs and is zeroed by the first read after that.
uint8_t CCameraPlayer::ReadStamped(uint8_t* value, uint32_t stamp) {
    // Unsigned 32-bit subtraction gives the right age even when the clock's low half has wrapped:
    // a stamp of 4294967000 read at 200 is 496 ms old.
    if (static_cast<uint32_t>(tarv::Clock().NowMs()) - stamp > kFlagHoldMs) {
        *value = 0;
    }
    return *value;
}

uint8_t CCameraPlayer::GetByteC() {
    std::lock_guard<std::mutex> lock(flagsLock_);
    return ReadStamped(&byteC_, stampC_);
}

uint8_t CCameraPlayer::GetByteD() {
    std::lock_guard<std::mutex> lock(flagsLock_);
    return ReadStamped(&byteD_, stampD_);
}

bool CCameraPlayer::ByteBDiffersFromA() {
    // Both bytes are read under one lock, so a setter cannot change one of them halfway through
    // the comparison.
    std::lock_guard<std::mutex> lock(flagsLock_);
    return byteB_ != byteA_;
}

uint8_t CCameraPlayer::GetByteB() {
    std::lock_guard<std::mutex> lock(flagsLock_);
    return byteB_;
}
