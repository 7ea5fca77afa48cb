/*
 * Runs one player: a registration stores what to play and starts a connect thread, which builds a
 * camera or playback session, publishes it and, with auto play, starts a play thread that feeds
 * the session's stream to the renderer. The queries take their own reference to the published
 * session and translate its state, times and lists for the host. threadLock_ guards the thread
 * objects and the auto play flag, sessionLock_ the two session pointers; the code here never holds
 * both at once. Teardown has a fixed order: threads, paint timer, session, renderer.
 */
#include "engine/TarvPlayer.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/DebugTrace.h"
#include "base/SelectLanguageFile.h"
#include "engine/CCameraPlayer.h"
#include "engine/CancelToken.h"
#include "engine/ExportCGI.h"
#include "engine/NvrPlaybackRequests.h"
#include "engine/PlaybackPlayer.h"
#include "engine/PlayerRegistry.h"
#include "engine/SaturatingMath.h"
#include "hwdecode/CD3D9Render.h"
#include "hwdecode/CD3DLogManager.h"
#include "media/CPlaybackVideo.h"
#include "media/CTarvPlayerImageData.h"
#include "media/CodecType.h"
#include "media/CreateVideoDecoder.h"
#include "platform/Random.h"

TarvPlayer::TarvPlayer(TarvWindow window, const std::string& languageCode) : window_(window) {
    SelectLanguageFile(languageCode, languageId_, primaryLanguage_, languageFile_);
    // The probes run only for a player with a window and only while their switch is on; the
    // library's start clears both switches and nothing exported sets them.
    PlayerRegistry& registry = PlayerRegistry::Instance();
    // Without a probe hwFound_ keeps its initial value, and RegisterCommon later picks the render
    // mode from it.
    if (window != 0 && registry.HardwareProbeSwitch.load() != 0) {
        bool d3d11 = false;
        ProbeHardwareDecode(&d3d11, &hwFound_, &hevcFound_);
        DebugTrace("Is support HW decode = %d\n", hwFound_ ? 1 : 0);
    }
    if (window != 0 && registry.Direct3DProbeSwitch.load() != 0) {
        // The pooled software renderer of the hardware path stands in for Direct3D 9: a short
        // renderer with its log, tested once, then deleted before its manager.
        auto manager = std::make_unique<hwdecode::CD3DLogManager>();
        auto renderer = std::make_unique<hwdecode::CD3D9Render>();
        renderer->SetLogManager(manager.get());
        manager->AddSender(renderer.get());
        // The test draws only after both earlier steps succeed; when either fails, d3dFound_ is
        // left as it was.
        if (renderer->CheckD3DX() && renderer->Initialize(0, 1024, 768) == hwdecode::kSOk) {
            d3dFound_ = renderer->D3D9Test();
        }
        renderer.reset();
        manager.reset();
        DebugTrace("Is support D3DDraw = %d\n", d3dFound_ ? 1 : 0);
    }
    char handle[16];
    // Pads to at least six hex digits: 0x1A2B gives "001A2B". A 32-bit value needs at most eight,
    // so the text and its terminator fit in 16 bytes.
    std::snprintf(handle, sizeof handle, "%06X", tarv::Random32());
    handle_ = handle;
    DebugTrace("TarvPlayer UUID = %s\n", handle_.c_str());
    renderer_ = std::make_unique<CDecoderInterface>(this);
}

TarvPlayer::~TarvPlayer() {
    // Both thread procedures run on this object, so they must have ended before its members are
    // destroyed.
    StopAll();
}

// Shared tail of both RegisterInfo overloads, which join the old threads first. A viewRatio of 0
// or less keeps the ratio the renderer already has.
bool TarvPlayer::RegisterCommon(int type, int decoderType, int viewRatio, bool autoPlay) {
    type_.store(type);
    int remembered = renderer_ ? renderer_->ViewRatio.load() : 0;
    // A decoderType of 1 forces mode 1. Other values give mode 3 when the probe found hardware
    // decoding, else mode 1.
    renderMode_.store(decoderType == 1 ? 1 : (hwFound_ ? 3 : 1));
    if (renderer_) {
        renderer_->SetRenderMode(renderMode_.load());
    }
    if (viewRatio > 0) {
        remembered = viewRatio;
    }
    SetViewRatio(remembered);
    // The flag is set under the same lock as the thread start, before the new connect thread can
    // read it at its end.
    std::lock_guard<std::mutex> guard(threadLock_);
    autoPlay_ = autoPlay;
    StartConnectThreadLocked();
    return true;
}

