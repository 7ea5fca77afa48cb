/*
 * Runs the Python RTSP server as a child process and follows it through two pipes. The constructor
 * writes the packet files and the argument list once, and Start launches the child with them. A
 * reader thread turns the child's output into log_, under logLock_; Start polls that log for the
 * port, and Count and Times search copies of it. Stop ends the child and then joins the reader,
 * which has to happen before another Start can assign a new thread.
 */
#include "tests/support/RtspTestServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarv::test {

namespace {

std::string ScriptPath() {
    const char* source = std::getenv("TARV_SOURCE_DIR");
    return std::string(source != nullptr ? source : ".") + "/tests/support/rtsp_server.py";
}

}  // namespace

// The key byte is 0 for every packet. A 300-byte packet starts with 00 00 01 2C 00.
void WritePacketFile(const std::string& path, const std::vector<std::vector<uint8_t>>& packets) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& p : packets) {
        const uint32_t n = static_cast<uint32_t>(p.size());
        const char header[5] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 8), static_cast<char>(n), 0};
        out.write(header, sizeof header);
        out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(n));
    }
}

RtspTestServer::RtspTestServer(RtspServerOptions options) : options_(std::move(options)) {
    // A write to a server that has just ended must not end the test.
    signal(SIGPIPE, SIG_IGN);
    int index = 0;
    for (const RtspMount& m : options_.mounts) {
        // One mount becomes one comma-separated argument, such as
        // "/cam,video=FILE,vcodec=h264,fps=25". The index in the file names keeps the mounts
        // apart.
        std::string spec = "/" + m.path;
        if (!m.videoCodec.empty()) {
            const std::string file = dir_.File("video" + std::to_string(index));
            WritePacketFile(file, m.video);
            spec += ",video=" + file + ",vcodec=" + m.videoCodec + ",fps=" + std::to_string(m.fps);
        }
        if (!m.audioCodec.empty()) {
            const std::string file = dir_.File("audio" + std::to_string(index));
            WritePacketFile(file, m.audio);
            spec += ",audio=" + file + ",acodec=" + m.audioCodec +
                    ",aduration_us=" + std::to_string(m.audioPacketUs);
        }
        // Appended as it is, so the options must bring their own leading comma.
        spec += m.payloaderOptions;
        arguments_.push_back("--mount");
        arguments_.push_back(spec);
        ++index;
    }
    if (!options_.basic.empty()) {
        arguments_.push_back("--basic");
        arguments_.push_back(options_.basic);
    }
    if (!options_.digest.empty()) {
        arguments_.push_back("--digest");
        arguments_.push_back(options_.digest);
    }
    if (options_.sessionTimeout > 0) {
        arguments_.push_back("--timeout");
        arguments_.push_back(std::to_string(options_.sessionTimeout));
    }
    if (!options_.protocols.empty()) {
        arguments_.push_back("--protocols");
        arguments_.push_back(options_.protocols);
    }
    Start();
}

RtspTestServer::~RtspTestServer() {
    Stop();
}

bool RtspTestServer::Start() {
    if (pid_ > 0) {
        return true;
    }
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of the server. If it inherited the write end
    // of its own stdin, it would not see end of file when Stop closes ours.
    if (pipe2(in, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    // port_ is 0 on the first start; later it holds the port the server reported, so a restart
    // asks for the same one.
    std::vector<std::string> args = {"/usr/bin/python3", ScriptPath(), "--port",
                                     std::to_string(port_)};
    args.insert(args.end(), arguments_.begin(), arguments_.end());
    // argv points into args, which must not change from here on. Both are built before the fork,
    // because the child of a threaded process should not allocate memory.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execv(argv[0], argv.data());
        // Reached only when execv fails. The closing pipe then makes the reader log "EXIT", and
        // Start answers false.
        _exit(127);
    }
    // The parent must drop its copy of the write end of out, or the reader would get no end of
    // file when the server ends.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return false;
    }
    pid_ = pid;
    stdin_ = in[1];
    size_t first = 0;
    {
        // The search below begins behind this "START", so a PORT or EXIT line of an earlier run is
        // not taken for this one's.
        std::lock_guard<std::mutex> lock(logLock_);
        log_.push_back("START");
        first = log_.size();
    }
    reader_ = std::thread(&RtspTestServer::ReadLines, this, out[0]);
    // The first line names the port (or the failure).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits up to 60 seconds, and sleeps without the lock so that the reader can add lines.
    while (std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<std::mutex> lock(logLock_);
            for (size_t i = first; i < log_.size(); ++i) {
                if (log_[i].rfind("PORT ", 0) == 0) {
                    port_ = static_cast<uint16_t>(std::atoi(log_[i].c_str() + 5));
                    return true;
                }
                if (log_[i] == "FAILED" || log_[i] == "EXIT") {
                    return false;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Owns fd and closes it. A read may end inside a line, so the rest waits in pending: "PORT 85" and
// then "54\n" make one entry. "EXIT" is logged last, after end of file or a read error.
void RtspTestServer::ReadLines(int fd) {
    std::string pending;
    char chunk[4096];
    while (true) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        pending.append(chunk, static_cast<size_t>(n));
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            std::lock_guard<std::mutex> lock(logLock_);
            log_.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    close(fd);
    std::lock_guard<std::mutex> lock(logLock_);
    log_.push_back("EXIT");
}

void RtspTestServer::Stop() {
    if (pid_ <= 0) {
        return;
    }
    // End of file on stdin is the server's sign to quit. It gets 500 polls of 10 ms, about 5
    // seconds, before it is killed; either way waitpid reaps it.
    close(stdin_);
    stdin_ = -1;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = waitpid(pid_, &status, WNOHANG) == pid_;
        if (!ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    // Joined after the child is gone, since the reader leaves its loop only once the output pipe
    // ends.
    if (reader_.joinable()) {
        reader_.join();
    }
}

// Does nothing after Stop. With SIGPIPE ignored, writing to a server that has ended just returns
// an error, which is dropped.
void RtspTestServer::Stall(int seconds) {
    if (stdin_ >= 0) {
        const std::string line = "stall " + std::to_string(seconds) + "\n";
        [[maybe_unused]] const ssize_t n = write(stdin_, line.data(), line.size());
    }
}

// Returns a copy, so callers can go through it while the reader keeps adding lines.
std::vector<std::string> RtspTestServer::Log() {
    std::lock_guard<std::mutex> lock(logLock_);
    return log_;
}

// Counts over the whole log, including runs before a restart.
int RtspTestServer::Count(const std::string& prefix) {
    int n = 0;
    for (const auto& line : Log()) {
        n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

std::vector<double> RtspTestServer::Times(const std::string& prefix) {
    std::vector<double> out;
    for (const auto& line : Log()) {
        if (line.rfind(prefix, 0) == 0) {
            // The time is the text behind the last space. Without a space, npos + 1 wraps to 0 and
            // the line is parsed from its start.
            out.push_back(std::atof(line.c_str() + line.rfind(' ') + 1));
        }
    }
    return out;
}

}  // namespace tarv::test
