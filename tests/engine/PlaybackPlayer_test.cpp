// The playback session in file mode, driven directly: open, play, the status machine, speeds,
// seeks, the end of the recordings and the end-of-file stop against destruction.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/PlaybackPlayer.h"
#include "media/CPlaybackVideo.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::RecordingFileName;
using tarv::test::RecordingSpec;
using tarv::test::TempDir;
using tarv::test::WriteRecording;

using tarv::test::WaitFor;

constexpr int64_t kStartUtc = 1704189600;           // 2024-01-02 10:00:00 UTC
constexpr int64_t kStartLocal = kStartUtc + 28800;  // zone code 68: +8 h

// A preview's inputs; file mode reads only the time.
NvrFrameFields Frame(int64_t selectedTime) {
    NvrFrameFields in;
    in.selectedTime = selectedTime;
    return in;
}

class PlaybackSession : public ::testing::Test {
  protected:
    // One recording of `seconds` seconds, one key frame per second, named with its times.
    static std::string WriteClip(const TempDir& dir, int seconds, int64_t startUtc = kStartUtc) {
        RecordingSpec spec;
        spec.video.width = 64;
        spec.video.height = 48;
        spec.video.fps = 10;
        spec.video.gop = 10;
        spec.video.frames = seconds * 10;
        spec.start_utc = startUtc;
        int64_t local = startUtc + 28800;
        std::string path = dir.File(RecordingFileName(local, local + seconds));
        WriteRecording(path, spec);
        return path;
    }

    std::unique_ptr<PlaybackPlayer> Open(const std::string& path, int32_t startPosition = 0) {
        record_.mediaPath = path;
        auto session = std::make_unique<PlaybackPlayer>(nullptr, &record_);
        bool opened = session->OpenPathSession(path, startPosition);
        session->SetStatus(opened ? 5 : 4);
        return session;
    }

    TempDir dir_;
    TarvPlayerPlaybackRecord record_;
};

TEST_F(PlaybackSession, OpensARecordingFromItsName) {
    std::string path = WriteClip(dir_, 3);
    auto session = Open(path);
    EXPECT_EQ(session->GetStatus(), 5);
    EXPECT_TRUE(session->IsFileMode());
    EXPECT_EQ(session->GetFileTimeLength(), 3);
    EXPECT_EQ(record_.cameraName, "Camera 1");  // taken from the recording
    EXPECT_EQ(record_.startTime, kStartLocal);
    EXPECT_EQ(record_.endTime, kStartLocal + 3);
    EXPECT_EQ(session->StreamStart(), kStartLocal + session->OffsetSeconds());
    ASSERT_NE(session->CurrentCamera(), nullptr);
    EXPECT_EQ(session->CurrentCamera()->CurrentSiteName(), "Camera 1");
    ASSERT_NE(session->CurrentCamera()->Timeline(), nullptr);
    EXPECT_EQ(session->CurrentCamera()->Timeline()->Count(0), 1u);
    std::string name;
    EXPECT_TRUE(session->GetFileNameAtTime(1, &name));
    EXPECT_EQ(name, path);
    EXPECT_FALSE(session->GetFileNameAtTime(60, &name));
}

TEST_F(PlaybackSession, RefusedOpens) {
    std::string missing = dir_.File("20240102-100000-100500.avi");
    auto session = Open(missing);
    EXPECT_EQ(session->GetStatus(), 4);
    EXPECT_EQ(session->GetMode(), PlaybackPlayer::kModeNone);
    EXPECT_EQ(session->GetFileTimeLength(), 0);
    session->Play();  // nothing to play
    EXPECT_EQ(session->Stream(), nullptr);

    // A session that is not idle does not open again.
    auto ready = Open(WriteClip(dir_, 1));
    EXPECT_FALSE(ready->OpenPathSession(WriteClip(dir_, 1), 0));
}

