/*
 * Serves one control connection at a time with two threads. The reader polls the listener or the
 * open connection, cuts whole requests out of its buffer, logs each arrival and queues an answer
 * with a due time. The answer thread sleeps until the front answer is due and sends it, so a slow
 * answer never delays reading. Both share the connection, the queue and the stop flag under
 * queueLock_.
 */
#include "tests/support/OrderedAnswerNvr.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace tarv::test {

namespace {

constexpr char kAck[] = "ACK_CMD\r\n";
constexpr size_t kMaxBuffered = 1 << 20;

// send may take only part of the bytes, hence the loop; MSG_NOSIGNAL makes a closed peer an error
// return instead of a SIGPIPE that would end the test.
bool SendAll(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string Answer(int status, const std::string& version) {
    return version + " " + std::to_string(status) + (status == 200 ? " OK" : " Error") +
           "\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace

OrderedAnswerNvr::OrderedAnswerNvr(AckAnswer ack, int lateMs) : ack_(ack), lateMs_(lateMs) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 lets the system choose, and getsockname reads the choice back into addr. pipe2 comes
    // last so that a failure at any step leaves only listen_ to close.
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_, 4) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        if (listen_ >= 0) {
            ::close(listen_);
        }
        throw std::runtime_error("OrderedAnswerNvr: socket");
    }
    port_ = ntohs(addr.sin_port);
    // The threads start last because their loops use the socket, pipe and queue as soon as they
    // run.
    reader_ = std::thread(&OrderedAnswerNvr::ReadLoop, this);
    answerer_ = std::thread(&OrderedAnswerNvr::AnswerLoop, this);
}

