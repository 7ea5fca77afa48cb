// The camera session's sound gathering: pieces of PCM become 8000-byte frames, which reach the
// re-sender's sinks framed as the NVR channel stream and are then freed by the monitor's
// collector; the session's own player plays each piece while it is marked playing. Pieces of
// any size keep the stream going; a piece too large for the buffers is dropped whole.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "engine/CCameraPlayer.h"
#include "media/IStreamFrameSink.h"
#include "platform/AudioOutCapture.h"
#include "platform/Clock.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::test::WaitFor;

struct SentAudio {
    std::string header;
    std::string payload;
};

class AudioSink : public IStreamFrameSink {
  public:
    void OnAudioFrame(const uint8_t* first, const uint8_t* second, const uint8_t* payload,
                      uint32_t length) override {
        std::lock_guard<std::mutex> lock(lock_);
        SentAudio sent;
        sent.header.assign(reinterpret_cast<const char*>(first), 16);
        sent.header.append(reinterpret_cast<const char*>(second), 16);
        sent.payload.assign(reinterpret_cast<const char*>(payload), length);
        sent_.push_back(std::move(sent));
    }
    void OnVideoFrame(const uint8_t*, uint32_t, const uint8_t*, const uint8_t*, uint32_t, uint32_t,
                      const uint8_t*, uint32_t) override {}
    std::vector<SentAudio> Sent() {
        std::lock_guard<std::mutex> lock(lock_);
        return sent_;
    }

  private:
    std::mutex lock_;  // guards sent_
    std::vector<SentAudio> sent_;
};

// Distinct bytes, so a lost, doubled or reordered byte shows.
std::string Pcm(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

void Feed(CCameraControl& camera, const std::string& piece, int64_t time, int64_t sequence) {
    camera.OnAudioData(time, sequence, reinterpret_cast<const uint8_t*>(piece.data()),
                       static_cast<uint32_t>(piece.size()), 0);
}

uint32_t Le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

TEST(CCameraControlAudio, PiecesBecomeFramesForTheReSender) {
    tarv::AudioOutCapture capture;
    CCameraPlayer camera(false);
    AudioSink sink;
    camera.Sender().AddSink(&sink);

    std::string fed;
    for (int i = 0; i < 24; ++i) {
        const std::string piece = Pcm(320, static_cast<uint32_t>(i));
        fed += piece;
        Feed(camera, piece, 1700000000 + i, 100 + i);
    }
    EXPECT_EQ(camera.PendingAudioBytes(), 24u * 320u);
    EXPECT_EQ(camera.Monitor().HeldFrames(), 0u);
    const std::string last = Pcm(320, 24);
    fed += last;
    Feed(camera, last, 1700000024, 124);
    EXPECT_EQ(camera.PendingAudioBytes(), 0u);
    EXPECT_EQ(camera.Monitor().HeldFrames(), 1u);  // the collector owns the full frame

    ASSERT_TRUE(WaitFor([&] { return sink.Sent().size() == 1; }));
    const SentAudio sent = sink.Sent()[0];
    EXPECT_EQ(sent.payload, fed);
    EXPECT_EQ(sent.header.substr(0, 2), "8@");
    EXPECT_EQ(static_cast<uint8_t>(sent.header[2]), 0x15);  // audio, 16-bit PCM
    EXPECT_EQ(Le32(sent.header, 4), 8000u);
    // The frame carries the time of the piece that began it (as local standard time).
    EXPECT_EQ(static_cast<int64_t>(Le32(sent.header, 8)),
              static_cast<int64_t>(static_cast<uint32_t>(1700000000 - timezone)));
    camera.Sender().RemoveSink(&sink);
}

TEST(CCameraControlAudio, PiecesOfAnySizeKeepTheStreamWhole) {
    tarv::AudioOutCapture capture;
    CCameraPlayer camera(false);
    AudioSink sink;
    camera.Sender().AddSink(&sink);

    struct Step {
        size_t bytes;
        bool taken;
        uint32_t pendingAfter;
    };
    // Fill 7680, then a piece finishing the frame and filling two more (once the session stopped
    // here for good), then small pieces again; a piece running more than 16000 bytes past the
    // frame being filled is dropped whole.
    const Step steps[] = {
        {7680, true, 7680}, {16320, true, 0},    {320, true, 320},   {7680, true, 0},
        {100, true, 100},   {23901, false, 100}, {23900, true, 0},   {24001, false, 0},
        {24000, true, 0},   {8000, true, 0},     {7999, true, 7999}, {1, true, 0},
    };
    std::string fed;
    uint32_t seed = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.bytes);
        const std::string piece = Pcm(step.bytes, seed++);
        if (step.taken) {
            fed += piece;
        }
        Feed(camera, piece, 1700000000, 1);
        EXPECT_EQ(camera.PendingAudioBytes(), step.pendingAfter);
    }
    ASSERT_EQ(fed.size() % 8000, 0u);
    const size_t frames = fed.size() / 8000;
    ASSERT_TRUE(WaitFor([&] { return sink.Sent().size() == frames; }));
    std::string sent;
    for (const SentAudio& frame : sink.Sent()) {
        EXPECT_EQ(frame.payload.size(), 8000u);
        sent += frame.payload;
    }
    EXPECT_EQ(sent, fed);
    camera.Sender().RemoveSink(&sink);
}