bool TarvPlayer::RegisterInfo(int type, const TarvPlayerCameraRecord& camera, bool autoPlay) {
    // The threads of an earlier registration use the descriptions: let them end first.
    JoinThreads();
    // A type that does not fit this record leaves the stored one unchanged, yet the type is still
    // registered and the connect thread still starts.
    if (type == kPlayerTypeCamera) {
        cameraRecord_ = camera;
    }
    return RegisterCommon(type, camera.decoderType, camera.viewRatio, autoPlay);
}

bool TarvPlayer::RegisterInfo(int type, const TarvPlayerPlaybackRecord& playback, bool autoPlay) {
    JoinThreads();
    if (IsPlaybackType(type)) {
        playbackRecord_ = playback;
    }
    return RegisterCommon(type, playback.decoderType, playback.viewRatio, autoPlay);
}

// Ends both threads and returns when neither runs. Each thread object is moved out under
// threadLock_ but joined without it: the connect thread takes that lock near its end, so joining
// while holding it would deadlock.
void TarvPlayer::JoinThreads() {
    // The connect thread first: it may still start a play thread on its way out. Its
    // requests are cancelled first, so a silent NVR does not hold the join.
    std::thread connect;
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        connect = std::move(connectThread_);
        // No token exists before the first registration.
        if (connectCancel_) {
            connectCancel_->Cancel();
        }
    }
    if (connect.joinable()) {
        connect.join();
    }
    // Fetched only now, because the connect thread may have stored a new play thread until its
    // join returned.
    std::thread play;
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        play = std::move(playThread_);
    }
    if (play.joinable()) {
        play.join();
    }
}

// Empties both pointers under sessionLock_ and tears the sessions down after releasing it, so
// queries are not held up by a slow stop and simply find no session. A query that already took a
// reference keeps the object alive until it finishes.
void TarvPlayer::ReleaseSession() {
    std::shared_ptr<PlaybackPlayer> session;
    std::shared_ptr<CCameraPlayer> camera;
    {
        std::lock_guard<std::mutex> guard(sessionLock_);
        session = std::move(playback_);
        camera = std::move(camera_);
    }
    if (session) {
        // The session is told to drop the renderer before it stops; the sink is a raw pointer and
        // does not keep the renderer alive.
        if (renderer_) {
            session->RemoveStreamSink(renderer_.get());
        }
        session->Stop();
    }
    if (camera) {
        if (renderer_) {
            camera->RemoveSink(renderer_.get());
        }
        camera->Disconnect();
    }
}

// Final stop, after which the player has no renderer and the methods that use one skip it or
// return false.
void TarvPlayer::StopAll() {
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        // Cleared before the join, so that a connect thread just finishing does not start playing.
        autoPlay_ = false;
    }
    JoinThreads();
    if (renderer_) {
        renderer_->StopPaintTimer();
    }
    ReleaseSession();
    // Last, since the threads and the sessions use the renderer through plain pointers.
    renderer_.reset();
}

// Call with threadLock_ held. Returns false while an earlier connect thread is still working; a
// finished one is reaped first, because assigning to a std::thread that is still joinable
// terminates the process.
bool TarvPlayer::StartConnectThreadLocked() {
    if (connectThread_.joinable()) {
        if (!connectDone_.load()) {
            return false;
        }
        connectThread_.join();
    }
    connectDone_.store(false);
    // Each connection gets a new token, so the cancel of an earlier one cannot stop it. The thread
    // holds its own reference to the token.
    connectCancel_ = std::make_shared<CancelToken>();
    connectThread_ = std::thread(&TarvPlayer::ConnectThreadProc, this, connectCancel_);
    return true;
}

