#include "media/CMediaFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/CancelToken.h"
#include "media/RecordingSet.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

using namespace tarv::test;

namespace {

// Bytes whose value tells their position, so that a read from the wrong offset shows.
std::string Pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    }
    // A RIFF head that claims a first part shorter than the file, as in an OpenDML recording.
    std::memcpy(s.data(), "RIFF", 4);
    s[4] = 100;
    s[5] = s[6] = s[7] = 0;
    return s;
}

std::string ReadString(CMediaFile& f, int64_t pos, size_t n) {
    std::string out(n, '?');
    const size_t got = f.Read(pos, out.data(), n);
    out.resize(got);
    return out;
}

TEST(CMediaFileLocal, OpenReadAndBounds) {
    TempDir dir;
    const std::string data = Pattern(10000);
    WriteFile(dir.File("r.avi"), data);
    CMediaFile f;
    ASSERT_TRUE(f.Open(dir.File("r.avi"), "rb"));
    EXPECT_EQ(f.GetMode(), CMediaFile::Mode::Local);
    EXPECT_FALSE(f.IsRemote());
    EXPECT_EQ(f.Length(), 10000);
    EXPECT_EQ(ReadString(f, 0, 12), data.substr(0, 12));
    EXPECT_EQ(ReadString(f, 5000, 300), data.substr(5000, 300));
    EXPECT_EQ(ReadString(f, 9990, 100), data.substr(9990));  // cut at the end
    EXPECT_EQ(ReadString(f, 10000, 4), "");
    EXPECT_EQ(ReadString(f, -1, 4), "");
    f.Close();
    f.Close();
    EXPECT_EQ(f.Length(), 0);
    EXPECT_EQ(ReadString(f, 0, 4), "");

    WriteFile(dir.File("empty.avi"), "");
    for (const std::string& p :
         {dir.File("missing.avi"), dir.File("empty.avi"), dir.path(), std::string()}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(f.Open(p, "rb"));
        EXPECT_EQ(OpenMediaFile(p, "rb"), nullptr);
    }
}

// Nothing but a regular file is a recording: a FIFO without a writer would block the open for
// ever, a device would be read without end.
TEST(CMediaFileLocal, OnlyRegularFilesOpenAndNoneBlocks) {
    TempDir dir;
    const std::string fifo = dir.File("fifo.avi");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), dir.File("to-fifo.avi").c_str()), 0);
    ASSERT_EQ(::symlink("/dev/zero", dir.File("zero.avi").c_str()), 0);
    ASSERT_EQ(::mkdir(dir.File("folder.avi").c_str(), 0700), 0);
    const std::string socketPath = dir.File("socket.avi");
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    WriteFile(dir.File("real.avi"), Pattern(100));
    ASSERT_EQ(::symlink(dir.File("real.avi").c_str(), dir.File("to-real.avi").c_str()), 0);

    const struct {
        const char* what;
        std::string path;
        bool opens;
    } rows[] = {
        {"FIFO", fifo, false},
        {"link to a FIFO", dir.File("to-fifo.avi"), false},
        {"character device", "/dev/null", false},
        {"link to a device", dir.File("zero.avi"), false},
        {"folder", dir.File("folder.avi"), false},
        {"socket", socketPath, false},
        {"link to a regular file", dir.File("to-real.avi"), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::atomic<bool> done{false};
        bool opened = false;
        std::thread opener([&] {
            CMediaFile f;
            opened = f.Open(row.path, "rb");
            done = true;
        });
        const bool prompt = WaitFor([&] { return done.load(); }, 3000);
        // An open that blocked in a FIFO ends when a writer comes and goes.
        while (!done.load()) {
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (w >= 0) {
                ::close(w);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        opener.join();
        EXPECT_TRUE(prompt) << "the open blocked";
        EXPECT_EQ(opened, row.opens);
    }
    ::close(listener);
}

// A sparse file of more than 4 GiB: the length and positions above 4 GiB are kept whole.
TEST(CMediaFileLocal, FilesOfFourGigabytesAndMore) {
    TempDir dir;
    const std::string path = dir.File("big.avi");
    const int64_t marker = (int64_t{5} << 30) + 3;
    {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "MARK", 4, marker), 4);
        ::close(fd);
    }
    CMediaFile f;
    ASSERT_TRUE(f.Open(path, "rb"));
    EXPECT_EQ(f.Length(), marker + 4);
    EXPECT_EQ(ReadString(f, marker, 4), "MARK");
}

