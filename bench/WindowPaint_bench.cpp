// Painting into windows: sixteen players of a ten-second 1080p25 H.264 recording each painting
// a 480x270 window, against the same sixteen players without windows (the process's CPU
// seconds for each run, and the difference a player); the duration of one paint tick (the
// picture scaled when it changed, the on-screen lines, the copy to the window) at 480x270 and
// 1920x1080, p50 and p99, through MIT-SHM and through plain PutImage requests; the periods of the
// paint timer of a 1920x1080 window playing 25 fps video, and the intervals between the paints
// that showed a new picture; and the CPU of a paused windowed player. Arguments pick sections:
// ticks, periods, sixteen, paused (default: all).
//
// Needs an X display ($DISPLAY, e.g. under xvfb-run -s "-screen 0 2560x1600x24").
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "engine/TarvPlayerLibrary.h"
#include "media/AssembledFrame.h"
#include "media/CDecoderInterface.h"
#include "media/OsdComposer.h"
#include "media/OsdText.h"
#include "media/PictureSnapshot.h"
#include "platform/XcbPaintTarget.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/XcbWindows.h"

namespace {

constexpr int kPlayers = 16;
constexpr int kSeconds = 10;
constexpr int kFps = 25;
constexpr int64_t kStartUtc = 1704189600;
constexpr int64_t kZone = 8 * 3600;

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
           u.ru_stime.tv_usec / 1e6;
}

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

int MakeRecording(const std::string& avi) {
    tarv::test::RecordingSpec spec;
    spec.video.codec = tarv::test::TestVideoCodec::H264;
    spec.video.width = 1920;
    spec.video.height = 1080;
    spec.video.fps = kFps;
    spec.video.gop = 2 * kFps;
    spec.video.frames = kSeconds * kFps;
    spec.start_utc = kStartUtc;
    return tarv::test::WriteRecording(avi, spec).video.packets.size() == kSeconds * kFps ? 0 : 1;
}

// Sixteen players of the recording to its end, with or without windows; CPU seconds, or -1.
double PlaySixteen(const std::string& avi, const std::vector<uint32_t>& windows) {
    const double before = CpuSeconds();
    std::vector<char*> handles(kPlayers, nullptr);
    for (int i = 0; i < kPlayers; ++i) {
        CreateTarvPlayer(&handles[i], windows.empty() ? 0 : windows[i]);
        TarvPlayerInfo info{};
        info.playerKind = 2;
        info.httpPort = 80;
        info.sipPort = 5060;
        info.recordType = -1;
        info.mediaPath = avi.c_str();
        if (handles[i] == nullptr || RegisterTarvPlayerInfo(handles[i], &info, 0) != 0) {
            return -1;
        }
    }
    for (char* h : handles) {
        if (!WaitFor([&] { return GetTarvPlayerStatus(h) == TarvPlayerStatusReady; }, 30000)) {
            return -1;
        }
    }
    for (char* h : handles) {
        SendTarvPlayerCommand(h, TarvPlayerCmdStart, nullptr);
    }
    for (char* h : handles) {
        WaitFor([&] { return GetTarvPlayerStatus(h) == TarvPlayerStatusIdle; }, kSeconds * 4000);
    }
    const double used = CpuSeconds() - before;
    for (char* h : handles) {
        DestoryTarvPlayer(h);
        std::free(h);
    }
    return used;
}

std::shared_ptr<const PictureSnapshot> Picture(int w, int h, int marker) {
    std::vector<uint8_t> y, u, v;
    tarv::test::DrawTestPattern(w, h, marker, true, y, u, v);
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    av_frame_get_buffer(frame, 0);
    for (int row = 0; row < h; ++row) {
        std::copy_n(&y[row * w], w, frame->data[0] + row * frame->linesize[0]);
    }
    for (int row = 0; row < h / 2; ++row) {
        std::copy_n(&u[row * w / 2], w / 2, frame->data[1] + row * frame->linesize[1]);
        std::copy_n(&v[row * w / 2], w / 2, frame->data[2] + row * frame->linesize[2]);
    }
    auto picture = PictureSnapshot::Take(frame);
    av_frame_free(&frame);
    return picture;
}