OrderedAnswerNvr::~OrderedAnswerNvr() {
    {
        // Set under the lock so the answer thread cannot miss it between testing the flag and
        // starting to wait.
        std::lock_guard<std::mutex> g(queueLock_);
        stopping_ = true;
    }
    queueChanged_.notify_all();
    // Written after the flag is set and never read back, so the reader's poll keeps returning
    // until it sees stopping_.
    const char byte = 0;
    (void)::write(wakeFds_[1], &byte, 1);
    // Both threads must be gone before the descriptors they use are closed.
    reader_.join();
    answerer_.join();
    if (conn_ >= 0) {
        ::close(conn_);
    }
    ::close(listen_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

std::vector<OrderedAnswerNvr::Arrival> OrderedAnswerNvr::Arrivals() const {
    std::lock_guard<std::mutex> g(logLock_);
    return log_;
}

void OrderedAnswerNvr::TakeRequests(std::string& buffer) {
    for (;;) {
        std::string name;
        std::string version = "HTTP/1.0";
        size_t length = 0;
        bool ack = false;
        // ACK_CMD is a bare line with no HTTP head, so it is tested before the search for a blank
        // line. A partial one fails both tests and stays in the buffer until more bytes come.
        if (buffer.compare(0, sizeof kAck - 1, kAck) == 0) {
            name = "ACK_CMD";
            length = sizeof kAck - 1;
            ack = true;
        } else {
            const size_t end = buffer.find("\r\n\r\n");
            if (end == std::string::npos) {
                return;
            }
            const std::string head = buffer.substr(0, end);
            size_t body = 0;
            const size_t at = head.find("Content-Length: ");
            if (at != std::string::npos) {
                body = std::strtoul(head.c_str() + at + 16, nullptr, 10);
            }
            // The request is whole only with its body: a head ending at 100 with Content-Length 20
            // needs 124 bytes. Without that header the body counts as empty.
            if (buffer.size() < end + 4 + body) {
                return;
            }
            length = end + 4 + body;
            const std::string line = head.substr(0, head.find("\r\n"));
            const size_t path = line.find("/nvsmgr/");
            const size_t space = line.rfind(' ');
            // In "GET /nvsmgr/rpb_scale HTTP/1.1" path is 4 and space is 21, so 9 characters from
            // 12 give "rpb_scale"; the text after the space becomes the answer's version.
            name = path == std::string::npos ? line : line.substr(path + 8, space - path - 8);
            if (space != std::string::npos) {
                version = line.substr(space + 1);
            }
        }
        buffer.erase(0, length);
        const auto now = Clock::now();
        {
            std::lock_guard<std::mutex> g(logLock_);
            log_.push_back({name, now});
        }
        Pending p;
        p.due = now;
        if (ack) {
            if (ack_ == AckAnswer::Never) {
                // Nothing is queued, so an acknowledgement that is never answered does not hold
                // back later answers.
                continue;
            }
            p.answer = Answer(200, "HTTP/1.0");
            if (ack_ == AckAnswer::Late) {
                p.due = now + std::chrono::milliseconds(lateMs_);
            }
        } else {
            // A refused speed change tells a command's own answer from an acknowledgement's.
            p.answer = Answer(name == "rpb_scale" ? 500 : 200, version);
        }
        {
            std::lock_guard<std::mutex> g(queueLock_);
            // In order: no answer leaves before the one of the request before it.
            p.due = std::max(p.due, lastDue_);
            // With lateMs_ 300, an ACK_CMD arriving at 0 is due at 300, and a command arriving at
            // 50 is moved from 50 to 300.
            lastDue_ = p.due;
            queue_.push_back(std::move(p));
        }
        queueChanged_.notify_all();
    }
}

void OrderedAnswerNvr::ReadLoop() {
    std::string buffer;
    for (;;) {
        pollfd fds[2] = {{wakeFds_[0], POLLIN, 0}, {-1, POLLIN, 0}};
        {
            std::lock_guard<std::mutex> g(queueLock_);
            if (stopping_) {
                return;
            }
            // While a connection is open the listener is not polled, so another client waits in
            // the backlog.
            fds[1].fd = conn_ >= 0 ? conn_ : listen_;
        }
        if (::poll(fds, 2, 1000) <= 0 || (fds[0].revents & POLLIN) != 0) {
            continue;
        }
        // Hang-ups and errors go on to recv too, which is where a lost connection is noticed.
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
            continue;
        }
        int conn = -1;
        {
            std::lock_guard<std::mutex> g(queueLock_);
            conn = conn_;
        }
        if (conn < 0) {
            const int accepted = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard<std::mutex> g(queueLock_);
            // A failed accept stores -1, which means no connection, so the next round polls the
            // listener again. Clearing the buffer keeps an old client's partial request away from
            // the new one's bytes.
            conn_ = accepted;
            buffer.clear();
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
        // Ends the connection on a close, on an error, or when unfinished requests would exceed
        // kMaxBuffered.
        if (n <= 0 || buffer.size() + static_cast<size_t>(n) > kMaxBuffered) {
            std::lock_guard<std::mutex> g(queueLock_);
            ::close(conn_);
            conn_ = -1;
            // Answers still queued belong to the closed connection and must not reach the next
            // client.
            queue_.clear();
            continue;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        TakeRequests(buffer);
    }
}

void OrderedAnswerNvr::AnswerLoop() {
    std::unique_lock<std::mutex> g(queueLock_);
    // The lock is released only inside the waits, and each wait leads back here, so the stop flag,
    // the queue and the due time are tested again after any wake-up.
    for (;;) {
        if (stopping_) {
            return;
        }
        if (queue_.empty()) {
            queueChanged_.wait(g);
            continue;
        }
        if (Clock::now() < queue_.front().due) {
            queueChanged_.wait_until(g, queue_.front().due);
            continue;
        }
        Pending p = std::move(queue_.front());
        queue_.pop_front();
        if (!p.answer.empty() && conn_ >= 0) {
            // Sent under the lock, so the connection cannot close under the send; answers are
            // a few dozen bytes.
            SendAll(conn_, p.answer);
        }
    }
}

}  // namespace tarv::test
