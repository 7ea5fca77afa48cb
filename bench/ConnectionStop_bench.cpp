// How long a stop takes for the loops that wait on a TCP connection: the NVR control connection
// (its destruction, which ends its server-push client), the base library's talk upload client in
// its request-only state, and the POST half of the talk tunnel. Each is connected to a loopback
// peer that stays silent, left alone for a phase that moves through one wait slice, and then
// stopped; the figures are the median and the largest of the rounds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/NvrControlConnection.h"
#include "talk/CPostRTSP.h"
#include "talk/QOVAAudioIn.h"
#include "tests/support/LoopbackNvr.h"
#include "tests/support/LoopbackPeer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRounds = 40;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The phase of round r: spread over a little more than one 100 ms slice.
std::chrono::milliseconds Phase(int round) {
    return std::chrono::milliseconds((round * 37) % 113);
}

void Report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%s: median %.2f ms, largest %.2f ms (%zu rounds)\n", what, ms[ms.size() / 2],
                ms.back(), ms.size());
}

int ControlConnection() {
    tarv::test::LoopbackNvr nvr;
    std::vector<double> stops;
    for (int round = 0; round < kRounds; ++round) {
        auto control = std::make_unique<NvrControlConnection>(nvr.Host(), nvr.Port(), nullptr);
        control->Open({});
        std::this_thread::sleep_for(Phase(round));
        const auto t = Clock::now();
        control.reset();
        stops.push_back(Ms(Clock::now() - t));
    }
    Report("NVR control connection, destruction", stops);
    return 0;
}

int TalkUpload() {
    tarv::test::LoopbackTcpPeer peer;
    std::vector<double> stops;
    for (int round = 0; round < kRounds; ++round) {
        QOVA::QOVAAudioIn client;
        QOVA::QOVAAudioIn::Target target;
        target.path = "/axis-cgi/audio/transmit.cgi";
        target.hostText = "cam";
        target.make = 9;
        target.state = QOVA::QOVAAudioIn::kRequestOnly;
        client.Configure(target);
        if (!client.Open(peer.Host(), peer.Port()) || !peer.Accept() ||
            peer.ReadUntil("\r\n\r\n").find("\r\n\r\n") == std::string::npos) {
            std::fprintf(stderr, "the talk upload client did not connect\n");
            return 1;
        }
        std::this_thread::sleep_for(Phase(round));
        const auto t = Clock::now();
        client.Stop();
        stops.push_back(Ms(Clock::now() - t));
    }
    Report("talk upload client (request sent, idle), Stop", stops);
    return 0;
}

int TunnelPost() {
    tarv::test::LoopbackTcpPeer peer;
    std::vector<double> stops;
    for (int round = 0; round < kRounds; ++round) {
        // A make that sends nothing: the destruction is the stop alone, without a TEARDOWN.
        auto tunnel = std::make_unique<CPostRTSP>(9, "", "/unicast/codec1");
        if (!tunnel->Open(peer.Host(), peer.Port()) || !peer.Accept() ||
            !tarv::bench::WaitFor([&] { return tunnel->Connected(); }, 5000)) {
            std::fprintf(stderr, "the tunnel did not connect\n");
            return 1;
        }
        std::this_thread::sleep_for(Phase(round));
        const auto t = Clock::now();
        tunnel.reset();
        stops.push_back(Ms(Clock::now() - t));
    }
    Report("talk tunnel POST half, destruction", stops);
    return 0;
}

}  // namespace

int main() {
    int rc = ControlConnection();
    rc = rc != 0 ? rc : TalkUpload();
    rc = rc != 0 ? rc : TunnelPost();
    return rc;
}
