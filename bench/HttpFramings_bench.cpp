// The HTTP camera receiver's parser, fed in 1460-byte reads as the socket gives them:
// - throughput per framing (MB of stream per CPU second) on 1080p pictures, against FFmpeg's
//   mpjpeg demuxer (`ffmpeg -f mpjpeg -i <file> -c copy -f null -`) on the same multipart
//   bytes;
// - the same with chunked transfer coding (chunks of at most 4 KiB), against the plain bytes;
// - JPEG scanning and the Content-Length framing at 1080p with pictures from 50 KB to 1 MB:
//   the CPU per MB stays flat (no rescans of what was searched), so the CPU per picture
//   grows only with the picture's bytes.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "media/COverHttpReceiver.h"
#include "tests/support/HttpFramings.h"
#include "tests/support/TestEncoder.h"

namespace {

using namespace tarv::test;

constexpr size_t kRead = 1460;

class BenchReceiver : public COverHttpReceiver {
  public:
    explicit BenchReceiver(int32_t make, const std::string& path) : COverHttpReceiver(make) {
        PrepareForFeed("10.0.0.1", path, "", "");
    }
    ~BenchReceiver() override { SetRunning(false); }
    void FeedText(const std::string& bytes) {
        for (size_t at = 0; at < bytes.size(); at += kRead) {
            Feed(reinterpret_cast<const uint8_t*>(bytes.data()) + at,
                 std::min(kRead, bytes.size() - at));
        }
    }
    size_t handed = 0;
    size_t units = 0;

  protected:
    void HandOver(int32_t /*codec*/, const uint8_t* data, size_t length) override {
        benchmark::DoNotOptimize(data);
        handed += length;
        ++units;
    }
};

// A 1080p JPEG of FFmpeg's encoder, grown to `bytes` with comment segments of filler.
Bytes Jpeg1080(size_t bytes, int marker) {
    VideoSpec spec;
    spec.codec = TestVideoCodec::Mjpeg420;
    spec.width = 1920;
    spec.height = 1080;
    spec.frames = 1;
    spec.first_marker = marker;
    const EncodedVideo video = EncodeVideo(spec);
    Bytes jpeg = video.packets.at(0).data;
    while (jpeg.size() + 4 < bytes) {
        const size_t n = std::min<size_t>(bytes - jpeg.size() - 4, 65533);
        Bytes com = {0xFF, 0xFE, static_cast<uint8_t>((n + 2) >> 8),
                     static_cast<uint8_t>((n + 2) & 0xFF)};
        com.insert(com.end(), n, 'x');
        jpeg.insert(jpeg.begin() + 2, com.begin(), com.end());
    }
    return jpeg;
}

std::vector<Bytes> Pictures1080(size_t bytes, int count) {
    std::vector<Bytes> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(Jpeg1080(bytes, i));
    }
    return out;
}

std::string Body(const FramedStream& s) {
    std::string out;
    for (const auto& u : s.units) {
        out += u;
    }
    return out;
}

FramedStream MultipartStream(const std::vector<Bytes>& jpegs) {
    // Framing 1, which FFmpeg's mpjpeg demuxer reads as well.
    return ContentLengthStream(jpegs, "Content-Length: ");
}

struct Framing {
    const char* name;
    int32_t make;
    const char* path;
    FramedStream stream;
};

const std::vector<Framing>& Framings() {
    static const std::vector<Framing> framings = [] {
        const auto jpegs = Pictures1080(200 * 1024, 8);
        VideoSpec spec;
        spec.width = 1920;
        spec.height = 1080;
        spec.frames = 25;
        spec.codec = TestVideoCodec::H264;
        std::vector<Bytes> h264;
        std::vector<bool> keys;
        for (const auto& p : EncodeVideo(spec).packets) {
            h264.push_back(p.data);
            keys.push_back(p.key);
        }
        spec.codec = TestVideoCodec::Mpeg4;
        std::vector<Bytes> mpeg4;
        std::vector<Bytes> rtpPayloads;  // MPEG-4 frames in packets of at most 60000 bytes
        for (const auto& p : EncodeVideo(spec).packets) {
            mpeg4.push_back(p.data);
            for (size_t at = 0; at < p.data.size(); at += 60000) {
                rtpPayloads.emplace_back(
                    p.data.begin() + static_cast<long>(at),
                    p.data.begin() + static_cast<long>(std::min(at + 60000, p.data.size())));
            }
        }
        Bytes audio(16000, 0x55);
        return std::vector<Framing>{
            {"multipart", 10, "v", MultipartStream(jpegs)},
            {"jpeg_scan", 23, "v", JpegScanStream(jpegs)},
            {"content_length", 45, "v", ContentLengthStream(jpegs, "Content-Length: ")},
            {"mxpeg", 30, "MxPEG", MxpegStream(jpegs, audio, 320)},
            {"h264_stream", 10, "v", H264Stream(h264, true)},
            {"mpeg4_stream", 10, "v", Mpeg4Stream(mpeg4)},
            {"interleaved_rtp", 10, "v", InterleavedRtpStream(rtpPayloads, audio, 160)},
            {"binary_records", 10, "v", BinaryRecordStream(h264, keys, audio, 320, false, false)},
        };
    }();
    return framings;
}

