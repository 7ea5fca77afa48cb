#include "engine/PlaybackPlayer.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/DebugTrace.h"
#include "base/TimeConversions.h"
#include "engine/CParseXML.h"
#include "engine/CancelToken.h"
#include "engine/ExportCGI.h"
#include "engine/NvrAckThread.h"
#include "engine/NvrControlConnection.h"
#include "engine/NvsmgrRequest.h"
#include "engine/SaturatingMath.h"
#include "media/CPlaybackVideo.h"
#include "media/RecordingFile.h"
#include "media/RecordingSet.h"
#include "platform/Random.h"
#include "platform/TimeConv.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;

int64_t DayOf(int64_t seconds) {
    int64_t day = seconds / kSecondsPerDay;
    if (seconds % kSecondsPerDay < 0) {
        --day;
    }
    return day;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Decimal value of a text, 0 when it does not start with a digit.
int64_t DecimalValue(const std::string& text) {
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > 100000000) {
            break;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

double PlayRateForSpeedCode(int32_t code) {
    if (code >= 1 && code <= 8) {
        return static_cast<double>(1 << (code - 1));
    }
    if (code >= -4 && code <= -1) {
        return 1.0 / static_cast<double>(1 << -code);
    }
    return 0.0;
}

PlaybackPlayer::PlaybackPlayer(TarvPlayer* owner, TarvPlayerPlaybackRecord* record,
                               std::shared_ptr<CancelToken> cancel)
    : owner_(owner),
      record_(record),
      cancel_(cancel ? std::move(cancel) : std::make_shared<CancelToken>()),
      previewDecoder_(std::make_unique<CPlaybackVideo>()),
      ackIntervalMs_(NvrAckThread::kIntervalMs),
      replyWaitMs_(NvrControlConnection::kReplyWaitMs) {
    loginInfo_.host = record_->serverHost;
    loginInfo_.port = CParseXML::TextToInt32(record_->serverPort);
    loginInfo_.user = record_->serverUser;
    loginInfo_.password = record_->serverPassword;
    startPosition_ = record_->startPosition;
    camera_ = std::make_unique<CPBCameraInfo>(0, record_->channel, record_->cameraName, queryStart_,
                                              tzid_, bias_, daylightBias_);
}

PlaybackPlayer::~PlaybackPlayer() {
    // No end-of-file stop may start or still run once the session goes away.
    std::thread eof;
    {
        std::lock_guard<std::mutex> guard(eofLock_);
        eofCancel_.Set();
        eof = std::move(eofThread_);
    }
    if (eof.joinable()) {
        eof.join();
    }
    Stop();
}

std::string PlaybackPlayer::NewThreadId() {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", tarv::Random32());
    return text;
}

bool PlaybackPlayer::OpenPathSession(const std::string& path, int32_t startPosition) {
    if (GetStatus() != 0) {
        return false;
    }
    profileHost_ = path;
    threadId_ = NewThreadId();
    queryStart_ = 0;

    // The build of a set of remote recordings ends at once on a stop (the cancel token) and
    // within its deadline whatever the servers do; either leaves the set empty (status 4).
    auto set = std::make_unique<RecordingSet>(path, cancel_.get());
    if (set->Empty()) {
        return false;
    }
    set_ = std::move(set);
    if (record_->cameraName.empty()) {
        record_->cameraName = set_->At(set_->Size() - 1)->cameraName;
    }
    camera_ = std::make_unique<CPBCameraInfo>(0, 0, record_->cameraName, queryStart_, tzid_, bias_,
                                              daylightBias_);
    camera_->BuildTimeline();
    record_->startPosition = startPosition;

    bias_ = tarv::LocalBiasMinutes(static_cast<int64_t>(std::time(nullptr)));
    offsetSeconds_ = bias_ * 60;
    zoneHours_.store(static_cast<float>(-static_cast<double>(bias_) / 60.0));

    int64_t s = record_->startTime;
    int64_t e = record_->endTime;
    if (s == 0 || e == 0) {
        ParseRecordingNameTimes(BaseName(path), s, e);
    }
    if (s == 0 || e == 0) {
        int64_t now = static_cast<int64_t>(std::time(nullptr));
        record_->startTime = DayOf(now) * kSecondsPerDay;
        record_->endTime = record_->startTime + 300;
    } else {
        streamStart_ = s + offsetSeconds_;
        streamEnd_ = e + offsetSeconds_;
        // Spans over midnight are cut at the day boundary. Whole calendar days are compared:
        // the day of the month alone would take the 31st of two months for one day.
        std::vector<RecordTimeRange> spans;
        RecordTimeRange span;
        if (DayOf(s) == DayOf(e)) {
            span.start = s;
            span.end = e;
            spans.push_back(span);
        } else {
            span.start = s;
            span.end = DayOf(s) * kSecondsPerDay + kSecondsPerDay - 1;
            spans.push_back(span);
            span.start = DayOf(e) * kSecondsPerDay;
            span.end = e;
            spans.push_back(span);
        }
        for (const RecordTimeRange& r : spans) {
            camera_->AddRangeToTimeline(r);
        }
        record_->startTime = spans.front().start;
        record_->endTime = spans.back().end;
    }
    mode_.store(kModeFile);
    return true;
}

void PlaybackPlayer::SetStatus(int status) {
    {
        QOVA::ZoneGuard guard(statusLock_);
        status_ = status;
    }
    if (statusHook_) {
        statusHook_(status);
    }
}

int PlaybackPlayer::GetStatus() {
    QOVA::ZoneGuard guard(statusLock_);
    return status_;
}

void PlaybackPlayer::StoreSpeed(int code) {
    QOVA::ZoneGuard guard(speedLock_);
    speed_ = code;
}

int PlaybackPlayer::GetSpeed() {
    QOVA::ZoneGuard guard(speedLock_);
    return speed_;
}

std::shared_ptr<CPlaybackVideo> PlaybackPlayer::Stream() {
    std::lock_guard<std::mutex> guard(streamLock_);
    return stream_;
}

void PlaybackPlayer::AddStreamSink(IReceiveFrame* sink) {
    if (sink == nullptr) {
        return;
    }
    std::shared_ptr<CPlaybackVideo> stream;
    {
        std::lock_guard<std::mutex> guard(streamLock_);
        if (std::find(streamSinks_.begin(), streamSinks_.end(), sink) == streamSinks_.end()) {
            streamSinks_.push_back(sink);
        }
        stream = stream_;
    }
    if (stream) {
        stream->AddSink(sink);
    }
}

void PlaybackPlayer::RemoveStreamSink(IReceiveFrame* sink) {
    std::shared_ptr<CPlaybackVideo> stream;
    {
        std::lock_guard<std::mutex> guard(streamLock_);
        streamSinks_.erase(std::remove(streamSinks_.begin(), streamSinks_.end(), sink),
                           streamSinks_.end());
        stream = stream_;
    }
    if (stream) {
        stream->RemoveSink(sink);
    }
}

void PlaybackPlayer::PublishStream(const std::shared_ptr<CPlaybackVideo>& stream) {
    // The sinks are attached before the stream opens: frames it hands on before a sink joins
    // would never reach that sink, and the first frame the sink got would then not be a key
    // frame (its decoder, kept from an earlier stream, would decode it on that stream's
    // pictures).
    std::vector<IReceiveFrame*> sinks;
    {
        std::lock_guard<std::mutex> guard(streamLock_);
        sinks = streamSinks_;
    }
    for (IReceiveFrame* sink : sinks) {
        stream->AddSink(sink);
    }
    std::lock_guard<std::mutex> guard(streamLock_);
    stream_ = stream;
}

void PlaybackPlayer::Play() {
    // Holding the stop lock makes an end-of-file stop wait until the stream is fully started.
    std::lock_guard<std::mutex> stopGuard(stopLock_);
    if (mode_.load() == kModeNvr) {
        PlayNvr();
        return;
    }
    if (mode_.load() != kModeFile || !set_) {
        return;
    }
    // Only a ready session starts; a stopped one is replaced by the owner, not restarted.
    if (GetStatus() != 5) {
        return;
    }
    int32_t p = record_->startPosition;
    std::string offsetText = "0";
    if (p > 0) {
        offsetText = std::to_string(p);
    } else if (p < 0) {
        offsetText = std::to_string(static_cast<int32_t>(
            static_cast<uint32_t>(p) + static_cast<uint32_t>(streamEnd_ - streamStart_)));
    }

    auto stream = std::make_shared<CPlaybackVideo>(threadId_, 0);
    CPlaybackVideo::PlayRequest& request = stream->Request();
    request.siteName = camera_ ? camera_->CurrentSiteName() : std::string();
    request.type = std::to_string(record_->recordType);
    request.startTime = streamStart_;
    request.stopTime = streamEnd_;
    request.scale = "1";
    request.direction = "1";
    request.offset = offsetText;
    request.bias = std::to_string(bias_);
    request.cameraChannel = std::to_string(camera_ ? camera_->SiteNumber() : 0);
    request.host = profileHost_;
    stream->SetServerCallback(this);

    stream->SetFileList(SetItems());
    // A stop (the owner cancels the token before it joins) ends the stream's remote reads at
    // once, the start position's lookup below among them.
    stream->SetReadCancel(cancel_);
    if (p != 0) {
        stream->SeekToTime(p, true);
    }
    PublishStream(stream);
    stream->Open(profileHost_, profilePort_, "0");
    // The speed first: a host that sees status 1 reads the speed that goes with it.
    int speed = GetSpeed();
    if (speed == 0) {
        StoreSpeed(1);
    } else {
        ApplySpeed(speed);
    }
    SetStatus(1);
}

void PlaybackPlayer::Stop() {
    // Wakes the waits of a play start in progress, so the stop lock comes soon.
    nvrAbort_.Set();
    std::lock_guard<std::mutex> stopGuard(stopLock_);
    if (mode_.load() == kModeNone) {
        return;
    }
    // Whatever exists is torn down, whatever the status says. The play-start command that
    // the stream's callback may be waiting in ends first.
    nvrAbort_.Set();
    std::shared_ptr<CPlaybackVideo> stream;
    {
        std::lock_guard<std::mutex> guard(streamLock_);
        stream = std::move(stream_);
    }
    if (stream) {
        // No end-of-stream callback from a stop we make ourselves.
        stream->SetServerCallback(nullptr);
        stream->Stop(0, 0);
    }
    if (mode_.load() == kModeNvr) {
        TearDownNvrLocked(true);
    }
    SetStatus(0);
    StoreSpeed(0);
}

void PlaybackPlayer::Pause() {
    if (PlayEnded()) {
        return;
    }
    if (mode_.load() == kModeNone) {
        return;
    }
    int status = GetStatus();
    if (status == 0 || status == 5 || status == 2) {
        return;
    }
    if (GetMode() == kModeNvr) {
        if (ControlRequest("rpb_pause", NvrPlaybackRequests::PauseLines(StreamFields(), false))) {
            StoreSpeed(1);
            SetStatus(2);
        }
        return;
    }
    auto stream = Stream();
    if (!IsFileMode() || !stream) {
        return;
    }
    stream->SetSpeed(0.0);
    StoreSpeed(1);
    SetStatus(2);
}

void PlaybackPlayer::Resume() {
    if (PlayEnded()) {
        return;
    }
    if (mode_.load() == kModeNone || GetStatus() != 2) {
        return;
    }
    if (GetMode() == kModeNvr) {
        auto stream = Stream();
        if (!stream) {
            return;
        }
        NvrStreamFields fields;
        {
            std::lock_guard<std::mutex> guard(requestTextsLock_);
            nvrFields_.scale = "1";
            fields = nvrFields_;
        }
        // The NVR plays forward from where it stands: a turn backward still waiting for an
        // earlier frame ends, and after backward play or steps no picture at or before the one
        // on screen shows again. A refused resume leaves the stream as it was (backward play
        // goes on taking its key frames).
        const auto before = stream->SaveTurnState();
        stream->ResumeForward();
        if (ControlRequest("rpb_pause", NvrPlaybackRequests::PauseLines(fields, true))) {
            StoreSpeed(1);
            SetStatus(1);
        } else {
            stream->RestoreTurnState(before);
        }
        return;
    }
    auto stream = Stream();
    if (!IsFileMode() || !stream) {
        return;
    }
    if (stream->Speed() == 0.0 && stream->PlayedBackwardLast()) {
        // Forward again after backward play: a key frame backward play has on its way is not
        // shown, play goes on from the picture shown.
        stream->TurnForward(1.0);
    } else {
        stream->SetSpeed(stream->Speed() < 0 ? -1.0 : 1.0);
    }
    StoreSpeed(1);
    SetStatus(1);
}

void PlaybackPlayer::Rewind() {
    if (PlayEnded()) {
        return;
    }
    if (mode_.load() == kModeNone) {
        return;
    }
    int status = GetStatus();
    if (status == 0 || status == 5 || status == 3) {
        return;
    }
    if (GetMode() == kModeNvr) {
        auto stream = Stream();
        if (!stream) {
            return;
        }
        NvrStreamFields fields;
        {
            std::lock_guard<std::mutex> guard(requestTextsLock_);
            nvrFields_.direction = "-1";
            nvrFields_.scale = "1";
            fields = nvrFields_;
        }
        // From the request on, no picture later than the one shown: what the renderer has not
        // shown is dropped, and so are the forward frames the NVR sends until it turns.
        stream->BeginTurn();
        if (ControlRequest("rpb_rewind", NvrPlaybackRequests::RewindLines(fields))) {
            StoreSpeed(1);
            SetStatus(3);
        } else {
            stream->CancelTurn();
        }
        return;
    }
    auto stream = Stream();
    if (!IsFileMode() || !stream) {
        return;
    }
    // The frame forward play has on its way is not delivered: play goes back from the picture
    // shown.
    stream->TurnBackward(-1.0);
    StoreSpeed(1);
    SetStatus(3);
}

void PlaybackPlayer::SetSpeed(int code) {
    if (mode_.load() == kModeNone) {
        return;
    }
    int status = GetStatus();
    if (status == 0 || status == 2) {
        return;
    }
    if (code < -4 || code > 8 || code == 0 || (status == 3 && code > 5) || code == GetSpeed()) {
        return;
    }
    if (status == 5) {
        StoreSpeed(code);
    } else {
        ApplySpeed(code);
    }
}

void PlaybackPlayer::StepSpeed(int step) {
    if (mode_.load() == kModeNone) {
        return;
    }
    int status = GetStatus();
    if (status == 0 || status == 5 || status == 2 || (step != 1 && step != -1)) {
        return;
    }
    int current = GetSpeed();
    if ((step == 1 && current >= 8) || (step == -1 && current <= -4)) {
        return;
    }
    int next = current + step;
    if (next == 0) {
        next = step;
    }
    if (status == 3 && next > 5) {
        return;
    }
    ApplySpeed(next);
}

void PlaybackPlayer::ApplySpeed(int code) {
    if (GetMode() == kModeNvr) {
        if (!Stream()) {
            return;
        }
        // The NVR takes the code itself as its scale, not a rate.
        NvrStreamFields fields;
        {
            std::lock_guard<std::mutex> guard(requestTextsLock_);
            nvrFields_.scale = std::to_string(code);
            fields = nvrFields_;
        }
        if (ControlRequest("rpb_scale", NvrPlaybackRequests::ScaleLines(fields))) {
            StoreSpeed(code);
        }
        return;
    }
    if (!IsFileMode()) {
        return;
    }
    double rate = PlayRateForSpeedCode(code);
    auto stream = Stream();
    if (rate == 0.0 || !stream) {
        return;
    }
    // Backward play keeps its direction.
    if (stream->Speed() < 0) {
        rate = -rate;
    }
    stream->SetSpeed(rate);
    StoreSpeed(code);
}

void PlaybackPlayer::StepFrame(int step) {
    if (PlayEnded() || mode_.load() == kModeNone || GetStatus() != 2 || (step != 1 && step != -1)) {
        return;
    }
    auto stream = Stream();
    if (GetMode() == kModeNvr && stream) {
        NvrStreamFields fields;
        {
            std::lock_guard<std::mutex> guard(requestTextsLock_);
            nvrFields_.direction = step > 0 ? "2" : "-2";
            fields = nvrFields_;
        }
        // The NVR sends the frame the step chooses, whichever way play went before, from where
        // it stands (a step back from past the picture shown, after a turn, may show a later one).
        // The answer changes nothing in the session; a request the NVR did not take leaves the
        // stream as it was.
        // The answer of a step before this one has ended (the NVR answers in turn): its last
        // picture shows whatever the NVR says to this one.
        stream->EndStepAnswer();
        const auto before = stream->SaveTurnState();
        stream->BeginStep(step);
        // The answer comes once the NVR has taken the step, which may be long after the call
        // when the NVR answers requests ahead of it late (an acknowledgement).
        if (ControlRequest("rpb_step", NvrPlaybackRequests::StepLines(fields, step))) {
            stream->StepTaken();
        } else {
            stream->RestoreTurnState(before);
        }
        return;
    }
    if (IsFileMode() && stream) {
        stream->SetStep(step);
    }
}

bool PlaybackPlayer::SupportsPausedSeek() {
    const std::string& firmware = record_->firmware;
    if (firmware.empty()) {
        return IsFileMode();
    }
    size_t dash = firmware.find('-');
    std::string main = firmware.substr(0, dash);
    std::string build = "0";
    if (dash != std::string::npos) {
        std::string rest = firmware.substr(dash + 1);
        build = rest.substr(0, rest.find('.'));
    }
    // The fourth dot-separated number of the main part decides.
    size_t dot = std::string::npos;
    size_t from = 0;
    for (int i = 0; i < 3; ++i) {
        dot = main.find('.', from);
        if (dot == std::string::npos) {
            break;
        }
        from = dot + 1;
    }
    int64_t fourth = dot == std::string::npos ? 0 : DecimalValue(main.substr(dot + 1));
    if (fourth > 73) {
        return true;
    }
    return fourth == 73 && DecimalValue(build) >= 1;
}

bool PlaybackPlayer::Seek(int64_t time) {
    if (PlayEnded() || mode_.load() == kModeNone) {
        return false;
    }
    int status = GetStatus();
    if (!(status == 1 || status == 3 || (status == 2 && SupportsPausedSeek()))) {
        return false;
    }
    auto stream = Stream();
    if (GetMode() == kModeNvr && stream) {
        const NvrStreamFields fields = StreamFields();
        const int32_t position = NvrPlaybackRequests::SeekPosition(
            tarv::SaturatingAdd(time, offsetSeconds_), fields.startTime, fields.stopTime);
        const int now = GetStatus();
        const int direction = now == 1 ? 1 : (now == 3 ? -1 : 0);
        // The NVR plays from the new place, which may lie after the picture shown: a turn
        // still waiting for an earlier frame ends. It goes on the way it played (backward at
        // status 3), and a paused one waits for the next command.
        stream->BeginSeek(direction);
        if (!ControlRequest("rpb_seek", NvrPlaybackRequests::SeekLines(fields, position, GetSpeed(),
                                                                       direction))) {
            return false;
        }
        stream->DropBufferedAudio();
        return true;
    }
    if (!IsFileMode() || !stream) {
        return false;
    }
    // A position on the player's time line: taken when it lies on it (the stream then moves
    // there), refused otherwise, the whole 64-bit value compared.
    return stream->SeekToTime(time, false);
}

bool PlaybackPlayer::SetAudioEnabled(bool on) {
    auto stream = Stream();
    if (!stream) {
        return false;
    }
    stream->SetAudioEnabled(on);
    return true;
}

int64_t PlaybackPlayer::GetPlayTime() {
    auto stream = Stream();
    if (!stream) {
        return 0;
    }
    if (GetMode() == kModeNvr) {
        return stream->LastVideoTime();
    }
    if (IsFileMode()) {
        zoneHours_.store(stream->ZoneHours());
    }
    return stream->FrameTime();
}

int64_t PlaybackPlayer::GetFilePlayTime() {
    auto stream = Stream();
    return stream && IsFileMode() ? stream->GetPlayOffset() : 0;
}

int64_t PlaybackPlayer::GetFileTimeLength() {
    if (!IsFileMode() || !set_) {
        return 0;
    }
    int64_t total = 0;
    for (const auto& item : set_->Items()) {
        total += item->duration;
    }
    return total;
}

std::vector<RecordingFileInfo*> PlaybackPlayer::SetItems() const {
    std::vector<RecordingFileInfo*> list;
    if (set_) {
        list.reserve(set_->Size());
        for (const auto& item : set_->Items()) {
            list.push_back(item.get());
        }
    }
    return list;
}

bool PlaybackPlayer::DecodeFilePreview(ServerVideo& decoder, int64_t selectedTime, uint8_t** pixels,
                                       BitmapInfoHeader* header) {
    if (!IsFileMode() || !set_) {
        return false;
    }
    const int64_t position = selectedTime - offsetSeconds_;
    if (position < 0) {
        return false;
    }
    // The playing stream's list when there is one; otherwise a temporary stream that is never
    // opened lends its list helpers.
    std::shared_ptr<CPlaybackVideo> stream = Stream();
    std::unique_ptr<CPlaybackVideo> temporary;
    CReceiver* list = stream.get();
    if (list == nullptr) {
        temporary = std::make_unique<CPlaybackVideo>(threadId_, 0);
        temporary->SetFileList(SetItems());
        temporary->SetReadCancel(cancel_);
        list = temporary.get();
    }
    int32_t recording = -1;
    int32_t second = 0;
    if (list->FindFileAtTime(position, &recording, &second, true) < 0) {
        return false;
    }
    uint8_t* frame = nullptr;
    uint32_t size = 0;
    const int32_t type = list->ReadKeyFrameAt(recording, second, &frame, &size);
    const std::unique_ptr<uint8_t[]> owned(frame);
    const int32_t codecId = AVCodecIdFromVideoCodecType(type);
    if (size == 0 || codecId < 0) {
        return false;
    }
    return decoder.DecodeToBitmap(frame, size, pixels, header, codecId);
}

bool PlaybackPlayer::GetPreviewFrame(const NvrFrameFields& in, std::vector<uint8_t>* pixels,
                                     BitmapInfoHeader* header) {
    if (pixels == nullptr || header == nullptr) {
        return false;
    }
    // Request and copy under one lock: concurrent callers share the thumbnail connection (one
    // would take the other's answer) and the decoder's picture buffer.
    std::lock_guard<std::mutex> guard(previewLock_);
    uint8_t* decoded = nullptr;
    bool made = false;
    if (GetMode() == kModeNvr) {
        auto thumbnail = ThumbnailConnection();
        made = thumbnail &&
               RequestNvrFrame(*thumbnail, in, AbortEvents(), *previewDecoder_, &decoded, header);
    } else {
        made = DecodeFilePreview(*previewDecoder_, in.selectedTime, &decoded, header);
    }
    if (!made || decoded == nullptr) {
        return false;
    }
    pixels->assign(decoded, decoded + header->biSizeImage);
    return true;
}

bool PlaybackPlayer::GetPreviewFrameOnOwnConnection(CPlaybackVideo& decoder,
                                                    const NvrFrameFields& in, uint8_t** pixels,
                                                    BitmapInfoHeader* header) {
    if (pixels == nullptr || header == nullptr) {
        return false;
    }
    if (GetMode() != kModeNvr) {
        return DecodeFilePreview(decoder, in.selectedTime, pixels, header) && *pixels != nullptr;
    }
    if (!nvrOpened_.load()) {
        return false;
    }
    // Only the cancel token ends its waits: a stop of the playback leaves this connection be.
    const std::vector<tarv::Event*> aborts = {&cancel_->CancelledEvent()};
    auto connection = std::make_unique<NvrControlConnection>(profileHost_, profilePort_, this);
    connection->OpenWithoutRequest(aborts);
    const bool made = RequestNvrFrame(*connection, in, aborts, decoder, pixels, header);
    connection->Kick(threadId_, profileHost_);
    connection.reset();
    return made && *pixels != nullptr;
}

bool PlaybackPlayer::RequestNvrFrame(NvrControlConnection& connection, const NvrFrameFields& in,
                                     const std::vector<tarv::Event*>& aborts, ServerVideo& decoder,
                                     uint8_t** pixels, BitmapInfoHeader* header) {
    const char* name = "rpb_frame";
    const std::string text = NvsmgrRequest::ControlRequest(
        name, profileHost_,
        NvsmgrRequest::ControlBody(name, threadId_, NvrPlaybackRequests::FrameLines(in)));
    const NvrControlConnection::Reply reply =
        connection.Request(text, NvrControlConnection::kFrameWaitMs, aborts, true);
    if (!reply.answered) {
        return false;
    }
    if (!reply.Ok()) {
        DebugTrace("PlaybackPlayer: rpb_frame refused: %s\n",
                   reply.header.substr(0, reply.header.find('\r')).c_str());
        return false;
    }
    if (reply.body.empty()) {
        return false;
    }
    return decoder.DecodeStreamFrameToBitmap(reply.body.data(), reply.body.size(), pixels, header);
}

bool PlaybackPlayer::GetFileNameAtTime(int64_t time, std::string* path) {
    if (path == nullptr) {
        return false;
    }
    path->clear();
    if (!IsFileMode() || !set_) {
        return false;
    }
    auto stream = Stream();
    if (stream) {
        stream->GetFileNameAtTime(time, path);
    } else {
        CPlaybackVideo temporary(threadId_, 0);
        temporary.SetFileList(SetItems());
        temporary.SetReadCancel(cancel_);
        temporary.GetFileNameAtTime(time, path);
    }
    return !path->empty();
}

bool PlaybackPlayer::ExportPlayingVideo() {
    {
        std::lock_guard<std::mutex> guard(exportLock_);
        exportResults_.clear();
    }
    if (GetMode() != kModeNvr || !nvrOpened_.load() || !camera_) {
        return false;
    }
    const int64_t start = tarv::SaturatingAdd(GetPlayTime(), offsetSeconds_);
    const int64_t stop = tarv::SaturatingAdd(start, kExportWindowSeconds);
    ExportCGI service(profileHost_, profilePort_, profileUser_, profilePassword_, cancel_.get());
    std::vector<RecPathEntry> items;
    if (!service.Export(&items, std::string(), start, stop, std::to_string(camera_->SiteNumber()),
                        camera_->CurrentSiteName(), record_->recordType, profileMac_,
                        std::string()) ||
        items.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> guard(exportLock_);
    exportResults_.assign(1, std::move(items.front()));
    return true;
}

std::vector<RecPathEntry> PlaybackPlayer::ExportResults() {
    std::lock_guard<std::mutex> guard(exportLock_);
    return exportResults_;
}

bool PlaybackPlayer::GetImageID(int32_t* id) {
    auto stream = Stream();
    if (!stream || id == nullptr) {
        return false;
    }
    if (IsFileMode()) {
        *id = stream->ImageState();
        return true;
    }
    if (GetMode() == kModeNvr) {
        *id = static_cast<int32_t>(stream->FrameId());
        return true;
    }
    return false;
}

bool PlaybackPlayer::IsTarvgFormatFrameTime() {
    if (GetMode() == kModeNvr) {
        return true;
    }
    auto stream = Stream();
    return IsFileMode() && stream && stream->RecorderTimes();
}

void PlaybackPlayer::OnStreamClosed() {
    if (!IsFileMode()) {
        return;
    }
    playEnded_.store(true);
    std::lock_guard<std::mutex> guard(eofLock_);
    // One stop per session; none once the session is being destroyed.
    if (eofThread_.joinable() || eofCancel_.IsSet()) {
        return;
    }
    eofThread_ = std::thread(&PlaybackPlayer::EndOfFileStopThread, this);
}

void PlaybackPlayer::EndOfFileStopThread() {
    if (!eofCancel_.Wait(kEndOfFileStopDelayMs)) {
        Stop();
    }
}
