// Hands the input to every reply parser of the RTSP requester, as a reply to each request.
#include <string>
#include <string_view>

#include "media/CRTSPRequester.h"

// Builds each request, then offers the same input bytes as its reply, so the parsers run on one
// requester in the order of a session. No result is checked and a rejected reply stops nothing, so
// the later parsers also run after earlier failures.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    CRTSPRequester r;
    r.SetUrls("rtsp://127.0.0.1:554/live", "live");
    r.SetCredentials("admin", "pw");
    // The first byte gives the flag and stays part of the reply: 'R' (0x52) gives false, 'S'
    // (0x53) true.
    const bool ignore = size > 0 && (data[0] & 1) != 0;
    std::string out;
    r.BuildOptions(&out, "");
    r.ParseOptionsReply(reply, ignore);
    int64_t length = 0;
    CRTSPRequester::IsReplyBodyComplete(reply, &length);
    r.BuildDescribe(&out, "", "");
    r.ParseDescribeReply(reply, ignore, 26, &length);
    r.BuildSetupVideo(&out, 26);
    r.ParseSetupVideoReply(reply, ignore);
    r.BuildSetupAudio(&out);
    r.ParseSetupAudioReply(reply, ignore);
    r.BuildSetupBackChannel(&out, "Require: www.onvif.org/ver20/backchannel");
    r.ParseSetupAudioReply(reply, ignore);
    r.BuildSetupWithSession(&out);
    r.BuildPlay(&out, "");
    r.ParsePlayReply(reply, ignore);
    r.HandleFailedReply(reply);
    r.BuildKeepAlive(&out, 26);
    r.BuildTeardown(&out);
    CRTSPRequester::ReplyHasStatus200(reply);
    return 0;
}
