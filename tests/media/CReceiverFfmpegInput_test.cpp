// labels: slow
// The receiver's FFmpeg input mode against loopback sources: GStreamer's RTSP server (with
// Basic credentials that need escaping in the URL) and an HTTP stream of JPEG pictures made by
// FFmpeg's encoder, packet by packet into OnRead; a stop that ends a blocked open at once; a
// silent source that times out and waits before the thread ends; a source without video; and
// hostile HTTP bodies.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
}

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/CReceiver.h"
#include "media/CodecType.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/RtspStreams.h"
#include "tests/support/RtspTestServer.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::HttpReply;
using tarv::test::HttpTestServer;
using tarv::test::LoopbackTcpPeer;
using tarv::test::RtspServerOptions;
using tarv::test::RtspTestServer;
using tarv::test::TestVideoCodec;
using tarv::test::WaitFor;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// A receiver in the FFmpeg input mode that keeps what each read handed it.
class FfmpegReceiver : public CReceiver {
  public:
    struct Read {
        int32_t stream;
        std::string bytes;
    };

    ~FfmpegReceiver() override {
        CReceiver::Stop();
        QOVABaseThread::Stop();
    }
    bool Close() override { return true; }
    bool Reopen() override { return false; }
    void SetPause(bool) override {}
    bool RestartAudioIn() override { return false; }
    bool ReservedQuery() override { return false; }

    std::vector<Read> Reads() {
        std::lock_guard<std::mutex> lock(readsLock_);
        return reads_;
    }
    size_t VideoReads() {
        std::lock_guard<std::mutex> lock(readsLock_);
        size_t n = 0;
        for (const Read& r : reads_) {
            n += r.stream == videoStream_ ? 1 : 0;
        }
        return n;
    }
    int Idles() const { return idles_.load(); }
    int32_t VideoStream() {
        std::lock_guard<std::mutex> lock(readsLock_);
        return videoStream_;
    }
    int32_t AudioStream() {
        std::lock_guard<std::mutex> lock(readsLock_);
        return audioStream_;
    }

  protected:
    void OnRead() override {
        std::lock_guard<std::mutex> lock(readsLock_);
        videoStream_ = ffmpegVideoStream_;
        audioStream_ = ffmpegAudioStream_;
        reads_.push_back({ffmpegPacket_->stream_index,
                          std::string(reinterpret_cast<const char*>(ffmpegPacket_->data),
                                      static_cast<size_t>(ffmpegPacket_->size))});
    }
    void OnIdle() override { idles_.fetch_add(1); }

  private:
    std::mutex readsLock_;  // guards reads_, videoStream_ and audioStream_
    std::vector<Read> reads_;
    int32_t videoStream_ = -1;
    int32_t audioStream_ = -1;
    std::atomic<int> idles_{0};
};

