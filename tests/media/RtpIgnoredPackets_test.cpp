// labels: udp
// Packets in a camera's video RTP stream that carry nothing for the picture: a header without
// payload, a payload of padding alone, another payload type (also a second dynamic one, once
// the stream carried the type its description lists), NAL unit types the codec reserves or
// leaves unspecified, alone, aggregated or fragmented; H.264 payloads that hold no unit (a
// STAP-A of zero-length units, an FU-A without fragment data) and those the assembler does not
// take (STAP-B, MTAP16, MTAP24, FU-B). The RTSP receiver passes over them on both transports:
// they end no picture, mark no loss and leave no gap in the sequence check, so every picture
// of the stream shows, each one FFmpeg's own decode of the camera's frame. Video on a type
// outside the usual ones shows when the description lists it. A malformed packet (an
// aggregation packet that overruns, a fragment without its start) is a loss: the picture it
// falls into is not shown, nor those after it up to the next key frame, and no damaged picture
// is. So is a key frame whose end fragment a sender never sent (its sequence numbers go on
// without a gap): the next picture closes it while its fragmented unit is open. A last
// fragment that carries the marker without its end bit ends its picture whole; a marker on a
// middle fragment ends nothing, the unit goes on and its picture is whole. An H.265 key picture
// aggregated with its parameter sets ends at its marker, without the next picture. A delimiter or
// an SPS in fragments between the pictures is no key frame: after a lost packet no picture
// shows up to the next key frame. A camera at its own pace that leaves the end bit off, with
// pictures of one packet among fragmented ones, has each picture handed on with its last
// packet, before the next picture is sent: none waits for the next one, so none is replaced
// before it shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/CDecoderInterface.h"
#include "media/CRTPOverRTSPReceiver.h"
#include "media/ICameraControl.h"
#include "media/IReceiveFrame.h"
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

// H.265: the NAL units of an access unit in one aggregation packet.
std::string Aggregated(const std::vector<uint8_t>& accessUnit) {
    std::string ap = {static_cast<char>(48 << 1), 1};
    for (const auto& unit : tarv::test::NalUnits(accessUnit)) {
        ap += static_cast<char>(unit.size() >> 8);
        ap += static_cast<char>(unit.size() & 0xFF);
        ap.append(unit.begin(), unit.end());
    }
    return ap;
}

// What is put into the stream: after every second packet, or once (the malformed kinds).
enum class Kind {
    kNone,
    kHeaderOnly,
    kPaddingOnly,
    kOtherPayloadType,
    kSecondDynamicType,
    kNalType,
    kOverrunningAggregation,
    kFragmentWithoutStart,
    kGiven,  // the row's payload
    kEndFragmentWithheld,
    // The last fragment of every fragmented picture carries the marker but not its end bit.
    kMarkerWithoutEndBit,
    // After every picture a unit that is no slice (the row's nalType) in two fragments without
    // the marker, with the next picture's timestamp; the first packet of one picture is lost.
    kUnitInTwoFragmentsAndALoss,
    // The first middle fragment of every unit sent in three or more fragments carries the
    // marker too (its end bit stays clear); the last fragment keeps its end bit and marker.
    kMarkerOnMiddleFragment,
    // H.265: every key picture goes in one aggregation packet with its parameter sets, with the
    // marker; the next picture is sent only once it showed (or after a while).
    kKeyPictureAggregated,
};

// How a kNalType unit is carried.
enum class Form { kSingle, kAggregated, kFragment };

struct Row {
    const char* name;
    bool h265;
    Kind kind;
    int nalType = 0;  // kNalType: the unit type of the inserted payload
    Form form = Form::kSingle;
    int videoType = 96;  // the payload type the description lists and the video comes in
    int32_t make = 0;    // the camera's CameraMakeCode
    int sdpType = -1;    // when not -1: the description lists this type instead
    // kGiven: the inserted payload; kUnitInTwoFragmentsAndALoss: the unit (none: the stream's
    // own SPS).
    std::string payload = {};
};

// A malformed packet goes once into this picture, behind its first packet: the pictures from
// it up to the next key frame are lost.
constexpr size_t kDamagedPicture = 5;
constexpr int kGop = 10;
// kEndFragmentWithheld: this key frame loses its end fragment.
constexpr size_t kCutPicture = 10;

bool InsertedOnce(Kind kind) {
    return kind == Kind::kOverrunningAggregation || kind == Kind::kFragmentWithoutStart;
}