// Call with threadLock_ held. False means that a play thread is still running and nothing was
// started.
bool TarvPlayer::StartPlayThreadLocked() {
    if (playThread_.joinable()) {
        if (!playDone_.load()) {
            return false;
        }
        // A finished play thread (for instance after the end of the recordings) is reaped so
        // that a later play command starts again.
        playThread_.join();
    }
    playDone_.store(false);
    playThread_ = std::thread(&TarvPlayer::PlayThreadProc, this);
    return true;
}

bool TarvPlayer::StartConnectThread() {
    std::lock_guard<std::mutex> guard(threadLock_);
    return StartConnectThreadLocked();
}

bool TarvPlayer::StartPlayThread() {
    std::lock_guard<std::mutex> guard(threadLock_);
    return StartPlayThreadLocked();
}

bool TarvPlayer::AutoPlay() {
    std::lock_guard<std::mutex> guard(threadLock_);
    return autoPlay_;
}

// Body of the connect thread: drops the previous session, builds one for the registered type,
// publishes it and starts playing if asked. A type that is neither camera nor playback builds
// nothing.
void TarvPlayer::ConnectThreadProc(std::shared_ptr<CancelToken> cancel) {
    int type = type_.load();
    if (type == kPlayerTypeCamera) {
        ReleaseSession();
        if (cameraRecord_.sourceKind < 0) {
            cameraRecord_.sourceKind = 0;
        }
        auto camera = std::make_shared<CCameraPlayer>();
        // The camera receives the address of the member, so the record has to stay in place while
        // the camera uses it.
        camera->AttachCameraRecord(&cameraRecord_);
        camera->SetAudioOutput(audioEnabled_.load() && !mute_.load());
        // Held only to the end of this branch, so it is released before threadLock_ is taken
        // below.
        std::lock_guard<std::mutex> guard(sessionLock_);
        camera_ = camera;
    } else if (IsPlaybackType(type)) {
        ReleaseSession();
        auto session = std::make_shared<PlaybackPlayer>(this, &playbackRecord_, cancel);
        // An empty media path means playback from the server: login, where 0 is success, then the
        // server session. Any other path is opened directly. Status 5 marks a session ready to
        // play and 4 one that failed to open.
        if (playbackRecord_.mediaPath.empty()) {
            if (session->Login() != 0) {
                session->SetStatus(4);
            } else if (!session->OpenServerSession()) {
                // The login has succeeded by this point, so the session is stopped before it is
                // marked as failed.
                session->Stop();
                session->SetStatus(4);
            } else {
                // The session is not published yet: its camera record is read directly.
                playbackRecord_.cameraName = session->CurrentCamera()->CurrentSiteName();
                session->SetStatus(5);
                if (renderer_) {
                    renderer_->SetTimedTexts(session->SharedPosTexts(), session->SharedGpsLines(),
                                             session->SharedMetadataLines());
                }
            }
        } else {
            bool opened =
                session->OpenPathSession(playbackRecord_.mediaPath, playbackRecord_.startPosition);
            session->SetStatus(opened ? 5 : 4);
        }
        // Published once opened, so that queries never see a half-built session.
        std::lock_guard<std::mutex> guard(sessionLock_);
        // Failed sessions are published too, which lets GetStatus report their 4.
        playback_ = session;
    }
    {
        std::lock_guard<std::mutex> guard(threadLock_);
        // Comes after publishing, because the play thread looks the session up. If opening failed,
        // that thread finds a status other than 5 and ends at once.
        if (autoPlay_) {
            StartPlayThreadLocked();
        }
    }
    // Must stay the last step. Once it is true, StartConnectThreadLocked joins this thread while
    // holding threadLock_; set before the block above, it could leave the two waiting for each
    // other.
    connectDone_.store(true);
}

