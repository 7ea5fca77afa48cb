// labels: slow
// Command 2 (stop) of a player whose sound is playing, while SDL's close of the audio device is
// slow (this program's SDL_CloseAudioDevice waits 1.5 s first, as a sound server that is slow
// to let a device go makes SDL wait): the stop returns long before the close has run, the close
// runs on another thread, and a play that follows gives sound again, on SDL's disk driver.
// For G.711 (the block player) and AAC (the streamed output). Its own process: SDL's driver and
// the closer are process-wide.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/TarvPlayer.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/SlowSdlClose.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::HoldSdlCloses;
using tarv::test::ReleaseSdlCloses;
using tarv::test::SdlClosesDone;
using tarv::test::SdlCloseThreads;
using tarv::test::SetSdlCloseDelayMs;
using tarv::test::TempDir;
using tarv::test::TestAudioCodec;
using tarv::test::WaitFor;

constexpr int64_t kStartUtc = 1704189600;
constexpr int64_t kZone = 28800;
constexpr int kSlowCloseMs = 1500;

std::string WriteClipWithSound(const TempDir& dir, TestAudioCodec codec) {
    tarv::test::RecordingSpec spec;
    spec.video.codec = tarv::test::TestVideoCodec::Mjpeg420;
    spec.video.width = 64;
    spec.video.height = 48;
    spec.video.fps = 10;
    spec.video.frames = 300;
    spec.audio.codec = codec;
    spec.audio.sample_rate = codec == TestAudioCodec::Aac ? 16000 : 8000;
    spec.audio.duration_ms = 30000;
    spec.start_utc = kStartUtc;
    const int64_t local = kStartUtc + kZone;
    const std::string path = dir.File(tarv::test::RecordingFileName(local, local + 30));
    tarv::test::WriteRecording(path, spec);
    return path;
}

// Samples other than silence that SDL's disk driver wrote to the file so far.
size_t AudibleSamples(const std::string& file) {
    const std::string bytes = tarv::test::ReadFile(file);
    size_t audible = 0;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        int16_t sample = 0;
        std::memcpy(&sample, bytes.data() + i, 2);
        audible += sample != 0 ? 1 : 0;
    }
    return audible;
}

class StopWithSound : public ::testing::TestWithParam<TestAudioCodec> {
  protected:
    void SetUp() override { setenv("SDL_AUDIODRIVER", "disk", 1); }
    void TearDown() override {
        ReleaseSdlCloses();
        SetSdlCloseDelayMs(0);
        unsetenv("SDL_DISKAUDIOFILE");
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
    // Plays with sound on until the disk driver has written a second of it.
    void PlayWithSound(TarvPlayer& player, const std::string& soundFile) {
        setenv("SDL_DISKAUDIOFILE", soundFile.c_str(), 1);
        ASSERT_TRUE(player.SendCommand(TarvPlayerCmdStart, nullptr));
        ASSERT_TRUE(WaitFor([&] { return player.GetStatus() == 1; }));
        // A new playback stream starts without sound: switch it off and on again.
        uint8_t off = 0;
        uint8_t on = 1;
        ASSERT_TRUE(player.SendCommand(TarvPlayerCmdAudio, &off));
        ASSERT_TRUE(player.SendCommand(TarvPlayerCmdAudio, &on));
        EXPECT_TRUE(WaitFor([&] { return AudibleSamples(soundFile) > 8000; }, 20000))
            << AudibleSamples(soundFile) << " audible samples in " << soundFile;
    }
    TempDir dir_;
};

TEST_P(StopWithSound, StopDoesNotWaitForTheDeviceToCloseAndPlayGivesSoundAgain) {
    const std::string clip = WriteClipWithSound(dir_, GetParam());
    TarvPlayer player{0, "en-us"};
    TarvPlayerPlaybackRecord record;
    record.mediaPath = clip;
    ASSERT_TRUE(player.RegisterInfo(kPlayerTypePlayback, record, false));
    ASSERT_TRUE(WaitFor([&] { return player.GetStatus() == 5; }));

    const int closesBefore = SdlClosesDone();
    // Play, stop while SDL's close is held (a stop that waited for it would return only after a
    // minute, with the device closed), then play again (status 0: command 1 opens the recording
    // again) while the first device is still closing.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_NO_FATAL_FAILURE(
            PlayWithSound(player, dir_.File("sound" + std::to_string(round) + ".raw")));
        const int closesBeforeStop = SdlClosesDone();
        HoldSdlCloses();
        ASSERT_TRUE(player.SendCommand(TarvPlayerCmdStop, nullptr));
        EXPECT_EQ(SdlClosesDone(), closesBeforeStop) << "the stop waited for the device to close";
        EXPECT_EQ(player.GetStatus(), 0);
        SetSdlCloseDelayMs(kSlowCloseMs);
        ReleaseSdlCloses();
    }
    // Both devices closed, neither on the thread that sent the stops.
    ASSERT_TRUE(WaitFor([&] { return SdlClosesDone() >= closesBefore + 2; }, 20000));
    const std::vector<std::thread::id> threads = SdlCloseThreads();
    for (size_t i = static_cast<size_t>(closesBefore); i < threads.size(); ++i) {
        EXPECT_NE(threads[i], std::this_thread::get_id()) << "close " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, StopWithSound,
                         ::testing::Values(TestAudioCodec::Mulaw, TestAudioCodec::Aac),
                         [](const auto& info) {
                             return info.param == TestAudioCodec::Mulaw ? "G711" : "Aac";
                         });

}  // namespace
