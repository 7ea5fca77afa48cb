#include "media/CRTPOverRTSPReceiver.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "base/DebugTrace.h"
#include "media/CAssembler.h"
#include "media/CodecType.h"
#include "media/ICameraControl.h"
#include "media/RtpPacket.h"
#include "platform/Clock.h"

namespace {

constexpr size_t kReadBytes = 16 * 1024;
// Reads per read event; each is parsed as it arrives.
constexpr int kReadsPerEvent = 8;
constexpr uint32_t kRtpHeader = 12;
// Audio sequence numbers are counted apart from video ones, so a video frame and an audio
// frame with the same 16-bit number are never taken for repeats of each other.
constexpr int64_t kAudioSequenceTag = int64_t{1} << 32;

constexpr int32_t kMakeCanon = 24;
constexpr int32_t kMakeVideoOnAnyType[] = {34, 46};
constexpr int32_t kMakeTimeout30[] = {13, 35, 47, 49, 56, 62};

std::atomic<uint32_t> g_teardownWaitMs{CRTPOverRTSPReceiver::kTeardownWaitMs};

uint64_t NowMs() {
    return tarv::Clock().NowMs();
}

uint32_t NowTick() {
    return static_cast<uint32_t>(NowMs());
}

template <size_t N>
bool OneOf(int32_t value, const int32_t (&list)[N]) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

// The payload types a video track's packets carry while the stream has carried none its
// description lists: JPEG, the MPEG video types, the dynamic ones, and any type from the makes
// that send video on one of their own.
bool UsualVideoPayloadType(int32_t payloadType, int32_t cameraMake) {
    return payloadType == 26 || (payloadType >= 31 && payloadType <= 35) || payloadType >= 96 ||
           OneOf(cameraMake, kMakeVideoOnAnyType);
}

}  // namespace

CRTPOverRTSPReceiver::CRTPOverRTSPReceiver() {
    checkVideoSequence_ = true;  // video payloads come with their RTP sequence numbers
    StartSecondCounter();
}

CRTPOverRTSPReceiver::~CRTPOverRTSPReceiver() {
    closing_.store(true);
    CReceiver::Stop();
    videoUdp_.RequestStop();
    audioUdp_.RequestStop();
    QOVABaseThread::Stop();
    // The track threads call into this object: they end before it does.
    videoUdp_.Close();
    audioUdp_.Close();
}

void CRTPOverRTSPReceiver::SetTeardownWaitForTest(uint32_t ms) {
    g_teardownWaitMs.store(ms);
}

std::string CRTPOverRTSPReceiver::StreamUrl(const std::string& host, uint16_t port,
                                            const std::string& path) {
    const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
    return "rtsp://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/" + path;
}

std::string CRTPOverRTSPReceiver::ConversationUrl() const {
    return StreamUrl(sourceHost_, sourcePort_, sourcePath_);
}

bool CRTPOverRTSPReceiver::OpenStream(const std::string& host, uint16_t port,
                                      const std::string& path, const std::string& user,
                                      const std::string& password, bool useUdp,
                                      int32_t /*urlKind*/) {
    lastDataTick_.store(NowTick());
    sourceHost_ = host;
    sourcePort_ = port;
    sourcePath_ = path;
    ipv6_ = host.find(':') != std::string::npos;
    if (!user.empty() || !password.empty()) {
        userName_ = user;
        password_ = password;
    }
    SetUrls(ConversationUrl(), path);
    SetCredentials(userName_, password_);
    // The UDP sockets are IPv4 ones: an IPv6 camera is asked for the interleaved transport.
    SetTransportText(useUdp && !ipv6_ ? kUdp : kInterleaved);
    host_ = host;
    port_ = port;
    wait3s_ = false;
    closing_.store(false);
    lossReported_.store(false);
    teardownWanted_.store(false);
    givenUp_.store(false);
    teardownDone_.Reset();
    // The state is set before the thread starts: the one write event after the connect
    // must find OPTIONS to send.
    state_.store(kOptions);
    if (Start() != 2) {
        state_.store(kIdle);
        return false;
    }
    open_.store(true);
    return true;
}

