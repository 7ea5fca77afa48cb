/*
 * Runs a camera's HTTP stream behind a cookie handshake that spans several connections, with
 * receiveState_ carrying the phase from one to the next. BuildRequest picks the request for the
 * current phase, and HandleReply reads the answer, moves the phase and ends the connection.
 * ClosedState and ReopenState then decide which phase survives until the next request. Replies
 * that need no handshake go on to the base class.
 */
#include "media/COverHttpReceiver_Sanyo.h"

#include <string_view>

#include "platform/Trace.h"

namespace {

constexpr int32_t kStateStream = 1;
constexpr int32_t kStateCookie = 2;
constexpr const char* kSetCookie = "Set-Cookie: NOBSESS=";

// The match is exact in case and spacing, so a header spelled differently counts as absent.
bool Contains(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

}  // namespace

COverHttpReceiver_Sanyo::COverHttpReceiver_Sanyo(int32_t cameraMake)
    : COverHttpReceiver(cameraMake) {
    SetDataLenSpelling(false);
    SetOctetStreamRecords(false);
    SetParseRecords(false);
}

COverHttpReceiver_Sanyo::~COverHttpReceiver_Sanyo() {
    // The receive thread calls this class's overrides: it ends before the members go.
    Close();
}

// With "live##cam:80/x" the mark is at 4 and the slash at 12, so six characters from 6 give
// "cam:80". Without a slash behind the mark the result is empty too.
std::string COverHttpReceiver_Sanyo::HostTextOf(const std::string& path) {
    const size_t mark = path.find("##");
    if (mark == std::string::npos) {
        return {};
    }
    const size_t slash = path.find('/', mark + 2);
    if (slash == std::string::npos) {
        return {};
    }
    return path.substr(mark + 2, slash - mark - 2);
}

bool COverHttpReceiver_Sanyo::OpenStream(const std::string& host, uint16_t port,
                                         const std::string& path, const std::string& user,
                                         const std::string& password, bool useUdp,
                                         int32_t urlKind) {
    hostText_ = HostTextOf(path);
    return COverHttpReceiver::OpenStream(host, port, path, user, password, useUdp, urlKind);
}

int32_t COverHttpReceiver_Sanyo::ClosedState() const {
    return receiveState_ == kStateCookie ? kStateCookie : 9;
}

int32_t COverHttpReceiver_Sanyo::ReopenState() const {
    return receiveState_ == kStateCookie ? kStateCookie : kStateStream;
}

std::string COverHttpReceiver_Sanyo::BuildRequest() {
    // The line brings its own line end, so without a cookie nothing is added and no blank line
    // ends the headers early.
    const std::string cookieLine = cookie_.empty() ? "" : "Cookie: NOBSESS=" + cookie_ + "\r\n";
    std::string text;
    if (receiveState_ == kStateCookie) {
        tarv::TraceWrite("[sanyo]describe\r\n");
        text = "GET / HTTP/1.1\r\n";
        text += "User-Agent: Tarvella_Agent/99.9\r\n";
        text += "Accept: */*\r\n";
        text += "Host: " + hostText_ + "\r\n";
        text += cookieLine;
        if (AuthRequiredForRequest()) {
            text += CredentialLines() + "\r\n";
        }
        return text + "\r\n";
    }
    tarv::TraceWrite("[sanyo]option\r\n");
    text = "GET /" + sourcePath_ + " HTTP/1.1\r\n";
    text += "User-Agent: Tarvella_Agent/99.9\r\n";
    text += "Accept: */*\r\n";
    text += "Host: " + hostText_ + "\r\n";
    text += "Cache-Control: no-cache\r\n";
    text += cookieLine;
    if (AuthRequiredForRequest()) {
        text += CredentialLines();
    }
    return text + "\r\n\r\n";
}

void COverHttpReceiver_Sanyo::Feed(const uint8_t* data, size_t length) {
    // Only state 8 is held back: the handshake replies are still handled during a pause.
    if (receiveState_ == 8 && sanyoPaused_.load()) {
        BufferUnparsed(data, length);
        return;
    }
    COverHttpReceiver::Feed(data, length);
}

void COverHttpReceiver_Sanyo::HandleReply() {
    // This is a view into the receive buffer, so whatever must outlast the buffer has to be copied
    // out.
    const std::string_view all = BufferedText();
    const size_t blank = all.find("\r\n\r\n");
    const bool ok = Contains(all, "HTTP/1.0 200") || Contains(all, "HTTP/1.1 200");
    if (receiveState_ == kStateCookie) {
        // An incomplete or non-200 reply stays buffered for more bytes until it passes the size
        // limit.
        if (blank == std::string_view::npos || !ok) {
            if (all.size() > kMaxReplyBytes) {
                EndStream(false);
            }
            return;  // another reply in the cookie phase is not taken
        }
        const size_t at = all.find(kSetCookie);
        if (at == std::string_view::npos) {
            ClearBuffer();
            return;  // stays in the cookie phase until the time-out reopens it
        }
        const size_t from = at + std::string_view(kSetCookie).size();
        const size_t end = all.find_first_of(";\r\n", from);
        // "NOBSESS=ab12; path=/" stores "ab12", as a copy made before the connection ends.
        cookie_ = std::string(all.substr(from, end == std::string_view::npos ? end : end - from));
        receiveState_ = kStateStream;
        EndStream(false);  // reported lost: the reopen sends the stream request with it
        return;
    }
    if (blank != std::string_view::npos && ok && Contains(all, "Connection: close")) {
        tarv::TraceWrite("[sanyo]200 ok\r\n");
        const bool boundary = Contains(all, "boundary=") || Contains(all, "boundary =");
        // A stored cookie without a boundary also restarts the handshake, and "GET /" then still
        // sends the old cookie.
        if (cookie_.empty() || !boundary) {
            tarv::TraceWrite("[sanyo]Connection: close\r\n");
            // The phase is set before the stream ends, because ClosedState and ReopenState derive
            // their results from it.
            receiveState_ = kStateCookie;
            EndStream(false);
            tarv::TraceWrite("[sanyo]Supervision\r\n");
            tarv::TraceWrite("[sanyo]Connect\r\n");
            return;
        }
    }
    COverHttpReceiver::HandleReply();
}
