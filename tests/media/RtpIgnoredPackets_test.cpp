// labels: udp
// Packets in a camera's video RTP stream that carry nothing for the picture: a header without
// payload, a payload of padding alone, another payload type, NAL unit types the payload
// formats leave reserved. The RTSP receiver passes over them on both transports: they end no
// picture, mark no loss and leave no gap in the sequence check, so every picture of the stream
// shows, each one FFmpeg's own decode of the camera's frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "media/CDecoderInterface.h"
#include "media/CRTPOverRTSPReceiver.h"
#include "media/ICameraControl.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/PictureRecorder.h"
#include "tests/support/RtspStreams.h"
#include "tests/support/ScriptedRtspPeer.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::LoopbackUdpPeer;
using tarv::test::ScriptedRtspPeer;
using tarv::test::WaitFor;

class LossCounter : public ICameraControl {
  public:
    void OnVideoLost() override { ++lost; }
    void OnAudioLost() override {}
    void OnTalkClosed() override {}
    std::atomic<int> lost{0};
};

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

// One RTP packet without the interleaved head: version 2, the padding bit when asked.
std::string RtpPacket(uint8_t payloadType, uint16_t sequence, uint32_t timestamp, bool marker,
                      const std::string& payload, bool padded = false) {
    std::string p = ScriptedRtspPeer::Rtp(0, payloadType, sequence, timestamp, marker, payload);
    p.erase(0, 4);
    if (padded) {
        p[0] = static_cast<char>(p[0] | 0x20);
    }
    return p;
}

// The payloads of one access unit: single NAL units up to `mtu` bytes, larger units in
// fragmentation units (FU-A for H.264, FU for H.265).
std::vector<std::string> Payloads(bool h265, const std::vector<uint8_t>& accessUnit, size_t mtu) {
    std::vector<std::string> out;
    for (const auto& unit : tarv::test::NalUnits(accessUnit)) {
        const size_t header = h265 ? 2 : 1;
        if (unit.size() <= mtu) {
            out.emplace_back(unit.begin(), unit.end());
            continue;
        }
        for (size_t at = header; at < unit.size(); at += mtu) {
            const size_t n = std::min(mtu, unit.size() - at);
            const uint8_t edges = static_cast<uint8_t>((at == header ? 0x80 : 0) |
                                                       (at + n == unit.size() ? 0x40 : 0));
            std::string fu;
            if (h265) {
                fu = {static_cast<char>((unit[0] & 0x81) | (49 << 1)), static_cast<char>(unit[1]),
                      static_cast<char>(edges | ((unit[0] >> 1) & 0x3F))};
            } else {
                fu = {static_cast<char>((unit[0] & 0xE0) | 28),
                      static_cast<char>(edges | (unit[0] & 0x1F))};
            }
            fu.append(reinterpret_cast<const char*>(unit.data() + at), n);
            out.push_back(fu);
        }
    }
    return out;
}

// What is put into the stream after every second packet.
enum class Kind { kNone, kHeaderOnly, kPaddingOnly, kOtherPayloadType, kNalType };

struct Row {
    const char* name;
    bool h265;
    Kind kind;
    int nalType;  // kNalType: the unit type of the inserted payload
};

// The inserted packet: it takes the next sequence number, and its timestamp is not the
// picture's; every second one carries the marker.
std::string Inserted(const Row& row, uint16_t sequence, bool marker) {
    constexpr uint32_t kForeignTime = 0x5A5A5A5A;
    const std::string filler = "\xAA\xBB\xCC\xDD";
    switch (row.kind) {
        case Kind::kHeaderOnly:
            return RtpPacket(96, sequence, kForeignTime, marker, "");
        case Kind::kPaddingOnly:
            return RtpPacket(96, sequence, kForeignTime, marker, std::string("\0\0\0\x04", 4),
                             true);
        case Kind::kOtherPayloadType:
            // Comfort noise, with bytes that would read as a slice (H.264) or a VPS (H.265).
            return RtpPacket(13, sequence, kForeignTime, marker, "\x41\x9A\x02\x01" + filler);
        case Kind::kNalType:
            if (row.h265) {
                return RtpPacket(96, sequence, kForeignTime, marker,
                                 std::string{static_cast<char>(row.nalType << 1), 1} + filler);
            }
            return RtpPacket(96, sequence, kForeignTime, marker,
                             std::string{static_cast<char>(0x60 | row.nalType)} + filler);
        case Kind::kNone:
            break;
    }
    return "";
}