std::string Bytes(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

TEST(CReceiverFfmpegInput, UrlsEscapeCredentialsAndBracketIpv6Hosts) {
    struct Row {
        bool http;
        const char* host;
        uint16_t port;
        const char* path;
        const char* user;
        const char* password;
        bool credentials;
        const char* url;
    };
    const Row rows[] = {
        {false, "10.0.0.5", 554, "live/ch1", "admin", "1234", true,
         "rtsp://admin:1234@10.0.0.5:554/live/ch1"},
        {true, "cam.local", 80, "video.mjpg?res=1", "", "", true,
         "http://:@cam.local:80/video.mjpg?res=1"},
        // An "@", ":" or "/" in a credential would otherwise move the host or the port.
        {false, "10.0.0.5", 554, "s", "us@er", "p@ss:w/rd %#?", true,
         "rtsp://us%40er:p%40ss%3Aw%2Frd%20%25%23%3F@10.0.0.5:554/s"},
        {false, "fe80::1", 8554, "s", "a", "b", true, "rtsp://a:b@[fe80::1]:8554/s"},
        {false, "[::1]", 8554, "s", "a", "b", true, "rtsp://a:b@[::1]:8554/s"},
        {false, "10.0.0.5", 554, "s", "admin", "secret", false, "rtsp://10.0.0.5:554/s"},
        {true, "h", 65535, "", "\xC3\xA9", "", true, "http://%C3%A9:@h:65535/"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(CReceiver::FfmpegInputUrl(row.http, row.host, row.port, row.path, row.user,
                                            row.password, row.credentials),
                  row.url);
    }
}

// RTSP from GStreamer's server, whose Basic credentials hold characters that must be escaped:
// the stream's H.264 packets come into OnRead, and keep coming past the time-out, since each
// read is data.
TEST(CReceiverFfmpegInput, RtspPacketsComeIntoOnReadPastTheTimeout) {
    const auto video = tarv::test::EncodeVideo({TestVideoCodec::H264, 160, 96, 25, 25, 25});
    RtspServerOptions options;
    options.mounts = {tarv::test::VideoMount(video, "h264")};
    options.basic = "us@er:p@ss:w/rd %";
    RtspTestServer server(options);
    ASSERT_NE(server.Port(), 0);

    FfmpegReceiver receiver;
    receiver.SetTimeoutMs(1500);
    receiver.SetFfmpegInput("127.0.0.1", server.Port(), "cam", "us@er", "p@ss:w/rd %", false);
    ASSERT_EQ(receiver.Start(), 2);
    ASSERT_TRUE(WaitFor([&] { return receiver.VideoReads() >= 10; }, 30000))
        << receiver.VideoReads();
    EXPECT_EQ(receiver.VideoCodec(), CODEC_H264);
    EXPECT_EQ(receiver.AudioStream(), -1);
    const size_t before = receiver.VideoReads();
    std::this_thread::sleep_for(Ms(3000));
    // Twice the time-out later the reads still go on at the stream's 25 a second, and none
    // has failed.
    EXPECT_GT(receiver.VideoReads(), before + 50);
    EXPECT_EQ(receiver.Idles(), 0);
    for (const auto& read : receiver.Reads()) {
        ASSERT_EQ(read.stream, receiver.VideoStream());
        ASSERT_FALSE(read.bytes.empty());
    }
    const auto start = Clock::now();
    receiver.Stop();
    receiver.QOVABaseThread::Stop();
    EXPECT_LT(Clock::now() - start, Ms(2000));
    EXPECT_GE(server.Count("REQ PLAY"), 1);
}

// An HTTP body of JPEG pictures read with the "mjpeg" input format: each picture is one read,
// byte for byte, and the end of the body leaves the thread idling until it is stopped.
TEST(CReceiverFfmpegInput, HttpMjpegPicturesAreReadOneByOne) {
    tarv::test::VideoSpec spec;
    spec.codec = TestVideoCodec::Mjpeg420;
    spec.width = 160;
    spec.height = 96;
    spec.frames = 12;
    const auto video = tarv::test::EncodeVideo(spec);
    ASSERT_EQ(video.packets.size(), 12u);
    std::string body;
    for (const auto& p : video.packets) {
        body += Bytes(p.data);
    }
    HttpTestServer server;
    HttpReply reply;
    reply.headers = {{"Content-Type", "video/x-motion-jpeg"}};
    reply.body = body;
    server.SetRoute("/video.mjpg", reply);

    FfmpegReceiver receiver;
    receiver.SetFfmpegInput("127.0.0.1", server.Port(), "video.mjpg", "", "", true);
    ASSERT_EQ(receiver.Start(), 2);
    ASSERT_TRUE(WaitFor([&] { return receiver.Reads().size() >= video.packets.size(); }, 20000))
        << receiver.Reads().size();
    EXPECT_EQ(receiver.VideoCodec(), CODEC_MJPEG);
    ASSERT_TRUE(WaitFor([&] { return receiver.Idles() > 0; }, 20000));
    const auto reads = receiver.Reads();
    ASSERT_EQ(reads.size(), video.packets.size());
    for (size_t i = 0; i < reads.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reads[i].stream, receiver.VideoStream());
        EXPECT_TRUE(reads[i].bytes == Bytes(video.packets[i].data));
    }
    EXPECT_TRUE(receiver.HasThread());
    receiver.Stop();
    receiver.QOVABaseThread::Stop();
}

// A source that accepts and never answers: the open blocks in FFmpeg until the stop, which
// ends it at once (the time-out is a minute away).
TEST(CReceiverFfmpegInput, AStopEndsABlockedOpenAtOnce) {
    struct Row {
        const char* name;
        bool ipv6;
        bool http;
    };
    for (const Row row : {Row{"RTSP", false, false}, Row{"RTSP over IPv6", true, false},
                          Row{"HTTP MJPEG", false, true}}) {
        SCOPED_TRACE(row.name);
        LoopbackTcpPeer peer(row.ipv6);
        FfmpegReceiver receiver;
        receiver.SetTimeoutMs(60000);
        receiver.SetFfmpegInput(peer.Host(), peer.Port(), "cam", "u", "p", row.http);
        ASSERT_EQ(receiver.Start(), 2);
        ASSERT_TRUE(peer.Accept(10000));
        EXPECT_FALSE(peer.ReadFor(300).empty()) << "the request went out";
        const auto start = Clock::now();
        receiver.Stop();
        receiver.QOVABaseThread::Stop();
        EXPECT_LT(Clock::now() - start, Ms(2000));
        EXPECT_TRUE(receiver.Reads().empty());
    }
}

// A silent source past the time-out: FFmpeg gives up the open, the thread waits the time-out
// and one more second, calls OnIdle once and ends by itself.
TEST(CReceiverFfmpegInput, ASilentSourceTimesOutAndTheThreadEndsAfterItsWait) {
    LoopbackTcpPeer peer;
    FfmpegReceiver receiver;
    receiver.SetTimeoutMs(300);
    receiver.SetFfmpegInput(peer.Host(), peer.Port(), "cam", "", "", false);
    const auto start = Clock::now();
    ASSERT_EQ(receiver.Start(), 2);
    ASSERT_TRUE(peer.Accept(10000));
    ASSERT_TRUE(receiver.ThreadEnded().Wait(20000));
    const auto took = Clock::now() - start;
    EXPECT_GE(took, Ms(1300));
    EXPECT_EQ(receiver.Idles(), 1);
    EXPECT_TRUE(receiver.Reads().empty());
    EXPECT_FALSE(receiver.IsRunning());
}

// A stream with sound and no pictures: nothing is read, and the thread ends by itself without
// the failed open's wait.
TEST(CReceiverFfmpegInput, ASourceWithoutVideoEndsTheMode) {
    tarv::test::AudioSpec spec;
    spec.codec = tarv::test::TestAudioCodec::Mulaw;
    spec.duration_ms = 2000;
    const auto audio = tarv::test::EncodeAudio(spec);
    ASSERT_FALSE(audio.packets.empty());
    tarv::test::RtspMount mount;
    mount.path = "sound";
    mount.audioCodec = "pcmu";
    mount.audio = tarv::test::PacketsOf(audio);
    mount.audioPacketUs = 40000;
    RtspServerOptions options;
    options.mounts = {mount};
    RtspTestServer server(options);
    ASSERT_NE(server.Port(), 0);

    FfmpegReceiver receiver;
    receiver.SetTimeoutMs(60000);
    receiver.SetFfmpegInput("127.0.0.1", server.Port(), "sound", "", "", false);
    ASSERT_EQ(receiver.Start(), 2);
    ASSERT_TRUE(receiver.ThreadEnded().Wait(30000));
    EXPECT_TRUE(receiver.Reads().empty());
    EXPECT_EQ(receiver.Idles(), 0);
    EXPECT_EQ(receiver.VideoCodec(), 0);
    EXPECT_GE(server.Count("REQ DESCRIBE"), 1);
}

// Bodies that are no pictures, or broken ones: whatever FFmpeg makes of them, the receiver
// reads within its bounds and stops when told.
TEST(CReceiverFfmpegInput, HostileHttpBodiesAreReadSafelyAndStopped) {
    tarv::test::VideoSpec spec;
    spec.codec = TestVideoCodec::Mjpeg420;
    spec.width = 64;
    spec.height = 32;
    spec.frames = 2;
    const auto video = tarv::test::EncodeVideo(spec);
    const std::string jpeg = Bytes(video.packets[0].data);
    std::string noise;
    uint32_t x = 12345;
    for (int i = 0; i < 65536; ++i) {
        x = x * 1103515245u + 12345u;
        noise += static_cast<char>(x >> 24);
    }
    std::string markers;
    for (int i = 0; i < 8192; ++i) {
        markers += "\xFF\xD8\xFF\xD9";
    }
    struct Row {
        const char* name;
        std::string body;
    };
    const Row rows[] = {
        {"empty", ""},
        {"truncated picture", jpeg.substr(0, jpeg.size() / 2)},
        {"picture cut in its header", jpeg.substr(0, 20)},
        {"noise", noise},
        {"start and end markers only", markers},
        {"a picture, then noise", jpeg + noise},
        {"a frame header with a huge size",
         std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\xFF\xFF\xFF\xFF\x03\x01\x22\x00\x02\x11\x01"
                     "\x03\x11\x01\xFF\xD9",
                     23)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HttpTestServer server;
        HttpReply reply;
        reply.body = row.body;
        server.SetRoute("/video.mjpg", reply);
        FfmpegReceiver receiver;
        receiver.SetTimeoutMs(1000);
        receiver.SetFfmpegInput("127.0.0.1", server.Port(), "video.mjpg", "", "", true);
        ASSERT_EQ(receiver.Start(), 2);
        // The mode reads what it finds (one packet per 10 ms) and idles after the body, or the
        // probe failed and it waits.
        ASSERT_TRUE(WaitFor(
            [&] {
                return receiver.Idles() > 0 || !receiver.IsRunning() || receiver.Reads().size() > 8;
            },
            20000));
        for (const auto& read : receiver.Reads()) {
            EXPECT_LE(read.bytes.size(), row.body.size());
        }
        const auto start = Clock::now();
        receiver.Stop();
        receiver.QOVABaseThread::Stop();
        EXPECT_LT(Clock::now() - start, Ms(2000));
    }
}

}  // namespace
