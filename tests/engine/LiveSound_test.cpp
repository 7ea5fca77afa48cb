// labels: slow
// The sound of a live HTTP camera through the shared library: PCMU parts of the camera's
// multipart stream, switched on before command 1, come out of SDL's disk driver as FFmpeg
// decodes them; switched off, they stop. Its own process: SDL's driver is chosen once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LiveHost.h"
#include "tests/support/TempDir.h"

namespace {

using tarv::test::FakeCameraRow;
using tarv::test::FakeHttpCamera;
using tarv::test::LiveApi;
using tarv::test::LivePlayer;
using tarv::test::LiveRegistration;
using tarv::test::WaitFor;

std::vector<int16_t> ReadSamples(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
    std::vector<int16_t> samples(raw.size() / 2);
    if (!samples.empty()) {
        std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    }
    return samples;
}

// The device plays silence before the first block and whenever it starves: silent samples
// are left out on both sides.
std::vector<int16_t> Audible(const std::vector<int16_t>& in) {
    std::vector<int16_t> out;
    for (int16_t v : in) {
        if (v != 0) {
            out.push_back(v);
        }
    }
    return out;
}

TEST(LiveSound, PcmuPartsSwitchedOnBeforePlayComeOutAsFfmpegDecodesThem) {
    ASSERT_TRUE(LiveApi().error.empty()) << LiveApi().error;
    // Plain, and with the reply in chunked transfer coding.
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "plain");
        tarv::test::TempDir dir;
        const std::string file = dir.File("sound.raw");
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);

        tarv::test::AudioSpec spec;
        spec.codec = tarv::test::TestAudioCodec::Mulaw;
        spec.sample_rate = 8000;
        spec.duration_ms = 1000;
        const auto audio = tarv::test::EncodeAudio(spec);
        std::vector<uint8_t> pcmu;
        for (const auto& p : audio.packets) {
            pcmu.insert(pcmu.end(), p.data.begin(), p.data.end());
        }
        ASSERT_FALSE(pcmu.empty());
        tarv::test::EncodedAudio whole = audio;
        whole.packets.clear();
        whole.packets.push_back({pcmu, true, 0});
        const std::vector<int16_t> oracle = Audible(tarv::test::OracleDecodeAudio(whole));
        ASSERT_FALSE(oracle.empty());

        FakeCameraRow row;
        row.audioParts = true;
        row.chunked = chunked;
        FakeHttpCamera camera(row, tarv::test::Pictures().jpegs, pcmu);
        LiveRegistration r;
        r.port1 = std::to_string(camera.Port());
        LivePlayer player;
        ASSERT_EQ(player.Register(r), 0);
        ASSERT_TRUE(player.WaitStatus(5, 2000));
        uint8_t on = 1;
        ASSERT_EQ(player.Command(TarvPlayerCmdAudio, &on), 0);
        ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
        ASSERT_TRUE(player.PicturesMove());
        EXPECT_TRUE(
            WaitFor([&] { return player.Text(LiveApi().AudioInfo) == "WAVE_G711MU"; }, 5000))
            << player.Text(LiveApi().AudioInfo);
        ASSERT_TRUE(WaitFor([&] { return Audible(ReadSamples(file)).size() > 8000; }, 10000));

        // Switched off, the sound stops.
        uint8_t off = 0;
        ASSERT_EQ(player.Command(TarvPlayerCmdAudio, &off), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        const size_t stopped = Audible(ReadSamples(file)).size();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_EQ(Audible(ReadSamples(file)).size(), stopped);
        player.Destroy();
        unsetenv("SDL_DISKAUDIOFILE");
        setenv("SDL_AUDIODRIVER", "dummy", 1);

        // What played is the camera's sound in order: a run of the looped decode.
        const std::vector<int16_t> played = Audible(ReadSamples(file));
        ASSERT_GT(played.size(), 100u);
        size_t start = oracle.size();
        for (size_t s = 0; s < oracle.size(); ++s) {
            bool match = true;
            for (size_t i = 0; i < 64 && match; ++i) {
                match = played[i] == oracle[(s + i) % oracle.size()];
            }
            if (match) {
                start = s;
                break;
            }
        }
        ASSERT_LT(start, oracle.size());
        size_t mismatches = 0;
        for (size_t i = 0; i < played.size(); ++i) {
            mismatches += played[i] != oracle[(start + i) % oracle.size()] ? 1 : 0;
        }
        EXPECT_EQ(mismatches, 0u);
    }
}

}  // namespace
