// The RTSP receiver without a socket: the first byte chooses between the reply phase (the
// input answers the requests) and the data phase (a scripted conversation set up H.264 video
// on channels 0-1 and PCMU audio on 2-3, then the input arrives as interleaved data), fed in
// pieces of the sizes the next bytes give.
#include <string>

#include "media/CRTPOverRTSPReceiver.h"

namespace {

class FuzzReceiver : public CRTPOverRTSPReceiver {
  protected:
    void SendText(const std::string&) override {}
};

void FeedText(FuzzReceiver& r, const std::string& text) {
    r.Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    FuzzReceiver r;
    r.SetRtspOption(1);  // CSeq not compared: the canned replies answer whatever was asked
    r.SetAudioEnabled(false);
    r.PrepareForFeed(CRTPOverRTSPReceiver::kOptions, 0, 0);
    if ((data[0] & 1) != 0) {
        const std::string sdp =
            "v=0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n"
            "m=audio 0 RTP/AVP 0\r\na=control:a\r\n";
        FeedText(r, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
        FeedText(r, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nContent-Length: " + std::to_string(sdp.size()) +
                        "\r\n\r\n" + sdp);
        FeedText(r,
                 "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 1\r\nTransport: RTP/AVP/TCP;"
                 "interleaved=0-1\r\n\r\n");
        FeedText(r,
                 "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 1\r\nTransport: RTP/AVP/TCP;"
                 "interleaved=2-3\r\n\r\n");
        FeedText(r, "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: 1\r\n\r\n");
    }
    size_t at = 1;
    while (at < size) {
        size_t n = 1 + data[at] * 8u;
        ++at;
        if (n > size - at) {
            n = size - at;
        }
        r.Feed(data + at, n);
        at += n;
    }
    return 0;
}
