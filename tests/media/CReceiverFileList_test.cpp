// File-list playback of generated recordings: order across recordings and a ".nodata" span,
// pacing per speed, backward play, frame steps, seeks and audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media/CMediaFile.h"
#include "media/CPlaybackVideo.h"
#include "media/RecordingFile.h"
#include "platform/Clock.h"
#include "tests/support/EngineCallHold.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"

namespace {

using tarv::test::RecordingSpec;
using tarv::test::WrittenRecording;

// (recording number in the list, 0-based video frame number); (-1, -1) for an unknown frame.
using FrameId = std::pair<int, int>;

// Knows every written video chunk. Each recorder header carries its list index and frame
// number in the marker bytes (8-11), and a delivered frame is named only when all its bytes
// equal the chunk written there.
struct Catalogue {
    std::map<FrameId, std::string> bytesOf;
    void Add(int listIndex, const WrittenRecording& rec) {
        int n = 0;
        for (const auto* chunk : rec.VideoChunks()) {
            auto header = tarv::test::SerializeRecorderHeader(chunk->header);
            std::string bytes(header.begin(), header.end());
            bytes.append(chunk->payload.begin(), chunk->payload.end());
            bytesOf[{listIndex, n++}] = bytes;
        }
    }
    FrameId Find(const std::string& bytes) const {
        if (bytes.size() < 12 || bytes[8] != 'T') {
            return {-1, -1};
        }
        const FrameId id{static_cast<uint8_t>(bytes[9]),
                         static_cast<uint8_t>(bytes[10]) | static_cast<uint8_t>(bytes[11]) << 8};
        auto it = bytesOf.find(id);
        return it != bytesOf.end() && it->second == bytes ? id : FrameId{-2, -2};
    }
};

// Marker bytes that name a frame: 'T', list index, frame number (16 bits).
void MarkFrame(int listIndex, int frame, tarv::test::RecorderHeaderFields& fields) {
    fields.marker[0] = 'T';
    fields.marker[1] = static_cast<uint8_t>(listIndex);
    fields.marker[2] = static_cast<uint8_t>(frame & 0xFF);
    fields.marker[3] = static_cast<uint8_t>(frame >> 8);
}

// A sink that records what it receives and lets the test wait for it.
class RecordingSink : public IReceiveFrame {
  public:
    explicit RecordingSink(const Catalogue& catalogue) : catalogue_(catalogue) {}
    void OnAttach(bool) override {}
    void ReceiveFrame(AssembledFrame* frame) override {
        std::string bytes(reinterpret_cast<const char*>(frame->payload), frame->length);
        std::lock_guard<std::mutex> lock(lock_);
        frames_.push_back(catalogue_.Find(bytes));
        sequences_.push_back(frame->sequence);
        keys_.push_back(frame->gopIndex == 0);
        startHere_.push_back(frame->startHere != 0);
        codecs_.push_back(frame->codec);
        changed_.notify_all();
        if (onFrame_) {
            onFrame_(frames_.back());
        }
    }
    std::vector<FrameId> Frames() {
        std::lock_guard<std::mutex> lock(lock_);
        return frames_;
    }
    std::vector<int64_t> Sequences() {
        std::lock_guard<std::mutex> lock(lock_);
        return sequences_;
    }
    std::vector<int32_t> Codecs() {
        std::lock_guard<std::mutex> lock(lock_);
        return codecs_;
    }
    std::vector<bool> StartHere() {
        std::lock_guard<std::mutex> lock(lock_);
        return startHere_;
    }
    bool WaitForCount(size_t n, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return frames_.size() >= n; });
    }
    // Called on the receive thread after each frame (tests that steer playback from there).
    void SetOnFrame(std::function<void(FrameId)> f) { onFrame_ = std::move(f); }

  private:
    const Catalogue& catalogue_;
    std::mutex lock_;  // guards the vectors
    std::condition_variable changed_;
    std::vector<FrameId> frames_;
    std::vector<int64_t> sequences_;
    std::vector<bool> keys_;
    std::vector<bool> startHere_;
    std::vector<int32_t> codecs_;
    std::function<void(FrameId)> onFrame_;
};

// Counts the close reports and lets the test wait for the first.
class CloseCounter : public CServerVideoCallback {
  public:
    void OnStreamOpened() override {}
    void OnStreamClosed() override {
        std::lock_guard<std::mutex> lock(lock_);
        ++closed_;
        changed_.notify_all();
    }
    void OnStreamRestarted() override {}
    bool WaitClosed(int timeoutMs = 20000) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return closed_ > 0; });
    }
    int Count() {
        std::lock_guard<std::mutex> lock(lock_);
        return closed_;
    }

  private:
    std::mutex lock_;  // guards closed_
    std::condition_variable changed_;
    int closed_ = 0;
};

// The playback stream with its audio road captured instead of played.
class CapturingPlayback : public CPlaybackVideo {
  public:
    ~CapturingPlayback() override {
        CReceiver::Stop();
        QOVABaseThread::Stop();
    }
    struct Audio {
        std::string bytes;
        int64_t sequence;
        int32_t sampleRate;
        int32_t channels;
    };
    std::vector<Audio> AudioFrames() {
        std::lock_guard<std::mutex> lock(audioLock_);
        return audio_;
    }

  protected:
    void PushAudio(AssembledFrame* frame, const AudioStreamConfig& config) override {
        std::lock_guard<std::mutex> lock(audioLock_);
        audio_.push_back({std::string(reinterpret_cast<const char*>(frame->payload), frame->length),
                          frame->sequence, config.sampleRate, config.channels});
    }

  private:
    std::mutex audioLock_;  // guards audio_
    std::vector<Audio> audio_;
};

// A manual clock that also notes the receiver's image state and frame time at every sleep.
class ProbeClock : public tarv::ManualClock {
  public:
    struct Sample {
        uint32_t ms;
        int32_t imageState;
        int64_t frameTime;
        int64_t playOffset;
    };
    void SleepMs(uint32_t ms) override {
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (receiver_ != nullptr) {
                samples_.push_back({ms, receiver_->ImageState(), receiver_->FrameTime(),
                                    receiver_->GetPlayOffset()});
            }
        }
        ManualClock::SleepMs(ms);
    }
    void Watch(CReceiver* receiver) {
        std::lock_guard<std::mutex> lock(lock_);
        receiver_ = receiver;
    }
    std::vector<Sample> Samples() {
        std::lock_guard<std::mutex> lock(lock_);
        return samples_;
    }

  private:
    std::mutex lock_;  // guards receiver_ and samples_
    CReceiver* receiver_ = nullptr;
    std::vector<Sample> samples_;
};

constexpr int64_t kStartUtc = 1704189600;
constexpr int kFps = 25;
constexpr int kFramesPerRecording = 125;  // 5 seconds
constexpr int kGop = 10;
constexpr int64_t kNodataSeconds = 2;