TEST(CMediaFileRemote, RangedReadsOnOneKeptAliveConnection) {
    HttpTestServer server;
    const std::string data = Pattern(200000);
    server.ServeBytes("/r.avi", data, HttpReply::RangeMode::Serve);
    auto f = OpenMediaFile(server.Url("/r.avi"), "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetMode(), CMediaFile::Mode::Ranged);
    EXPECT_TRUE(f->IsRemote());
    // The total of Content-Range, not the first RIFF part's size.
    EXPECT_EQ(f->Length(), 200000);
    EXPECT_EQ(ReadString(*f, 150000, 1000), data.substr(150000, 1000));
    EXPECT_EQ(ReadString(*f, 199990, 100), data.substr(199990));
    EXPECT_EQ(ReadString(*f, 7, 1), data.substr(7, 1));

    const auto reqs = server.RequestsFor("/r.avi");
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].Header("Range"), "bytes=0-8");
    EXPECT_EQ(reqs[1].Header("Range"), "bytes=150000-150999");
    EXPECT_EQ(reqs[2].Header("Range"), "bytes=199990-199999");
    for (const HttpRequest& r : reqs) {
        EXPECT_EQ(r.Header("Connection"), "keep-alive");
        EXPECT_EQ(r.raw.find("Connection :"), std::string::npos);
        EXPECT_EQ(r.Header("Accept"), "*/*");
    }
    EXPECT_EQ(server.ConnectionCount(), 1);
}

TEST(CMediaFileRemote, ServersWithoutRangesAreReadWhole) {
    HttpTestServer server;
    const std::string data = Pattern(50000);
    server.ServeBytes("/ignore.avi", data, HttpReply::RangeMode::Ignore);
    server.SetHandler("/refuse.avi", [data](const HttpRequest& req) {
        HttpReply r;
        r.status = req.HasHeader("Range") ? 416 : 200;
        if (r.status == 200) {
            r.body = data;
        }
        return r;
    });
    for (const char* target : {"/ignore.avi", "/refuse.avi"}) {
        SCOPED_TRACE(target);
        auto f = OpenMediaFile(server.Url(target), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->GetMode(), CMediaFile::Mode::Streamed);
        EXPECT_EQ(f->Length(), 50000);
        // Later reads give the bytes of their own position, without new requests.
        const int before = server.RequestCount(target);
        EXPECT_EQ(ReadString(*f, 30000, 64), data.substr(30000, 64));
        EXPECT_EQ(server.RequestCount(target), before);
    }
    EXPECT_EQ(server.RequestCount("/ignore.avi"), 1);
    EXPECT_EQ(server.RequestCount("/refuse.avi"), 2);
}

// A server without ranges is read as a stream: the reads get the bytes of their positions, in
// any order, while the reader holds no more than its window of the recording.
TEST(CMediaFileRemote, StreamedRecordingsHoldOnlyAWindow) {
    HttpTestServer server;
    const size_t size = 3 * CMediaFile::kMaxHeldBytes + 12345;
    const std::string data = Pattern(size);
    server.ServeBytes("/big.avi", data, HttpReply::RangeMode::Ignore);
    auto f = OpenMediaFile(server.Url("/big.avi"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetMode(), CMediaFile::Mode::Streamed);
    EXPECT_EQ(f->Length(), static_cast<int64_t>(size));
    // The walk of a parser (head, index at the end), then play from the start with a step
    // back, a jump ahead and the head again.
    const int64_t rows[][2] = {
        {0, 12},
        {100, 64},
        {int64_t(size) - 70000, 70000},
        {4096, 200000},
        {2000, 1000},
        {int64_t(size) / 2, 300000},
        {int64_t(size) / 2 - 5000, 5000},
        {8, 4},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row[0]);
        EXPECT_EQ(ReadString(*f, row[0], static_cast<size_t>(row[1])),
                  data.substr(static_cast<size_t>(row[0]), static_cast<size_t>(row[1])));
        EXPECT_LE(f->BytesHeld(), CMediaFile::kMaxHeldBytes);
    }
    EXPECT_FALSE(f->ReadFailed());
    // Each read behind the window asks again from the start, and nothing else does.
    EXPECT_LE(server.RequestCount("/big.avi"), 4);
}