bool CRTPOverRTSPReceiver::Close() {
    closing_.store(true);
    if (sessionLive_.load() && IsRunning()) {
        teardownWanted_.store(true);
        // The receive thread sends it on its next pass: wake it out of its socket wait, which
        // on a quiet connection (RTP over UDP) would otherwise run out its whole slice.
        socketEvent_.Wake();
        tarv::Clock().WaitMs(teardownDone_, g_teardownWaitMs.load());
    }
    open_.store(false);
    CReceiver::Stop();
    videoUdp_.RequestStop();
    audioUdp_.RequestStop();
    QOVABaseThread::Stop();
    videoUdp_.Close();
    audioUdp_.Close();
    state_.store(kTeardown);
    buffer_.clear();
    head_ = 0;
    videoCodec_.store(0);
    audioCodec_.store(0);
    streamUp_.store(false);
    ResetAssemblers();
    QOVA::ZoneGuard guard(sinkZone_);
    for (IReceiveFrame* sink : sinks_) {
        sink->OnAttach(false);
    }
    sinks_.clear();
    return true;
}

bool CRTPOverRTSPReceiver::Reopen() {
    Close();
    audioSeen_.store(false);
    wait3s_ = true;
    reopenWaitMs_ = kReopenWaitMs;
    lastDataTick_.store(NowTick());
    SetUrls(ConversationUrl(), sourcePath_);
    DebugTrace("[wub]OnReconnect %s\n", RequestUrl().c_str());
    SetCredentials(userName_, password_);
    host_ = sourceHost_;
    port_ = sourcePort_;
    closing_.store(false);
    lossReported_.store(false);
    teardownWanted_.store(false);
    givenUp_.store(false);
    teardownDone_.Reset();
    state_.store(kOptions);
    if (Start() != 2) {
        return false;
    }
    open_.store(true);
    return true;
}

void CRTPOverRTSPReceiver::ResetConversation() {
    buffer_.clear();
    head_ = 0;
    sentState_ = -1;
    rejections_ = 0;
    retryAtMs_ = 0;
    bodyWaitMs_ = 0;
    keepAliveMs_ = reportMs_ = NowMs();
    silentEnd_ = false;
    ForgetLastSequences();
    ListVideoPayloadTypes({});
}

void CRTPOverRTSPReceiver::ListVideoPayloadTypes(const std::vector<int32_t>& types) {
    uint64_t bits[2] = {0, 0};
    for (const int32_t type : types) {
        if (type >= 0 && type < 128) {
            bits[type / 64] |= uint64_t{1} << (type % 64);
        }
    }
    listedVideoTypes_[0].store(bits[0]);
    listedVideoTypes_[1].store(bits[1]);
    listedVideoSeen_.store(false);
}

bool CRTPOverRTSPReceiver::VideoPayloadType(int32_t payloadType) {
    const auto type = static_cast<uint32_t>(payloadType & 0x7F);
    if (((listedVideoTypes_[type / 64].load() >> (type % 64)) & 1) != 0) {
        listedVideoSeen_.store(true);
        return true;
    }
    // Packets of another type next to the listed one (forward error correction, redundancy,
    // comfort noise, a relay's own) carry nothing for the picture.
    return !listedVideoSeen_.load() && UsualVideoPayloadType(payloadType, cameraMake_);
}

uint32_t CRTPOverRTSPReceiver::Run() {
    ResetConversation();
    const uint32_t result = CReceiver::Run();
    sessionLive_.store(false);
    streamUp_.store(false);
    teardownDone_.Set();
    if (!closing_.load() && !silentEnd_) {
        ReportLoss();
    }
    return result;
}