// Each frame carries the time and sequence of the piece whose bytes begin it: after a piece that
// exactly fills a frame, the next frame is begun by the next piece taken; a piece that overruns
// a frame begins the next one with its remainder; a piece dropped whole begins nothing.
TEST(CCameraControlAudio, EachFrameTakesTheStampOfThePieceThatBeginsIt) {
    struct Row {
        const char* name;
        std::vector<size_t> pieces;  // piece i is fed with time 1700000000 + i, sequence 100 + i
        std::vector<int64_t> beginners;  // for each full frame, the piece whose bytes begin it
    };
    const Row rows[] = {
        {"pieces of a whole frame", {8000, 8000, 8000, 100}, {0, 1, 2}},
        {"two pieces to a frame", {4000, 4000, 4000, 4000, 4000, 4000, 1}, {0, 2, 4}},
        {"pieces that overrun each frame", {5000, 5000, 5000, 5000, 5000}, {0, 1, 3}},
        {"a remainder, then pieces ending on a frame's end",
         {7000, 1000, 3000, 5000, 8000, 1},
         {0, 2, 4}},
        {"one piece filling three frames, then a frame", {24000, 8000}, {0, 0, 0, 1}},
        {"one piece overrunning two frames", {3000, 20000, 1000}, {0, 1, 1}},
        {"a piece dropped whole after a frame's end", {8000, 30000, 8000, 8000, 1}, {0, 2, 3}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tarv::AudioOutCapture capture;
        CCameraPlayer camera(false);  // the collector keeps every frame: no pass runs
        for (size_t i = 0; i < row.pieces.size(); ++i) {
            Feed(camera, Pcm(row.pieces[i], static_cast<uint32_t>(i)),
                 1700000000 + static_cast<int64_t>(i), 100 + static_cast<int64_t>(i));
        }
        std::vector<std::pair<int64_t, int64_t>> expected;
        for (int64_t piece : row.beginners) {
            expected.emplace_back(1700000000 + piece, 100 + piece);
        }
        EXPECT_EQ(camera.Monitor().HeldStamps(), expected);
    }
}

TEST(CCameraControlAudio, CollectorFreesTheFramesTwoSecondsLater) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    tarv::AudioOutCapture capture;
    CCameraPlayer camera(false);  // no sink: the re-sender keeps nothing, its thread never starts
    Feed(camera, Pcm(24000, 1), 1700000000, 1);
    EXPECT_EQ(camera.Monitor().HeldFrames(), 3u);
    EXPECT_FALSE(camera.Sender().HasThread());
    camera.Monitor().Pass();
    clock.Advance(1999);
    camera.Monitor().Pass();
    EXPECT_EQ(camera.Monitor().HeldFrames(), 3u);
    clock.Advance(1);
    camera.Monitor().Pass();
    EXPECT_EQ(camera.Monitor().HeldFrames(), 0u);

    // A disconnect drops the frame being filled.
    Feed(camera, Pcm(1000, 2), 1700000001, 2);
    EXPECT_EQ(camera.PendingAudioBytes(), 1000u);
    camera.Disconnect();
    EXPECT_EQ(camera.PendingAudioBytes(), 0u);
}

std::vector<int16_t> Samples(const std::string& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    std::memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

TEST(CCameraControlAudio, SessionPlayerPlaysWhileMarkedPlaying) {
    tarv::AudioOutCapture capture;
    CCameraPlayer camera(false);
    const std::string first = Pcm(320, 1);
    Feed(camera, first, 1, 1);
    ASSERT_TRUE(camera.SessionPlayerOpen());
    auto outputs = capture.Outputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].rate, 8000);
    EXPECT_EQ(outputs[0].channels, 1);
    EXPECT_TRUE(outputs[0].samples.empty());  // opened, but nothing marks it playing
    EXPECT_FALSE(camera.IsAudioListening());

    camera.SessionPlayer().Enabled = true;
    EXPECT_TRUE(camera.IsAudioListening());
    const std::string second = Pcm(640, 2);
    Feed(camera, second, 2, 2);
    camera.SetAudioOutput(false);
    Feed(camera, Pcm(320, 3), 3, 3);  // sound off: not played
    camera.SetAudioOutput(true);
    // A piece longer than the player's block plays its first 16000 bytes.
    const std::string big = Pcm(20000, 4);
    Feed(camera, big, 4, 4);
    outputs = capture.Outputs();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].samples, Samples(second + big.substr(0, 16000)));
    EXPECT_EQ(camera.GetVolume(), 100);
}

TEST(CCameraControlAudio, SessionPlayerOpenIsRetriedAfterAFailure) {
    tarv::AudioOutCapture capture;
    capture.SetFailOpen(true);
    CCameraPlayer camera(false);
    camera.SessionPlayer().Enabled = true;
    Feed(camera, Pcm(320, 1), 1, 1);
    EXPECT_FALSE(camera.SessionPlayerOpen());
    EXPECT_FALSE(camera.IsAudioListening());  // a failed open clears the mark
    camera.SessionPlayer().Enabled = true;
    capture.SetFailOpen(false);
    const std::string piece = Pcm(320, 2);
    Feed(camera, piece, 2, 2);
    EXPECT_TRUE(camera.SessionPlayerOpen());
    bool played = false;
    for (const auto& output : capture.Outputs()) {
        played = played || output.samples == Samples(piece);
    }
    EXPECT_TRUE(played);
}

}  // namespace