// A server that gives neither ranges nor an end (a 200 reply without length that never ends)
// is refused once the reader has taken what it may hold; one whose reply ends within that is
// read whole.
TEST(CMediaFileRemote, RepliesWithoutLengthMustEndWithinTheWindow) {
    HttpTestServer server;
    const std::string data = Pattern(70000);
    HttpReply endless;
    endless.body = data;
    endless.contentLength = false;
    endless.endless = true;
    server.SetRoute("/endless.avi", endless);
    HttpReply closing;
    closing.body = data;
    closing.contentLength = false;
    server.SetRoute("/closing.avi", closing);

    EXPECT_EQ(OpenMediaFile(server.Url("/endless.avi")), nullptr);
    EXPECT_LT(server.BodyBytesSent(), 4 * uint64_t{CMediaFile::kMaxHeldBytes})
        << "the reader went on reading an endless reply";

    auto f = OpenMediaFile(server.Url("/closing.avi"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetMode(), CMediaFile::Mode::Streamed);
    EXPECT_EQ(f->Length(), 70000);
    EXPECT_EQ(ReadString(*f, 69000, 2000), data.substr(69000));
}

// The cancel token and the deadline end an open at once, whatever the server is doing: the
// open fails and says it was interrupted.
TEST(CMediaFileRemote, CancelAndDeadlineEndAnOpenWhateverTheServerDoes) {
    HttpTestServer server;
    const std::string data = Pattern(100000);
    HttpReply trickleRange;
    trickleRange.body = data;
    trickleRange.ranges = HttpReply::RangeMode::Serve;
    trickleRange.trickleBytesPerSecond = 20;
    server.SetRoute("/trickle-range.avi", trickleRange);
    HttpReply trickleWhole = trickleRange;
    trickleWhole.ranges = HttpReply::RangeMode::Ignore;
    server.SetRoute("/trickle-whole.avi", trickleWhole);
    HttpReply silent;
    silent.stallBeforeHeadersMs = -1;
    server.SetRoute("/silent.avi", silent);
    // The first nine bytes come at once, then every later range trickles.
    std::atomic<int> calls{0};
    server.SetHandler("/trickle-later.avi", [data, &calls](const HttpRequest&) {
        HttpReply r;
        r.body = data;
        r.ranges = HttpReply::RangeMode::Serve;
        r.trickleBytesPerSecond = calls++ == 0 ? 0 : 20;
        return r;
    });

    const char* targets[] = {"/trickle-range.avi", "/trickle-whole.avi", "/silent.avi"};
    for (const bool byDeadline : {false, true}) {
        for (const char* target : targets) {
            SCOPED_TRACE(std::string(target) + (byDeadline ? " deadline" : " cancel"));
            CancelToken token;
            RemoteLimits limits;
            limits.cancel = &token;
            if (byDeadline) {
                limits.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            }
            CMediaFile f;
            f.SetLimits(limits);
            // Ten minutes without progress before curl gives up: an open that waited for the
            // server would take minutes (the stalls are released after the bound); one that the
            // cancel or the deadline ends takes milliseconds, far below the 10 s bound.
            f.SetHttpTimeouts(5000, 600);
            std::atomic<bool> done{false};
            bool opened = true;
            std::thread opener([&] {
                opened = f.Open(server.Url(target));
                done = true;
            });
            const int before = server.RequestCount(target);
            ASSERT_TRUE(WaitFor([&] { return server.RequestCount(target) > before; }, 5000));
            const auto asked = std::chrono::steady_clock::now();
            if (!byDeadline) {
                token.Cancel();
            }
            const bool prompt = WaitFor([&] { return done.load(); }, 10000);
            if (!prompt) {
                server.ReleaseStalls();  // let a fault fail the test instead of hanging it
            }
            opener.join();
            EXPECT_TRUE(prompt) << "the open waited for the server";
            EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10));
            EXPECT_FALSE(opened);
            EXPECT_TRUE(f.Interrupted());
        }
    }

    // A read after the open, cancelled while it trickles.
    CancelToken token;
    RemoteLimits limits;
    limits.cancel = &token;
    CMediaFile f;
    f.SetLimits(limits);
    ASSERT_TRUE(f.Open(server.Url("/trickle-later.avi")));
    std::thread canceller([&] {
        WaitFor([&] { return server.RequestCount("/trickle-later.avi") >= 2; }, 5000);
        token.Cancel();
    });
    char buf[4096];
    const auto from = std::chrono::steady_clock::now();
    f.Read(1000, buf, sizeof buf);
    canceller.join();
    // Trickled at 20 bytes a second, the read would take minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::seconds(10));
    EXPECT_TRUE(f.ReadFailed());
    EXPECT_TRUE(f.Interrupted());
}

