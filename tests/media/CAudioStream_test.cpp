#include "media/CAudioStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioOutCapture.h"
#include "platform/Clock.h"
#include "platform/Trace.h"
#include "tests/support/TempDir.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kAmplitude = 8000.0;
constexpr int kAac = 20;
constexpr int kPcm = 8;

// Interleaved 1 kHz sine, the same on every channel.
std::vector<int16_t> Sine(int rate, int channels, int frames) {
    std::vector<int16_t> s(static_cast<size_t>(frames * channels));
    for (int i = 0; i < frames; ++i) {
        const auto v =
            static_cast<int16_t>(std::lrint(kAmplitude * std::sin(2 * kPi * 1000.0 * i / rate)));
        for (int c = 0; c < channels; ++c) {
            s[static_cast<size_t>(i * channels + c)] = v;
        }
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

// Sign changes per second of the first channel: twice the sine's frequency.
double ZeroCrossingsPerSecond(const std::vector<int16_t>& s, int rate, int channels) {
    int crossings = 0;
    const size_t frames = s.size() / static_cast<size_t>(channels);
    for (size_t i = 1; i < frames; ++i) {
        if ((s[(i - 1) * channels] < 0) != (s[i * channels] < 0)) {
            ++crossings;
        }
    }
    return frames == 0 ? 0 : crossings * static_cast<double>(rate) / static_cast<double>(frames);
}

// Polls a condition that the feeder thread brings about; bounded so a fault fails, not hangs.
bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 4000; ++i) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

size_t CapturedSamples(const tarv::AudioOutCapture& capture) {
    const auto outs = capture.Outputs();
    return outs.empty() ? 0 : outs.back().samples.size();
}

struct FormatCase {
    const char* name;
    int kind, rate, channels, block;
    int wantRate, wantChannels, bufferBytes, queueCapacity, quarter;
};

class CAudioStreamFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CAudioStreamFormat, SizesFollowTheFormat) {
    const FormatCase c = GetParam();
    tarv::AudioOutCapture capture;
    CAudioStream stream;
    ASSERT_TRUE(stream.Open(nullptr, c.kind, c.rate, c.channels, c.block));
    const auto outs = capture.Outputs();
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].rate, c.wantRate);
    EXPECT_EQ(outs[0].channels, c.wantChannels);
    EXPECT_EQ(stream.BufferBytes(), c.bufferBytes);
    EXPECT_EQ(stream.QueueCapacity(), c.queueCapacity);
    EXPECT_EQ(stream.QuarterBytes(), c.quarter);
    EXPECT_EQ(stream.Volume(), 100);
    EXPECT_EQ(stream.AppliedVolume(), 100);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CAudioStreamFormat,
    ::testing::Values(
        FormatCase{"Aac48kStereo", kAac, 48000, 2, 4096, 48000, 2, 24000, 48000, 1024},
        FormatCase{"AacDefaults", kAac, 0, 0, 4096, 48000, 2, 24000, 48000, 1024},
        FormatCase{"G711At8kMono", 9, 8000, 1, 2048, 8000, 1, 2000, 8000, 500},
        FormatCase{"OtherDefaults", 9, -1, 0, 320, 8000, 1, 2000, 8000, 80},
        FormatCase{"Pcm16kMono", kPcm, 16000, 1, 640, 16000, 1, 4000, 16000, 160},
        // 22050 Hz stereo: capacity kept to whole frames
        FormatCase{"Aac22kStereo", kAac, 22050, 2, 4096, 22050, 2, 11024, 22048, 1024},
        // Blocks below four frames refill one frame at a time instead of dividing by zero.
        FormatCase{"TinyBlock", kAac, 48000, 2, 2, 48000, 2, 24000, 48000, 4},
        FormatCase{"ZeroBlock", kPcm, 8000, 1, 0, 8000, 1, 2000, 8000, 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct SineCase {
    const char* name;
    int kind, rate, channels, blockFrames;
};

class CAudioStreamSine : public ::testing::TestWithParam<SineCase> {};

// One second of a 1 kHz sine, written block by block as the decoder does, reaches the device
// whole, unchanged and at the stream's rate.
TEST_P(CAudioStreamSine, ReachesDeviceWithRateCountAndEnergy) {
    const SineCase c = GetParam();
    tarv::AudioOutCapture capture;
    CAudioStream stream;
    const int blockBytes = c.blockFrames * 2 * c.channels;
    ASSERT_TRUE(stream.Open(nullptr, c.kind, c.rate, c.channels, blockBytes));
    stream.Start();
    ASSERT_TRUE(stream.SetPlaying(true));

    const std::vector<int16_t> sine = Sine(c.rate, c.channels, c.rate);
    const auto* bytes = reinterpret_cast<const uint8_t*>(sine.data());
    const size_t total = sine.size() * 2;
    for (size_t at = 0; at < total; at += static_cast<size_t>(blockBytes)) {
        // Write at the pace the queue drains, so nothing overflows.
        ASSERT_TRUE(
            WaitFor([&] { return stream.QueuedBytes() + blockBytes <= stream.QueueCapacity(); }));
        stream.Write(bytes + at, static_cast<int>(std::min<size_t>(blockBytes, total - at)));
    }
    ASSERT_TRUE(WaitFor([&] { return CapturedSamples(capture) >= sine.size(); }));
    stream.Close();

    const auto outs = capture.Outputs();
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].rate, c.rate);
    EXPECT_EQ(outs[0].channels, c.channels);
    EXPECT_EQ(outs[0].samples, sine);
    EXPECT_NEAR(Rms(outs[0].samples), kAmplitude / std::sqrt(2.0), kAmplitude * 0.01);
    EXPECT_NEAR(ZeroCrossingsPerSecond(outs[0].samples, c.rate, c.channels), 2000, 2);
}

