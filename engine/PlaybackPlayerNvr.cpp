// The NVR mode of the playback session: web login and device facts, record information, the
// bookmark and side-list services, the open that turns them into the session's camera record
// and stream range, and the play start with its connections, acknowledgement thread and
// teardown.
#include <chrono>
#include <limits>

#include "base/DebugTrace.h"
#include "base/TextConversions.h"
#include "base/TimeConversions.h"
#include "engine/BookmarkCGI.h"
#include "engine/CPBParseXML.h"
#include "engine/CancelToken.h"
#include "engine/GPSInfoCGI.h"
#include "engine/HttpInMetaDataInfoCGI.h"
#include "engine/NvrAckThread.h"
#include "engine/NvrCgiSession.h"
#include "engine/NvrControlConnection.h"
#include "engine/NvrWebService.h"
#include "engine/NvsmgrRequest.h"
#include "engine/POSInfoCGI.h"
#include "engine/PlaybackPlayer.h"
#include "engine/SaturatingMath.h"
#include "media/CPlaybackVideo.h"

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// A range shorter than this is widened backwards to it when whole days are not asked for.
constexpr int64_t kShortestRange = 500;

// Division in C++ truncates toward zero, so a negative time that is not on a day boundary needs
// one day less to round down. For -1 the quotient is 0 and the remainder -1, so day becomes -1 and
// the result is -86400; 90000 gives 86400.
int64_t DayStart(int64_t seconds) {
    int64_t day = seconds / kSecondsPerDay;
    if (seconds % kSecondsPerDay < 0) {
        --day;
    }
    return day * kSecondsPerDay;
}

tarv::SystemTime Calendar(int64_t seconds) {
    tarv::SystemTime t;
    UnixTimeToSystemTime(t, seconds);
    return t;
}

// The numbers are not padded with zeros: 5 March 2024 reads 2024/3/5.
std::string DateText(const tarv::SystemTime& t) {
    return std::to_string(t.wYear) + "/" + std::to_string(t.wMonth) + "/" + std::to_string(t.wDay);
}

// Slashes separate all six fields, so 07:00:09 on 5 March 2024 reads 2024/3/5/7/0/9.
std::string DateTimeText(const tarv::SystemTime& t) {
    return DateText(t) + "/" + std::to_string(t.wHour) + "/" + std::to_string(t.wMinute) + "/" +
           std::to_string(t.wSecond);
}

// Measured on the steady clock, so a change of the system time during a request does not distort
// the traced duration.
double SecondsSince(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

// The text from `from` up to the next line feed (or the end), without one trailing CR.
std::string LineFrom(const std::string& text, size_t from) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) {
        end = text.size();
    }
    std::string line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// At most `count` characters (code points) of UTF-8 text from `from`.
std::string CharactersFrom(const std::string& text, size_t from, int count) {
    size_t pos = from;
    // DecodeUtf8 advances pos past one character at a time, so the cut does not split a multi-byte
    // sequence. Text that ends sooner gives what is there.
    for (int i = 0; i < count && pos < text.size(); ++i) {
        tarv::DecodeUtf8(text, pos);
    }
    return text.substr(from, pos - from);
}

// A plain cast would wrap: 2147483648 would become -2147483648, and PlayNvr would read that start
// position as counted back from the end of the stream range.
int32_t ClampToInt32(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) {
        return std::numeric_limits<int32_t>::max();
    }
    if (value < std::numeric_limits<int32_t>::min()) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(value);
}

}  // namespace

// Leaves its outcome in loginResult_, which OpenServerSession tests to avoid a second login. The
// value is set to -1 first, so each early return also counts as not logged in.
int PlaybackPlayer::Login() {
    loginResult_ = -1;
    if (record_->serverHost.empty() || record_->serverPort.empty() || record_->serverUser.empty() ||
        record_->serverPassword.empty()) {
        return -1;
    }
    // A port beyond 16 bits would name another port.
    if (loginInfo_.port < 1 || loginInfo_.port > 65535) {
        return -1;
    }
    const std::string url = NvrCgiSession::Url(loginInfo_.host, loginInfo_.port);
    int result = -1;
    {
        // The inner block ends this web session before the device facts are read, each of which
        // opens its own session on the same URL.
        NvrCgiSession session(cancel_.get());
        session.Connect(url);
        result = session.Login(loginInfo_);
        session.Close();
    }
    loginResult_ = result;
    if (result == 0) {
        // The three reads return nothing and cannot turn a successful login into a failure. A
        // device name that is still empty afterwards makes OpenServerSession fail instead.
        LoadPreOutPage(url);
        ReadNetworkInfo(url);
        ReadFirmwareVersion(url);
    }
    return result;
}

