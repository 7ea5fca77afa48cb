// labels: slow
// The separate audio requests of makes 10, 11 (both model groups), 24 and 36 through the
// shared library: each audio content type comes out of SDL's disk driver as FFmpeg decodes
// what the camera served, plain and with chunked transfer coding; an audio request answered with
// 404 stops quietly while the pictures go on. Its own process: SDL's driver is chosen once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LiveHost.h"
#include "tests/support/SoundRuns.h"
#include "tests/support/TempDir.h"

namespace {

using namespace tarv::test;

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

// Multipart audio parts of 40 ms each, behind a reply that names the boundary.
std::vector<std::string> AudioParts(const std::vector<uint8_t>& bytes, size_t perPart,
                                    const std::string& type) {
    std::vector<std::string> parts;
    for (size_t at = 0; at < bytes.size(); at += perPart) {
        const size_t n = std::min(perPart, bytes.size() - at);
        parts.push_back("--audioboundary\r\n" + type + "\r\n\r\n" +
                        std::string(bytes.begin() + static_cast<long>(at),
                                    bytes.begin() + static_cast<long>(at + n)) +
                        "\r\n");
    }
    return parts;
}

class LiveHostAudio : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(LiveApi().error.empty()) << LiveApi().error;
        setenv("SDL_AUDIODRIVER", "disk", 1);
    }
    void TearDown() override {
        unsetenv("SDL_DISKAUDIOFILE");
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    TempDir dir_;
};

TEST_F(LiveHostAudio, EachAudioContentTypeSoundsAsFfmpegDecodesIt) {
    struct Row {
        const char* name;
        std::string make;
        std::string model;
        std::string audioPath;
        std::string type;
        TestAudioCodec codec;
        int kbps;
    };
    const Row rows[] = {
        {"ACTI, 40 kbit/s ADPCM", "ACTI", "", "track3", "Content-Type: audio/40kadpcm",
         TestAudioCodec::G726, 40},
        {"CANON, 32 kbit/s ADPCM", "CANON", "", "api/audio?lowdelay=1",
         "Content-Type: audio/32kadpcm", TestAudioCodec::G726, 32},
        {"ELMO, 24 kbit/s ADPCM", "ELMO", "", "api/audio?lowdelay=1",
         "Content-Type: audio/24kadpcm", TestAudioCodec::G726, 24},
        {"ACTI, 16 kbit/s ADPCM", "ACTI", "", "track3", "Content-Type: audio/16kadpcm",
         TestAudioCodec::G726, 16},
        {"PANASONIC BB-HCM527, g726-mixed", "PANASONIC", "BB-HCM527", "nphAudio?Mode=Mixed",
         "Content-type: audio/g726-mixed", TestAudioCodec::G726le, 32},
        {"PANASONIC BB-SC384, PCMU", "PANASONIC", "BB-SC384",
         "cgi-bin/audio?connect=start&protocol=http&mode=in", "Content-Type: audio/PCMU",
         TestAudioCodec::Mulaw, 64},
        {"ELMO, g.726-32k", "ELMO", "", "api/audio?lowdelay=1", "Content-Type: audio/g.726-32k",
         TestAudioCodec::G726, 32},
        {"CANON, g.726-16k", "CANON", "", "api/audio?lowdelay=1", "Content-Type: audio/g.726-16k",
         TestAudioCodec::G726, 16},
    };
    int index = 0;
    // Each plain, and served with chunked transfer coding.
    for (bool chunked : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            SCOPED_TRACE(chunked ? "chunked" : "plain");
            const std::string file = dir_.File("sound" + std::to_string(index++) + ".raw");
            setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
            AudioSpec spec;
            spec.codec = row.codec;
            spec.g726_kbps = row.kbps;
            spec.duration_ms = 6000;
            EncodedAudio audio = EncodeAudio(spec);
            std::vector<uint8_t> bytes;
            for (const auto& p : audio.packets) {
                bytes.insert(bytes.end(), p.data.begin(), p.data.end());
            }
            ASSERT_FALSE(bytes.empty());
            EncodedAudio whole = audio;
            whole.packets.clear();
            whole.packets.push_back({bytes, true, 0});
            const std::vector<int16_t> oracle = Audible(OracleDecodeAudio(whole));
            ASSERT_FALSE(oracle.empty());

            FakeCameraRow fake;
            fake.audioPath = row.audioPath;
            fake.audioReply =
                "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; "
                "boundary=audioboundary\r\n\r\n";
            fake.audioUnits = AudioParts(bytes, static_cast<size_t>(row.kbps) * 5, row.type);
            fake.audioUnitMs = 40;
            fake.chunked = chunked;
            auto camera = MakeCamera(fake);
            LiveRegistration r;
            r.make = row.make;
            r.model = row.model;
            r.port1 = std::to_string(camera->Port());
            LivePlayer player;
            ASSERT_EQ(player.Register(r), 0);
            ASSERT_TRUE(player.WaitStatus(5, 2000));
            uint8_t on = 1;
            ASSERT_EQ(player.Command(TarvPlayerCmdAudio, &on), 0);
            ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
            ASSERT_TRUE(player.PicturesMove());
            ASSERT_TRUE(WaitFor([&] { return Audible(ReadSamples(file)).size() > 12000; }, 15000))
                << Audible(ReadSamples(file)).size();
            player.Destroy();

            // What played is a run of the decode in order (the stream is not looped within
            // the time it played, so the decoder's state follows FFmpeg's all the way).
            const std::vector<int16_t> played = Audible(ReadSamples(file));
            ASSERT_GT(played.size(), 100u);
            ASSERT_LT(played.size(), oracle.size());
            // In order, whole: the device may have refused a block now and then, which only
            // skips ahead (the decoder's state goes on through every block).
            size_t runs = 0;
            EXPECT_EQ(UnexplainedSamples(played, oracle, &runs), 0u);
            EXPECT_LE(runs, played.size() / 200 + 1);
        }
    }
}

TEST_F(LiveHostAudio, AnAudioRequestAnswered404StopsQuietlyWhileThePicturesGoOn) {
    FakeCameraRow fake;
    fake.audioPath = "track3";
    fake.audio404 = true;
    auto camera = MakeCamera(fake);
    LiveRegistration r;
    r.make = "ACTI";
    r.port1 = std::to_string(camera->Port());
    LivePlayer player;
    ASSERT_EQ(player.Register(r), 0);
    ASSERT_TRUE(player.WaitStatus(5, 2000));
    ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
    ASSERT_TRUE(player.PicturesMove());
    auto audioRequests = [&] {
        int n = 0;
        for (const auto& request : camera->Requests()) {
            n += request.text.rfind("GET /track3 ", 0) == 0 ? 1 : 0;
        }
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return audioRequests() == 1; }, 5000));
    // Longer than a reopen wait and the data time-out together: never asked again.
    std::this_thread::sleep_for(std::chrono::seconds(14));
    EXPECT_EQ(audioRequests(), 1);
    EXPECT_EQ(player.Status(), 1);
    EXPECT_TRUE(player.PicturesMove());
}

}  // namespace