INSTANTIATE_TEST_SUITE_P(Rates, CAudioStreamSine,
                         ::testing::Values(SineCase{"Pcm16kMono", kPcm, 16000, 1, 320},
                                           SineCase{"Aac48kStereo", kAac, 48000, 2, 1024},
                                           SineCase{"Aac48kMonoOddBlock", kAac, 48000, 1, 999}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CAudioStream, VolumeCurveTable) {
    struct Row {
        int volume;
        int attenuation;
        float gain;
    };
    const Row rows[] = {
        {0, -10000, 0.0f},      {100, 0, 1.0f},       {10, -10000, 0.0f}, {1, -10000, 0.0f},
        {50, -3010, 0.031261f}, {99, -43, 0.951700f}, {-7, -10000, 0.0f}, {250, 0, 1.0f},
    };
    tarv::AudioOutCapture capture;
    CAudioStream stream;
    ASSERT_TRUE(stream.Open(nullptr, kAac, 48000, 2, 4096));
    for (const Row& r : rows) {
        EXPECT_EQ(CAudioStream::AttenuationFor(r.volume), r.attenuation) << r.volume;
        EXPECT_NEAR(CAudioStream::GainFor(r.attenuation), r.gain, 1e-4) << r.volume;
        stream.SetVolume(r.volume, true);
        EXPECT_NEAR(capture.Outputs()[0].gain, r.gain, 1e-4) << r.volume;
    }
}

// Start keeps the stream silent until data arrives; the first write restores the volume. (Once
// the feeder has played the block the queue runs dry and mutes the stream again, maybe before
// the test looks: the restore is read from the gains the device was given, in order.)
TEST(CAudioStream, StartIsSilentUntilData) {
    tarv::AudioOutCapture capture;
    CAudioStream stream;
    ASSERT_TRUE(stream.Open(nullptr, kAac, 48000, 2, 4096));
    stream.SetVolume(50, true);
    stream.Start();
    EXPECT_EQ(stream.AppliedVolume(), 0);
    EXPECT_EQ(capture.Outputs()[0].gain, 0.0f);
    ASSERT_TRUE(stream.SetPlaying(true));
    const size_t mark = capture.Outputs()[0].gainChanges.size();
    const std::vector<int16_t> block = Sine(48000, 2, 1024);
    stream.Write(reinterpret_cast<const uint8_t*>(block.data()), 4096);
    const std::vector<float> gains = capture.Outputs()[0].gainChanges;
    // Until the write the stream stays silent (the feeder may mute it again meanwhile); the
    // write then gives the device volume 50's gain.
    size_t at = mark;
    while (at < gains.size() && gains[at] == 0.0f) {
        ++at;
    }
    ASSERT_LT(at, gains.size()) << "the write gave the device no gain";
    EXPECT_NEAR(gains[at], CAudioStream::GainFor(CAudioStream::AttenuationFor(50)), 1e-4);
}

// A mute chosen while the stream is silent stays: the next data does not bring the sound back.
TEST(CAudioStream, MuteWhileSilentIsKept) {
    tarv::AudioOutCapture capture;
    CAudioStream stream;
    ASSERT_TRUE(stream.Open(nullptr, kAac, 48000, 2, 4096));
    stream.Start();
    ASSERT_TRUE(stream.SetPlaying(true));
    stream.SetVolume(0, true);
    const std::vector<int16_t> block = Sine(48000, 2, 1024);
    stream.Write(reinterpret_cast<const uint8_t*>(block.data()), 4096);
    ASSERT_TRUE(WaitFor([&] { return CapturedSamples(capture) >= block.size(); }));
    stream.Close();
    const auto outs = capture.Outputs();
    EXPECT_EQ(Rms(outs[0].samples), 0.0);
}

// Without data for more than 1000 ms the output is muted; the next write unmutes it.
TEST(CAudioStream, IdleOutputIsMutedAfterOneSecond) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    tarv::AudioOutCapture capture;
    CAudioStream stream;
    ASSERT_TRUE(stream.Open(nullptr, kPcm, 16000, 1, 640));
    stream.Start();
    ASSERT_TRUE(stream.SetPlaying(true));
    const std::vector<int16_t> block = Sine(16000, 1, 320);
    const auto* bytes = reinterpret_cast<const uint8_t*>(block.data());
    stream.Write(bytes, 640);
    ASSERT_TRUE(WaitFor([&] { return CapturedSamples(capture) >= 320; }));
    EXPECT_FALSE(stream.IdleMuted());

    clock.Advance(1001);
    ASSERT_TRUE(WaitFor([&] { return stream.IdleMuted(); }));
    EXPECT_EQ(stream.AppliedVolume(), 0);
    EXPECT_EQ(capture.Outputs()[0].gain, 0.0f);

    stream.Write(bytes, 640);
    EXPECT_FALSE(stream.IdleMuted());
    ASSERT_TRUE(WaitFor([&] { return CapturedSamples(capture) >= 640; }));
    const auto outs = capture.Outputs();
    const std::vector<int16_t> second(outs[0].samples.begin() + 320, outs[0].samples.end());
    EXPECT_EQ(second, block);
}

