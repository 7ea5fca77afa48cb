// labels: slow
// File-list play of recordings on a web server. Servers with and without byte ranges play the
// frames the recordings hold, forward, backward and after a seek. A server that starts
// trickling or falls silent in the middle of play does not hold the receive thread: the owner's
// stop ends the read in progress at once, and the owner's cancel token ends a preview's read.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/CancelToken.h"
#include "media/CPlaybackVideo.h"
#include "media/RecordingSet.h"
#include "platform/Clock.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarv::test::HttpReply;
using tarv::test::HttpTestServer;
using tarv::test::WaitFor;

// (recording number in the list, 0-based video frame number); (-1, -1) for a frame that is not
// one of the recordings' (a read that delivered other bytes).
using FrameId = std::pair<int, int>;

constexpr int kFps = 25;
constexpr int kFrames = 125;  // 5 seconds
// A stop or cancel that wakes the transfer takes milliseconds; one that waits for the server
// sits out curl's 10 s stall limit (a silent server) or the minutes a trickled frame takes.
// Far above any scheduling delay of a loaded machine, half the shortest of those waits.
constexpr auto kPrompt = std::chrono::seconds(5);

// Names the frames it receives by the marker bytes the recordings carry: 'T', recording, frame.
class FrameSink : public IReceiveFrame {
  public:
    void OnAttach(bool) override {}
    void ReceiveFrame(AssembledFrame* frame) override {
        FrameId id{-1, -1};
        const uint8_t* p = frame->payload;
        if (frame->length >= 12 && p[8] == 'T') {
            id = {p[9], p[10] | p[11] << 8};
        }
        std::lock_guard<std::mutex> lock(lock_);
        frames_.push_back(id);
        if (onFrame_) {
            onFrame_(id);
        }
    }
    std::vector<FrameId> Frames() {
        std::lock_guard<std::mutex> lock(lock_);
        return frames_;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(lock_);
        return frames_.size();
    }
    // Runs on the receive thread after each frame (set before the stream starts).
    void SetOnFrame(std::function<void(FrameId)> f) { onFrame_ = std::move(f); }

  private:
    std::mutex lock_;  // guards frames_
    std::vector<FrameId> frames_;
    std::function<void(FrameId)> onFrame_;
};

class EndWaiter : public CServerVideoCallback {
  public:
    void OnStreamOpened() override {}
    void OnStreamClosed() override {
        std::lock_guard<std::mutex> lock(lock_);
        closed_ = true;
        changed_.notify_all();
    }
    void OnStreamRestarted() override {}
    // Generous: under ThreadSanitizer on a machine busy with other suites one play of the list
    // has taken over 20 s.
    bool Wait(int timeoutMs = 60000) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return closed_; });
    }

  private:
    std::mutex lock_;  // guards closed_
    std::condition_variable changed_;
    bool closed_ = false;
};

class Stream : public CPlaybackVideo {
  public:
    ~Stream() override {
        CReceiver::Stop();
        QOVABaseThread::Stop();
    }
};

// Two MJPEG recordings (every frame a key frame of a few kilobytes) served from one web server,
// each under its own name with and without byte ranges; every route answers well until the test
// turns it bad.
class RemoteFileListTest : public ::testing::Test {
  protected:
    enum class Serve { Ranged, Whole };
    enum class Bad { Trickle, Silent };

    void SetUp() override {
        const int64_t zone = tarv::test::ZoneOffsetSeconds(68);
        int64_t start = 1704189600;
        for (int r = 0; r < 2; ++r) {
            tarv::test::RecordingSpec spec;
            spec.video.codec = tarv::test::TestVideoCodec::Mjpeg420;
            spec.video.width = 160;
            spec.video.height = 120;
            spec.video.fps = kFps;
            spec.video.frames = kFrames;
            spec.start_utc = start;
            spec.header_hook = [r](int frame, tarv::test::RecorderHeaderFields& f) {
                f.marker[0] = 'T';
                f.marker[1] = static_cast<uint8_t>(r);
                f.marker[2] = static_cast<uint8_t>(frame & 0xFF);
                f.marker[3] = static_cast<uint8_t>(frame >> 8);
            };
            const int64_t end = start + kFrames / kFps;
            names_[r] =
                tarv::test::RecordingFileName(start + zone, end + zone, "_CH" + std::to_string(r));
            const std::vector<uint8_t> bytes = tarv::test::BuildRecording(spec).bytes;
            bytes_[r].assign(bytes.begin(), bytes.end());
            start = end;
        }
    }

