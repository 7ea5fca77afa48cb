/*
 * Plays known signals through the camera audio player and examines what reaches the output. Sine
 * makes the signal, Encode turns it into the bytes a stream would carry, PlayData or a locked Play
 * call takes them, and Rms and ZeroCrossingsPerSecond measure the captured samples, so lossy
 * codings can be judged without comparing sample by sample. The capture object is constructed
 * before the player in the tests that use both, and so outlives it. Other tests cover volume,
 * reopening, a stalled or failing device and refused lengths; the last one goes through SDL itself
 * and reads back a file.
 */
#include "media/IPCamAudio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/G711.h"
#include "platform/AudioOutCapture.h"
#include "talk/CAudioInReceiver.h"
#include "talk/QOVAAudioIn.h"
#include "talk/QOVAAudioInAuthorizateTest.h"
#include "tests/support/TempDir.h"

namespace {

using QOVA::IPCamAudio;

constexpr double kPi = 3.14159265358979323846;
constexpr double kAmplitude = 8000.0;

// A sine starting at 0 and rounded to the nearest integer. At 8000 samples a second 1 kHz has 8
// samples a cycle: 0, 5657, 8000, 5657, 0, -5657, -8000, -5657, so counts that are multiples of 8
// hold whole cycles.
std::vector<int16_t> Sine(int rate, int count, double hz = 1000.0) {
    std::vector<int16_t> s(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        s[static_cast<size_t>(i)] =
            static_cast<int16_t>(std::lrint(kAmplitude * std::sin(2 * kPi * hz * i / rate)));
    }
    return s;
}

double Rms(const std::vector<int16_t>& s) {
    double sum = 0;
    for (int16_t v : s) {
        sum += static_cast<double>(v) * v;
    }
    return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// Sign changes per second: twice the frequency of a sine.
double ZeroCrossingsPerSecond(const std::vector<int16_t>& s, int rate) {
    // Zero counts as positive here. One second of the 1 kHz sine gives 1999 changes, not 2000, as
    // the change that would close the last cycle lies one sample past the end; the checks allow 2
    // either way.
    int crossings = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        if ((s[i - 1] < 0) != (s[i] < 0)) {
            ++crossings;
        }
    }
    return s.empty() ? 0 : crossings * static_cast<double>(rate) / static_cast<double>(s.size());
}

std::vector<uint8_t> AsBytes(const std::vector<int16_t>& s) {
    std::vector<uint8_t> b(s.size() * 2);
    std::memcpy(b.data(), s.data(), b.size());
    return b;
}

std::vector<uint8_t> Encode(int kind, const std::vector<int16_t>& s) {
    if (kind == IPCamAudio::kPcm16) {
        return AsBytes(s);
    }
    std::vector<uint8_t> b(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        b[i] = kind == IPCamAudio::kALaw ? LinearToALaw(s[i]) : LinearToMuLaw(s[i]);
    }
    return b;
}

struct SineCase {
    // Becomes the suffix of the test's name, so GoogleTest needs it unique and made of letters,
    // digits and underscores.
    const char* name;
    int kind;
    int rate;
};

class IPCamAudioSine : public ::testing::TestWithParam<SineCase> {};

// One second of a 1 kHz sine in 20 ms camera blocks reaches the device at the stream's rate,
// whole and with the sine's energy and frequency.
TEST_P(IPCamAudioSine, ReachesDeviceWithRateCountAndEnergy) {
    const SineCase c = GetParam();
    tarv::AudioOutCapture capture;
    const std::vector<int16_t> sine = Sine(c.rate, c.rate);
    const std::vector<uint8_t> encoded = Encode(c.kind, sine);
    const int bytesPerSample = c.kind == IPCamAudio::kPcm16 ? 2 : 1;
    // A fiftieth of a second: 8000 / 50 = 160 bytes in G.711, 16000 / 50 * 2 = 640 bytes in 16-bit
    // PCM. One second divides into exactly 50 of these, so the loop's last block does not read
    // past the end.
    const int blockBytes = c.rate / 50 * bytesPerSample;

    IPCamAudio player;
    player.SetCodecKind(c.kind);
    ASSERT_TRUE(player.Open(1, c.rate, blockBytes));
    for (size_t at = 0; at < encoded.size(); at += static_cast<size_t>(blockBytes)) {
        ASSERT_TRUE(player.PlayData(encoded.data() + at, blockBytes)) << at;
    }
    player.Close();

    const std::vector<tarv::CapturedOutput> outs = capture.Outputs();
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].rate, c.rate);
    EXPECT_EQ(outs[0].channels, 1);
    EXPECT_FALSE(outs[0].open);
    ASSERT_EQ(outs[0].samples.size(), sine.size());
    // A sine's RMS is its peak over the square root of 2, here about 5657. The margin of 160
    // leaves room for G.711's quantising; 16-bit PCM has to match exactly below.
    EXPECT_NEAR(Rms(outs[0].samples), kAmplitude / std::sqrt(2.0), kAmplitude * 0.02);
    EXPECT_NEAR(ZeroCrossingsPerSecond(outs[0].samples, c.rate), 2000, 2);
    if (c.kind == IPCamAudio::kPcm16) {
        EXPECT_EQ(outs[0].samples, sine);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, IPCamAudioSine,
                         ::testing::Values(SineCase{"Pcm8k", IPCamAudio::kPcm16, 8000},
                                           SineCase{"Pcm16k", IPCamAudio::kPcm16, 16000},
                                           SineCase{"MuLaw8k", IPCamAudio::kMuLaw, 8000},
                                           SineCase{"MuLaw16k", IPCamAudio::kMuLaw, 16000},
                                           SineCase{"ALaw8k", IPCamAudio::kALaw, 8000},
                                           SineCase{"ALaw16k", IPCamAudio::kALaw, 16000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IPCamAudio, OutputLengthByKind) {
    struct Row {
        int kind;
        int input;
        int output;
    };
    // For the G.726 kinds the output is input * 16 / code bits, rounded down: 300 bytes of 3-bit
    // codes hold 800 samples, 1600 bytes, and 101 bytes of 5-bit codes give 323.2, so 323. The
    // G.711 kinds and kNone double the length; 16-bit PCM and raw keep it, raw even when it is
    // odd.
    const Row rows[] = {
        {IPCamAudio::kALaw, 160, 320},      {IPCamAudio::kMuLaw, 160, 320},
        {IPCamAudio::kPcm16, 640, 640},     {IPCamAudio::kRaw, 333, 333},
        {IPCamAudio::kG726Code4, 80, 320},  {IPCamAudio::kG726Code3, 300, 1600},
        {IPCamAudio::kG726Code2, 40, 320},  {IPCamAudio::kG726Code5, 100, 320},
        {IPCamAudio::kG726Code5, 101, 323}, {IPCamAudio::kNone, 50, 100},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(IPCamAudio::OutputLengthFor(r.kind, r.input), r.output) << r.kind;
    }
}

TEST(IPCamAudio, VolumeCurveTable) {
    struct Row {
        int set;
        uint32_t word;
        int read;
        float gain;
    };
    // The level rises by 656 a step and stands in both 16-bit halves of the word; 50 gives 32800.
    // At 100 the product 65600 would not fit, and the level is 65535. Reading back must return 100
    // for it although 65535 / 656 is 99.9, which plain truncation would turn into 99. The gain is
    // level / 65535.
    const Row rows[] = {
        {100, 0xFFFFFFFFu, 100, 1.0f},
        {50, 32800u | (32800u << 16), 50, 32800 / 65535.0f},
        {1, 656u | (656u << 16), 1, 656 / 65535.0f},
        {99, 64944u | (64944u << 16), 99, 64944 / 65535.0f},
        {0, 0u, 0, 0.0f},
        {150, 0xFFFFFFFFu, 100, 1.0f},  // out of range is clamped, not wrapped into 16 bits
        {-3, 0u, 0, 0.0f},
    };
    tarv::AudioOutCapture capture;
    IPCamAudio player;
    player.SetCodecKind(IPCamAudio::kPcm16);
    EXPECT_EQ(player.GetVolume(), 0);  // nothing read yet
    ASSERT_TRUE(player.Open(1, 8000, 320));
    for (const Row& r : rows) {
        EXPECT_EQ(IPCamAudio::VolumeWordFor(r.set), r.word) << r.set;
        player.SetVolume(r.set);
        EXPECT_EQ(player.GetVolume(), r.read) << r.set;
        EXPECT_NEAR(capture.Outputs()[0].gain, r.gain, 1e-6) << r.set;
    }
}

TEST(IPCamAudio, VolumeGainScalesPlayedSamples) {
    tarv::AudioOutCapture capture;
    IPCamAudio player;
    player.SetCodecKind(IPCamAudio::kPcm16);
    ASSERT_TRUE(player.Open(1, 8000, 320));
    player.SetVolume(50);
    const std::vector<uint8_t> block = AsBytes(Sine(8000, 160));
    ASSERT_TRUE(player.PlayData(block.data(), static_cast<int>(block.size())));
    // The captured samples already carry the gain. 160 samples are 20 whole cycles, so the RMS is
    // 5657 halved, about 2828; the true gain of 32800 / 65535 adds some 3 to that, well within 60.
    EXPECT_NEAR(Rms(capture.Outputs()[0].samples), kAmplitude / std::sqrt(2.0) * 0.5, 60);
}

TEST(IPCamAudio, RateChangeReopensAtNewRate) {
    tarv::AudioOutCapture capture;
    IPCamAudio player;
    player.SetCodecKind(IPCamAudio::kPcm16);
    ASSERT_TRUE(player.Open(1, 8000, 320));
    const std::vector<uint8_t> a = AsBytes(Sine(8000, 160));
    ASSERT_TRUE(player.PlayData(a.data(), static_cast<int>(a.size())));
    player.Close();
    ASSERT_TRUE(player.Open(2, 16000, 640));
    const std::vector<uint8_t> b = AsBytes(Sine(16000, 320));
    ASSERT_TRUE(player.PlayData(b.data(), static_cast<int>(b.size())));

    const auto outs = capture.Outputs();
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(outs[0].rate, 8000);
    EXPECT_FALSE(outs[0].open);
    EXPECT_EQ(outs[0].samples.size(), 160u);
    EXPECT_EQ(outs[1].rate, 16000);
    EXPECT_EQ(outs[1].channels, 2);
    EXPECT_TRUE(outs[1].open);
    EXPECT_EQ(outs[1].samples.size(), 320u);
}

TEST(IPCamAudio, OpenWithoutCloseReplacesTheDevice) {
    tarv::AudioOutCapture capture;
    IPCamAudio player;
    ASSERT_TRUE(player.Open(1, 8000, 160));
    ASSERT_TRUE(player.Open(1, 16000, 320));
    const auto outs = capture.Outputs();
    ASSERT_EQ(outs.size(), 2u);
    // The second Open has to close the first device itself, as no Close was called in between.
    EXPECT_FALSE(outs[0].open);
    EXPECT_TRUE(outs[1].open);
}

// A device that does not play leaves at most four blocks in flight; a fifth block is dropped
// instead of overwriting one still queued, and the header index stays.
TEST(IPCamAudio, StalledDeviceKeepsFourBlocksAndDropsTheRest) {
    tarv::AudioOutCapture capture;
    capture.SetHold(true);
    IPCamAudio player;
    player.SetCodecKind(IPCamAudio::kPcm16);
    ASSERT_TRUE(player.Open(1, 8000, 320));
    const std::vector<uint8_t> block = AsBytes(Sine(8000, 160));
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(player.PlayData(block.data(), 320)) << i;
    }
    // The index goes round 0 to 3, so four blocks bring it back to 0, the slot of the oldest
    // block. With the device held that slot is still queued, and a fifth block written there would
    // change sound not yet played. Once drained, the slot takes a block and the index moves to 1.
    EXPECT_EQ(player.WaveHeaderIndex(), 0);
    EXPECT_FALSE(player.PlayData(block.data(), 320));
    EXPECT_EQ(player.WaveHeaderIndex(), 0);
    EXPECT_EQ(capture.Outputs()[0].samples.size(), 4u * 160u);

    capture.Drain();
    EXPECT_TRUE(player.PlayData(block.data(), 320));
    EXPECT_EQ(player.WaveHeaderIndex(), 1);
}

// G.711 blocks above 96000 bytes expand past 192000 bytes; the expansion buffer grows with the
// block instead of being overrun.
TEST(IPCamAudio, LargeG711BlockExpandsWithoutOverflow) {
    tarv::AudioOutCapture capture;
    IPCamAudio player;
    player.SetCodecKind(IPCamAudio::kMuLaw);
    // 120000 codes expand to 240000 bytes, past the 192000 named above.
    const int n = 120000;
    ASSERT_TRUE(player.Open(1, 8000, n));
    const std::vector<uint8_t> codes = Encode(IPCamAudio::kMuLaw, Sine(8000, n));
    ASSERT_TRUE(player.PlayData(codes.data(), n));
    const auto outs = capture.Outputs();
    EXPECT_EQ(outs[0].samples.size(), static_cast<size_t>(n));
    EXPECT_NEAR(ZeroCrossingsPerSecond(outs[0].samples, 8000), 2000, 2);

    // The input buffer holds 2n bytes; a caller that fills all of it still stays in bounds.
    std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(player.Lock());
    std::memset(player.InputBuffer(), 0xFF, static_cast<size_t>(player.InputCapacity()));
    player.SetInputLength(player.InputCapacity());
    player.SetOutputLength(2 * player.InputCapacity());
    EXPECT_FALSE(player.Play());  // larger than the device blocks opened for
}

TEST(IPCamAudio, HostileLengthsAreRefused) {
    tarv::AudioOutCapture capture;
    IPCamAudio player;
    player.SetCodecKind(IPCamAudio::kPcm16);
    ASSERT_TRUE(player.Open(1, 8000, 320));
    std::vector<uint8_t> big(4096, 1);
    EXPECT_FALSE(player.PlayData(big.data(), 4096));  // beyond the opened block size
    EXPECT_FALSE(player.PlayData(nullptr, 320));
    EXPECT_FALSE(player.PlayData(big.data(), 0));

    struct Row {
        int kind;
        int inputLength;
        int outputLength;
    };
    const Row rows[] = {
        {IPCamAudio::kPcm16, 0, 100000},  // output beyond the input buffer
        {IPCamAudio::kRaw, 100000, 320},  // input length beyond the buffer
        {IPCamAudio::kRaw, -1, 320},     {IPCamAudio::kMuLaw, 0, 320},  // nothing to expand
        {IPCamAudio::kPcm16, 0, -5},
    };
    for (const Row& r : rows) {
        // Lengths set by hand do not come through PlayData's arguments, so Play must check them
        // itself. The guard is released at the end of each row.
        std::lock_guard<QOVA::QOVA_CRITICAL_ZONE> g(player.Lock());
        player.SetCodecKind(r.kind);
        player.SetInputLength(r.inputLength);
        player.SetOutputLength(r.outputLength);
        EXPECT_FALSE(player.Play()) << r.kind << " " << r.inputLength << " " << r.outputLength;
    }
    EXPECT_TRUE(capture.Outputs()[0].samples.empty());

    struct OpenRow {
        int channels;
        int rate;
        int input;
    };
    // 1 << 30 is still a positive int, but twice that, 2 to the 31st, no longer fits one.
    const OpenRow opens[] = {{0, 8000, 320},     {1, 0, 320},      {1, 8000, 0},   {1, 8000, -1},
                             {1, 8000, 1 << 30}, {100, 8000, 320}, {1, -8000, 320}};
    for (const OpenRow& o : opens) {
        IPCamAudio p;
        // Set first, so that the false below is Open's own doing and not a starting value.
        p.Enabled = true;
        EXPECT_FALSE(p.Open(o.channels, o.rate, o.input)) << o.channels << " " << o.rate;
        EXPECT_FALSE(p.Enabled);
    }
}

TEST(IPCamAudio, DeviceThatCannotOpenFailsUntilALaterOpen) {
    tarv::AudioOutCapture capture;
    capture.SetFailOpen(true);
    IPCamAudio player;
    player.SetCodecKind(IPCamAudio::kPcm16);
    player.Enabled = true;
    EXPECT_FALSE(player.Open(1, 8000, 320));
    EXPECT_FALSE(player.Enabled);
    const std::vector<uint8_t> block = AsBytes(Sine(8000, 160));
    EXPECT_FALSE(player.PlayData(block.data(), 320));
    capture.SetFailOpen(false);
    ASSERT_TRUE(player.Open(1, 8000, 320));
    EXPECT_TRUE(player.PlayData(block.data(), 320));
}

// The two-way-audio members are constructed and destroyed only: capture flag 0, nothing opened.
TEST(IPCamAudio, TwoWayAudioMembersStayIdle) {
    tarv::AudioOutCapture capture;
    {
        QOVA::QOVAAudioIn in;
        EXPECT_EQ(in.CaptureFlag(), 0);
        EXPECT_FALSE(in.HasThread());
        QOVA::QOVAAudioInAuthorizateTest probe;
        EXPECT_FALSE(probe.IsStarted());
        CAudioInReceiver talk;
        EXPECT_FALSE(talk.IsCapturing());
        EXPECT_FALSE(talk.IsStreaming());
        // Stopping a receiver that never started must do no harm and must not create a thread.
        talk.Stop();
        EXPECT_FALSE(talk.HasThread());
        IPCamAudio player;
    }
    EXPECT_TRUE(capture.Outputs().empty());
}

// Through the real SDL backend with SDL's disk driver, the samples played land in its file.
TEST(IPCamAudioSdl, DiskDriverWritesThePlayedSine) {
    tarv::test::TempDir dir;
    const std::string file = dir.File("out.raw");
    // SDL reads these two variables when its audio starts, so they must be in place before Open.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    const int rate = 16000;
    // 3200 samples, ten blocks of 640 bytes. The filter below also takes out the sine's own zeros,
    // 2 in each cycle of 16, so 2800 samples are expected.
    const std::vector<int16_t> sine = Sine(rate, rate / 5);
    // The device plays silence before the first block and, when a loaded machine starves it,
    // between blocks too. Silent samples are left out on both sides: what remains of the sine
    // must come out whole, in order and unchanged.
    auto audible = [](const std::vector<int16_t>& in) {
        std::vector<int16_t> out;
        std::copy_if(in.begin(), in.end(), std::back_inserter(out),
                     [](int16_t v) { return v != 0; });
        return out;
    };
    const std::vector<int16_t> expected = audible(sine);
    auto readSamples = [&file] {
        std::ifstream in(file, std::ios::binary);
        std::vector<char> raw((std::istreambuf_iterator<char>(in)), {});
        // The file may be read while it is being written; the division drops the odd byte of a
        // half-written sample.
        std::vector<int16_t> samples(raw.size() / 2);
        if (!samples.empty()) {
            std::memcpy(samples.data(), raw.data(), samples.size() * 2);
        }
        return samples;
    };
    {
        IPCamAudio player;
        player.SetCodecKind(IPCamAudio::kPcm16);
        ASSERT_TRUE(player.Open(1, rate, 640));
        const std::vector<uint8_t> bytes = AsBytes(sine);
        for (size_t at = 0; at < bytes.size();) {
            if (player.PlayData(bytes.data() + at, 640)) {
                // Moves on only when the block was taken. A refused block is offered again, as
                // skipping it would leave a gap in the sine.
                at += 640;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // device busy
            }
        }
        // Wait (bounded) until the device thread has written the whole sine to the file.
        for (int i = 0; i < 500; ++i) {
            if (audible(readSamples()).size() >= expected.size()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        player.Close();
    }
    unsetenv("SDL_DISKAUDIOFILE");
    // Tests that run later in this process get the dummy driver instead of writing to a file.
    setenv("SDL_AUDIODRIVER", "dummy", 1);

    const std::vector<int16_t> played = audible(readSamples());
    // Two empty lists would compare equal and pass.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(played, expected);
}

}  // namespace