// The list played: three H.264 recordings with AAC and a ".nodata" span after the first.
class FileListTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new tarv::test::TempDir();
        catalogue_ = new Catalogue();
        const int64_t zone = tarv::test::ZoneOffsetSeconds(68);
        int64_t start = kStartUtc;
        for (int r = 0; r < 3; ++r) {
            RecordingSpec spec;
            spec.video.codec = tarv::test::TestVideoCodec::H264;
            spec.video.width = 160;
            spec.video.height = 120;
            spec.video.fps = kFps;
            spec.video.gop = kGop;
            spec.video.frames = kFramesPerRecording;
            spec.video.first_marker = r * 50;
            spec.audio.codec = tarv::test::TestAudioCodec::Aac;
            spec.audio.sample_rate = 16000;
            spec.audio.duration_ms = 5000;
            spec.start_utc = start;
            const int listIndex = r == 0 ? 0 : r + 1;
            spec.header_hook = [listIndex](int frame, tarv::test::RecorderHeaderFields& f) {
                MarkFrame(listIndex, frame, f);
            };
            const int64_t end = start + kFramesPerRecording / kFps;
            const std::string path = dir_->File(
                tarv::test::RecordingFileName(start + zone, end + zone, "_CH" + std::to_string(r)));
            recordings_[r] = tarv::test::WriteRecording(path, spec);
            catalogue_->Add(listIndex, recordings_[r]);
            start = end;
            if (r == 0) {
                nodataPath_ =
                    dir_->File(tarv::test::NodataName(start + zone, start + zone + kNodataSeconds));
                start += kNodataSeconds;
            }
        }
    }
    static void TearDownTestSuite() {
        delete catalogue_;
        delete dir_;
    }

    void SetUp() override {
        for (int r = 0; r < 3; ++r) {
            auto info = std::make_unique<RecordingFileInfo>();
            info->path = recordings_[r].path;
            CMediaFile file;
            ASSERT_TRUE(file.Open(info->path));
            ASSERT_TRUE(ParseRecordingFile(*info, file));
            infos_.push_back(std::move(info));
            if (r == 0) {
                auto nodata = std::make_unique<RecordingFileInfo>();
                ASSERT_TRUE(MakeNoDataRecording(nodataPath_, *nodata));
                infos_.push_back(std::move(nodata));
            }
        }
        for (auto& info : infos_) {
            list_.push_back(info.get());
        }
    }

    // Offset in seconds of a second within list entry `index`.
    int64_t OffsetOf(int index, int64_t second) const {
        int64_t sum = 0;
        for (int i = 0; i < index; ++i) {
            sum += list_[i]->duration;
        }
        return sum + second;
    }

    // Every video frame of a recording, in order, as (list index, frame).
    static std::vector<FrameId> AllFrames(int listIndex) {
        std::vector<FrameId> out;
        for (int f = 0; f < kFramesPerRecording; ++f) {
            out.push_back({listIndex, f});
        }
        return out;
    }

    static std::vector<FrameId> KeyFramesBackward(int listIndex, int from) {
        std::vector<FrameId> out;
        for (int f = from; f >= 0; f -= kGop) {
            out.push_back({listIndex, f});
        }
        return out;
    }

    static inline tarv::test::TempDir* dir_ = nullptr;
    static inline Catalogue* catalogue_ = nullptr;
    static inline WrittenRecording recordings_[3];
    static inline std::string nodataPath_;

    std::vector<std::unique_ptr<RecordingFileInfo>> infos_;
    std::vector<RecordingFileInfo*> list_;
};

TEST_F(FileListTest, ForwardPlaysEveryFrameAcrossBoundariesAndReportsTheEndOnce) {
    ProbeClock clock;
    tarv::ScopedClock scoped(clock);
    CloseCounter closes;
    RecordingSink sink(*catalogue_);
    {
        CapturingPlayback stream;
        clock.Watch(&stream);
        stream.SetFileList(list_);
        stream.SetServerCallback(&closes);
        stream.AddSink(&sink);
        ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
        ASSERT_TRUE(closes.WaitClosed());
        stream.ThreadEnded().Wait(5000);
        clock.Watch(nullptr);

        std::vector<FrameId> expected = AllFrames(0);
        for (int listIndex : {2, 3}) {
            auto more = AllFrames(listIndex);
            expected.insert(expected.end(), more.begin(), more.end());
        }
        // The very first frame (sequence 0) is delivered too.
        EXPECT_EQ(sink.Frames(), expected);
        EXPECT_EQ(sink.Sequences().front(), 0);
        for (int32_t codec : sink.Codecs()) {
            ASSERT_EQ(codec, CODEC_H264);
        }
        EXPECT_EQ(closes.Count(), 1);

        // Pacing: 40 ms per frame at 25 fps; the placeholder is played as time, one second per
        // entry, while the image state says "no picture" and the frame time runs in seconds.
        std::vector<ProbeClock::Sample> placeholder;
        size_t frameSleeps = 0;
        for (const auto& s : clock.Samples()) {
            if (s.imageState == kImageStateNoPicture) {
                placeholder.push_back(s);
            } else {
                EXPECT_EQ(s.ms, 40u);
                ++frameSleeps;
            }
        }
        EXPECT_EQ(frameSleeps, 3u * kFramesPerRecording);
        // The play offset never goes back on the way, and rests at the end of the list once
        // it was played (not at the position inside the last recording).
        int64_t previous = 0;
        for (const auto& s : clock.Samples()) {
            EXPECT_GE(s.playOffset, previous);
            previous = s.playOffset;
        }
        EXPECT_EQ(stream.GetPlayOffset(), OffsetOf(4, 0));
        ASSERT_EQ(placeholder.size(), static_cast<size_t>(kNodataSeconds));
        for (size_t i = 0; i < placeholder.size(); ++i) {
            EXPECT_EQ(placeholder[i].ms, 1000u);
            EXPECT_EQ(placeholder[i].frameTime, list_[1]->startTime + static_cast<int64_t>(i));
        }

        // Audio at 1x: every AAC chunk reaches the decoder split at its ADTS sync words, each
        // piece carrying the rate and channels of its own header.
        auto audio = stream.AudioFrames();
        size_t audioBytes = 0;
        size_t writtenAudioBytes = 0;
        for (const auto& rec : recordings_) {
            for (const auto* chunk : rec.AudioChunks()) {
                writtenAudioBytes += chunk->size;
            }
        }
        for (const auto& a : audio) {
            ASSERT_GE(a.bytes.size(), 7u);
            EXPECT_EQ(static_cast<uint8_t>(a.bytes[0]), 0xFF);
            EXPECT_EQ(a.sampleRate, 16000);
            EXPECT_EQ(a.channels, 1);
            audioBytes += a.bytes.size();
        }
        EXPECT_GT(audio.size(), 0u);
        EXPECT_EQ(audioBytes, writtenAudioBytes);
    }
    // Destroying the stream after the end may report again only through an explicit stop.
    EXPECT_EQ(closes.Count(), 1);
}