    // Routes the two recordings as served, good until Turn, then bad as given.
    void Route(Serve serve, Bad bad) {
        for (int r = 0; r < 2; ++r) {
            HttpReply good;
            good.body = bytes_[r];
            good.ranges =
                serve == Serve::Ranged ? HttpReply::RangeMode::Serve : HttpReply::RangeMode::Ignore;
            HttpReply worse = good;
            if (bad == Bad::Trickle) {
                worse.trickleBytesPerSecond = 20;
            } else {
                worse.stallBeforeHeadersMs = -1;
            }
            web_.SetHandler("/" + names_[r],
                            [turned = turned_, good, worse](const tarv::test::HttpRequest&) {
                                return turned->load() ? worse : good;
                            });
        }
    }
    void Turn() { turned_->store(true); }
    int Requests() {
        return web_.RequestCount("/" + names_[0]) + web_.RequestCount("/" + names_[1]);
    }

    // The set of both recordings, as a player builds it from a ".da" list of their addresses.
    std::unique_ptr<RecordingSet> BuildSet() {
        const std::string list = dir_.File("CameraFileList01.da");
        tarv::test::WriteFile(list,
                              web_.Url("/" + names_[0]) + "\n" + web_.Url("/" + names_[1]) + "\n");
        auto set = std::make_unique<RecordingSet>(list);
        EXPECT_EQ(set->Size(), 2u);
        return set;
    }
    static std::vector<RecordingFileInfo*> Items(const RecordingSet& set) {
        std::vector<RecordingFileInfo*> list;
        for (const auto& item : set.Items()) {
            list.push_back(item.get());
        }
        return list;
    }

    tarv::test::TempDir dir_;
    HttpTestServer web_;
    std::shared_ptr<std::atomic<bool>> turned_ = std::make_shared<std::atomic<bool>>(false);
    std::string names_[2];
    std::string bytes_[2];
};

std::vector<FrameId> Forward(int recording, int from = 0) {
    std::vector<FrameId> out;
    for (int f = from; f < kFrames; ++f) {
        out.push_back({recording, f});
    }
    return out;
}

std::vector<FrameId> Backward(int recording, int from) {
    std::vector<FrameId> out;
    for (int f = from; f >= 0; --f) {
        out.push_back({recording, f});
    }
    return out;
}

