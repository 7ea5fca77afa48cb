// How long command 2 takes while the player's sound plays (a local recording with G.711 sound,
// switched on with command 17, so the sound output holds an open SDL device), next to the same
// stop without sound, and what a bare SDL program waits for when it closes a device that has
// played (what the stop used to wait for on the caller's thread). SDL's own default driver when
// one opens here (SDL_AUDIODRIVER unset), otherwise its disk driver into a temporary file; the
// label names the driver.
#include <SDL2/SDL.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/TarvPlayerLibrary.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"

namespace {

constexpr int64_t kStartUtc = 1704189600;
constexpr int64_t kZone = 8 * 3600;
constexpr int kSeconds = 60;

using Clock = std::chrono::steady_clock;
using tarv::bench::WaitFor;

tarv::test::TempDir& Dir() {
    static tarv::test::TempDir dir;
    return dir;
}

std::string& DriverName() {
    static std::string name;
    return name;
}

// Leaves SDL_AUDIODRIVER unset when SDL's default driver opens a real device, else sets the
// disk driver. Runs before any player exists.
void ChooseDriver() {
    unsetenv("SDL_AUDIODRIVER");
    std::string opened;
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) {
        SDL_AudioSpec want{};
        want.freq = 8000;
        want.format = AUDIO_S16SYS;
        want.channels = 1;
        want.samples = 512;
        const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
        if (id != 0) {
            opened = SDL_GetCurrentAudioDriver();
            SDL_CloseAudioDevice(id);
        }
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    if (opened.empty() || opened == "dummy" || opened == "disk") {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", Dir().File("sound.raw").c_str(), 1);
        DriverName() = "disk";
    } else {
        DriverName() = opened;
    }
}

const std::string& RecordingPath() {
    static const std::string path = [] {
        tarv::test::RecordingSpec spec;
        spec.video.codec = tarv::test::TestVideoCodec::Mjpeg420;
        spec.video.width = 320;
        spec.video.height = 240;
        spec.video.fps = 10;
        spec.video.frames = kSeconds * 10;
        spec.audio.codec = tarv::test::TestAudioCodec::Mulaw;
        spec.audio.duration_ms = kSeconds * 1000;
        spec.start_utc = kStartUtc;
        const int64_t local = kStartUtc + kZone;
        const std::string file = Dir().File(tarv::test::RecordingFileName(local, local + kSeconds));
        tarv::test::WriteRecording(file, spec);
        return file;
    }();
    return path;
}

// Command 2 of a playing player, with its sound on (argument 1) or off.
void BM_StopWhilePlaying(benchmark::State& state) {
    const bool sound = state.range(0) == 1;
    char* handle = nullptr;
    CreateTarvPlayer(&handle, 0);
    TarvPlayerInfo info{};
    info.playerKind = 2;
    info.recordType = -1;
    info.mediaPath = RecordingPath().c_str();
    RegisterTarvPlayerInfo(handle, &info, 0);
    WaitFor([&] { return GetTarvPlayerStatus(handle) == TarvPlayerStatusReady; }, 20000);
    for (auto _ : state) {
        SendTarvPlayerCommand(handle, TarvPlayerCmdStart, nullptr);
        WaitFor([&] { return GetTarvPlayerStatus(handle) == TarvPlayerStatusPlaying; }, 20000);
        if (sound) {
            uint8_t off = 0;
            uint8_t on = 1;
            SendTarvPlayerCommand(handle, TarvPlayerCmdAudio, &off);
            SendTarvPlayerCommand(handle, TarvPlayerCmdAudio, &on);
            WaitFor(
                [&] {
                    char* tag = nullptr;
                    const bool decoding = GetAudioDecoderInfo(handle, &tag) == 0 &&
                                          tag != nullptr && std::string(tag) != "NULL";
                    std::free(tag);
                    return decoding;
                },
                20000);
        }
        // Let the sound (or the pictures) run a while: the device is open and playing.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        const auto start = Clock::now();
        SendTarvPlayerCommand(handle, TarvPlayerCmdStop, nullptr);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        // The next iteration starts when the device has closed (its play opens a new one).
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
    }
    state.SetLabel(DriverName());
    DestoryTarvPlayer(handle);
    std::free(handle);
}
BENCHMARK(BM_StopWhilePlaying)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(15);

// A bare SDL program: open a device, play half a second, close it; the close alone is timed.
void BM_BareSdlDeviceClose(benchmark::State& state) {
    std::vector<int16_t> tone(4000);
    for (size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<int16_t>((i % 40) * 500 - 10000);
    }
    for (auto _ : state) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            state.SkipWithError("no SDL audio");
            break;
        }
        SDL_AudioSpec want{};
        want.freq = 8000;
        want.format = AUDIO_S16SYS;
        want.channels = 1;
        want.samples = 512;
        const SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, nullptr, 0);
        if (id == 0) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            state.SkipWithError("no SDL audio device");
            break;
        }
        SDL_QueueAudio(id, tone.data(), static_cast<Uint32>(tone.size() * 2));
        SDL_PauseAudioDevice(id, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto start = Clock::now();
        SDL_CloseAudioDevice(id);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    state.SetLabel(DriverName());
}
BENCHMARK(BM_BareSdlDeviceClose)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    ChooseDriver();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
