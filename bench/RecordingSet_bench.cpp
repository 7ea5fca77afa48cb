// Building a recording set from a ".da" list of 1,000 one-minute recordings, against a plain
// read of the same bytes. The recordings carry tiny H.264 frames (16 x 16, repeated) behind
// their recorder headers, so the cost measured is the parser's, not the disk's (the files stay
// in the page cache after they are written).
//
// Besides the wall time, each benchmark reports the processor time of the whole process per
// iteration ("process_cpu_ms", all threads): the set parses on several threads, the plain read on
// one, and on a busy machine the wall time of the threads says more about the load than about
// the work.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "media/RecordingSet.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"

using namespace tarv::test;

namespace {

constexpr int kRecordings = 1000;
constexpr int kFps = 25;
constexpr int kSeconds = 60;

struct Corpus {
    TempDir dir;
    std::string list;
    std::vector<std::string> paths;
    int64_t bytes = 0;

    Corpus() {
        av_log_set_level(AV_LOG_QUIET);
        VideoSpec v;
        v.codec = TestVideoCodec::H264;
        v.width = 16;
        v.height = 16;
        v.fps = kFps;
        v.gop = kFps;
        v.frames = kFps;
        const EncodedVideo second = EncodeVideo(v);
        EncodedVideo minute = second;
        minute.spec.frames = kFps * kSeconds;
        minute.packets.clear();
        for (int i = 0; i < kFps * kSeconds; ++i) {
            minute.packets.push_back(second.packets[static_cast<size_t>(i % kFps)]);
        }
        RecordingSpec spec;
        spec.frames = &minute;
        const WrittenRecording one = BuildRecording(spec);
        std::vector<std::string> lines;
        for (int i = 0; i < kRecordings; ++i) {
            const int64_t start = 1704189600 + int64_t{i} * kSeconds;
            const std::string path = dir.File(RecordingFileName(start, start + kSeconds));
            WriteFile(path, std::string(one.bytes.begin(), one.bytes.end()));
            paths.push_back(path);
            bytes += static_cast<int64_t>(one.bytes.size());
        }
        list = dir.File("CameraFileList01.da");
        WriteDaList(list, paths);
    }
};

// Processor time of the whole process so far (user and system, all threads), in milliseconds.
double ProcessCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

void ReportProcessCpu(benchmark::State& state, double startMs) {
    state.counters["process_cpu_ms"] = benchmark::Counter(
        (ProcessCpuMs() - startMs) / double(std::max<int64_t>(state.iterations(), 1)));
}

Corpus& GetCorpus() {
    static Corpus corpus;
    return corpus;
}

void BM_RecordingSetFromList(benchmark::State& state) {
    Corpus& c = GetCorpus();
    const double cpu = ProcessCpuMs();
    for (auto _ : state) {
        RecordingSet set(c.list);
        if (set.Size() != static_cast<size_t>(kRecordings)) {
            state.SkipWithError("recordings left out");
            break;
        }
        benchmark::DoNotOptimize(set.At(0)->chunks.size());
    }
    ReportProcessCpu(state, cpu);
    state.SetBytesProcessed(state.iterations() * c.bytes);
}

void BM_PlainReadOfTheSameBytes(benchmark::State& state) {
    Corpus& c = GetCorpus();
    std::vector<char> buf(1 << 20);
    const double cpu = ProcessCpuMs();
    for (auto _ : state) {
        size_t total = 0;
        for (const std::string& p : c.paths) {
            std::FILE* f = std::fopen(p.c_str(), "rb");
            size_t got;
            while ((got = std::fread(buf.data(), 1, buf.size(), f)) > 0) {
                total += got;
            }
            std::fclose(f);
        }
        benchmark::DoNotOptimize(total);
    }
    ReportProcessCpu(state, cpu);
    state.SetBytesProcessed(state.iterations() * c.bytes);
}

BENCHMARK(BM_RecordingSetFromList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainReadOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