// Body of the play thread. It acts only on status 5, which for a camera means kCameraReady and for
// playback an opened session; otherwise it just marks itself done.
void TarvPlayer::PlayThreadProc() {
    if (GetStatus() == 5 && type_.load() == kPlayerTypeCamera) {
        if (auto camera = Camera()) {
            // The stream is connected before the renderer is added as a sink, the reverse of the
            // playback branch.
            camera->ConnectStream(camera->SelectedStream());
            if (renderer_) {
                camera->AddSink(renderer_.get());
            }
            // Sound switched on before play reaches the new receivers.
            ApplyAudioState(audioEnabled_.load());
        }
    } else if (GetStatus() == 5 && IsPlaybackType(type_.load())) {
        // The local reference keeps the session alive during Play, even if ReleaseSession empties
        // the member meanwhile.
        if (auto session = Playback()) {
            // Before the stream opens: the renderer gets it from its first (key) frame.
            if (renderer_) {
                session->AddStreamSink(renderer_.get());
            }
            session->Play();
        }
    }
    playDone_.store(true);
}

void TarvPlayer::PushNotification(const std::wstring& text) {
    // Without a list set, the text is dropped.
    if (notifications_ != nullptr) {
        notifications_->push_back(text);
    }
}

// Returns a counted copy made under the lock. Callers should take it once and test it, as a second
// call may give another session or null.
std::shared_ptr<PlaybackPlayer> TarvPlayer::Playback() {
    std::lock_guard<std::mutex> guard(sessionLock_);
    return playback_;
}

std::shared_ptr<CCameraPlayer> TarvPlayer::Camera() {
    std::lock_guard<std::mutex> guard(sessionLock_);
    return camera_;
}

bool TarvPlayer::IsCamera() {
    return type_.load() == kPlayerTypeCamera && Camera() != nullptr;
}

bool TarvPlayer::IsStreamConnected() {
    // IsCamera and Camera lock separately, so the camera can go away between them; the null test
    // that follows covers this. The playback queries below follow the same pattern.
    auto camera = IsCamera() ? Camera() : nullptr;
    return camera && !camera->IsVideoLost();
}

uint32_t TarvPlayer::StreamBytesLastSecond() {
    auto camera = IsCamera() ? Camera() : nullptr;
    auto video = camera ? camera->VideoReceiver() : nullptr;
    return video ? video->BytesLastSecond() : 0;
}

bool TarvPlayer::IsPlayback() {
    return IsPlaybackType(type_.load()) && Playback() != nullptr;
}

bool TarvPlayer::HasSession() {
    return IsPlayback() || IsCamera();
}

// Reports 0 without a session or for another type. Playback passes on the session's own status; a
// camera's play state is mapped to the same numbers.
int TarvPlayer::GetStatus() {
    int type = type_.load();
    if (type == kPlayerTypeCamera) {
        auto camera = Camera();
        if (!camera) {
            return 0;
        }
        switch (camera->PlayState()) {
            case kCameraReady:
                return 5;
            case kCameraPaused:
                return 2;
            default:
                // In the remaining play states, a lost picture gives 4 and a running one 1.
                return camera->IsVideoLost() ? 4 : 1;
        }
    }
    if (IsPlaybackType(type)) {
        auto session = Playback();
        return session ? session->GetStatus() : 0;
    }
    return 0;
}

// A camera has the fixed speed 1; 0 means that there is no session.
EnumTarvPlayerSpeed TarvPlayer::GetSpeed() {
    if (IsCamera()) {
        return static_cast<EnumTarvPlayerSpeed>(1);
    }
    if (IsPlaybackType(type_.load())) {
        if (auto session = Playback()) {
            return static_cast<EnumTarvPlayerSpeed>(session->GetSpeed());
        }
    }
    return static_cast<EnumTarvPlayerSpeed>(0);
}

bool TarvPlayer::GetImageID(int32_t* id) {
    if (id == nullptr) {
        return false;
    }
    if (IsPlaybackType(type_.load())) {
        if (auto session = Playback()) {
            return session->GetImageID(id);
        }
    }
    *id = -1;
    return false;
}

