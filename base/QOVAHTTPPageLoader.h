// One HTTP or HTTPS request on a thread of its own, with its result kept for the caller.
//
// Contract:
// - One loader serves one request at a time: construct, configure (SetTimeout, AddHeader,
//   SetProxy), LoadPage, WaitForResult, read the results. Configuration and results belong to
//   the caller's thread while no request runs; LoadPage refuses to start while one does, so
//   the worker never sees its fields change.
// - LoadPage starts the worker and returns at once; WaitForResult waits for it without a time
//   limit (the request's own time-out bounds it) and returns the status code.
// - Results: LastError() first (12002 = time-out, 0 = none), then StatusCode() (0 when no
//   status line was read), StatusText() ("302\r\nlocation: X\r\n" for a redirect) and
//   BodyText() (the body of a 200 answer only).
// - Redirects are never followed; certificate errors are ignored on HTTPS; no proxy is taken
//   from the environment.
// - Cancel (any thread) ends a request in progress at once, whatever it waits for; the
//   destructor cancels a request still running and joins the worker.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/QOVABaseThread.h"

namespace QOVA {

class QOVAHTTPPageLoader : public QOVABaseThread {
  public:
    // Error codes reported by LastError, in the numbering callers compare against.
    static constexpr uint32_t kErrorNotEnoughMemory = 8;
    static constexpr uint32_t kErrorTimeout = 12002;
    static constexpr uint32_t kErrorInternal = 12004;
    static constexpr uint32_t kErrorInvalidUrl = 12005;
    static constexpr uint32_t kErrorNameNotResolved = 12007;
    static constexpr uint32_t kErrorOperationCancelled = 12017;
    static constexpr uint32_t kErrorCannotConnect = 12029;
    static constexpr uint32_t kErrorConnectionError = 12030;
    static constexpr uint32_t kErrorInvalidServerResponse = 12152;
    static constexpr uint32_t kErrorSecureFailure = 12175;

    // A 200 body larger than the loader's bound (SetMaxBodyBytes, this by default) fails with
    // kErrorNotEnoughMemory instead of growing without bound; one that announces a larger
    // Content-Length fails before its body is read.
    static constexpr size_t kMaxBodyBytes = 256u * 1024 * 1024;

    QOVAHTTPPageLoader();
    ~QOVAHTTPPageLoader() override;

    // Stores a proxy ("host:port") with its Basic credentials; empty texts mean no proxy.
    bool SetProxy(const std::string& server, const std::string& user, const std::string& password);
    // Milliseconds allowed for connecting and for each stretch without progress while
    // sending or receiving; <= 0 means no limit.
    void SetTimeout(int timeoutMs) { timeoutMs_ = timeoutMs; }
    int Timeout() const { return timeoutMs_; }
    // One complete header line without its line end; a later line of the same name replaces
    // an earlier one.
    void AddHeader(const std::string& line) { extraHeaders_.push_back(line); }
    // Largest 200 body kept (at most kMaxBodyBytes).
    void SetMaxBodyBytes(size_t bytes) { maxBodyBytes_ = std::min(bytes, kMaxBodyBytes); }
    size_t MaxBodyBytes() const { return maxBodyBytes_; }

    // Stores the request and starts the worker; false when it could not start (a request
    // still runs, or the thread could not be created). Does not wait.
    bool LoadPage(const std::string& verb, const std::string& user, const std::string& password,
                  const std::string& host, int port, const std::string& path,
                  const std::string& body, bool plainHttp);
    // Waits for the worker to end; returns the status code.
    int WaitForResult();
    // Ends the request in progress without waiting for it (LastError becomes 12017); the
    // caller still waits for the result. Nothing happens when no request runs.
    void Cancel();

    uint32_t LastError() const { return lastError_; }
    int StatusCode() const { return statusCode_; }
    const std::string& StatusText() const { return statusText_; }
    const std::string& BodyText() const { return bodyText_; }
    // Hands the body over without a copy; BodyText() is empty afterwards.
    std::string TakeBodyText() { return std::move(bodyText_); }
    // The request body as sent (credential values encoded), once the request has run.
    const std::string& Body() const { return body_; }

  protected:
    uint32_t Run() override;

  private:
    void Exchange();

    // Request; written by the caller only while no worker runs, read by the worker.
    std::string verb_;
    std::string host_;
    int port_ = 80;
    std::string path_;
    std::string body_;
    std::string user_;
    std::string password_;
    std::string proxyServer_;
    std::string proxyUser_;
    std::string proxyPassword_;
    bool plainHttp_ = true;
    std::vector<std::string> extraHeaders_;
    int timeoutMs_ = 5000;
    size_t maxBodyBytes_ = kMaxBodyBytes;

    // Results; written by the worker, read by the caller after WaitForResult.
    int statusCode_ = 0;
    std::string statusText_;
    std::string bodyText_;
    uint32_t lastError_ = 0;

    std::mutex wakeLock_;         // guards wakeHandle_
    void* wakeHandle_ = nullptr;  // the worker's CURLM while it transfers
};

}  // namespace QOVA