void BM_Framing(benchmark::State& state) {
    const Framing& f = Framings()[static_cast<size_t>(state.range(0))];
    const std::string body = Body(f.stream);
    state.SetLabel(f.name);
    size_t handed = 0;
    for (auto _ : state) {
        BenchReceiver r(f.make, f.path);
        r.FeedText(f.stream.reply);
        r.FeedText(body);
        benchmark::DoNotOptimize(r.handed);
        handed = r.handed;
        if (r.units == 0) {
            state.SkipWithError("nothing handed over");
        }
    }
    state.counters["handed_MB"] = static_cast<double>(handed) / 1e6;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_Framing)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

// The same framings served with chunked transfer coding, in chunks of at most 4 KiB (a
// server's write buffer): the bytes per second are those of the stream without the coding,
// so the figure compares with BM_Framing directly.
void BM_FramingChunked(benchmark::State& state) {
    const Framing& f = Framings()[static_cast<size_t>(state.range(0))];
    const std::string body = Body(f.stream);
    std::string coded;
    for (const auto& u : f.stream.units) {
        std::vector<size_t> edges;
        for (size_t at = 4096; at < u.size(); at += 4096) {
            edges.push_back(at);
        }
        coded += Chunks(u, edges);
    }
    const std::string reply = ChunkedReply(f.stream.reply);
    state.SetLabel(std::string(f.name) + " chunked");
    size_t handed = 0;
    for (auto _ : state) {
        BenchReceiver r(f.make, f.path);
        r.FeedText(reply);
        r.FeedText(coded);
        benchmark::DoNotOptimize(r.handed);
        handed = r.handed;
        if (r.units == 0) {
            state.SkipWithError("nothing handed over");
        }
    }
    state.counters["handed_MB"] = static_cast<double>(handed) / 1e6;
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_FramingChunked)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

double ChildCpuSeconds(const std::vector<const char*>& argv) {
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> args;
        for (const char* a : argv) {
            args.push_back(const_cast<char*>(a));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1;
    }
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// FFmpeg's mpjpeg demuxer on the multipart bytes of the first framing (its CPU time per run).
void BM_FfmpegMpjpeg(benchmark::State& state) {
    std::string body;
    for (int i = 0; i < 64; ++i) {
        body += Body(Framings()[0].stream);  // about 100 MB, so start-up weighs little
    }
    char name[] = "/tmp/tarv-mpjpeg-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    close(fd);
    std::ofstream(name, std::ios::binary) << body;
    for (auto _ : state) {
        const double cpu =
            ChildCpuSeconds({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f",
                             "mpjpeg", "-i", name, "-c", "copy", "-f", "null", "-"});
        if (cpu < 0) {
            state.SkipWithError("ffmpeg failed");
            break;
        }
        state.SetIterationTime(cpu);
    }
    std::remove(name);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_FfmpegMpjpeg)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// CPU per 1080p picture for JPEG scanning (make 23) and the Content-Length framing (make 45)
// at 50 KB to 1 MB per picture.
void BM_PictureSize(benchmark::State& state) {
    const bool scan = state.range(0) == 0;
    const size_t bytes = static_cast<size_t>(state.range(1)) * 1024;
    const auto jpegs = Pictures1080(bytes, 4);
    const FramedStream stream =
        scan ? JpegScanStream(jpegs) : ContentLengthStream(jpegs, "Content-Length: ");
    std::string body;
    const int rounds = static_cast<int>(std::max<size_t>(1, (16u << 20) / (bytes * 4)));
    for (int i = 0; i < rounds; ++i) {
        body += Body(stream);
    }
    state.SetLabel(scan ? "jpeg_scan" : "content_length");
    size_t pictures = 0;
    for (auto _ : state) {
        BenchReceiver r(scan ? 23 : 45, "v");
        r.FeedText(stream.reply);
        r.FeedText(body);
        pictures += r.units;
    }
    state.SetItemsProcessed(static_cast<int64_t>(pictures));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_PictureSize)->ArgsProduct({{0, 1}, {50, 200, 1024}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