int64_t TarvPlayer::GetPlayTime() {
    auto session = IsPlaybackType(type_.load()) ? Playback() : nullptr;
    return session ? session->GetPlayTime() : 0;
}

std::string TarvPlayer::GetServerName() {
    int type = type_.load();
    if (type == kPlayerTypeSip) {
        return "SIP_Server";
    }
    if (IsPlaybackType(type)) {
        auto session = Playback();
        // The name comes from the registration, but only once the session has a current camera;
        // before that the result is empty.
        if (session && session->CurrentCamera() != nullptr) {
            return playbackRecord_.serverName;
        }
    }
    if (IsCamera()) {
        return cameraRecord_.serverName;
    }
    return std::string();
}

std::string TarvPlayer::GetCameraName() {
    int type = type_.load();
    if (type == kPlayerTypeSip) {
        return "SIP";
    }
    if (IsPlaybackType(type)) {
        auto session = Playback();
        if (session && session->CurrentCamera() != nullptr) {
            // Playback asks the session for its current site, while a live camera below uses the
            // name it was registered with.
            return session->CurrentCamera()->CurrentSiteName();
        }
    }
    if (IsCamera()) {
        return cameraRecord_.cameraName;
    }
    return std::string();
}

bool TarvPlayer::IsTarvgFormatFrameTime() {
    if (IsCamera()) {
        return true;
    }
    auto session = IsPlaybackType(type_.load()) ? Playback() : nullptr;
    return session && session->IsTarvgFormatFrameTime();
}

// Picks the receiver whose audio decoder is reported: the camera's separate audio receiver if it
// has one, else its video receiver; for playback, the session's stream. Null while a camera is
// disconnecting.
std::shared_ptr<CReceiver> TarvPlayer::SoundSource() {
    if (type_.load() == kPlayerTypeCamera) {
        auto camera = Camera();
        if (!camera || camera->Disconnecting()) {
            return nullptr;
        }
        auto audio = camera->AudioReceiver();
        return audio ? audio : camera->VideoReceiver();
    }
    auto session = IsPlaybackType(type_.load()) ? Playback() : nullptr;
    return session ? session->Stream() : nullptr;
}

// Builds the tag from output and codec: G.711 mu-law through the block output gives "WAVE_G711MU",
// AAC through the stream output "DXS_AAC". False means a null argument or no sound source; a
// source without decoder state gives "NULL" and true.
bool TarvPlayer::GetAudioDecoderInfo(std::string* tag) {
    if (tag == nullptr) {
        return false;
    }
    auto stream = SoundSource();
    if (!stream) {
        *tag = "NULL";
        return false;
    }
    CReceiver::AudioDecoderState state;
    if (!stream->GetAudioDecoderState(&state)) {
        *tag = "NULL";
        return true;
    }
    // Stays for a codec not listed below, so the tag then ends in "NONE".
    const char* name = "NONE";
    switch (state.codec) {
        case CODEC_PCM:
            name = "PCM";
            break;
        case CODEC_G711U:
            name = "G711MU";
            break;
        case CODEC_G711A:
            name = "G711A";
            break;
        case CODEC_G711U_16K:
            name = "G711MU_16K";
            break;
        case CODEC_G711A_16K:
            name = "G711A_16K";
            break;
        case CODEC_G726_40:
            name = "G726_40K";
            break;
        case CODEC_G726_32:
            name = "G726_32K";
            break;
        case CODEC_G726_24:
            name = "G726_24K";
            break;
        case CODEC_G726_16:
            name = "G726_16K";
            break;
        case CODEC_AAC:
            name = "AAC";
            break;
        default:
            break;
    }
    // The output the decoder plays through: the stream output (AAC), the block output, or none
    // yet (nothing written, or the output failed to open).
    const char* prefix = state.directSound ? "DXS_" : (state.waveOut ? "WAVE_" : "NONE_");
    *tag = std::string(prefix) + name;
    return true;
}

int64_t TarvPlayer::GetFilePlayTime() {
    auto session = IsPlayback() ? Playback() : nullptr;
    return session ? session->GetFilePlayTime() : 0;
}

