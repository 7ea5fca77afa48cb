// File-list playback of generated recordings: order across recordings and a ".nodata" span,
// pacing per speed, backward play, frame steps, seeks and audio.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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
    };
    void SleepMs(uint32_t ms) override {
        {
            std::lock_guard<std::mutex> lock(lock_);
            if (receiver_ != nullptr) {
                samples_.push_back({ms, receiver_->ImageState(), receiver_->FrameTime()});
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

}  // namespace