// Kinds that put a packet in after every second packet.
bool InsertedEverySecond(Kind kind) {
    return kind != Kind::kNone && !InsertedOnce(kind) && kind != Kind::kEndFragmentWithheld &&
           kind != Kind::kMarkerWithoutEndBit && kind != Kind::kUnitInTwoFragmentsAndALoss &&
           kind != Kind::kMarkerOnMiddleFragment && kind != Kind::kKeyPictureAggregated;
}

// The picture a row damages, or -1.
int DamagedPicture(Kind kind) {
    if (InsertedOnce(kind) || kind == Kind::kUnitInTwoFragmentsAndALoss) {
        return static_cast<int>(kDamagedPicture);
    }
    return kind == Kind::kEndFragmentWithheld ? static_cast<int>(kCutPicture) : -1;
}

// A NAL unit header of `type` for the codec.
std::string UnitHeader(bool h265, int type) {
    if (h265) {
        return std::string{static_cast<char>(type << 1), 1};
    }
    return std::string{static_cast<char>(0x60 | type)};
}

// The inserted packet: it takes the next sequence number, and its timestamp is not the
// picture's; every second one carries the marker.
std::string Inserted(const Row& row, uint16_t sequence, bool marker) {
    constexpr uint32_t kForeignTime = 0x5A5A5A5A;
    const std::string filler = "\xAA\xBB\xCC\xDD";
    const int video = row.videoType;
    switch (row.kind) {
        case Kind::kHeaderOnly:
            return RtpPacket(video, sequence, kForeignTime, marker, "");
        case Kind::kPaddingOnly:
            return RtpPacket(video, sequence, kForeignTime, marker, std::string("\0\0\0\x04", 4),
                             true);
        case Kind::kOtherPayloadType:
            // Comfort noise, with bytes that would read as a slice (H.264) or a VPS (H.265).
            return RtpPacket(13, sequence, kForeignTime, marker, "\x41\x9A\x02\x01" + filler);
        case Kind::kSecondDynamicType:
            // Forward error correction on a dynamic type of its own, with the same bytes.
            return RtpPacket(127, sequence, kForeignTime, marker, "\x41\x9A\x02\x01" + filler);
        case Kind::kNalType: {
            const std::string unit = UnitHeader(row.h265, row.nalType) + filler;
            std::string payload = unit;
            if (row.form == Form::kAggregated) {
                // STAP-A or AP holding the unit twice.
                const std::string size = {0, static_cast<char>(unit.size())};
                payload = (row.h265 ? UnitHeader(true, 48) : std::string{0x78}) + size + unit +
                          size + unit;
            } else if (row.form == Form::kFragment) {
                // The first fragment of the unit (FU-A or FU).
                payload = row.h265 ? UnitHeader(true, 49) + static_cast<char>(0x80 | row.nalType)
                                   : std::string{0x7C, static_cast<char>(0x80 | row.nalType)};
                payload += filler;
            }
            return RtpPacket(video, sequence, kForeignTime, marker, payload);
        }
        case Kind::kOverrunningAggregation:
            // A STAP-A or AP whose first unit claims more bytes than follow.
            return RtpPacket(video, sequence, kForeignTime, false,
                             (row.h265 ? UnitHeader(true, 48) : std::string{0x78}) + "\x00\x40" +
                                 UnitHeader(row.h265, 1) + filler);
        case Kind::kFragmentWithoutStart:
            // A middle fragment of a slice (FU-A or FU) whose first fragment never came.
            return RtpPacket(
                video, sequence, kForeignTime, false,
                (row.h265 ? UnitHeader(true, 49) + '\x01' : std::string{0x7C, 0x01}) + filler);
        case Kind::kGiven:
            return RtpPacket(video, sequence, kForeignTime, marker, row.payload);
        case Kind::kNone:
        case Kind::kEndFragmentWithheld:
        case Kind::kMarkerWithoutEndBit:
        case Kind::kUnitInTwoFragmentsAndALoss:
        case Kind::kMarkerOnMiddleFragment:
        case Kind::kKeyPictureAggregated:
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
    bool insertedMidPicture = false;   // a malformed packet went in behind a packet of its picture
    bool withheldEndFragment = false;  // kEndFragmentWithheld: an end fragment was left out
    size_t endBitsCleared = 0;         // kMarkerWithoutEndBit: last fragments sent without it
    size_t middleMarkers = 0;          // kMarkerOnMiddleFragment: middle fragments marked
    size_t keyPictures = 0;            // kKeyPictureAggregated: key pictures aggregated
    size_t keyShownAlone = 0;          // and those shown before the next picture was sent
    bool lostFirstPacket = false;      // kUnitInTwoFragmentsAndALoss: a first packet was lost
    // Packets put in after every second one: behind a picture's last packet, or inside it.
    size_t insertedBetween = 0;
    size_t insertedWithin = 0;
    int64_t firstPictureMs = -1;  // from the first packet sent to the first picture shown
};

// The unit of a kUnitInTwoFragmentsAndALoss row in its two fragments (FU-A or FU).
std::vector<std::string> UnitInTwoFragments(const Row& row, const tarv::test::EncodedVideo& video) {
    std::vector<uint8_t> unit(row.payload.begin(), row.payload.end());
    if (unit.empty()) {
        for (const auto& u : tarv::test::NalUnits(video.packets.front().data)) {
            const int type = row.h265 ? (u[0] >> 1) & 0x3F : u[0] & 0x1F;
            if (type == row.nalType) {
                unit.assign(u.begin(), u.end());
            }
        }
    }
    const size_t header = row.h265 ? 2 : 1;
    EXPECT_GE(unit.size(), header + 2);
    std::vector<uint8_t> annexB = {0, 0, 0, 1};
    annexB.insert(annexB.end(), unit.begin(), unit.end());
    const auto fragments = Payloads(row.h265, annexB, (unit.size() - header + 1) / 2);
    EXPECT_EQ(fragments.size(), 2u);
    return fragments;
}

// Plays the stream through the receiver, with the row's packet after every second packet, and
// answers what the player showed.
Figures Play(const Row& row, bool udp, const tarv::test::EncodedVideo& video,
             const std::vector<tarv::test::DecodedPicture>& oracle) {
    const std::string listed = std::to_string(row.sdpType != -1 ? row.sdpType : row.videoType);
    const std::string sdp =
        "v=0\r\ns=Scripted\r\nm=video 0 RTP/AVP " + listed + "\r\na=rtpmap:" + listed +
        (row.h265 ? " H265/90000\r\n" : " H264/90000\r\n") + "a=control:trackID=1\r\n";
    tarv::test::PictureRecorder recorder;
    LivePlayer player;
    CDecoderInterface renderer(&player);
    renderer.SetVideoDecoderFactory(recorder.Factory());
    LossCounter loss;
    Figures figures;
    UdpCamera camera;
    CRTPOverRTSPReceiver receiver;
    receiver.SetCameraMake(row.make);
    receiver.SetCallback(&loss);
    receiver.AddSink(&renderer);
    EXPECT_TRUE(
        receiver.OpenStream(camera.peer.Host(), camera.peer.Port(), "live", "", "", udp, 0));
    const bool playing =
        udp ? camera.Play(sdp) : camera.peer.Accept() && camera.peer.Handshake(sdp);
    EXPECT_TRUE(playing);
    // Watches for the first picture while the stream is sent.
    const auto sent = std::chrono::steady_clock::now();
    std::atomic<bool> watching{playing};
    std::thread watcher([&] {
        while (watching.load()) {
            if (!recorder.Pictures().empty()) {
                figures.firstPictureMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - sent)
                                             .count();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const std::vector<std::string> unitFragments = row.kind == Kind::kUnitInTwoFragmentsAndALoss
                                                       ? UnitInTwoFragments(row, video)
                                                       : std::vector<std::string>{};
    if (playing) {
        uint16_t sequence = 500;
        size_t packets = 0;
        size_t insertions = 0;
        for (size_t i = 0; i < video.packets.size(); ++i) {
            const uint32_t time = 9000u + 3600u * static_cast<uint32_t>(i);
            const bool aggregated = row.kind == Kind::kKeyPictureAggregated && video.packets[i].key;
            const auto payloads = aggregated
                                      ? std::vector<std::string>{Aggregated(video.packets[i].data)}
                                      : Payloads(row.h265, video.packets[i].data, 100);
            figures.keyPictures += aggregated ? 1 : 0;
            std::string burst;
            bool afterStart = false;  // the payload before was the start fragment of its unit
            for (size_t p = 0; p < payloads.size(); ++p) {
                const bool last = p + 1 == payloads.size();
                if (row.kind == Kind::kEndFragmentWithheld && i == kCutPicture && last) {
                    // Never sent, and the next packet takes its sequence number: no gap shows.
                    figures.withheldEndFragment = payloads[p].size() > 1 &&
                                                  (payloads[p][0] & 0x1F) == 28 &&
                                                  (payloads[p][1] & 0x40) != 0;
                    continue;
                }
                // kUnitInTwoFragmentsAndALoss: lost on the way, its sequence number never arrives.
                const bool lost =
                    row.kind == Kind::kUnitInTwoFragmentsAndALoss && i == kDamagedPicture && p == 0;
                figures.lostFirstPacket = figures.lostFirstPacket || lost;
                std::string payload = payloads[p];
                const size_t fuHeader = row.h265 ? 2 : 1;
                const bool fragment =
                    payload.size() > fuHeader &&
                    (row.h265 ? ((payload[0] >> 1) & 0x3F) == 49 : (payload[0] & 0x1F) == 28);
                if (row.kind == Kind::kMarkerWithoutEndBit && last && fragment) {
                    payload[fuHeader] = static_cast<char>(payload[fuHeader] & ~0x40);
                    ++figures.endBitsCleared;
                }
                const uint8_t fuEdges = fragment ? static_cast<uint8_t>(payload[fuHeader]) : 0;
                // The first middle fragment of a unit in three or more.
                const bool middle = afterStart && (fuEdges & 0xC0) == 0;
                afterStart = (fuEdges & 0x80) != 0;
                const bool marker = last || (row.kind == Kind::kMarkerOnMiddleFragment && middle);
                figures.middleMarkers += marker && !last ? 1 : 0;
                std::vector<std::string> out;
                const std::string own = RtpPacket(static_cast<uint8_t>(row.videoType), sequence++,
                                                  time, marker, payload);
                if (!lost) {
                    out.push_back(own);
                }
                if (InsertedOnce(row.kind)) {
                    if (i == kDamagedPicture && p == 0) {
                        out.push_back(Inserted(row, sequence++, false));
                        figures.insertedMidPicture = !last;
                    }
                } else if (InsertedEverySecond(row.kind) && ++packets % 2 == 0) {
                    out.push_back(Inserted(row, sequence++, ++insertions % 2 == 0));
                    (last ? figures.insertedBetween : figures.insertedWithin)++;
                }
                if (last) {
                    // The unit goes in front of the next picture, with its timestamp.
                    for (const std::string& f : unitFragments) {
                        out.push_back(RtpPacket(static_cast<uint8_t>(row.videoType), sequence++,
                                                time + 3600u, false, f));
                    }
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
            if (aggregated) {
                // Its marker ends it: it shows without the next picture.
                const bool shown = WaitFor(
                    [&] {
                        const auto pictures = recorder.Pictures();
                        return !pictures.empty() && pictures.back() == oracle[i].md5;
                    },
                    3000);
                figures.keyShownAlone += shown ? 1 : 0;
            }
        }
        WaitFor(
            [&] {
                const auto pictures = recorder.Pictures();
                return !pictures.empty() && pictures.back() == oracle.back().md5;
            },
            8000);
    }
    watching.store(false);
    watcher.join();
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
        rows.push_back({"nothing put in", h265, Kind::kNone});
        rows.push_back({"a header without payload", h265, Kind::kHeaderOnly});
        rows.push_back({"a payload of padding only", h265, Kind::kPaddingOnly});
        rows.push_back({"another payload type", h265, Kind::kOtherPayloadType});
        rows.push_back({"type 127 among the video", h265, Kind::kSecondDynamicType});
        rows.push_back({"video on 77", h265, Kind::kNone, 0, Form::kSingle, 77});
        rows.push_back(
            {"an aggregation packet that overruns", h265, Kind::kOverrunningAggregation});
        rows.push_back({"a fragment without its start", h265, Kind::kFragmentWithoutStart});
    }
    // A make that sends video on a type of its own keeps it; once its video came on the listed
    // type, a second type is passed over.
    rows.push_back(
        {"make 34, video on 77, 96 listed", false, Kind::kNone, 0, Form::kSingle, 77, 34, 96});
    rows.push_back({"make 34, type 127 among the video", false, Kind::kSecondDynamicType, 0,
                    Form::kSingle, 96, 34});
    // Reserved or unspecified in the codec's table and unused by the payload format.
    for (const int type : {0, 17, 18, 22, 23, 30, 31}) {
        rows.push_back({"a reserved NAL unit type", false, Kind::kNalType, type});
    }
    for (const int type : {10, 15, 22, 23, 24, 31, 41, 44, 47, 51, 56, 63}) {
        rows.push_back({"a reserved NAL unit type", true, Kind::kNalType, type});
    }
    for (const Form form : {Form::kAggregated, Form::kFragment}) {
        const char* name = form == Form::kAggregated ? "an aggregated reserved NAL unit type"
                                                     : "a fragmented reserved NAL unit type";
        for (const int type : {17, 23, 30}) {
            rows.push_back({name, false, Kind::kNalType, type, form});
        }
        for (const int type : {12, 22, 45, 60}) {
            rows.push_back({name, true, Kind::kNalType, type, form});
        }
    }
    // H.264 payloads that hold no unit, and those the assembler does not take: their bytes
    // would read as a slice.
    const std::string slice = std::string("\x41\x9A\x02\x01\xAA\xBB", 6);
    const std::pair<const char*, std::string> carryNothing[] = {
        {"a STAP-A of zero-length units", std::string("\x78\x00\x00\x00\x00", 5)},
        {"an FU-A of the indicator alone", "\x7C"},
        {"an FU-A with only a start header", "\x7C\x85"},
        {"an FU-A with only an end header", "\x7C\x41"},
        {"a STAP-B", std::string("\x79\x00\x01\x00\x06", 5) + slice},
        {"an MTAP16", std::string("\x7A\x00\x01\x00\x09\x00\x00\x00", 8) + slice},
        {"an MTAP24", std::string("\x7B\x00\x01\x00\x0A\x00\x00\x00\x00", 9) + slice},
        {"an FU-B", std::string("\x7D\x85\x00\x01", 4) + slice.substr(1)},
    };
    for (const auto& [name, payload] : carryNothing) {
        rows.push_back({name, false, Kind::kGiven, 0, Form::kSingle, 96, 0, -1, payload});
    }
    rows.push_back({"a key frame without its end fragment", false, Kind::kEndFragmentWithheld});
    // The marker ends the access unit, also where the last fragment lacks its end bit.
    for (const bool h265 : {false, true}) {
        rows.push_back(
            {"the marker on last fragments without the end bit", h265, Kind::kMarkerWithoutEndBit});
    }
    // A marker on a fragment that is not the last ends nothing: the unit goes on.
    for (const bool h265 : {false, true}) {
        rows.push_back(
            {"the marker also on the first middle fragment", h265, Kind::kMarkerOnMiddleFragment});
    }
    // The marker ends a key picture sent in one packet with its parameter sets.
    rows.push_back(
        {"key pictures aggregated with their parameter sets", true, Kind::kKeyPictureAggregated});
    // A unit that is no slice, fragmented, is no key frame and ends no wait for one.
    const std::string delimiter264 = std::string("\x09\xF0\x80", 3);
    const std::string delimiter265 = std::string("\x46\x01\x50\x80", 4);
    rows.push_back({"a delimiter in two fragments after every picture, a loss", false,
                    Kind::kUnitInTwoFragmentsAndALoss, 9, Form::kFragment, 96, 0, -1,
                    delimiter264});
    rows.push_back({"a delimiter in two fragments after every picture, a loss", true,
                    Kind::kUnitInTwoFragmentsAndALoss, 35, Form::kFragment, 96, 0, -1,
                    delimiter265});
    rows.push_back({"an SPS in two fragments after every picture, a loss", false,
                    Kind::kUnitInTwoFragmentsAndALoss, 7, Form::kFragment});
    rows.push_back({"an SPS in two fragments after every picture, a loss", true,
                    Kind::kUnitInTwoFragmentsAndALoss, 33, Form::kFragment});
    tarv::test::EncodedVideo videos[2];
    std::vector<tarv::test::DecodedPicture> oracles[2];
    for (const bool h265 : {false, true}) {
        tarv::test::VideoSpec spec;
        spec.codec = h265 ? tarv::test::TestVideoCodec::H265 : tarv::test::TestVideoCodec::H264;
        spec.width = 320;
        spec.height = 240;
        spec.gop = kGop;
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
            const std::string first = f.firstPictureMs < 0
                                          ? std::string("none")
                                          : "after " + std::to_string(f.firstPictureMs) + " ms";
            std::printf("%-62s shown %2zu of %zu, damaged %zu, dropped %llu, first picture %s\n",
                        name.c_str(), f.shown, oracle.size(), f.damaged,
                        static_cast<unsigned long long>(f.dropped), first.c_str());
            EXPECT_EQ(f.damaged, 0u);
            if (InsertedEverySecond(row.kind)) {
                // Put in both inside pictures and between them.
                EXPECT_GT(f.insertedWithin, 0u);
                EXPECT_GT(f.insertedBetween, 0u);
            }
            if (DamagedPicture(row.kind) >= 0) {
                // The picture it fell into and those up to the next key frame are not shown.
                if (row.kind == Kind::kUnitInTwoFragmentsAndALoss) {
                    ASSERT_TRUE(f.lostFirstPacket);
                } else {
                    ASSERT_TRUE(InsertedOnce(row.kind) ? f.insertedMidPicture
                                                       : f.withheldEndFragment);
                }
                const size_t lost = kGop - DamagedPicture(row.kind) % kGop;
                EXPECT_EQ(f.shown, oracle.size() - lost);
            } else {
                EXPECT_EQ(f.shown, oracle.size());
                EXPECT_EQ(f.dropped, 0u);
            }
            if (row.kind == Kind::kMarkerWithoutEndBit) {
                EXPECT_GT(f.endBitsCleared, 0u);
            }
            if (row.kind == Kind::kMarkerOnMiddleFragment) {
                EXPECT_GT(f.middleMarkers, 0u);
            }
            if (row.kind == Kind::kKeyPictureAggregated) {
                EXPECT_GT(f.keyPictures, 0u);
                EXPECT_EQ(f.keyShownAlone, f.keyPictures);
            }
        }
    }
}

// Logs when each video frame the receiver hands on arrives, with the number of packets the
// sender had begun to send by then.
class HandOnLog : public IReceiveFrame {
  public:
    explicit HandOnLog(const std::atomic<size_t>* packetsSent) : packetsSent_(packetsSent) {}
    struct Entry {
        int64_t time;
        std::chrono::steady_clock::time_point at;
        size_t packetsSent;
    };
    void OnAttach(bool) override {}
    void ReceiveFrame(AssembledFrame* frame) override {
        std::lock_guard<std::mutex> guard(entriesLock_);
        entries_.push_back({frame->time, std::chrono::steady_clock::now(), packetsSent_->load()});
        arrived_.notify_all();
    }
    // Waits until `count` frames were handed on, or until `deadline`.
    bool WaitFor(size_t count, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> guard(entriesLock_);
        return arrived_.wait_until(guard, deadline, [&] { return entries_.size() >= count; });
    }
    std::vector<Entry> Entries() {
        std::lock_guard<std::mutex> guard(entriesLock_);
        return entries_;
    }

  private:
    const std::atomic<size_t>* const packetsSent_;
    std::mutex entriesLock_;  // guards entries_
    std::condition_variable arrived_;
    std::vector<Entry> entries_;
};

struct PacedFigures {
    size_t pictures = 0;
    size_t decoded = 0;     // pictures the player decoded, each FFmpeg's own decode
    size_t damaged = 0;     // decoded pictures FFmpeg's decode never gave
    size_t handedOn = 0;    // frames the receiver handed on for the sent pictures
    size_t showsAlone = 0;  // handed on before any packet of the next picture was sent
    size_t replaced = 0;    // handed on only together with the next picture: never shown
    size_t fragmented = 0;  // pictures sent in fragments
    size_t endBitsCleared = 0;
    size_t fragmentedBeforeOnePacket = 0;  // a fragmented picture with a one-packet one next
    uint64_t dropped = 0;
    int lost = 0;
    std::vector<double> delaysMs;  // per picture handed on: from its last packet to its hand-on
    std::vector<double> fragmentedDelaysMs;  // the same for the pictures sent in fragments
};

// A camera at 25 pictures a second: each picture's packets go at its own 40 ms, the last with
// the marker; endBits false: the last fragment of a fragmented picture has no end bit. Before
// the next picture is sent, the row waits for the picture to be handed on, but never past
// 100 ms after the next picture's time, so a picture held for the next packet stays held (the
// receiver ends a held picture on its own only after 200 ms without a packet). Whether a
// picture showed is judged by order, not by time: it was handed on before any packet of the
// next picture was sent. The wait is not counted in the delays: they are what a camera that
// keeps its pace would see.
PacedFigures PlayPaced(bool udp, bool endBits, const tarv::test::EncodedVideo& video,
                       const std::vector<tarv::test::DecodedPicture>& oracle, size_t mtu) {
    const std::string sdp =
        "v=0\r\ns=Scripted\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        "a=control:trackID=1\r\n";
    tarv::test::PictureRecorder recorder;
    LivePlayer player;
    CDecoderInterface renderer(&player);
    renderer.SetVideoDecoderFactory(recorder.Factory());
    LossCounter loss;
    PacedFigures figures;
    std::atomic<size_t> packetsSent{0};
    HandOnLog log(&packetsSent);
    UdpCamera camera;
    CRTPOverRTSPReceiver receiver;
    receiver.SetCallback(&loss);
    receiver.AddSink(&log);
    receiver.AddSink(&renderer);
    EXPECT_TRUE(
        receiver.OpenStream(camera.peer.Host(), camera.peer.Port(), "live", "", "", udp, 0));
    const bool playing =
        udp ? camera.Play(sdp) : camera.peer.Accept() && camera.peer.Handshake(sdp);
    EXPECT_TRUE(playing);
    using Clock = std::chrono::steady_clock;
    constexpr auto kPeriod = std::chrono::milliseconds(40);
    constexpr auto kLongestWait = std::chrono::milliseconds(100);
    const size_t n = video.packets.size();
    figures.pictures = n;
    std::vector<size_t> lastPacket(n, 0);    // the number of the picture's last packet
    std::vector<Clock::time_point> sent(n);  // when its last packet was sent
    std::vector<Clock::duration> waited(n);  // the row's wait past the next picture's time
    std::vector<size_t> packetsOf(n, 0);
    if (playing) {
        uint16_t sequence = 500;
        auto due = Clock::now();
        for (size_t i = 0; i < n; ++i) {
            const uint32_t time = 9000u + 3600u * static_cast<uint32_t>(i);
            std::vector<std::string> payloads = Payloads(false, video.packets[i].data, mtu);
            packetsOf[i] = payloads.size();
            std::string burst;
            for (size_t p = 0; p < payloads.size(); ++p) {
                std::string& payload = payloads[p];
                const bool last = p + 1 == payloads.size();
                const bool fragment = payload.size() > 1 && (payload[0] & 0x1F) == 28;
                figures.fragmented += fragment && last ? 1 : 0;
                if (!endBits && fragment && last) {
                    payload[1] = static_cast<char>(payload[1] & ~0x40);
                    ++figures.endBitsCleared;
                }
                const std::string packet = RtpPacket(96, sequence++, time, last, payload);
                lastPacket[i] = packetsSent.fetch_add(1);
                if (udp) {
                    sent[i] = Clock::now();
                    camera.rtp.SendTo(camera.clientPort, packet);
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                } else {
                    burst += std::string{'$', 0, static_cast<char>(packet.size() >> 8),
                                         static_cast<char>(packet.size())} +
                             packet;
                }
            }
            if (!udp) {
                sent[i] = Clock::now();
                camera.peer.Send(burst);
            }
            // The next picture's time; a wait past it puts the pace back by the wait.
            due += kPeriod;
            log.WaitFor(i + 1, due + kLongestWait);
            const auto now = Clock::now();
            if (now > due) {
                waited[i] = now - due;
                due = now;
            }
            std::this_thread::sleep_until(due);
        }
        log.WaitFor(n, Clock::now() + std::chrono::seconds(5));
        WaitFor(
            [&] {
                const auto pictures = recorder.Pictures();
                return !pictures.empty() && pictures.back() == oracle.back().md5;
            },
            8000);
    }
    for (size_t i = 0; i + 1 < n; ++i) {
        figures.fragmentedBeforeOnePacket += packetsOf[i] > 1 && packetsOf[i + 1] == 1 ? 1 : 0;
    }
    // Each frame handed on is one picture, identified by its timestamp (as it lies in the
    // packet, or read in network order).
    std::vector<const HandOnLog::Entry*> handedOn(n, nullptr);
    const std::vector<HandOnLog::Entry> entries = log.Entries();
    for (const HandOnLog::Entry& e : entries) {
        for (size_t i = 0; i < n; ++i) {
            const uint32_t time = 9000u + 3600u * static_cast<uint32_t>(i);
            if (handedOn[i] == nullptr && (e.time == time || e.time == __builtin_bswap32(time))) {
                handedOn[i] = &e;
                break;
            }
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const HandOnLog::Entry* e = handedOn[i];
        if (e == nullptr) {
            continue;
        }
        ++figures.handedOn;
        const bool alone = e->packetsSent <= lastPacket[i] + 1;
        figures.showsAlone += alone ? 1 : 0;
        // No packet came between it and the next picture's hand-on: the next replaced it.
        figures.replaced += !alone && i + 1 < n && handedOn[i + 1] != nullptr &&
                                    handedOn[i + 1]->packetsSent == e->packetsSent
                                ? 1
                                : 0;
        const double delay =
            std::chrono::duration<double, std::milli>(e->at - sent[i] - waited[i]).count();
        figures.delaysMs.push_back(delay);
        if (packetsOf[i] > 1) {
            figures.fragmentedDelaysMs.push_back(delay);
        }
    }
    for (const std::string& md5 : recorder.Pictures()) {
        const bool known =
            std::any_of(oracle.begin(), oracle.end(), [&](const auto& d) { return d.md5 == md5; });
        (known ? figures.decoded : figures.damaged)++;
    }
    figures.dropped = renderer.VideoFramesDropped();
    receiver.Close();
    receiver.ClearCallback();
    figures.lost = loss.lost.load();
    return figures;
}

std::string MedianAndWorst(std::vector<double> delays) {
    if (delays.empty()) {
        return "none";
    }
    std::sort(delays.begin(), delays.end());
    char text[64];
    std::snprintf(text, sizeof text, "median %.1f ms, worst %.1f ms", delays[delays.size() / 2],
                  delays.back());
    return text;
}

// A camera that sends the marker on the last fragment of a picture without its end bit, at its
// own pace, with small pictures in one packet: every picture is handed on with its last packet,
// before the next picture is sent, so each shows in its own period and none is replaced before
// it shows; each is FFmpeg's own decode. Beside it the same camera with the end bit set.
TEST(RtpIgnoredPackets, APacedSenderWithoutEndBitsHasEveryPictureShowInItsOwnPeriod) {
    tarv::test::VideoSpec spec;
    spec.width = 320;
    spec.height = 240;
    spec.gop = 25;
    spec.frames = 250;  // 10 s
    const tarv::test::EncodedVideo video = tarv::test::EncodeVideo(spec);
    const std::vector<tarv::test::DecodedPicture> oracle = tarv::test::OracleDecode(video);
    ASSERT_EQ(oracle.size(), video.packets.size());
    // Key pictures hold about 3 kB, the others 50 to 500 bytes: in 200-byte fragments many
    // pictures come fragmented, and many of those have a picture of one packet after them.
    constexpr size_t kMtu = 200;
    for (const bool udp : {false, true}) {
        std::string line = std::string("[ figures ] H.264 at 25 pictures a second for 10 s, ") +
                           (udp ? "UDP" : "interleaved");
        for (const bool endBits : {true, false}) {
            SCOPED_TRACE(std::string(udp ? "UDP" : "interleaved") +
                         (endBits ? ", end bits set" : ", end bits left off"));
            const PacedFigures f = PlayPaced(udp, endBits, video, oracle, kMtu);
            EXPECT_EQ(f.damaged, 0u);
            EXPECT_EQ(f.decoded, f.pictures);
            EXPECT_EQ(f.dropped, 0u);
            EXPECT_EQ(f.lost, 0);
            EXPECT_EQ(f.handedOn, f.pictures);
            EXPECT_EQ(f.showsAlone, f.pictures);
            EXPECT_EQ(f.replaced, 0u);
            // The stream has what the row is about.
            EXPECT_GT(f.fragmentedBeforeOnePacket, 0u);
            if (!endBits) {
                EXPECT_EQ(f.endBitsCleared, f.fragmented);
            }
            char text[512];
            std::snprintf(text, sizeof text,
                          "; end bit %s: %zu of %zu pictures fragmented, shown in their period "
                          "%zu, a period late %zu, never shown (replaced) %zu, delay %s, of "
                          "fragmented pictures %s",
                          endBits ? "set" : "left off", f.fragmented, f.pictures, f.showsAlone,
                          f.handedOn - f.showsAlone - f.replaced, f.replaced,
                          MedianAndWorst(f.delaysMs).c_str(),
                          MedianAndWorst(f.fragmentedDelaysMs).c_str());
            line += text;
        }
        std::printf("%s\n", line.c_str());
    }
}

}  // namespace