void CRTPOverRTSPReceiver::ReportLoss() {
    if (closing_.load() || lossReported_.exchange(true)) {
        return;
    }
    QOVA::ZoneGuard guard(callbackZone_);
    if (callback_ == nullptr) {
        return;
    }
    lastDataTick_.store(NowTick());
    callback_->OnVideoLost();
}

void CRTPOverRTSPReceiver::PrepareForFeed(int32_t state, int32_t videoCodec, int32_t audioCodec) {
    ResetConversation();
    state_.store(state);
    sentState_ = state;
    videoCodec_.store(videoCodec);
    audioCodec_.store(audioCodec);
    SetRunning(true);
}

void CRTPOverRTSPReceiver::SendStateRequest() {
    std::string text;
    const int32_t state = state_.load();
    switch (state) {
        case kOptions:
            BuildOptions(&text, cameraModel_);
            break;
        case kDescribe:
            BuildDescribe(&text, cameraModel_, "");
            break;
        case kSetupVideo:
            if (!BuildSetupVideo(&text, cameraMake_)) {
                FailConversation();  // nothing to ask for (no UDP ports)
                return;
            }
            break;
        case kSetupAudio:
            if (!BuildSetupAudio(&text)) {
                FailConversation();
                return;
            }
            break;
        case kSetupWithSession:
            BuildSetupWithSession(&text);  // empty without a third control: nothing is sent
            break;
        case kPlay:
            BuildPlay(&text, "");
            break;
        default:
            break;
    }
    sentState_ = state;
    retryAtMs_ = 0;
    if (!text.empty()) {
        SendText(text);
    }
}

void CRTPOverRTSPReceiver::OnWrite() {
    // A write event comes after the connect and after a send met a full buffer: each state's
    // request goes out once.
    if (sentState_ != state_.load()) {
        SendStateRequest();
    }
}

void CRTPOverRTSPReceiver::OnRead() {
    DrainSocket(kReadBytes, kReadsPerEvent);
}

void CRTPOverRTSPReceiver::Feed(const uint8_t* data, size_t length) {
    if (data == nullptr || length == 0) {
        return;
    }
    if (head_ > 0 && (head_ >= buffer_.size() / 2 || head_ > 1 << 20)) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(head_));
        head_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + length);
    if (state_.load() != kPlaying) {
        lastDataTick_.store(NowTick());
    }
    Process(false);
}

void CRTPOverRTSPReceiver::Consume(size_t n) {
    head_ += std::min(n, buffer_.size() - head_);
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    }
}

void CRTPOverRTSPReceiver::Process(bool bodyWaitOver) {
    while (IsRunning() && BufferedBytes() > 0) {
        const int32_t state = state_.load();
        if (state == kPlaying) {
            ParseData();
            return;
        }
        if (state != kOptions && state != kDescribe && state != kSetupVideo &&
            state != kSetupAudio && state != kPlay) {
            Consume(BufferedBytes());
            return;
        }
        if (!HandleControl(bodyWaitOver)) {
            return;
        }
    }
}

bool CRTPOverRTSPReceiver::HandleControl(bool bodyWaitOver) {
    while (BufferedBytes() > 0 && (buffer_[head_] == '\r' || buffer_[head_] == '\n')) {
        Consume(1);
    }
    const uint8_t* begin = buffer_.data() + head_;
    const size_t held = BufferedBytes();
    static constexpr uint8_t kEnd[4] = {'\r', '\n', '\r', '\n'};
    const uint8_t* found = std::search(begin, begin + held, kEnd, kEnd + 4);
    if (found == begin + held) {
        if (held > kMaxControlBytes) {
            FailConversation();
        }
        return false;
    }
    const size_t headerEnd = static_cast<size_t>(found - begin) + 4;
    const std::string_view headers(reinterpret_cast<const char*>(begin), headerEnd);
    int64_t contentLength = 0;
    CRTSPRequester::IsReplyBodyComplete(headers, &contentLength);
    if (contentLength < 0 || headerEnd + static_cast<size_t>(contentLength) > kMaxControlBytes) {
        FailConversation();
        return false;
    }
    size_t replyLength = headerEnd + static_cast<size_t>(contentLength);
    if (replyLength > held) {
        // The body is still coming; a DESCRIBE waits a bounded time, then is read as far as
        // it arrived.
        if (state_.load() != kDescribe) {
            return false;
        }
        if (!bodyWaitOver) {
            if (bodyWaitMs_ == 0) {
                bodyWaitMs_ = std::max<uint64_t>(NowMs(), 1);
            }
            return false;
        }
        replyLength = held;
    }
    bodyWaitMs_ = 0;
    const std::string reply(reinterpret_cast<const char*>(begin), replyLength);
    Consume(replyLength);
    HandleReply(reply);
    return true;
}

