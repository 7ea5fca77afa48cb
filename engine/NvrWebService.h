// The base of the NVR web services: the NVR's address and credentials, and the one request
// pattern they all use over the page loader.
//
// A request: a page loader without proxy, the time-out of kTimeoutMs (each phase: connecting,
// and any stretch without progress), the header lines "Accept: text/html,
// application/xhtml+xml, */*" and "Content-Type: Application/x-www-form-urlencoded" (GET
// requests carry them too), Basic credentials, plain HTTP. A POST goes to
// "/login.cgi/cgi_main.cgi" with an NVSMGRREQUEST body in its CGI form; a GET fetches the
// service's path. A time-out (error 12002), any other loader error (a body cut short) or a
// status other than 200 is a failure; there is no retry. The reply body becomes parser text (see
// CParseXML::ReplyText).
//
// Service objects live on their caller's stack for one call and run on the calling thread,
// which waits for the loader's worker. The session's cancel token (optional) ends a request at
// once: it is checked before sending and wakes the wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class CancelToken;
class TimedTextList;

class NvrWebService {
  public:
    static constexpr int kTimeoutMs = 600000;
    static constexpr const char* kCgiPath = "/login.cgi/cgi_main.cgi";

    // Largest reply each request accepts, with room above what a recorder sends for it. A
    // larger reply fails the request (error 8, as the loader reports it): before its body is
    // read when it announces its length, else as soon as it passes the bound. The reply is then
    // parsed without further whole copies, so a request costs about twice its bound at most.
    // - Record information: a range element is ~200 bytes; a year of hourly files of one camera
    //   is ~9,000 of them (2 MB), event recording a few times that, and a request covers days.
    static constexpr size_t kRecordInfoReplyBytes = 16u * 1024 * 1024;
    // - Bookmarks are made by hand: 10,000 of ~400 bytes (title and description) are 4 MB.
    static constexpr size_t kBookmarkReplyBytes = 8u * 1024 * 1024;
    // - One day's GPS or metadata file: a line a second is 86,400 lines of ~80 bytes (7 MB).
    static constexpr size_t kDayFileReplyBytes = 16u * 1024 * 1024;
    // - Point-of-sale captions of the range asked: a busy till writes thousands a day of ~150
    //   bytes each.
    static constexpr size_t kPosReplyBytes = 16u * 1024 * 1024;
    // - Replies that carry a status or a few elements (play, clean-up, export paths).
    static constexpr size_t kSmallReplyBytes = 1u * 1024 * 1024;

    // Bound of the GPS lines, and of the metadata lines, that one open keeps over all the days of
    // its range (TimedTextList bytes: 24 per line plus its text, in blocks). A dense real day, a
    // line every second all day with a ~40-byte position or record, is 86,400 lines: 5.5 MB here
    // (about 9 MB as a string object per line, and as much again in a copy). The bound keeps 12
    // such days whole: every line of a range up to that, and the first 12 days' worth of a longer
    // one. Lines past it are dropped with a trace line and the days after are not fetched. With
    // both lists at their bound and one day's reply in hand, a player stays below 256 MB whatever
    // the range.
    static constexpr size_t kSideListBytes = 64u * 1024 * 1024;

    struct Reply {
        bool ok = false;     // status 200 and no loader error
        uint32_t error = 0;  // the loader's error (12002 time-out)
        int status = 0;
        std::string text;  // the body as parser text, when ok
    };

    NvrWebService(std::string host, int port, std::string user, std::string password,
                  CancelToken* cancel = nullptr);
    virtual ~NvrWebService() = default;

    // Ends every later request of this object after ms in all (cancelled, so a failure), beside
    // the per-phase time-out; <= 0: no such limit. For requests whose answer is ignored.
    void SetDeadline(int ms) { deadlineMs_ = ms; }

    // One request whose reply may hold up to maxReplyBytes (one of the bounds above).
    Reply Post(const std::string& body, size_t maxReplyBytes = kSmallReplyBytes);
    Reply Get(const std::string& path, size_t maxReplyBytes = kSmallReplyBytes);

    const std::string& Host() const { return host_; }
    int Port() const { return port_; }
    const std::string& User() const { return user_; }
    bool Cancelled() const;

    // The trace line of a day list that reached its bound at the given date.
    static void TraceSideListBound(const char* service, const TimedTextList& list,
                                   const std::string& date);

    // Test hook: the time-out of every request from now on (<= 0 restores kTimeoutMs).
    static void SetTimeoutForTest(int timeoutMs);

  protected:
    int port_;
    std::string host_;
    std::string user_;
    std::string password_;
    CancelToken* cancel_;
    int deadlineMs_ = 0;

  private:
    Reply Send(const std::string& verb, const std::string& path, const std::string& body,
               size_t maxReplyBytes);
    static std::atomic<int> testTimeoutMs_;
};