// OPTIONS and DESCRIBE answered, then the SETUP answered with the camera's ports over UDP.
struct UdpCamera {
    ScriptedRtspPeer peer;
    LoopbackUdpPeer rtcp;
    LoopbackUdpPeer rtp;
    uint16_t clientPort = 0;
    bool Play(const std::string& sdp) {
        if (!peer.Accept()) {
            return false;
        }
        std::string r = peer.NextRequest();
        if (ScriptedRtspPeer::Method(r) != "OPTIONS" || !peer.Send(ScriptedRtspPeer::Reply(r))) {
            return false;
        }
        r = peer.NextRequest();
        if (ScriptedRtspPeer::Method(r) != "DESCRIBE" ||
            !peer.Send(
                ScriptedRtspPeer::Reply(r, "200 OK", "Content-Type: application/sdp\r\n", sdp))) {
            return false;
        }
        r = peer.NextRequest();
        if (ScriptedRtspPeer::Method(r) != "SETUP") {
            return false;
        }
        const std::string transport = ScriptedRtspPeer::Header(r, "Transport");
        int rtpPort = 0;
        int rtcpPort = 0;
        const size_t at = transport.find("client_port=");
        if (at == std::string::npos ||
            std::sscanf(transport.c_str() + at, "client_port=%d-%d", &rtpPort, &rtcpPort) != 2) {
            return false;
        }
        clientPort = static_cast<uint16_t>(rtpPort);
        const std::string ports =
            ";server_port=" + std::to_string(rtp.Port()) + "-" + std::to_string(rtcp.Port());
        if (!peer.Send(ScriptedRtspPeer::Reply(
                r, "200 OK",
                "Session: 31;timeout=60\r\nTransport: " + transport + ports + "\r\n"))) {
            return false;
        }
        r = peer.NextRequest();
        return ScriptedRtspPeer::Method(r) == "PLAY" &&
               peer.Send(ScriptedRtspPeer::Reply(r, "200 OK", "Session: 31\r\n"));
    }
};

struct Figures {
    size_t shown = 0;
    size_t damaged = 0;
    uint64_t dropped = 0;
};