TEST(CMediaFileRemote, FailuresAndBounds) {
    HttpTestServer server;
    // A reply that announces a recording but ends before its first bytes are in.
    HttpReply huge;
    huge.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\nRIFF";
    server.SetRoute("/huge.avi", huge);
    // The range is served once, then the server falls back to whole replies: a read must not
    // take byte 0 of the file for the bytes of its position.
    const std::string data = Pattern(5000);
    std::atomic<int> calls{0};
    server.SetHandler("/fickle.avi", [data, &calls](const HttpRequest&) {
        HttpReply r;
        if (calls++ == 0) {
            r.status = 206;
            r.headers = {{"Content-Range", "bytes 0-8/5000"}};
            r.body = data.substr(0, 9);
        } else {
            r.body = data;
        }
        return r;
    });

    EXPECT_EQ(OpenMediaFile(server.Url("/missing.avi")), nullptr);  // 404 twice
    EXPECT_EQ(OpenMediaFile(server.Url("/huge.avi")), nullptr);
    EXPECT_EQ(OpenMediaFile("http://127.0.0.1:1/closed.avi"), nullptr);

    auto f = OpenMediaFile(server.Url("/fickle.avi"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->GetMode(), CMediaFile::Mode::Ranged);
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(f->Read(1000, buf, sizeof buf), 0u);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(16, '#'));
}

// A failed ranged read is remembered: later reads ask the server nothing more.
TEST(CMediaFileRemote, AFailedReadEndsTheReadsOfThatOpen) {
    HttpTestServer server;
    const std::string data = Pattern(5000);
    std::atomic<bool> available{true};
    server.SetHandler("/r.avi", [data, &available](const HttpRequest&) {
        HttpReply r;
        if (available) {
            r.body = data;
            r.ranges = HttpReply::RangeMode::Serve;
        } else {
            r.status = 503;
        }
        return r;
    });
    auto f = OpenMediaFile(server.Url("/r.avi"));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadString(*f, 100, 10), data.substr(100, 10));
    EXPECT_FALSE(f->ReadFailed());

    available = false;
    const int before = server.RequestCount("/r.avi");
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(f->Read(200, buf, sizeof buf), 0u);
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(16, '#'));
    EXPECT_TRUE(f->ReadFailed());
    for (int64_t pos = 201; pos < 300; ++pos) {
        EXPECT_EQ(f->Read(pos, buf, sizeof buf), 0u);
    }
    EXPECT_EQ(server.RequestCount("/r.avi"), before + 1) << "the failure was asked again";

    // A new open starts afresh.
    available = true;
    ASSERT_TRUE(f->Open(server.Url("/r.avi")));
    EXPECT_FALSE(f->ReadFailed());
    EXPECT_EQ(ReadString(*f, 200, 4), data.substr(200, 4));
}

// A server that stops serving in the middle of an open (503 from its k-th request on) makes the
// open fail, whatever it was reading then, and the open sends nothing after the failure.
TEST(CMediaFileRemote, AServerThatStopsServingDuringTheOpenEndsIt) {
    tarv::test::RecordingSpec spec;
    spec.video.codec = tarv::test::TestVideoCodec::Mjpeg420;
    spec.video.width = 64;
    spec.video.height = 48;
    spec.video.frames = 5;
    spec.video.fps = 5;
    const std::vector<uint8_t> bytes = tarv::test::BuildRecording(spec).bytes;
    const std::string data(bytes.begin(), bytes.end());

    HttpTestServer server;
    std::atomic<int> servedUntil{1 << 30};
    std::atomic<int> calls{0};
    server.SetHandler("/rec.avi", [data, &servedUntil, &calls](const HttpRequest&) {
        HttpReply r;
        if (calls++ < servedUntil) {
            r.body = data;
            r.ranges = HttpReply::RangeMode::Serve;
        } else {
            r.status = 503;
        }
        return r;
    });
    const std::string url = server.Url("/rec.avi");
    int needed = 0;
    {
        RecordingSet whole(url);
        ASSERT_EQ(whole.Size(), 1u) << "a server that serves every request";
        needed = calls.load();
    }
    ASSERT_GT(needed, 1);
    for (int k = 0; k < needed; ++k) {
        SCOPED_TRACE("503 from request " + std::to_string(k));
        calls = 0;
        servedUntil = k;
        RecordingSet set(url);
        EXPECT_TRUE(set.Empty());
        // The failed request, and for a failed first one the plain request for the whole file.
        EXPECT_LE(calls.load(), k + 2) << "requests went on after the failure";
    }
}