// Only the request itself counts here: the page and the result code are dropped, so a failure
// leaves the login as it was.
void PlaybackPlayer::LoadPreOutPage(const std::string& url) {
    NvrCgiSession session(cancel_.get());
    session.Connect(url);
    std::string page;
    session.Request("/pre_out.htm", &page);
    session.Close();
}

void PlaybackPlayer::ReadNetworkInfo(const std::string& url) {
    // The NVR is asked only when one of the two values is missing, and below only an empty one is
    // filled, so what the owner registered wins. The values are written into the owner's
    // description, so a later login with it finds them.
    if (!record_->device.empty() && !record_->serverName.empty()) {
        return;
    }
    NvrCgiSession session(cancel_.get());
    session.Connect(url);
    std::string reply;
    if (session.Request("login.cgi/cgi_main.cgi?cgiName=get_info_nvr.cgi&group=Network", &reply) ==
        0) {
        static const std::string kHostName = "Host Name=";
        static const std::string kMac = "Mac Address=";
        const size_t host = reply.find(kHostName);
        if (host != std::string::npos && record_->serverName.empty()) {
            record_->serverName = LineFrom(reply, host + kHostName.size());
        }
        const size_t mac = reply.find(kMac);
        if (mac != std::string::npos && record_->device.empty()) {
            // A MAC address written as six pairs of digits with separators takes 6 * 2 + 5 = 17
            // characters; what follows it in the reply is left out.
            record_->device = CharactersFrom(reply, mac + kMac.size(), 17);
        }
    }
    session.Close();
    // Keeps the part before the first comma, so "a,b" becomes "a". This also runs after a failed
    // request, and on a registered device name when only the server name was missing.
    const size_t comma = record_->device.find(',');
    if (comma != std::string::npos) {
        record_->device.erase(comma);
    }
}

void PlaybackPlayer::ReadFirmwareVersion(const std::string& url) {
    NvrCgiSession session(cancel_.get());
    session.Connect(url);
    std::string reply;
    if (session.Request("cgi-bin/remotect?action=list&function=system", &reply) == 0) {
        const size_t key = reply.find("nvr.system.product.firmware.version");
        // The equals sign is searched from the key onwards, so one that belongs to an earlier
        // entry of the reply is not taken. A missing key is passed on as npos and leaves the
        // firmware text unchanged.
        const size_t equals = key == std::string::npos ? key : reply.find('=', key);
        if (equals != std::string::npos) {
            record_->firmware = LineFrom(reply, equals + 1);
        }
    }
    session.Close();
}