// Plays the stream through the receiver, with the row's packet after every second packet, and
// answers what the player showed.
Figures Play(const Row& row, bool udp, const tarv::test::EncodedVideo& video,
             const std::vector<tarv::test::DecodedPicture>& oracle) {
    const std::string sdp =
        std::string("v=0\r\ns=Scripted\r\nm=video 0 RTP/AVP 96\r\n") +
        (row.h265 ? "a=rtpmap:96 H265/90000\r\n" : "a=rtpmap:96 H264/90000\r\n") +
        "a=control:trackID=1\r\n";
    tarv::test::PictureRecorder recorder;
    LivePlayer player;
    CDecoderInterface renderer(&player);
    renderer.SetVideoDecoderFactory(recorder.Factory());
    LossCounter loss;
    UdpCamera camera;
    CRTPOverRTSPReceiver receiver;
    receiver.SetCallback(&loss);
    receiver.AddSink(&renderer);
    EXPECT_TRUE(
        receiver.OpenStream(camera.peer.Host(), camera.peer.Port(), "live", "", "", udp, 0));
    const bool playing =
        udp ? camera.Play(sdp) : camera.peer.Accept() && camera.peer.Handshake(sdp);
    EXPECT_TRUE(playing);
    Figures figures;
    if (playing) {
        uint16_t sequence = 500;
        size_t packets = 0;
        size_t insertions = 0;
        for (size_t i = 0; i < video.packets.size(); ++i) {
            const uint32_t time = 9000u + 3600u * static_cast<uint32_t>(i);
            const auto payloads = Payloads(row.h265, video.packets[i].data, 100);
            std::string burst;
            for (size_t p = 0; p < payloads.size(); ++p) {
                std::vector<std::string> out = {
                    RtpPacket(96, sequence++, time, p + 1 == payloads.size(), payloads[p])};
                if (row.kind != Kind::kNone && ++packets % 2 == 0) {
                    out.push_back(Inserted(row, sequence++, ++insertions % 2 == 0));
                }
                for (const std::string& packet : out) {
                    if (udp) {
                        camera.rtp.SendTo(camera.clientPort, packet);
                        // Paced, so that the socket's buffer never drops one of its own.
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    } else {
                        burst += std::string{'$', 0, static_cast<char>(packet.size() >> 8),
                                             static_cast<char>(packet.size())} +
                                 packet;
                    }
                }
            }
            if (!udp) {
                camera.peer.Send(burst);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        WaitFor(
            [&] {
                const auto pictures = recorder.Pictures();
                return !pictures.empty() && pictures.back() == oracle.back().md5;
            },
            8000);
    }
    for (const std::string& md5 : recorder.Pictures()) {
        const bool known =
            std::any_of(oracle.begin(), oracle.end(), [&](const auto& d) { return d.md5 == md5; });
        (known ? figures.shown : figures.damaged)++;
    }
    figures.dropped = renderer.VideoFramesDropped();
    receiver.Close();
    receiver.ClearCallback();
    EXPECT_EQ(loss.lost.load(), 0);
    return figures;
}

TEST(RtpIgnoredPackets, EveryPictureShowsWhateverIsPutBetweenThePackets) {
    std::vector<Row> rows;
    for (const bool h265 : {false, true}) {
        rows.push_back({"nothing put in", h265, Kind::kNone, 0});
        rows.push_back({"a header without payload", h265, Kind::kHeaderOnly, 0});
        rows.push_back({"a payload of padding only", h265, Kind::kPaddingOnly, 0});
        rows.push_back({"another payload type", h265, Kind::kOtherPayloadType, 0});
    }
    for (const int type : {0, 30, 31}) {
        rows.push_back({"a reserved NAL unit type", false, Kind::kNalType, type});
    }
    for (const int type : {41, 44, 47, 51, 56, 63}) {
        rows.push_back({"a reserved NAL unit type", true, Kind::kNalType, type});
    }
    tarv::test::EncodedVideo videos[2];
    std::vector<tarv::test::DecodedPicture> oracles[2];
    for (const bool h265 : {false, true}) {
        tarv::test::VideoSpec spec;
        spec.codec = h265 ? tarv::test::TestVideoCodec::H265 : tarv::test::TestVideoCodec::H264;
        spec.width = 320;
        spec.height = 240;
        spec.gop = 10;
        spec.frames = 30;
        videos[h265] = tarv::test::EncodeVideo(spec);
        oracles[h265] = tarv::test::OracleDecode(videos[h265]);
        ASSERT_EQ(oracles[h265].size(), videos[h265].packets.size());
    }
    for (const Row& row : rows) {
        for (const bool udp : {false, true}) {
            const std::string name =
                std::string(row.h265 ? "H.265, " : "H.264, ") + row.name +
                (row.kind == Kind::kNalType ? " " + std::to_string(row.nalType) : std::string()) +
                (udp ? ", UDP" : ", interleaved");
            SCOPED_TRACE(name);
            const auto& oracle = oracles[row.h265];
            const Figures f = Play(row, udp, videos[row.h265], oracle);
            std::printf("%-52s shown %2zu of %zu, damaged %zu, dropped %llu\n", name.c_str(),
                        f.shown, oracle.size(), f.damaged,
                        static_cast<unsigned long long>(f.dropped));
            EXPECT_EQ(f.shown, oracle.size());
            EXPECT_EQ(f.damaged, 0u);
            EXPECT_EQ(f.dropped, 0u);
        }
    }
}

}  // namespace
