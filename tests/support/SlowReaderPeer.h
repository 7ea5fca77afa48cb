// A loopback TCP peer that takes bytes only when asked, a few at a time, behind a small
// receive buffer and a small segment size: a sender to it soon meets a full socket, sends that
// go out in part and sends that take nothing.
//
// Contract: every call runs on the calling thread and blocks at most its time-out; nothing runs
// in the background. One thread at a time uses the peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarv::test {

class SlowReaderPeer {
  public:
    // Listens on 127.0.0.1 at a port the system chooses, with the receive buffer and segment
    // size made as small as the system allows.
    SlowReaderPeer();
    ~SlowReaderPeer();
    SlowReaderPeer(const SlowReaderPeer&) = delete;
    SlowReaderPeer& operator=(const SlowReaderPeer&) = delete;

    uint16_t Port() const { return port_; }
    std::string Host() const { return "127.0.0.1"; }

    // Accepts the next connection (closing the current one); false on time-out.
    bool Accept(int timeoutMs = 20000);
    // Reads, `step` bytes at most per read and resting pauseMs after each read, until `count`
    // bytes have come or the time-out; returns what came (fewer on time-out or close).
    std::string Read(size_t count, size_t step, int pauseMs, int timeoutMs = 20000);
    // Reads up to and including the first `marker`; empty on time-out or close.
    std::string ReadThrough(const std::string& marker, int timeoutMs = 20000);
    // Bytes that have arrived and were not read yet.
    int Unread() const;
    // True when the client closed its side within the time-out (what came before is dropped).
    bool WaitForClientClose(int timeoutMs = 20000);

  private:
    int listen_ = -1;
    int conn_ = -1;
    uint16_t port_ = 0;
};

}  // namespace tarv::test
