// The receiver's FFmpeg input mode: FFmpeg itself reads an RTSP stream (over TCP) or an HTTP
// stream of JPEG pictures, and each packet it reads is handed to OnRead.
//
// The receive thread owns the input while it runs (ffmpegInput_, ffmpegVideoContext_,
// ffmpegPacket_ and the stream indexes); the destructor closes what is left after the thread
// ended. Every blocking FFmpeg call polls InterruptFfmpegInput, which ends it when the
// receiver is stopped or no data came for the time-out; FFmpeg looks at it at least every
// 100 ms while it waits on its socket.
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "base/UrlEncode.h"
#include "media/CReceiver.h"
#include "media/RecordingFile.h"
#include "platform/Clock.h"

namespace {

// Credentials go into the URL's user information: everything but the unreserved characters
// is escaped, so an "@", ":" or "/" in a password cannot move the host. FFmpeg decodes them
// again before it answers a challenge.
constexpr std::string_view kUnreserved =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-._~";

// What FFmpeg may read to find the streams, and for how long (microseconds).
constexpr int64_t kProbeBytes = 4096;
constexpr int64_t kAnalyzeUs = 2000000;
// The pause after each read, and the extra wait after a failed open beyond the time-out.
constexpr int64_t kReadPauseMs = 10;
constexpr uint32_t kFailedOpenExtraMs = 1000;

uint32_t NowTick() {
    return static_cast<uint32_t>(tarv::Clock().NowMs());
}

}  // namespace

std::string CReceiver::FfmpegInputUrl(bool httpMjpeg, const std::string& host, uint16_t port,
                                      const std::string& path, const std::string& user,
                                      const std::string& password, bool withCredentials) {
    std::string url = httpMjpeg ? "http://" : "rtsp://";
    if (withCredentials) {
        url += UrlEncode(user, kUnreserved) + ":" + UrlEncode(password, kUnreserved) + "@";
    }
    const bool ipv6 = host.find(':') != std::string::npos && host.front() != '[';
    url += ipv6 ? "[" + host + "]" : host;
    url += ":" + std::to_string(port) + "/" + path;
    return url;
}

void CReceiver::SetFfmpegInput(const std::string& host, uint16_t port, const std::string& path,
                               const std::string& user, const std::string& password,
                               bool httpMjpeg) {
    sourceHost_ = host;
    sourcePort_ = port;
    sourcePath_ = path;
    ipv6_ = host.find(':') != std::string::npos;
    userName_ = user;
    password_ = password;
    httpMjpegSource_ = httpMjpeg;
    ffmpegInputMode_ = true;
}

int CReceiver::InterruptFfmpegInput(void* receiver) {
    auto* self = static_cast<CReceiver*>(receiver);
    return self != nullptr && (!self->IsRunning() || IsDataTimedOut(self)) ? 1 : 0;
}

void CReceiver::CloseFfmpegInput() {
    if (ffmpegPacket_ != nullptr) {
        av_packet_free(&ffmpegPacket_);
    }
    if (ffmpegVideoContext_ != nullptr) {
        avcodec_free_context(&ffmpegVideoContext_);
    }
    if (ffmpegInput_ != nullptr) {
        avformat_close_input(&ffmpegInput_);
    }
    ffmpegVideoStream_ = -1;
    ffmpegAudioStream_ = -1;
}

void CReceiver::WaitWhileRunning(uint32_t ms) {
    const uint64_t until = tarv::Clock().NowMs() + ms;
    for (uint64_t now = tarv::Clock().NowMs(); IsRunning() && now < until;
         now = tarv::Clock().NowMs()) {
        WaitForWake(static_cast<int64_t>(until - now));
    }
}

uint32_t CReceiver::RunFfmpegInputMode() {
    static std::once_flag networkReady;
    std::call_once(networkReady, [] { avformat_network_init(); });

    const std::string url = FfmpegInputUrl(httpMjpegSource_, sourceHost_, sourcePort_, sourcePath_,
                                           userName_, password_, true);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    av_dict_set(&options, "framerate", "5", 0);
    lastDataTick_.store(NowTick());

    // A context of this run's own: a failed open frees it, and the interrupt callback must be
    // on the context that the open uses.
    ffmpegInput_ = avformat_alloc_context();
    int result = -1;
    if (ffmpegInput_ != nullptr) {
        ffmpegInput_->interrupt_callback.callback = &CReceiver::InterruptFfmpegInput;
        ffmpegInput_->interrupt_callback.opaque = this;
        const AVInputFormat* format = httpMjpegSource_ ? av_find_input_format("mjpeg") : nullptr;
        result = avformat_open_input(&ffmpegInput_, url.c_str(), format, &options);
    }
    if (result >= 0) {
        ffmpegInput_->probesize = kProbeBytes;
        ffmpegInput_->max_analyze_duration = kAnalyzeUs;
        result = avformat_find_stream_info(ffmpegInput_, nullptr);
    }
    av_dict_free(&options);
    if (result < 0) {
        CloseFfmpegInput();
        // The owner's time-out check in OnIdle finds the source gone; a stop ends the wait.
        WaitWhileRunning(timeoutMs_.load() + kFailedOpenExtraMs);
        OnIdle();
        SetRunning(false);
        return 1;
    }
    // The log shows the streams, not the credentials.
    av_dump_format(
        ffmpegInput_, 0,
        FfmpegInputUrl(httpMjpegSource_, sourceHost_, sourcePort_, sourcePath_, "", "", false)
            .c_str(),
        0);

    for (unsigned i = 0; i < ffmpegInput_->nb_streams; ++i) {
        const AVCodecParameters* parameters = ffmpegInput_->streams[i]->codecpar;
        if (parameters->codec_type == AVMEDIA_TYPE_VIDEO) {
            ffmpegVideoStream_ = static_cast<int32_t>(i);
        } else if (parameters->codec_type == AVMEDIA_TYPE_AUDIO) {
            ffmpegAudioStream_ = static_cast<int32_t>(i);
        }
    }
    if (ffmpegVideoStream_ < 0) {
        CloseFfmpegInput();
        SetRunning(false);
        return 1;
    }
    const AVCodecParameters* video = ffmpegInput_->streams[ffmpegVideoStream_]->codecpar;
    videoCodec_.store(CodecTypeFromAVCodecID(video->codec_id));
    if (ffmpegAudioStream_ >= 0) {
        audioCodec_.store(
            CodecTypeFromAVCodecID(ffmpegInput_->streams[ffmpegAudioStream_]->codecpar->codec_id));
    }
    ffmpegVideoContext_ = avcodec_alloc_context3(nullptr);
    if (ffmpegVideoContext_ != nullptr &&
        avcodec_parameters_to_context(ffmpegVideoContext_, video) >= 0) {
        if (ffmpegVideoContext_->time_base.num == 0) {
            ffmpegVideoContext_->time_base.num = 1;
        }
        ffmpegVideoContext_->time_base.den = 5;
    }
    // av_read_frame fills the packet with buffers of its own, so nothing is sized up front.
    ffmpegPacket_ = av_packet_alloc();
    while (IsRunning() && ffmpegPacket_ != nullptr) {
        if (av_read_frame(ffmpegInput_, ffmpegPacket_) < 0) {
            OnIdle();
        } else {
            // Data came: the time-out counts from here.
            lastDataTick_.store(NowTick());
            OnRead();
            av_packet_unref(ffmpegPacket_);
        }
        WaitForWake(kReadPauseMs);
    }
    CloseFfmpegInput();
    SetRunning(false);
    return 0;
}