TEST_F(FileListTest, PacingAndFastPlayPerSpeed) {
    struct Case {
        double speed;
        uint32_t sleep;
        std::vector<int> frames;  // frames of the first recording delivered, in order
    };
    std::vector<int> all;
    for (int f = 0; f < kFramesPerRecording; ++f) {
        all.push_back(f);
    }
    std::vector<int> backward;
    for (int f = 100; f >= 0; f -= kGop) {
        backward.push_back(f);
    }
    const Case cases[] = {
        {0.5, 80, all},
        {1, 40, all},
        {4, 10, all},
        // One second per step: the first key frame at or after each new second, and the
        // recording ends once no key frame lies ahead (it must not repeat its last one).
        {16, 62, {0, 30, 50, 80, 100}},
        {64, 31, {0, 50, 100}},
        // Backward from second 4: key frames in reverse, one per 500 ms.
        {-2, 500, backward},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speed);
        tarv::ManualClock clock;
        tarv::ScopedClock scoped(clock);
        CloseCounter closes;
        RecordingSink sink(*catalogue_);
        CapturingPlayback stream;
        std::vector<RecordingFileInfo*> one = {list_[0]};
        stream.SetFileList(one);
        stream.SetServerCallback(&closes);
        stream.AddSink(&sink);
        stream.SetSpeed(c.speed);
        if (c.speed < 0) {
            stream.SeekToTime(4, false);
        }
        ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
        ASSERT_TRUE(closes.WaitClosed());
        stream.ThreadEnded().Wait(5000);
        std::vector<FrameId> expected;
        for (int f : c.frames) {
            expected.push_back({0, f});
        }
        const auto got = sink.Frames();
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], expected[i]) << "frame " << i;
        }
        const auto sleeps = clock.Sleeps();
        EXPECT_EQ(sleeps, std::vector<uint32_t>(c.frames.size(), c.sleep));
        if (c.speed != 1) {
            EXPECT_TRUE(stream.AudioFrames().empty());
        }
    }
}

TEST_F(FileListTest, BackwardPlaysKeyFramesInReverseAcrossABoundary) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    CloseCounter closes;
    RecordingSink sink(*catalogue_);
    CapturingPlayback stream;
    stream.SetFileList(list_);
    stream.SetServerCallback(&closes);
    stream.AddSink(&sink);
    stream.SetSpeed(-1);
    // The middle of the second recording (list entry 2), at its key frame of second 2.
    stream.SeekToTime(OffsetOf(2, 2), false);
    ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
    ASSERT_TRUE(closes.WaitClosed());
    stream.ThreadEnded().Wait(5000);

    std::vector<FrameId> expected = KeyFramesBackward(2, 50);
    // The placeholder plays no pictures; then the first recording from the last key frame at
    // or before its end.
    int from =
        static_cast<int>(std::min<int64_t>(list_[0]->duration * kFps, kFramesPerRecording - 1));
    from -= from % kGop;
    auto first = KeyFramesBackward(0, from);
    expected.insert(expected.end(), first.begin(), first.end());
    EXPECT_EQ(sink.Frames(), expected);
    EXPECT_EQ(closes.Count(), 1);
}

TEST_F(FileListTest, SeekBeforeStartSwitchesRecordingBeforeAnythingIsDelivered) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    CloseCounter closes;
    RecordingSink sink(*catalogue_);
    CapturingPlayback stream;
    stream.SetFileList(list_);
    stream.SetServerCallback(&closes);
    stream.AddSink(&sink);
    stream.SeekToTime(OffsetOf(3, 1), false);  // second 1 of the third recording
    ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
    ASSERT_TRUE(closes.WaitClosed());
    stream.ThreadEnded().Wait(5000);
    const auto frames = sink.Frames();
    ASSERT_FALSE(frames.empty());
    // The first key frame at or after second 1 (frame 25) is frame 30.
    EXPECT_EQ(frames.front(), (FrameId{3, 30}));
    EXPECT_EQ(frames.size(), static_cast<size_t>(kFramesPerRecording - 30));
}

TEST_F(FileListTest, SeekWhilePlayingJumpsToTheRecordingAndSecond) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    CloseCounter closes;
    RecordingSink sink(*catalogue_);
    CapturingPlayback stream;
    stream.SetFileList(list_);
    stream.SetServerCallback(&closes);
    const int64_t target = OffsetOf(2, 3);
    // Seek from inside the receive thread at frame 5 of the first recording, so the point of
    // the request is exact.
    sink.SetOnFrame([&](FrameId id) {
        if (id == FrameId{0, 5}) {
            stream.SeekToTime(target, false);
        }
    });
    stream.AddSink(&sink);
    ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
    ASSERT_TRUE(closes.WaitClosed());
    stream.ThreadEnded().Wait(5000);
    const auto frames = sink.Frames();
    ASSERT_GE(frames.size(), 7u);
    EXPECT_EQ(frames[5], (FrameId{0, 5}));
    // The request is taken before the next chunk: second 3 of the second recording, whose
    // first key frame at or after frame 75 is frame 80.
    EXPECT_EQ(frames[6], (FrameId{2, 80}));
}

TEST_F(FileListTest, FrameStepsWhilePaused) {
    // Real time: the paused receiver sleeps one frame period per look.
    CloseCounter closes;
    RecordingSink sink(*catalogue_);
    CapturingPlayback stream;
    stream.SetFileList(list_);
    stream.SetServerCallback(&closes);
    stream.AddSink(&sink);
    stream.SetSpeed(0);
    stream.SeekToTime(2, false);  // frame 50, a key frame
    ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
    ASSERT_TRUE(sink.WaitForCount(1));
    stream.SetStep(+1);
    ASSERT_TRUE(sink.WaitForCount(2));
    stream.SetStep(-1);
    ASSERT_TRUE(sink.WaitForCount(3));
    stream.SetStep(-1);
    ASSERT_TRUE(sink.WaitForCount(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(sink.Frames(), (std::vector<FrameId>{{0, 50}, {0, 60}, {0, 50}, {0, 40}}));
    stream.Stop(0, 0);
    EXPECT_EQ(closes.Count(), 1);
}

// A seek replaces a step asked before it and not served yet: play stays at the seek's frame.
TEST_F(FileListTest, ASeekReplacesAStepNotServedYet) {
    RecordingSink sink(*catalogue_);
    CapturingPlayback stream;
    stream.SetFileList(list_);
    stream.AddSink(&sink);
    stream.SetSpeed(0);
    stream.SetStep(-1);
    ASSERT_TRUE(stream.SeekToTime(2, false));  // frame 50, a key frame
    ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
    ASSERT_TRUE(sink.WaitForCount(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sink.Frames(), (std::vector<FrameId>{{0, 50}}));
    stream.Stop(0, 0);
}

TEST_F(FileListTest, OwnerQueriesOfTheList) {
    CapturingPlayback stream;
    stream.SetFileList(list_);
    int32_t recording = -1;
    int32_t second = -1;
    // Exactly at a key frame's time, and after the end of the list.
    EXPECT_EQ(stream.FindFileAtTime(OffsetOf(2, 2), &recording, &second, false), 2);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(stream.FindFileAtTime(OffsetOf(4, 0) + 10, &recording, &second, true), -1);

    std::string path;
    EXPECT_TRUE(stream.GetFileNameAtTime(OffsetOf(3, 0), &path));
    EXPECT_EQ(path, recordings_[2].path);

    uint8_t* buffer = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(stream.ReadKeyFrameAt(2, 1, &buffer, &size), CODEC_H264);
    ASSERT_NE(buffer, nullptr);
    std::string bytes(reinterpret_cast<const char*>(buffer), size);
    EXPECT_EQ(catalogue_->Find(bytes), (FrameId{2, 30}));
    EXPECT_EQ(stream.ReadKeyFrameAt(9, 0, &buffer, &size), 0);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
}

TEST_F(FileListTest, HostileIndexEntriesAreNeitherAllocatedNorReadPastTheFile) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    RecordingFileInfo& info = *list_[0];
    ChunkIndexEntry* first = info.videoFrames[0].second;
    ChunkIndexEntry* second = info.videoFrames[1].second;
    ChunkIndexEntry* third = info.videoFrames[2].second;
    first->size = 5;             // shorter than a recorder header's time part
    second->size = 0x7FFFFFF0u;  // far more than the file holds
    third->position = static_cast<uint64_t>(info.fileLength) + 100;  // behind the end
    CloseCounter closes;
    RecordingSink sink(*catalogue_);
    CapturingPlayback stream;
    std::vector<RecordingFileInfo*> one = {&info};
    stream.SetFileList(one);
    stream.SetServerCallback(&closes);
    stream.AddSink(&sink);
    ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
    ASSERT_TRUE(closes.WaitClosed());
    stream.ThreadEnded().Wait(5000);
    const auto frames = sink.Frames();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFramesPerRecording - 2));
    EXPECT_EQ(frames[0], (FrameId{-1, -1}));  // the five bytes as stored, nothing more
    EXPECT_EQ(frames[1], (FrameId{0, 3}));
    EXPECT_EQ(frames.back(), (FrameId{0, kFramesPerRecording - 1}));
}

