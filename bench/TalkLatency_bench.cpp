// Microphone to camera latency of the talk client, per protocol family: from the capture
// block handed to the client (as the capture sink does) to its bytes read by a loopback fake
// camera. Prints p50 and p95 over one block every 100 ms, the capture's own cadence.
//   mu-law over TCP (make 62), PCM over TCP (make 67), make 24's chunked exchange (each chunk
//   answered), RTP over UDP (the UDP sender, one-second capture blocks).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "talk/CAudioInReceiver.h"
#include "talk/QOVAAudioIn_UDP.h"
#include "tests/support/FakeTalkCamera.h"

namespace {

using tarv::test::FakeTalkCamera;
using Clock = std::chrono::steady_clock;

constexpr int kBlocks = 60;

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double Ms(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

void Report(const char* family, const std::vector<double>& ms) {
    std::printf("%-28s p50 %6.2f ms  p95 %6.2f ms  (%zu blocks)\n", family, Percentile(ms, 0.5),
                Percentile(ms, 0.95), ms.size());
}

TalkTarget Target(int32_t make, const std::string& path) {
    TalkTarget t;
    t.user = "u";
    t.password = "p";
    t.path = path;
    t.digestUri = path;
    t.hostText = "cam";
    t.make = make;
    return t;
}

std::vector<uint8_t> Block(size_t bytes) {
    std::vector<uint8_t> b(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        b[i] = static_cast<uint8_t>(i * 13);
    }
    return b;
}

void PlainTcp(const char* family, int32_t make, const std::string& path, size_t wireBytes) {
    FakeTalkCamera camera;
    CAudioInReceiver client;
    client.Configure(Target(make, path));
    client.Open(camera.Host(), camera.Port());
    camera.Accept();
    if (!path.empty()) {
        camera.Conn().ReadRequest();
        camera.Conn().Send(FakeTalkCamera::Ok());
    }
    while (client.Status() != CAudioInReceiver::kStreaming) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::vector<uint8_t> block = Block(1600);
    std::vector<double> ms;
    for (int i = 0; i < kBlocks; ++i) {
        const auto t0 = Clock::now();
        client.OnCaptureBlock(block.data(), block.size());
        if (camera.Conn().ReadBytes(wireBytes).size() != wireBytes) {
            break;
        }
        ms.push_back(Ms(t0));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Report(family, ms);
    client.Stop();
}

void WvaChunks() {
    FakeTalkCamera camera;
    CAudioInReceiver client;
    client.Configure(Target(24, "/-wvaudio-01-/info"));
    client.Open(camera.Host(), camera.Port());
    camera.Accept();
    camera.Conn().ReadRequest();
    camera.Conn().Send(FakeTalkCamera::Ok());
    camera.Conn().ReadRequest();
    const std::string index =
        FakeTalkCamera::Ok("", std::string("\x09\x00\x00\x00\x00\x01\r\n", 8));
    camera.Conn().Send(index);
    while (client.Status() != CAudioInReceiver::kStreaming) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const std::vector<uint8_t> block = Block(1600);
    std::vector<double> ms;
    for (int i = 0; i < kBlocks; ++i) {
        const auto t0 = Clock::now();
        client.OnCaptureBlock(block.data(), block.size());
        if (camera.Conn().ReadRequest().empty()) {
            break;
        }
        ms.push_back(Ms(t0));
        camera.Conn().Send(index);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Report("make 24 chunk (TCP)", ms);
    client.Stop();
}

void RtpUdp() {
    QOVA::QOVAAudioIn_UDP::SetBindAddressForTest(0x7F000001);
    tarv::test::FakeTalkUdpCamera camera("127.0.0.2");
    QOVA::QOVAAudioIn_UDP sender;
    sender.Connect("127.0.0.2", camera.Port());
    const std::vector<uint8_t> second = Block(16000);
    std::vector<double> ms;
    for (int i = 0; i < kBlocks / 10; ++i) {
        const auto t0 = Clock::now();
        sender.OnCaptureBlock(second.data(), second.size());
        if (camera.Receive(5000).empty()) {
            break;
        }
        ms.push_back(Ms(t0));
        // The rest of the second leaves one packet per 50 ms; wait for the next capture.
        while (!camera.Receive(200).empty()) {
        }
    }
    Report("RTP over UDP (first packet)", ms);
    sender.Stop();
}

}  // namespace

int main() {
    PlainTcp("mu-law over TCP (make 62)", 62, "/cgi-bin/audio.fcgi", 800);
    PlainTcp("PCM over TCP (make 67)", 67, "", 1600);
    WvaChunks();
    RtpUdp();
    return 0;
}