// Sends one RECORD_DATE line for the registered channel and takes the record ranges and the NVR's
// zone facts from the answer. It has to run before the other queries of an open, because
// QueryPosInfo and QueryMetadata pass on the offsetSeconds_ it sets. On false the ranges and the
// zone values keep what they held before.
bool PlaybackPlayer::QueryRecordInfo(const tarv::SystemTime& start, const tarv::SystemTime& end) {
    // Built as text of any length: the user name is the host's.
    const std::string line = "<RECORD_DATE Version=\"0.1\" Date=\"" + DateText(start) +
                             "\" StartTime=\"" + DateTimeText(start) + "\" EndTime=\"" +
                             DateTimeText(end) + "\" Username=\"" + profileUser_ + "\" SiteID=\"" +
                             std::to_string(record_->channel) + "\" />\r\n";
    const auto begun = std::chrono::steady_clock::now();
    NvrWebService service(profileHost_, profilePort_, profileUser_, profilePassword_,
                          cancel_.get());
    NvrWebService::Reply reply = service.Post(NvsmgrRequest::CgiBody("rpb_info", threadId_, line),
                                              NvrWebService::kRecordInfoReplyBytes);
    if (!reply.ok) {
        return false;
    }
    DebugTrace("RecordInfo_CGI[%.4f]\n", SecondsSince(begun));
    const auto parsing = std::chrono::steady_clock::now();
    CPBParseXML parser(std::move(reply.text), cancel_.get());
    // A cancel may have ended the parse early, so its result is dropped whole rather than stored
    // as if it were complete.
    if (service.Cancelled()) {
        return false;
    }
    ranges_ = std::move(parser.ranges);
    offsetSeconds_ = parser.zone.offsetSeconds;
    bias_ = parser.zone.bias;
    tzid_ = parser.zone.tzid;
    daylightBias_ = parser.zone.daylightBias;
    zoneHours_.store(parser.zoneHours);
    DebugTrace("CPBParseXML[%.4f] Parse PBInfo Size[%ld]\n", SecondsSince(parsing),
               static_cast<long>(ranges_.size()));
    return true;
}

// Reports no failure, so an open goes on without bookmarks. Emptying the list first keeps the
// marks of an earlier open out of this one.
void PlaybackPlayer::QueryBookmarks(int64_t start, int64_t end) {
    bookmarks_.clear();
    BookmarkCGI service(profileHost_, profilePort_, profileUser_, profilePassword_, cancel_.get());
    service.Query(&bookmarks_, Calendar(start), Calendar(end));
}

void PlaybackPlayer::QueryPosInfo(int64_t start, int64_t end) {
    // A new list is made instead of clearing the old one, because a holder of the earlier shared
    // pointer may still be reading that list.
    posTexts_ = std::make_shared<std::vector<PosTextEntry>>();
    POSInfoCGI service(profileHost_, profilePort_, profileUser_, profilePassword_, offsetSeconds_,
                       cancel_.get());
    service.Query(posTexts_.get(), record_->channel, Calendar(start), Calendar(end));
}

void PlaybackPlayer::QueryGpsInfo(int64_t start, int64_t end) {
    gpsLines_ = std::make_shared<TimedTextList>(-1, NvrWebService::kSideListBytes);
    GPSInfoCGI service(profileHost_, profilePort_, profileUser_, profilePassword_, cancel_.get());
    service.Query(gpsLines_.get(), Calendar(start), Calendar(end));
}

void PlaybackPlayer::QueryMetadata(int64_t start, int64_t end) {
    // As with the POS texts, the old list stays untouched for whoever still shares it. The query
    // needs offsetSeconds_, hence the record information first.
    metadataLines_ = std::make_shared<TimedTextList>(-1, NvrWebService::kSideListBytes);
    HttpInMetaDataInfoCGI service(profileHost_, profilePort_, profileUser_, profilePassword_,
                                  offsetSeconds_, cancel_.get());
    service.Query(metadataLines_.get(), record_->channel, Calendar(start), Calendar(end));
}

