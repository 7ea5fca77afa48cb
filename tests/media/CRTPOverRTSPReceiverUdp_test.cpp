// labels: udp
// The RTSP receiver with RTP over UDP against a scripted camera: SETUPs that name client
// ports, pictures and sound from datagrams, receiver reports from the RTCP port, the 461
// switch in both directions, one loss report per conversation, no port kept after Close, and
// no damaged picture from a stream that lost datagrams.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/Base64.h"
#include "base/QOVAUDPClient.h"
#include "media/AssembledFrame.h"
#include "media/CDecoderInterface.h"
#include "media/CRTPOverRTSPReceiver.h"
#include "media/CRTSP_UDP.h"
#include "media/ICameraControl.h"
#include "media/IReceiveFrame.h"
#include "media/PortPairAllocator.h"
#include "platform/Clock.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/PictureRecorder.h"
#include "tests/support/ProcessSockets.h"
#include "tests/support/RtspStreams.h"
#include "tests/support/ScriptedRtspPeer.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::LoopbackUdpPeer;
using tarv::test::ScriptedRtspPeer;
using tarv::test::WaitFor;
using Clock = std::chrono::steady_clock;

const std::string kVideo =
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";
const std::string kAudio = "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:trackID=2\r\n";
const std::string kSdpVideo = "v=0\r\ns=Scripted\r\n" + kVideo;
const std::string kSdpBoth = kSdpVideo + kAudio;

// The camera stream the picture tests play (320x240, a key frame every 10, 30 frames), FFmpeg's
// own decode of it, and that decode's MD5 for each frame.
struct CameraStream {
    tarv::test::EncodedVideo video;
    std::vector<tarv::test::DecodedPicture> oracle;
    std::vector<std::string> pictures;
};

CameraStream MakeCameraStream() {
    tarv::test::VideoSpec spec;
    spec.width = 320;
    spec.height = 240;
    spec.gop = 10;
    spec.frames = 30;
    CameraStream stream;
    stream.video = tarv::test::EncodeVideo(spec);
    stream.oracle = tarv::test::OracleDecode(stream.video);
    for (const auto& d : stream.oracle) {
        stream.pictures.push_back(d.md5);
    }
    return stream;
}
const std::string kSps = "\x67\x42\x00\x1E";
const std::string kPps = "\x68\xCE";
const std::string kIdr = "\x65\x88\x84";
const std::string kStart("\0\0\0\1", 4);

class Frames : public IReceiveFrame {
  public:
    void OnAttach(bool) override {}
    void ReceiveFrame(AssembledFrame* frame) override {
        std::lock_guard<std::mutex> lock(framesLock_);
        frames_.emplace_back(reinterpret_cast<char*>(frame->payload), frame->length);
    }
    std::vector<std::string> Get() {
        std::lock_guard<std::mutex> lock(framesLock_);
        return frames_;
    }

  private:
    std::mutex framesLock_;  // guards frames_
    std::vector<std::string> frames_;
};

class LossCounter : public ICameraControl {
  public:
    void OnVideoLost() override { ++lost; }
    void OnAudioLost() override {}
    void OnTalkClosed() override {}
    std::atomic<int> lost{0};
};

struct Client {
    Frames frames;
    LossCounter loss;
    CRTPOverRTSPReceiver receiver;
    explicit Client(uint32_t timeoutMs = 10000) {
        receiver.SetCallback(&loss);
        receiver.AddSink(&frames);
        receiver.SetTimeoutMs(timeoutMs);
    }
    ~Client() { receiver.ClearCallback(); }
    bool Open(const ScriptedRtspPeer& peer, bool udp) {
        return receiver.OpenStream(peer.Host(), peer.Port(), "live", "", "", udp, 0);
    }
};

// The pictures shown that are none of the expected ones: damaged.
size_t Damaged(const std::vector<std::string>& shown, const std::vector<std::string>& expected) {
    return static_cast<size_t>(
        std::count_if(shown.begin(), shown.end(), [&](const std::string& md5) {
            return std::find(expected.begin(), expected.end(), md5) == expected.end();
        }));
}

// The RTP port of a SETUP's "client_port=p-q"; 0 when it names none.
int ClientPort(const std::string& request, int* rtcp = nullptr) {
    const std::string transport = ScriptedRtspPeer::Header(request, "Transport");
    const size_t at = transport.find("client_port=");
    if (at == std::string::npos) {
        return 0;
    }
    int p = 0;
    int q = 0;
    if (std::sscanf(transport.c_str() + at, "client_port=%d-%d", &p, &q) != 2) {
        return 0;
    }
    if (rtcp != nullptr) {
        *rtcp = q;
    }
    return p;
}

std::string Rtp(uint8_t payloadType, uint16_t sequence, uint32_t timestamp, bool marker,
                const std::string& payload) {
    // The interleaved form without its 4-byte head is the datagram.
    return ScriptedRtspPeer::Rtp(0, payloadType, sequence, timestamp, marker, payload).substr(4);
}