// A block larger than the queue fills it, requests a flush and drops the rest, with both traces;
// only the queued part ever reaches the device.
TEST(CAudioStream, OversizedBlockFillsQueueAndDropsTheRest) {
    tarv::TraceCapture traces;
    tarv::AudioOutCapture capture;
    capture.SetHold(true);  // the device plays nothing, so the queue is not drained meanwhile
    CAudioStream stream;
    ASSERT_TRUE(stream.Open(nullptr, kPcm, 8000, 1, 320));
    stream.Start();
    ASSERT_TRUE(stream.SetPlaying(true));
    // Let the feeder fill the (empty) device once, so it holds still while we write.
    const std::vector<int16_t> big = Sine(8000, 1, 5000);  // 10000 bytes, queue holds 8000
    stream.Write(reinterpret_cast<const uint8_t*>(big.data()), 10000);
    EXPECT_TRUE(traces.Contains("-----[DS-Stream]Size[10000] > m_iAudioBufferSize[8000]!!-----"));
    EXPECT_TRUE(traces.Contains("-----[DS-Stream]Drop > 100 Audio Data Size[2000]!!-----"));

    // Play the device out until the whole queue has moved.
    ASSERT_TRUE(WaitFor([&] {
        capture.Drain();
        return stream.QueuedBytes() == 0 && CapturedSamples(capture) >= 4000;
    }));
    stream.Close();
    const auto outs = capture.Outputs();
    ASSERT_EQ(outs[0].samples.size(), 4000u);
    EXPECT_TRUE(std::equal(outs[0].samples.begin(), outs[0].samples.end(), big.begin()));
}