// Works out the range to ask for, runs the queries one after another, then builds the camera
// record from their results. From the record query onwards every exit sets mode_ to kModeNvr, on
// failure too; only a full success sets nvrOpened_, which PlayNvr requires. The status is only
// read here, not changed.
bool PlaybackPlayer::OpenServerSession() {
    if (GetStatus() != 0) {
        return false;
    }
    if (loginResult_ != 0 && Login() != 0) {
        return false;
    }
    // Tested after the login because ReadNetworkInfo may have just filled in the device. The port
    // test also guarantees that the cast to 16 bits below loses nothing.
    if (record_->device.empty() || loginInfo_.port < 1 || loginInfo_.port > 65535) {
        return false;
    }
    profileHost_ = record_->serverHost;
    profilePort_ = static_cast<uint16_t>(loginInfo_.port);
    profileUser_ = record_->serverUser;
    profilePassword_ = record_->serverPassword;
    profileMac_ = record_->device;
    // Each open takes a new id. The record query, the play request, the control commands, the
    // clean-up and the kicks all carry it, so it must not change while a playback runs.
    threadId_ = NewThreadId();

    int64_t s = record_->startTime;
    int64_t e = record_->endTime;
    if (record_->wholeDays == 1) {
        // Widens both ends to full days in local time: a start of 100000 becomes 86400, and an end
        // of 200000 becomes 172800 + 86399 = 259199, the last second of its day.
        s = DayStart(s);
        e = tarv::SaturatingAdd(DayStart(e), kSecondsPerDay - 1);
    } else if (record_->wholeDays == 0 && tarv::SaturatingSub(e, s) < kShortestRange) {
        // The end stays and the start moves back: 1000 to 1200 becomes 700 to 1200. A range whose
        // end lies before its start is caught as well, since its length is negative. Values of
        // wholeDays other than 0 and 1 leave the range as registered.
        s = tarv::SaturatingSub(e, kShortestRange);
    }

    // A stop cancels the token: the open ends between its requests (each request and each
    // parse ends at once on its own), and none of what follows them runs.
    const auto stopped = [this] {
        if (!cancel_->IsCancelled()) {
            return false;
        }
        // Sets the mode as a failed record query does, so a cancelled open leaves the same mode
        // behind.
        mode_.store(kModeNvr);
        return true;
    };
    // The only query whose failure ends the open: without it there are neither ranges nor a zone
    // offset to work with.
    if (!QueryRecordInfo(Calendar(s), Calendar(e))) {
        mode_.store(kModeNvr);
        return false;
    }
    QueryBookmarks(s, e);
    if (stopped()) {
        return false;
    }
    // The option bits are independent: a value of 5 asks for POS texts and metadata but not GPS
    // lines. Bookmarks are fetched whatever the bits say.
    if (record_->options & 1) {
        QueryPosInfo(s, e);
        if (stopped()) {
            return false;
        }
    }
    if (record_->options & 2) {
        QueryGpsInfo(s, e);
        if (stopped()) {
            return false;
        }
    }
    if (record_->options & 4) {
        QueryMetadata(s, e);
        if (stopped()) {
            return false;
        }
    }

    // queryStart_ stays in local seconds while the stream bounds move to UTC. With an offset of
    // -3600, a local start of 10000 gives a streamStart_ of 6400.
    queryStart_ = s;
    streamStart_ = tarv::SaturatingAdd(s, offsetSeconds_);
    streamEnd_ = tarv::SaturatingAdd(e, offsetSeconds_);

    auto camera = std::make_unique<CPBCameraInfo>(0, record_->channel, record_->cameraName,
                                                  queryStart_, tzid_, bias_, daylightBias_);
    camera->AddRecordRanges(ranges_);
    camera->BuildTimeline();
    camera->FilterBookmarks(bookmarks_);
    camera->FilterSecondBookmarks(secondBookmarks_);
    // The lists are passed by reference and filtered in place. This must be finished before the
    // open returns, because the owner then shares the same list objects with other readers.
    camera->FilterPosTexts(*posTexts_);
    camera->FilterTimedTexts(*metadataLines_);
    ranges_.clear();

    if (!camera->AllRanges().empty()) {
        camera->SetRecordType(record_->recordType);
        camera->SelectRangesOfType(record_->recordType);
        if (!camera->SelectedRanges().empty()) {
            // Clips to the requested range in UTC, so it must come before streamStart_ and
            // streamEnd_ are overwritten with the camera's own bounds below.
            camera->ClipRanges(streamStart_, streamEnd_);
        }
    }
    camera->ComputeBounds();
    camera->SetThreadId(threadId_);
    // From here on the stream bounds describe the recordings that were selected, no longer the
    // range that was asked for. The start position below and the offset in PlayNvr are counted
    // against them.
    streamStart_ = camera->EarliestStart();
    streamEnd_ = camera->LatestEnd();
    // With no recordings of the registered type the open fails, but only further down, after the
    // start position and the mode have been set.
    if (camera->SelectedRanges().empty()) {
        camera.reset();
    }

    // A whole-day open asked for more than the registered range: play starts where the
    // registration asked. The session keeps this for itself, so a reopen from the same
    // description does not move it again.
    startPosition_ = record_->startPosition;
    if (record_->wholeDays == 1) {
        // d is how far the registered start lies behind the first recording, both in UTC. With a
        // registered start of 50000, no zone offset and recordings from 10000 to 90000, d is 40000
        // and a start position of 0 becomes 40000. Zero or less means the recordings begin no
        // earlier than the registered start, so nothing moves.
        const int64_t d = tarv::SaturatingSub(
            tarv::SaturatingAdd(record_->startTime, offsetSeconds_), streamStart_);
        if (d > 0) {
            if (tarv::SaturatingAdd(streamStart_, d) >= streamEnd_) {
                // The registered start lies at or past the end of the recordings. A start position
                // of 0 becomes -1, which PlayNvr turns into one second before the end.
                startPosition_ = ClampToInt32(int64_t{startPosition_} - 1);
            } else {
                // The sum is formed in 64 bits and clamped afterwards; added as 32-bit values it
                // could overflow first.
                startPosition_ = ClampToInt32(int64_t{startPosition_} + d);
            }
        }
    }

    mode_.store(kModeNvr);
    if (!camera) {
        return false;
    }
    // The camera is in place before nvrOpened_ becomes true, since that flag is what tells PlayNvr
    // that the open is complete.
    camera_ = std::move(camera);
    nvrOpened_.store(true);
    return true;
}