void CRTPOverRTSPReceiver::Next(int32_t state) {
    rejections_ = 0;
    state_.store(state);
    SendStateRequest();
}

void CRTPOverRTSPReceiver::FailConversation() {
    status_.store(kReceiverTimedOut);
    AbandonSession();
    SetRunning(false);
}

void CRTPOverRTSPReceiver::AbandonSession() {
    if (sessionLive_.exchange(false) && IsRunning() && socket_.IsOpen()) {
        std::string text;
        BuildTeardown(&text);
        // A single send: a full socket buffer means a server that reads nothing, and the
        // connection is closed right after anyway.
        (void)socket_.Send(text.data(), static_cast<int>(text.size()));
    }
    // The TEARDOWN is sent (or no session needs one): a Close racing the give-up has nothing
    // left to wait for, however long this thread takes to end.
    teardownDone_.Set();
}

void CRTPOverRTSPReceiver::Retry(std::string_view reply, int32_t state) {
    const bool again = HandleFailedReply(reply);
    if (!again && AuthenticationFinal()) {
        // Credentials that the camera refuses: nothing a reconnect would change.
        status_.store(kReceiverTimedOut);
        AbandonSession();
        silentEnd_ = true;
        SetRunning(false);
        return;
    }
    if (Transport() == kInterleaved) {
        // A 461 to a SETUP over UDP: the sockets of the track it asked for are not needed.
        if (state == kSetupVideo) {
            videoUdp_.Close();
        }
        if (state == kSetupVideo || state == kSetupAudio) {
            audioUdp_.Close();
        }
    }
    if (++rejections_ >= kRetryBudget) {
        FailConversation();
        return;
    }
    state_.store(state);
    const int32_t status = ReplyStatus(reply);
    if (status == 401 || status == 461) {
        SendStateRequest();
    } else {
        // Not about credentials: the same request again after a pause, never at wire speed.
        sentState_ = state;
        retryAtMs_ = NowMs() + kRetryPauseMs;
    }
}

