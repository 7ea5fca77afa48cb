// labels: slow
// Make 64's audio receiver over a socket: the login, then one request per block, and the
// blocks of each G.726 rate ('n' 32, 'o' 24, 'p' 16 kbit/s, little-endian packing) come out
// of SDL's disk driver as FFmpeg decodes them, with plain and with chunked replies. Its own
// process: SDL's driver is chosen once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/COverHttpReceiver.h"
#include "tests/support/FakeHttpCamera.h"
#include "tests/support/SoundRuns.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"

namespace {

using namespace tarv::test;

std::vector<int16_t> AudibleSamples(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
    std::vector<int16_t> out;
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
        int16_t v = 0;
        std::memcpy(&v, raw.data() + i, 2);
        if (v != 0) {
            out.push_back(v);
        }
    }
    return out;
}

TEST(COverHttpReceiverAudio, Make64BlocksOfEachRateSoundAsFfmpegDecodesThem) {
    struct Row {
        char rate;
        int kbps;
    };
    const Row rows[] = {{'n', 32}, {'o', 24}, {'p', 16}};
    // Each plain (Content-Length) and with chunked transfer coding (a last chunk per reply).
    for (bool chunked : {false, true}) {
        TempDir dir;
        setenv("SDL_AUDIODRIVER", "disk", 1);
        for (const auto& row : rows) {
            SCOPED_TRACE(row.kbps);
            SCOPED_TRACE(chunked ? "chunked" : "plain");
            const std::string file =
                dir.File(std::string("sound-") + row.rate + (chunked ? "-chunked" : "") + ".raw");
            setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
            AudioSpec spec;
            spec.codec = TestAudioCodec::G726le;
            spec.g726_kbps = row.kbps;
            spec.duration_ms = 6000;
            EncodedAudio audio = EncodeAudio(spec);
            std::vector<uint8_t> bytes;
            for (const auto& p : audio.packets) {
                bytes.insert(bytes.end(), p.data.begin(), p.data.end());
            }
            EncodedAudio whole = audio;
            whole.packets.clear();
            whole.packets.push_back({bytes, true, 0});
            std::vector<int16_t> oracle;
            for (int16_t v : OracleDecodeAudio(whole)) {
                if (v != 0) {
                    oracle.push_back(v);
                }
            }
            ASSERT_FALSE(oracle.empty());

            FakeCameraRow fake;
            fake.loginAudio = true;
            fake.audioUnitMs = 40;
            const size_t per = static_cast<size_t>(row.kbps) * 5;
            for (size_t at = 0; at < bytes.size(); at += per) {
                const size_t n = std::min(per, bytes.size() - at);
                fake.audioUnits.push_back(std::string("HDR0HDR0") + row.rate + "xyz" +
                                          std::string(bytes.begin() + static_cast<long>(at),
                                                      bytes.begin() + static_cast<long>(at + n)));
            }
            fake.chunked = chunked;
            FakeHttpCamera camera(fake, {});
            {
                COverHttpReceiver receiver(64);
                receiver.SetMode(COverHttpReceiver::kModeAudio);
                receiver.SetAudioEnabled(true);
                ASSERT_TRUE(receiver.OpenStream("127.0.0.1", camera.Port(),
                                                "ptipaudio.cgi?audio_login=user", "admin", "secret",
                                                false, 0));
                ASSERT_TRUE(WaitFor([&] { return AudibleSamples(file).size() > 12000; }, 15000))
                    << AudibleSamples(file).size();
                receiver.Close();
            }
            // One connection: the login and then one request per block on it.
            EXPECT_EQ(camera.Connections(), 1);
            const auto requests = camera.Requests();
            ASSERT_GE(requests.size(), 3u);
            EXPECT_EQ(
                requests[1].text.substr(0, requests[1].text.find("\r\n")),
                "GET /ptipaudio.cgi?get_audio=user&audio_user_id=4711&blocks=1&request_tail=on "
                "HTTP/1.1");

            const std::vector<int16_t> played = AudibleSamples(file);
            ASSERT_LT(played.size(), oracle.size());
            // In order, whole: the device may have refused a block now and then, which only
            // skips ahead (the decoder's state goes on through every block).
            size_t runs = 0;
            EXPECT_EQ(UnexplainedSamples(played, oracle, &runs), 0u);
            EXPECT_LE(runs, played.size() / 200 + 1);
        }
    }
    unsetenv("SDL_DISKAUDIOFILE");
    setenv("SDL_AUDIODRIVER", "dummy", 1);
}

}  // namespace
