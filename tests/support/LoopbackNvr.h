// A fake NVR on one loopback port (IPv4 or IPv6), for the suites of the NVR playback session.
// It is written from the wire forms of the NVR's web interface: the login CGI and the device
// pages, and the web services (record information and bookmarks posted to the CGI, GPS,
// metadata and point-of-sale GETs), and of its playback service: the server-push connections
// (connection request, control requests, ACK_CMD, kicks), the CGI requests rpb_play and
// clear_temp_file, and the framed channel stream (rpb_play.ch).
//
// Connections are sorted by their first bytes: "GET/ login.cgi" opens a server-push connection;
// "POST /nvsmgr/rpb_play.ch" a stream; any other "POST /nvsmgr/", "ACK_CMD" or
// "GET /Forcekick.set" is a server-push connection that reconnected; everything else is web.
//
// Previews: rpb_frame is answered with one framed key frame (kind 1, the SelTime as its time) of
// the video payload set for its SelTime, or with 200 and an empty body for other times. Exports:
// rpb_play carrying EXPORT_CH is answered with the export reply.
//
// Playback, per THREADID: rpb_play records the stream's range; the stream connection gets its
// HTTP head at once, and its frames (the clip, FFmpeg-encoded, header times local: UTC start +
// Offset + position - Bias minutes) only after rpb_play.cmd.server. rpb_pause stops and resumes
// the frames, rpb_step is answered while paused (at once) in the way SetStepAnswer names (by
// default one key frame: TYPE 1 the first after the frame the NVR stands at, TYPE -1 the last
// before it; at either end of the clip the same one again), each frame with the time it had going
// forward, and a resume after steps plays forward again in the way SetResumeAnswer names (by
// default from the key frame at or before the frame the steps stand at). Requests are served in
// turn: a resume, a rewind or a seek taken while steps wait for their frames takes effect after
// those; rpb_seek moves the position (frames restart at the clip's first, a key frame; in backward
// play it goes on backward from the key frame at or before the new place), rpb_scale is recorded.
// After rpb_rewind the stream goes on forward for the frames SetFramesAfterRewind names (those an
// NVR has on their way when it turns), then plays backward from where it was when the rewind came:
// the key frame before the last video frame sent by then, one a second, each with the whole-second
// time it had going forward, and as id its own frame number, or with SetRunningFrameIds the next
// running number (an NVR whose ids count every frame sent, going on after the turn). A resume after
// a rewind plays forward again from the key frame backward play stands at (from where forward play
// was when backward play had not begun), and a later rewind turns anew. Commands take effect only
// when answered 200. Frame ids are the frames' own numbers (their place among the clip's video
// frames, from 1), forward or alone, or with SetRunningFrameIds running numbers from 1; both skip
// 256-258 (ids of frames without a picture).
//
// Contract:
// - The constructor binds an ephemeral port on 127.0.0.1 or ::1 and starts the accept thread;
//   each connection runs on a thread of its own (keep-alive); every thread is joined by the
//   destructor, which also ends every stall.
// - The login CGI checks the user name and password of its query (URL-decoded): right ones get
//   302 to "/index.htm" with a session cookie, wrong ones 302 to "/login.htm". The device pages
//   (/pre_out.htm, the Network page, the firmware page) need that cookie and redirect to
//   "/login.htm" without it. The web services need Basic credentials and answer 401 without.
// - Every request is logged byte for byte, with the service it was sorted to.
// - Each service can be switched to a fault: a status, a delay, a stall (accepted, never
//   answered until the NVR goes), or a close without an answer. Silent mode stalls everything.
//
// Setters may be called at any time from the test thread; connection threads copy what they
// serve under lock_.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarv::test {

class LoopbackNvr {
  public:
    enum class Family { IPv4, IPv6 };
    enum class Service {
        Login,
        Index,
        PreOut,
        Network,
        Firmware,
        RecordInfo,
        Bookmarks,
        Pos,
        Gps,
        Metadata,
        Other,
        // Playback service.
        PushConnect,  // the connection request of a server-push connection
        Ack,
        Kick,
        Pause,  // rpb_pause (pause and resume)
        Rewind,
        Scale,
        Step,
        Seek,
        PlayCommand,  // rpb_play.cmd.server
        Frame,        // rpb_frame
        Play,         // rpb_play (CGI)
        ClearTemp,    // clear_temp_file (CGI)
        Export,       // rpb_play with EXPORT_CH (CGI)
        Stream,       // rpb_play.ch on a stream connection
        // Log entries of connections the client closed (no request).
        PushClosed,
        StreamClosed,
    };

    struct Fault {
        // Ignore: read the request and send nothing, then serve the next one.
        enum class Kind { None, Status, Delay, Stall, Close, Ignore };
        Kind kind = Kind::None;
        int status = 0;   // Kind::Status
        int delayMs = 0;  // Kind::Delay: then the normal answer

        static Fault None() { return {}; }
        static Fault Answer(int code) { return {Kind::Status, code, 0}; }
        static Fault Delay(int ms) { return {Kind::Delay, 0, ms}; }
        static Fault Stall() { return {Kind::Stall, 0, 0}; }
        static Fault Close() { return {Kind::Close, 0, 0}; }
        static Fault Ignore() { return {Kind::Ignore, 0, 0}; }
    };