// A wait given these events ends on a stop of this session or on the owner's cancel, whichever
// comes first. The pointers refer to members of the session and of its token, so they must not be
// kept beyond the session's life.
std::vector<tarv::Event*> PlaybackPlayer::AbortEvents() {
    return {&nvrAbort_, &cancel_->CancelledEvent()};
}

// Returns a copy made under the lock, so a request text is built from one consistent set of values
// even while a command rewrites scale and direction.
NvrStreamFields PlaybackPlayer::StreamFields() {
    std::lock_guard<std::mutex> guard(requestTextsLock_);
    return nvrFields_;
}

// Null before the first play start and after a teardown, so callers have to test the result.
std::shared_ptr<NvrControlConnection> PlaybackPlayer::ControlConnection() {
    std::lock_guard<std::mutex> guard(connectionsLock_);
    return control_;
}

std::shared_ptr<NvrControlConnection> PlaybackPlayer::ThumbnailConnection() {
    std::lock_guard<std::mutex> guard(connectionsLock_);
    return thumbnail_;
}

// Both tests run under the lock because StopAckThread moves the pointer out under the same one;
// otherwise the object could vanish between them.
bool PlaybackPlayer::AckThreadRunning() {
    std::lock_guard<std::mutex> guard(connectionsLock_);
    return ack_ && ack_->Running();
}

void PlaybackPlayer::OnServerPushEvent(const std::string& text) {
    DebugTrace("PlaybackPlayer: notification on a control connection ignored (%zu bytes)\n",
               text.size());
}

// Closes what is left over, then opens the control connection and after it the thumbnail
// connection. Each Open runs without connectionsLock_, since it may wait for the network, and the
// pointer is stored only once Open has returned.
void PlaybackPlayer::OpenControlConnections() {
    CloseControlConnections();
    const std::vector<tarv::Event*> aborts = AbortEvents();
    auto control = std::make_shared<NvrControlConnection>(profileHost_, profilePort_, this);
    control->Open(aborts);
    {
        std::lock_guard<std::mutex> guard(connectionsLock_);
        control_ = control;
    }
    auto thumbnail = std::make_shared<NvrControlConnection>(profileHost_, profilePort_, this);
    thumbnail->Open(aborts);
    std::lock_guard<std::mutex> guard(connectionsLock_);
    thumbnail_ = thumbnail;
}

