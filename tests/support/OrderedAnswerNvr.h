// A loopback NVR control connection that answers its requests in their order, as an HTTP
// server on one connection does, and answers ACK_CMD at once, late or never. It notes when each
// request arrived, read as soon as its bytes come, whatever answers are still to go out.
//
// Contract: one listening socket on 127.0.0.1 with an ephemeral port; a reader thread accepts
// connections and reads their requests, an answer thread sends the answers in order when each
// is due. Both are joined by the destructor; their waits end on the stop. The log is guarded by
// logLock_.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarv::test {

class OrderedAnswerNvr {
  public:
    using Clock = std::chrono::steady_clock;
    enum class AckAnswer { AtOnce, Late, Never };

    // lateMs: how long after it arrived a Late ACK_CMD is answered.
    OrderedAnswerNvr(AckAnswer ack, int lateMs);
    ~OrderedAnswerNvr();
    OrderedAnswerNvr(const OrderedAnswerNvr&) = delete;
    OrderedAnswerNvr& operator=(const OrderedAnswerNvr&) = delete;

    uint16_t Port() const { return port_; }
    std::string Host() const { return "127.0.0.1"; }

    struct Arrival {
        std::string name;  // "ACK_CMD", the request's path after "/nvsmgr/", or its first line
        Clock::time_point at;
    };
    std::vector<Arrival> Arrivals() const;

  private:
    struct Pending {
        std::string answer;  // empty: never answered
        Clock::time_point due;
    };
    void ReadLoop();
    void AnswerLoop();
    // Takes the whole requests at the front of buffer; logs and queues their answers.
    void TakeRequests(std::string& buffer);

    const AckAnswer ack_;
    const int lateMs_;
    int listen_ = -1;
    int conn_ = -1;  // the reader's connection; written by the reader under queueLock_
    uint16_t port_ = 0;
    bool stopping_ = false;         // guarded by queueLock_
    mutable std::mutex queueLock_;  // guards queue_, conn_, stopping_, lastDue_
    std::condition_variable queueChanged_;
    std::deque<Pending> queue_;
    Clock::time_point lastDue_{};
    mutable std::mutex logLock_;  // guards log_
    std::vector<Arrival> log_;
    int wakeFds_[2] = {-1, -1};  // a pipe that ends the reader's poll
    std::thread reader_;
    std::thread answerer_;
};

}  // namespace tarv::test