// Forward play marks every non-key frame that follows the frame delivered just before it, so
// the decoder takes it however long slow play waited for it. A frame after one that was not
// delivered (a chunk behind the end of the file) is not marked: its reference is missing.
TEST_F(FileListTest, OnlyFramesThatFollowTheirPredecessorMayStartDecoding) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    RecordingFileInfo& info = *list_[0];
    info.videoFrames[3].second->position = static_cast<uint64_t>(info.fileLength) + 100;
    CloseCounter closes;
    RecordingSink sink(*catalogue_);
    CapturingPlayback stream;
    stream.SetFileList({&info});
    stream.SetServerCallback(&closes);
    stream.AddSink(&sink);
    stream.SetSpeed(0.125);
    ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
    ASSERT_TRUE(closes.WaitClosed());
    stream.ThreadEnded().Wait(5000);
    const auto frames = sink.Frames();
    const auto marks = sink.StartHere();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFramesPerRecording - 1));
    for (size_t i = 0; i < frames.size(); ++i) {
        const int n = frames[i].second;
        EXPECT_EQ(marks[i], n % kGop != 0 && n != 4) << "frame " << n;
    }
}

// A clock on which no time passes while the receiver waits: a wait that is not already
// signalled lasts until a command or a stop wakes it. It notes the length each such wait was
// asked for (-1: without limit), so a test sees how the receiver timed its waits.
class HoldingClock : public tarv::ManualClock {
  public:
    bool WaitMs(tarv::Event& wake, int64_t ms) override {
        if (wake.Wait(0)) {
            return true;
        }
        {
            std::lock_guard<std::mutex> lock(lock_);
            waits_.push_back(ms);
            changed_.notify_all();
        }
        return wake.Wait(-1);
    }
    std::vector<int64_t> Waits() {
        std::lock_guard<std::mutex> lock(lock_);
        return waits_;
    }
    bool WaitForWaits(size_t n, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return waits_.size() >= n; });
    }

  private:
    std::mutex lock_;  // guards waits_
    std::condition_variable changed_;
    std::vector<int64_t> waits_;
};