    struct Request {
        Service service = Service::Other;
        std::string raw;          // request line, header lines and body, as received
        std::string requestLine;  // without its line end
        std::string method;
        std::string target;  // path and query
        std::string path;
        std::string query;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        int connection = 0;    // which connection carried it, counted from 1
        std::string threadId;  // THREADID, the clean-up's threadid or the kick's THREAD_ID

        std::string Header(std::string_view name) const;  // case-insensitive; "" when absent
        bool HasHeader(std::string_view name) const;
    };

    explicit LoopbackNvr(Family family = Family::IPv4);
    ~LoopbackNvr();
    LoopbackNvr(const LoopbackNvr&) = delete;
    LoopbackNvr& operator=(const LoopbackNvr&) = delete;

    uint16_t Port() const { return port_; }
    // "127.0.0.1" or "::1".
    std::string Host() const;

    void SetCredentials(std::string user, std::string password);
    // Every login is answered with a redirect to this place (empty: by the credentials).
    void SetLoginLocation(std::string location);
    // The value of the session cookie that a login sets ("NVRSESSION=<value>").
    std::string SessionCookie() const { return cookie_; }
    void SetNetworkPage(std::string text);
    void SetFirmwarePage(std::string text);
    void SetRecordInfoReply(std::string text);
    void SetBookmarkReply(std::string text);
    void SetPosReply(std::string text);
    void SetExportReply(std::string text);
    // The video payload (see MakeVideoPayload) that rpb_frame for this SelTime is answered with.
    void SetPreviewFrame(int64_t selTime, std::string payload);
    // Files by date "YYYYMMDD" (metadata also by channel); days without one answer 404.
    void SetGpsFile(const std::string& date, std::string text);
    void SetMetadataFile(const std::string& date, int channel, std::string text);

    // Dense days: every GPS day, or every metadata day of one channel, that has no file of its
    // own is answered with a file of about `bytes` bytes that is made while it is sent (never
    // held whole): the day's lines at even steps through the day (UTC seconds of the date),
    // each carrying `text`. GPS lines read "S|0|text", metadata records "S<tarvdata>text
    // </tarvdata>", one a line.
    struct DenseDays {
        size_t bytes = 0;  // 0: off
        std::string text = "x";
        int channel = 0;  // metadata only
        // The body of this date ("": none) stops after stallAfter bytes, and the NVR then holds
        // the connection until it goes.
        std::string stallDate;
        size_t stallAfter = 0;
    };
    void SetDenseGpsDays(DenseDays days);
    void SetDenseMetadataDays(DenseDays days);
    // Dense day bodies sent whole, and whether a body stopped at its stall point.
    int DenseDaysSent() const;
    bool DenseStalled() const;
    // The lines of one dense day of `bytes` with `text` (GPS form when gps, else metadata).
    static size_t DenseLineCount(size_t bytes, const std::string& text, bool gps);
    void SetFault(Service service, Fault fault);
    // Every request is accepted and never answered.
    void SetSilent(bool silent);

    // One unit of the stream clip: a video payload (sub-header and coded picture, see
    // MakeVideoPayload) or an audio payload.
    struct ClipFrame {
        std::string payload;
        bool audio = false;
        uint8_t audioCode = 0;
        bool key = false;
    };
    void SetStreamClip(std::vector<ClipFrame> frames, int fps, bool loop);
    // Video frames of forward play a stream still sends after rpb_rewind was answered 200 (more
    // than the clip holds: the NVR never turns, as at the start of a recording).
    void SetFramesAfterRewind(int frames);
    // Backward frames take the next running id instead of their own frame number.
    void SetRunningFrameIds(bool running);
    // How the NVR answers a frame step while paused (each is what an NVR may send):
    // - OneKeyFrame: the next key frame after the frame it stands at (TYPE 1) or the last one
    //   before it (TYPE -1), alone;
    // - KeyFrameUpToTarget: the target frame (the frame after or before the one it stands at)
    //   with the key frame at or before it and every frame between, in file order;
    // - NextFrameAlone: for TYPE 1 the next frame alone (decoded on the picture on screen), for
    //   TYPE -1 as KeyFrameUpToTarget.
    // At either end of the clip the target is the frame it stands at (OneKeyFrame: the key
    // frame at or before it). After a seek, before any frame of the new place went out, it
    // stands before that place's first frame (a key frame): a step forward sends that frame.
    enum class StepAnswer { OneKeyFrame, KeyFrameUpToTarget, NextFrameAlone };
    void SetStepAnswer(StepAnswer answer);
    // How it goes on after steps when play resumes: from the key frame at or before the frame it
    // stepped to, sending the frames up to that one again, or with the frame after it.
    enum class ResumeAnswer { KeyFrameOnScreenAgain, FrameAfter };
    void SetResumeAnswer(ResumeAnswer answer);
    // The NVR ends every stream connection (the client sees a close).
    void CloseStreams();
    // The NVR resets every server-push connection.
    void ResetPushConnections();