std::vector<FrameId> Join(std::vector<FrameId> a, const std::vector<FrameId>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(RemoteFileListTest, RangedAndUnrangedServersPlayEveryWay) {
    enum class Way { Forward, Backward, SeekWhilePlaying };
    struct Case {
        const char* what;
        Serve serve;
        Way way;
        std::vector<FrameId> expected;
    };
    // Backward from second 2 of the second recording: its frames (all key frames) in reverse,
    // then the first from its last frame. The seek at frame 5 of the first recording goes to
    // second 3 of the second: frame 75.
    const std::vector<FrameId> backward = Join(Backward(1, 50), Backward(0, kFrames - 1));
    std::vector<FrameId> seek = Forward(0);
    seek.resize(6);
    seek = Join(seek, Forward(1, 75));
    const Case cases[] = {
        {"ranged, forward", Serve::Ranged, Way::Forward, Join(Forward(0), Forward(1))},
        {"ranged, backward", Serve::Ranged, Way::Backward, backward},
        {"ranged, seek while playing", Serve::Ranged, Way::SeekWhilePlaying, seek},
        {"without ranges, forward", Serve::Whole, Way::Forward, Join(Forward(0), Forward(1))},
        {"without ranges, backward", Serve::Whole, Way::Backward, backward},
        {"without ranges, seek while playing", Serve::Whole, Way::SeekWhilePlaying, seek},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Route(c.serve, Bad::Trickle);  // never turned: the server behaves
        auto set = BuildSet();
        ASSERT_EQ(set->Size(), 2u);
        tarv::ManualClock clock;
        tarv::ScopedClock scoped(clock);
        auto cancel = std::make_shared<CancelToken>();
        EndWaiter end;
        FrameSink sink;
        Stream stream;
        stream.SetFileList(Items(*set));
        stream.SetReadCancel(cancel);
        stream.SetServerCallback(&end);
        if (c.way == Way::Backward) {
            stream.SetSpeed(-1);
            ASSERT_TRUE(stream.SeekToTime(set->At(0)->duration + 2, false));
        }
        if (c.way == Way::SeekWhilePlaying) {
            const int64_t target = set->At(0)->duration + 3;
            sink.SetOnFrame([&stream, target](FrameId id) {
                if (id == FrameId{0, 5}) {
                    stream.SeekToTime(target, false);
                }
            });
        }
        stream.AddSink(&sink);
        ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
        ASSERT_TRUE(end.Wait());
        stream.ThreadEnded().Wait(5000);
        EXPECT_EQ(sink.Frames(), c.expected);
    }
}

TEST_F(RemoteFileListTest, StopEndsAReadTheServerHoldsInTheMiddleOfPlay) {
    struct Case {
        const char* what;
        Serve serve;
        Bad bad;
        // Turned once the first frame is shown (the frame reads meet it), or before play starts
        // (a server without ranges: the play reads the recording forward from its start).
        bool turnBeforePlay;
    };
    const Case cases[] = {
        {"ranged: a frame read trickles", Serve::Ranged, Bad::Trickle, false},
        {"ranged: the server falls silent", Serve::Ranged, Bad::Silent, false},
        {"without ranges: the forward read trickles", Serve::Whole, Bad::Trickle, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        turned_->store(false);
        Route(c.serve, c.bad);
        auto set = BuildSet();
        ASSERT_EQ(set->Size(), 2u);
        FrameSink sink;
        Stream stream;
        stream.SetFileList(Items(*set));
        stream.AddSink(&sink);
        const int before = Requests();
        if (c.turnBeforePlay) {
            Turn();
        }
        ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
        if (!c.turnBeforePlay) {
            ASSERT_TRUE(WaitFor([&] { return sink.Count() > 0; }, 10000));
            Turn();
        }
        const int asked = c.turnBeforePlay ? before : Requests();
        ASSERT_TRUE(WaitFor([&] { return Requests() > asked; }, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const size_t shown = sink.Count();
        EXPECT_FALSE(stream.ThreadEnded().IsSet());

        const Clock::time_point from = Clock::now();
        stream.Stop(0, 0);
        EXPECT_LT(Clock::now() - from, kPrompt) << "the stop waited for the server";
        EXPECT_TRUE(stream.ThreadEnded().IsSet());
        // The read the stop cut short delivers nothing.
        EXPECT_EQ(sink.Count(), shown);
        for (const FrameId& id : sink.Frames()) {
            EXPECT_EQ(id.first, 0);
        }
    }
}

// The owner's lookups on the list read the recordings too (a preview reads the key frame at a
// second): the owner's token ends such a read at once.
TEST_F(RemoteFileListTest, OwnerTokenEndsAPreviewReadOnATricklingServer) {
    Route(Serve::Ranged, Bad::Trickle);
    auto set = BuildSet();
    ASSERT_EQ(set->Size(), 2u);
    auto cancel = std::make_shared<CancelToken>();
    Stream stream;
    stream.SetFileList(Items(*set));
    stream.SetReadCancel(cancel);
    Turn();
    const int asked = Requests();
    std::atomic<bool> returned{false};
    uint8_t* frame = nullptr;
    uint32_t size = 0;
    std::thread reader([&] {
        stream.ReadKeyFrameAt(1, 2, &frame, &size);
        returned.store(true);
    });
    const bool askedAgain = WaitFor([&] { return Requests() > asked; }, 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool returnedEarly = returned.load();
    const Clock::time_point from = Clock::now();
    cancel->Cancel();
    reader.join();
    const Clock::duration took = Clock::now() - from;
    delete[] frame;
    ASSERT_TRUE(askedAgain);
    EXPECT_FALSE(returnedEarly) << "the read should be waiting for the server";
    EXPECT_LT(took, kPrompt) << "the read waited for the server";
    EXPECT_EQ(size, 0u);
}

}  // namespace
