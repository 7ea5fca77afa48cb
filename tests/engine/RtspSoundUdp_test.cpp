// labels: slow udp
// The sound of live cameras registered for "RTSP_UDP" through the shared library: AAC from
// GStreamer's RFC 3640 payloader and PCMU arrive on the audio track's own UDP port beside the
// pictures, name their decoder and come out of SDL's disk driver as the served 1 kHz tone. Its
// own process: SDL's driver is chosen once.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/RtspHost.h"
#include "tests/support/TempDir.h"

namespace {

using tarv::test::LiveApi;
using tarv::test::LivePlayer;
using tarv::test::RtspServerOptions;
using tarv::test::RtspTestServer;
using tarv::test::TestAudioCodec;
using tarv::test::WaitFor;
using Clock = std::chrono::steady_clock;

std::vector<int16_t> ReadSamples(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
    std::vector<int16_t> samples(raw.size() / 2);
    if (!samples.empty()) {
        std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    }
    return samples;
}

// The played samples from the first audible one on.
std::vector<int16_t> FromFirstSound(const std::vector<int16_t>& in) {
    size_t first = 0;
    while (first < in.size() && std::abs(in[first]) < 64) {
        ++first;
    }
    return std::vector<int16_t>(in.begin() + static_cast<long>(first), in.end());
}

// The samples without runs of silence (what the device wrote while it starved): the tone's
// frequency is measured on what was played.
std::vector<int16_t> WithoutSilence(const std::vector<int16_t>& in) {
    std::vector<int16_t> out;
    size_t i = 0;
    while (i < in.size()) {
        size_t end = i;
        while (end < in.size() && in[end] == 0) {
            ++end;
        }
        if (end - i < 8) {
            out.insert(out.end(), in.begin() + static_cast<long>(i),
                       in.begin() + static_cast<long>(end));
        }
        if (end < in.size()) {
            out.push_back(in[end]);
        }
        i = end + 1;
    }
    return out;
}

// Cycles per sample of a tone, from its rising zero crossings.
double CyclesPerSample(const std::vector<int16_t>& s) {
    int crossings = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        crossings += (s[i - 1] < 0 && s[i] >= 0) ? 1 : 0;
    }
    return s.empty() ? 0.0 : static_cast<double>(crossings) / static_cast<double>(s.size());
}

// The longest run of near-silent samples inside the sound (not at its end).
size_t LongestQuiet(const std::vector<int16_t>& s) {
    size_t longest = 0;
    size_t run = 0;
    for (int16_t v : s) {
        if (std::abs(v) < 64) {
            ++run;
        } else {
            longest = std::max(longest, run);
            run = 0;
        }
    }
    return longest;
}

TEST(RtspSoundUdp, AacAndPcmuOverUdpPlayTheServedTone) {
    ASSERT_TRUE(LiveApi().error.empty()) << LiveApi().error;
    tarv::test::TempDir dir;
    struct Row {
        const char* name;
        TestAudioCodec codec;
        int rate;
        const char* payloader;
        int packetUs;
        const char* tag;
        int seconds;
        bool gapless;  // checked over a long run
    };
    const Row rows[] = {
        {"AAC (RFC 3640)", TestAudioCodec::Aac, 16000, "aac", 64000, "DXS_AAC", 10, true},
        {"PCMU", TestAudioCodec::Mulaw, 8000, "pcmu", 40000, "WAVE_G711MU", 3, false},
    };
    const auto stream = tarv::test::MakeRtspStream(tarv::test::TestVideoCodec::H264, 320, 240);
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = dir.File("sound" + std::to_string(index++) + ".raw");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
        tarv::test::AudioSpec spec;
        spec.codec = row.codec;
        spec.sample_rate = row.rate;
        spec.duration_ms = 2000;
        spec.packet_ms = row.packetUs / 1000;
        const auto audio = tarv::test::EncodeAudio(spec);
        ASSERT_FALSE(audio.packets.empty());
        // The served sound decoded by FFmpeg as the server loops it: the quiet runs the stream
        // has of its own (an encoder's start) are no gaps.
        tarv::test::EncodedAudio looped = audio;
        looped.packets.insert(looped.packets.end(), audio.packets.begin(), audio.packets.end());
        const size_t servedQuiet =
            LongestQuiet(FromFirstSound(tarv::test::OracleDecodeAudio(looped)));
        auto mount = tarv::test::VideoMount(stream.video, "h264");
        mount.audioCodec = row.payloader;
        mount.audio = tarv::test::PacketsOf(audio);
        mount.audioPacketUs = row.packetUs;
        RtspServerOptions options;
        options.mounts = {mount};
        RtspTestServer server(options);
        ASSERT_NE(server.Port(), 0);
        LivePlayer player;
        auto registration = tarv::test::RtspRegistration(server.Port());
        registration.protocol = "RTSP_UDP";
        ASSERT_EQ(player.Register(registration), 0);
        ASSERT_TRUE(player.WaitStatus(5, 2000));
        uint8_t on = 1;
        ASSERT_EQ(player.Command(TarvPlayerCmdAudio, &on), 0);
        ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
        ASSERT_TRUE(player.WaitStatus(1, 10000));
        ASSERT_TRUE(WaitFor([&] { return player.Text(LiveApi().AudioInfo) == row.tag; }, 10000))
            << player.Text(LiveApi().AudioInfo);
        ASSERT_TRUE(
            WaitFor([&] { return FromFirstSound(ReadSamples(file)).size() > 4000; }, 10000));
        // The tag stays while the sound plays.
        const auto until = Clock::now() + std::chrono::seconds(row.seconds);
        bool steady = true;
        while (Clock::now() < until) {
            steady = steady && player.Text(LiveApi().AudioInfo) == row.tag;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        EXPECT_TRUE(steady);
        const std::vector<int16_t> played = FromFirstSound(ReadSamples(file));
        // Both tracks were set up over UDP.
        int udpSetups = 0;
        for (const auto& line : server.Log()) {
            udpSetups += line.rfind("TRANSPORT RTP/AVP;unicast;client_port=", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(udpSetups, 2) << tarv::test::Joined(server.Log());
        player.Destroy();

        // A 1 kHz tone at the stream's rate; over the long run, no silence inside it.
        ASSERT_GT(played.size(), static_cast<size_t>(row.rate));
        EXPECT_NEAR(CyclesPerSample(WithoutSilence(played)) * row.rate, 1000.0, 60.0);
        if (row.gapless) {
            // A sanitizer build on a loaded machine may starve the device for a moment; a gap
            // is a tenth of a second or more beyond the stream's own quiet.
            EXPECT_LE(LongestQuiet(played), servedQuiet + static_cast<size_t>(row.rate / 10))
                << "a gap of " << LongestQuiet(played) << " samples; the stream has "
                << servedQuiet;
        }
    }
    unsetenv("SDL_DISKAUDIOFILE");
    setenv("SDL_AUDIODRIVER", "dummy", 1);
}

}  // namespace