    // What the NVR knows of one playback (by THREADID).
    struct Playback {
        int64_t start = 0;  // UTC, from rpb_play
        int64_t stop = 0;
        bool started = false;  // rpb_play.cmd.server answered 200
        bool paused = false;
        std::string scale;
        std::string direction;
        int64_t position = 0;      // seconds from the start, of the next frame
        uint32_t lastFrameId = 0;  // id of the last video frame sent
        int videoFramesSent = 0;
        int streamsOpened = 0;
        bool clipDone = false;            // a clip that does not loop was sent whole
        int seeks = 0;                    // seeks answered 200
        int steps = 0;                    // steps not yet served
        std::vector<int> stepDirections;  // of the steps not yet served: 1 or -1
        // Requests taken after those steps, in the order taken: they wait for the steps'
        // frames (steps among them wait for the requests before them).
        std::deque<Request> afterSteps;
        // While a stream is served: a seek, resume or rewind it has not taken yet. Requests
        // after it wait for it as for steps, so the stream takes each in the order answered
        // (taken together they would read as one state).
        bool streaming = false;
        bool untaken = false;
        int resumes = 0;         // resumes answered 200
        int resumesForward = 0;  // resumes answered 200 after a rewind
        // Video frames sent, by their place among the clip's video frames (0 the first): the
        // last forward one, and the backward ones in the order sent.
        int lastForwardOrdinal = -1;
        std::vector<int> backwardOrdinals;
        // Where the forward frames sent last, one after another, began (-1 before the first),
        // and how many such runs began at the clip's first frame.
        int forwardRunFrom = -1;
        int forwardRunsFromFirst = 0;
        // The frame each step went to (for OneKeyFrame its key frame), by its place among the
        // clip's video frames, and every frame sent for each step, in the order sent.
        std::vector<int> stepOrdinals;
        std::vector<std::vector<int>> stepFrames;
        // Where the stream stands (the place of the last video frame sent, or of the frame a
        // resume or a seek goes on from): a rewind goes back from here. -1 before the first.
        int standOrdinal = -1;
    };
    Playback PlaybackOf(const std::string& threadId) const;

    std::vector<Request> Requests() const;
    std::vector<Request> RequestsOf(Service service) const;
    int Count(Service service) const;
    std::vector<Service> Order() const;
    void ClearLog();

    static const char* Name(Service service);

  private:
    struct Conn;
    struct Answer {
        int status = 200;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
    };
    void AcceptLoop();
    void Serve(Conn* conn);
    bool ReadRequest(Conn& conn, std::string& pending, Request& req);
    // Answers a GPS or metadata request with a dense day when one is set for it; false when
    // none is (the request is answered as usual). *ended: the connection is done.
    bool ServeDense(Conn& conn, const Request& req, bool* ended);
    void ServeStream(Conn& conn, const Request& req);
    // Playback effects of an answered request; lock_ held.
    void ApplyPlaybackLocked(const Request& req);
    void ApplyNowLocked(Playback& p, const Request& req);
    // Applies the requests that waited for steps once none is left to serve.
    void ApplyWaitingLocked(Playback& p);
    Answer AnswerFor(const Request& req);
    // Waits the given time (< 0: until the NVR goes); false when the NVR is going.
    bool Hold(int ms);

    const Family family_;
    int listenFd_ = -1;
    uint16_t port_ = 0;
    const std::string cookie_;

    mutable std::mutex lock_;  // guards everything below except the threads' own sockets
    std::condition_variable holdCv_;
    std::atomic<bool> stopping_{false};
    std::string user_ = "admin";
    std::string password_ = "secret";
    std::string loginLocation_;
    std::string networkPage_;
    std::string firmwarePage_;
    std::string recordInfo_;
    std::string bookmarks_;
    std::string pos_;
    std::string export_;
    std::map<int64_t, std::string> previewFrames_;
    std::map<std::string, std::string> gps_;
    std::map<std::pair<std::string, int>, std::string> metadata_;
    DenseDays denseGps_;
    DenseDays denseMetadata_;
    int denseSent_ = 0;
    bool denseStalled_ = false;
    std::map<Service, Fault> faults_;
    bool silent_ = false;
    std::vector<Request> log_;
    std::vector<ClipFrame> clip_;
    int clipFps_ = 25;
    bool clipLoop_ = false;
    int framesAfterRewind_ = 0;
    bool runningFrameIds_ = false;
    StepAnswer stepAnswer_ = StepAnswer::OneKeyFrame;
    ResumeAnswer resumeAnswer_ = ResumeAnswer::KeyFrameOnScreenAgain;
    std::map<std::string, Playback> playbacks_;
    std::vector<std::unique_ptr<Conn>> conns_;
    int connectionCount_ = 0;

    std::thread acceptThread_;
};

// URL-decodes %XX sequences (and '+' as a space) of a query value.
std::string UrlDecode(std::string_view text);
// The value of a query parameter ("" when absent), URL-decoded.
std::string QueryValue(std::string_view query, std::string_view name);

}  // namespace tarv::test