TEST_F(PlaybackSession, NvrModeIsNotAvailable) {
    TarvPlayerPlaybackRecord nvr;
    nvr.serverHost = "127.0.0.1";
    PlaybackPlayer session(nullptr, &nvr);
    EXPECT_NE(session.Login(), 0);
    EXPECT_FALSE(session.OpenServerSession());
}

// Spans of the camera record for recordings over midnight are cut at calendar days.
TEST_F(PlaybackSession, SpansAcrossMidnight) {
    struct Row {
        const char* name;
        int64_t start, end;  // local seconds
        std::vector<std::pair<int64_t, int64_t>> spans;
    };
    const int64_t jul31 = 1722384000;  // 2024-07-31 00:00:00
    const int64_t aug31 = 1725062400;  // 2024-08-31 00:00:00
    const Row rows[] = {
        {"SameDay", jul31 + 3600, jul31 + 7200, {{jul31 + 3600, jul31 + 7200}}},
        {"OverMidnight",
         jul31 + 86400 - 600,
         jul31 + 86400 + 600,
         {{jul31 + 86400 - 600, jul31 + 86399}, {jul31 + 86400, jul31 + 86400 + 600}}},
        // Same day of the month in two months: still two days.
        {"ThirtyFirstToThirtyFirst",
         jul31 + 82800,
         aug31 + 3600,
         {{jul31 + 82800, jul31 + 86399}, {aug31, aug31 + 3600}}},
    };
    std::string path = WriteClip(dir_, 1);
    for (const Row& row : rows) {
        record_ = TarvPlayerPlaybackRecord();
        record_.startTime = row.start;
        record_.endTime = row.end;
        auto session = Open(path);
        const auto& items = session->CurrentCamera()->Timeline()->Items(0);
        ASSERT_EQ(items.size(), row.spans.size()) << row.name;
        for (size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].start, row.spans[i].first) << row.name;
            EXPECT_EQ(items[i].end, row.spans[i].second) << row.name;
        }
        EXPECT_EQ(record_.startTime, row.spans.front().first) << row.name;
        EXPECT_EQ(record_.endTime, row.spans.back().second) << row.name;
    }
}

// Preview pictures of a local recording: the first key frame at or after the position, for
// every recording codec, through the session's decoder and through the caller's own, before and
// during play; positions outside the recordings give none.
TEST_F(PlaybackSession, PreviewPicturesOfEveryCodec) {
    using tarv::test::TestVideoCodec;
    const TestVideoCodec codecs[] = {TestVideoCodec::H264, TestVideoCodec::H265,
                                     TestVideoCodec::Mpeg4, TestVideoCodec::Mjpeg420};
    auto markerOf = [](const uint8_t* bgr, const BitmapInfoHeader& h) {
        // Luma of the bottom-up BGR rows, top row first.
        std::vector<uint8_t> luma(static_cast<size_t>(h.biWidth) * h.biHeight);
        for (int y = 0; y < h.biHeight; ++y) {
            for (int x = 0; x < h.biWidth; ++x) {
                const uint8_t* p =
                    bgr + (static_cast<size_t>(h.biHeight - 1 - y) * h.biWidth + x) * 3;
                luma[static_cast<size_t>(y) * h.biWidth + x] =
                    static_cast<uint8_t>(0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2]);
            }
        }
        return tarv::test::ReadFrameMarker(luma.data(), h.biWidth, h.biWidth, h.biHeight);
    };
    for (TestVideoCodec codec : codecs) {
        SCOPED_TRACE(static_cast<int>(codec));
        RecordingSpec spec;
        spec.video.codec = codec;
        spec.video.width = 160;
        spec.video.height = 96;
        spec.video.fps = 10;
        spec.video.gop = 4;
        spec.video.frames = 40;
        spec.start_utc = kStartUtc;
        const std::string path = dir_.File(
            RecordingFileName(kStartLocal, kStartLocal + 4, "_C" + std::to_string(int(codec))));
        WriteRecording(path, spec);
        record_ = TarvPlayerPlaybackRecord();
        auto session = Open(path);
        ASSERT_EQ(session->GetStatus(), 5);
        const int64_t offset = session->OffsetSeconds();
        // Every MJPEG frame is a key frame; the others have one every fourth frame.
        const bool allKeys = codec == TestVideoCodec::Mjpeg420;
        const struct {
            int64_t position;
            int marker;  // -1: no picture
        } rows[] = {
            {0, 0},  {1, allKeys ? 10 : 12}, {2, 20}, {3, allKeys ? 30 : 32}, {4, -1}, {60, -1},
            {-1, -1}};
        for (bool playing : {false, true}) {
            if (playing) {
                session->Play();
                ASSERT_EQ(session->GetStatus(), 1);
            }
            for (const auto& row : rows) {
                SCOPED_TRACE(row.position);
                std::vector<uint8_t> pixels;
                BitmapInfoHeader header;
                const bool made =
                    session->GetPreviewFrame(Frame(row.position + offset), &pixels, &header);
                ASSERT_EQ(made, row.marker >= 0);
                CPlaybackVideo own;
                uint8_t* ownPixels = nullptr;
                BitmapInfoHeader ownHeader;
                ASSERT_EQ(session->GetPreviewFrameOnOwnConnection(own, Frame(row.position + offset),
                                                                  &ownPixels, &ownHeader),
                          made);
                if (!made) {
                    continue;
                }
                EXPECT_EQ(header.biWidth, 160);
                EXPECT_EQ(header.biHeight, 96);
                EXPECT_EQ(header.biBitCount, 24);
                ASSERT_EQ(pixels.size(), size_t{160} * 96 * 3);
                EXPECT_EQ(markerOf(pixels.data(), header), row.marker);
                EXPECT_EQ(markerOf(ownPixels, ownHeader), row.marker);
            }
            // A preview never changes what the session does.
            EXPECT_EQ(session->GetStatus(), playing ? 1 : 5);
        }
        session->Stop();
    }
}