// A device that holds its buffer gets no more than 1/8 s queued.
TEST(CAudioStream, DeviceQueueIsCappedAtTheBuffer) {
    tarv::AudioOutCapture capture;
    capture.SetHold(true);
    CAudioStream stream;
    ASSERT_TRUE(stream.Open(nullptr, kPcm, 16000, 1, 600));
    ASSERT_EQ(stream.QuarterBytes(), 150);
    stream.Start();
    ASSERT_TRUE(stream.SetPlaying(true));
    const std::vector<int16_t> block = Sine(16000, 1, 4000);
    stream.Write(reinterpret_cast<const uint8_t*>(block.data()), 8000);
    ASSERT_TRUE(WaitFor([&] { return stream.QueuedBytes() <= 8000 - 3900; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // further feeder passes
    // The 4000-byte buffer is filled in whole 150-byte quarters.
    EXPECT_EQ(capture.Outputs()[0].pendingBytes, 3900u);
    EXPECT_EQ(stream.QueuedBytes(), 8000 - 3900);
}

// Close wakes the feeder, which mutes the output on its way out before the device closes; the
// thread is joined, never abandoned.
TEST(CAudioStream, CloseEndsTheFeederThenTheDevice) {
    tarv::AudioOutCapture capture;
    CAudioStream stream;
    ASSERT_TRUE(stream.Open(nullptr, kAac, 48000, 2, 4096));
    stream.Close();
    EXPECT_FALSE(stream.IsOpen());
    EXPECT_FALSE(stream.HasBuffer());
    const auto outs = capture.Outputs();
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_FALSE(outs[0].open);
    ASSERT_FALSE(outs[0].gainChanges.empty());
    EXPECT_EQ(outs[0].gainChanges.back(), 0.0f);
    stream.Close();  // a second close does nothing
}

TEST(CAudioStream, RateChangeReopensAtNewRate) {
    tarv::AudioOutCapture capture;
    CAudioStream stream;
    ASSERT_TRUE(stream.Open(nullptr, kAac, 16000, 1, 2048));
    EXPECT_EQ(stream.SampleRate(), 16000);
    stream.Close();
    ASSERT_TRUE(stream.Open(nullptr, kAac, 48000, 2, 4096));
    EXPECT_EQ(stream.SampleRate(), 48000);
    // Opening again without a close also replaces the device.
    ASSERT_TRUE(stream.Open(nullptr, kAac, 44100, 2, 4096));
    const auto outs = capture.Outputs();
    ASSERT_EQ(outs.size(), 3u);
    EXPECT_EQ(outs[0].rate, 16000);
    EXPECT_FALSE(outs[0].open);
    EXPECT_EQ(outs[1].rate, 48000);
    EXPECT_FALSE(outs[1].open);
    EXPECT_EQ(outs[2].rate, 44100);
    EXPECT_TRUE(outs[2].open);
}

// A device that cannot open: false, but the stream stays marked open so the decoder falls back
// to the block player; nothing else does anything.
TEST(CAudioStream, DeviceThatCannotOpen) {
    tarv::TraceCapture traces;
    tarv::AudioOutCapture capture;
    capture.SetFailOpen(true);
    CAudioStream stream;
    EXPECT_FALSE(stream.Open(nullptr, kAac, 48000, 2, 4096));
    EXPECT_TRUE(stream.IsOpen());
    EXPECT_FALSE(stream.HasBuffer());
    EXPECT_TRUE(traces.Contains("-----[CAudioStream] Unable to create DirectSound object.-----"));
    stream.Start();
    EXPECT_FALSE(stream.SetPlaying(true));
    const std::vector<int16_t> block = Sine(48000, 2, 1024);
    stream.Write(reinterpret_cast<const uint8_t*>(block.data()), 4096);
    EXPECT_EQ(stream.QueuedBytes(), 0);
    stream.Close();
    EXPECT_FALSE(stream.IsOpen());
}

// Writers, volume changes and resets on several threads against the feeder (run under TSan).
TEST(CAudioStream, ConcurrentOwnersAndFeeder) {
    tarv::AudioOutCapture capture;
    CAudioStream stream;
    ASSERT_TRUE(stream.Open(nullptr, kAac, 48000, 2, 4096));
    stream.Start();
    ASSERT_TRUE(stream.SetPlaying(true));
    const std::vector<int16_t> block = Sine(48000, 2, 1024);
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            stream.Write(reinterpret_cast<const uint8_t*>(block.data()), 4096);
        }
    });
    std::thread owner([&] {
        for (int i = 0; i < 200; ++i) {
            stream.SetVolume(i % 101, true);
            if (i % 50 == 0) {
                stream.ResetQueue(true);
            }
        }
    });
    writer.join();
    owner.join();
    stream.Close();
    EXPECT_FALSE(capture.Outputs()[0].open);
}