// Every wait of the receive thread ends for a command or a stop: a new speed re-times the
// wait for the next frame at once (instead of after the old interval), and the owner's stop
// ends the wait, whatever its length.
TEST_F(FileListTest, NewSpeedAndStopEndTheWaitForTheNextFrame) {
    struct Case {
        const char* name;
        double speed;
        int64_t seek;  // -1: none
        int64_t firstWait;
        double newSpeed;
        int64_t secondWait;
    };
    const Case cases[] = {
        {"slow forward", 0.0625, -1, 640, 1.0, 40},
        {"slow backward", -0.0625, 4, 16000, -1.0, 1000},
        {"fast to slow", 16, -1, 62, 0.0625, 640},
        // Paused: the thread waits for a command without limit; the resumed play shows the
        // next frame at once and times the one after it.
        {"paused", 0, 2, -1, 1.0, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoldingClock clock;
        tarv::ScopedClock scoped(clock);
        RecordingSink sink(*catalogue_);
        CapturingPlayback stream;
        stream.SetFileList(list_);
        stream.AddSink(&sink);
        stream.SetSpeed(c.speed);
        if (c.seek >= 0) {
            ASSERT_TRUE(stream.SeekToTime(c.seek, false));
        }
        ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
        ASSERT_TRUE(clock.WaitForWaits(1));
        EXPECT_EQ(clock.Waits(), (std::vector<int64_t>{c.firstWait}));
        EXPECT_EQ(sink.Frames().size(), 1u);
        stream.SetSpeed(c.newSpeed);
        ASSERT_TRUE(clock.WaitForWaits(2));
        EXPECT_EQ(clock.Waits(), (std::vector<int64_t>{c.firstWait, c.secondWait}));
        // The owner's stop (which ends the thread through the thread base) ends the wait.
        stream.Stop(0, 0);
        EXPECT_TRUE(stream.ThreadEnded().IsSet());
    }
}

// With the real clock: a stop during backward play at 1/16 (a key frame every 16 s) and
// during a second without pictures at 1/16 returns long before the wait would have ended.
TEST_F(FileListTest, StopDuringALongWaitReturnsAtOnce) {
    struct Case {
        const char* name;
        double speed;
        int64_t seek;
    };
    const Case cases[] = {
        {"backward 1/16", -0.0625, 4},
        {"no pictures at 1/16", 0.0625, OffsetOf(1, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturingPlayback stream;
        stream.SetFileList(list_);
        stream.SetSpeed(c.speed);
        ASSERT_TRUE(stream.SeekToTime(c.seek, false));
        ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto start = std::chrono::steady_clock::now();
        stream.Stop(0, 0);
        const auto took = std::chrono::steady_clock::now() - start;
        // Backward at 1/16 a key frame is 16 s away; a stop that waited would sit that out.
        EXPECT_LT(took, std::chrono::seconds(4));
        EXPECT_TRUE(stream.ThreadEnded().IsSet());
    }
}

// A paused receiver waits for a command: it neither polls nor sleeps in frame periods, and a
// seek or step is taken as soon as it is made.
TEST_F(FileListTest, PausedReceiverWaitsForACommandWithoutPolling) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    RecordingSink sink(*catalogue_);
    CapturingPlayback stream;
    stream.SetFileList(list_);
    stream.AddSink(&sink);
    stream.SetSpeed(0);
    ASSERT_TRUE(stream.SeekToTime(2, false));
    ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
    ASSERT_TRUE(sink.WaitForCount(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(clock.Sleeps().empty()) << clock.Sleeps().size() << " sleeps while paused";
    stream.SetStep(+1);
    ASSERT_TRUE(sink.WaitForCount(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_EQ(sink.Frames(), (std::vector<FrameId>{{0, 50}, {0, 60}}));
}

// Every recording numbers its frames from 0, but a seek, a step or a change of recording always
// shows its frame: paused seeks into each recording in turn, back again and to the same place
// twice each deliver the key frame there.
TEST_F(FileListTest, PausedSeeksShowTheirFrameInEveryRecording) {
    RecordingSink sink(*catalogue_);
    CapturingPlayback stream;
    stream.SetFileList(list_);
    stream.AddSink(&sink);
    stream.SetSpeed(0);
    ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
    const struct {
        int64_t offset;
        FrameId frame;
    } seeks[] = {
        {OffsetOf(0, 1), {0, 30}}, {OffsetOf(2, 2), {2, 50}}, {OffsetOf(3, 1), {3, 30}},
        {OffsetOf(0, 3), {0, 80}}, {OffsetOf(3, 1), {3, 30}}, {OffsetOf(3, 1), {3, 30}},
    };
    std::vector<FrameId> expected;
    for (const auto& seek : seeks) {
        ASSERT_TRUE(stream.SeekToTime(seek.offset, false));
        expected.push_back(seek.frame);
        ASSERT_TRUE(sink.WaitForCount(expected.size())) << "no picture for " << seek.offset;
        EXPECT_EQ(sink.Frames(), expected);
    }
    // A step at the last key frame of a recording shows that frame again.
    ASSERT_TRUE(stream.SeekToTime(OffsetOf(3, 4) + 1, false));  // past the last key frame
    expected.push_back({3, 120});
    ASSERT_TRUE(sink.WaitForCount(expected.size()));
    stream.SetStep(+1);
    expected.push_back({3, 120});
    ASSERT_TRUE(sink.WaitForCount(expected.size()));
    EXPECT_EQ(sink.Frames(), expected);
}

// Seeks answer whether the offset lies on the list's time line; one outside it changes
// nothing. A later seek into the current recording replaces an earlier one into another.
TEST_F(FileListTest, SeekAnswersAndTheLastSeekWins) {
    const int64_t total = OffsetOf(4, 0);
    const struct {
        int64_t offset;
        bool taken;
    } rows[] = {
        {0, true},   {OffsetOf(2, 3), true}, {total, true},      {total + 1, false},
        {-1, false}, {INT64_MAX, false},     {INT64_MIN, false}, {(int64_t{1} << 32) + 1, false},
    };
    for (const auto& row : rows) {
        CapturingPlayback stream;
        stream.SetFileList(list_);
        EXPECT_EQ(stream.SeekToTime(row.offset, false), row.taken) << row.offset;
    }

    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    CloseCounter closes;
    RecordingSink sink(*catalogue_);
    CapturingPlayback stream;
    stream.SetFileList(list_);
    stream.SetServerCallback(&closes);
    stream.AddSink(&sink);
    ASSERT_TRUE(stream.SeekToTime(OffsetOf(3, 1), false));
    ASSERT_TRUE(stream.SeekToTime(OffsetOf(0, 2), false));
    EXPECT_FALSE(stream.SeekToTime(total + 5, false));
    ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
    ASSERT_TRUE(closes.WaitClosed());
    stream.ThreadEnded().Wait(5000);
    const auto frames = sink.Frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), (FrameId{0, 50}));
}

// Fast play steps by seconds of the clock the position comes from (the recorder times), so a
// stream header whose frame rate differs from the recorder times neither makes it jump nor
// hold it on one second: it always advances and reaches the end, forward and backward.
TEST_F(FileListTest, FastPlayFollowsTheRecorderTimesWhateverTheHeaderRate) {
    tarv::test::TempDir dir;
    struct Case {
        int headerRate;
        double speed;
        std::vector<int> frames;
    };
    const std::vector<int> forward16 = {0, 30, 50, 80, 100};
    const std::vector<int> forward64 = {0, 50, 100};
    const std::vector<int> backward16 = {100, 90, 70, 40, 20, 10, 0};
    const Case cases[] = {
        {5, 16, forward16},   {25, 16, forward16},  {100, 16, forward16},  {5, 64, forward64},
        {100, 64, forward64}, {5, -16, backward16}, {25, -16, backward16}, {100, -16, backward16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.headerRate) + " fps at " + std::to_string(c.speed));
        RecordingSpec spec;
        spec.frames = &recordings_[0].video;
        spec.start_utc = kStartUtc;
        spec.rate = c.headerRate;
        spec.scale = 1;
        spec.header_hook = [](int frame, tarv::test::RecorderHeaderFields& f) {
            MarkFrame(0, frame, f);
        };
        const int64_t zone = tarv::test::ZoneOffsetSeconds(68);
        const std::string path = dir.File(tarv::test::RecordingFileName(
            kStartUtc + zone, kStartUtc + zone + kFramesPerRecording / kFps,
            "_R" + std::to_string(c.headerRate)));
        tarv::test::WriteRecording(path, spec);
        RecordingFileInfo info;
        info.path = path;
        CMediaFile file;
        ASSERT_TRUE(file.Open(path));
        ASSERT_TRUE(ParseRecordingFile(info, file));
        ASSERT_EQ(info.frameRate, c.headerRate);

        tarv::ManualClock clock;
        tarv::ScopedClock scoped(clock);
        CloseCounter closes;
        RecordingSink sink(*catalogue_);
        CapturingPlayback stream;
        stream.SetFileList({&info});
        stream.SetServerCallback(&closes);
        stream.AddSink(&sink);
        stream.SetSpeed(c.speed);
        if (c.speed < 0) {
            ASSERT_TRUE(stream.SeekToTime(4, false));
        }
        ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
        ASSERT_TRUE(closes.WaitClosed()) << "fast play did not reach the end";
        stream.ThreadEnded().Wait(5000);
        std::vector<FrameId> expected;
        for (int f : c.frames) {
            expected.push_back({0, f});
        }
        EXPECT_EQ(sink.Frames(), expected);
    }
}

// Real-time play is paced to deadlines: the time each frame's work takes does not add up, so
// over a minute every frame is shown within one frame interval of its time.
TEST_F(FileListTest, RealTimePlayKeepsTimeOverAMinute) {
    tarv::test::TempDir dir;
    RecordingSpec spec;
    spec.video.codec = tarv::test::TestVideoCodec::Mjpeg420;
    spec.video.width = 64;
    spec.video.height = 48;
    spec.video.fps = 10;
    spec.video.gop = 10;
    spec.video.frames = 600;
    spec.start_utc = kStartUtc;
    const int64_t zone = tarv::test::ZoneOffsetSeconds(68);
    const std::string path =
        dir.File(tarv::test::RecordingFileName(kStartUtc + zone, kStartUtc + zone + 60));
    tarv::test::WriteRecording(path, spec);
    RecordingFileInfo info;
    info.path = path;
    CMediaFile file;
    ASSERT_TRUE(file.Open(path));
    ASSERT_TRUE(ParseRecordingFile(info, file));
    ASSERT_EQ(info.videoFrames.size(), 600u);

    for (uint64_t workMs : {0, 15, 60, 99}) {
        SCOPED_TRACE(workMs);
        tarv::ManualClock clock;
        tarv::ScopedClock scoped(clock);
        CloseCounter closes;
        Catalogue none;
        RecordingSink sink(none);
        std::vector<uint64_t> shownAt;  // receive thread only until the end
        sink.SetOnFrame([&](FrameId) {
            shownAt.push_back(clock.NowMs());
            clock.Advance(workMs);  // the frame's work: decoding, copying, drawing
        });
        CapturingPlayback stream;
        stream.SetFileList({&info});
        stream.SetServerCallback(&closes);
        stream.AddSink(&sink);
        ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
        ASSERT_TRUE(closes.WaitClosed());
        stream.ThreadEnded().Wait(5000);
        ASSERT_EQ(shownAt.size(), 600u);
        for (size_t k = 0; k < shownAt.size(); ++k) {
            const int64_t late =
                static_cast<int64_t>(shownAt[k] - shownAt[0]) - static_cast<int64_t>(k * 100);
            ASSERT_LE(std::llabs(late), 100) << "frame " << k;
        }
    }
}

// Whatever frame rate a recording states, the pacing converts nothing out of range: a rate
// far below one frame a second (scale 0xFFFFFFFF), 0, NaN, a negative, an infinite or a huge
// rate each give every frame with waits of a sane length.
TEST_F(FileListTest, PacingOfAnyStatedFrameRate) {
    const struct {
        const char* name;
        double rate;
        uint32_t sleep;
    } rows[] = {
        {"scale 0xFFFFFFFF", 1.0 / 4294967295.0, 10000},
        {"zero", 0.0, 40},
        {"NaN", std::nan(""), 40},
        {"negative", -3.0, 40},
        {"infinite", HUGE_VAL, 40},
        {"huge", 1e12, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        list_[0]->frameRate = row.rate;
        tarv::ManualClock clock;
        tarv::ScopedClock scoped(clock);
        CloseCounter closes;
        RecordingSink sink(*catalogue_);
        CapturingPlayback stream;
        stream.SetFileList({list_[0]});
        stream.SetServerCallback(&closes);
        stream.AddSink(&sink);
        ASSERT_TRUE(stream.SeekToTime(2, false));
        ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
        ASSERT_TRUE(closes.WaitClosed());
        stream.ThreadEnded().Wait(5000);
        const size_t played = kFramesPerRecording - 50;
        EXPECT_EQ(sink.Frames().size(), played);
        EXPECT_EQ(clock.Sleeps(), std::vector<uint32_t>(played, row.sleep));
        int32_t recording = -1;
        int32_t second = -1;
        EXPECT_EQ(stream.FindFileAtTime(3, &recording, &second, true), 0);
        EXPECT_GE(second, 0);
    }
}

// Where a turn backward goes, from the frames handed on since the last turn and the frame the
// sinks show: back from the one shown; to a frame a seek or a step chose that was not shown
// (handed on, or refused at the hand-over), which is delivered again; back from the last one
// when the sinks name none.
// A sink that shows every frame it receives at once (the frame shown at a turn is the last one
// received) and notes the marks a restart of its codec carries.
class ShowingSink : public IReceiveFrame {
  public:
    struct Got {
        FrameId id;
        bool decodeOnly;
        bool flushBefore;
        bool drainAfter = false;
        bool onScreen = false;
        bool operator==(const Got&) const = default;
    };
    explicit ShowingSink(const Catalogue& catalogue) : catalogue_(catalogue) {}
    void OnAttach(bool) override {}
    void ReceiveFrame(AssembledFrame* frame) override {
        const FrameId id = catalogue_.Find(
            std::string(reinterpret_cast<const char*>(frame->payload), frame->length));
        {
            std::lock_guard<std::mutex> lock(lock_);
            got_.push_back({id, frame->decodeOnly != 0, frame->flushBefore != 0,
                            frame->drainAfter != 0, frame->onScreen != 0});
            if (!frame->decodeOnly) {
                shown_ = frame->sequence;
            }
        }
        if (onFrame_) {
            onFrame_(id);
        }
    }
    int64_t DropFramesNotShown() override {
        std::lock_guard<std::mutex> lock(lock_);
        return shown_;
    }
    std::vector<Got> Received() {
        std::lock_guard<std::mutex> lock(lock_);
        return got_;
    }
    // Called on the receive thread after each frame, outside the sink's lock.
    std::function<void(FrameId)> onFrame_;

  private:
    const Catalogue& catalogue_;
    std::mutex lock_;  // guards got_ and shown_
    std::vector<Got> got_;
    int64_t shown_ = -1;
};

void PrintTo(const ShowingSink::Got& g, std::ostream* os) {
    *os << "(" << g.id.first << "," << g.id.second << (g.decodeOnly ? " decode-only" : "")
        << (g.flushBefore ? " flush" : "") << (g.drainAfter ? " drain" : "")
        << (g.onScreen ? " on-screen" : "") << ")";
}

// Play turns backward at frame 25 (the key frame before it is 20) and comes forward again
// before backward play chose a frame, each way it can: forward play goes on from frame 26
// after the codec was restarted at frame 20 (flushed before it) with frames 20 to 25 decoded
// only, 25 marked as the picture on screen. A step goes to the next key frame, which starts the
// codec afresh and is drained (handed alone); play on from it restarts the codec there.
TEST_F(FileListTest, ForwardPlayAfterATurnRestartsTheCodecAtTheKeyFrameBefore) {
    using Got = ShowingSink::Got;
    struct Case {
        const char* name;
        std::function<void(CReceiver&)> undo;  // right after the turn, on the receive thread
        std::vector<Got> want;                 // from frame 25 on, up to frame 28
    };
    auto replayed = [](std::vector<Got> tail) {
        std::vector<Got> want{{{0, 25}, false, false}, {{0, 20}, true, true}};
        for (int f = 21; f <= 25; ++f) {
            want.push_back({{0, f}, true, false, false, f == 25});
        }
        want.insert(want.end(), tail.begin(), tail.end());
        return want;
    };
    const std::vector<Got> onward{
        {{0, 26}, false, false}, {{0, 27}, false, false}, {{0, 28}, false, false}};
    const Case cases[] = {
        {"pause, resume",
         [](CReceiver& r) {
             r.SetSpeed(0);
             r.SetSpeed(1);
         },
         replayed(onward)},
        {"forward speed 2x", [](CReceiver& r) { r.SetSpeed(2); }, replayed(onward)},
        {"forward speed 1/4", [](CReceiver& r) { r.SetSpeed(0.25); }, replayed(onward)},
        {"pause, step forward",
         [](CReceiver& r) {
             r.SetSpeed(0);
             r.SetStep(+1);
         },
         {{{0, 25}, false, false},
          {{0, 30}, false, true, true},
          {{0, 30}, true, true, false, true},
          {{0, 31}, false, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarv::ManualClock clock;
        tarv::ScopedClock scoped(clock);
        CloseCounter closes;
        ShowingSink sink(*catalogue_);
        CapturingPlayback stream;
        stream.SetFileList(list_);
        stream.SetServerCallback(&closes);
        bool turned = false;
        sink.onFrame_ = [&](FrameId id) {
            if (id == FrameId{0, 25} && !turned) {
                turned = true;
                stream.TurnBackward(-1.0);
                c.undo(stream);
            } else if (id == FrameId{0, 30} && stream.Speed() == 0.0) {
                stream.SetSpeed(1);  // the step showed its frame: play on
            }
        };
        stream.AddSink(&sink);
        ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
        ASSERT_TRUE(closes.WaitClosed());
        stream.ThreadEnded().Wait(5000);
        std::vector<Got> got = sink.Received();
        auto at = std::find(got.begin(), got.end(), Got{{0, 25}, false, false});
        ASSERT_NE(at, got.end());
        std::vector<Got> from(at, got.end());
        from.resize(std::min(from.size(), c.want.size()), Got{{-1, -1}, false, false});
        EXPECT_EQ(from, c.want);
        // The run's first frame restarts the codec (it may hold pictures of an earlier run);
        // no other frame before the turn is marked.
        ASSERT_FALSE(got.empty());
        EXPECT_TRUE(got.front().flushBefore) << "the run's first frame";
        for (auto it = got.begin(); it != at; ++it) {
            EXPECT_FALSE(it->decodeOnly || (it->flushBefore && it != got.begin()) ||
                         it->drainAfter || it->onScreen)
                << "before the turn";
        }
    }
}

// The frames a replay restarts the codec with take their decoding time (30 ms each here), and
// play after the replay is timed afresh from its first picture: each later picture comes one
// frame period after the one before, none at once to make up the replay's time.
TEST_F(FileListTest, PlayAfterAReplayIsTimedFromItsFirstPicture) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    CloseCounter closes;
    ShowingSink sink(*catalogue_);
    CapturingPlayback stream;
    stream.SetFileList(list_);
    stream.SetServerCallback(&closes);
    std::mutex lock;                                  // guards times
    std::vector<std::pair<FrameId, uint64_t>> times;  // pictures from the turn on
    bool turned = false;
    sink.onFrame_ = [&](FrameId id) {
        if (sink.Received().back().decodeOnly) {
            clock.Advance(30);
            return;
        }
        if (id == FrameId{0, 25} && !turned) {
            turned = true;
            stream.TurnBackward(-1.0);
            stream.SetSpeed(0);
            stream.SetSpeed(1);
        }
        if (turned) {
            std::lock_guard<std::mutex> g(lock);
            times.emplace_back(id, clock.NowMs());
        }
    };
    stream.AddSink(&sink);
    ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
    ASSERT_TRUE(closes.WaitClosed());
    stream.ThreadEnded().Wait(5000);
    std::lock_guard<std::mutex> g(lock);
    ASSERT_GE(times.size(), 12u);
    std::string report;
    for (size_t i = 1; i < 12; ++i) {
        EXPECT_EQ(times[i].first, (FrameId{0, 25 + static_cast<int>(i)}));
        if (i >= 2 && times[i].second - times[i - 1].second < 1000 / kFps) {
            report += " " + std::to_string(times[i].first.second) + " after " +
                      std::to_string(times[i].second - times[i - 1].second) + " ms;";
        }
    }
    EXPECT_EQ(report, "") << "pictures shown for less than a frame period";
}

// A sink whose pictures can be held back, as a decoder busy with a frame: frames that come
// while it is held wait unseen (decode-only ones too, which count as queued), and a drop (a
// turn, a step, a seek) loses them. What it shows is every frame that is not decode-only, once
// it is no longer held.
class HoldingSink : public IReceiveFrame {
  public:
    explicit HoldingSink(const Catalogue& catalogue) : catalogue_(catalogue) {}
    void OnAttach(bool) override {}
    void ReceiveFrame(AssembledFrame* frame) override {
        const FrameId id = catalogue_.Find(
            std::string(reinterpret_cast<const char*>(frame->payload), frame->length));
        {
            std::lock_guard<std::mutex> lock(lock_);
            ahead_.emplace_back(id, waiting_.size());
            waiting_.push_back({id, frame->sequence, frame->decodeOnly != 0});
            if (!held_) {
                ShowWaitingLocked();
            }
            changed_.notify_all();
        }
        std::shared_ptr<std::function<void(FrameId)>> hook;
        {
            std::lock_guard<std::mutex> lock(hookLock_);
            hook = onFrame_;
        }
        if (hook && *hook) {
            (*hook)(id);
        }
    }
    int64_t DropFramesNotShown() override {
        std::lock_guard<std::mutex> lock(lock_);
        waiting_.clear();
        return shownSequence_;
    }
    void Hold(bool on) {
        std::lock_guard<std::mutex> lock(lock_);
        held_ = on;
        if (!held_) {
            ShowWaitingLocked();
        }
    }
    int QueuedFrames() override {
        std::lock_guard<std::mutex> lock(lock_);
        return static_cast<int>(waiting_.size());
    }
    std::vector<FrameId> Shown() {
        std::lock_guard<std::mutex> lock(lock_);
        return shown_;
    }
    // Every frame received, with the frames still queued ahead of it then.
    std::vector<std::pair<FrameId, size_t>> Ahead() {
        std::lock_guard<std::mutex> lock(lock_);
        return ahead_;
    }
    // Waits until `n` pictures have shown in all.
    bool WaitShown(size_t n, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return shown_.size() >= n; });
    }
    // Called on the receive thread after each frame, outside the sink's lock; the test's
    // thread may set it at any time.
    void SetOnFrame(std::function<void(FrameId)> hook) {
        auto shared = std::make_shared<std::function<void(FrameId)>>(std::move(hook));
        std::lock_guard<std::mutex> lock(hookLock_);
        onFrame_ = std::move(shared);
    }

  private:
    std::mutex hookLock_;  // guards onFrame_ (shared, so that a hook keeps its own state)
    std::shared_ptr<std::function<void(FrameId)>> onFrame_;
    void ShowWaitingLocked() {
        for (const Waiting& w : waiting_) {
            if (!w.decodeOnly) {
                shown_.push_back(w.id);
                shownSequence_ = w.sequence;
            }
        }
        waiting_.clear();
    }

    struct Waiting {
        FrameId id;
        int64_t sequence;
        bool decodeOnly;
    };

    const Catalogue& catalogue_;
    std::mutex lock_;  // guards everything below
    std::condition_variable changed_;
    bool held_ = false;
    std::vector<Waiting> waiting_;
    std::vector<std::pair<FrameId, size_t>> ahead_;
    std::vector<FrameId> shown_;
    int64_t shownSequence_ = -1;
};

// Waits (5 s at most) until `n` pictures have shown from the first showing of frame `from` of
// recording 0 on, and gives them as frame numbers (-1 for a frame of another recording).
void WaitForShown(HoldingSink& sink, int from, size_t n, std::vector<int>* got) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    do {
        got->clear();
        const std::vector<FrameId> shown = sink.Shown();
        auto at = std::find(shown.begin(), shown.end(), FrameId{0, from});
        for (; at != shown.end() && got->size() < n; ++at) {
            got->push_back(at->first == 0 ? at->second : -1);
        }
        if (got->size() >= n) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
}

// Steps and the commands sent right after them: play goes on only from a place whose picture
// showed (a command waits for the steps before it: their last frame shows first), and no frame
// that is not a key frame is handed again onto its own picture. Play pauses at `from` and the
// script runs; the pictures shown from `from` on are compared up to the length of `want`.
TEST_F(FileListTest, StepsAndTheCommandsAfterThem) {
    using Script = std::function<void(CapturingPlayback&, HoldingSink&)>;
    struct Case {
        const char* name;
        int from;  // frame of recording 0 forward play pauses at
        Script script;
        std::vector<int> want;  // pictures of recording 0 shown from `from` on
    };
    const Case cases[] = {
        {"step forward past the last key frame, resume",
         122,
         [](CapturingPlayback& s, HoldingSink&) {
             s.SetStep(+1);
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             s.SetSpeed(1);
         },
         {122, 123, 124}},
        {"two steps back not shown, command 15 twice",
         50,
         [](CapturingPlayback& s, HoldingSink& sink) {
             sink.SetOnFrame([&s, &sink, turned = false](FrameId id) mutable {
                 if (id == FrameId{0, 40}) {
                     s.SetStep(-1);
                 } else if (id == FrameId{0, 30} && !turned) {
                     // Before the loop looks again: what command 15 twice does.
                     turned = true;
                     s.TurnBackward(-1.0);
                     s.SetSpeed(0);
                     s.TurnForward(1.0);
                     sink.Hold(false);
                 }
             });
             sink.Hold(true);
             s.SetStep(-1);
         },
         {50, 30, 31, 32}},
        {"a step on its way overtaken by a step, resume",
         10,
         [](CapturingPlayback& s, HoldingSink& sink) {
             const size_t before = sink.Shown().size();
             s.SetStep(-1);  // 0
             ASSERT_TRUE(sink.WaitShown(before + 1));
             tarv::test::ArmHold(tarv::test::EngineCall::Read);
             s.SetStep(+1);  // 10, held in its read
             const bool held = tarv::test::WaitHeld(tarv::test::EngineCall::Read, 10000);
             s.SetStep(+1);
             s.SetSpeed(1);
             tarv::test::ReleaseHold(tarv::test::EngineCall::Read);
             ASSERT_TRUE(held);
         },
         {10, 0, 20, 21, 22}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoldingSink sink(*catalogue_);
        CapturingPlayback stream;
        stream.SetFileList(list_);
        sink.SetOnFrame([&stream, from = c.from](FrameId id) {
            if (id == FrameId{0, from}) {
                stream.SetSpeed(0);
            }
        });
        stream.AddSink(&sink);
        // Fast up to the pause; after it at normal speed.
        stream.SetSpeed(8);
        ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
        ASSERT_TRUE(sink.WaitShown(static_cast<size_t>(c.from) + 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sink.SetOnFrame(nullptr);
        c.script(stream, sink);
        std::vector<int> got;
        WaitForShown(sink, c.from, c.want.size(), &got);
        stream.Stop(0, 0);
        EXPECT_EQ(got, c.want);
    }
}

// A seek while the sinks hold frames they have not shown: they drop them, so the seek's first
// frame (100, a key frame at 4 s) waits behind none of them, and no picture of the old place
// shows after the seek. Each row holds the sink (a busy decoder) at a frame of forward play and
// seeks from the receive thread at a later one.
TEST_F(FileListTest, ASeekDropsWhatTheSinksHaveNotShown) {
    struct Case {
        const char* name;
        bool undo;              // command 15 undone at once at frame 25: a replay from 20 follows
        FrameId holdAt;         // the sink holds from this frame on (after the undo: at once)
        FrameId seekAt;         // the seek is sent when this frame arrives
        std::vector<int> want;  // pictures shown from frame 25 on
    };
    const Case cases[] = {
        {"during the replay after an undone turn", true, {0, 25}, {0, 23}, {25, 100, 101, 102}},
        {"while forward frames wait", false, {0, 26}, {0, 29}, {25, 26, 100, 101}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoldingSink sink(*catalogue_);
        CapturingPlayback stream;
        stream.SetFileList(list_);
        bool turned = false;
        bool holding = false;
        bool sought = false;
        sink.SetOnFrame([&](FrameId id) {
            if (id == FrameId{0, 25} && !turned) {
                turned = true;
                if (c.undo) {
                    // What command 15 twice does.
                    stream.TurnBackward(-1.0);
                    stream.SetSpeed(0);
                    stream.TurnForward(1.0);
                }
            }
            if (turned && !holding && id == c.holdAt) {
                holding = true;
                sink.Hold(true);
            } else if (holding && !sought && id == c.seekAt) {
                sought = true;
                ASSERT_TRUE(stream.SeekToTime(4, false));
            } else if (sought && id == FrameId{0, 100}) {
                sink.Hold(false);
            }
        });
        stream.AddSink(&sink);
        ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
        std::vector<int> got;
        WaitForShown(sink, 25, c.want.size(), &got);
        stream.Stop(0, 0);
        EXPECT_EQ(got, c.want);
        const auto ahead = sink.Ahead();
        auto seek = std::find_if(ahead.begin(), ahead.end(), [](const auto& a) {
            return a.first == FrameId{0, 100};
        });
        ASSERT_NE(seek, ahead.end());
        EXPECT_EQ(seek->second, 0u) << "frames queued ahead of the seek's first frame";
    }
}

TEST(FileListTurn, TurnPointFollowsThePictureShown) {
    using Handed = CReceiver::HandedFrame;
    // Chunks 10.. with sequence numbers 100.. and times 1000.. (chunk 20: a seek's frame).
    auto frame = [](int64_t chunk, bool chosen = false, bool refused = false) {
        return Handed{chunk, chunk + 90, chunk + 990, chunk, chosen, refused};
    };
    struct Case {
        const char* name;
        std::deque<Handed> handed;
        int64_t shown;
        int64_t chunk;  // -1: stay
        bool repeat;
    };
    const Case cases[] = {
        {"nothing handed on", {}, 101, -1, false},
        {"the last one shown", {frame(10), frame(11)}, 101, 11, false},
        {"two on their way", {frame(10), frame(11), frame(12), frame(13)}, 101, 11, false},
        {"a seek's frame on its way", {frame(10), frame(20, true), frame(21)}, 100, 20, true},
        {"a seek's frame shown", {frame(20, true), frame(21), frame(22)}, 111, 21, false},
        {"a seek's frame refused", {frame(10), frame(11), frame(20, true, true)}, 101, 20, true},
        {"refused, sinks name none", {frame(10), frame(20, true, true)}, -1, 20, true},
        {"sinks name none", {frame(10), frame(11)}, -1, 11, false},
        {"shown before every one kept", {frame(10), frame(11)}, 42, 10, false},
    };
    for (const Case& c : cases) {
        bool repeat = !c.repeat;
        const Handed* point = CReceiver::TurnPoint(c.handed, c.shown, &repeat);
        if (c.chunk < 0) {
            EXPECT_EQ(point, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(point, nullptr) << c.name;
        EXPECT_EQ(point->chunk, c.chunk) << c.name;
        EXPECT_EQ(point->frameTime, c.chunk + 990) << c.name;
        EXPECT_EQ(repeat, c.repeat) << c.name;
    }
}

}  // namespace