void PlaybackPlayer::CloseControlConnections() {
    std::shared_ptr<NvrControlConnection> control;
    std::shared_ptr<NvrControlConnection> thumbnail;
    {
        std::lock_guard<std::mutex> guard(connectionsLock_);
        // Moving the pointers out under the lock leaves the members null, so a second call finds
        // nothing to kick, and the kicks themselves run without the lock.
        control = std::move(control_);
        thumbnail = std::move(thumbnail_);
    }
    // Control first, then thumbnail; a connection that a command still uses goes when the
    // command lets it go.
    for (std::shared_ptr<NvrControlConnection>* connection : {&control, &thumbnail}) {
        if (*connection) {
            (*connection)->Kick(threadId_, profileHost_);
            connection->reset();
        }
    }
}

void PlaybackPlayer::StartAckThread() {
    // Must come before the lock is taken: StopAckThread locks the same mutex, which is not
    // recursive. The new thread is given control_, so OpenControlConnections has to run first.
    StopAckThread();
    std::lock_guard<std::mutex> guard(connectionsLock_);
    ack_ = std::make_unique<NvrAckThread>(control_, ackIntervalMs_);
}

void PlaybackPlayer::StopAckThread() {
    std::unique_ptr<NvrAckThread> ack;
    {
        std::lock_guard<std::mutex> guard(connectionsLock_);
        ack = std::move(ack_);
    }
    // Joined outside the lock: the thread may be in a request on the control connection.
    ack.reset();
}

// Builds its lines from nvrFields_, so PlayNvr must have stored them before the call. Success
// takes both a status of 200 and an error value of 0.
bool PlaybackPlayer::SendPlayRequest() {
    NvrWebService service(profileHost_, profilePort_, profileUser_, profilePassword_,
                          cancel_.get());
    const NvrWebService::Reply reply = service.Post(NvsmgrRequest::CgiBody(
        "rpb_play", threadId_, NvrPlaybackRequests::PlayLines(StreamFields(), profileUser_)));
    return reply.status == 200 && reply.error == 0;
}

bool PlaybackPlayer::ClearTempFiles() {
    // Not bound to the cancel token: a stop after a cancel still tells the NVR, within a short
    // limit of its own, since the answer is ignored.
    NvrWebService service(profileHost_, profilePort_, profileUser_, profilePassword_, nullptr);
    service.SetDeadline(kCleanUpLimitMs);
    const NvrWebService::Reply reply = service.Post(NvsmgrRequest::CleanUpBody(threadId_));
    return reply.status == 200 && reply.error == 0;
}

bool PlaybackPlayer::ControlRequest(const char* name, const std::string& lines) {
    // After a teardown has taken the stream away, commands fail here without anything being sent.
    if (!Stream()) {
        return false;
    }
    auto control = ControlConnection();
    if (!control) {
        return false;
    }
    const std::string text = NvsmgrRequest::ControlRequest(
        name, profileHost_, NvsmgrRequest::ControlBody(name, threadId_, lines));
    // Waits without holding a lock of the session. The wait ends with the answer, after
    // replyWaitMs_, or on one of the abort events, and anything but a 200 answer gives false.
    return control->Request(text, replyWaitMs_.load(), AbortEvents()).Ok();
}

void PlaybackPlayer::TearDownNvrLocked(bool cleanUp) {
    // Set before anything is stopped, so that a play-start command waiting on the stream's receive
    // thread gives up at once instead of holding up the stop of its stream. It stays set until the
    // next PlayNvr resets it.
    nvrAbort_.Set();
    std::shared_ptr<CPlaybackVideo> stream;
    {
        std::lock_guard<std::mutex> guard(streamLock_);
        stream = std::move(stream_);
    }
    if (stream) {
        // The callback is removed before the stop, so that ending the stream here is not reported
        // back to the session as a close.
        stream->SetServerCallback(nullptr);
        stream->Stop(0, 0);
        stream.reset();
    }
    bool played = false;
    {
        std::lock_guard<std::mutex> guard(connectionsLock_);
        // Has to be read before the two calls at the end, which empty these pointers. If all three
        // are null, no play start got as far as making connections and the NVR has nothing to
        // clean up.
        played = control_ || thumbnail_ || ack_;
    }
    if (cleanUp && played) {
        ClearTempFiles();
    }
    StopAckThread();
    CloseControlConnections();
}