TEST_F(PlaybackSession, NameWithoutTimesGivesTodayAndNoStreamRange) {
    RecordingSpec spec;
    spec.video.width = 64;
    spec.video.height = 48;
    spec.video.frames = 10;
    std::string path = dir_.File("clip.avi");
    WriteRecording(path, spec);
    auto session = Open(path);
    ASSERT_EQ(session->GetStatus(), 5);
    EXPECT_EQ(record_.startTime % 86400, 0);
    EXPECT_EQ(record_.endTime, record_.startTime + 300);
    EXPECT_EQ(session->StreamStart(), 0);
    EXPECT_EQ(session->StreamEnd(), 0);
}

TEST_F(PlaybackSession, PlaysPausesReversesAndEnds) {
    auto session = Open(WriteClip(dir_, 2));
    session->Play();
    auto stream = session->Stream();
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(session->GetStatus(), 1);
    EXPECT_EQ(session->GetSpeed(), 1);
    EXPECT_TRUE(WaitFor([&] { return session->GetPlayTime() >= kStartLocal; }));
    EXPECT_TRUE(session->IsTarvgFormatFrameTime());

    struct Step {
        const char* name;
        std::function<void()> action;
        int status;
        double rate;
    };
    const Step steps[] = {
        {"Pause", [&] { session->Pause(); }, 2, 0.0},
        {"PauseAgain", [&] { session->Pause(); }, 2, 0.0},
        {"ReverseFromPause", [&] { session->Rewind(); }, 3, -1.0},
        {"PauseBackward", [&] { session->Pause(); }, 2, 0.0},
        {"ResumeGoesForward", [&] { session->Resume(); }, 1, 1.0},
        {"ResumeWhilePlaying", [&] { session->Resume(); }, 1, 1.0},
    };
    for (const Step& step : steps) {
        step.action();
        EXPECT_EQ(session->GetStatus(), step.status) << step.name;
        EXPECT_EQ(stream->Speed(), step.rate) << step.name;
        EXPECT_EQ(session->GetSpeed(), 1) << step.name;
    }
    // The end of the recordings stops the session about 100 ms later.
    EXPECT_TRUE(WaitFor([&] { return session->GetStatus() == 0; }));
    EXPECT_EQ(session->Stream(), nullptr);
    EXPECT_EQ(session->GetSpeed(), 0);
    EXPECT_EQ(session->GetPlayTime(), 0);
    int32_t id = 7;
    EXPECT_FALSE(session->GetImageID(&id));
    EXPECT_EQ(id, 7);
}