// The work of one paint tick, timed as the renderer does it: the window asked for, a new 1080p
// picture every second tick (25 fps content at the 50 Hz paint rate), letterboxed, two lines of
// text, composed and copied to a real window only when the scene changed. p50 and p99 of every
// tick, and of the ticks that had a new picture.
void TickDurations(tarv::test::XcbWindows& x, int width, int height,
                   tarv::XcbPaintTarget::Upload upload) {
    const uint32_t window = x.Create(width, height);
    tarv::XcbPaintTarget target(upload);
    OsdComposer composer;
    int w = 0, h = 0;
    if (window == 0 || !target.WindowSize(window, &w, &h) || !composer.Resize(w, h)) {
        std::printf("no window of %dx%d\n", width, height);
        return;
    }
    const auto fonts = tarv::osd::ComputeFontHeights(0, 0, h);
    composer.SetFonts("Arial", fonts.line, "Arial", fonts.subtitle);
    const std::shared_ptr<const PictureSnapshot> pictures[2] = {Picture(1920, 1080, 1),
                                                                Picture(1920, 1080, 2)};
    const tarv::render::Rect dest = tarv::render::LetterboxLayout(true, 1920, 1080, {0, 0, w, h});
    std::vector<double> all;
    std::vector<double> changed;
    tarv::XcbPaintTarget::Path path = tarv::XcbPaintTarget::Path::kNone;
    for (int tick = 0; tick < 1000; ++tick) {
        const auto start = std::chrono::steady_clock::now();
        target.WindowSize(window, &w, &h);
        OsdComposer::Scene scene;
        scene.picture = pictures[(tick / 2) % 2];
        scene.source = {0, 0, 1920, 1080};
        scene.dest = dest;
        const int64_t second = tick / 50;
        scene.lines = tarv::osd::CollectLines(
            "NVR-1/Gate/GMT+08:00", "01/02/24 18:00:" + std::to_string(10 + second % 50), "", "");
        scene.lineBoxes = tarv::osd::LineBoxes(2, 0, dest, fonts.line);
        scene.lineColour = 0x4EB1E7;
        const bool composed = composer.Compose(std::move(scene));
        if (target.TakeExposed(window) || composed) {
            target.Present(window, composer.Surface());
            path = target.LastPath();
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        all.push_back(ms);
        if (composed) {
            changed.push_back(ms);
        }
        // The renderer's period: the server and the other players get their share.
        std::this_thread::sleep_for(std::chrono::milliseconds(20) -
                                    std::chrono::duration<double, std::milli>(ms));
    }
    std::sort(all.begin(), all.end());
    std::sort(changed.begin(), changed.end());
    const char* how = path == tarv::XcbPaintTarget::Path::kSharedMemory ? "MIT-SHM"
                      : path == tarv::XcbPaintTarget::Path::kRequests   ? "PutImage"
                      : path == tarv::XcbPaintTarget::Path::kCairo      ? "cairo-xcb"
                                                                        : "nothing";
    std::printf(
        "paint tick %4dx%-4d (%s): every tick p50 %.2f ms, p99 %.2f ms; ticks with a new "
        "picture p50 %.2f ms, p99 %.2f ms (period 20 ms)\n",
        width, height, how, all[all.size() / 2], all[all.size() * 99 / 100],
        changed[changed.size() / 2], changed[changed.size() * 99 / 100]);
    x.Destroy(window);
}

// A recordings player as the renderer sees it; every paint tick notes its time and how many
// paints the renderer had presented by then.
class TickingPlayer : public CDecoderInterface::Owner {
  public:
    explicit TickingPlayer(uint32_t window) : window_(window) {}
    TarvWindow GetWindow() override { return window_; }
    int GetRenderMode() override { return DECODER_FFMPEG_SW; }
    int GetStatus() override { return 1; }
    int GetPlayerType() override { return 3; }
    bool HasSession() override { return true; }
    int64_t GetLiveTime() override { return 0; }
    int64_t GetPlayTime() override { return 0; }
    bool GetImageID(int32_t* id) override {
        *id = 0;
        const CDecoderInterface* renderer = renderer_.load();
        std::lock_guard<std::mutex> guard(ticksLock_);
        ticks_.push_back({std::chrono::steady_clock::now(), renderer ? renderer->Paints() : 0});
        return true;
    }
    bool GetAudioDecoderInfo(std::string*) override { return false; }

    struct Tick {
        std::chrono::steady_clock::time_point at;
        uint64_t paints;
    };
    void Watch(const CDecoderInterface* renderer) { renderer_ = renderer; }
    std::vector<Tick> Ticks() {
        std::lock_guard<std::mutex> guard(ticksLock_);
        return ticks_;
    }

  private:
    const uint32_t window_;
    std::atomic<const CDecoderInterface*> renderer_{nullptr};
    std::mutex ticksLock_;  // guards ticks_
    std::vector<Tick> ticks_;
};

double Percentile(std::vector<double> v, int p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

// A 1920x1080 window painted from 25 fps 1080p video fed in real time for ten seconds: the
// periods between paint ticks (20 ms wanted) and between the paints that showed a new picture
// (40 ms wanted).
void PaintPeriods(tarv::test::XcbWindows& x) {
    tarv::test::VideoSpec spec;
    spec.width = 1920;
    spec.height = 1080;
    spec.fps = kFps;
    spec.gop = 2 * kFps;
    spec.frames = 4 * kFps;
    const auto video = tarv::test::EncodeVideo(spec);
    const uint32_t window = x.Create(1920, 1080);
    TickingPlayer player(window);
    {
        CDecoderInterface renderer(&player);
        player.Watch(&renderer);
        AssembledFrame record;
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < kSeconds * kFps; ++i) {
            const auto& packet = video.packets[static_cast<size_t>(i) % video.packets.size()];
            record.Assign(packet.data.data(), static_cast<uint32_t>(packet.data.size()));
            record.codec = video.codec_type;
            record.gopIndex = packet.key ? 0 : 1;
            renderer.ReceiveFrame(&record);
            record.length = 0;
            next += std::chrono::milliseconds(1000 / kFps);
            std::this_thread::sleep_until(next);
        }
        player.Watch(nullptr);
    }
    x.Destroy(window);
    const auto ticks = player.Ticks();
    std::vector<double> periods;
    std::vector<double> shown;
    auto lastShown = ticks.empty() ? std::chrono::steady_clock::time_point{} : ticks[0].at;
    for (size_t i = 1; i < ticks.size(); ++i) {
        periods.push_back(
            std::chrono::duration<double, std::milli>(ticks[i].at - ticks[i - 1].at).count());
        // A paint presented by tick i - 1 is counted by the time tick i starts.
        if (ticks[i].paints != ticks[i - 1].paints) {
            if (i > 1) {
                shown.push_back(
                    std::chrono::duration<double, std::milli>(ticks[i - 1].at - lastShown).count());
            }
            lastShown = ticks[i - 1].at;
        }
    }
    auto share = [](const std::vector<double>& v, double lo, double hi) {
        const auto n =
            std::count_if(v.begin(), v.end(), [&](double d) { return d < lo || d > hi; });
        return v.empty() ? 0.0 : 100.0 * static_cast<double>(n) / static_cast<double>(v.size());
    };
    double sum = 0;
    for (double d : periods) {
        sum += d;
    }
    // How far each tick came after its place on a 20 ms grid through the first tick.
    std::vector<double> late;
    for (const auto& tick : ticks) {
        const double since =
            std::chrono::duration<double, std::milli>(tick.at - ticks[0].at).count();
        late.push_back(since - 20.0 * std::floor(since / 20.0 + 0.25));
    }
    std::printf(
        "paint timer, 1920x1080 window, 25 fps: %zu ticks, mean period %.2f ms, p1 %.2f, p50 %.2f, "
        "p99 %.2f, max %.2f ms; outside 19-21 ms: %.1f %%\n",
        ticks.size(), periods.empty() ? 0.0 : sum / static_cast<double>(periods.size()),
        Percentile(periods, 1), Percentile(periods, 50), Percentile(periods, 99),
        Percentile(periods, 100), share(periods, 19, 21));
    std::printf("tick after its place on the 20 ms grid: p50 %.2f, p99 %.2f, max %.2f ms\n",
                Percentile(late, 50), Percentile(late, 99), Percentile(late, 100));
    std::printf(
        "new pictures shown: %zu, interval p1 %.1f, p50 %.1f, p99 %.1f ms; outside 38-42 ms: "
        "%.1f %%\n",
        shown.size(), Percentile(shown, 1), Percentile(shown, 50), Percentile(shown, 99),
        share(shown, 38, 42));
}

// A player of the recording started, then paused: the process's CPU over 5 s as a share of one
// core.
double PausedCpu(const std::string& avi, uint32_t window) {
    char* handle = nullptr;
    CreateTarvPlayer(&handle, window);
    TarvPlayerInfo info{};
    info.playerKind = 2;
    info.httpPort = 80;
    info.sipPort = 5060;
    info.recordType = -1;
    info.mediaPath = avi.c_str();
    RegisterTarvPlayerInfo(handle, &info, 0);
    WaitFor([&] { return GetTarvPlayerStatus(handle) == TarvPlayerStatusReady; }, 30000);
    SendTarvPlayerCommand(handle, TarvPlayerCmdStart, nullptr);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    SendTarvPlayerCommand(handle, TarvPlayerCmdPause, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double before = CpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double used = CpuSeconds() - before;
    DestoryTarvPlayer(handle);
    std::free(handle);
    return used / 5;
}

}  // namespace

int main(int argc, char** argv) {
    // Sections to run: "ticks", "sixteen", "paused" (all when none is named).
    auto wanted = [&](const char* name) {
        if (argc < 2) {
            return true;
        }
        for (int i = 1; i < argc; ++i) {
            if (std::string(argv[i]) == name) {
                return true;
            }
        }
        return false;
    };
    if (std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "needs an X display\n");
        return 1;
    }
    tarv::test::XcbWindows x;
    if (!x.Ok()) {
        std::fprintf(stderr, "cannot connect to the display\n");
        return 1;
    }
    if (wanted("ticks")) {
        for (auto upload : {tarv::XcbPaintTarget::Upload::kSharedMemoryWhenOffered,
                            tarv::XcbPaintTarget::Upload::kRequestsOnly}) {
            TickDurations(x, 480, 270, upload);
            TickDurations(x, 1920, 1080, upload);
        }
    }
    if (wanted("periods")) {
        PaintPeriods(x);
    }
    if (!wanted("sixteen") && !wanted("paused")) {
        return 0;
    }

    tarv::test::TempDir dir;
    const int64_t local = kStartUtc + kZone;
    const std::string avi = dir.File(tarv::test::RecordingFileName(local, local + kSeconds));
    const pid_t maker = fork();
    if (maker == 0) {
        _exit(MakeRecording(avi));
    }
    int status = 0;
    if (maker < 0 || waitpid(maker, &status, 0) != maker || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "could not generate the recording\n");
        return 1;
    }

    std::vector<uint32_t> windows;
    for (int i = 0; i < kPlayers; ++i) {
        windows.push_back(x.Create(480, 270, (i % 4) * 490, (i / 4) * 280));
    }
    if (wanted("sixteen")) {
        const double windowless = PlaySixteen(avi, {});
        const double windowed = PlaySixteen(avi, windows);
        if (windowless < 0 || windowed < 0) {
            std::fprintf(stderr, "the players did not play\n");
            return 1;
        }
        std::printf(
            "16 players, 1080p25 for %d s: windowless %.2f CPU s, painting 480x270 %.2f CPU s\n",
            kSeconds, windowless, windowed);
        std::printf("extra CPU of painting: %+.1f %% (aim: +30 %% or less), %.3f CPU s a player\n",
                    (windowed / windowless - 1) * 100, (windowed - windowless) / kPlayers);
    }
    if (!wanted("paused")) {
        return 0;
    }

    // A paused player, with and without a window: the painter has nothing new to paint.
    for (const uint32_t window : {0u, windows[0]}) {
        const double cpu = PausedCpu(avi, window);
        std::printf("paused player, %s: %.2f %% of one core\n",
                    window == 0 ? "windowless" : "painting 480x270", cpu * 100);
    }
    return 0;
}