// Redirects are followed up to five in a row, to http and https only; later reads go straight
// to where the recording was found.
TEST(CMediaFileRemote, RedirectsAreFollowedBounded) {
    HttpTestServer server;
    const std::string data = Pattern(20000);
    server.ServeBytes("/target.avi", data, HttpReply::RangeMode::Serve);
    server.ServeBytes("/whole.avi", data, HttpReply::RangeMode::Ignore);
    for (int i = 1; i <= 6; ++i) {
        const std::string next = i == 1 ? "/target.avi" : "/hop" + std::to_string(i - 1);
        server.Redirect("/hop" + std::to_string(i), 302, next);
    }
    server.Redirect("/loop-a", 302, "/loop-b");
    server.Redirect("/loop-b", 302, "/loop-a");
    server.Redirect("/ftp", 302, "ftp://127.0.0.1:" + std::to_string(server.Port()) + "/x.avi");
    server.Redirect("/file", 302, "file:///etc/hostname");
    server.Redirect("/absolute", 301, server.Url("/target.avi"));
    server.Redirect("/see-other", 303, "/target.avi");
    server.Redirect("/temporary", 307, "/target.avi");
    server.Redirect("/permanent", 308, "/target.avi");
    server.Redirect("/to-whole", 302, "/whole.avi");

    const struct {
        const char* start;
        bool opens;
        CMediaFile::Mode mode;
    } rows[] = {
        {"/hop1", true, CMediaFile::Mode::Ranged},
        {"/hop5", true, CMediaFile::Mode::Ranged},
        {"/hop6", false, CMediaFile::Mode::Closed},  // six in a row
        {"/loop-a", false, CMediaFile::Mode::Closed},
        {"/ftp", false, CMediaFile::Mode::Closed},
        {"/file", false, CMediaFile::Mode::Closed},
        {"/absolute", true, CMediaFile::Mode::Ranged},
        {"/see-other", true, CMediaFile::Mode::Ranged},
        {"/temporary", true, CMediaFile::Mode::Ranged},
        {"/permanent", true, CMediaFile::Mode::Ranged},
        {"/to-whole", true, CMediaFile::Mode::Streamed},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.start);
        const size_t requestsBefore = server.Requests().size();
        auto f = OpenMediaFile(server.Url(row.start));
        ASSERT_EQ(f != nullptr, row.opens);
        if (!row.opens) {
            // Bounded: the open's two requests each follow at most the allowed hops.
            EXPECT_LE(server.Requests().size() - requestsBefore,
                      2 * static_cast<size_t>(CMediaFile::kMaxRedirects + 1));
            continue;
        }
        EXPECT_EQ(f->GetMode(), row.mode);
        EXPECT_EQ(f->Length(), 20000);
        EXPECT_EQ(f->Path(), server.Url(row.start));
        const int afterOpen = server.RequestCount(row.start);
        EXPECT_EQ(ReadString(*f, 12345, 100), data.substr(12345, 100));
        EXPECT_EQ(ReadString(*f, 19990, 10), data.substr(19990));
        EXPECT_EQ(server.RequestCount(row.start), afterOpen) << "a read went through the redirect";
    }
}

// A URL as a list names it, with blanks in folder and file names, opens; escapes already in it
// are not escaped again.
TEST(CMediaFileRemote, UrlsAreEscapedOnce) {
    HttpTestServer server;
    const std::string data = Pattern(3000);
    server.ServeBytes("/rec/cam%201/a%20b.avi", data, HttpReply::RangeMode::Serve);
    server.ServeBytes("/rec/x%20y%20z%C3%A9.avi", data, HttpReply::RangeMode::Ignore);
    const struct {
        std::string asGiven;
        std::string asSent;
    } rows[] = {
        {"/rec/cam 1/a b.avi", "/rec/cam%201/a%20b.avi"},
        {"/rec/x%20y z\xC3\xA9.avi", "/rec/x%20y%20z%C3%A9.avi"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.asGiven);
        const int before = server.RequestCount(row.asSent);
        auto f = OpenMediaFile(server.Url(row.asGiven));
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->Path(), server.Url(row.asGiven));
        EXPECT_EQ(ReadString(*f, 2000, 50), data.substr(2000, 50));
        EXPECT_GT(server.RequestCount(row.asSent), before);
    }
}

}  // namespace