// A host polls the status, then the speed: at every change of status the speed already goes
// with the new status (start 1, pause 1, reverse 1, resume 1), never the one before it (0
// before the start, 3 after a speed change). The hook reads the speed the moment the status
// changes, as a poller that reads right then does.
TEST_F(PlaybackSession, TheSpeedIsStoredBeforeTheStatus) {
    auto session = Open(WriteClip(dir_, 30));
    std::vector<std::pair<int, int>> seen;  // status, speed read at once
    session->SetStatusHookForTest(
        [&](int status) { seen.emplace_back(status, session->GetSpeed()); });
    struct Row {
        const char* name;
        std::function<void()> action;
        int status;
    };
    const Row rows[] = {
        {"start", [&] { session->Play(); }, 1},
        {"pause from speed 3",
         [&] {
             session->SetSpeed(3);
             session->Pause();
         },
         2},
        {"reverse from pause", [&] { session->Rewind(); }, 3},
        {"pause backward", [&] { session->Pause(); }, 2},
        {"resume", [&] { session->Resume(); }, 1},
        {"reverse from speed 3",
         [&] {
             session->SetSpeed(3);
             session->Rewind();
         },
         3},
    };
    for (const Row& row : rows) {
        seen.clear();
        row.action();
        ASSERT_EQ(seen.size(), 1u) << row.name;
        EXPECT_EQ(seen.front(), std::make_pair(row.status, 1)) << row.name;
    }
    session->SetStatusHookForTest(nullptr);
}

// Takes the video frames a stream hands on: whether each is a key frame, and its sequence.
class FrameLog : public IReceiveFrame {
  public:
    void OnAttach(bool) override {}
    void ReceiveFrame(AssembledFrame* frame) override {
        std::lock_guard<std::mutex> lock(lock_);
        frames_.emplace_back(frame->IsKeyFrame(), frame->sequence);
    }
    std::vector<std::pair<bool, int64_t>> Frames() {
        std::lock_guard<std::mutex> lock(lock_);
        return frames_;
    }

  private:
    std::mutex lock_;  // guards frames_
    std::vector<std::pair<bool, int64_t>> frames_;
};

// A sink added before play starts gets the stream from its first frame, a key frame, also when
// the stream runs ahead of the caller of Play (held here at the status change, after the stream
// opened, until frames have gone out): a renderer kept from an earlier stream must not start on
// a frame that refers to pictures it never got.
TEST_F(PlaybackSession, ASinkAddedBeforePlayGetsTheFirstKeyFrame) {
    const struct {
        const char* name;
        int32_t startPosition;
    } rows[] = {
        {"from the start", 0},
        {"from a start position", 2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto session = Open(WriteClip(dir_, 5), row.startPosition);
        FrameLog sink;
        session->AddStreamSink(&sink);
        session->SetStatusHookForTest([](int status) {
            if (status == 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(350));
            }
        });
        session->Play();
        session->SetStatusHookForTest(nullptr);
        ASSERT_TRUE(WaitFor([&] { return sink.Frames().size() >= 6; }));
        session->RemoveStreamSink(&sink);
        session->Stop();
        const auto frames = sink.Frames();
        EXPECT_TRUE(frames.front().first) << "the first frame is no key frame";
        EXPECT_EQ(frames.front().second, 0) << "frames handed on before the sink got them";
    }
}