int64_t TarvPlayer::GetFileTimeLength() {
    auto session = IsPlayback() ? Playback() : nullptr;
    return session ? session->GetFileTimeLength() : 0;
}

int64_t TarvPlayer::GetStartTime() {
    auto session = IsPlayback() ? Playback() : nullptr;
    if (!session) {
        return 0;
    }
    // The NVR's stream range is UTC (UTC = local + offset); the registration's times are
    // local already and are not the range that plays.
    if (session->GetMode() == PlaybackPlayer::kModeNvr) {
        // With an offset of -7200 (two hours east of UTC), a stream start of 10000 gives 10000 +
        // 7200 = 17200 local.
        return tarv::SaturatingSub(session->StreamStart(), session->OffsetSeconds());
    }
    return playbackRecord_.startTime - session->OffsetSeconds();
}

int64_t TarvPlayer::GetEndTime() {
    auto session = IsPlayback() ? Playback() : nullptr;
    if (!session) {
        return 0;
    }
    if (session->GetMode() == PlaybackPlayer::kModeNvr) {
        return tarv::SaturatingSub(session->StreamEnd(), session->OffsetSeconds());
    }
    return playbackRecord_.endTime - session->OffsetSeconds();
}

bool TarvPlayer::GetTimeZone(float* hours) {
    if (hours == nullptr) {
        return false;
    }
    const int type = type_.load();
    if (type == kPlayerTypeCamera && HasSession()) {
        // -99 until a camera's frames have told its zone.
        if (liveTimeZone_ <= -99.0f) {
            return false;
        }
        *hours = liveTimeZone_;
        return true;
    }
    auto session = IsPlaybackType(type) ? Playback() : nullptr;
    if (!session) {
        return false;
    }
    *hours = session->ZoneHours();
    return true;
}

// Returns 0 both for a zone at UTC and for no session; GetTimeZone tells the two apart by its
// result.
float TarvPlayer::GetServerTimeZone() {
    auto session = IsPlayback() ? Playback() : nullptr;
    return session ? session->ZoneHours() : 0.0f;
}

int TarvPlayer::TimelineRecordType(int recordType) const {
    if (recordType != -1) {
        return recordType;
    }
    // -1 asks for the registered type. A registration without one (-1, as local playback
    // registers) plays normal recordings: local spans are filed under RecordTypeNormal.
    return playbackRecord_.recordType == -1 ? static_cast<int>(RecordTypeNormal)
                                            : playbackRecord_.recordType;
}

// Valid indexes for GetPlayTimeInfoData run from 0 to this count minus 1, given the same record
// type.
int64_t TarvPlayer::GetPlayTimeInfoSize(int recordType) {
    auto session = IsPlayback() ? Playback() : nullptr;
    if (!session || session->CurrentCamera() == nullptr ||
        session->CurrentCamera()->Timeline() == nullptr) {
        return 0;
    }
    return static_cast<int64_t>(
        session->CurrentCamera()->Timeline()->Count(TimelineRecordType(recordType)));
}

// False only when there is no playback session. A missing camera or timeline, a null output or an
// index out of range gives true and writes nothing, so callers should stay within
// GetPlayTimeInfoSize.
bool TarvPlayer::GetPlayTimeInfoData(int index, int64_t* start, int64_t* end, int recordType) {
    auto session = IsPlayback() ? Playback() : nullptr;
    if (!session) {
        return false;
    }
    CPBCameraInfo* camera = session->CurrentCamera();
    if (camera == nullptr || camera->Timeline() == nullptr || start == nullptr || end == nullptr) {
        return true;
    }
    const std::vector<TimelineItem>& items =
        camera->Timeline()->Items(TimelineRecordType(recordType));
    // The sign is tested first, since a negative index cast to size_t would become a huge number.
    if (index >= 0 && static_cast<size_t>(index) < items.size()) {
        // Range times come from the NVR's replies: the subtraction saturates.
        *start =
            tarv::SaturatingSub(items[static_cast<size_t>(index)].start, session->OffsetSeconds());
        *end = tarv::SaturatingSub(items[static_cast<size_t>(index)].end, session->OffsetSeconds());
    }
    return true;
}

