// Registration of an NVR player to status 5 against the loopback NVR, through the exported
// functions, with the three side lists (option bits 7) over one day and over 31 days. Reports
// the time of one open and the requests it sends.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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

}  // namespace

BENCHMARK_MAIN();
