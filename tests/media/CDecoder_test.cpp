#include "media/CDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "media/CFFmpegSWDecoder.h"
#include "media/CTarvPlayerImageData.h"
#include "platform/AudioOutCapture.h"
#include "platform/Clock.h"
#include "platform/Event.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"

namespace {

// What a scripted decoder object saw of one frame.
struct Seen {
    std::vector<uint8_t> bytes;
    int gopIndex = 0;
    bool paddingZero = false;
    bool afterFlush = false;  // the codec was flushed right before this frame
};

// Shared by every scripted object a factory made, so a test sees calls across rebuilds.
struct Script {
    std::mutex lock;  // guards everything below
    std::vector<Seen> seen;
    bool result = true;  // what DecodeFrame answers
    int objectsMade = 0;
    bool failCreation = false;
    bool flushed = false;  // FlushCodec called since the last decode
};

class ScriptedDecoder : public CDecoderObj {
  public:
    explicit ScriptedDecoder(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    int GetDecoderType() override { return DECODER_FFMPEG_SW; }
    bool DecodeFrame(AssembledFrame* frame) override {
        std::lock_guard<std::mutex> g(script_->lock);
        Seen s;
        s.bytes.assign(frame->payload, frame->payload + frame->length);
        s.gopIndex = frame->gopIndex;
        s.paddingZero = frame->capacity >= frame->length + AV_INPUT_BUFFER_PADDING_SIZE;
        for (uint32_t i = 0; s.paddingZero && i < AV_INPUT_BUFFER_PADDING_SIZE; ++i) {
            s.paddingZero = frame->payload[frame->length + i] == 0;
        }
        s.afterFlush = std::exchange(script_->flushed, false);
        script_->seen.push_back(std::move(s));
        return script_->result;
    }
    void FlushCodec() override {
        std::lock_guard<std::mutex> g(script_->lock);
        script_->flushed = true;
    }

  private:
    std::shared_ptr<Script> script_;
};

// A decoder whose passes the test runs itself, with scripted decoder objects.
struct Harness {
    // Without openCodec the decoder has its object but no codec opened yet.
    explicit Harness(bool openCodec = true) : clock(), scoped(clock) {
        script = std::make_shared<Script>();
        decoder.DisableThreadForTest();
        decoder.SetVideoDecoderFactory([s = script](int) -> CDecoderObj* {
            std::lock_guard<std::mutex> g(s->lock);
            if (s->failCreation) {
                return nullptr;
            }
            ++s->objectsMade;
            return new ScriptedDecoder(s);
        });
        EXPECT_TRUE(decoder.SetDecoderType(DECODER_FFMPEG_SW));
        if (openCodec) {
            EXPECT_TRUE(decoder.OpenCodec(CODEC_H264));
        }
    }
    bool Push(uint8_t tag, bool key, uint32_t size = 100, bool startHere = false) {
        AssembledFrame f;
        std::vector<uint8_t> bytes(size, tag);
        f.Assign(bytes.data(), size);
        f.codec = CODEC_H264;
        f.gopIndex = key ? 0 : 1;
        f.startHere = startHere ? 1 : 0;
        return decoder.PushFrame(f);
    }
    std::vector<uint8_t> SeenTags() {
        std::lock_guard<std::mutex> g(script->lock);
        std::vector<uint8_t> tags;
        for (const Seen& s : script->seen) {
            tags.push_back(s.bytes.empty() ? 0 : s.bytes.back());
        }
        return tags;
    }
    void Passes(int n) {
        for (int i = 0; i < n; ++i) {
            decoder.DecodePass();
        }
    }

    tarv::ManualClock clock;
    tarv::ScopedClock scoped;
    std::shared_ptr<Script> script;
    CDecoder decoder;
};

TEST(CDecoder, SixtyFirstFrameIsDroppedUntilOneIsTaken) {
    Harness h;
    for (int i = 0; i < CDecoder::kRingSlots; ++i) {
        ASSERT_TRUE(h.Push(static_cast<uint8_t>(i), i == 0)) << i;
    }
    EXPECT_FALSE(h.Push(200, false));
    h.Passes(1);
    EXPECT_TRUE(h.Push(201, false));
    EXPECT_FALSE(h.Push(202, false));
    h.Passes(80);
    std::vector<uint8_t> expected;
    for (int i = 0; i < CDecoder::kRingSlots; ++i) {
        expected.push_back(static_cast<uint8_t>(i));
    }
    expected.push_back(201);
    EXPECT_EQ(h.SeenTags(), expected);
}

// While the stream is not flowing (at the start, and after more than a second without frames)
// only a key frame or a frame marked start-here lets video restart.
TEST(CDecoder, AfterAGapOnlyKeyOrStartHereFramesRestartVideo) {
    struct Case {
        const char* name;
        uint64_t gapMs;
        bool startHere;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"short pause keeps flowing", 900, false, {1, 2, 10, 11, 12}},
        {"gap waits for the key frame", 1500, false, {1, 2, 12}},
        {"start-here frame restarts", 1500, true, {1, 2, 10, 11, 12}},
    };
    for (const Case& c : cases) {
        Harness h;
        EXPECT_TRUE(h.Push(0x50, false));  // before any key frame: dropped
        h.Push(1, true);
        h.Push(2, false);
        h.Passes(4);
        h.clock.Advance(c.gapMs);
        h.Passes(1);  // an empty pass notices the gap
        h.Push(10, false, 100, c.startHere);
        h.Push(11, false);
        h.Push(12, true);
        h.Passes(6);
        EXPECT_EQ(h.SeenTags(), c.expected) << c.name;
    }
}

// Slow play of a low-frame-rate recording: frames come further apart than a second, and every
// one of them is decoded, because a gap is judged against the pace the frames come at. A
// stream that stops for longer than a few of its intervals still restarts at a key frame.
TEST(CDecoder, SlowFramesAreAllDecodedAndOnlyARealGapRestarts) {
    struct Case {
        const char* name;
        uint64_t intervalMs;  // between pushes of the steady stream
        uint64_t lastGapMs;   // before the last two frames (a P-frame, then a key frame)
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"4 fps at 1/8", 2000, 2000, {1, 2, 3, 4, 5, 6, 7}},
        {"1 fps with jitter", 1150, 1150, {1, 2, 3, 4, 5, 6, 7}},
        {"25 fps at 1/16", 640, 640, {1, 2, 3, 4, 5, 6, 7}},
        {"4 fps at 1/8, then stops", 2000, 9000, {1, 2, 3, 4, 5, 7}},
        {"25 fps, then stops", 40, 1500, {1, 2, 3, 4, 5, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.Push(1, true);
        h.Passes(2);
        for (uint8_t tag = 2; tag <= 7; ++tag) {
            const uint64_t gap = tag >= 6 ? c.lastGapMs : c.intervalMs;
            // The idle thread looks at the empty ring now and then while it waits.
            for (uint64_t waited = 0; waited < gap; waited += 50) {
                h.clock.Advance(std::min<uint64_t>(50, gap - waited));
                EXPECT_TRUE(h.decoder.DecodePass());
            }
            h.Push(tag, tag == 7);
            h.Passes(2);
        }
        EXPECT_EQ(h.SeenTags(), c.expected);
    }
}

// The ring is bounded by bytes as well as by count: while it holds frames it takes none that
// would pass its budget (an empty ring takes even a frame above it), and large frames that have
// gone through leave no more than the budget allocated behind them.
TEST(CDecoder, RingHoldsAndKeepsNoMoreThanItsByteBudget) {
    const uint32_t budget = CDecoder::kRingBytes;
    {
        Harness h;
        const uint32_t size = 1000000;
        int accepted = 0;
        for (int i = 0; i < CDecoder::kRingSlots; ++i) {
            accepted += h.Push(1, true, size) ? 1 : 0;
        }
        EXPECT_EQ(accepted, static_cast<int>(budget / size));
        EXPECT_LE(h.decoder.RingAllocatedBytes(), budget);
    }
    {
        Harness h;
        EXPECT_TRUE(h.Push(1, true, budget + 4096));  // empty ring: taken
        EXPECT_FALSE(h.Push(2, false, 100));          // would pass the budget
        h.Passes(1);
        EXPECT_TRUE(h.Push(3, false, 100));
    }
    {
        // Large frames one after the other, each decoded before the next arrives, rotate
        // through every slot.
        Harness h;
        const uint32_t size = 6 * 1024 * 1024;
        for (int i = 0; i < 2 * CDecoder::kRingSlots; ++i) {
            ASSERT_TRUE(h.Push(static_cast<uint8_t>(i), i == 0, size)) << i;
            h.Passes(1);
            EXPECT_LE(h.decoder.RingAllocatedBytes(), uint64_t{budget} + size) << i;
        }
        EXPECT_EQ(h.SeenTags().size(), static_cast<size_t>(2 * CDecoder::kRingSlots));
    }
}

// A clock on which every sleep takes 500 times as long as asked (a 16 ms pacing sleep lasts
// 8 s), as the waits of a slow-playing player do; a sleep on an event still ends on the event.
class StretchedClock : public tarv::IClock {
  public:
    static constexpr uint32_t kStretch = 500;
    uint64_t NowMs() override { return tarv::MonotonicMs(); }
    void SleepMs(uint32_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(uint64_t{ms} * kStretch));
    }
    bool WaitMs(tarv::Event& wake, int64_t ms) override {
        return wake.Wait(ms < 0 ? -1 : ms * kStretch);
    }
};

// A decoder object that asks its codec to open, like the software decoder does, with a codec
// that never opens: the open's retries wait between attempts.
class NeverOpens : public CDecoderObj {
  public:
    explicit NeverOpens(std::atomic<bool>* opening) : opening_(opening) {}
    int GetDecoderType() override { return DECODER_FFMPEG_SW; }
    bool DecodeFrame(AssembledFrame*) override {
        *opening_ = true;
        const AVCodec* g726 = avcodec_find_decoder(AV_CODEC_ID_ADPCM_G726);
        AVCodecContext* bad = avcodec_alloc_context3(nullptr);
        bad->sample_rate = 8000;
        av_channel_layout_default(&bad->ch_layout, 1);
        bad->bits_per_coded_sample = 9;  // no such code size
        OpenCodecWithRetry(bad, g726, cancel_);
        avcodec_free_context(&bad);
        return true;
    }