bool TarvPlayer::GetFileNameAtTime(int64_t time, std::string* path) {
    auto session = IsPlayback() ? Playback() : nullptr;
    return session && session->GetFileNameAtTime(time, path);
}

// Counts every entry of the list, including those with empty text that GetSubtitlesData refuses.
int64_t TarvPlayer::GetSubtitlesSize(int kind) {
    auto session = IsPlayback() ? Playback() : nullptr;
    if (!session) {
        return 0;
    }
    switch (kind) {
        case SubtitlesPos:
            return static_cast<int64_t>(session->PosTexts().size());
        case SubtitlesGps:
            return static_cast<int64_t>(session->GpsLines().size());
        case SubtitlesMetadata:
            return static_cast<int64_t>(session->MetadataLines().size());
        default:
            return 0;
    }
}

// Outputs are written only on success. An entry with empty text gives false although its index is
// valid, so a loop over the list should go on after a false rather than stop.
bool TarvPlayer::GetSubtitlesData(int kind, int index, int64_t* time1, int64_t* time2,
                                  std::string* text) {
    auto session = IsPlayback() ? Playback() : nullptr;
    if (!session || index < 0 || time1 == nullptr || time2 == nullptr || text == nullptr) {
        return false;
    }
    const auto at = static_cast<size_t>(index);
    if (kind == SubtitlesPos) {
        const std::vector<PosTextEntry>& list = session->PosTexts();
        // A position text has a single time, which is handed out as both start and end.
        if (at >= list.size() || list[at].caption.empty()) {
            return false;
        }
        *time1 = list[at].time;
        *time2 = list[at].time;
        *text = list[at].caption;
        return true;
    }
    if (kind != SubtitlesGps && kind != SubtitlesMetadata) {
        return false;
    }
    const TimedTextList& list =
        kind == SubtitlesGps ? session->GpsLines() : session->MetadataLines();
    if (at >= list.size()) {
        return false;
    }
    const TimedTextList::Line line = list[at];
    if (line.text.empty()) {
        return false;
    }
    *time1 = line.start;
    *time2 = line.end;
    text->assign(line.text);
    return true;
}

bool TarvPlayer::SetOSDFontSize(int size1, int size2) {
    if (!renderer_) {
        return false;
    }
    // The sizes are changed inside the renderer's own modify call, not on a separate copy that
    // would have to be written back.
    renderer_->ModifyOsdSettings([&](OsdSettings& osd) {
        if (osd.font1Size != size1 || osd.font2Size != size2) {
            osd.font1Size = size1;
            osd.font2Size = size2;
        }
    });
    return true;
}

bool TarvPlayer::ExportPlayingVideo() {
    auto session = IsPlayback() ? Playback() : nullptr;
    if (!session || !session->ExportPlayingVideo()) {
        return false;
    }
    wchar_t text[32];
    // For handle 001A2B the text is "11:001A2B"; 32 characters leave room for the longest handle.
    std::swprintf(text, 32, L"%d:%s", 11, handle_.c_str());
    PushNotification(text);
    return true;
}

bool TarvPlayer::GetExportResult(std::string* address, std::string* name) {
    auto session = IsPlayback() ? Playback() : nullptr;
    if (!session || address == nullptr || name == nullptr) {
        return false;
    }
    // Only the first result is handed out; an empty list gives false and leaves both outputs
    // alone.
    const std::vector<RecPathEntry> results = session->ExportResults();
    if (results.empty()) {
        return false;
    }
    *address = results.front().url;
    *name = ExportCGI::ItemBaseName(results.front());
    return true;
}

int TarvPlayer::GetPreviewImage(int64_t time, CTarvPlayerImageRGBData** out) {
    return MakePreviewImage(time, out, false);
}

// Differs from GetPreviewImage in decoding with an object made for this call on a connection of
// its own, rather than receiving a copy of the session's picture.
int TarvPlayer::GetPreviewImageByThread(int64_t time, CTarvPlayerImageRGBData** out) {
    return MakePreviewImage(time, out, true);
}