void CRTPOverRTSPReceiver::HandleReply(std::string_view reply) {
    const bool ignoreCSeq = rtspOption_.load() != 0;
    switch (state_.load()) {
        case kOptions:
            if (!ParseOptionsReply(reply, ignoreCSeq)) {
                Retry(reply, kOptions);
                return;
            }
            if (OneOf(cameraMake_, kMakeTimeout30)) {
                SetSessionTimeout(30);
            }
            Next(kDescribe);
            return;
        case kDescribe: {
            int64_t contentLength = 0;
            if (!ParseDescribeReply(reply, ignoreCSeq, cameraMake_, &contentLength)) {
                Retry(reply, kDescribe);
                return;
            }
            {
                QOVA::ZoneGuard guard(sinkZone_);
                audioConfig_ = CSDP::AudioConfig();
            }
            if (SdpVideoCodec() != 0) {
                videoCodec_.store(SdpVideoCodec());
            }
            ListVideoPayloadTypes(VideoPayloadTypes());
            if (SdpAudioCodec() != 0) {
                audioCodec_.store(SdpAudioCodec());
            }
            if (!VideoControl().empty()) {
                Next(kSetupVideo);
            } else if (!AudioControl().empty()) {
                Next(kSetupAudio);
            } else {
                FailConversation();  // nothing to set up
            }
            return;
        }
        case kSetupVideo:
            if (!ParseSetupVideoReply(reply, ignoreCSeq)) {
                Retry(reply, kSetupVideo);
                return;
            }
            sessionLive_.store(true);
            Next(AudioControl().empty() ? kPlay : kSetupAudio);
            return;
        case kSetupAudio:
            if (!ParseSetupAudioReply(reply, ignoreCSeq)) {
                // Credentials asked for here set up the video track again first.
                Retry(reply, ReplyStatus(reply) == 401 && !VideoControl().empty() ? kSetupVideo
                                                                                  : kSetupAudio);
                return;
            }
            sessionLive_.store(true);
            if (cameraMake_ == kMakeCanon && !SessionName().empty()) {
                SetRequestUrl(SessionName());
            }
            Next(kPlay);
            return;
        case kPlay:
            if (!ParsePlayReply(reply, ignoreCSeq)) {
                if (ReplyStatus(reply) != 401 && ReplyStatus(reply) != 461 && BasicActive()) {
                    SetForceDigestForPlay(true);
                }
                Retry(reply, kPlay);
                return;
            }
            rejections_ = 0;
            keepAliveMs_ = NowMs();
            state_.store(kPlaying);
            sentState_ = kPlaying;
            if (Transport() == kInterleaved) {
                PrimeParameterSets();  // over UDP the video SETUP primed them
            }
            return;
        default:
            return;
    }
}

void CRTPOverRTSPReceiver::PrimeParameterSets() {
    // The primings hold copies of the sets: a new stream's assembler gets them again on a UDP
    // track's thread (StartNewVideoStream).
    const int32_t codec = videoCodec_.load();
    if (codec == CODEC_H264 && (!H264Sps().empty() || !H264Pps().empty())) {
        PrimeVideoAssembler(codec, [sps = H264Sps(), pps = H264Pps()](CAssembler& assembler) {
            assembler.SetH264ParameterSet(sps.data(), static_cast<uint32_t>(sps.size()), false);
            assembler.SetH264ParameterSet(pps.data(), static_cast<uint32_t>(pps.size()), true);
        });
    } else if (codec == CODEC_H265) {
        PrimeVideoAssembler(
            codec, [vps = H265Vps(), sps = H265Sps(), pps = H265Pps()](CAssembler& assembler) {
                assembler.SetH265ParameterSet(vps.data(), static_cast<uint32_t>(vps.size()), 0);
                assembler.SetH265ParameterSet(sps.data(), static_cast<uint32_t>(sps.size()), 1);
                assembler.SetH265ParameterSet(pps.data(), static_cast<uint32_t>(pps.size()), 2);
            });
    } else if (codec == CODEC_MPEG4 && !Mpeg4Config().empty()) {
        // The configuration's header units, as the stream would carry them (they complete no
        // frame).
        PrimeVideoAssembler(codec, [config = Mpeg4Config()](CAssembler& assembler) {
            assembler.AddData(static_cast<int64_t>(std::time(nullptr)), kNoSequence, config.data(),
                              static_cast<uint32_t>(config.size()), -1, 0, 0);
        });
    }
}