// A datagram with another SSRC than the scripted camera's.
std::string WithSsrc(std::string datagram, uint32_t ssrc) {
    for (int i = 0; i < 4; ++i) {
        datagram[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    }
    return datagram;
}

// OPTIONS and DESCRIBE answered; the SETUPs answered with the given server ports. Each
// SETUP's request is kept.
struct UdpCamera {
    ScriptedRtspPeer peer;
    LoopbackUdpPeer rtcp;  // the camera's RTCP port
    LoopbackUdpPeer rtp;   // the camera's RTP port (sends the datagrams)
    std::vector<std::string> setups;
    // What the SETUP replies add to the request's Transport; ServerPorts() when unset.
    std::optional<std::string> replyTransport;
    int sessionTimeout = 60;  // announced in the SETUP replies; 0 for none
    std::string ServerPorts() const {
        return ";server_port=" + std::to_string(rtp.Port()) + "-" + std::to_string(rtcp.Port());
    }
    bool Describe(const std::string& sdp) {
        if (!peer.Accept()) {
            return false;
        }
        std::string r = peer.NextRequest();
        if (ScriptedRtspPeer::Method(r) != "OPTIONS" || !peer.Send(ScriptedRtspPeer::Reply(r))) {
            return false;
        }
        r = peer.NextRequest();
        return ScriptedRtspPeer::Method(r) == "DESCRIBE" &&
               peer.Send(
                   ScriptedRtspPeer::Reply(r, "200 OK", "Content-Type: application/sdp\r\n", sdp));
    }
    // Answers SETUPs over UDP until PLAY, which it answers too.
    bool SetupAndPlay() {
        while (true) {
            const std::string r = peer.NextRequest();
            if (ScriptedRtspPeer::Method(r) == "PLAY") {
                return peer.Send(ScriptedRtspPeer::Reply(r, "200 OK", "Session: 31\r\n"));
            }
            if (ScriptedRtspPeer::Method(r) != "SETUP") {
                return false;
            }
            setups.push_back(r);
            const std::string transport = ScriptedRtspPeer::Header(r, "Transport");
            if (!peer.Send(ScriptedRtspPeer::Reply(
                    r, "200 OK",
                    "Session: 31" +
                        (sessionTimeout > 0 ? ";timeout=" + std::to_string(sessionTimeout) : "") +
                        "\r\nTransport: " + transport + replyTransport.value_or(ServerPorts()) +
                        "\r\n"))) {
                return false;
            }
        }
    }
};

TEST(RtspUdp, SetupsNameClientPortsAndDatagramsBecomePicturesAndSound) {
    UdpCamera camera;
    Client client;
    client.receiver.SetAudioEnabled(true);
    ASSERT_TRUE(client.Open(camera.peer, true));
    ASSERT_TRUE(camera.Describe(kSdpBoth));
    ASSERT_TRUE(camera.SetupAndPlay());
    ASSERT_EQ(camera.setups.size(), 2u);
    int videoRtcp = 0;
    int audioRtcp = 0;
    const int video = ClientPort(camera.setups[0], &videoRtcp);
    const int audio = ClientPort(camera.setups[1], &audioRtcp);
    for (const auto& setup : camera.setups) {
        const std::string transport = ScriptedRtspPeer::Header(setup, "Transport");
        EXPECT_EQ(transport.rfind("RTP/AVP;unicast;client_port=", 0), 0u) << transport;
        EXPECT_EQ(transport.find("interleaved"), std::string::npos);
    }
    EXPECT_EQ(video % 2, 0);
    EXPECT_EQ(videoRtcp, video + 1);
    EXPECT_EQ(audioRtcp, audio + 1);
    EXPECT_NE(video, audio);
    EXPECT_GE(video, 2048);
    EXPECT_LE(audioRtcp, 65534);
    EXPECT_EQ(client.receiver.VideoClientPort(), video);
    EXPECT_EQ(client.receiver.AudioClientPort(), audio);
    // The receiver report comes at once, from the video RTCP port to the camera's.
    const std::string report(reinterpret_cast<const char*>(CRTSP_UDP::kReceiverReport), 8);
    EXPECT_EQ(camera.rtcp.Receive(2000), report);
    EXPECT_EQ(camera.rtcp.LastSenderPort(), videoRtcp);

    const auto v = static_cast<uint16_t>(video);
    camera.rtp.SendTo(v, Rtp(96, 1, 9000, false, kSps));
    camera.rtp.SendTo(v, Rtp(96, 2, 9000, false, kPps));
    camera.rtp.SendTo(v, Rtp(96, 3, 9000, true, kIdr));
    ASSERT_TRUE(WaitFor([&] { return !client.frames.Get().empty(); }, 3000));
    EXPECT_EQ(client.frames.Get()[0], kStart + kSps + kStart + kPps + kStart + kIdr);
    EXPECT_TRUE(client.receiver.StreamUp());
    EXPECT_EQ(client.receiver.GetStatus(), kReceiverReceiving);
    for (uint16_t i = 0; i < 8; ++i) {
        camera.rtp.SendTo(static_cast<uint16_t>(audio),
                          Rtp(0, i, i * 160u, false, std::string(160, '\x7F')));
    }
    EXPECT_TRUE(WaitFor([&] { return client.receiver.AudioSeen(); }, 3000));
    // The datagrams count as stream bytes.
    for (int i = 0; i < 30; ++i) {
        camera.rtp.SendTo(v, Rtp(96, static_cast<uint16_t>(10 + i), 9000u + 3600u * i, true, kIdr));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_TRUE(WaitFor([&] { return client.receiver.BytesLastSecond() > 0; }, 2000));
    EXPECT_EQ(client.receiver.UdpPacketsLost(), 6u);  // 4-9 were never sent

    std::thread closer([&] { client.receiver.Close(); });
    const std::string r = camera.peer.NextRequest(2000);
    EXPECT_EQ(ScriptedRtspPeer::Method(r), "TEARDOWN");
    closer.join();
    // Closed: no port is held, and no datagram is taken.
    EXPECT_EQ(client.receiver.VideoClientPort(), 0);
    EXPECT_EQ(client.receiver.AudioClientPort(), 0);
    const std::set<uint16_t> held = tarv::test::ProcessUdpPorts();
    for (const int port : {video, videoRtcp, audio, audioRtcp}) {
        EXPECT_EQ(held.count(static_cast<uint16_t>(port)), 0u) << port;
    }
    EXPECT_EQ(client.loss.lost.load(), 0);
}

TEST(RtspUdp, A461SwitchesTheTransportEitherWay) {
    struct Row {
        const char* name;
        bool askUdp;
    };
    for (const Row row : {Row{"interleaved refused: UDP", false}, Row{"UDP refused: TCP", true}}) {
        SCOPED_TRACE(row.name);
        UdpCamera camera;
        Client client;
        ASSERT_TRUE(client.Open(camera.peer, row.askUdp));
        ASSERT_TRUE(camera.Describe(kSdpVideo));
        std::string r = camera.peer.NextRequest();
        ASSERT_EQ(ScriptedRtspPeer::Method(r), "SETUP");
        EXPECT_EQ(ClientPort(r) != 0, row.askUdp) << r;
        camera.peer.Send(ScriptedRtspPeer::Reply(r, "461 Unsupported Transport"));
        r = camera.peer.NextRequest();
        ASSERT_EQ(ScriptedRtspPeer::Method(r), "SETUP");
        const std::string transport = ScriptedRtspPeer::Header(r, "Transport");
        const int clientPort = ClientPort(r);
        if (row.askUdp) {
            EXPECT_EQ(transport.rfind("RTP/AVP/TCP;unicast;interleaved=", 0), 0u) << transport;
            // The ports of the refused SETUP are given back at once.
            EXPECT_EQ(client.receiver.VideoClientPort(), 0);
            camera.peer.Send(ScriptedRtspPeer::Reply(
                r, "200 OK", "Session: 5\r\nTransport: RTP/AVP/TCP;interleaved=2-3\r\n"));
        } else {
            ASSERT_NE(clientPort, 0) << transport;
            camera.peer.Send(ScriptedRtspPeer::Reply(
                r, "200 OK",
                "Session: 5\r\nTransport: " + transport + camera.ServerPorts() + "\r\n"));
        }
        r = camera.peer.NextRequest();
        ASSERT_EQ(ScriptedRtspPeer::Method(r), "PLAY");
        camera.peer.Send(ScriptedRtspPeer::Reply(r, "200 OK", "Session: 5\r\n"));
        if (row.askUdp) {
            camera.peer.Send(ScriptedRtspPeer::Rtp(2, 96, 1, 500, true, kIdr));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            camera.rtp.SendTo(static_cast<uint16_t>(clientPort), Rtp(96, 1, 500, true, kIdr));
        }
        ASSERT_TRUE(WaitFor([&] { return !client.frames.Get().empty(); }, 3000));
        EXPECT_EQ(client.frames.Get()[0], kStart + kIdr);
    }
}

TEST(RtspUdp, AStopOfTheDatagramsIsReportedOnceWhicheverThreadSeesIt) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        UdpCamera camera;
        Client client(600);
        ASSERT_TRUE(client.Open(camera.peer, true));
        ASSERT_TRUE(camera.Describe(kSdpBoth));
        ASSERT_TRUE(camera.SetupAndPlay());
        const auto video = static_cast<uint16_t>(ClientPort(camera.setups[0]));
        const auto audio = static_cast<uint16_t>(ClientPort(camera.setups[1]));
        // Data keeps the conversation alive past its time-out...
        for (int i = 0; i < 10; ++i) {
            camera.rtp.SendTo(video, Rtp(96, static_cast<uint16_t>(i), 100u * i, true, kIdr));
            camera.rtp.SendTo(audio, Rtp(0, static_cast<uint16_t>(i), 160u * i, false, "ab"));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(client.loss.lost.load(), 0);
        EXPECT_TRUE(client.receiver.StreamUp());
        // ...and its end is one loss, whatever number of threads watch the time-out.
        const auto stop = Clock::now();
        ASSERT_TRUE(WaitFor([&] { return client.loss.lost.load() > 0; }, 3000));
        EXPECT_LT(Clock::now() - stop, std::chrono::milliseconds(1500));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(client.loss.lost.load(), 1);
        EXPECT_EQ(client.receiver.GetStatus(), kReceiverTimedOut);
        EXPECT_FALSE(client.receiver.StreamUp());
        // A close after the loss reports nothing more.
        client.receiver.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
        EXPECT_EQ(client.loss.lost.load(), 1);
    }
}

TEST(RtspUdp, AnIpv6CameraIsAskedForTheInterleavedTransport) {
    ScriptedRtspPeer peer(true);
    Client client;
    ASSERT_TRUE(client.Open(peer, true));
    ASSERT_TRUE(peer.Accept());
    std::string r = peer.NextRequest();
    peer.Send(ScriptedRtspPeer::Reply(r));
    r = peer.NextRequest();
    peer.Send(ScriptedRtspPeer::Reply(r, "200 OK", "Content-Type: application/sdp\r\n", kSdpVideo));
    r = peer.NextRequest();
    ASSERT_EQ(ScriptedRtspPeer::Method(r), "SETUP");
    EXPECT_EQ(ScriptedRtspPeer::Header(r, "Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
}

}  // namespace

namespace {

// Every reopen gives the conversation's pairs back and takes others: a pair given back rests
// (the server may still send the session it held there), so the next conversation never gets
// the pairs the last one had. Checked against what this process holds, its sockets and its
// pair book, whatever other programs do with ports meanwhile.
TEST(RtspUdp, TwoHundredReopensNeverTakeThePairsJustGivenBackAndLeaveNoneBooked) {
    // The reopen's 3-s wait runs in no time on the test clock.
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    PortPairAllocator& book = PortPairAllocator::Instance();
    const size_t bookedBefore = book.PairsInUse();
    {
        UdpCamera camera;
        Client client;
        ASSERT_TRUE(client.Open(camera.peer, true));
        ASSERT_TRUE(camera.Describe(kSdpBoth));
        ASSERT_TRUE(camera.SetupAndPlay());
        int video = ClientPort(camera.setups[0]);
        int audio = ClientPort(camera.setups[1]);
        for (int i = 0; i < 200; ++i) {
            SCOPED_TRACE(i);
            std::thread reopen([&] { client.receiver.Reopen(); });
            camera.setups.clear();
            const bool played = camera.Describe(kSdpBoth) && camera.SetupAndPlay();
            reopen.join();
            ASSERT_TRUE(played);
            ASSERT_EQ(camera.setups.size(), 2u);
            const int v = ClientPort(camera.setups[0]);
            const int a = ClientPort(camera.setups[1]);
            EXPECT_NE(v, a);
            for (const int given : {video, audio}) {
                EXPECT_NE(v, given);
                EXPECT_NE(a, given);
                EXPECT_FALSE(book.InUse(given)) << given;
            }
            EXPECT_GE(std::min(v, a), 2048);
            EXPECT_LE(std::max(v, a) + 1, 65534);
            EXPECT_EQ(v % 2, 0);
            EXPECT_EQ(a % 2, 0);
            // The book holds the two pairs, and this process's sockets are bound to them.
            EXPECT_EQ(book.PairsInUse(), bookedBefore + 2);
            EXPECT_TRUE(book.InUse(v) && book.InUse(a));
            EXPECT_EQ(client.receiver.VideoClientPort(), v);
            EXPECT_EQ(client.receiver.AudioClientPort(), a);
            const std::set<uint16_t> held = tarv::test::ProcessUdpPorts();
            for (const int port : {v, v + 1, a, a + 1}) {
                EXPECT_EQ(held.count(static_cast<uint16_t>(port)), 1u) << port;
            }
            for (const int port : {video, video + 1, audio, audio + 1}) {
                EXPECT_EQ(held.count(static_cast<uint16_t>(port)), 0u) << port;
            }
            video = v;
            audio = a;
        }
        client.receiver.Close();
        EXPECT_EQ(book.PairsInUse(), bookedBefore);
        const std::set<uint16_t> held = tarv::test::ProcessUdpPorts();
        for (const int port : {video, video + 1, audio, audio + 1}) {
            EXPECT_EQ(held.count(static_cast<uint16_t>(port)), 0u) << port;
        }
    }
    EXPECT_EQ(book.PairsInUse(), bookedBefore);
}

TEST(RtspUdp, NoInterleavedReportGoesOnTheConnectionOfAUdpSession) {
    struct Row {
        const char* name;
        bool udp;
        int interleaved;
    };
    for (const Row row : {Row{"interleaved", false, 1}, Row{"UDP", true, 0}}) {
        SCOPED_TRACE(row.name);
        tarv::ManualClock clock;
        tarv::ScopedClock scoped(clock);
        UdpCamera camera;
        Client client(120000);
        ASSERT_TRUE(client.Open(camera.peer, row.udp));
        if (row.udp) {
            ASSERT_TRUE(camera.Describe(kSdpVideo));
            ASSERT_TRUE(camera.SetupAndPlay());
        } else {
            ASSERT_TRUE(camera.peer.Accept());
            ASSERT_TRUE(camera.peer.Handshake(kSdpVideo));
        }
        ASSERT_TRUE(WaitFor([&] { return client.receiver.State() == 8; }, 3000));
        // Past the 15-s report period, before the first keep-alive.
        clock.Advance(16000);
        EXPECT_EQ(camera.peer.NextRequest(800), "");
        EXPECT_EQ(camera.peer.InterleavedPackets(), row.interleaved);
    }
}

}  // namespace

namespace {

// Closing a camera waits for nothing but its own threads: the TEARDOWN goes out at once
// although the connection is quiet, and the receive and track sockets' threads end on the
// stop, not at the end of their wait. The socket loops' slices are made a minute long here, so
// a close that waited one out would take a minute, and one that left the TEARDOWN to the end
// of the receive thread's wait would wait out its 500 ms for each camera (16 s), where sound
// closes take milliseconds (1.5 s on a machine loaded far beyond its cores): the bound below
// lies far from both.
struct LongSocketSlices {
    static constexpr int kSliceMs = 60000;
    LongSocketSlices() {
        CReceiver::SetSocketSliceForTest(kSliceMs);
        QOVA::QOVAUDPClient::SetSliceForTest(kSliceMs);
    }
    ~LongSocketSlices() {
        CReceiver::SetSocketSliceForTest(100);
        QOVA::QOVAUDPClient::SetSliceForTest(QOVA::QOVAUDPClient::kSliceMs);
    }
};

TEST(RtspUdp, QuietCamerasCloseAndGoAtOnceOnEitherTransport) {
    constexpr int kCameras = 32;
    const LongSocketSlices slices;
    struct Row {
        const char* name;
        bool udp;
    };
    for (const Row row : {Row{"UDP", true}, Row{"interleaved", false}}) {
        SCOPED_TRACE(row.name);
        std::vector<std::unique_ptr<UdpCamera>> cameras;
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < kCameras; ++i) {
            cameras.push_back(std::make_unique<UdpCamera>());
            clients.push_back(std::make_unique<Client>());
            UdpCamera& camera = *cameras.back();
            ASSERT_TRUE(clients.back()->Open(camera.peer, row.udp));
            if (row.udp) {
                ASSERT_TRUE(camera.Describe(kSdpBoth));
                ASSERT_TRUE(camera.SetupAndPlay());
            } else {
                ASSERT_TRUE(camera.peer.Accept());
                ASSERT_TRUE(camera.peer.Handshake(kSdpBoth));
            }
        }
        for (auto& client : clients) {
            ASSERT_TRUE(WaitFor([&] { return client->receiver.State() == 8; }, 5000));
        }
        // Nothing arrives now: every thread of every camera sits in its wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = Clock::now();
        for (auto& client : clients) {
            client->receiver.Close();
            client.reset();
        }
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_LT(took.count(), 8000)
            << "closing " << kCameras << " cameras took " << took.count() << " ms";
        for (auto& camera : cameras) {
            EXPECT_EQ(ScriptedRtspPeer::Method(camera->peer.NextRequest(2000)), "TEARDOWN");
        }
    }
}

}  // namespace

namespace {

// A live player as the renderer sees it: no window, playing.
class LivePlayer : public CDecoderInterface::Owner {
  public:
    TarvWindow GetWindow() override { return 0; }
    int GetRenderMode() override { return DECODER_FFMPEG_SW; }
    int GetStatus() override { return 1; }
    int GetPlayerType() override { return 1; }
    bool HasSession() override { return false; }
    int64_t GetLiveTime() override { return 0; }
    int64_t GetPlayTime() override { return 0; }
    bool GetImageID(int32_t*) override { return false; }
    bool GetAudioDecoderInfo(std::string*) override { return false; }
};

// The datagrams of one access unit (the interleaved packets without their heads).
std::vector<std::string> Datagrams(uint16_t* sequence, uint32_t timestamp,
                                   const std::vector<uint8_t>& accessUnit) {
    const std::string packets = ScriptedRtspPeer::RtpH264(0, sequence, timestamp, accessUnit, 100);
    std::vector<std::string> out;
    for (size_t at = 0; at + 4 <= packets.size();) {
        const size_t n =
            (static_cast<uint8_t>(packets[at + 2]) << 8) | static_cast<uint8_t>(packets[at + 3]);
        out.push_back(packets.substr(at + 4, n));
        at += 4 + n;
    }
    return out;
}

}  // namespace

// A datagram that never arrives takes the frame it belonged to, and the frames that refer to
// that one, off the screen until the next key frame: every picture the player makes is one of
// FFmpeg's own decodes of the camera's frames, and the stream's last picture still comes.
TEST(RtspUdp, ALostDatagramLeavesNoDamagedPicture) {
    const CameraStream stream = MakeCameraStream();
    const auto& video = stream.video;
    ASSERT_EQ(stream.oracle.size(), video.packets.size());
    const auto& oracle = stream.oracle;
    enum class Which { kNone, kFirst, kMiddle, kLast };
    struct Row {
        const char* name;
        size_t frame;  // the frame whose datagram is lost
        Which which;
        size_t unseenTo;  // frames from `frame` up to this one are never shown
    };
    const Row rows[] = {
        {"nothing lost", 0, Which::kNone, 0},
        {"first datagram of a P frame", 3, Which::kFirst, 10},
        {"middle datagram of a P frame", 4, Which::kMiddle, 10},
        {"marker datagram of a P frame", 5, Which::kLast, 10},
        {"middle datagram of a key frame", 10, Which::kMiddle, 20},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tarv::test::PictureRecorder recorder;
        LivePlayer player;
        CDecoderInterface renderer(&player);
        renderer.SetVideoDecoderFactory(recorder.Factory());
        UdpCamera camera;
        Client client;
        client.receiver.AddSink(&renderer);
        ASSERT_TRUE(client.Open(camera.peer, true));
        ASSERT_TRUE(camera.Describe(kSdpVideo));
        ASSERT_TRUE(camera.SetupAndPlay());
        const auto port = static_cast<uint16_t>(ClientPort(camera.setups.at(0)));
        uint16_t sequence = 100;
        for (size_t i = 0; i < video.packets.size(); ++i) {
            std::vector<std::string> datagrams =
                Datagrams(&sequence, 9000u + 3600u * i, video.packets[i].data);
            if (i == row.frame && row.which != Which::kNone) {
                ASSERT_GE(datagrams.size(), 3u) << "frame " << i << " fits too few datagrams";
                const size_t lost = row.which == Which::kFirst    ? 0
                                    : row.which == Which::kMiddle ? datagrams.size() / 2
                                                                  : datagrams.size() - 1;
                datagrams.erase(datagrams.begin() + static_cast<long>(lost));
            }
            for (const std::string& d : datagrams) {
                camera.rtp.SendTo(port, d);
                // Paced, so that the socket's buffer never drops one of its own.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        }
        EXPECT_TRUE(WaitFor(
            [&] {
                const auto pictures = recorder.Pictures();
                return !pictures.empty() && pictures.back() == oracle.back().md5;
            },
            10000))
            << "the stream's last picture never came";
        std::vector<size_t> shown;
        for (const std::string& md5 : recorder.Pictures()) {
            const auto it = std::find_if(oracle.begin(), oracle.end(),
                                         [&](const auto& d) { return d.md5 == md5; });
            EXPECT_NE(it, oracle.end()) << "picture " << shown.size() << " is no frame's";
            shown.push_back(static_cast<size_t>(it - oracle.begin()));
        }
        for (size_t frame = row.frame; frame < row.unseenTo; ++frame) {
            EXPECT_EQ(std::count(shown.begin(), shown.end(), frame), 0) << frame;
        }
        if (row.which == Which::kNone) {
            EXPECT_EQ(shown.size(), video.packets.size());
            EXPECT_EQ(renderer.VideoFramesDropped(), 0u);
        } else {
            EXPECT_EQ(renderer.VideoFramesDropped(), row.unseenTo - row.frame);
        }
        client.receiver.Close();
    }
}

namespace {

// A server that stalls past the data time-out and comes back: the receiver gives the stalled
// session up (with a TEARDOWN while the connection stands) and sets up a new one, but the
// server still holds the old session and, when it resumes, sends its packets (same SSRC) as
// well. Whether they come to the client ports the old session was given or, from another
// server port, to the new session's ports, every picture after the reconnect is one of the new
// session's, bit-exact and in order.
TEST(RtspUdp, AStalledServersOldSessionDamagesNoPictureOfTheNewOne) {
    const CameraStream stream = MakeCameraStream();
    const auto& video = stream.video;
    ASSERT_EQ(stream.oracle.size(), video.packets.size());
    const std::vector<std::string>& expected = stream.pictures;
    enum class OldGoesTo { kOldClientPorts, kNewClientPortsFromAnotherServerPort };
    struct Row {
        const char* name;
        OldGoesTo oldGoesTo;
    };
    const Row rows[] = {
        {"old session to the ports it was given", OldGoesTo::kOldClientPorts},
        {"old session from another server port to the new ports",
         OldGoesTo::kNewClientPortsFromAnotherServerPort},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tarv::test::PictureRecorder recorder;
        LivePlayer player;
        CDecoderInterface renderer(&player);
        renderer.SetVideoDecoderFactory(recorder.Factory());
        UdpCamera camera;
        LoopbackUdpPeer otherServerPort;
        Client client(800);
        client.receiver.AddSink(&renderer);
        ASSERT_TRUE(client.Open(camera.peer, true));
        ASSERT_TRUE(camera.Describe(kSdpVideo));
        ASSERT_TRUE(camera.SetupAndPlay());
        const auto oldPort = static_cast<uint16_t>(ClientPort(camera.setups.at(0)));
        uint16_t oldSequence = 1000;
        const auto send = [&](LoopbackUdpPeer& from, uint16_t port, uint16_t* sequence,
                              size_t frame) {
            for (const std::string& d :
                 Datagrams(sequence, 9000u + 3600u * frame, video.packets[frame].data)) {
                from.SendTo(port, d);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        };
        for (size_t i = 0; i < 10; ++i) {
            send(camera.rtp, oldPort, &oldSequence, i);
        }
        ASSERT_TRUE(WaitFor(
            [&] {
                const auto p = recorder.Pictures();
                return !p.empty() && p.back() == expected[9];
            },
            10000));
        // The server stalls: the receiver gives the session up and reports the loss.
        ASSERT_TRUE(WaitFor([&] { return client.loss.lost.load() == 1; }, 5000));
        const std::string teardown = camera.peer.NextRequest(2000);
        EXPECT_EQ(ScriptedRtspPeer::Method(teardown), "TEARDOWN");
        EXPECT_EQ(ScriptedRtspPeer::Header(teardown, "Session"), "31");
        // The owner reconnects, as a camera session does after a loss.
        std::thread reopen([&] { client.receiver.Reopen(); });
        camera.setups.clear();
        const bool played = camera.Describe(kSdpVideo) && camera.SetupAndPlay();
        reopen.join();
        ASSERT_TRUE(played);
        client.receiver.AddSink(&renderer);
        const auto newPort = static_cast<uint16_t>(ClientPort(camera.setups.at(0)));
        const size_t before = recorder.Pictures().size();
        // The server resumes and sends both sessions.
        uint16_t newSequence = 5000;
        for (size_t i = 0; i < video.packets.size(); ++i) {
            send(camera.rtp, newPort, &newSequence, i);
            const size_t oldFrame = 10 + i % 20;
            if (row.oldGoesTo == OldGoesTo::kOldClientPorts) {
                send(camera.rtp, oldPort, &oldSequence, oldFrame);
            } else {
                send(otherServerPort, newPort, &oldSequence, oldFrame);
            }
        }
        WaitFor(
            [&] {
                const auto p = recorder.Pictures();
                return p.size() >= before + expected.size() && p.back() == expected.back();
            },
            10000);
        const auto all = recorder.Pictures();
        const std::vector<std::string> after(all.begin() + static_cast<long>(before), all.end());
        const size_t damaged = Damaged(after, expected);
        std::printf("[ %s ] after the reconnect: %zu pictures shown, %zu damaged (of %zu)\n",
                    row.name, after.size(), damaged, expected.size());
        EXPECT_EQ(damaged, 0u);
        EXPECT_EQ(after, expected);
        client.receiver.Close();
    }
}

}  // namespace

namespace {

std::string Base64Of(const std::vector<uint8_t>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(static_cast<size_t>(
        Base64Encode(out.data(), bytes.data(), static_cast<int>(bytes.size()))));
    return out;
}

// A camera that sends its parameter sets only in its description: the access units without
// them, the sets of its first key frame, and the description that carries them.
struct SetsInTheDescription {
    std::vector<std::vector<uint8_t>> units;  // Annex B, one per frame
    std::vector<std::vector<uint8_t>> sets;   // H.264: SPS, PPS; H.265: VPS, SPS, PPS
    std::string sdp;
};

bool ParameterSet(const std::vector<uint8_t>& unit, bool h265) {
    if (unit.empty()) {
        return false;
    }
    const int type = h265 ? (unit[0] >> 1) & 0x3F : unit[0] & 0x1F;
    return h265 ? type >= 32 && type <= 34 : type == 7 || type == 8;
}

SetsInTheDescription WithSetsInTheDescription(const tarv::test::EncodedVideo& video, bool h265) {
    SetsInTheDescription out;
    for (const auto& packet : video.packets) {
        std::vector<uint8_t> au;
        for (const auto& unit : tarv::test::NalUnits(packet.data)) {
            if (ParameterSet(unit, h265)) {
                if (out.sets.size() < (h265 ? 3u : 2u)) {
                    out.sets.push_back(unit);
                }
                continue;
            }
            au.insert(au.end(), {0, 0, 0, 1});
            au.insert(au.end(), unit.begin(), unit.end());
        }
        out.units.push_back(au);
    }
    if (h265) {
        out.sdp =
            "v=0\r\ns=Scripted\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n"
            "a=fmtp:96 sprop-vps=" +
            Base64Of(out.sets.at(0)) + ";sprop-sps=" + Base64Of(out.sets.at(1)) +
            ";sprop-pps=" + Base64Of(out.sets.at(2)) + "\r\na=control:trackID=1\r\n";
    } else {
        out.sdp =
            "v=0\r\ns=Scripted\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
            "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" +
            Base64Of(out.sets.at(0)) + "," + Base64Of(out.sets.at(1)) +
            "\r\na=control:trackID=1\r\n";
    }
    return out;
}

// An AAC access unit of 24 bytes in one RFC 3640 packet (one 16-bit AU header), of the
// description's kAac type.
const std::string kAac =
    "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000/1\r\n"
    "a=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1408;sizelength=13;"
    "indexlength=3;indexdeltalength=3\r\na=control:trackID=2\r\n";

std::string AacPacket(uint16_t sequence, uint32_t timestamp) {
    constexpr uint32_t kUnit = 24;
    std::string payload = {0, 16, static_cast<char>(kUnit >> 5),
                           static_cast<char>((kUnit & 31) << 3)};
    payload.append(kUnit, '\x21');
    return Rtp(97, sequence, timestamp, true, payload);
}

// The datagrams of one H.265 access unit: single NAL units, fragmentation units above `mtu`
// bytes, the marker on the last.
std::vector<std::string> H265Datagrams(uint16_t* sequence, uint32_t timestamp,
                                       const std::vector<uint8_t>& accessUnit, size_t mtu = 100) {
    std::vector<std::string> out;
    const auto units = tarv::test::NalUnits(accessUnit);
    for (size_t u = 0; u < units.size(); ++u) {
        const auto& unit = units[u];
        const bool lastUnit = u + 1 == units.size();
        if (unit.size() <= mtu) {
            out.push_back(
                Rtp(96, (*sequence)++, timestamp, lastUnit, std::string(unit.begin(), unit.end())));
            continue;
        }
        const uint8_t type = (unit[0] >> 1) & 0x3F;
        for (size_t at = 2; at < unit.size(); at += mtu) {
            const size_t n = std::min(mtu, unit.size() - at);
            const bool end = at + n == unit.size();
            std::string fu = {static_cast<char>((unit[0] & 0x81) | (49 << 1)),
                              static_cast<char>(unit[1]),
                              static_cast<char>((at == 2 ? 0x80 : 0) | (end ? 0x40 : 0) | type)};
            fu.append(reinterpret_cast<const char*>(unit.data() + at), n);
            out.push_back(Rtp(96, (*sequence)++, timestamp, lastUnit && end, fu));
        }
    }
    return out;
}

}  // namespace

// A change of the UDP sender is a new stream: another port of the camera's address that sent
// parameter sets before the camera (or while it stalled) leaves nothing of them behind, and a
// port that holds the latch without bringing frames gives way to the camera, or lets the data
// time-out end the session. A camera whose stream goes on from another port (a NAT that
// rebinds) is the same stream: every picture shows, none waits. The camera sends its parameter
// sets only in its description; every picture shown must be FFmpeg's own decode of one of its
// frames.
TEST(RtspUdp, AChangeOfSenderIsANewStreamAndAPortWithoutFramesGivesWay) {
    enum class Order {
        kOtherSetsThenCamera,         // another port's parameter sets, then the camera
        kCameraStallOtherSetsCamera,  // the camera, a stall past the silence, another port's
                                      // sets, the camera again
        kFramelessPortFirst,  // a port sends one 16-byte packet a second from before the camera
        kFramelessPortAlone,  // that port and nothing else
        // The camera sends one picture every 2.5 s; from 1 s on another port sends one
        // 16-byte packet every 0.1 s, with an SSRC of its own.
        kSlowCameraChatter,
        // From 1 s on a port that ranks above the camera's (server_port, or the reply's
        // ssrc= from another port) sends one 16-byte packet a second, with no frame.
        kRankedPortWithoutFrames,
        // Pictures and AAC sound for 1 s, then nothing; from then on another port sends a
        // payload-carrying packet every 0.5 s to the sound client port.
        kSoundStrangerAfterStop,
        // At frame kRebindAt, mid-GOP, the camera goes on from another port, its SSRC, sequence
        // numbers and timestamps going on, with no pause.
        kRebind,
        // The same with the sequence numbers wrapping past 65535 at the first datagram from
        // the new port.
        kRebindAcrossTheWrap,
        // The same with a stray port sending a packet without frames (an SSRC of its own,
        // numbers in sequence) before each of the camera's datagrams from the rebinding on.
        kRebindBesideAStray,
        // At frame kRebindAt the camera starts a new stream (another SSRC, new numbers) from
        // another port, the stray beside it as above; the old port sends nothing more.
        kNewStreamFromAnotherPortBesideAStray,
    };
    constexpr size_t kFrames = 90;  // three rounds of the 30 encoded frames, 40 ms apart
    struct Row {
        const char* name;
        bool h265;
        Order order;
        bool cameraFromServerPort;
        size_t minShown;          // pictures the camera's stream must show at least
        bool namedSsrc = false;   // the SETUP reply names the SSRC of the port without frames
        size_t frames = kFrames;  // frames the camera sends, 40 ms apart
    };
    constexpr size_t kRebindAt = 45;     // mid-GOP (a key frame every 10)
    constexpr size_t kLongRun = 150;     // long enough to show a new stream take over at 2 s
    constexpr size_t kSlowPictures = 6;  // 2.5 s apart
    constexpr uint32_t kStrangerSsrc = 0x5A5A0001;
    const Row rows[] = {
        {"H.264: another port's sets, then the camera from server_port", false,
         Order::kOtherSetsThenCamera, true, kFrames},
        {"H.265: another port's sets, then the camera from server_port", true,
         Order::kOtherSetsThenCamera, true, kFrames - 1},
        {"H.264: another port's sets, then the camera from a port of its own", false,
         Order::kOtherSetsThenCamera, false, 30},
        {"H.264: the camera, a stall, another port's sets, the camera again", false,
         Order::kCameraStallOtherSetsCamera, true, 80},
        {"H.265: the camera, a stall, another port's sets, the camera again", true,
         Order::kCameraStallOtherSetsCamera, true, 79},
        {"a port without frames first, the camera from a port of its own", false,
         Order::kFramelessPortFirst, false, 30},
        {"a port without frames and no camera: the data time-out", false,
         Order::kFramelessPortAlone, false, 0},
        {"a camera at one picture every 2.5 s, another port chattering", false,
         Order::kSlowCameraChatter, true, kSlowPictures},
        {"the camera from a port of its own, server_port without frames", false,
         Order::kRankedPortWithoutFrames, false, kFrames},
        {"the camera from server_port, the reply's ssrc= from a port without frames", false,
         Order::kRankedPortWithoutFrames, true, kFrames, true},
        {"the camera stops, a stranger sends to the sound port: the data time-out", false,
         Order::kSoundStrangerAfterStop, true, 0},
        {"H.264: the camera rebinds to another port mid-GOP", false, Order::kRebind, true, kLongRun,
         false, kLongRun},
        {"H.264: the camera rebinds as the sequence numbers wrap", false,
         Order::kRebindAcrossTheWrap, true, kLongRun, false, kLongRun},
        {"H.265: the camera rebinds to another port mid-GOP", true, Order::kRebind, true,
         kLongRun - 1, false, kLongRun},
        {"H.264: the camera rebinds beside a stray without frames", false,
         Order::kRebindBesideAStray, true, kLongRun, false, kLongRun},
        {"H.264: a new stream from another port beside a stray, the old port silent", false,
         Order::kNewStreamFromAnotherPortBesideAStray, true, kRebindAt + 40, false, kLongRun},
    };
    struct Material {
        tarv::test::EncodedVideo video;
        std::vector<std::string> pictures;
        SetsInTheDescription camera;
        std::vector<std::vector<uint8_t>> strangerSets;
    };
    const auto make = [](bool h265) {
        Material m;
        tarv::test::VideoSpec spec;
        spec.codec = h265 ? tarv::test::TestVideoCodec::H265 : tarv::test::TestVideoCodec::H264;
        spec.width = 320;
        spec.height = 240;
        spec.gop = 10;
        spec.frames = 30;
        m.video = tarv::test::EncodeVideo(spec);
        for (const auto& d : tarv::test::OracleDecode(m.video)) {
            m.pictures.push_back(d.md5);
        }
        m.camera = WithSetsInTheDescription(m.video, h265);
        // Another stream's sets, with the same identifiers as the camera's.
        spec.width = 176;
        spec.height = 144;
        spec.frames = 1;
        m.strangerSets = WithSetsInTheDescription(tarv::test::EncodeVideo(spec), h265).sets;
        return m;
    };
    const Material h264 = make(false);
    const Material h265 = make(true);
    ASSERT_EQ(h264.pictures.size(), 30u);
    ASSERT_EQ(h265.pictures.size(), 30u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Material& m = row.h265 ? h265 : h264;
        tarv::test::PictureRecorder recorder;
        LivePlayer player;
        CDecoderInterface renderer(&player);
        renderer.SetVideoDecoderFactory(recorder.Factory());
        UdpCamera camera;
        LoopbackUdpPeer cameraOwnPort;
        LoopbackUdpPeer otherPort;
        const bool timeOutRow = row.order == Order::kFramelessPortAlone;
        const bool soundRow = row.order == Order::kSoundStrangerAfterStop;
        Client client(timeOutRow ? 1500 : soundRow ? 4000 : 10000);
        client.receiver.AddSink(&renderer);
        if (row.namedSsrc) {
            camera.replyTransport = ";ssrc=5A5A0001" + camera.ServerPorts();
        }
        ASSERT_TRUE(client.Open(camera.peer, true));
        ASSERT_TRUE(camera.Describe(soundRow ? m.camera.sdp + kAac : m.camera.sdp));
        ASSERT_TRUE(camera.SetupAndPlay());
        const auto port = static_cast<uint16_t>(ClientPort(camera.setups.at(0)));
        LoopbackUdpPeer* sender = row.cameraFromServerPort ? &camera.rtp : &cameraOwnPort;
        LoopbackUdpPeer reboundPort;
        LoopbackUdpPeer strayPort;
        const bool rebindRow = row.order == Order::kRebind ||
                               row.order == Order::kRebindAcrossTheWrap ||
                               row.order == Order::kRebindBesideAStray;
        const bool strayRow = row.order == Order::kRebindBesideAStray ||
                              row.order == Order::kNewStreamFromAnotherPortBesideAStray;
        uint16_t otherSequence = 7000;
        const auto sendOtherSets = [&] {
            for (const auto& set : m.strangerSets) {
                otherPort.SendTo(port, Rtp(96, otherSequence++, 1234, false,
                                           std::string(set.begin(), set.end())));
            }
        };
        // 12 bytes of header and an access unit delimiter: RTP, and never a frame.
        const auto sendFrameless = [&] {
            otherPort.SendTo(port, Rtp(96, otherSequence++, 4321, false,
                                       row.h265 ? std::string("\x46\x01\x10\x00", 4)
                                                : std::string("\x09\x10\x00\x00", 4)));
        };
        if (timeOutRow) {
            const auto start = Clock::now();
            for (int i = 0; i < 25 && client.loss.lost.load() == 0; ++i) {
                sendFrameless();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            const double after = std::chrono::duration<double>(Clock::now() - start).count();
            std::printf("[ %s ] loss reported: %d, after %.2f s; status %d\n", row.name,
                        client.loss.lost.load(), after,
                        static_cast<int>(client.receiver.GetStatus()));
            EXPECT_EQ(client.loss.lost.load(), 1);
            EXPECT_EQ(client.receiver.GetStatus(), kReceiverTimedOut);
            EXPECT_FALSE(client.receiver.StreamUp());
            client.receiver.Close();
            continue;
        }
        // 12 bytes of header and an access unit delimiter from `from`, with an SSRC of its own
        // (the reply's ssrc= in the rows that name one).
        const auto chatter = [&](LoopbackUdpPeer& from) {
            from.SendTo(port, WithSsrc(Rtp(96, otherSequence++, 4321, false,
                                           std::string("\x09\x10\x00\x00", 4)),
                                       kStrangerSsrc));
        };
        const auto sendPicture = [&](LoopbackUdpPeer& from, uint16_t* sequence, size_t i) {
            for (const std::string& d :
                 Datagrams(sequence, 9000u + 3600u * static_cast<uint32_t>(i), m.camera.units[i])) {
                from.SendTo(port, d);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        };
        if (row.order == Order::kSlowCameraChatter) {
            uint16_t sequence = 100;
            const auto start = Clock::now();
            std::optional<double> firstAfter;
            // Steps of 100 ms: a picture every 25th, the chatter at every one from the 10th.
            for (size_t step = 0; step <= 25 * (kSlowPictures - 1); ++step) {
                if (step % 25 == 0) {
                    sendPicture(camera.rtp, &sequence, step / 25);
                }
                if (step >= 10) {
                    chatter(otherPort);
                }
                if (!firstAfter && !recorder.Pictures().empty()) {
                    firstAfter = std::chrono::duration<double>(Clock::now() - start).count();
                }
                std::this_thread::sleep_until(start + std::chrono::milliseconds(100 * (step + 1)));
            }
            const std::vector<std::string> expected(m.pictures.begin(),
                                                    m.pictures.begin() + kSlowPictures);
            WaitFor(
                [&] {
                    const auto p = recorder.Pictures();
                    return p.size() >= expected.size() && p.back() == expected.back();
                },
                5000);
            const auto shown = recorder.Pictures();
            const size_t damaged = Damaged(shown, m.pictures);
            std::printf(
                "[ %s ] %zu pictures shown, %zu damaged (of %zu sent); the first %s after the "
                "camera's first datagram\n",
                row.name, shown.size(), damaged, expected.size(),
                firstAfter ? (std::to_string(*firstAfter) + " s").c_str() : "none");
            EXPECT_EQ(shown, expected);
            EXPECT_EQ(client.loss.lost.load(), 0);
            client.receiver.Close();
            continue;
        }
        if (soundRow) {
            const auto audio = static_cast<uint16_t>(ClientPort(camera.setups.at(1)));
            uint16_t sequence = 100;
            constexpr size_t kSent = 25;  // 1 s
            for (size_t i = 0; i < kSent; ++i) {
                sendPicture(camera.rtp, &sequence, i);
                camera.rtp.SendTo(audio, AacPacket(static_cast<uint16_t>(500 + i), 1024u * i));
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
            const auto stop = Clock::now();
            std::optional<double> lossAfter;
            for (uint32_t i = 0; i < 24 && !lossAfter; ++i) {
                otherPort.SendTo(audio, WithSsrc(Rtp(97, otherSequence++, 160u * i, false,
                                                     std::string(160, '\x7F')),
                                                 kStrangerSsrc));
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                if (client.loss.lost.load() > 0) {
                    lossAfter = std::chrono::duration<double>(Clock::now() - stop).count();
                }
            }
            const auto shown = recorder.Pictures();
            const size_t damaged = Damaged(shown, m.pictures);
            std::printf(
                "[ %s ] %zu pictures shown, %zu damaged (of %zu sent); loss reported %s after "
                "the camera stopped; status %d\n",
                row.name, shown.size(), damaged, kSent,
                lossAfter ? (std::to_string(*lossAfter) + " s").c_str() : "never (12 s)",
                static_cast<int>(client.receiver.GetStatus()));
            EXPECT_TRUE(lossAfter.has_value()) << "the stranger held the data time-out off";
            EXPECT_EQ(client.loss.lost.load(), 1);
            EXPECT_EQ(client.receiver.GetStatus(), kReceiverTimedOut);
            EXPECT_EQ(damaged, 0u);
            EXPECT_FALSE(shown.empty());
            client.receiver.Close();
            continue;
        }
        if (row.order == Order::kOtherSetsThenCamera) {
            sendOtherSets();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (row.order == Order::kFramelessPortFirst) {
            sendFrameless();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        uint16_t sequence = 100;
        const auto datagramsOf = [&](uint16_t* at, size_t i) {
            const auto& au = m.camera.units[i % m.camera.units.size()];
            const uint32_t timestamp = 9000u + 3600u * static_cast<uint32_t>(i);
            return row.h265 ? H265Datagrams(at, timestamp, au) : Datagrams(at, timestamp, au);
        };
        if (row.order == Order::kRebindAcrossTheWrap) {
            // The last datagram before the rebinding is 65534: the new port sends 65535, 0, ...
            uint16_t counted = 0;
            for (size_t i = 0; i < kRebindAt; ++i) {
                datagramsOf(&counted, i);
            }
            sequence = static_cast<uint16_t>(65535 - counted);
        }
        // Seconds from the camera's first datagram (after a stall: its first again) to its
        // first picture from then on.
        std::optional<double> firstAfter;
        auto cameraStart = Clock::now();
        size_t shownBefore = 0;
        // The longest time without a new picture once the first showed, seen at every frame
        // sent and every look while waiting: a trace, not a bound.
        std::optional<Clock::time_point> lastNewPicture;
        size_t picturesSeen = 0;
        double longestWithout = 0;
        const auto noteFirst = [&] {
            const size_t n = recorder.Pictures().size();
            const auto now = Clock::now();
            if (!firstAfter && n > shownBefore) {
                firstAfter = std::chrono::duration<double>(now - cameraStart).count();
            }
            if (n > picturesSeen) {
                if (lastNewPicture) {
                    longestWithout =
                        std::max(longestWithout,
                                 std::chrono::duration<double>(now - *lastNewPicture).count());
                }
                lastNewPicture = now;
                picturesSeen = n;
            }
        };
        for (size_t i = 0; i < row.frames; ++i) {
            if ((rebindRow || strayRow) && i == kRebindAt) {
                sender = &reboundPort;
                if (row.order == Order::kNewStreamFromAnotherPortBesideAStray) {
                    sequence = 20000;
                }
            }
            if (row.order == Order::kCameraStallOtherSetsCamera && i == kFrames / 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                sendOtherSets();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                firstAfter.reset();
                shownBefore = recorder.Pictures().size();
                cameraStart = Clock::now();
            }
            if (row.order == Order::kFramelessPortFirst && i % 25 == 24) {
                sendFrameless();
            }
            if (row.order == Order::kRankedPortWithoutFrames && i % 25 == 0 && i > 0) {
                chatter(row.namedSsrc ? otherPort : camera.rtp);
            }
            for (const std::string& d : datagramsOf(&sequence, i)) {
                if (strayRow && i >= kRebindAt) {
                    chatter(strayPort);
                }
                sender->SendTo(port, row.order == Order::kNewStreamFromAnotherPortBesideAStray &&
                                             i >= kRebindAt
                                         ? WithSsrc(d, 0x0BADCAFE)
                                         : d);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            noteFirst();
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        WaitFor(
            [&] {
                noteFirst();
                return recorder.Pictures().size() >= row.minShown;
            },
            10000);
        // The decoder has taken what it was given.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto shown = recorder.Pictures();
        const size_t damaged = Damaged(shown, m.pictures);
        std::printf(
            "[ %s ] %zu pictures shown, %zu damaged (of %zu frames sent); the camera's first "
            "picture (after the stall: its first again) %s after its first datagram; at most "
            "%.2f s without a new picture\n",
            row.name, shown.size(), damaged, row.frames,
            firstAfter ? (std::to_string(*firstAfter) + " s").c_str() : "none", longestWithout);
        EXPECT_EQ(damaged, 0u);
        EXPECT_GE(shown.size(), row.minShown);
        if (rebindRow) {
            // Every frame, in order: none dropped at the rebinding.
            std::vector<std::string> every;
            for (size_t i = 0; i < row.minShown; ++i) {
                every.push_back(m.pictures[i % m.pictures.size()]);
            }
            EXPECT_EQ(std::vector<std::string>(
                          shown.begin(), shown.begin() + std::min(shown.size(), every.size())),
                      every);
        }
        EXPECT_EQ(client.loss.lost.load(), 0);
        client.receiver.Close();
    }
}

// One SSRC, one sender. From 1 s on a second sender on another port of the camera's address
// sends with the camera's SSRC: a twin (another stream's pictures with the camera's timestamps,
// its sequence numbers 200 ahead, each picture right after the camera's), or four stray ports
// that send, after every datagram of the camera, garbage and packets of random bytes with the
// camera's SSRC, timestamp and random sequence numbers. Beside a camera on its server_port and
// one behind NAT, every picture the player shows is the camera's, none the other's and none
// damaged. A camera behind NAT that goes on from a new port after 110 pictures (its SSRC,
// numbers and times going on) shows every picture in order, at 25, 30 and 60 pictures a second.
TEST(RtspUdp, ASecondSenderWithTheCamerasSsrcNeverTakesTheStreamAndARebindingLosesNoPicture) {
    enum class Other { kTwin, kStrays, kRebind };
    struct Row {
        const char* name;
        Other other;
        bool cameraFromServerPort;
        int fps;
        size_t frames;
    };
    const Row rows[] = {
        {"a twin beside the camera on its server_port", Other::kTwin, true, 25, 250},
        {"a twin beside the camera behind NAT", Other::kTwin, false, 25, 250},
        {"strays with the camera's SSRC beside the camera on its server_port", Other::kStrays, true,
         25, 250},
        {"strays with the camera's SSRC beside the camera behind NAT", Other::kStrays, false, 25,
         250},
        {"the camera behind NAT rebinds after 110 pictures, 25 a second", Other::kRebind, false, 25,
         250},
        {"the camera behind NAT rebinds after 110 pictures, 30 a second", Other::kRebind, false, 30,
         200},
        {"the camera behind NAT rebinds after 110 pictures, 60 a second", Other::kRebind, false, 60,
         200},
    };
    constexpr size_t kOtherFrom = 25;  // 1 s at 25 pictures a second
    constexpr size_t kRebindAt = 110;
    tarv::test::VideoSpec spec;
    spec.width = 320;
    spec.height = 240;
    spec.gop = 10;
    spec.frames = 30;
    const tarv::test::EncodedVideo video = tarv::test::EncodeVideo(spec);
    const SetsInTheDescription camera = WithSetsInTheDescription(video, false);
    std::vector<std::string> cameraPictures;
    for (const auto& d : tarv::test::OracleDecode(video)) {
        cameraPictures.push_back(d.md5);
    }
    // The twin's pictures: the same encoder and parameter sets, other content.
    spec.first_marker = 1000;
    const tarv::test::EncodedVideo twinVideo = tarv::test::EncodeVideo(spec);
    const SetsInTheDescription twin = WithSetsInTheDescription(twinVideo, false);
    ASSERT_EQ(twin.sets, camera.sets);
    std::vector<std::string> twinPictures;
    for (const auto& d : tarv::test::OracleDecode(twinVideo)) {
        twinPictures.push_back(d.md5);
    }
    ASSERT_EQ(cameraPictures.size(), 30u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tarv::test::PictureRecorder recorder;
        LivePlayer player;
        CDecoderInterface renderer(&player);
        renderer.SetVideoDecoderFactory(recorder.Factory());
        UdpCamera cam;
        Client client;
        client.receiver.AddSink(&renderer);
        ASSERT_TRUE(client.Open(cam.peer, true));
        ASSERT_TRUE(cam.Describe(camera.sdp));
        ASSERT_TRUE(cam.SetupAndPlay());
        const auto port = static_cast<uint16_t>(ClientPort(cam.setups.at(0)));
        LoopbackUdpPeer ownPort;
        LoopbackUdpPeer reboundPort;
        LoopbackUdpPeer twinPort;
        LoopbackUdpPeer strayPorts[4];
        LoopbackUdpPeer* sender = row.cameraFromServerPort ? &cam.rtp : &ownPort;
        std::mt19937 random(57);
        uint16_t sequence = 100;
        uint16_t twinSequence = 0;
        const auto period = std::chrono::microseconds(1000000 / row.fps);
        const uint32_t step = 90000u / static_cast<uint32_t>(row.fps);
        // The longest time without a new picture once the first showed: a trace, and a bound
        // only with a wide margin.
        std::optional<Clock::time_point> lastNewPicture;
        size_t picturesSeen = 0;
        double longestWithout = 0;
        const auto note = [&] {
            const size_t n = recorder.Pictures().size();
            const auto now = Clock::now();
            if (n > picturesSeen) {
                if (lastNewPicture) {
                    longestWithout =
                        std::max(longestWithout,
                                 std::chrono::duration<double>(now - *lastNewPicture).count());
                }
                lastNewPicture = now;
                picturesSeen = n;
            }
        };
        const auto start = Clock::now();
        for (size_t i = 0; i < row.frames; ++i) {
            if (row.other == Other::kRebind && i == kRebindAt) {
                sender = &reboundPort;
            }
            const bool others = row.other != Other::kRebind && i >= kOtherFrom;
            if (row.other == Other::kTwin && i == kOtherFrom) {
                twinSequence = static_cast<uint16_t>(sequence + 200);
            }
            const uint32_t timestamp = 9000u + step * static_cast<uint32_t>(i);
            for (const std::string& d : Datagrams(&sequence, timestamp, camera.units[i % 30])) {
                sender->SendTo(port, d);
                if (others && row.other == Other::kStrays) {
                    for (LoopbackUdpPeer& stray : strayPorts) {
                        std::string bytes(12 + random() % 200, '\0');
                        for (char& b : bytes) {
                            b = static_cast<char>(random());
                        }
                        if (random() % 2 == 0) {
                            bytes[0] = '\x05';  // not RTP: garbage
                        } else {
                            bytes = Rtp(96, static_cast<uint16_t>(random()), timestamp,
                                        random() % 2 == 0, bytes.substr(12));
                        }
                        stray.SendTo(port, bytes);
                    }
                }
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (others && row.other == Other::kTwin) {
                for (const std::string& d :
                     Datagrams(&twinSequence, timestamp, twin.units[i % 30])) {
                    twinPort.SendTo(port, d);
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                }
            }
            note();
            std::this_thread::sleep_until(start + period * (i + 1));
        }
        WaitFor(
            [&] {
                note();
                return recorder.Pictures().size() >= row.frames;
            },
            3000);
        note();
        const auto shown = recorder.Pictures();
        const auto count = [&](const std::vector<std::string>& set) {
            return static_cast<size_t>(std::count_if(
                shown.begin(), shown.end(),
                [&](const auto& p) { return std::find(set.begin(), set.end(), p) != set.end(); }));
        };
        const size_t fromCamera = count(cameraPictures);
        const size_t fromOther = count(twinPictures);
        std::printf(
            "[ figures ] %s: %zu of the camera's pictures, %zu of the other's, %zu damaged (of "
            "%zu sent in %.1f s); at most %.3f s without a new picture\n",
            row.name, fromCamera, fromOther, shown.size() - fromCamera - fromOther, row.frames,
            static_cast<double>(row.frames) / row.fps, longestWithout);
        EXPECT_EQ(fromOther, 0u);
        EXPECT_EQ(fromCamera, shown.size()) << "damaged pictures";
        // Every picture the camera sent, in order.
        std::vector<std::string> every;
        for (size_t i = 0; i < row.frames; ++i) {
            every.push_back(cameraPictures[i % 30]);
        }
        EXPECT_EQ(shown, every);
        EXPECT_LT(longestWithout, 1.0);
        EXPECT_EQ(client.loss.lost.load(), 0);
        client.receiver.Close();
    }
}

// Ports without frames cannot keep the camera out, however many: right after PLAY, and then
// before every datagram of the camera (which starts 0.2 s later), each of them sends one
// 16-byte packet (an SSRC of its own, numbers in sequence). The camera on its server_port shows
// every picture; one behind NAT waits only while the ports before it have their trials, then
// shows every picture from the next key frame on, none damaged. The ports send no faster than
// the receiver reads (the kernel drops no datagram for want of room; what it dropped is printed).
TEST(RtspUdp, PortsWithoutFramesNeverKeepTheCameraOut) {
    struct Row {
        const char* name;
        size_t ports;
        bool cameraFromServerPort;
        size_t minShown;
    };
    constexpr size_t kFrames = 250;  // 10 s
    const Row rows[] = {
        {"6 ports without frames, the camera on its server_port", 6, true, kFrames},
        {"20 ports without frames, the camera on its server_port", 20, true, kFrames},
        {"6 ports without frames, the camera behind NAT", 6, false, kFrames - 75},
        {"20 ports without frames, the camera behind NAT", 20, false, kFrames - 175},
    };
    tarv::test::VideoSpec spec;
    spec.width = 320;
    spec.height = 240;
    spec.gop = 10;
    spec.frames = 30;
    const tarv::test::EncodedVideo video = tarv::test::EncodeVideo(spec);
    const SetsInTheDescription camera = WithSetsInTheDescription(video, false);
    std::vector<std::string> pictures;
    for (const auto& d : tarv::test::OracleDecode(video)) {
        pictures.push_back(d.md5);
    }
    ASSERT_EQ(pictures.size(), 30u);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tarv::test::PictureRecorder recorder;
        LivePlayer player;
        CDecoderInterface renderer(&player);
        renderer.SetVideoDecoderFactory(recorder.Factory());
        UdpCamera cam;
        Client client;
        client.receiver.AddSink(&renderer);
        ASSERT_TRUE(client.Open(cam.peer, true));
        ASSERT_TRUE(cam.Describe(camera.sdp));
        ASSERT_TRUE(cam.SetupAndPlay());
        const auto port = static_cast<uint16_t>(ClientPort(cam.setups.at(0)));
        LoopbackUdpPeer ownPort;
        LoopbackUdpPeer* sender = row.cameraFromServerPort ? &cam.rtp : &ownPort;
        std::vector<std::unique_ptr<LoopbackUdpPeer>> others;
        std::vector<uint16_t> otherSequences(row.ports, 7000);
        for (size_t i = 0; i < row.ports; ++i) {
            others.push_back(std::make_unique<LoopbackUdpPeer>());
        }
        const auto fillers = [&] {
            for (size_t i = 0; i < row.ports; ++i) {
                others[i]->SendTo(port, WithSsrc(Rtp(96, otherSequences[i]++, 4321, false,
                                                     std::string("\x09\x10\x00\x00", 4)),
                                                 0x5A5A0000u + static_cast<uint32_t>(i)));
            }
        };
        // Every datagram sent must reach the receiver: on a busy machine its thread may read
        // later than the ports send, so each round waits while the kernel holds more than half
        // the socket's buffer (the rest would drop what comes).
        const auto room = [&] {
            WaitFor(
                [&] {
                    return tarv::test::OwnUdpReceiveQueue(port).queuedBytes <=
                           static_cast<size_t>(QOVA::QOVAUDPClient::kReceiveBufferBytes) / 2;
                },
                5000);
        };
        fillers();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        uint16_t sequence = 100;
        const auto start = Clock::now();
        std::optional<double> firstAfter;
        for (size_t i = 0; i < kFrames; ++i) {
            for (const std::string& d : Datagrams(
                     &sequence, 9000u + 3600u * static_cast<uint32_t>(i), camera.units[i % 30])) {
                room();
                fillers();
                sender->SendTo(port, d);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            if (!firstAfter && !recorder.Pictures().empty()) {
                firstAfter = std::chrono::duration<double>(Clock::now() - start).count();
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * (i + 1)));
        }
        WaitFor([&] { return recorder.Pictures().size() >= row.minShown; }, 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto shown = recorder.Pictures();
        const size_t damaged = Damaged(shown, pictures);
        const uint64_t dropped = tarv::test::OwnUdpReceiveQueue(port).drops;
        std::printf(
            "[ figures ] %s: %zu of the camera's pictures, %zu damaged (of %zu sent in 10 s); "
            "the first %s after the camera's first datagram; %llu datagrams dropped by the "
            "kernel\n",
            row.name, shown.size() - damaged, damaged, kFrames,
            firstAfter ? (std::to_string(*firstAfter) + " s").c_str() : "never",
            static_cast<unsigned long long>(dropped));
        EXPECT_EQ(damaged, 0u);
        EXPECT_GE(shown.size(), row.minShown);
        // The pictures shown are the camera's last ones, in order.
        ASSERT_LE(shown.size(), kFrames);
        for (size_t k = 0; k < shown.size(); ++k) {
            EXPECT_EQ(shown[k], pictures[(kFrames - shown.size() + k) % 30]) << "picture " << k;
        }
        EXPECT_EQ(client.loss.lost.load(), 0);
        client.receiver.Close();
    }
}

namespace {

// A session the receiver gives up by itself while the connection stands is torn down first, so
// the server stops sending it: after the data time-out, and after a PLAY refused until the
// retries run out; over either transport.
TEST(RtspUdp, ASessionGivenUpWhileItsConnectionStandsIsTornDown) {
    enum class End { kDataTimeOut, kPlayRefused };
    struct Row {
        const char* name;
        bool udp;
        End end;
    };
    const Row rows[] = {
        {"UDP, no data", true, End::kDataTimeOut},
        {"interleaved, no data", false, End::kDataTimeOut},
        {"UDP, PLAY refused", true, End::kPlayRefused},
        {"interleaved, PLAY refused", false, End::kPlayRefused},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UdpCamera camera;
        Client client(600);
        ASSERT_TRUE(client.Open(camera.peer, row.udp));
        ASSERT_TRUE(camera.Describe(kSdpVideo));
        std::string r = camera.peer.NextRequest();
        ASSERT_EQ(ScriptedRtspPeer::Method(r), "SETUP");
        const std::string transport = ScriptedRtspPeer::Header(r, "Transport");
        camera.peer.Send(
            ScriptedRtspPeer::Reply(r, "200 OK",
                                    "Session: 77;timeout=60\r\nTransport: " + transport +
                                        (row.udp ? camera.ServerPorts() : std::string()) + "\r\n"));
        for (int refusals = 0;; ++refusals) {
            r = camera.peer.NextRequest(3000);
            if (ScriptedRtspPeer::Method(r) != "PLAY") {
                break;
            }
            ASSERT_LT(refusals, CRTPOverRTSPReceiver::kRetryBudget) << r;
            camera.peer.Send(row.end == End::kPlayRefused
                                 ? ScriptedRtspPeer::Reply(r, "500 Internal Server Error")
                                 : ScriptedRtspPeer::Reply(r, "200 OK", "Session: 77\r\n"));
        }
        EXPECT_EQ(ScriptedRtspPeer::Method(r), "TEARDOWN") << r;
        EXPECT_EQ(ScriptedRtspPeer::Header(r, "Session"), "77");
        EXPECT_TRUE(WaitFor([&] { return client.loss.lost.load() == 1; }, 3000));
        client.receiver.Close();
    }
}

}  // namespace

namespace {

// "server_port=" names where the server receives, not where it sends from: a server that sends
// from another socket (or through a NAT that rewrites the port), a camera behind NAT that names
// its private address in "source=", and "0-0" all play, every picture FFmpeg's own decode of
// the camera's frame and the first within 2 s. Other ports of the server's address that send
// garbage or RTP of their own beside the stream get nothing in.
TEST(RtspUdp, EveryPictureShowsWhicheverPortOfTheServerSendsAndNoOtherPortGetsIn) {
    const CameraStream stream = MakeCameraStream();
    const auto& video = stream.video;
    ASSERT_EQ(stream.oracle.size(), video.packets.size());
    const std::vector<std::string>& expected = stream.pictures;
    // The RTP of another stream, which the other ports send.
    tarv::test::VideoSpec strangerSpec;
    strangerSpec.width = 176;
    strangerSpec.height = 144;
    strangerSpec.gop = 5;
    strangerSpec.frames = 30;
    const auto stranger = tarv::test::EncodeVideo(strangerSpec);
    enum class From { kServerPort, kAnotherPort };
    enum class Reply { kServerPort, kPrivateSource, kZeroPorts, kNoPorts };
    struct Row {
        const char* name;
        From from;
        Reply reply;
        bool others;  // other ports of the address send garbage and RTP of their own
    };
    const Row rows[] = {
        {"from server_port", From::kServerPort, Reply::kServerPort, false},
        {"from another port than server_port", From::kAnotherPort, Reply::kServerPort, false},
        {"a private source= announced", From::kServerPort, Reply::kPrivateSource, false},
        {"a private source=, from another port", From::kAnotherPort, Reply::kPrivateSource, false},
        {"server_port=0-0", From::kAnotherPort, Reply::kZeroPorts, false},
        {"no server_port", From::kAnotherPort, Reply::kNoPorts, false},
        {"from server_port, other ports beside it", From::kServerPort, Reply::kServerPort, true},
        {"from another port, other ports beside it", From::kAnotherPort, Reply::kServerPort, true},
        {"server_port=0-0, other ports beside it", From::kAnotherPort, Reply::kZeroPorts, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tarv::test::PictureRecorder recorder;
        LivePlayer player;
        CDecoderInterface renderer(&player);
        renderer.SetVideoDecoderFactory(recorder.Factory());
        UdpCamera camera;
        LoopbackUdpPeer anotherPort;
        LoopbackUdpPeer garbagePort;
        LoopbackUdpPeer strangerPort;
        switch (row.reply) {
            case Reply::kServerPort:
                break;
            case Reply::kPrivateSource:
                camera.replyTransport = ";source=10.1.2.3" + camera.ServerPorts();
                break;
            case Reply::kZeroPorts:
                camera.replyTransport = ";server_port=0-0";
                break;
            case Reply::kNoPorts:
                camera.replyTransport = "";
                break;
        }
        Client client;
        client.receiver.AddSink(&renderer);
        ASSERT_TRUE(client.Open(camera.peer, true));
        ASSERT_TRUE(camera.Describe(kSdpVideo));
        ASSERT_TRUE(camera.SetupAndPlay());
        const auto port = static_cast<uint16_t>(ClientPort(camera.setups.at(0)));
        LoopbackUdpPeer& sender = row.from == From::kServerPort ? camera.rtp : anotherPort;
        uint16_t sequence = 100;
        uint16_t strangerSequence = 100;
        const auto first = Clock::now();
        std::optional<double> firstAfter;  // seconds from the stream's first datagram
        const auto noteFirst = [&] {
            if (!firstAfter && !recorder.Pictures().empty()) {
                firstAfter = std::chrono::duration<double>(Clock::now() - first).count();
            }
            return firstAfter.has_value();
        };
        for (size_t i = 0; i < video.packets.size(); ++i) {
            for (const std::string& d :
                 Datagrams(&sequence, 9000u + 3600u * i, video.packets[i].data)) {
                sender.SendTo(port, d);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
                if (row.others) {
                    garbagePort.SendTo(port, std::string(200, static_cast<char>(i)));
                    garbagePort.SendTo(port, d.substr(0, 8));
                }
            }
            if (row.others) {
                for (const std::string& d :
                     Datagrams(&strangerSequence, 500u + 3600u * i, stranger.packets[i].data)) {
                    strangerPort.SendTo(port, d);
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                }
            }
            noteFirst();
        }
        WaitFor(noteFirst, 10000);
        WaitFor(
            [&] {
                const auto p = recorder.Pictures();
                return p.size() >= expected.size() && p.back() == expected.back();
            },
            10000);
        const auto shown = recorder.Pictures();
        const size_t damaged = Damaged(shown, expected);
        std::printf("[ %s ] %zu pictures shown, %zu damaged (of %zu); the first after %s\n",
                    row.name, shown.size(), damaged, expected.size(),
                    firstAfter ? (std::to_string(*firstAfter) + " s").c_str() : "none");
        EXPECT_TRUE(firstAfter && *firstAfter < 2.0) << "no picture within 2 s";
        EXPECT_EQ(damaged, 0u);
        EXPECT_EQ(shown, expected);
        client.receiver.Close();
    }
}

}  // namespace

namespace {

// The server keeps a session we gave up, and may send it to its client ports, until the
// session timeout it announced runs out: a pair given back rests that long and a margin (RTSP's
// default of 60 s at least) before it is offered again.
TEST(RtspUdp, APairGivenBackRestsForTheAnnouncedSessionTimeoutAndAMargin) {
    struct Row {
        const char* name;
        int announced;  // seconds; 0 for none
        uint64_t restMs;
    };
    const Row rows[] = {
        {"timeout=120", 120, 125000},
        {"timeout=60", 60, 65000},
        {"none announced", 0, 65000},
        {"timeout=10", 10, 65000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tarv::ManualClock clock;
        tarv::ScopedClock scoped(clock);
        PortPairAllocator& book = PortPairAllocator::Instance();
        UdpCamera camera;
        camera.sessionTimeout = row.announced;
        Client client(600000);
        ASSERT_TRUE(client.Open(camera.peer, true));
        ASSERT_TRUE(camera.Describe(kSdpBoth));
        ASSERT_TRUE(camera.SetupAndPlay());
        ASSERT_TRUE(WaitFor([&] { return client.receiver.State() == 8; }, 5000));
        const int video = ClientPort(camera.setups.at(0));
        const int audio = ClientPort(camera.setups.at(1));
        client.receiver.Close();
        for (const int port : {video, audio}) {
            EXPECT_TRUE(book.Resting(port)) << port;
        }
        clock.Advance(row.restMs - 1);
        for (const int port : {video, audio}) {
            EXPECT_TRUE(book.Resting(port)) << port;
        }
        clock.Advance(1);
        for (const int port : {video, audio}) {
            EXPECT_FALSE(book.Resting(port)) << port;
        }
    }
}

}  // namespace

namespace {

// A receiver whose receive thread is slow: it holds at the pass that gives a timed-out session
// up until the test lets it go on, and once that pass ended the thread, it is slow to end
// until a stop wakes it (a loaded machine that does not schedule it).
class SlowReceiveThread : public CRTPOverRTSPReceiver {
  public:
    static constexpr int kHoldMs = 600000;
    ~SlowReceiveThread() override {
        Release();
        Close();  // the thread ends before the members it waits on go
    }
    void Release() { release_.Set(); }

  protected:
    void OnIdle() override {
        if (GetStatus() == kReceiverTimedOut) {
            tarv::Clock().WaitMs(release_, kHoldMs);
        }
        CRTPOverRTSPReceiver::OnIdle();
        if (!IsRunning()) {
            WaitForWake(kHoldMs);
        }
    }

  private:
    tarv::Event release_{tarv::Event::Mode::Manual, false};
};

// A session given up on a UDP time-out sends its TEARDOWN, and a Close that raced the give-up
// ends on that TEARDOWN, not at the end of its wait for one. The wait is made two minutes long
// here, so a Close that sat it out would take them, where a sound one takes milliseconds.
TEST(RtspUdp, ACloseRacingAGiveUpOnAUdpTimeOutEndsOnItsTeardown) {
    struct LongWaits {
        LongWaits() {
            CRTPOverRTSPReceiver::SetTeardownWaitForTest(120000);
            // The receive thread wakes only when woken: the UDP track's thread finds the
            // time-out.
            CReceiver::SetSocketSliceForTest(60000);
        }
        ~LongWaits() {
            CRTPOverRTSPReceiver::SetTeardownWaitForTest(CRTPOverRTSPReceiver::kTeardownWaitMs);
            CReceiver::SetSocketSliceForTest(100);
        }
    } waits;
    UdpCamera camera;
    LossCounter loss;
    SlowReceiveThread receiver;
    receiver.SetCallback(&loss);
    receiver.SetTimeoutMs(600);
    ASSERT_TRUE(
        receiver.OpenStream(camera.peer.Host(), camera.peer.Port(), "live", "", "", true, 0));
    ASSERT_TRUE(camera.Describe(kSdpVideo));
    ASSERT_TRUE(camera.SetupAndPlay());
    // No datagram comes: the track's thread finds the time-out, reports the loss and hands the
    // give-up to the receive thread, which holds before it.
    ASSERT_TRUE(WaitFor([&] { return loss.lost.load() == 1; }, 10000));
    std::atomic<bool> closing{false};
    std::atomic<int64_t> tookMs{-1};
    std::thread closer([&] {
        closing.store(true);
        const auto start = Clock::now();
        receiver.Close();
        tookMs.store(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    });
    ASSERT_TRUE(WaitFor([&] { return closing.load(); }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the Close waits
    receiver.Release();
    EXPECT_EQ(ScriptedRtspPeer::Method(camera.peer.NextRequest(10000)), "TEARDOWN");
    closer.join();
    std::printf("the Close took %lld ms\n", static_cast<long long>(tookMs.load()));
    EXPECT_LT(tookMs.load(), 20000);
    receiver.ClearCallback();
}

}  // namespace