void PlaybackPlayer::PlayNvr() {
    // Only a session whose open succeeded plays, and only when it is ready.
    if (!nvrOpened_.load() || !camera_ || GetStatus() != 5) {
        return;
    }
    // What an earlier play start left (a refused play-start command) goes first.
    TearDownNvrLocked(true);
    // The teardown has just set this event. Left set, it would end the waits of the new
    // connections and of the play-start command at once.
    nvrAbort_.Reset();

    const int32_t p = startPosition_;
    std::string offsetText = "0";
    if (p > 0) {
        offsetText = std::to_string(p);
    } else if (p < 0) {
        // A negative position counts back from the end of the stream range: -30 in a range of 4000
        // seconds gives 3970. The addition is done on unsigned values because they wrap by
        // definition, whereas signed overflow would be undefined.
        offsetText = std::to_string(static_cast<int32_t>(
            static_cast<uint32_t>(p) + static_cast<uint32_t>(streamEnd_ - streamStart_)));
    }

    // The order matters: the acknowledgement thread is handed the control connection that the
    // first call stores.
    OpenControlConnections();
    StartAckThread();

    NvrStreamFields fields;
    fields.channel = std::to_string(camera_->SiteNumber());
    fields.siteName = camera_->CurrentSiteName();
    fields.mac = profileMac_;
    fields.type = std::to_string(record_->recordType);
    fields.startTime = streamStart_;
    fields.stopTime = streamEnd_;
    fields.scale = "1";
    fields.direction = "1";
    {
        std::lock_guard<std::mutex> guard(requestTextsLock_);
        // Stored before the play request and before the stream opens, because SendPlayRequest and
        // OnStreamOpened both read these values through StreamFields.
        nvrFields_ = fields;
    }
    auto stream = std::make_shared<CPlaybackVideo>(threadId_, 0);
    CPlaybackVideo::PlayRequest& request = stream->Request();
    request.siteName = fields.siteName;
    request.mac = fields.mac;
    request.type = fields.type;
    request.startTime = fields.startTime;
    request.stopTime = fields.stopTime;
    request.scale = fields.scale;
    request.direction = fields.direction;
    request.offset = offsetText;
    request.bias = std::to_string(bias_);
    request.cameraChannel = fields.channel;
    request.host = profileHost_;
    // Set before Open, since the stream's first data leads to OnStreamOpened, and without that
    // call the play-start command would not be sent. Publishing before Open attaches the sinks in
    // time and lets a teardown find the stream.
    stream->SetServerCallback(this);
    PublishStream(stream);
    // The NVR has to accept the playback before the stream connects. When it refuses, the stream
    // and connections made above are taken down without the clean-up request.
    if (!SendPlayRequest()) {
        // The status stays 5; a later play tries again.
        TearDownNvrLocked(false);
        return;
    }
    // The status is still 5 at this point. It becomes 1 in OnStreamOpened, once the NVR has
    // answered the play-start command.
    stream->Open(profileHost_, profilePort_, "0");
}

// Second half of the play start, run on the stream's receive thread, which waits here for the
// NVR's answer. On a refusal or a timeout the status is left alone and the connections stay until
// the next play or stop tears them down.
void PlaybackPlayer::OnStreamOpened() {
    if (GetMode() != kModeNvr) {
        return;
    }
    const int status = GetStatus();
    // Any other status means that play has already started or moved on, so the command is not sent
    // again.
    if (status != 0 && status != 5) {
        return;
    }
    auto control = ControlConnection();
    if (control) {
        const char* name = "rpb_play.cmd.server";
        const std::string text = NvsmgrRequest::ControlRequest(
            name, profileHost_,
            NvsmgrRequest::ControlBody(name, threadId_,
                                       NvrPlaybackRequests::PlayCommandLines(StreamFields())));
        if (control->Request(text, replyWaitMs_.load(), AbortEvents()).Ok()) {
            // The speed first: a host that sees status 1 reads the speed that goes with it.
            StoreSpeed(1);
            SetStatus(1);
        }
    }
    DebugTrace("====Run rpb_play.cmd.server OK!!====\r\n");
}