void CRTPOverRTSPReceiver::ParseData() {
    while (IsRunning() && BufferedBytes() >= 4) {
        const uint8_t* p = buffer_.data() + head_;
        const size_t held = BufferedBytes();
        if (p[0] != '$') {
            if (held >= 5 && std::memcmp(p, "RTSP/", 5) == 0) {
                // A reply while playing (to a keep-alive): skipped whole when complete.
                static constexpr uint8_t kEnd[4] = {'\r', '\n', '\r', '\n'};
                const uint8_t* found = std::search(p, p + held, kEnd, kEnd + 4);
                if (found != p + held) {
                    const size_t headerEnd = static_cast<size_t>(found - p) + 4;
                    int64_t contentLength = 0;
                    CRTSPRequester::IsReplyBodyComplete(
                        std::string_view(reinterpret_cast<const char*>(p), headerEnd),
                        &contentLength);
                    if (contentLength >= 0 && headerEnd + contentLength <= held) {
                        Consume(headerEnd + static_cast<size_t>(contentLength));
                        continue;
                    }
                    if (contentLength >= 0 && headerEnd + contentLength <= kMaxControlBytes) {
                        return;  // its body is still coming
                    }
                } else if (held <= kMaxControlBytes) {
                    return;
                }
            }
            // Resynchronise on the next "$".
            const void* dollar = std::memchr(p + 1, '$', held - 1);
            if (dollar == nullptr) {
                Consume(held);
                return;
            }
            Consume(static_cast<size_t>(static_cast<const uint8_t*>(dollar) - p));
            continue;
        }
        const uint32_t length = (uint32_t{p[2]} << 8) | p[3];
        if (held < 4 + size_t{length}) {
            return;  // wait for the rest of the packet
        }
        const uint8_t channel = p[1];
        HandlePacket(channel, p + 4, length);
        Consume(4 + size_t{length});
    }
}

void CRTPOverRTSPReceiver::HandlePacket(uint8_t channel, const uint8_t* packet, uint32_t length) {
    const int32_t videoChannel = VideoChannel();
    const int32_t audioChannel = AudioChannel();
    if (channel != videoChannel && channel != audioChannel) {
        return;  // RTCP and channels nobody set up
    }
    if (length < kRtpHeader || (packet[0] >> 6) != 2) {
        return;
    }
    uint32_t header = kRtpHeader + 4u * (packet[0] & 0x0F);
    if ((packet[0] & 0x10) != 0) {
        if (length < header + 4) {
            return;
        }
        const uint32_t words = (uint32_t{packet[header + 2]} << 8) | packet[header + 3];
        header += 4 + 4 * words;
    }
    if (length < header) {
        return;
    }
    uint32_t padding = 0;
    if ((packet[0] & 0x20) != 0) {
        padding = packet[length - 1];
        if (padding > length - header) {
            return;
        }
    }
    lastDataTick_.store(NowTick());
    streamUp_.store(true);
    status_.store(kReceiverReceiving);
    const int64_t sequence = (int64_t{packet[2]} << 8) | packet[3];
    const int32_t marker = (packet[1] & 0x80) != 0 ? 1 : 0;
    const int32_t payloadType = packet[1] & 0x7F;
    const uint8_t* payload = packet + header;
    const uint32_t payloadLength = length - header - padding;
    // On the audio channel, type 35 is video as well.
    const bool video = channel == videoChannel ? VideoPayloadType(payloadType) : payloadType == 35;
    if (video) {
        // The RTP timestamp as it lies in the packet: assemblers only compare it.
        const int64_t time = int64_t{packet[4]} | (int64_t{packet[5]} << 8) |
                             (int64_t{packet[6]} << 16) | (int64_t{packet[7]} << 24);
        OnFrame(time, videoCodec_.load(), sequence, payload, payloadLength, nullptr, 0, nullptr,
                marker, Donl(), false, -1);
    } else if (channel == audioChannel) {
        OnFrame(static_cast<int64_t>(std::time(nullptr)), audioCodec_.load(),
                sequence | kAudioSequenceTag, payload, payloadLength, nullptr, 0, nullptr, marker,
                Donl(), false, -1);
    } else {
        // Another payload type in the video stream: it takes a sequence number all the same.
        PassOverVideoPacket(sequence);
        return;
    }
    rate_.Update((length - header) * 8);
}

void CRTPOverRTSPReceiver::OnClose() {
    SetRunning(false);
}

