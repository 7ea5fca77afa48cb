/*
 * Runs one blocking HTTP request at a time for the services built on it. Post and Get both go
 * through Send, which sets up a fresh page loader, starts it and waits on the calling thread.
 * Meanwhile the cancel token or the optional deadline thread can cancel the loader, which ends the
 * wait early. Only a reply with status 200 and no error is turned into text.
 */
#include "engine/NvrWebService.h"

#include <thread>

#include "base/DebugTrace.h"
#include "base/QOVAHTTPPageLoader.h"
#include "engine/CParseXML.h"
#include "engine/CancelToken.h"
#include "media/TimedTextList.h"
#include "platform/Event.h"

// Shared by all service objects; 0 means that kTimeoutMs applies.
std::atomic<int> NvrWebService::testTimeoutMs_{0};

NvrWebService::NvrWebService(std::string host, int port, std::string user, std::string password,
                             CancelToken* cancel)
    : port_(port),
      host_(std::move(host)),
      user_(std::move(user)),
      password_(std::move(password)),
      cancel_(cancel) {}

void NvrWebService::SetTimeoutForTest(int timeoutMs) {
    testTimeoutMs_.store(timeoutMs > 0 ? timeoutMs : 0);
}

bool NvrWebService::Cancelled() const {
    return cancel_ != nullptr && cancel_->IsCancelled();
}

void NvrWebService::TraceSideListBound(const char* service, const TimedTextList& list,
                                       const std::string& date) {
    DebugTrace(
        "[nvr] %s: the lines kept reach the bound of %zu bytes (%zu lines, %zu bytes); the "
        "rest of %s and the days after it are dropped\n",
        service, list.MaxBytes(), list.size(), list.Bytes(), date.c_str());
}

NvrWebService::Reply NvrWebService::Post(const std::string& body, size_t maxReplyBytes) {
    return Send("POST", kCgiPath, body, maxReplyBytes);
}

NvrWebService::Reply NvrWebService::Get(const std::string& path, size_t maxReplyBytes) {
    return Send("GET", path, std::string(), maxReplyBytes);
}

NvrWebService::Reply NvrWebService::Send(const std::string& verb, const std::string& path,
                                         const std::string& body, size_t maxReplyBytes) {
    Reply reply;
    // A request cancelled before it starts reports the cancel error without creating a loader.
    if (Cancelled()) {
        reply.error = QOVA::QOVAHTTPPageLoader::kErrorOperationCancelled;
        return reply;
    }
    QOVA::QOVAHTTPPageLoader loader;
    loader.SetProxy("", "", "");
    const int testTimeout = testTimeoutMs_.load();
    loader.SetTimeout(testTimeout > 0 ? testTimeout : kTimeoutMs);
    loader.AddHeader("Accept: text/html, application/xhtml+xml, */*");
    loader.AddHeader("Content-Type: Application/x-www-form-urlencoded");
    loader.SetMaxBodyBytes(maxReplyBytes);
    loader.LoadPage(verb, user_, password_, host_, port_, path, body, true);
    {
        // The hook and the deadline thread refer to the loader, so this inner block ends both
        // before the result is read and the loader destroyed.
        CancelToken::Hook hook(cancel_, [&loader] { loader.Cancel(); });
        // A manual event stays set, so a deadline thread that starts waiting only after the
        // request has finished still returns at once.
        tarv::Event done{tarv::Event::Mode::Manual};
        std::thread deadline;
        if (deadlineMs_ > 0) {
            deadline = std::thread([&loader, &done, ms = deadlineMs_] {
                if (!done.Wait(ms)) {
                    loader.Cancel();
                }
            });
        }
        loader.WaitForResult();
        // This must come before the join, which would otherwise last until the whole deadline had
        // passed.
        done.Set();
        if (deadline.joinable()) {
            deadline.join();
        }
    }
    reply.error = loader.LastError();
    reply.status = loader.StatusCode();
    // Besides a time-out, any error fails the request: the loader drops a body that was cut
    // short (connection lost, cancelled, too large), and an empty body is not the reply.
    if (reply.error != 0 || reply.status != 200) {
        return reply;
    }
    reply.ok = true;
    reply.text = CParseXML::TakeReplyText(loader.TakeBodyText());
    return reply;
}
