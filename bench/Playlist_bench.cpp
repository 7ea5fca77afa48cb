// Playlists: loading one of 10,000 cameras x 10 recordings (time and the process's peak
// memory), and writing the list files of 16 cameras x 100 local recordings with their probes on
// the probe pool (the list panel's own ProbeOnPool) while the user-interface loop goes on (wall
// time and the longest stretch in which the loop could not run, measured by a 1 ms timer).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <string>

#include "app/CameraFileLists.h"
#include "app/PlaylistFile.h"
#include "app/ProbeOnPool.h"
#include "tests/support/PlaylistWriter.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// On Linux ru_maxrss is in KiB and is a high-water mark for the whole process: it never falls, so
// it also holds the peaks of setup and of benchmarks run earlier.
long PeakRssKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void BM_LoadPlaylist(benchmark::State& state) {
    const int cameras = static_cast<int>(state.range(0));
    const int files = static_cast<int>(state.range(1));
    tarv::test::TempDir root;
    tarv::test::PlaylistSpec spec;
    spec.startTime = "20240102-000000";
    spec.endTime = "20240102-235959";
    for (int c = 0; c < cameras; ++c) {
        tarv::test::PlaylistCamera cam;
        // Sixteen cameras share one NVR prefix, so camera 17 gets the entry name NVR_1\NVR_Cam17.
        cam.entryName = "NVR_" + std::to_string(c / 16) + "\\NVR_Cam" + std::to_string(c);
        for (int f = 0; f < files; ++f) {
            char name[64];
            // f is used as the hour, so names are real times only up to 24 files per camera: f = 9
            // gives 20240102-090000-095959. c % 100 keeps the channel at two digits, so cameras 7
            // and 107 list the same file names and differ only by entry name.
            std::snprintf(name, sizeof name, "20240102-%02d0000-%02d5959-CH%02d.avi", f, f,
                          c % 100);
            cam.files.push_back(name);
        }
        cam.infos = {"1704153600;1704157200;1"};
        spec.cameras.push_back(cam);
    }
    const std::string path = root.File("big.list");
    tarv::test::WritePlaylist(path, spec);
    const QString temp = Q(root.File("tmp"));
    // Read after the playlist is built and written, so the growth counter shows only how far
    // loading pushes the peak beyond what setup had already reached.
    const long before = PeakRssKb();
    size_t records = 0;
    for (auto _ : state) {
        // Declared inside the loop so that each pass loads into a fresh object, whose destruction
        // is timed too.
        PlaylistContent content;
        if (LoadPlaylistFile(Q(path), temp, &content) != PlaylistLoadResult::kLoaded)
            state.SkipWithError("load failed");
        records = content.records.size();
        benchmark::DoNotOptimize(content);
    }
    state.counters["records"] = static_cast<double>(records);
    state.counters["peak_rss_MiB"] = PeakRssKb() / 1024.0;
    state.counters["peak_rss_growth_MiB"] = (PeakRssKb() - before) / 1024.0;
}
BENCHMARK(BM_LoadPlaylist)->Args({10000, 10})->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BuildCameraFileLists(benchmark::State& state) {
    const int cameras = static_cast<int>(state.range(0));
    const int files = static_cast<int>(state.range(1));
    tarv::test::TempDir root;
    tarv::test::RecordingSpec r;
    r.video.width = 320;
    r.video.height = 240;
    r.video.fps = 5;
    r.video.frames = 20;
    // Encoded once, outside the timed loop, and shared by every recording through r.frames, so it
    // must outlive the WriteRecording calls.
    const tarv::test::EncodedVideo frames = tarv::test::EncodeVideo(r.video);
    r.frames = &frames;
    std::vector<ChannelRecord> records(static_cast<size_t>(cameras));
    const std::string folder = root.File("export");
    QDir().mkpath(Q(folder));
    for (int c = 0; c < cameras; ++c) {
        ChannelRecord& rec = records[static_cast<size_t>(c)];
        rec.cameraEntryName = QString("cam%1").arg(c);
        rec.checked = true;
        for (int f = 0; f < files; ++f) {
            char name[64];
            // f counts minutes of the day: f = 75 gives 20240102-011500-011559.
            std::snprintf(name, sizeof name, "20240102-%02d%02d00-%02d%02d59-c%02d.avi", f / 60,
                          f % 60, f / 60, f % 60, c);
            tarv::test::WriteRecording(folder + "/" + name, r);
            rec.fileNames << name;
        }
    }
    const QString playlist = Q(folder + "/site.list");
    const QString temp = Q(root.File("tmp"));
    QDir().mkpath(temp);
    int64_t longestStall = 0;
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        int64_t last = 0;
        int64_t stall = 0;
        QTimer tick;
        // A tick can arrive only when the event loop runs, so the gap between two ticks is time
        // the loop was held up: ticks at 3 ms and 45 ms give a stall of 42.
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const int64_t now = static_cast<int64_t>(clock.elapsed());
            stall = std::max(stall, now - last);
            last = now;
        });
        tick.start(1);
        const CameraListsOutcome out =
            WriteCameraFileLists(records, playlist, temp, 0, 4102444800, ProbeOnPool);
        // Counts the gap after the last tick. If no tick came at all, last is still 0 and the
        // whole call counts as one stall. The explicit int64_t is needed because qint64 may be a
        // different type, which would break template deduction.
        stall = std::max<int64_t>(stall, clock.elapsed() - last);
        tick.stop();
        if (!out.failureText.isEmpty())
            state.SkipWithError("a probe failed");
        // Keeps the worst stall of all iterations, not an average.
        longestStall = std::max(longestStall, stall);
    }
    state.counters["longest_stall_ms"] = static_cast<double>(longestStall);
}
BENCHMARK(BM_BuildCameraFileLists)->Args({16, 100})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // Timers and event loops need the application object, so it is created before any benchmark
    // runs and outlives them all.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
