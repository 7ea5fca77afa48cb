#include "media/CPlaybackVideo.h"

#include "platform/Clock.h"
#include "platform/Random.h"

CPlaybackVideo::CPlaybackVideo() {
    decodeMode_ = 1;
}

CPlaybackVideo::CPlaybackVideo(const std::string& threadId, int32_t ownerWord)
    : ServerVideo(ownerWord) {
    threadId_ = threadId;
    decodeMode_ = 1;
}

CPlaybackVideo::~CPlaybackVideo() {
    // Run calls this object's OnWrite: end the thread while the object is whole.
    if (HasThread() && !IsWorkerThread()) {
        CReceiver::Stop();
        QOVABaseThread::Stop();
    }
}

std::string CPlaybackVideo::BuildPlayRequest(int32_t requestNumber) const {
    const PlayRequest& r = request_;
    std::string body;
    body += "<?xml version=\"1.a\" encoding=\"UTF-8\"?>\r\n";
    body += "<NVSMGRREQUEST>\r\n";
    body += "<REQUESTNO>" + std::to_string(requestNumber) + "</REQUESTNO>\r\n";
    body += "<REQUESTNAME>rpb_play.ch</REQUESTNAME>\r\n";
    body += "<THREADID>" + threadId_ + "</THREADID>\r\n";
    body += "<RPB_PLAY>\r\n";
    // Values go out whole; long paths are not cut to a fixed buffer.
    body += "<PLAY_CH ch=\"" + ChannelText() + "\" SiteName=\"" + r.siteName + "\" MAC=\"" + r.mac +
            "\" SourceMAC=\"" + r.sourceMac + "\" Type=\"" + r.type + "\" StartTime=\"" +
            std::to_string(r.startTime) + "\" StopTime=\"" + std::to_string(r.stopTime) +
            "\" Scale=\"" + r.scale + "\" Direction=\"" + r.direction + "\" Offset=\"" + r.offset +
            "\" RecPath=\"" + r.recPath + "\" FileLength=\"" + r.fileLength +
            "\" TIMEZONE Bias=\"" + r.bias + "\"/>\r\n";
    body += "</RPB_PLAY>\r\n";
    body += "</NVSMGRREQUEST>";

    std::string text;
    text += "POST /nvsmgr/rpb_play.ch HTTP/1.1\r\n";
    text += "Host: " + r.host + "\r\n";
    text += "Cache-Control:no-cache\r\n";
    text += "Content-Type:text/xml\r\n";
    text += "Connection: Keep-Alive\r\n";
    text += "Content-Length:" + std::to_string(body.size()) + "\r\n\r\n";
    text += body;
    return text;
}

void CPlaybackVideo::OnWrite() {
    if (requestSent_.load()) {
        // The write event comes again after a send met a full buffer: never post twice on
        // one connection. A stream connects once per start, and Stop clears the flag.
        return;
    }
    const std::string text = BuildPlayRequest(static_cast<int32_t>(tarv::Random32() % 10000));
    size_t sent = 0;
    while (IsRunning() && sent < text.size()) {
        const int n = socket_.Send(text.data() + sent, static_cast<int>(text.size() - sent));
        if (n < 0) {
            if (QOVA::LastSocketError() == QOVA::WSAEWOULDBLOCK) {
                tarv::PreciseSleepMs(1);
                continue;
            }
            SetRunning(false);
            return;
        }
        sent += static_cast<size_t>(n);
    }
    requestSent_.store(true);
}

void CPlaybackVideo::Stop(int32_t /*first*/, int32_t /*second*/) {
    OnClose();
    if (IsWorkerThread()) {
        // Called from the owner's close callback on the receive thread: the loop ends when it
        // returns; joining here would wait for ourselves.
        SetRunning(false);
    } else {
        QOVABaseThread::Stop();
    }
    // The receive thread has ended (or this is it), so the buffer is free to empty.
    receiveBuffer_.SetLength(0);
    requestSent_.store(false);
}