void CRTPOverRTSPReceiver::SendKeepAliveIfDue(uint64_t now) {
    int32_t timeout = SessionTimeout();
    if (timeout < 1) {
        timeout = kDefaultSessionTimeoutS;  // when the server announces none
    }
    if (OneOf(cameraMake_, kMakeTimeout30)) {
        timeout = std::min(timeout, 30);
    }
    const uint64_t intervalMs = 1000u * static_cast<uint64_t>(std::max(timeout / 2 - 2, 1));
    if (now - keepAliveMs_ < intervalMs) {
        return;
    }
    keepAliveMs_ = now;
    std::string text;
    if (BuildKeepAlive(&text, cameraMake_) && !text.empty()) {
        SendText(text);
    }
}

void CRTPOverRTSPReceiver::OnIdle() {
    const uint64_t now = NowMs();
    if (givenUp_.load()) {
        AbandonSession();
        SetRunning(false);
        return;
    }
    if (teardownWanted_.load()) {
        if (sessionLive_.load()) {
            std::string text;
            BuildTeardown(&text);
            SendText(text);
        }
        teardownDone_.Set();
        SetRunning(false);
        return;
    }
    if (retryAtMs_ != 0 && now >= retryAtMs_) {
        SendStateRequest();
    }
    if (bodyWaitMs_ != 0 && now - bodyWaitMs_ >= kBodyWaitMs) {
        Process(true);
    }
    if (state_.load() == kPlaying) {
        if (Transport() == kInterleaved && now - reportMs_ >= kReportPeriodMs) {
            // An empty receiver report on the video track's RTCP channel (over UDP the
            // track's RTCP socket reports instead).
            const int32_t rtcp = VideoChannel() >= 0 ? VideoChannel() + 1 : 1;
            const char report[12] = {
                '$', static_cast<char>(rtcp), 0, 8, '\x80', '\xC9', 0, 1, 0, 0, 0, 0};
            SendText(std::string(report, sizeof report));
            reportMs_ = now;
        }
        SendKeepAliveIfDue(now);
        EndHeldVideoUnitWhenQuiet();
    }
    CheckTimeout();
}

void CRTPOverRTSPReceiver::CheckTimeout() {
    if (NowTick() - lastDataTick_.load() > timeoutMs_.load()) {
        streamUp_.store(false);
        status_.store(kReceiverTimedOut);
        AbandonSession();
        SetRunning(false);
    }
}

bool CRTPOverRTSPReceiver::SetupVideoUdp(int32_t* rtp, int32_t* rtcp) {
    if (ipv6_) {
        return false;
    }
    // The camera may send before the PLAY reply is read: the assembler gets the description's
    // parameter sets before the first packet can arrive.
    PrimeParameterSets();
    return videoUdp_.Open(this, true, Donl(), rtp, rtcp);
}

bool CRTPOverRTSPReceiver::SetupAudioUdp(int32_t* rtp, int32_t* rtcp) {
    if (ipv6_) {
        return false;
    }
    return audioUdp_.Open(this, false, Donl(), rtp, rtcp);
}

void CRTPOverRTSPReceiver::StartUdpReports(int32_t serverRtcpPort) {
    videoUdp_.StartReports(sourceHost_, serverRtcpPort);
}

void CRTPOverRTSPReceiver::ExpectUdpServer(bool video, const std::string& source, int32_t rtpPort,
                                           int32_t /*rtcpPort*/, std::optional<uint32_t> ssrc) {
    // The addresses the stream may come from: the peer of this connection (the address the
    // camera's name resolved to) and the one the reply named, which a camera behind NAT gives
    // as its private address.
    in_addr named{};
    if (source.empty() || inet_pton(AF_INET, source.c_str(), &named) != 1) {
        named.s_addr = 0;
    }
    in_addr peer{};
    sockaddr_storage connected{};
    socklen_t length = sizeof connected;
    if (socket_.IsOpen() &&
        getpeername(socket_.Handle(), reinterpret_cast<sockaddr*>(&connected), &length) == 0 &&
        connected.ss_family == AF_INET) {
        peer = reinterpret_cast<const sockaddr_in&>(connected).sin_addr;
    } else if (inet_pton(AF_INET, sourceHost_.c_str(), &peer) != 1) {
        peer.s_addr = 0;
    }
    RtpUdpTrack& track = video ? videoUdp_ : audioUdp_;
    if (peer.s_addr != 0 || named.s_addr != 0) {
        track.ExpectServer(peer.s_addr, named.s_addr, rtpPort, ssrc);
    }  // else nothing tells the server's datagrams: the track takes none
    // The server keeps a session we give up until its time-out: the pair rests at least that
    // long once given back.
    const int32_t announced = SessionTimeout();
    track.SetRest(1000u * static_cast<uint64_t>(std::max(announced, kDefaultSessionTimeoutS)) +
                  kPairRestMarginMs);
}

