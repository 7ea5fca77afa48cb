// Sixteen players of a ten-second 1080p25 H.264 recording on one core, far more than it can
// decode: the decoders fall behind and frames are dropped in front of them. Once a second every
// player's current picture is taken and compared, bit for bit, with FFmpeg's own decode of
// every frame of the recording; a picture that equals none of them is damaged (decoded from a
// frame whose reference was lost). Prints the share of damaged pictures (aim: none) and how
// many pictures a player still showed.
//
// The process pins itself to one CPU (as `taskset -c 0` would); the recording is generated in a
// child process first.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "engine/TarvPlayerLibrary.h"
#include "media/CTarvPlayerImageData.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"

namespace {

constexpr int kPlayers = 16;
constexpr int kSeconds = 10;
constexpr int kFps = 25;
constexpr int64_t kStartUtc = 1704189600;
constexpr int64_t kZone = 8 * 3600;

// Writes the recording and its packets (each behind a 4-byte length) for the reference decode.
int MakeFiles(const std::string& avi, const std::string& packets) {
    tarv::test::RecordingSpec spec;
    spec.video.codec = tarv::test::TestVideoCodec::H264;
    spec.video.width = 1920;
    spec.video.height = 1080;
    spec.video.fps = kFps;
    spec.video.gop = 2 * kFps;
    spec.video.frames = kSeconds * kFps;
    spec.start_utc = kStartUtc;
    const auto written = tarv::test::WriteRecording(avi, spec);
    std::ofstream out(packets, std::ios::binary);
    for (const auto& packet : written.video.packets) {
        const auto n = static_cast<uint32_t>(packet.data.size());
        out.write(reinterpret_cast<const char*>(&n), sizeof n);
        out.write(reinterpret_cast<const char*>(packet.data.data()), n);
    }
    return out.good() ? 0 : 1;
}

// MD5s of FFmpeg's decode of every frame.
std::set<std::string> ReferenceDecode(const std::string& packets) {
    std::set<std::string> md5s;
    std::ifstream in(packets, std::ios::binary);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->thread_count = 1;
    if (avcodec_open2(context, codec, nullptr) < 0) {
        return md5s;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(context, frame) >= 0) {
            md5s.insert(tarv::test::PlanesMd5(frame->data[0], frame->linesize[0], frame->data[1],
                                              frame->linesize[1], frame->data[2],
                                              frame->linesize[2], frame->width, frame->height,
                                              (frame->width + 1) / 2, (frame->height + 1) / 2));
            av_frame_unref(frame);
        }
    };
    std::vector<uint8_t> bytes;
    uint32_t n = 0;
    while (in.read(reinterpret_cast<char*>(&n), sizeof n)) {
        bytes.assign(n + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        in.read(reinterpret_cast<char*>(bytes.data()), n);
        packet->data = bytes.data();
        packet->size = static_cast<int>(n);
        avcodec_send_packet(context, packet);
        drain();
    }
    avcodec_send_packet(context, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return md5s;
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

}  // namespace

int main() {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        std::fprintf(stderr, "could not pin the process to one CPU\n");
        return 1;
    }
    tarv::test::TempDir dir;
    const int64_t local = kStartUtc + kZone;
    const std::string avi = dir.File(tarv::test::RecordingFileName(local, local + kSeconds));
    const std::string packets = dir.File("packets.bin");
    const pid_t maker = fork();
    if (maker == 0) {
        _exit(MakeFiles(avi, packets));
    }
    int status = 0;
    if (maker < 0 || waitpid(maker, &status, 0) != maker || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "could not generate the recording\n");
        return 1;
    }
    const std::set<std::string> reference = ReferenceDecode(packets);
    if (reference.size() != static_cast<size_t>(kSeconds * kFps)) {
        std::fprintf(stderr, "the reference decode gave %zu pictures\n", reference.size());
        return 1;
    }

    std::vector<char*> handles(kPlayers, nullptr);
    for (auto& handle : handles) {
        CreateTarvPlayer(&handle, 0);
        TarvPlayerInfo info{};
        info.playerKind = 2;
        info.httpPort = 80;
        info.sipPort = 5060;
        info.recordType = -1;
        info.mediaPath = avi.c_str();
        if (handle == nullptr || RegisterTarvPlayerInfo(handle, &info, 0) != 0) {
            std::fprintf(stderr, "could not register a player\n");
            return 1;
        }
    }
    for (char* handle : handles) {
        if (!WaitFor([&] { return GetTarvPlayerStatus(handle) == TarvPlayerStatusReady; }, 60000)) {
            std::fprintf(stderr, "a player did not open the recording\n");
            return 1;
        }
    }
    for (char* handle : handles) {
        SendTarvPlayerCommand(handle, TarvPlayerCmdStart, nullptr);
    }
    // Once a second, every player's picture until all have played to the end.
    int samples = 0;
    int damaged = 0;
    std::vector<std::set<std::string>> seen(kPlayers);
    auto next = std::chrono::steady_clock::now();
    for (int second = 0; second < kSeconds * 4; ++second) {
        next += std::chrono::seconds(1);
        std::this_thread::sleep_until(next);
        int playing = 0;
        for (int i = 0; i < kPlayers; ++i) {
            if (GetTarvPlayerStatus(handles[i]) != TarvPlayerStatusIdle) {
                ++playing;
            }
            CTarvPlayerImageData* p = GetTarvPlayerImageData(handles[i]);
            if (p == nullptr || p->width <= 0) {
                continue;
            }
            const std::string md5 = tarv::test::PlanesMd5(
                p->plane[0], p->pitch[0], p->plane[1], p->pitch[1], p->plane[2], p->pitch[2],
                p->width, p->height, (p->width + 1) / 2, (p->height + 1) / 2);
            ++samples;
            if (reference.count(md5) == 0) {
                ++damaged;
            }
            seen[i].insert(md5);
        }
        if (playing == 0) {
            break;
        }
    }
    size_t distinct = 0;
    for (const auto& s : seen) {
        distinct += s.size();
    }
    for (char* handle : handles) {
        DestoryTarvPlayer(handle);
        std::free(handle);
    }
    std::printf("16 players of 1080p25 H.264 (%d s) on one CPU\n", kSeconds);
    std::printf(
        "pictures sampled once a second: %d, damaged (equal to no frame): %d (%.1f %%; "
        "aim: none)\n",
        samples, damaged, samples ? 100.0 * damaged / samples : 0.0);
    std::printf("distinct pictures sampled a player: %.1f\n",
                static_cast<double>(distinct) / kPlayers);
    return damaged == 0 ? 0 : 2;
}