TEST_F(PlaybackSession, SpeedCodes) {
    auto session = Open(WriteClip(dir_, 30));
    session->Play();
    auto stream = session->Stream();
    ASSERT_NE(stream, nullptr);
    const struct {
        int code;
        double rate;
    } rows[] = {{2, 2},   {3, 4},    {4, 8},     {5, 16},     {6, 32},      {7, 64},
                {8, 128}, {-1, 0.5}, {-2, 0.25}, {-3, 0.125}, {-4, 0.0625}, {1, 1}};
    for (const auto& row : rows) {
        session->SetSpeed(row.code);
        EXPECT_EQ(session->GetSpeed(), row.code);
        EXPECT_EQ(stream->Speed(), row.rate) << row.code;
    }
    for (int bad : {0, 9, -5}) {
        session->SetSpeed(bad);
        EXPECT_EQ(session->GetSpeed(), 1) << bad;
        EXPECT_EQ(stream->Speed(), 1.0) << bad;
    }

    // Backward play keeps its direction and refuses codes above 5.
    session->Rewind();
    session->SetSpeed(6);
    EXPECT_EQ(session->GetSpeed(), 1);
    session->SetSpeed(5);
    EXPECT_EQ(stream->Speed(), -16.0);
    session->SetSpeed(-2);
    EXPECT_EQ(stream->Speed(), -0.25);

    // Paused: speed changes wait for the resume.
    session->Pause();
    session->SetSpeed(3);
    session->StepSpeed(1);
    EXPECT_EQ(session->GetSpeed(), 1);
    EXPECT_EQ(stream->Speed(), 0.0);
    session->Stop();
}

TEST_F(PlaybackSession, SpeedSteps) {
    auto session = Open(WriteClip(dir_, 30));
    session->Play();
    const struct {
        int from;
        int step;
        int to;
    } rows[] = {{1, -1, -1}, {-1, 1, 1}, {8, 1, 8}, {-4, -1, -4}, {7, 1, 8}, {2, -1, 1}, {1, 2, 1}};
    for (const auto& row : rows) {
        session->SetSpeed(row.from);
        ASSERT_EQ(session->GetSpeed(), row.from);
        session->StepSpeed(row.step);
        EXPECT_EQ(session->GetSpeed(), row.to) << row.from << " " << row.step;
    }
    // Backward: a step that would pass 5 is not applied.
    session->SetSpeed(5);
    session->Rewind();
    session->SetSpeed(5);
    session->StepSpeed(1);
    EXPECT_EQ(session->GetSpeed(), 5);
    session->Stop();
}

TEST_F(PlaybackSession, SpeedChosenWhileReadyAppliesOnPlay) {
    auto session = Open(WriteClip(dir_, 30));
    session->SetSpeed(3);
    EXPECT_EQ(session->GetSpeed(), 3);
    session->StepSpeed(1);  // steps need a playing session
    EXPECT_EQ(session->GetSpeed(), 3);
    session->Play();
    ASSERT_NE(session->Stream(), nullptr);
    EXPECT_EQ(session->Stream()->Speed(), 4.0);
    EXPECT_EQ(session->GetSpeed(), 3);
    session->Stop();
}

TEST_F(PlaybackSession, SeekAndFrameStep) {
    auto session = Open(WriteClip(dir_, 20));
    EXPECT_FALSE(session->Seek(5));  // not playing
    session->Play();
    ASSERT_TRUE(WaitFor([&] { return session->GetPlayTime() != 0; }));
    EXPECT_TRUE(session->Seek(12));
    EXPECT_TRUE(WaitFor([&] { return session->GetFilePlayTime() >= 12; }));
    EXPECT_TRUE(WaitFor([&] { return session->GetPlayTime() >= kStartLocal + 12; }));

    session->Pause();
    // Settle on a frame, then step one key frame (one second) on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int64_t before = session->GetPlayTime();
    session->StepFrame(1);
    EXPECT_TRUE(WaitFor([&] { return session->GetPlayTime() == before + 1; }));
    session->StepFrame(-1);
    EXPECT_TRUE(WaitFor([&] { return session->GetPlayTime() < before + 1; }));
    EXPECT_EQ(session->GetStatus(), 2);
    EXPECT_TRUE(session->Seek(3));  // local playback seeks while paused
    session->Stop();
    EXPECT_EQ(session->GetStatus(), 0);
    EXPECT_FALSE(session->Seek(3));
}