bool CRTPOverRTSPReceiver::OnUdpPacket(bool video, int32_t mode, const RtpPacket& packet,
                                       uint32_t datagramBytes) {
    if (!IsRunning() || givenUp_.load()) {
        return false;
    }
    streamUp_.store(true);
    status_.store(kReceiverReceiving);
    CountReceivedBytes(datagramBytes);
    if (video && !VideoPayloadType(packet.payloadType)) {
        PassOverVideoPacket(packet.sequence);
        return false;
    }
    // Frames keep the stream alive, not datagrams: a sender whose packets make no picture, or
    // no sound, cannot hold the data time-out off. Sound is judged whether or not it is heard.
    bool frame = false;
    if (video) {
        frame = OnFrame(packet.timestampAsItLies, videoCodec_.load(), packet.sequence,
                        packet.payload, packet.payloadLength, nullptr, 0, nullptr,
                        packet.marker ? 1 : 0, mode, false, -1);
    } else {
        const int32_t codec = audioCodec_.load();
        OnFrame(static_cast<int64_t>(std::time(nullptr)), codec,
                int64_t{packet.sequence} | kAudioSequenceTag, packet.payload, packet.payloadLength,
                nullptr, 0, nullptr, packet.marker ? 1 : 0, mode, false, -1);
        frame = JudgeSound(kNoTrial, false, codec, packet.payload, packet.payloadLength);
    }
    if (frame) {
        lastDataTick_.store(NowTick());
    }
    rate_.Update(packet.payloadLength * 8);
    return frame;
}

bool CRTPOverRTSPReceiver::OnUdpTrial(bool video, int32_t mode, const RtpPacket& packet,
                                      size_t slot, bool restart) {
    if (!IsRunning() || givenUp_.load()) {
        return false;
    }
    if (!video) {
        return JudgeSound(slot, restart, audioCodec_.load(), packet.payload, packet.payloadLength);
    }
    // A payload type that is not video's carries nothing for the trial's picture either.
    const bool picture = VideoPayloadType(packet.payloadType);
    return TryVideoStream(slot, restart, packet.timestampAsItLies, videoCodec_.load(),
                          packet.sequence, picture ? packet.payload : nullptr,
                          picture ? packet.payloadLength : 0, packet.marker ? 1 : 0, mode);
}

void CRTPOverRTSPReceiver::OnUdpNewSender(bool video) {
    if (video) {
        StartNewVideoStream();
    } else {
        StartNewAudioStream();
    }
}

void CRTPOverRTSPReceiver::OnUdpIdle() {
    // Only atomics here: the receive thread's buffer and codecs are its own to reset.
    if (!open_.load() || closing_.load() || !IsRunning()) {
        return;
    }
    // The video road has a lock of its own.
    EndHeldVideoUnitWhenQuiet();
    if (NowTick() - lastDataTick_.load() > timeoutMs_.load()) {
        streamUp_.store(false);
        status_.store(kReceiverTimedOut);
        // The receive thread owns the connection: it tears the session down and ends at its
        // next pass, which this wake brings at once. No datagram is taken meanwhile.
        givenUp_.store(true);
        if (sessionLive_.load()) {
            socketEvent_.Wake();
        } else {
            SetRunning(false);
        }
        ReportLoss();
    }
}
