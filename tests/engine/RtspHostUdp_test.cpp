// labels: slow udp
// Live cameras registered for "RTSP_UDP", through the shared library against GStreamer's RTSP
// server and scripted peers: SETUPs that name client ports, pictures of every codec equal to
// FFmpeg's decode, the stream's bytes, the 461 switch both ways, receiver reports from the
// client's RTCP port, a stall as one loss and one new connection, and sixteen players on
// distinct pairs that are handed out lowest first again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackPeer.h"
#include "tests/support/ProcessSockets.h"
#include "tests/support/RtspHost.h"
#include "tests/support/ScriptedRtspPeer.h"

namespace {

using tarv::test::LiveApi;
using tarv::test::LivePlayer;
using tarv::test::LoopbackUdpPeer;
using tarv::test::RtspServerOptions;
using tarv::test::RtspStream;
using tarv::test::RtspTestServer;
using tarv::test::ScriptedRtspPeer;
using tarv::test::TestVideoCodec;
using tarv::test::WaitFor;
using Clock = std::chrono::steady_clock;

class RtspUdpHost : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(LiveApi().error.empty()) << LiveApi().error; }
};

tarv::test::LiveRegistration UdpRegistration(uint16_t port, const std::string& protocol) {
    auto r = tarv::test::RtspRegistration(port);
    r.protocol = protocol;
    return r;
}

// The Transport headers of the SETUPs the server saw, in order.
std::vector<std::string> Transports(RtspTestServer& server) {
    std::vector<std::string> out;
    for (const auto& line : server.Log()) {
        if (line.rfind("TRANSPORT ", 0) == 0) {
            out.push_back(line.substr(10));
        }
    }
    return out;
}

// The RTP port of "client_port=p-q"; 0 when the text names none.
int ClientPort(const std::string& transport) {
    const size_t at = transport.find("client_port=");
    int p = 0;
    int q = 0;
    if (at == std::string::npos ||
        std::sscanf(transport.c_str() + at, "client_port=%d-%d", &p, &q) != 2 || q != p + 1) {
        return 0;
    }
    return p;
}

