// The tests' RTSP camera: GStreamer's RTSP server (tests/support/rtsp_server.py, run with the
// system's python3 and its gi bindings) on 127.0.0.1 at a port of its own, looping packets
// that the tests encoded with FFmpeg.
//
// Contract: the server is a child process fed through a pipe; it ends when its stdin closes,
// so it never outlives the test (Stop, the destructor, or the test process ending). Its log
// lines (requests it answered, clients, closed connections) are read on a thread of this
// object and kept in order.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"

namespace tarv::test {

struct RtspMount {
    std::string path = "cam";
    std::string videoCodec;  // "h264", "h265", "mpeg4", "jpeg"; empty for none
    std::vector<std::vector<uint8_t>> video;
    int fps = 25;
    std::string audioCodec;  // "aac", "pcmu", "pcma", "g726"; empty for none
    std::vector<std::vector<uint8_t>> audio;
    int audioPacketUs = 0;         // length of one audio packet
    std::string payloaderOptions;  // e.g. ",mtu=400,aggregate=max,config=-1,tsoffset=0"
};

struct RtspServerOptions {
    std::vector<RtspMount> mounts;
    std::string basic;       // "user:password": Basic authentication
    std::string digest;      // "user:password": Digest authentication
    int sessionTimeout = 0;  // seconds announced in Session headers; 0 the server's own
    std::string protocols;   // "tcp" or "udp": the only lower transport set up (461 else)
};

class RtspTestServer {
  public:
    explicit RtspTestServer(RtspServerOptions options);
    ~RtspTestServer();
    RtspTestServer(const RtspTestServer&) = delete;
    RtspTestServer& operator=(const RtspTestServer&) = delete;

    // Starts the server (again on the same port after a Stop); false when it did not come up.
    bool Start();
    // Ends the server and waits for it.
    void Stop();
    bool Running() const { return pid_ > 0; }
    uint16_t Port() const { return port_; }
    // Stops every stream's data for a while (the connections stay).
    void Stall(int seconds);
    // Every line the server wrote, with "START" at each start.
    std::vector<std::string> Log();
    // Log lines that begin with the prefix ("RESP 401", "REQ TEARDOWN", "CLIENT").
    int Count(const std::string& prefix);
    // Seconds (monotonic, as the server logs them) of the lines with the prefix.
    std::vector<double> Times(const std::string& prefix);

  private:
    void ReadLines(int fd);

    RtspServerOptions options_;
    TempDir dir_;
    std::vector<std::string> arguments_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::thread reader_;
    std::mutex logLock_;  // guards log_ and port_ while the reader runs
    std::vector<std::string> log_;
};

// Writes packets as the server reads them: a 4-byte big-endian length, a key byte, the bytes.
void WritePacketFile(const std::string& path, const std::vector<std::vector<uint8_t>>& packets);

}  // namespace tarv::test