  private:
    std::atomic<bool>* opening_;
};

// A stop ends every wait of the decode thread: its pacing sleep, its audio sleep and the
// retries of a codec that does not open, however long they are.
TEST(CDecoder, StopEndsEveryWaitOfTheDecodeThread) {
    struct Case {
        const char* name;
        int codec;
        bool neverOpens;
    };
    const Case cases[] = {
        {"video pacing", CODEC_H264, false},
        {"codec open retries", CODEC_H264, true},
        {"audio without sound output", CODEC_G711A, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StretchedClock stretched;
        tarv::ScopedClock scoped(stretched);
        auto script = std::make_shared<Script>();
        std::atomic<bool> opening{false};
        CDecoder decoder;
        decoder.SetVideoDecoderFactory([&](int) -> CDecoderObj* {
            if (c.neverOpens) {
                return new NeverOpens(&opening);
            }
            return new ScriptedDecoder(script);
        });
        ASSERT_TRUE(decoder.OpenCodec(c.codec));
        if (IsVideoCodec(c.codec)) {
            ASSERT_TRUE(decoder.SetDecoderType(DECODER_FFMPEG_SW));
        }
        AssembledFrame frame;
        const std::vector<uint8_t> bytes(160, 0xD5);
        frame.Assign(bytes.data(), 160);
        frame.codec = c.codec;
        frame.gopIndex = 0;
        ASSERT_TRUE(decoder.PushFrame(frame));
        ASSERT_TRUE(
            tarv::test::WaitFor([&] { return decoder.FramesDecoded() > 0 || opening.load(); }));
        // The decode thread is in its wait now (or about to be).
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto start = std::chrono::steady_clock::now();
        decoder.Stop();
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(2));
    }
}

// The stored parameter sets precede a key frame's payload; a later key frame without them, in
// the same slot, gets none; every payload reaches the decoder with a zeroed tail.
TEST(CDecoder, ParameterSetsPrecedeKeyFramesAndNeverGoStale) {
    Harness h;
    AssembledFrame key;
    const std::vector<uint8_t> sets(5000, 0xAB);  // larger than the payload
    const std::vector<uint8_t> payload(100, 0x01);
    key.Assign(payload.data(), 100);
    key.side->Assign(sets.data(), static_cast<uint32_t>(sets.size()));
    key.codec = CODEC_H264;
    key.gopIndex = 0;
    ASSERT_TRUE(h.decoder.PushFrame(key));
    h.Passes(1);
    // Fill the ring round to the first slot again.
    for (int i = 1; i < CDecoder::kRingSlots; ++i) {
        h.Push(2, false);
        h.Passes(1);
    }
    h.Push(3, true);  // lands in the first slot, without parameter sets
    h.Passes(1);

    std::lock_guard<std::mutex> g(h.script->lock);
    ASSERT_EQ(h.script->seen.size(), static_cast<size_t>(CDecoder::kRingSlots + 1));
    const Seen& first = h.script->seen.front();
    ASSERT_EQ(first.bytes.size(), 5100u);
    EXPECT_EQ(first.bytes[0], 0xAB);
    EXPECT_EQ(first.bytes[4999], 0xAB);
    EXPECT_EQ(first.bytes[5000], 0x01);
    EXPECT_EQ(h.script->seen.back().bytes, std::vector<uint8_t>(100, 3));
    for (const Seen& s : h.script->seen) {
        EXPECT_TRUE(s.paddingZero);
    }
}

// How often a frame is offered, by what the object answers and the picture-optional flag. A
// frame the object took (true) is never offered again, also one that must show: a second offer
// would be a frame the codec has already taken. Frames a source replays to restart the codec
// (decode-only frames, and the key frame the codec is flushed before) go to it exactly once,
// whatever it answers.
TEST(CDecoder, MustShowKeyFramesAreOfferedAgainButNotForever) {
    struct Case {
        const char* name;
        bool result;
        bool optional;
        bool newerKeyQueued;
        size_t offers;
        bool decodeOnly = false;
        bool flushBefore = false;
    };
    const Case cases[] = {
        {"optional, picture", true, true, false, 1},
        {"must show, picture at once: once", true, false, false, 1},
        {"no picture: bounded", false, true, false, CDecoder::kMaxReoffers},
        {"must show, never a picture: bounded", false, false, false, CDecoder::kMaxReoffers},
        {"no picture, newer key frame waiting", false, false, true, 1},
        {"decode-only, no picture: once", false, true, false, 1, true},
        {"decode-only, must show: once", true, false, false, 1, true},
        {"restart key frame, must show, no picture: once", false, false, false, 1, true, true},
        {"restart key frame, must show, picture: once", true, false, false, 1, true, true},
    };
    for (const Case& c : cases) {
        Harness h;
        h.script->result = c.result;
        AssembledFrame f;
        std::vector<uint8_t> bytes(50, 7);
        f.Assign(bytes.data(), 50);
        f.codec = CODEC_H264;
        f.pictureOptional = c.optional ? 1 : 0;
        f.decodeOnly = c.decodeOnly ? 1 : 0;
        f.flushBefore = c.flushBefore ? 1 : 0;
        h.decoder.PushFrame(f);
        if (c.newerKeyQueued) {
            h.Push(8, true);
        }
        h.Passes(CDecoder::kMaxReoffers + 5);
        size_t offers = 0;
        for (uint8_t tag : h.SeenTags()) {
            offers += tag == 7;
        }
        EXPECT_EQ(offers, c.offers) << c.name;
        if (c.newerKeyQueued) {
            EXPECT_EQ(h.SeenTags().back(), 8) << c.name;
        }
        std::lock_guard<std::mutex> g(h.script->lock);
        ASSERT_FALSE(h.script->seen.empty()) << c.name;
        EXPECT_EQ(h.script->seen.front().afterFlush, c.flushBefore) << c.name;
    }
}

// A drop at a turn of play tells whether the codec's stream now has a hole: only frames still
// in the ring leave one; a frame to be offered again was given to the codec already.
TEST(CDecoder, DropQueuedTellsWhetherFramesTheCodecWasStillToGetWereDropped) {
    struct Row {
        const char* name;
        std::function<void(Harness&)> before;
        bool hole;
    };
    const Row rows[] = {
        {"nothing queued",
         [](Harness& h) {
             ASSERT_TRUE(h.Push(1, true));
             h.Passes(1);
         },
         false},
        {"frames in the ring",
         [](Harness& h) {
             ASSERT_TRUE(h.Push(1, true));
             h.Passes(1);
             ASSERT_TRUE(h.Push(2, false));
             ASSERT_TRUE(h.Push(3, false));
         },
         true},
        {"a frame to be offered again",
         [](Harness& h) {
             h.script->result = false;
             ASSERT_TRUE(h.Push(1, true));
             h.Passes(1);
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        ASSERT_NO_FATAL_FAILURE(row.before(h));
        bool hole = !row.hole;
        h.decoder.DropQueued(&hole);
        EXPECT_EQ(hole, row.hole);
        EXPECT_EQ(h.SeenTags().size(), 1u);
    }
}

// A drop at a turn of play: a decode in progress is held across it, frames wait in the ring
// behind it, and the one being decoded is a must-show frame that would be offered again. The
// drop answers at once with the frame shown; the held decode's picture never shows, not even
// after a later decode that gives no picture of its own; the queued frames are never decoded;
// and the next frame pushed shows as usual.
TEST(CDecoder, DropQueuedNeverShowsWorkQueuedBeforeIt) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    // Decodes record their frame's tag, and each (but tag 6's) makes a picture stamped with the
    // frame's number, as FFmpeg passes a packet's stamp to its picture. While gated, a decode
    // waits for the gate (a minute at most) once it has begun.
    struct Shared {
        std::mutex lock;  // guards tags
        std::vector<uint8_t> tags;
        tarv::Event begun{tarv::Event::Mode::Manual, false};
        tarv::Event gate{tarv::Event::Mode::Manual, true};
    };
    class PictureDecoder : public CDecoderObj {
      public:
        explicit PictureDecoder(Shared& shared) : shared_(shared) {}
        int GetDecoderType() override { return DECODER_FFMPEG_SW; }
        bool DecodeFrame(AssembledFrame* frame) override {
            shared_.begun.Set();
            shared_.gate.Wait(60000);
            const uint8_t tag = frame->payload[0];
            {
                std::lock_guard<std::mutex> g(shared_.lock);
                shared_.tags.push_back(tag);
            }
            if (tag == 6) {
                return true;
            }
            AVFrame* picture = av_frame_alloc();
            picture->width = 16;
            picture->height = 16;
            picture->format = AV_PIX_FMT_YUV420P;
            picture->pts = frame->sequence;
            if (av_frame_get_buffer(picture, 0) == 0) {
                std::lock_guard<std::mutex> g(latestLock_);
                latest_ = PictureSnapshot::Take(picture);
            }
            av_frame_free(&picture);
            return true;
        }
        std::shared_ptr<const PictureSnapshot> LatestPicture() override {
            std::lock_guard<std::mutex> g(latestLock_);
            return latest_;
        }

      private:
        Shared& shared_;
        std::mutex latestLock_;  // guards latest_
        std::shared_ptr<const PictureSnapshot> latest_;
    };
    Shared shared;
    CDecoder decoder;
    decoder.SetVideoDecoderFactory([&](int) -> CDecoderObj* { return new PictureDecoder(shared); });
    ASSERT_TRUE(decoder.SetDecoderType(DECODER_FFMPEG_SW));
    ASSERT_TRUE(decoder.OpenCodec(CODEC_H264));
    auto push = [&](uint8_t tag, bool key, bool mustShow) {
        AssembledFrame f;
        const std::vector<uint8_t> bytes(100, tag);
        f.Assign(bytes.data(), 100);
        f.codec = CODEC_H264;
        f.sequence = 100 + tag;
        f.gopIndex = key ? 0 : 1;
        f.pictureOptional = mustShow ? 0 : 1;
        return decoder.PushFrame(f);
    };
    auto shownFrame = [&] {
        int64_t frame = -1;
        return decoder.CurrentPicture(&frame) ? frame : -1;
    };
    auto decoded = [&](uint8_t tag) {
        std::lock_guard<std::mutex> g(shared.lock);
        return std::find(shared.tags.begin(), shared.tags.end(), tag) != shared.tags.end();
    };

    ASSERT_TRUE(push(1, true, false));
    ASSERT_TRUE(tarv::test::WaitFor([&] { return shownFrame() == 101; }, 60000));
    shared.gate.Reset();
    shared.begun.Reset();
    ASSERT_TRUE(push(2, false, true));
    ASSERT_TRUE(shared.begun.Wait(60000));
    ASSERT_TRUE(push(3, false, false));
    ASSERT_TRUE(push(4, false, false));

    EXPECT_EQ(decoder.DropQueued(), 101);
    shared.gate.Set();
    ASSERT_TRUE(tarv::test::WaitFor([&] { return decoded(2); }, 60000));
    ASSERT_TRUE(push(6, false, false));
    ASSERT_TRUE(tarv::test::WaitFor([&] { return decoded(6); }, 60000));
    EXPECT_EQ(shownFrame(), 101);
    ASSERT_TRUE(push(5, true, false));
    ASSERT_TRUE(tarv::test::WaitFor([&] { return shownFrame() == 105; }, 60000));
    decoder.Stop();
    std::lock_guard<std::mutex> g(shared.lock);
    EXPECT_EQ(shared.tags, (std::vector<uint8_t>{1, 2, 6, 5}));
}

// 16 ms per decode pass until the first second of pushes closes, then 1 ms at up to 60 frames
// a second and none above; an empty ring costs no pacing sleep (the thread waits for a push).
TEST(CDecoder, PacingFollowsThePushRate) {
    struct Case {
        int framesInFirstSecond;
        uint32_t sleepAfter;
    };
    for (const Case& c : {Case{30, 1u}, Case{60, 1u}, Case{61, 0u}}) {
        Harness h;
        h.Push(1, true);
        h.Passes(1);
        EXPECT_TRUE(h.decoder.DecodePass());  // empty
        std::vector<uint32_t> sleeps = h.clock.Sleeps();
        EXPECT_EQ(sleeps, std::vector<uint32_t>{16u});
        // The first frame, these, and the one that closes the window make up the second.
        for (int i = 2; i < c.framesInFirstSecond; ++i) {
            h.Push(2, false);
            h.Passes(1);
        }
        h.clock.Advance(1001);
        h.Push(3, false);  // closes the window
        h.clock.ClearSleeps();
        h.Passes(1);
        sleeps = h.clock.Sleeps();
        if (c.sleepAfter > 0) {
            ASSERT_FALSE(sleeps.empty());
            EXPECT_EQ(sleeps.front(), c.sleepAfter) << c.framesInFirstSecond;
        } else {
            EXPECT_TRUE(sleeps.empty()) << c.framesInFirstSecond;
        }
        EXPECT_EQ(h.decoder.PacingSleep(), static_cast<int>(c.sleepAfter));
    }
}

// An idle decode thread waits for the next push instead of polling the empty ring. The manual
// clock's sleeps return at once, so a polling thread would pile up sleeps while idle; here the
// only sleeps are the pacing of the frames decoded, and every pushed frame is decoded.
TEST(CDecoder, IdleThreadWaitsForPushesInsteadOfPolling) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    auto script = std::make_shared<Script>();
    CDecoder decoder;
    decoder.SetVideoDecoderFactory([script](int) -> CDecoderObj* {
        std::lock_guard<std::mutex> g(script->lock);
        ++script->objectsMade;
        return new ScriptedDecoder(script);
    });
    ASSERT_TRUE(decoder.SetDecoderType(DECODER_FFMPEG_SW));  // starts the thread
    ASSERT_TRUE(decoder.OpenCodec(CODEC_H264));
    auto lastTag = [&] {
        std::lock_guard<std::mutex> g(script->lock);
        return script->seen.empty() || script->seen.back().bytes.empty()
                   ? 0
                   : static_cast<int>(script->seen.back().bytes.back());
    };
    for (uint8_t tag = 1; tag <= 3; ++tag) {
        AssembledFrame f;
        const std::vector<uint8_t> bytes(100, tag);
        f.Assign(bytes.data(), 100);
        f.codec = CODEC_H264;
        f.gopIndex = 0;
        ASSERT_TRUE(decoder.PushFrame(f));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (lastTag() != tag && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(lastTag(), tag);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // idle in between
    }
    decoder.Stop();
    // A must-show frame is decoded twice, each decode followed by its pacing sleep.
    EXPECT_LE(clock.Sleeps().size(), 6u);
}

TEST(CDecoder, WithoutADecoderObjectFramesAreDiscardedAndCreationRetried) {
    Harness h;
    {
        std::lock_guard<std::mutex> g(h.script->lock);
        h.script->failCreation = true;
    }
    EXPECT_FALSE(h.decoder.SetDecoderType(DECODER_HARDWARE));
    EXPECT_EQ(h.decoder.GetDecoderType(), DECODER_NONE);
    EXPECT_FALSE(h.decoder.LockPicture());
    EXPECT_EQ(h.decoder.GetPicture(), nullptr);
    h.Push(1, true);
    h.Push(2, true);
    h.Passes(3);
    EXPECT_TRUE(h.SeenTags().empty());
    {
        std::lock_guard<std::mutex> g(h.script->lock);
        h.script->failCreation = false;
    }
    h.Push(3, true);  // taken by the pass that creates the object, not decoded
    h.Push(4, true);
    h.Passes(3);
    EXPECT_EQ(h.SeenTags(), std::vector<uint8_t>{4});
}

// The renderer sets the decoder type, which starts the decode thread, and then opens the codec
// and pushes the stream's first frame: the thread's first pass may have begun before the codec
// was opened and find that frame all the same. Such a pass decodes a video frame as video;
// were it dropped as a frame without a codec, every frame up to the next key frame would go
// with it, with no loss anyone could see. A pass run before OpenCodec, with the frames pushed
// so far in the ring, is that pass.
TEST(CDecoder, AVideoFrameFoundBeforeTheCodecWasOpenedIsDecoded) {
    struct Frame {
        uint8_t tag;
        bool key;
    };
    struct Case {
        const char* name;
        std::vector<Frame> beforeOpen;  // in the ring at the pass
        std::vector<Frame> afterOpen;
        std::vector<uint8_t> expected;
    };
    const Case cases[] = {
        {"the first key frame alone", {{1, true}}, {{2, false}, {3, false}}, {1, 2, 3}},
        {"the first key frame and frames after it",
         {{1, true}, {2, false}, {3, false}},
         {{4, false}},
         {1, 2, 3, 4}},
        {"a key frame behind frames that cannot start the stream",
         {{0x50, false}, {1, true}},
         {{2, false}},
         {1, 2}},
    };
    for (const Case& c : cases) {
        Harness h(false);
        for (const Frame& f : c.beforeOpen) {
            ASSERT_TRUE(h.Push(f.tag, f.key)) << c.name;
        }
        h.Passes(1);
        ASSERT_TRUE(h.decoder.OpenCodec(CODEC_H264)) << c.name;
        for (const Frame& f : c.afterOpen) {
            ASSERT_TRUE(h.Push(f.tag, f.key)) << c.name;
        }
        h.Passes(8);
        EXPECT_EQ(h.SeenTags(), c.expected) << c.name;
        EXPECT_EQ(h.decoder.QueuedFrames(), 0) << c.name;
    }
}

// Frames of a decoder without a codec (an audio codec that did not open) are taken and dropped,
// one per 1 ms pass, so the thread neither spins nor lets the ring fill up for nothing.
TEST(CDecoder, FramesWithoutACodecAreDroppedOnePerMillisecond) {
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    CDecoder decoder;
    decoder.DisableThreadForTest();
    EXPECT_FALSE(decoder.OpenCodec(CODEC_PCM));
    AssembledFrame frame;
    const std::vector<uint8_t> bytes(320, 0);
    frame.Assign(bytes.data(), 320);
    frame.codec = CODEC_PCM;
    for (int i = 0; i < CDecoder::kRingSlots; ++i) {
        ASSERT_TRUE(decoder.PushFrame(frame));
    }
    for (int i = 0; i < CDecoder::kRingSlots; ++i) {
        decoder.DecodePass();
    }
    EXPECT_EQ(clock.Sleeps(), std::vector<uint32_t>(CDecoder::kRingSlots, 1u));
    for (int i = 0; i < CDecoder::kRingSlots; ++i) {
        EXPECT_TRUE(decoder.PushFrame(frame)) << i;
    }
    EXPECT_EQ(decoder.FramesDecoded(), 0u);
}

TEST(CDecoder, OpenCodecChoosesDecoderTypeOrAudioCodec) {
    {
        CDecoder d;
        d.DisableThreadForTest();
        // No Intel GPU here: asked for hardware, the factory gives the software decoder.
        EXPECT_TRUE(d.SetDecoderType(DECODER_HARDWARE));
        EXPECT_EQ(d.GetDecoderType(), DECODER_FFMPEG_SW);
        EXPECT_TRUE(d.OpenCodec(CODEC_MPEG4));
        EXPECT_EQ(d.GetDecoderType(), DECODER_FFMPEG_SW);
        EXPECT_EQ(d.CodecKind(), CODEC_MPEG4);
    }
    {
        CDecoder d;
        d.DisableThreadForTest();
        EXPECT_TRUE(d.OpenCodec(CODEC_H265));  // unset type: the software default
        EXPECT_EQ(d.GetDecoderType(), DECODER_FFMPEG_SW);
    }
    struct Case {
        int kind;
        bool opens;
    };
    const Case cases[] = {{CODEC_PCM, false},    {CODEC_G711U, true},       {CODEC_G711A_16K, true},
                          {CODEC_G726_40, true}, {CODEC_G726_16_LE, true},  {CODEC_AAC, true},
                          {21, false},           {CODEC_AUDIO_UNSET, false}};
    for (const Case& c : cases) {
        CDecoder d;
        d.DisableThreadForTest();
        AudioStreamConfig config;
        config.sampleRate = 16000;
        d.SetAudioStreamInfo(config);
        EXPECT_EQ(d.OpenCodec(c.kind), c.opens) << c.kind;
        EXPECT_EQ(d.CodecKind(), c.opens ? c.kind : 0) << c.kind;
    }
}

// ----- Real decoding on the decode thread -----

std::string PictureMd5(CTarvPlayerImageData& pic) {
    return tarv::test::PlanesMd5(pic.plane[0], pic.pitch[0], pic.plane[1], pic.pitch[1],
                                 pic.plane[2], pic.pitch[2], pic.width, pic.height,
                                 (pic.width + 1) / 2, (pic.height + 1) / 2);
}

using tarv::test::WaitFor;

// An H.264 stream pushed from one thread, decoded on the decode thread and read by a third
// thread the way the renderer copies pictures, ends on the reference decode's last picture.
TEST(CDecoder, DecodeThreadProducesTheStreamsPicturesWhileReadersCopy) {
    tarv::test::VideoSpec spec;
    spec.width = 160;
    spec.height = 96;
    spec.gop = 10;
    spec.frames = 20;
    const auto video = tarv::test::EncodeVideo(spec);
    const auto oracle = tarv::test::OracleDecode(video);
    ASSERT_EQ(oracle.size(), video.packets.size());

    CDecoder decoder;
    ASSERT_TRUE(decoder.SetDecoderType(DECODER_FFMPEG_SW));
    ASSERT_TRUE(decoder.OpenCodec(video.codec_type));
    std::atomic<bool> stop{false};
    std::atomic<int> copies{0};
    std::thread reader([&] {
        CTarvPlayerImageData own;
        while (!stop) {
            if (decoder.LockPicture()) {
                if (CTarvPlayerImageData* pic = decoder.GetPicture()) {
                    own.CopyFrom(*pic);
                    ++copies;
                }
                decoder.UnlockPicture();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    AssembledFrame frame;
    auto push = [&](const tarv::test::EncodedPacket& packet) {
        frame.Assign(packet.data.data(), static_cast<uint32_t>(packet.data.size()));
        frame.codec = video.codec_type;
        frame.gopIndex = packet.key ? 0 : 1;
        while (!decoder.PushFrame(frame)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    const size_t last = video.packets.size() - 1;
    for (size_t i = 0; i < last; ++i) {
        push(video.packets[i]);
    }
    EXPECT_TRUE(WaitFor([&] { return decoder.FramesDecoded() >= last && copies > 0; }));
    // With the reader gone the last picture cannot be skipped.
    stop = true;
    reader.join();
    push(video.packets[last]);
    EXPECT_TRUE(WaitFor([&] { return decoder.FramesDecoded() >= last + 1; }));
    ASSERT_TRUE(decoder.LockPicture());
    CTarvPlayerImageData* pic = decoder.GetPicture();
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(PictureMd5(*pic), oracle.back().md5);
    decoder.UnlockPicture();
    decoder.Stop();
}

// H.264 with B-frames: FFmpeg's decoder gives a frame's picture out one or more packets after
// the frame, so at a drop it still holds pictures of frames pushed before it, and a key frame
// pushed after it releases them. None of them is ever published: every picture published after
// the drop is of a frame pushed after it (frames are numbered from 100 after the drop).
TEST(CDecoder, PicturesTheCodecHeldBackAcrossADropNeverShow) {
    tarv::test::VideoSpec spec;
    spec.width = 160;
    spec.height = 96;
    spec.gop = 12;
    spec.frames = 24;
    spec.b_frames = 2;
    const auto video = tarv::test::EncodeVideo(spec);
    ASSERT_GE(video.packets.size(), 12u);
    ASSERT_TRUE(video.packets[0].key);
    CDecoder decoder;
    ASSERT_TRUE(decoder.SetDecoderType(DECODER_FFMPEG_SW));
    ASSERT_TRUE(decoder.OpenCodec(video.codec_type));
    AssembledFrame frame;
    uint64_t pushes = 0;
    // Pushes one packet and waits for its decode.
    auto decode = [&](const tarv::test::EncodedPacket& packet, int64_t number) {
        frame.Assign(packet.data.data(), static_cast<uint32_t>(packet.data.size()));
        frame.codec = video.codec_type;
        frame.gopIndex = packet.key ? 0 : 1;
        frame.sequence = number;
        ++pushes;
        while (!decoder.PushFrame(frame)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return WaitFor([&] { return decoder.FramesDecoded() >= pushes; });
    };
    // The key frame and the frames after it, up to the second reference frame that B-frames
    // follow: the codec holds its picture back.
    size_t before = 0;
    for (size_t i = 1, found = 0; i + 1 < video.packets.size(); ++i) {
        if (video.packets[i + 1].pts < video.packets[i].pts && ++found == 2) {
            before = i + 1;
            break;
        }
    }
    ASSERT_GT(before, 0u) << "no B-frames";
    for (size_t i = 0; i < before; ++i) {
        ASSERT_TRUE(decode(video.packets[i], static_cast<int64_t>(i)));
    }
    int64_t shown = -1;
    std::shared_ptr<const PictureSnapshot> picture = decoder.CurrentPicture(&shown);
    ASSERT_NE(picture, nullptr);
    // The codec holds back the last frame pushed (the latest in display order).
    ASSERT_NE(shown, static_cast<int64_t>(before - 1));
    EXPECT_EQ(decoder.DropQueued(), shown);

    std::string leaked;
    std::string after;
    bool fresh = false;  // a picture of a frame pushed after the drop was published
    uint64_t serial = picture->Serial();
    for (int i = 0; i < spec.gop; ++i) {
        ASSERT_TRUE(decode(video.packets[static_cast<size_t>(i)], 100 + i));
        int64_t number = -1;
        picture = decoder.CurrentPicture(&number);
        if (picture && picture->Serial() != serial) {
            serial = picture->Serial();
            after += " " + std::to_string(number);
            if (number < 100) {
                leaked += " " + std::to_string(number);
            } else {
                fresh = true;
            }
        }
    }
    EXPECT_TRUE(leaked.empty()) << "pictures of frames pushed before the drop:" << leaked
                                << " (published after it:" << after << ")";
    EXPECT_TRUE(fresh) << "published after the drop:" << after;
    decoder.Stop();
}

// A restart after a turn, on FFmpeg's decoder: the codec has taken frames past the target
// (the decode in progress at the turn), then gets the key frame before the target (flushed
// before it) and the frames up to the target as decode-only. No picture shows while the
// decode-only frames are decoded; from the target on, every picture shown is the exact decode
// of the frame it names, with and without B-frames (whose pictures come out after later
// frames); without B-frames the first is the target's.
TEST(CDecoder, ARestartShowsNoDecodeOnlyPictureAndEveryOtherExact) {
    struct Case {
        const char* name;
        int bFrames;
    };
    const Case cases[] = {{"no B-frames", 0}, {"B-frames", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tarv::test::VideoSpec spec;
        spec.width = 160;
        spec.height = 96;
        spec.gop = 12;
        spec.frames = 36;
        spec.b_frames = c.bFrames;
        const auto video = tarv::test::EncodeVideo(spec);
        ASSERT_EQ(video.packets.size(), 36u);
        ASSERT_TRUE(video.packets[12].key);
        std::map<int, std::string> oracle;  // md5 by marker
        for (const auto& d : tarv::test::OracleDecode(video)) {
            oracle[d.marker] = d.md5;
        }
        CDecoder decoder;
        ASSERT_TRUE(decoder.SetDecoderType(DECODER_FFMPEG_SW));
        ASSERT_TRUE(decoder.OpenCodec(video.codec_type));
        AssembledFrame frame;
        uint64_t pushes = 0;
        int64_t number = 0;
        auto decode = [&](size_t index, bool decodeOnly, bool flushBefore) {
            const auto& packet = video.packets[index];
            frame.Assign(packet.data.data(), static_cast<uint32_t>(packet.data.size()));
            frame.codec = video.codec_type;
            frame.gopIndex = packet.key ? 0 : 1;
            frame.startHere = packet.key ? 0 : 1;
            frame.sequence = number++;
            frame.decodeOnly = decodeOnly ? 1 : 0;
            frame.flushBefore = flushBefore ? 1 : 0;
            ++pushes;
            while (!decoder.PushFrame(frame)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return WaitFor([&] { return decoder.FramesDecoded() >= pushes; });
        };
        constexpr size_t kTarget = 20;
        for (size_t i = 0; i < kTarget + 2; ++i) {
            ASSERT_TRUE(decode(i, false, false));
        }
        decoder.DropQueued();
        uint64_t serial = decoder.CurrentPicture() ? decoder.CurrentPicture()->Serial() : 0;
        std::string shownWhileReplaying;
        for (size_t i = 12; i < kTarget; ++i) {
            ASSERT_TRUE(decode(i, true, i == 12));
            int64_t at = -1;
            const auto picture = decoder.CurrentPicture(&at);
            if (picture && picture->Serial() != serial) {
                serial = picture->Serial();
                shownWhileReplaying += " " + std::to_string(at);
            }
        }
        EXPECT_EQ(shownWhileReplaying, "") << "pictures published by decode-only frames";
        std::vector<int> markers;
        std::string damaged;
        SwsContext* scaler = nullptr;
        for (size_t i = kTarget; i < video.packets.size(); ++i) {
            ASSERT_TRUE(decode(i, false, false));
            const auto picture = decoder.CurrentPicture();
            if (!picture || picture->Serial() == serial) {
                continue;
            }
            serial = picture->Serial();
            CTarvPlayerImageData image;
            ASSERT_TRUE(picture->CopyTo(image, &scaler));
            const int marker = tarv::test::ReadFrameMarker(image.plane[0], image.pitch[0],
                                                           image.width, image.height);
            markers.push_back(marker);
            const auto it = oracle.find(marker);
            if (it == oracle.end() || it->second != PictureMd5(image)) {
                damaged += " " + std::to_string(marker);
            }
        }
        sws_freeContext(scaler);
        ASSERT_FALSE(markers.empty());
        EXPECT_EQ(damaged, "");
        if (c.bFrames == 0) {
            EXPECT_EQ(markers.front(), video.packets[kTarget].pts);
        }
        decoder.Stop();
    }
}

// FFmpeg's decoder that notes the number of every frame it is given.
class NotingDecoder : public CFFmpegSWDecoder {
  public:
    explicit NotingDecoder(std::shared_ptr<std::map<int64_t, int>> given,
                           std::shared_ptr<std::mutex> lock)
        : given_(std::move(given)), lock_(std::move(lock)) {}
    bool DecodeFrame(AssembledFrame* frame) override {
        {
            std::lock_guard<std::mutex> g(*lock_);
            ++(*given_)[frame->sequence];
        }
        return CFFmpegSWDecoder::DecodeFrame(frame);
    }

  private:
    std::shared_ptr<std::map<int64_t, int>> given_;
    std::shared_ptr<std::mutex> lock_;  // guards *given_
};

// The decoder's output side on FFmpeg's decoders, with 0, 1 and 2 B-frames (whose pictures the
// codec gives out later than their frames, in display order):
// - key frames handed alone (backward play: flushBefore and drainAfter) each show at once;
// - a replay up to the picture on screen S (decode-only from the key frame before it, S marked
//   onScreen), then the frames after S in file order: the pictures shown are those after S in
//   display order, one after the other, and none at or before S, for every S of a GOP;
// - must-show key frames (picture-optional clear) in a stream: no frame goes to the codec
//   twice, and the pictures show in display order.
// Every picture shown is the exact decode of the frame it names.
TEST(CDecoder, CodecsThatHoldPicturesBackShowEachInDisplayOrderAtOnce) {
    using tarv::test::TestVideoCodec;
    struct Codec {
        const char* name;
        TestVideoCodec codec;
    };
    const Codec codecs[] = {{"H.264", TestVideoCodec::H264},
                            {"H.265", TestVideoCodec::H265},
                            {"MPEG-4", TestVideoCodec::Mpeg4}};
    constexpr int kGop = 12;
    for (const Codec& codec : codecs) {
        for (int bFrames = 0; bFrames <= 2; ++bFrames) {
            SCOPED_TRACE(std::string(codec.name) + ", " + std::to_string(bFrames) + " B-frames");
            tarv::test::VideoSpec spec;
            spec.codec = codec.codec;
            spec.width = 160;
            spec.height = 96;
            spec.gop = kGop;
            spec.frames = 3 * kGop;
            spec.b_frames = bFrames;
            const auto video = tarv::test::EncodeVideo(spec);
            ASSERT_EQ(video.packets.size(), static_cast<size_t>(3 * kGop));
            std::map<int, std::string> oracle;  // md5 by marker
            for (const auto& d : tarv::test::OracleDecode(video)) {
                oracle[d.marker] = d.md5;
            }

            // One decoder; frames numbered from 0 in the order pushed. `shown` gets the marker
            // of every picture published since the last look ("!" after a damaged one).
            struct Run {
                std::shared_ptr<std::map<int64_t, int>> given =
                    std::make_shared<std::map<int64_t, int>>();
                std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
                CDecoder decoder;
                AssembledFrame frame;
                uint64_t pushes = 0;
                int64_t number = 0;
                uint64_t serial = 0;
            };
            auto start = [&](Run& run) {
                run.decoder.SetVideoDecoderFactory(
                    [&run](int) -> CDecoderObj* { return new NotingDecoder(run.given, run.lock); });
                ASSERT_TRUE(run.decoder.SetDecoderType(DECODER_FFMPEG_SW));
                ASSERT_TRUE(run.decoder.OpenCodec(video.codec_type));
            };
            struct Flags {
                bool decodeOnly = false;
                bool flushBefore = false;
                bool drainAfter = false;
                bool onScreen = false;
                bool mustShow = false;
            };
            auto push = [&](Run& run, size_t index, Flags flags) {
                const auto& packet = video.packets[index];
                run.frame.Assign(packet.data.data(), static_cast<uint32_t>(packet.data.size()));
                run.frame.codec = video.codec_type;
                run.frame.gopIndex = packet.key ? 0 : 1;
                run.frame.startHere = packet.key ? 0 : 1;
                run.frame.sequence = run.number++;
                run.frame.decodeOnly = flags.decodeOnly ? 1 : 0;
                run.frame.flushBefore = flags.flushBefore ? 1 : 0;
                run.frame.drainAfter = flags.drainAfter ? 1 : 0;
                run.frame.onScreen = flags.onScreen ? 1 : 0;
                run.frame.pictureOptional = flags.mustShow ? 0 : 1;
                ++run.pushes;
                while (!run.decoder.PushFrame(run.frame)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                return WaitFor([&] { return run.decoder.FramesDecoded() >= run.pushes; });
            };
            // The picture published since the last look: its marker, -1 when none is new.
            auto look = [&](Run& run, std::string* damaged) {
                const auto picture = run.decoder.CurrentPicture();
                if (!picture || picture->Serial() == run.serial) {
                    return -1;
                }
                run.serial = picture->Serial();
                CTarvPlayerImageData image;
                SwsContext* scaler = nullptr;
                const bool copied = picture->CopyTo(image, &scaler);
                sws_freeContext(scaler);
                if (!copied) {
                    *damaged += " ?";
                    return -2;
                }
                const int marker = tarv::test::ReadFrameMarker(image.plane[0], image.pitch[0],
                                                               image.width, image.height);
                const auto it = oracle.find(marker);
                if (it == oracle.end() || it->second != PictureMd5(image)) {
                    *damaged += " " + std::to_string(marker);
                }
                return marker;
            };
            auto text = [](const std::vector<int>& markers) {
                std::string t;
                for (int m : markers) {
                    t += " " + std::to_string(m);
                }
                return t;
            };

            {
                SCOPED_TRACE("key frames handed alone");
                Run run;
                ASSERT_NO_FATAL_FAILURE(start(run));
                std::string damaged;
                std::vector<int> shown;
                for (size_t key : {2 * kGop, kGop, 0}) {
                    ASSERT_TRUE(video.packets[static_cast<size_t>(key)].key);
                    Flags flags;
                    flags.flushBefore = true;
                    flags.drainAfter = true;
                    ASSERT_TRUE(push(run, static_cast<size_t>(key), flags));
                    shown.push_back(look(run, &damaged));
                }
                EXPECT_EQ(shown, (std::vector<int>{2 * kGop, kGop, 0})) << text(shown);
                EXPECT_EQ(damaged, "");
                run.decoder.Stop();
            }

            {
                // One decoder for every S, as a player undoes one turn after the other.
                Run run;
                ASSERT_NO_FATAL_FAILURE(start(run));
                for (size_t s = kGop; s < 2 * kGop; ++s) {
                    const int onScreen = static_cast<int>(video.packets[s].pts);
                    SCOPED_TRACE("replay up to the picture on screen, " + std::to_string(onScreen));
                    // Forward play (from a seek to the start) has handed the codec frames past
                    // S when play turns.
                    for (size_t i = 0; i <= s + 2; ++i) {
                        Flags flags;
                        flags.flushBefore = i == 0;
                        ASSERT_TRUE(push(run, i, flags));
                    }
                    run.decoder.DropQueued();
                    const auto before = run.decoder.CurrentPicture();
                    run.serial = before ? before->Serial() : 0;
                    std::string damaged;
                    std::vector<int> shown;
                    for (size_t i = kGop; i < video.packets.size(); ++i) {
                        Flags flags;
                        flags.decodeOnly = i <= s;
                        flags.flushBefore = i == kGop;
                        flags.onScreen = i == s;
                        ASSERT_TRUE(push(run, i, flags));
                        if (const int m = look(run, &damaged); m != -1) {
                            shown.push_back(m);
                        }
                    }
                    // The codec keeps its last pictures for frames that never come.
                    std::vector<int> want;
                    for (int m = onScreen + 1; m < 3 * kGop; ++m) {
                        want.push_back(m);
                    }
                    ASSERT_GE(shown.size() + 3, want.size()) << "shown:" << text(shown);
                    shown.resize(std::min(shown.size(), want.size()));
                    want.resize(shown.size());
                    EXPECT_EQ(shown, want) << "shown:" << text(shown);
                    EXPECT_EQ(damaged, "");
                }
                run.decoder.Stop();
            }

            {
                // Forward play goes on from a key frame whose picture is on screen (sent again,
                // onScreen); a turn asked and undone at once drops nothing but starts a new
                // generation before the codec gave that picture out. The pictures after it show
                // at once, in display order.
                SCOPED_TRACE("a turn undone right after the key frame on screen");
                Run run;
                ASSERT_NO_FATAL_FAILURE(start(run));
                const size_t key = kGop;
                ASSERT_TRUE(video.packets[key].key);
                const int onScreen = static_cast<int>(video.packets[key].pts);
                Flags first;
                first.flushBefore = true;
                first.onScreen = true;
                ASSERT_TRUE(push(run, key, first));
                run.decoder.DropQueued();
                std::string damaged;
                std::vector<int> shown;
                for (size_t i = key + 1; i < video.packets.size(); ++i) {
                    ASSERT_TRUE(push(run, i, Flags{}));
                    if (const int m = look(run, &damaged); m != -1) {
                        shown.push_back(m);
                    }
                }
                std::vector<int> want;
                for (int m = onScreen + 1; m < 3 * kGop; ++m) {
                    want.push_back(m);
                }
                ASSERT_GE(shown.size() + 3, want.size()) << "shown:" << text(shown);
                want.resize(std::min(shown.size(), want.size()));
                shown.resize(want.size());
                EXPECT_EQ(shown, want) << "shown:" << text(shown);
                EXPECT_EQ(damaged, "");
                run.decoder.Stop();
            }

            {
                SCOPED_TRACE("must-show key frames");
                Run run;
                ASSERT_NO_FATAL_FAILURE(start(run));
                std::string damaged;
                std::vector<int> shown;
                for (size_t i = 0; i < video.packets.size(); ++i) {
                    Flags flags;
                    flags.mustShow = video.packets[i].key;
                    ASSERT_TRUE(push(run, i, flags));
                    if (const int m = look(run, &damaged); m != -1) {
                        shown.push_back(m);
                    }
                }
                run.decoder.Stop();
                std::string twice;
                {
                    std::lock_guard<std::mutex> g(*run.lock);
                    for (const auto& [number, times] : *run.given) {
                        if (times != 1) {
                            twice += " " + std::to_string(number) + "x" + std::to_string(times);
                        }
                    }
                }
                EXPECT_EQ(twice, "") << "frames the codec got more than once";
                ASSERT_FALSE(shown.empty());
                EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()) &&
                            std::adjacent_find(shown.begin(), shown.end()) == shown.end())
                    << "shown:" << text(shown);
                EXPECT_EQ(damaged, "");
            }
        }
    }
}

// A reader holding the picture lock can ask for the picture while another thread replaces the
// decoder object (which waits for that lock): neither waits for the other.
TEST(CDecoder, LockedReaderAndObjectReplacementDoNotDeadlock) {
    tarv::test::VideoSpec spec;
    spec.codec = tarv::test::TestVideoCodec::Mjpeg420;
    spec.width = 64;
    spec.height = 32;
    spec.frames = 1;
    const auto video = tarv::test::EncodeVideo(spec);
    CDecoder decoder;
    decoder.DisableThreadForTest();
    ASSERT_TRUE(decoder.SetDecoderType(DECODER_FFMPEG_SW));
    ASSERT_TRUE(decoder.OpenCodec(CODEC_MJPEG));
    AssembledFrame frame;
    frame.Assign(video.packets[0].data.data(), static_cast<uint32_t>(video.packets[0].data.size()));
    frame.codec = CODEC_MJPEG;
    ASSERT_TRUE(decoder.PushFrame(frame));
    decoder.DecodePass();
    ASSERT_TRUE(decoder.LockPicture());
    std::thread replacer([&] { decoder.SetDecoderType(DECODER_NONE); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it wait for the lock
    CTarvPlayerImageData* pic = decoder.GetPicture();
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(pic->width, 64);
    decoder.UnlockPicture();
    replacer.join();
    EXPECT_EQ(decoder.GetPicture(), nullptr);  // the new object has no picture yet
}

// ----- Audio -----

double Rms(const int16_t* s, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum += static_cast<double>(s[i]) * s[i];
    }
    return n ? std::sqrt(sum / n) : 0;
}

struct AudioRun {
    std::vector<tarv::CapturedOutput> outputs;
};

// Decodes the packets on the decode thread with the capture sink as the audio device.
AudioRun PlayThrough(tarv::AudioOutCapture& capture,
                     const std::vector<tarv::test::EncodedAudio>& parts, size_t expectSamples) {
    CDecoder decoder;
    AudioStreamConfig config;
    config.sampleRate = parts.front().spec.sample_rate;
    // A configuration that disagrees with the stream: outputs follow what was decoded.
    config.channels = 2;
    decoder.SetAudioStreamInfo(config);
    EXPECT_TRUE(decoder.OpenCodec(parts.front().codec_type));
    decoder.AudioOutputOn = true;
    decoder.SetAudioOutputEnabled(true);
    AssembledFrame frame;
    for (const auto& part : parts) {
        for (const auto& packet : part.packets) {
            frame.Assign(packet.data.data(), static_cast<uint32_t>(packet.data.size()));
            frame.codec = part.codec_type;
            while (!decoder.PushFrame(frame)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
    }
    WaitFor(
        [&] {
            size_t n = 0;
            for (const auto& o : capture.Outputs()) {
                n += o.samples.size();
            }
            return n >= expectSamples;
        },
        5000);
    decoder.Stop();
    return AudioRun{capture.Outputs()};
}

// Every audio kind reaches the output at its rate, with about as many samples as were encoded
// and the tone's energy.
TEST(CDecoder, AudioKindsReachTheOutputWithRateCountAndEnergy) {
    using tarv::test::TestAudioCodec;
    struct Case {
        TestAudioCodec codec;
        int rate;
        int kbps;
    };
    const Case cases[] = {
        {TestAudioCodec::Mulaw, 8000, 0},   {TestAudioCodec::Alaw, 16000, 0},
        {TestAudioCodec::G726, 8000, 32},   {TestAudioCodec::G726, 8000, 16},
        {TestAudioCodec::G726le, 8000, 24}, {TestAudioCodec::Aac, 16000, 0},
        {TestAudioCodec::Aac, 48000, 0},
    };
    for (const Case& c : cases) {
        tarv::test::AudioSpec spec;
        spec.codec = c.codec;
        spec.sample_rate = c.rate;
        spec.g726_kbps = c.kbps ? c.kbps : 32;
        spec.duration_ms = 600;
        const auto audio = tarv::test::EncodeAudio(spec);
        ASSERT_NE(audio.codec_type, 0);
        const size_t sourceN = audio.source.size();
        tarv::AudioOutCapture capture;
        const AudioRun run = PlayThrough(capture, {audio}, sourceN * 8 / 10);
        ASSERT_FALSE(run.outputs.empty()) << audio.codec_type;
        size_t n = 0;
        std::vector<int16_t> all;
        for (const auto& o : run.outputs) {
            EXPECT_EQ(o.rate, c.rate) << audio.codec_type;
            EXPECT_EQ(o.channels, 1) << audio.codec_type;
            all.insert(all.end(), o.samples.begin(), o.samples.end());
        }
        n = all.size();
        EXPECT_GE(n, sourceN * 8 / 10) << audio.codec_type;
        EXPECT_LE(n, sourceN + 2048) << audio.codec_type;
        const double want = Rms(audio.source.data(), audio.source.size());
        // Skip the codec's start-up samples before measuring.
        const size_t skip = std::min(n / 4, size_t{2048});
        const double got = Rms(all.data() + skip, n - skip);
        EXPECT_NEAR(got, want, want * 0.25) << audio.codec_type;
    }
}

// A G.711 frame that decodes to more than the PCM buffer holds is cut to it, not written past.
TEST(CDecoder, OversizedAudioFrameIsBoundedByThePcmBuffer) {
    tarv::AudioOutCapture capture;
    CDecoder decoder;
    ASSERT_TRUE(decoder.OpenCodec(CODEC_G711U));
    decoder.AudioOutputOn = true;
    decoder.SetAudioOutputEnabled(true);
    const std::vector<uint8_t> huge(150000, 0x0F);  // 300000 bytes of PCM
    AssembledFrame frame;
    frame.Assign(huge.data(), static_cast<uint32_t>(huge.size()));
    frame.codec = CODEC_G711U;
    ASSERT_TRUE(decoder.PushFrame(frame));
    EXPECT_TRUE(WaitFor([&] {
        const auto outputs = capture.Outputs();
        return !outputs.empty() && !outputs.front().samples.empty();
    }));
    decoder.Stop();
    const auto outputs = capture.Outputs();
    ASSERT_FALSE(outputs.empty());
    EXPECT_EQ(outputs.front().samples.size(), size_t{CDecoder::kPcmBufferBytes / 2});
}

// ADTS-framed AAC of a 1 kHz tone in every channel, encoded here because the shared encoder
// makes mono only.
std::vector<std::vector<uint8_t>> EncodeAacAdts(int rate, int channels, int ms) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    enc->sample_rate = rate;
    enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    enc->bit_rate = 64000 * channels;
    av_channel_layout_default(&enc->ch_layout, channels);
    EXPECT_EQ(avcodec_open2(enc, codec, nullptr), 0);
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000,
                                 24000, 22050, 16000, 12000, 11025, 8000};
    int index = 0;
    while (kRates[index] != rate) {
        ++index;
    }
    std::vector<std::vector<uint8_t>> out;
    AVFrame* f = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(enc, pkt) == 0) {
            const int len = pkt->size + 7;
            std::vector<uint8_t> adts = {
                0xFF,
                0xF1,
                static_cast<uint8_t>((1 << 6) | (index << 2) | ((channels >> 2) & 1)),
                static_cast<uint8_t>(((channels & 3) << 6) | (len >> 11)),
                static_cast<uint8_t>((len >> 3) & 0xFF),
                static_cast<uint8_t>(((len & 7) << 5) | 0x1F),
                0xFC};
            adts.insert(adts.end(), pkt->data, pkt->data + pkt->size);
            out.push_back(std::move(adts));
            av_packet_unref(pkt);
        }
    };
    const int total = rate * ms / 1000;
    for (int start = 0; start < total; start += enc->frame_size) {
        f->nb_samples = enc->frame_size;
        f->format = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_copy(&f->ch_layout, &enc->ch_layout);
        f->sample_rate = rate;
        av_frame_get_buffer(f, 0);
        for (int c = 0; c < channels; ++c) {
            auto* samples = reinterpret_cast<float*>(f->data[c]);
            for (int i = 0; i < f->nb_samples; ++i) {
                samples[i] = 0.3f * std::sin(2 * M_PI * 1000.0 * (start + i) / rate);
            }
        }
        f->pts = start;
        avcodec_send_frame(enc, f);
        av_frame_unref(f);
        drain();
    }
    avcodec_send_frame(enc, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&enc);
    return out;
}

// A mono AAC stream that turns stereo gets a new converter and an output with two channels,
// carrying the tone in both.
TEST(CDecoder, AacLayoutChangeRebuildsConversionAndOutput) {
    tarv::AudioOutCapture capture;
    CDecoder decoder;
    AudioStreamConfig config;
    config.sampleRate = 48000;
    decoder.SetAudioStreamInfo(config);
    ASSERT_TRUE(decoder.OpenCodec(CODEC_AAC));
    decoder.AudioOutputOn = true;
    decoder.SetAudioOutputEnabled(true);
    AssembledFrame frame;
    frame.codec = CODEC_AAC;
    size_t expected = 0;
    for (int channels : {1, 2}) {
        for (const auto& packet : EncodeAacAdts(48000, channels, 300)) {
            frame.Assign(packet.data(), static_cast<uint32_t>(packet.size()));
            while (!decoder.PushFrame(frame)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            expected += 1024 * channels;
        }
    }
    WaitFor([&] {
        const auto outputs = capture.Outputs();
        return outputs.size() >= 2 && outputs.back().samples.size() >= expected / 3;
    });
    decoder.Stop();
    const auto outputs = capture.Outputs();
    ASSERT_GE(outputs.size(), 2u);
    EXPECT_EQ(outputs.front().channels, 1);
    EXPECT_EQ(outputs.back().channels, 2);
    const auto& stereo = outputs.back().samples;
    ASSERT_GT(stereo.size(), 4096u);
    std::vector<int16_t> left;
    std::vector<int16_t> right;
    for (size_t i = 2048; i + 1 < stereo.size(); i += 2) {
        left.push_back(stereo[i]);
        right.push_back(stereo[i + 1]);
    }
    const double want = 0.3 * 32767 / std::sqrt(2.0);
    EXPECT_NEAR(Rms(left.data(), left.size()), want, want * 0.25);
    EXPECT_NEAR(Rms(right.data(), right.size()), want, want * 0.25);
}

// An AAC stream whose rate changes reopens the output at the new rate.
TEST(CDecoder, AacRateChangeReopensTheOutput) {
    tarv::test::AudioSpec first;
    first.codec = tarv::test::TestAudioCodec::Aac;
    first.sample_rate = 16000;
    first.duration_ms = 500;
    tarv::test::AudioSpec second = first;
    second.sample_rate = 48000;
    const auto a = tarv::test::EncodeAudio(first);
    const auto b = tarv::test::EncodeAudio(second);
    tarv::AudioOutCapture capture;
    const AudioRun run = PlayThrough(capture, {a, b}, (a.source.size() + b.source.size()) / 2);
    ASSERT_GE(run.outputs.size(), 2u);
    EXPECT_EQ(run.outputs.front().rate, 16000);
    EXPECT_EQ(run.outputs.back().rate, 48000);
    EXPECT_FALSE(run.outputs.back().samples.empty());
}

}  // namespace