// Fetches the frame nearest to nothing more than the request describes, then copies it into a new
// picture object. Returns 0 on success and -1 on failure, in which case *out is unchanged.
int TarvPlayer::MakePreviewImage(int64_t time, CTarvPlayerImageRGBData** out, bool ownDecoder) {
    if (out == nullptr) {
        return -1;
    }
    auto session = IsPlayback() ? Playback() : nullptr;
    if (!session || session->CurrentCamera() == nullptr ||
        session->CurrentCamera()->SiteNumber() < 0) {
        return -1;
    }
    // What the NVR is asked for (file mode uses only the time).
    const CPBCameraInfo& camera = *session->CurrentCamera();
    NvrFrameFields in;
    in.siteName = camera.CurrentSiteName();
    in.mac = playbackRecord_.device;
    in.sourceMac = camera.BackupSource();
    in.channel = std::to_string(camera.SiteNumber());
    in.type = NvrPlaybackRequests::RecordTypeName(playbackRecord_.recordType);
    // Turns the host's local time back into the session's, the reverse of GetStartTime: 17200 with
    // an offset of -7200 asks for 10000.
    in.selectedTime = tarv::SaturatingAdd(time, session->OffsetSeconds());
    BitmapInfoHeader header;
    const uint8_t* pixels = nullptr;
    std::vector<uint8_t> copied;
    // The caller's own decoding object: its picture buffer is valid until it is destroyed.
    std::unique_ptr<CPlaybackVideo> decoder;
    if (ownDecoder) {
        decoder = std::make_unique<CPlaybackVideo>();
        uint8_t* decoded = nullptr;
        if (!session->GetPreviewFrameOnOwnConnection(*decoder, in, &decoded, &header)) {
            return -1;
        }
        // Points into the decoder's buffer, which is why the decoder is declared outside this
        // block and lives until the copy is done.
        pixels = decoded;
    } else {
        if (!session->GetPreviewFrame(in, &copied, &header)) {
            return -1;
        }
        pixels = copied.data();
    }
    // Three bytes a pixel without row padding: 1920 x 1080 gives 6,220,800. The 64-bit product
    // cannot overflow for 32-bit sizes, and a zero or negative size gives 0, rejected next.
    const uint64_t bytes = uint64_t(header.biWidth > 0 ? header.biWidth : 0) *
                           uint64_t(header.biHeight > 0 ? header.biHeight : 0) * 3;
    // The length field is a signed 32-bit number, hence the upper limit. The copied buffer is also
    // checked to hold the whole picture; the decoder's pointer comes without a length to compare.
    if (pixels == nullptr || bytes == 0 || bytes > INT32_MAX ||
        (!ownDecoder && bytes > copied.size())) {
        return -1;
    }
    auto picture = std::make_unique<CTarvPlayerImageRGBData>();
    if (!picture->Reserve(static_cast<uint32_t>(bytes))) {
        return -1;
    }
    std::memcpy(picture->pixels, pixels, static_cast<size_t>(bytes));
    picture->length = static_cast<int32_t>(bytes);
    picture->header.biSize = 40;
    picture->header.biWidth = header.biWidth;
    picture->header.biHeight = header.biHeight;
    picture->header.biPlanes = 1;
    picture->header.biBitCount = 24;
    picture->header.biCompression = 0;
    picture->header.biSizeImage = static_cast<uint32_t>(bytes);
    // Frees the picture of an earlier call, so *out must be null or an object from here at entry,
    // never uninitialised. The caller owns the new one.
    delete *out;
    *out = picture.release();
    return 0;
}

TarvWindow TarvPlayer::GetWindow() {
    // The window has a lock of its own, so reading or changing it does not wait for a thread start
    // or a session change.
    QOVA::ZoneGuard guard(playerLock_);
    return window_;
}

void TarvPlayer::SetWindow(TarvWindow window) {
    QOVA::ZoneGuard guard(playerLock_);
    window_ = window;
}