TEST_F(PlaybackSession, StartPositionIsAppliedOnPlay) {
    auto session = Open(WriteClip(dir_, 20), 15);
    EXPECT_EQ(record_.startPosition, 15);
    session->Play();
    EXPECT_TRUE(WaitFor([&] { return session->GetFilePlayTime() >= 15; }));
    session->Stop();
}

TEST_F(PlaybackSession, StopTearsDownWhateverTheStatus) {
    auto session = Open(WriteClip(dir_, 30));
    session->Stop();  // ready: nothing was started
    EXPECT_EQ(session->GetStatus(), 0);

    auto playing = Open(WriteClip(dir_, 30));
    playing->Play();
    std::weak_ptr<CPlaybackVideo> stream = playing->Stream();
    ASSERT_FALSE(stream.expired());
    playing->SetStatus(5);  // a status that used to skip the teardown
    playing->Stop();
    EXPECT_TRUE(stream.expired());
    EXPECT_EQ(playing->GetStatus(), 0);
    EXPECT_EQ(playing->GetSpeed(), 0);
}

TEST_F(PlaybackSession, DestroyedWhileTheEndOfFileStopWaits) {
    auto session = Open(WriteClip(dir_, 30));
    session->Play();
    std::shared_ptr<CPlaybackVideo> stream = session->Stream();
    ASSERT_NE(stream, nullptr);
    ASSERT_TRUE(WaitFor([&] { return session->GetPlayTime() != 0; }));
    // The stream reports its end; the session goes before the delayed stop runs. Its
    // destruction stops the stream itself: the receive thread has ended, though the test still
    // holds the stream.
    session->OnStreamClosed();
    session.reset();
    EXPECT_FALSE(stream->IsRunning());
    EXPECT_TRUE(stream->ThreadEnded().IsSet());
}

// The list ended (backward play past the first key frame, or forward past the last file) and
// the stop is on its way: a command in between is taken by nobody, so none is accepted as if
// it were (a pause that said "paused", a step whose picture never came).
TEST_F(PlaybackSession, NoPlayCommandIsTakenOnceTheListHasEnded) {
    auto session = Open(WriteClip(dir_, 30));
    session->Play();
    ASSERT_TRUE(WaitFor([&] { return session->GetPlayTime() != 0; }));
    const int status = session->GetStatus();
    ASSERT_EQ(status, 1);
    EXPECT_FALSE(session->PlayEnded());
    session->OnStreamClosed();
    EXPECT_TRUE(session->PlayEnded());
    session->Pause();
    EXPECT_EQ(session->GetStatus(), status);
    session->Rewind();
    EXPECT_EQ(session->GetStatus(), status);
    session->StepFrame(1);
    EXPECT_FALSE(session->Seek(3));
    EXPECT_TRUE(WaitFor([&] { return session->GetStatus() == 0; }));
    EXPECT_EQ(session->Stream(), nullptr);
}

TEST_F(PlaybackSession, EndOfFileStopRacesQueriesAndCommands) {
    auto session = Open(WriteClip(dir_, 1));
    session->Play();
    std::atomic<bool> done{false};
    std::thread caller([&] {
        int64_t n = 0;
        while (!done.load()) {
            int32_t id = 0;
            session->GetImageID(&id);
            n += session->GetPlayTime() + session->GetFilePlayTime();
            session->SetSpeed(2);
            session->SetAudioEnabled(true);
            session->IsTarvgFormatFrameTime();
        }
        (void)n;
    });
    EXPECT_TRUE(WaitFor([&] { return session->GetStatus() == 0; }, 20000));
    done.store(true);
    caller.join();
    EXPECT_EQ(session->Stream(), nullptr);
}

}  // namespace
