// Registration of an NVR player to status 5 against the loopback NVR, through the exported
// functions, with the three side lists (option bits 7) over one day and over 31 days. Reports
// the time of one open and the requests it sends.
//
// Dense GPS days: a range of N days whose every GPS file is as large as a day's reply may be
// (16,000,000 bytes of the shortest lines, made by the loopback NVR while it sends them), and
// in one row dense metadata days of the channel as well.
// BM_DenseGpsOpen reports the open's time, the process's peak memory with the player (VmHWM,
// reset before each open; run one size per process for a clean figure) and its memory before;
// BM_DenseGpsStop destroys the player at points of such an open (after 1 and 2 days were sent
// whole, with the transfer of day 2 stalled half way, and once the open has ended) and reports the
// longest and the mean time of DestoryTarvPlayer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/BenchSupport.h"
#include "engine/TarvPlayerLibrary.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/NvrWireText.h"

namespace {

using tarv::test::LoopbackNvr;

constexpr int64_t kStart = 1704153600;  // 2024-01-02 00:00:00 local
constexpr int64_t kOffset = -28800;

void BM_OpenToReady(benchmark::State& state) {
    const int days = static_cast<int>(state.range(0));
    LoopbackNvr nvr;
    const int64_t end = kStart + int64_t{days} * 86400 - 1;
    nvr.SetRecordInfoReply(
        tarv::test::RecordInfoReply({{kStart + kOffset, end + kOffset, 0, 3, "Door"}}));
    nvr.SetBookmarkReply("<REC></REC>");
    nvr.SetPosReply("<POSMARK_INFO ><POS><CAMERA_INFO Index=\"3\"><POS_INFO Time=\"" +
                    std::to_string(kStart) + "\" Caption=\"c\" /></CAMERA_INFO></POS>");
    for (int d = 0; d < days; ++d) {
        char date[16];
        std::snprintf(date, sizeof date, "202401%02d", 2 + d);
        if (d + 2 > 31) {
            std::snprintf(date, sizeof date, "202402%02d", d + 2 - 31);
        }
        nvr.SetGpsFile(date, std::to_string(kStart + d * 86400) + "|0|N 1 E 2\n");
        nvr.SetMetadataFile(date, 3, std::to_string(kStart + d * 86400) + "<tarvdata>m</tarvdata>");
    }
    const std::string host = nvr.Host();
    size_t requests = 0;
    for (auto _ : state) {
        nvr.ClearLog();
        char* handle = nullptr;
        CreateTarvPlayer(&handle, 0);
        TarvPlayerInfo info{};
        info.playerKind = 2;
        info.serverHost = host.c_str();
        info.serverUser = "admin";
        info.serverPassword = "secret";
        info.serverName = "";
        info.serverPort = nvr.Port();
        info.channel = 3;
        info.options = 7;
        info.recordType = 0;
        info.startTime = kStart;
        info.endTime = end;
        RegisterTarvPlayerInfo(handle, &info, 0);
        int status = 0;
        while ((status = GetTarvPlayerStatus(handle)) != 5 && status != 4) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        state.PauseTiming();
        if (status != 5) {
            state.SkipWithError("the open failed");
        }
        requests = nvr.Requests().size();
        DestoryTarvPlayer(handle);
        std::free(handle);
        state.ResumeTiming();
    }
    state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_OpenToReady)->Arg(1)->Arg(31)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr size_t kDenseDayBytes = 16000000;

// Peak (since the last reset) and present resident memory of the process, in MiB.
double PeakMiB() {
    return static_cast<double>(tarv::bench::StatusField("VmHWM:")) / 1024.0;
}

double CurrentMiB() {
    return static_cast<double>(tarv::bench::StatusField("VmRSS:")) / 1024.0;
}

// 2024-01-02 00:00 local, the first of `days` whole days, GPS only (option bit 2).
TarvPlayerInfo DenseRegistration(const LoopbackNvr& nvr, const std::string& host, int days) {
    TarvPlayerInfo info{};
    info.playerKind = 2;
    info.serverHost = host.c_str();
    info.serverUser = "admin";
    info.serverPassword = "secret";
    info.serverName = "";
    info.serverPort = nvr.Port();
    info.channel = 3;
    info.options = 2;
    info.recordType = 0;
    info.startTime = kStart;
    info.endTime = kStart + int64_t{days} * 86400 - 1;
    return info;
}

void SetDenseReplies(LoopbackNvr& nvr, int days) {
    nvr.SetRecordInfoReply(tarv::test::RecordInfoReply(
        {{kStart + kOffset, kStart + int64_t{days} * 86400 - 1 + kOffset, 0, 3, "Door"}}));
    nvr.SetBookmarkReply("<REC></REC>");
}

void BM_DenseGpsOpen(benchmark::State& state) {
    const int days = static_cast<int>(state.range(0));
    const bool metadata = state.range(1) != 0;  // dense metadata days of the channel too
    LoopbackNvr nvr;
    SetDenseReplies(nvr, days);
    LoopbackNvr::DenseDays dense;
    dense.bytes = kDenseDayBytes;
    nvr.SetDenseGpsDays(dense);
    dense.channel = 3;
    nvr.SetDenseMetadataDays(dense);
    const std::string host = nvr.Host();
    double peak = 0;  // of the process, with the player
    double base = 0;  // the process before the player
    double held = 0;  // what the open player holds
    int64_t lines = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const double before = CurrentMiB();
        tarv::bench::ResetPeak();
        state.ResumeTiming();
        char* handle = nullptr;
        CreateTarvPlayer(&handle, 0);
        TarvPlayerInfo info = DenseRegistration(nvr, host, days);
        info.options = metadata ? 6 : 2;
        RegisterTarvPlayerInfo(handle, &info, 0);
        int status = 0;
        while ((status = GetTarvPlayerStatus(handle)) != 5 && status != 4) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.PauseTiming();
        if (status != 5) {
            state.SkipWithError("the open failed");
        }
        lines = GetTarvPlayerSubtitlesSize(handle, SubtitlesGps);
        held = CurrentMiB() - before;
        base = before;
        peak = std::max(peak, PeakMiB());
        DestoryTarvPlayer(handle);
        std::free(handle);
        state.ResumeTiming();
    }
    state.counters["peak_MiB"] = peak;
    state.counters["base_MiB"] = base;
    state.counters["held_MiB"] = held;
    state.counters["gps_lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_DenseGpsOpen)
    ->ArgNames({"days", "metadata"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({366, 0})
    ->Args({366, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DenseGpsStop(benchmark::State& state) {
    const int days = static_cast<int>(state.range(0));
    double longest = 0;
    double total = 0;
    int stops = 0;
    for (auto _ : state) {
        // A point: the number of days sent whole, -1 for a transfer stalled half way, 0 once
        // the open has ended (the lists are then freed).
        for (const int point : {1, 2, -1, 0}) {
            if (point > days) {
                continue;
            }
            LoopbackNvr nvr;
            SetDenseReplies(nvr, days);
            LoopbackNvr::DenseDays dense;
            dense.bytes = kDenseDayBytes;
            if (point < 0) {
                dense.stallDate = "20240103";
                dense.stallAfter = kDenseDayBytes / 2;
            }
            nvr.SetDenseGpsDays(dense);
            const std::string host = nvr.Host();
            char* handle = nullptr;
            CreateTarvPlayer(&handle, 0);
            TarvPlayerInfo info = DenseRegistration(nvr, host, days);
            RegisterTarvPlayerInfo(handle, &info, 0);
            const auto reached = [&] {
                const int status = GetTarvPlayerStatus(handle);
                if (status == 5 || status == 4) {
                    return true;  // the open ended first
                }
                return point > 0 ? nvr.DenseDaysSent() >= point : point < 0 && nvr.DenseStalled();
            };
            while (!reached()) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            const auto begun = std::chrono::steady_clock::now();
            DestoryTarvPlayer(handle);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun)
                    .count();
            std::free(handle);
            longest = std::max(longest, ms);
            total += ms;
            ++stops;
        }
    }
    state.counters["stop_max_ms"] = longest;
    state.counters["stop_mean_ms"] = stops > 0 ? total / stops : 0;
}
BENCHMARK(BM_DenseGpsStop)
    ->ArgName("days")
    ->Arg(4)
    ->Arg(366)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
