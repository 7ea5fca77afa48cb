// One player without a window plays a short recording of very large pictures (8192 x 4320
// H.264) while the host pulls its pictures as YUV and as 32-bit RGB, as a pane would. The peak
// memory growth of the process is set against the size of one such picture.
//
// The recording is generated in a child process, so that the encoder's memory does not count.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"

namespace {

constexpr int kWidth = 8192;
constexpr int kHeight = 4320;
constexpr int kFps = 5;
constexpr int kFrames = 20;
constexpr int64_t kStartUtc = 1704189600;
constexpr int64_t kZone = 8 * 3600;  // zone code 68 of the recorder headers

bool WaitFor(const std::function<bool()>& condition, int limitMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

long PeakKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main() {
    tarv::test::TempDir dir;
    const int64_t local = kStartUtc + kZone;
    const std::string avi = dir.File(tarv::test::RecordingFileName(local, local + kFrames / kFps));
    const pid_t maker = fork();
    if (maker == 0) {
        tarv::test::RecordingSpec spec;
        spec.video.codec = tarv::test::TestVideoCodec::H264;
        spec.video.width = kWidth;
        spec.video.height = kHeight;
        spec.video.fps = kFps;
        spec.video.gop = kFrames;
        spec.video.frames = kFrames;
        spec.start_utc = kStartUtc;
        const auto written = tarv::test::WriteRecording(avi, spec);
        _exit(written.video.packets.size() == kFrames ? 0 : 1);
    }
    int makerStatus = 0;
    if (maker < 0 || waitpid(maker, &makerStatus, 0) != maker || !WIFEXITED(makerStatus) ||
        WEXITSTATUS(makerStatus) != 0) {
        std::fprintf(stderr, "could not generate the recording\n");
        return 1;
    }

    const long before = PeakKb();
    char* handle = nullptr;
    CreateTarvPlayer(&handle, 0);
    TarvPlayerInfo info{};
    info.playerKind = 2;
    info.httpPort = 80;
    info.sipPort = 5060;
    info.recordType = -1;
    info.mediaPath = avi.c_str();
    if (handle == nullptr || RegisterTarvPlayerInfo(handle, &info, 0) != 0 ||
        !WaitFor([&] { return GetTarvPlayerStatus(handle) == TarvPlayerStatusReady; }, 60000)) {
        std::fprintf(stderr, "could not open the recording\n");
        return 1;
    }
    SendTarvPlayerCommand(handle, TarvPlayerCmdStart, nullptr);
    int pulls = 0;
    int pictures = 0;
    WaitFor(
        [&] {
            ++pulls;
            if (GetTarvPlayerImageData(handle) != nullptr) {
                ++pictures;
            }
            GetTarvPlayerCImageRGBData(handle, 32);
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
            return GetTarvPlayerStatus(handle) == TarvPlayerStatusIdle;
        },
        120000);
    const long peak = PeakKb();
    DestoryTarvPlayer(handle);
    std::free(handle);

    const double picture = kWidth * double{kHeight} * 1.5 / 1024.0;  // one YUV 4:2:0 picture
    std::printf("%dx%d H.264, %d frames: %d of %d pulls gave a picture\n", kWidth, kHeight, kFrames,
                pictures, pulls);
    std::printf("peak memory growth of one player: %.0f MB (%.1f YUV pictures of %.0f MB)\n",
                (peak - before) / 1024.0, (peak - before) / picture, picture / 1024.0);
    return 0;
}