// Frames of interleaved stereo samples that are not silent on both channels.
std::vector<int16_t> SoundingFrames(const std::vector<int16_t>& samples) {
    std::vector<int16_t> out;
    for (size_t i = 0; i + 1 < samples.size(); i += 2) {
        if (samples[i] != 0 || samples[i + 1] != 0) {
            out.push_back(samples[i]);
            out.push_back(samples[i + 1]);
        }
    }
    return out;
}

// Through the real SDL backend, on SDL's disk driver, which writes every sample the device
// plays to a file: the tone written reaches the device whole and unchanged, at full volume. The
// device plays silence before the first write and whenever its queue runs dry (a loaded machine
// may starve it), so silent frames are left out of the comparison on both sides.
TEST(CAudioStreamSdl, PlaysThroughSdl) {
    tarv::test::TempDir dir;
    const std::string played = dir.File("played.raw");
    const char* driver = std::getenv("SDL_AUDIODRIVER");
    const std::string previousDriver = driver != nullptr ? driver : "";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", played.c_str(), 1);

    constexpr int kFrames = 10 * 1024;
    const std::vector<int16_t> tone = Sine(48000, 2, kFrames);
    const std::vector<int16_t> expected = SoundingFrames(tone);
    std::vector<int16_t> heard;
    bool arrived = false;
    {
        CAudioStream stream;
        ASSERT_TRUE(stream.Open(nullptr, kAac, 48000, 2, 4096));
        stream.Start();
        ASSERT_TRUE(stream.SetPlaying(true));
        for (int i = 0; i < kFrames / 1024; ++i) {
            stream.Write(reinterpret_cast<const uint8_t*>(tone.data() + i * 2048), 4096);
        }
        arrived = WaitFor([&] {
            const std::string bytes = tarv::test::ReadFile(played);
            std::vector<int16_t> all(bytes.size() / 2);
            if (!all.empty()) {
                std::memcpy(all.data(), bytes.data(), all.size() * 2);
            }
            heard = SoundingFrames(all);
            return heard.size() >= expected.size();
        });
        stream.Close();
    }
    if (previousDriver.empty()) {
        unsetenv("SDL_AUDIODRIVER");
    } else {
        setenv("SDL_AUDIODRIVER", previousDriver.c_str(), 1);
    }
    unsetenv("SDL_DISKAUDIOFILE");
    EXPECT_TRUE(arrived) << heard.size() << " of " << expected.size() << " samples reached SDL";
    EXPECT_EQ(heard, expected);
}

}  // namespace
