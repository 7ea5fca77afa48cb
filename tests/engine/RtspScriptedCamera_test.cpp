// labels: slow
// Live RTSP cameras through the shared library against a scripted camera, for streams
// GStreamer's server does not send: RTP/JPEG pictures with restart markers whose
// restart-marker header rides in every fragment and whose tables the receiver computes from
// Q 50.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RestartJpeg.h"
#include "tests/support/RtspHost.h"
#include "tests/support/ScriptedRtspPeer.h"

namespace {

using tarv::test::LiveApi;
using tarv::test::LivePlayer;
using tarv::test::RtspStream;
using tarv::test::ScriptedRtspPeer;
using tarv::test::WaitFor;
using Clock = std::chrono::steady_clock;

class RtspScriptedCamera : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(LiveApi().error.empty()) << LiveApi().error; }
};

TEST_F(RtspScriptedCamera, JpegWithRestartMarkersAndComputedTablesShowsTheSentPictures) {
    tarv::test::VideoSpec spec;
    spec.width = 320;
    spec.height = 240;
    spec.frames = 25;
    RtspStream stream;
    // Seven MCUs per interval: restart markers inside rows as well as at their ends.
    stream.video = tarv::test::EncodeRestartJpegs(spec, 7);
    ASSERT_EQ(stream.video.packets.size(), 25u);
    ASSERT_TRUE(tarv::test::HasRestartMarkers(stream.video.packets[0].data));
    for (auto& d : tarv::test::OracleDecode(stream.video)) {
        stream.oracle[d.marker] = d;
    }
    ASSERT_EQ(stream.oracle.size(), 25u);
    // Each picture as its type-65 payloads; fragments of 1000 scan bytes, so every picture
    // spans several of them.
    std::vector<std::vector<std::string>> pictures;
    for (const auto& packet : stream.video.packets) {
        pictures.push_back(tarv::test::RtpJpegRestartPayloads(packet.data, 1000));
        ASSERT_GE(pictures.back().size(), 3u);
    }

    ScriptedRtspPeer peer;
    LivePlayer player;
    ASSERT_EQ(player.Register(tarv::test::RtspRegistration(peer.Port())), 0);
    ASSERT_TRUE(player.WaitStatus(5, 2000));
    ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
    ASSERT_TRUE(peer.Accept(10000));
    ASSERT_TRUE(
        peer.Handshake("v=0\r\ns=Scripted\r\nm=video 0 RTP/AVP 26\r\n"
                       "a=control:trackID=1\r\n"));

    // 25 pictures a second for six seconds; every picture shown is FFmpeg's decode of the
    // picture sent.
    uint16_t sequence = 1;
    int last = -1;
    int changes = 0;
    int inexact = 0;
    for (int n = 0; n < 150; ++n) {
        std::string bytes;
        const auto& payloads = pictures[static_cast<size_t>(n) % pictures.size()];
        for (size_t k = 0; k < payloads.size(); ++k) {
            bytes += ScriptedRtspPeer::Rtp(0, 26, sequence++, static_cast<uint32_t>(n) * 3600,
                                           k + 1 == payloads.size(), payloads[k]);
        }
        ASSERT_TRUE(peer.Send(bytes));
        const auto next = Clock::now() + std::chrono::milliseconds(40);
        while (Clock::now() < next) {
            int marker = -1;
            const bool exact = tarv::test::ShowsServedPicture(player, stream, &marker);
            if (marker >= 0 && marker != last) {
                // The picture may have been replaced between its marker and its planes.
                int again = -1;
                if (!exact && !tarv::test::ShowsServedPicture(player, stream, &again) &&
                    again == marker) {
                    ++inexact;
                }
                ++changes;
                last = marker;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    EXPECT_EQ(player.Status(), 1);
    EXPECT_GE(changes, 25);
    EXPECT_EQ(inexact, 0);
}

}  // namespace
