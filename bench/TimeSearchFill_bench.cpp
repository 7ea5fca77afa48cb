// The time-divided search on a one-hour 1080p H.264 recording (two frames a second, a key frame
// every five seconds), through the real engine: the time from opening a 12-cell search until
// every cell has its preview, and the longest stall of the user-interface thread meanwhile (the
// largest gap between ticks of a 1 ms timer). Qt runs on its offscreen platform.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <string>

#include "app/CTimeDivideSearch.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"

namespace {

constexpr int kFps = 2;
constexpr int kSeconds = 3600;

const std::string& RecordingPath() {
    static tarv::test::TempDir dir;
    static const std::string path = [] {
        tarv::test::RecordingSpec spec;
        spec.video.codec = tarv::test::TestVideoCodec::H264;
        spec.video.width = 1920;
        spec.video.height = 1080;
        spec.video.fps = kFps;
        spec.video.gop = 5 * kFps;
        spec.video.frames = kSeconds * kFps;
        const std::string file = dir.File("20240102-100000-110000.avi");
        tarv::test::WriteRecording(file, spec);
        return file;
    }();
    return path;
}

void BM_FillTwelveCells(benchmark::State& state) {
    const QString path = QString::fromStdString(RecordingPath());
    double longestStallMs = 0;
    int filled = 0;
    for (auto _ : state) {
        CTimeDivideSearch search;
        search.resize(1200, 720);
        QElapsedTimer sinceTick;
        qint64 stall = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&ticker, &QTimer::timeout,
                         [&] { stall = std::max(stall, sinceTick.restart()); });
        sinceTick.start();
        ticker.start(1);
        search.OpenFile(12, path);
        ticker.stop();
        longestStallMs = std::max(longestStallMs, double(stall));
        filled = 0;
        if (TimeSearchLevel* level = search.CurrentLevel())
            for (const auto& cell : level->cells)
                filled += cell->picture.isNull() ? 0 : 1;
    }
    state.counters["cells_filled"] = filled;
    state.counters["longest_gui_stall_ms"] = longestStallMs;
}
BENCHMARK(BM_FillTwelveCells)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    RecordingPath();  // written before the clock runs
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