// Served pictures that change, each FFmpeg's decode of its frame; false for one that is not.
// Watches for `ms`, and on until the picture changed `want` times: a stream that stopped moving
// sits out the two-minute limit, where a sound one, however slow the build, passes `want` in
// seconds.
constexpr int kMoveLimitMs = 120000;
bool MovingExactPictures(const LivePlayer& player, const RtspStream& stream, int ms, int want,
                         int* changes, int* damaged = nullptr) {
    int last = -1;
    *changes = 0;
    if (damaged != nullptr) {
        *damaged = 0;
    }
    bool exact = true;
    const auto start = Clock::now();
    const auto until = start + std::chrono::milliseconds(ms);
    const auto limit = start + std::chrono::milliseconds(kMoveLimitMs);
    while ((Clock::now() < until || *changes < want) && Clock::now() < limit) {
        int marker = -1;
        if (!tarv::test::ShowsServedPicture(player, stream, &marker) && marker >= 0 &&
            marker != last) {
            // The picture may have been replaced between its marker and its planes.
            int again = -1;
            if (!tarv::test::ShowsServedPicture(player, stream, &again) && again == marker) {
                exact = false;
                if (damaged != nullptr) {
                    ++*damaged;
                }
            }
        }
        if (marker >= 0 && marker != last) {
            ++*changes;
            last = marker;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return exact;
}

TEST_F(RtspUdpHost, EveryCodecOverUdpShowsTheServedPictures) {
    struct Row {
        const char* name;
        TestVideoCodec codec;
        const char* payloader;
    };
    const Row rows[] = {
        {"H.264", TestVideoCodec::H264, "h264"},
        {"H.265", TestVideoCodec::H265, "h265"},
        {"RTP/JPEG", TestVideoCodec::Mjpeg420, "jpeg"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const RtspStream stream = tarv::test::MakeRtspStream(row.codec, 320, 240);
        RtspServerOptions options;
        options.mounts = {tarv::test::VideoMount(stream.video, row.payloader)};
        RtspTestServer server(options);
        ASSERT_NE(server.Port(), 0);
        LivePlayer player;
        ASSERT_EQ(player.Register(UdpRegistration(server.Port(), "RTSP_UDP")), 0);
        ASSERT_TRUE(player.WaitStatus(5, 2000));
        ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
        ASSERT_TRUE(player.WaitStatus(1, 10000)) << player.Status();
        ASSERT_TRUE(WaitFor([&] { return tarv::test::ShowsServedPicture(player, stream); }, 15000))
            << "marker " << player.Marker();
        int changes = 0;
        EXPECT_TRUE(MovingExactPictures(player, stream, 2000, 20, &changes));
        EXPECT_GE(changes, 20);
        const auto transports = Transports(server);
        ASSERT_EQ(transports.size(), 1u) << tarv::test::Joined(server.Log());
        EXPECT_EQ(transports[0].rfind("RTP/AVP;unicast;client_port=", 0), 0u) << transports[0];
        EXPECT_EQ(transports[0].find("interleaved"), std::string::npos);
        const int port = ClientPort(transports[0]);
        EXPECT_GE(port, 2048);
        EXPECT_LE(port + 1, 65534);
        // The stream's bytes come in datagrams, and are counted all the same.
        unsigned long bytes = 0;
        EXPECT_EQ(LiveApi().StreamByte(player.handle(), &bytes), 0);
        EXPECT_GE(static_cast<double>(bytes), 0.5 * static_cast<double>(stream.bytesPerSecond));
        EXPECT_LE(static_cast<double>(bytes), 2.5 * static_cast<double>(stream.bytesPerSecond));
        EXPECT_EQ(player.Status(), 1);
        ASSERT_EQ(player.Command(TarvPlayerCmdStop), 0);
        EXPECT_TRUE(WaitFor([&] { return server.Count("REQ TEARDOWN") == 1; }, 2000));
        // Stopped: this process holds the client ports no more.
        EXPECT_TRUE(WaitFor(
            [&] {
                const auto held = tarv::test::ProcessUdpPorts();
                return held.count(static_cast<uint16_t>(port)) +
                           held.count(static_cast<uint16_t>(port + 1)) ==
                       0;
            },
            2000));
        EXPECT_EQ(server.Count("CLIENT"), 1);
    }
}

TEST_F(RtspUdpHost, A461SwitchesTheTransportEitherWayAndPlays) {
    struct Row {
        const char* name;
        const char* serverOnly;
        const char* protocol;
        bool endsOnUdp;
    };
    const Row rows[] = {
        {"interleaved refused: UDP", "udp", "RTSP", true},
        {"UDP refused: interleaved", "tcp", "RTSP_UDP", false},
    };
    const RtspStream stream = tarv::test::MakeRtspStream(TestVideoCodec::H264, 320, 240);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RtspServerOptions options;
        options.mounts = {tarv::test::VideoMount(stream.video, "h264")};
        options.protocols = row.serverOnly;
        RtspTestServer server(options);
        ASSERT_NE(server.Port(), 0);
        LivePlayer player;
        ASSERT_EQ(player.Register(UdpRegistration(server.Port(), row.protocol)), 0);
        ASSERT_TRUE(player.WaitStatus(5, 2000));
        ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
        ASSERT_TRUE(player.WaitStatus(1, 10000)) << player.Status();
        ASSERT_TRUE(WaitFor([&] { return tarv::test::ShowsServedPicture(player, stream); }, 15000));
        EXPECT_TRUE(player.PicturesMove());
        EXPECT_EQ(server.Count("RESP 461"), 1) << tarv::test::Joined(server.Log());
        const auto transports = Transports(server);
        ASSERT_EQ(transports.size(), 2u);
        EXPECT_EQ(ClientPort(transports[0]) != 0, !row.endsOnUdp) << transports[0];
        EXPECT_EQ(ClientPort(transports[1]) != 0, row.endsOnUdp) << transports[1];
        EXPECT_EQ(server.Count("CLIENT"), 1);
    }
}

TEST_F(RtspUdpHost, ReceiverReportsGoFromTheClientsRtcpPortEveryFiveSeconds) {
    ScriptedRtspPeer camera;
    LoopbackUdpPeer cameraRtp;
    LoopbackUdpPeer cameraRtcp;
    LivePlayer player;
    ASSERT_EQ(player.Register(UdpRegistration(camera.Port(), "RTSP_UDP")), 0);
    ASSERT_TRUE(player.WaitStatus(5, 2000));
    ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
    ASSERT_TRUE(camera.Accept());
    std::string r = camera.NextRequest();
    ASSERT_EQ(ScriptedRtspPeer::Method(r), "OPTIONS");
    camera.Send(ScriptedRtspPeer::Reply(r));
    r = camera.NextRequest();
    ASSERT_EQ(ScriptedRtspPeer::Method(r), "DESCRIBE");
    camera.Send(
        ScriptedRtspPeer::Reply(r, "200 OK", "Content-Type: application/sdp\r\n",
                                "v=0\r\ns=Cam\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                                "a=control:trackID=1\r\n"));
    r = camera.NextRequest();
    ASSERT_EQ(ScriptedRtspPeer::Method(r), "SETUP");
    const std::string transport = ScriptedRtspPeer::Header(r, "Transport");
    const int port = ClientPort(transport);
    ASSERT_NE(port, 0) << transport;
    camera.Send(ScriptedRtspPeer::Reply(r, "200 OK",
                                        "Session: 8;timeout=60\r\nTransport: " + transport +
                                            ";server_port=" + std::to_string(cameraRtp.Port()) +
                                            "-" + std::to_string(cameraRtcp.Port()) + "\r\n"));
    const auto setup = Clock::now();
    r = camera.NextRequest();
    ASSERT_EQ(ScriptedRtspPeer::Method(r), "PLAY");
    camera.Send(ScriptedRtspPeer::Reply(r, "200 OK", "Session: 8\r\n"));
    // Reports while the stream flows (a datagram every 100 ms keeps it alive).
    const std::string report("\x80\xC9\x00\x01\x00\x00\x00\x00", 8);
    std::vector<double> at;
    uint16_t sequence = 0;
    while (Clock::now() < setup + std::chrono::milliseconds(11500)) {
        cameraRtp.SendTo(static_cast<uint16_t>(port),
                         ScriptedRtspPeer::Rtp(0, 96, sequence++, 0, true, "\x65\x88").substr(4));
        const std::string got = cameraRtcp.Receive(100);
        if (!got.empty()) {
            EXPECT_EQ(got, report);
            EXPECT_EQ(cameraRtcp.LastSenderPort(), port + 1);
            at.push_back(std::chrono::duration<double>(Clock::now() - setup).count());
        }
    }
    ASSERT_GE(at.size(), 3u);
    EXPECT_LE(at.size(), 3u);
    EXPECT_LT(at[0], 1.0);
    for (size_t i = 1; i < at.size(); ++i) {
        EXPECT_NEAR(at[i] - at[i - 1], 5.0, 1.0);
    }
    EXPECT_EQ(player.Status(), 1);
}

TEST_F(RtspUdpHost, AStallIsOneLossAndOneNewConnectionThenPicturesMoveAgain) {
    const RtspStream stream = tarv::test::MakeRtspStream(TestVideoCodec::H264, 320, 240);
    RtspServerOptions options;
    options.mounts = {tarv::test::VideoMount(stream.video, "h264")};
    RtspTestServer server(options);
    ASSERT_NE(server.Port(), 0);
    LivePlayer player;
    ASSERT_EQ(player.Register(UdpRegistration(server.Port(), "RTSP_UDP")), 0);
    ASSERT_TRUE(player.WaitStatus(5, 2000));
    ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
    ASSERT_TRUE(player.WaitStatus(1, 10000)) << player.Status();
    ASSERT_TRUE(WaitFor([&] { return tarv::test::ShowsServedPicture(player, stream); }, 15000));
    const auto stall = Clock::now();
    server.Stall(11);
    ASSERT_TRUE(player.WaitStatus(4, 15000));
    const double lostAfter = std::chrono::duration<double>(Clock::now() - stall).count();
    EXPECT_GE(lostAfter, 9.5);
    EXPECT_LE(lostAfter, 14.0);
    ASSERT_TRUE(player.WaitStatus(1, 15000)) << player.Status();
    EXPECT_TRUE(player.PicturesMove());
    EXPECT_TRUE(WaitFor([&] { return tarv::test::ShowsServedPicture(player, stream); }, 5000));
    // The server still holds the session given up and sends it again once it resumes: the new
    // session's pictures stay exact all the same.
    int changes = 0;
    int damaged = 0;
    const auto watch = Clock::now();
    EXPECT_TRUE(MovingExactPictures(player, stream, 4000, 20, &changes, &damaged));
    std::printf("after the reconnect: %d pictures shown in %.1f s, %d damaged\n", changes,
                std::chrono::duration<double>(Clock::now() - watch).count(), damaged);
    EXPECT_GE(changes, 20);
    // The session given up was torn down: the server read the TEARDOWN when it resumed.
    EXPECT_EQ(server.Count("REQ TEARDOWN"), 1) << tarv::test::Joined(server.Log());
    EXPECT_EQ(server.Count("CLIENT"), 2) << tarv::test::Joined(server.Log());
    EXPECT_EQ(player.Status(), 1);
}

TEST_F(RtspUdpHost, SixteenPlayersGetDistinctPairsAndPairsGivenBackRestBeforeTheyComeBack) {
    const RtspStream stream = tarv::test::MakeRtspStream(TestVideoCodec::H264, 160, 96);
    RtspServerOptions options;
    options.mounts = {tarv::test::VideoMount(stream.video, "h264")};
    RtspTestServer server(options);
    ASSERT_NE(server.Port(), 0);
    constexpr int kPlayers = 16;
    std::vector<std::unique_ptr<LivePlayer>> players;
    for (int i = 0; i < kPlayers; ++i) {
        players.push_back(std::make_unique<LivePlayer>());
        ASSERT_EQ(players.back()->Register(UdpRegistration(server.Port(), "RTSP_UDP")), 0);
        ASSERT_TRUE(players.back()->WaitStatus(5, 5000));
        ASSERT_EQ(players.back()->Command(TarvPlayerCmdStart), 0);
    }
    for (int i = 0; i < kPlayers; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(players[i]->WaitStatus(1, 30000)) << players[i]->Status();
        EXPECT_TRUE(WaitFor([&] { return players[i]->Marker() >= 0; }, 30000));
    }
    std::set<int> ports;
    for (const auto& t : Transports(server)) {
        const int p = ClientPort(t);
        ASSERT_NE(p, 0) << t;
        EXPECT_GE(p, 2048);
        EXPECT_LE(p + 1, 65534);
        EXPECT_TRUE(ports.insert(p).second) << "pair " << p << " handed out twice";
    }
    ASSERT_EQ(ports.size(), static_cast<size_t>(kPlayers));
    // This process's sockets hold the pairs while the players play, and none once they are gone
    // (what other programs hold does not matter).
    std::set<uint16_t> held = tarv::test::ProcessUdpPorts();
    for (const int p : ports) {
        EXPECT_EQ(held.count(static_cast<uint16_t>(p)) + held.count(static_cast<uint16_t>(p + 1)),
                  2u)
            << p;
    }
    for (auto& p : players) {
        p->Destroy();
    }
    held = tarv::test::ProcessUdpPorts();
    for (const int p : ports) {
        EXPECT_EQ(held.count(static_cast<uint16_t>(p)) + held.count(static_cast<uint16_t>(p + 1)),
                  0u)
            << p;
    }
    // The pairs just given back rest (the server may still send sessions it holds there): the
    // next player gets another one, and its sockets hold it.
    LivePlayer next;
    ASSERT_EQ(next.Register(UdpRegistration(server.Port(), "RTSP_UDP")), 0);
    ASSERT_TRUE(next.WaitStatus(5, 5000));
    ASSERT_EQ(next.Command(TarvPlayerCmdStart), 0);
    ASSERT_TRUE(next.WaitStatus(1, 20000));
    const auto transports = Transports(server);
    ASSERT_EQ(transports.size(), static_cast<size_t>(kPlayers + 1));
    const int got = ClientPort(transports.back());
    EXPECT_EQ(ports.count(got), 0u) << got;
    held = tarv::test::ProcessUdpPorts();
    EXPECT_EQ(held.count(static_cast<uint16_t>(got)) + held.count(static_cast<uint16_t>(got + 1)),
              2u)
        << got;
}

TEST_F(RtspUdpHost, PlayersWithSoundReconnectAndGoWhileDatagramsFlow) {
    // Video and sound arrive on threads of their own while the owner reopens and destroys
    // (run under ThreadSanitizer by ./test.sh tsan).
    const RtspStream stream = tarv::test::MakeRtspStream(TestVideoCodec::H264, 160, 96);
    tarv::test::AudioSpec spec;
    spec.codec = tarv::test::TestAudioCodec::Aac;
    spec.sample_rate = 16000;
    spec.duration_ms = 2000;
    spec.packet_ms = 64;
    const auto audio = tarv::test::EncodeAudio(spec);
    auto mount = tarv::test::VideoMount(stream.video, "h264");
    mount.audioCodec = "aac";
    mount.audio = tarv::test::PacketsOf(audio);
    mount.audioPacketUs = 64000;
    RtspServerOptions options;
    options.mounts = {mount};
    RtspTestServer server(options);
    ASSERT_NE(server.Port(), 0);
    constexpr int kPlayers = 4;
    std::vector<std::unique_ptr<LivePlayer>> players(kPlayers);
    std::vector<int> moved(kPlayers, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kPlayers; ++i) {
        players[i] = std::make_unique<LivePlayer>();
        threads.emplace_back([&, i] {
            LivePlayer& p = *players[i];
            if (p.Register(UdpRegistration(server.Port(), "RTSP_UDP")) != 0 ||
                !p.WaitStatus(5, 5000)) {
                return;
            }
            uint8_t on = 1;
            p.Command(TarvPlayerCmdAudio, &on);
            p.Command(TarvPlayerCmdStart);
            for (int round = 0; round < 3; ++round) {
                if (!WaitFor([&] { return p.Marker() >= 0; }, 30000)) {
                    return;
                }
                moved[i] += p.PicturesMove(10000) ? 1 : 0;
                // A resume while playing forces a reconnect; the new conversation starts
                // after the reopen's 3-s wait (pictures still decoding from the old one may
                // move meanwhile). The last one is cut short by the destroy.
                p.Command(TarvPlayerCmdResume);
                if (round < 2) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
                }
            }
            p.Destroy();
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (int i = 0; i < kPlayers; ++i) {
        EXPECT_EQ(moved[i], 3) << "player " << i;
    }
    // Every conversation set up both tracks over UDP.
    const auto transports = Transports(server);
    EXPECT_GE(transports.size(), static_cast<size_t>(2 * kPlayers * 3))
        << tarv::test::Joined(server.Log());
    for (const auto& t : transports) {
        EXPECT_NE(ClientPort(t), 0) << t;
    }
}

}  // namespace
