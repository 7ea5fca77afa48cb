#include "media/CDecoderInterface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/AssembledFrame.h"
#include "media/CFFmpegSWDecoder.h"
#include "media/CMediaFile.h"
#include "media/CPlaybackVideo.h"
#include "media/CServerVideoCallback.h"
#include "media/CTarvPlayerImageData.h"
#include "media/RecordingFile.h"
#include "platform/Clock.h"
#include "tests/support/PictureRecorder.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"

namespace {

using namespace std::chrono_literals;
using tarv::test::EncodedVideo;
using tarv::test::TestVideoCodec;
using tarv::test::VideoSpec;

constexpr TarvWindow kSomeWindow = 0x2a00001;

// A player as the renderer sees it; every answer can be changed by the test at any time.
class FakeOwner : public CDecoderInterface::Owner {
  public:
    TarvWindow GetWindow() override { return window.load(); }
    int GetRenderMode() override { return renderMode.load(); }
    int GetStatus() override { return status.load(); }
    int GetPlayerType() override { return playerType.load(); }
    bool HasSession() override { return session.load(); }
    int64_t GetLiveTime() override { return liveTime.load(); }
    int64_t GetPlayTime() override { return playTime.load(); }
    bool GetImageID(int32_t* id) override {
        ++imageIdCalls;
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> g(hookLock);
            hook = onImageID;
        }
        if (hook) {
            hook();
        }
        *id = imageId.load();
        return true;
    }
    bool GetAudioDecoderInfo(std::string* tag) override {
        *tag = "DXS_AAC";
        return true;
    }
    void SetImageIDHook(std::function<void()> hook) {
        std::lock_guard<std::mutex> g(hookLock);
        onImageID = std::move(hook);
    }

    std::atomic<TarvWindow> window{0};
    std::atomic<int> renderMode{DECODER_FFMPEG_SW};
    std::atomic<int> status{1};
    std::atomic<int> playerType{3};
    std::atomic<bool> session{true};
    std::atomic<int64_t> liveTime{-1};
    std::atomic<int64_t> playTime{0};
    std::atomic<int32_t> imageId{0};
    std::atomic<int> imageIdCalls{0};

  private:
    std::mutex hookLock;  // guards onImageID
    std::function<void()> onImageID;
};

// A frame source: one record, reused for every frame, as a receiver does.
class Source {
  public:
    void Send(CDecoderInterface& sink, const std::vector<uint8_t>& bytes, int codec, bool key) {
        ASSERT_TRUE(record.Assign(bytes.data(), static_cast<uint32_t>(bytes.size())));
        record.codec = codec;
        record.gopIndex = key ? 0 : 1;
        sink.ReceiveFrame(&record);
        record.length = 0;
    }
    void SendAll(CDecoderInterface& sink, const EncodedVideo& video, size_t from, size_t to) {
        for (size_t i = from; i < to && i < video.packets.size(); ++i) {
            Send(sink, video.packets[i].data, video.codec_type, video.packets[i].key);
        }
    }
    AssembledFrame record;
};

template <typename Predicate>
bool WaitUntil(Predicate done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

int MarkerOf(const CTarvPlayerImageData& p) {
    return tarv::test::ReadFrameMarker(p.plane[0], p.pitch[0], p.width, p.height);
}

// Waits until the renderer's current picture carries the marker; -2 when no picture came.
int WaitForMarker(CDecoderInterface& r, int marker) {
    CTarvPlayerImageData picture;
    int last = -2;
    WaitUntil([&] {
        if (r.CopyCurrentImage(picture)) {
            last = MarkerOf(picture);
        }
        return last == marker;
    });
    return last;
}

std::string Md5Of(const CTarvPlayerImageData& p) {
    const int cw = (p.width + 1) / 2;
    const int ch = (p.height + 1) / 2;
    return tarv::test::PlanesMd5(p.plane[0], p.pitch[0], p.plane[1], p.pitch[1], p.plane[2],
                                 p.pitch[2], p.width, p.height, cw, ch);
}

const EncodedVideo& H264Clip() {
    static const EncodedVideo clip = [] {
        VideoSpec spec;
        spec.codec = TestVideoCodec::H264;
        spec.frames = 30;
        spec.gop = 10;
        return tarv::test::EncodeVideo(spec);
    }();
    return clip;
}

// The pictures handed out are the decoder's pictures, plane for plane, for every codec the
// renderer decodes in software, and the RGB copies are whole bitmaps of the same size.
TEST(CDecoderInterfaceTest, CurrentPictureAndItsYuvAndRgbCopies) {
    struct Case {
        TestVideoCodec codec;
        int width, height;
    };
    const Case cases[] = {
        {TestVideoCodec::H264, 320, 240},
        {TestVideoCodec::H265, 352, 288},
        {TestVideoCodec::Mpeg4, 176, 144},
        {TestVideoCodec::Mjpeg420, 160, 120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.codec));
        VideoSpec spec;
        spec.codec = c.codec;
        spec.width = c.width;
        spec.height = c.height;
        spec.frames = 6;
        spec.first_marker = 40;
        const EncodedVideo video = tarv::test::EncodeVideo(spec);
        const auto oracle = tarv::test::OracleDecode(video);
        ASSERT_EQ(oracle.size(), video.packets.size());

        FakeOwner owner;
        CDecoderInterface renderer(&owner);
        EXPECT_EQ(renderer.GetCurrentImage(), nullptr);
        EXPECT_EQ(renderer.GetCurrentImageRGB(24), nullptr);

        Source source;
        source.SendAll(renderer, video, 0, video.packets.size());
        ASSERT_EQ(WaitForMarker(renderer, 45), 45);

        CTarvPlayerImageData* yuv = renderer.GetCurrentImage();
        ASSERT_NE(yuv, nullptr);
        EXPECT_EQ(yuv->width, c.width);
        EXPECT_EQ(yuv->height, c.height);
        EXPECT_EQ(Md5Of(*yuv), oracle.back().md5);

        for (int bits : {24, 32}) {
            CTarvPlayerImageRGBData* rgb = renderer.GetCurrentImageRGB(bits);
            ASSERT_NE(rgb, nullptr) << bits;
            EXPECT_EQ(rgb->header.biWidth, c.width);
            EXPECT_EQ(rgb->header.biBitCount, bits);
            const size_t bytes = static_cast<size_t>(c.width) * c.height * bits / 8;
            EXPECT_EQ(rgb->header.biSizeImage, bytes);
            std::vector<uint8_t> expected(bytes);
            const bool converted =
                bits == 24 ? ConvertYUV420ToBGR24(yuv->plane[0], yuv->pitch[0], yuv->plane[1],
                                                  yuv->pitch[1], yuv->plane[2], yuv->pitch[2],
                                                  expected.data(), c.width, c.height)
                           : ConvertYUV420ToBGRA(yuv->plane[0], yuv->pitch[0], yuv->plane[1],
                                                 yuv->pitch[1], yuv->plane[2], yuv->pitch[2],
                                                 expected.data(), c.width, c.height);
            ASSERT_TRUE(converted);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), rgb->pixels)) << bits;
        }
        EXPECT_EQ(renderer.GetCurrentImageRGB(16), nullptr);
        EXPECT_EQ(renderer.GetCurrentImageRGB(0), nullptr);
    }
}

// A picture handed out is the renderer's copy: it keeps its contents while the decoder goes on
// replacing its own picture, and the caller's copy keeps its own.
TEST(CDecoderInterfaceTest, PictureHandedOutStaysValidWhileDecodingGoesOn) {
    const EncodedVideo& clip = H264Clip();
    FakeOwner owner;
    CDecoderInterface renderer(&owner);
    Source source;
    source.SendAll(renderer, clip, 0, 5);
    ASSERT_EQ(WaitForMarker(renderer, 4), 4);

    CTarvPlayerImageData mine;
    ASSERT_TRUE(renderer.CopyCurrentImage(mine));
    CTarvPlayerImageData* handed = renderer.GetCurrentImage();
    ASSERT_NE(handed, nullptr);
    const std::string md5 = Md5Of(*handed);

    // Decoding goes on while the caller reads its pictures on this thread.
    std::thread feeder([&] { source.SendAll(renderer, clip, 5, 20); });
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(MarkerOf(*handed), 4);
        EXPECT_EQ(MarkerOf(mine), 4);
    }
    feeder.join();
    ASSERT_EQ(WaitForMarker(renderer, 19), 19);
    EXPECT_EQ(Md5Of(*handed), md5);
    EXPECT_EQ(Md5Of(mine), md5);
}

// Paused without a window: every picture call gives the held picture while the decoder goes
// on; a picture taken while held survives the release; after it the live picture is back.
TEST(CDecoderInterfaceTest, HeldPictureWhilePausedWithoutWindow) {
    const EncodedVideo& clip = H264Clip();
    FakeOwner owner;
    CDecoderInterface renderer(&owner);
    Source source;
    source.SendAll(renderer, clip, 0, 5);
    ASSERT_EQ(WaitForMarker(renderer, 4), 4);

    renderer.HoldPicture(false);
    source.SendAll(renderer, clip, 5, 15);
    // The decoder carries on behind the held picture; give it time to get there.
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 3; ++i) {
        CTarvPlayerImageData* p = renderer.GetCurrentImage();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(MarkerOf(*p), 4);
    }
    CTarvPlayerImageData* taken = renderer.GetCurrentImage();
    ASSERT_NE(taken, nullptr);

    renderer.ReleasePicture();
    // Still readable: the held picture was freed, the copy handed out was not.
    EXPECT_EQ(MarkerOf(*taken), 4);
    EXPECT_EQ(WaitForMarker(renderer, 14), 14);
}

// With a window the painter goes on drawing the decoder's picture: no copy is held.
TEST(CDecoderInterfaceTest, HoldWithWindowKeepsNoCopy) {
    const EncodedVideo& clip = H264Clip();
    FakeOwner owner;
    owner.window = kSomeWindow;
    CDecoderInterface renderer(&owner);
    Source source;
    source.SendAll(renderer, clip, 0, 5);
    ASSERT_EQ(WaitForMarker(renderer, 4), 4);
    renderer.HoldPicture(false);
    EXPECT_TRUE(renderer.HasPaintTimer());
    source.SendAll(renderer, clip, 5, 10);
    EXPECT_EQ(WaitForMarker(renderer, 9), 9);
}

// Each picture call refills an object of its own: the YUV picture handed out stays as it was
// while the host asks for RGB pictures, and the RGB picture stays while it asks for YUV ones,
// however far the decoder has gone meanwhile. The same call refills the same object.
TEST(CDecoderInterfaceTest, EachPictureCallKeepsItsPictureUntilItsNextCall) {
    const EncodedVideo& clip = H264Clip();
    FakeOwner owner;
    CDecoderInterface renderer(&owner);
    Source source;
    source.SendAll(renderer, clip, 0, 5);
    ASSERT_EQ(WaitForMarker(renderer, 4), 4);
    CTarvPlayerImageData* yuv = renderer.GetCurrentImage();
    ASSERT_NE(yuv, nullptr);
    const std::string yuvMd5 = Md5Of(*yuv);

    source.SendAll(renderer, clip, 5, 10);
    ASSERT_EQ(WaitForMarker(renderer, 9), 9);
    CTarvPlayerImageRGBData* rgb = renderer.GetCurrentImageRGB(24);
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(MarkerOf(*yuv), 4);
    EXPECT_EQ(Md5Of(*yuv), yuvMd5);
    const std::vector<uint8_t> rgbBytes(rgb->pixels, rgb->pixels + rgb->header.biSizeImage);

    source.SendAll(renderer, clip, 10, 15);
    ASSERT_EQ(WaitForMarker(renderer, 14), 14);
    EXPECT_EQ(renderer.GetCurrentImage(), yuv);
    EXPECT_EQ(MarkerOf(*yuv), 14);
    EXPECT_TRUE(std::equal(rgbBytes.begin(), rgbBytes.end(), rgb->pixels));
    EXPECT_EQ(renderer.GetCurrentImageRGB(32), rgb);
    EXPECT_EQ(rgb->header.biBitCount, 32);
}

// A software decoder whose decode of a chosen frame waits until the test lets it go, with the
// decoder-object lock held as in every decode.
class GatedDecoder : public CFFmpegSWDecoder {
  public:
    struct Gate {
        std::mutex lock;  // guards everything below
        std::condition_variable changed;
        int closeAt = -1;  // the decode with this number waits while `open` is false
        int decodes = 0;
        bool waiting = false;
        bool open = false;
    };
    explicit GatedDecoder(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
    bool DecodeFrame(AssembledFrame* frame) override {
        {
            std::unique_lock<std::mutex> g(gate_->lock);
            if (gate_->decodes++ == gate_->closeAt) {
                gate_->waiting = true;
                gate_->changed.notify_all();
                gate_->changed.wait(g, [&] { return gate_->open; });
                gate_->waiting = false;
            }
        }
        return CFFmpegSWDecoder::DecodeFrame(frame);
    }

  private:
    std::shared_ptr<Gate> gate_;
};

// A host pulling pictures never holds up delivery: while a picture call waits (for a decode in
// progress, or in its own copy or conversion) the receive thread's frames go on into the
// decoder, and the call gives the newest picture there is.
TEST(CDecoderInterfaceTest, DeliveryGoesOnWhileAPictureCallIsBusy) {
    struct Case {
        const char* name;
        std::function<bool(CDecoderInterface&)> call;  // true when it gave a picture
    };
    const Case calls[] = {
        {"yuv", [](CDecoderInterface& r) { return r.GetCurrentImage() != nullptr; }},
        {"rgb24", [](CDecoderInterface& r) { return r.GetCurrentImageRGB(24) != nullptr; }},
        {"rgb32", [](CDecoderInterface& r) { return r.GetCurrentImageRGB(32) != nullptr; }},
    };
    const EncodedVideo& clip = H264Clip();
    for (const Case& c : calls) {
        for (const bool inConversion : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (inConversion ? " converting" : " decoding"));
            auto gate = std::make_shared<GatedDecoder::Gate>();
            FakeOwner owner;
            CDecoderInterface renderer(&owner);
            renderer.SetVideoDecoderFactory(
                [gate](int) -> CDecoderObj* { return new GatedDecoder(gate); });
            Source source;
            source.SendAll(renderer, clip, 0, 5);
            ASSERT_EQ(WaitForMarker(renderer, 4), 4);

            // Either the decode of frame 5 holds the decoder, or the picture call holds
            // itself right after it took its picture.
            std::thread::id caller;
            std::mutex callerLock;  // guards caller
            if (inConversion) {
                renderer.SetPictureTakenHookForTest([&] {
                    {
                        std::lock_guard<std::mutex> g(callerLock);
                        if (std::this_thread::get_id() != caller) {
                            return;
                        }
                    }
                    std::unique_lock<std::mutex> g(gate->lock);
                    gate->waiting = true;
                    gate->changed.notify_all();
                    gate->changed.wait(g, [&] { return gate->open; });
                });
            } else {
                std::lock_guard<std::mutex> g(gate->lock);
                gate->closeAt = gate->decodes;
            }
            std::atomic<int> answers{0};
            std::atomic<bool> stop{false};
            std::thread host([&] {
                {
                    std::lock_guard<std::mutex> g(callerLock);
                    caller = std::this_thread::get_id();
                }
                while (!stop.load()) {
                    if (c.call(renderer)) {
                        ++answers;
                    }
                }
            });
            if (!inConversion) {
                source.Send(renderer, clip.packets[5].data, clip.codec_type, clip.packets[5].key);
            }
            EXPECT_TRUE(WaitUntil([&] {
                std::lock_guard<std::mutex> g(gate->lock);
                return gate->waiting;
            }));
            std::atomic<int> delivered{0};
            std::thread receiver([&] {
                for (size_t i = inConversion ? 5 : 6; i < 15; ++i) {
                    source.Send(renderer, clip.packets[i].data, clip.codec_type,
                                clip.packets[i].key);
                    ++delivered;
                    std::this_thread::sleep_for(1ms);
                }
            });
            const int toDeliver = inConversion ? 10 : 9;
            const bool allDelivered = WaitUntil([&] { return delivered.load() == toDeliver; }, 10s);
            const int deliveredWhileBusy = delivered.load();
            {
                std::lock_guard<std::mutex> g(gate->lock);
                gate->open = true;
                gate->changed.notify_all();
            }
            receiver.join();
            stop = true;
            host.join();
            EXPECT_TRUE(allDelivered) << deliveredWhileBusy << " of " << toDeliver
                                      << " frames delivered while the call was busy";
            EXPECT_GT(answers.load(), 0);
            EXPECT_EQ(WaitForMarker(renderer, 14), 14);
        }
    }
}

// Bytes the process has allocated now, as the sanitizer's allocator counts them; absent from
// builds without a sanitizer.
extern "C" __attribute__((weak)) size_t __sanitizer_get_current_allocated_bytes();

// A player of large pictures keeps a few of them, not a dozen: the decoder's own pictures, the
// picture each getter handed out and nothing else, whatever the host pulled, while it holds a
// paused picture too.
TEST(CDecoderInterfaceTest, LargePicturesKeepMemoryWithinAFewPictures) {
    if (__sanitizer_get_current_allocated_bytes == nullptr) {
        GTEST_SKIP() << "needs a sanitizer build to count allocated bytes";
    }
    VideoSpec spec;
    spec.codec = TestVideoCodec::H264;
    spec.width = 3840;
    spec.height = 2160;
    spec.frames = 6;
    spec.gop = 3;  // the second half starts at a key frame, however long the first took
    const EncodedVideo video = tarv::test::EncodeVideo(spec);
    ASSERT_EQ(video.packets.size(), 6u);
    const double picture = 3840.0 * 2160.0 * 1.5;  // one YUV 4:2:0 picture
    const size_t before = __sanitizer_get_current_allocated_bytes();
    double held = 0;
    {
        FakeOwner owner;
        CDecoderInterface renderer(&owner);
        Source source;
        source.SendAll(renderer, video, 0, 3);
        ASSERT_EQ(WaitForMarker(renderer, 2), 2);
        ASSERT_NE(renderer.GetCurrentImage(), nullptr);
        ASSERT_NE(renderer.GetCurrentImageRGB(32), nullptr);
        renderer.HoldPicture(false);
        // The decoder goes on behind the held picture; give it time to get to the end.
        source.SendAll(renderer, video, 3, 6);
        std::this_thread::sleep_for(500ms);
        ASSERT_NE(renderer.GetCurrentImage(), nullptr);
        ASSERT_NE(renderer.GetCurrentImageRGB(24), nullptr);
        ASSERT_NE(renderer.GetCurrentImageRGB(32), nullptr);
        held = static_cast<double>(__sanitizer_get_current_allocated_bytes() - before);
        renderer.ReleasePicture();
        ASSERT_EQ(WaitForMarker(renderer, 5), 5);
        ASSERT_NE(renderer.GetCurrentImage(), nullptr);
        ASSERT_NE(renderer.GetCurrentImageRGB(32), nullptr);
        held =
            std::max(held, static_cast<double>(__sanitizer_get_current_allocated_bytes() - before));
    }
    // The decoder's reference and newest pictures, the held picture, a YUV copy and a 32-bit
    // RGB copy (2.7 pictures) come to about 8.
    EXPECT_LE(held, 9.5 * picture) << held / picture << " pictures";
}

// Holding without any picture keeps nothing, and the calls answer null.
TEST(CDecoderInterfaceTest, HoldWithoutPictureKeepsNothing) {
    FakeOwner owner;
    CDecoderInterface renderer(&owner);
    renderer.HoldPicture(false);
    EXPECT_EQ(renderer.GetCurrentImage(), nullptr);
    renderer.ReleasePicture();
    EXPECT_EQ(renderer.GetCurrentImage(), nullptr);
}

// What scripted decoder objects saw, shared across every object one renderer made.
struct Log {
    struct Seen {
        int object;
        int codec;
        uint8_t tag;
        uint8_t startHere;
        uint8_t pictureOptional;
    };
    std::mutex lock;  // guards everything below
    std::vector<std::string> events;
    std::vector<Seen> seen;
    int objects = 0;
};

class ScriptedObject : public CDecoderObj {
  public:
    ScriptedObject(std::shared_ptr<Log> log, int id) : log_(std::move(log)), id_(id) {}
    ~ScriptedObject() override {
        std::lock_guard<std::mutex> g(log_->lock);
        log_->events.push_back("destroy " + std::to_string(id_));
    }
    int GetDecoderType() override { return DECODER_FFMPEG_SW; }
    bool DecodeFrame(AssembledFrame* frame) override {
        std::lock_guard<std::mutex> g(log_->lock);
        log_->events.push_back("decode " + std::to_string(id_) + " codec " +
                               std::to_string(frame->codec));
        log_->seen.push_back({id_, frame->codec, frame->payload[frame->length - 1],
                              frame->startHere, frame->pictureOptional});
        return true;
    }

  private:
    std::shared_ptr<Log> log_;
    int id_;
};

void UseScriptedObjects(CDecoderInterface& renderer, const std::shared_ptr<Log>& log) {
    renderer.SetVideoDecoderFactory([log](int) -> CDecoderObj* {
        std::lock_guard<std::mutex> g(log->lock);
        const int id = ++log->objects;
        log->events.push_back("make " + std::to_string(id));
        return new ScriptedObject(log, id);
    });
}

size_t SeenCount(Log& log) {
    std::lock_guard<std::mutex> g(log.lock);
    return log.seen.size();
}

// An H.264 stream that turns into H.265 gets a new decoder, and the old one has ended before
// the new one exists, so no frame of the new codec is ever queued beside the old decoder.
TEST(CDecoderInterfaceTest, CodecSwitchStopsOldDecoderBeforeFirstNewFrame) {
    auto log = std::make_shared<Log>();
    FakeOwner owner;
    CDecoderInterface renderer(&owner);
    UseScriptedObjects(renderer, log);
    Source source;
    source.Send(renderer, {0, 0, 1, 1}, CODEC_H264, true);
    source.Send(renderer, {0, 0, 1, 2}, CODEC_H264, false);
    ASSERT_TRUE(WaitUntil([&] { return SeenCount(*log) == 2; }));
    source.Send(renderer, {0, 0, 1, 3}, CODEC_H265, true);
    source.Send(renderer, {0, 0, 1, 4}, CODEC_H265, false);
    ASSERT_TRUE(WaitUntil([&] { return SeenCount(*log) == 4; }));

    std::lock_guard<std::mutex> g(log->lock);
    const std::vector<std::string> expected = {
        "make 1", "decode 1 codec 2", "decode 1 codec 2", "destroy 1",
        "make 2", "decode 2 codec 3", "decode 2 codec 3",
    };
    EXPECT_EQ(log->events, expected);
}

// The same with the real decoders: the picture after the switch is the H.265 stream's.
TEST(CDecoderInterfaceTest, CodecSwitchDecodesTheNewStream) {
    VideoSpec spec;
    spec.codec = TestVideoCodec::H265;
    spec.width = 352;
    spec.height = 288;
    spec.frames = 5;
    spec.first_marker = 100;
    const EncodedVideo hevc = tarv::test::EncodeVideo(spec);
    FakeOwner owner;
    CDecoderInterface renderer(&owner);
    Source source;
    source.SendAll(renderer, H264Clip(), 0, 5);
    ASSERT_EQ(WaitForMarker(renderer, 4), 4);
    source.SendAll(renderer, hevc, 0, hevc.packets.size());
    ASSERT_EQ(WaitForMarker(renderer, 104), 104);
    CTarvPlayerImageData* p = renderer.GetCurrentImage();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->width, 352);
    EXPECT_EQ(p->height, 288);
}

// While the player is in status 4 the decoder's copies of the frames carry the restart flags;
// the source's record never does, so frames after the status change are decoded normally.
TEST(CDecoderInterfaceTest, RestartFlagsGoToTheDecodersCopyOnly) {
    auto log = std::make_shared<Log>();
    FakeOwner owner;
    owner.status = 4;
    CDecoderInterface renderer(&owner);
    UseScriptedObjects(renderer, log);
    Source source;

    struct Step {
        int status;
        uint8_t tag;
        bool key;
        uint8_t seenStartHere, seenOptional;
    };
    const Step steps[] = {
        {4, 1, false, 1, 1},  // any frame may start decoding
        {4, 2, true, 0, 0},   // a key frame must give a picture
        {1, 3, false, 0, 1},  // back to normal: nothing carried over
        {1, 4, true, 0, 1},
    };
    for (const Step& s : steps) {
        owner.status = s.status;
        const size_t before = SeenCount(*log);
        source.Send(renderer, {0, 0, 1, s.tag}, CODEC_H264, s.key);
        EXPECT_EQ(source.record.startHere, 0) << int(s.tag);
        EXPECT_EQ(source.record.pictureOptional, 1) << int(s.tag);
        ASSERT_TRUE(WaitUntil([&] { return SeenCount(*log) > before; })) << int(s.tag);
    }
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> g(log->lock);
        return !log->seen.empty() && log->seen.back().tag == 4;
    }));
    std::lock_guard<std::mutex> g(log->lock);
    for (const Step& s : steps) {
        bool found = false;
        for (const Log::Seen& seen : log->seen) {
            if (seen.tag != s.tag) {
                continue;
            }
            found = true;
            EXPECT_EQ(seen.startHere, s.seenStartHere) << int(s.tag);
            EXPECT_EQ(seen.pictureOptional, s.seenOptional) << int(s.tag);
        }
        EXPECT_TRUE(found) << int(s.tag);
    }
}

// Dropped frames: the skip switch, a null frame, frames that are not video and empty records
// never reach a decoder (and so never replace one).
TEST(CDecoderInterfaceTest, FramesThatAreNotDecoded) {
    auto log = std::make_shared<Log>();
    FakeOwner owner;
    CDecoderInterface renderer(&owner);
    UseScriptedObjects(renderer, log);
    Source source;

    renderer.SkipFrames = true;
    source.Send(renderer, {0, 0, 1, 1}, CODEC_H264, true);
    EXPECT_FALSE(renderer.HasDecoder());
    renderer.SkipFrames = false;

    renderer.ReceiveFrame(nullptr);
    source.Send(renderer, {1, 2, 3}, CODEC_AAC, true);
    source.Send(renderer, {1, 2, 3}, CODEC_NONE, true);
    EXPECT_FALSE(renderer.HasDecoder());

    source.Send(renderer, {0, 0, 1, 2}, CODEC_H264, true);
    EXPECT_TRUE(renderer.HasDecoder());
    source.record.length = 0;
    source.record.codec = CODEC_H265;
    renderer.ReceiveFrame(&source.record);
    source.Send(renderer, {1, 2, 3}, CODEC_G711A, true);
    ASSERT_TRUE(WaitUntil([&] { return SeenCount(*log) == 1; }));
    std::this_thread::sleep_for(50ms);
    std::lock_guard<std::mutex> g(log->lock);
    EXPECT_EQ(log->objects, 1);
    ASSERT_EQ(log->seen.size(), 1u);
    EXPECT_EQ(log->seen[0].tag, 2);
}

// A frame lost in front of the decoder (its queue was full while decoding fell behind, or the
// host skipped frames) takes the frames that refer to it along: decoding goes on at the next
// key frame, so every picture made is one of FFmpeg's own decodes of the stream's frames, bit
// for bit, and the stream's last picture still comes. (FFmpeg's H.264 decoder hides some such
// losses itself, by the gap in the frame numbers; the other decoders show the damage.)
TEST(CDecoderInterfaceTest, NoPictureIsMadeFromAFrameWhoseReferenceWasLost) {
    for (const TestVideoCodec codec :
         {TestVideoCodec::H264, TestVideoCodec::H265, TestVideoCodec::Mpeg4}) {
        SCOPED_TRACE(static_cast<int>(codec));
        VideoSpec spec;
        spec.codec = codec;
        spec.width = 160;
        spec.height = 96;
        spec.gop = 25;
        spec.frames = 100;
        const EncodedVideo video = tarv::test::EncodeVideo(spec);
        const auto oracle = tarv::test::OracleDecode(video);
        ASSERT_EQ(oracle.size(), video.packets.size());
        struct Row {
            const char* name;
            bool gated;
            // Sends the stream; frames 61 to 69 are lost on the way (or follow frames lost), 70
            // to 74 refer to them.
            std::function<void(CDecoderInterface&, tarv::test::PictureRecorder&, Source&)> send;
        };
        const Row rows[] = {
            {"decoder queue full", true,
             [&](CDecoderInterface& r, tarv::test::PictureRecorder& rec, Source& source) {
                 // The decoder holds frame 0 while 1 to 60 fill its queue and 61 to 69 find it
                 // full; once it has caught up the rest arrives.
                 source.SendAll(r, video, 0, 1);
                 ASSERT_TRUE(WaitUntil([&] { return rec.Waiting(); }));
                 source.SendAll(r, video, 1, 70);
                 rec.Open();
                 ASSERT_TRUE(WaitUntil([&] { return rec.Decodes() >= 61; }));
                 source.SendAll(r, video, 70, video.packets.size());
             }},
            {"play turned round", true,
             [&](CDecoderInterface& r, tarv::test::PictureRecorder& rec, Source& source) {
                 // The decoder holds frame 0 while 1 to 60 wait in its queue; play turns round,
                 // which drops them, and is undone before the next frame, so the stream goes on
                 // from 61.
                 source.SendAll(r, video, 0, 1);
                 ASSERT_TRUE(WaitUntil([&] { return rec.Waiting(); }));
                 source.SendAll(r, video, 1, 61);
                 r.DropFramesNotShown();
                 rec.Open();
                 source.SendAll(r, video, 61, video.packets.size());
             }},
            {"host skipped frames", false,
             [&](CDecoderInterface& r, tarv::test::PictureRecorder& rec, Source& source) {
                 // Sent no faster than decoded, so that the host's skip is the only loss.
                 for (size_t from = 0; from < 61; from += 20) {
                     const size_t to = std::min<size_t>(from + 20, 61);
                     source.SendAll(r, video, from, to);
                     ASSERT_TRUE(WaitUntil([&] { return rec.Decodes() >= to; }));
                 }
                 r.SkipFrames = true;
                 source.SendAll(r, video, 61, 70);
                 r.SkipFrames = false;
                 source.SendAll(r, video, 70, video.packets.size());
             }},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            tarv::test::PictureRecorder recorder(row.gated);
            FakeOwner owner;
            CDecoderInterface renderer(&owner);
            renderer.SetVideoDecoderFactory(recorder.Factory());
            Source source;
            row.send(renderer, recorder, source);
            ASSERT_TRUE(WaitUntil([&] {
                const auto pictures = recorder.Pictures();
                return !pictures.empty() && pictures.back() == oracle.back().md5;
            })) << "the stream's last picture never came";
            std::vector<size_t> shown;
            for (const std::string& md5 : recorder.Pictures()) {
                const auto it = std::find_if(oracle.begin(), oracle.end(),
                                             [&](const auto& d) { return d.md5 == md5; });
                ASSERT_NE(it, oracle.end()) << "picture " << shown.size() << " is no frame's";
                shown.push_back(static_cast<size_t>(it - oracle.begin()));
            }
            // Nothing between the loss and the next key frame; the key frame itself is shown.
            for (size_t frame : shown) {
                EXPECT_FALSE(frame > 60 && frame < 75) << frame;
            }
            EXPECT_NE(std::find(shown.begin(), shown.end(), 75u), shown.end());
            EXPECT_GE(renderer.VideoFramesDropped(), row.gated ? 14u : 5u);
        }
    }
}

// The render mode given to the decoder, by the player's status and what is asked.
TEST(CDecoderInterfaceTest, RenderModeByStatus) {
    struct Case {
        int status;
        int first, second;
        int expected;
    };
    const Case cases[] = {
        {1, DECODER_HARDWARE, DECODER_FFMPEG_SW, DECODER_FFMPEG_SW},
        {1, DECODER_FFMPEG_SW, DECODER_HARDWARE, DECODER_HARDWARE},
        // While the stream restarts anywhere it is decoded in software.
        {4, DECODER_HARDWARE, DECODER_HARDWARE, DECODER_FFMPEG_SW},
        {4, DECODER_FFMPEG_SW, DECODER_HARDWARE, DECODER_FFMPEG_SW},
    };
    for (const Case& c : cases) {
        FakeOwner owner;
        owner.status = c.status;
        CDecoderInterface renderer(&owner);
        renderer.SetRenderMode(c.first);
        renderer.SetRenderMode(c.second);
        EXPECT_EQ(renderer.RenderModeInUse(), c.expected) << c.status << " " << c.second;
    }
    // Pausing decodes in software; resuming returns to the player's mode.
    FakeOwner owner;
    owner.renderMode = DECODER_HARDWARE;
    CDecoderInterface renderer(&owner);
    renderer.SetRenderMode(DECODER_HARDWARE);
    renderer.HoldPicture(true);
    EXPECT_EQ(renderer.RenderModeInUse(), DECODER_FFMPEG_SW);
    renderer.ReleasePicture();
    EXPECT_EQ(renderer.RenderModeInUse(), DECODER_HARDWARE);
}

TEST(CDecoderInterfaceTest, ZoomStepsThroughTheRenderer) {
    FakeOwner owner;
    CDecoderInterface renderer(&owner);
    struct Step {
        bool in;
        int step;
        int level;
    };
    const Step steps[] = {
        {false, -1, 2}, {true, 5, 3}, {true, 1, 4},  {true, 1, 5}, {true, 1, 6},
        {true, 1, 7},   {true, 5, 7}, {false, 1, 6}, {true, 0, 6}, {false, 0, 6},
    };
    for (const Step& s : steps) {
        EXPECT_TRUE(s.in ? renderer.ZoomIn(s.step) : renderer.ZoomOut(s.step));
        EXPECT_EQ(renderer.ZoomLevel.load(), s.level) << s.in << " " << s.step;
    }
}

// The view centre needs a window; with one, a drag moves the zoomed window, which stays inside
// the picture on the next draw.
TEST(CDecoderInterfaceTest, ViewCentreDragAndClamp) {
    FakeOwner none;
    CDecoderInterface headless(&none);
    EXPECT_FALSE(headless.SetViewCenter(10, 10, 0));
    EXPECT_FALSE(headless.SetViewCenter(10, 10, 1));

    FakeOwner owner;
    owner.window = kSomeWindow;
    CDecoderInterface renderer(&owner);
    // Level 1 centres the view; level 3 then shows a quarter of each side around it.
    EXPECT_EQ(renderer.UpdateSourceWindow(1920, 1080), (tarv::render::Rect{0, 0, 1920, 1080}));
    renderer.ZoomLevel = 3;
    EXPECT_EQ(renderer.UpdateSourceWindow(1920, 1080), (tarv::render::Rect{720, 405, 480, 270}));
    ASSERT_TRUE(renderer.SetViewCenter(500, 500, 0));
    EXPECT_EQ(renderer.DragAnchor(), (tarv::render::Point{500, 500}));
    ASSERT_TRUE(renderer.SetViewCenter(400, 550, 1));
    EXPECT_EQ(renderer.ViewCentre(), (tarv::render::Point{1060, 490}));
    EXPECT_EQ(renderer.UpdateSourceWindow(1920, 1080), (tarv::render::Rect{820, 355, 480, 270}));
    // Far past the corner: clamped to the picture.
    ASSERT_TRUE(renderer.SetViewCenter(-5000, -5000, 1));
    EXPECT_EQ(renderer.UpdateSourceWindow(1920, 1080), (tarv::render::Rect{1440, 810, 480, 270}));
    EXPECT_EQ(renderer.ViewCentre(), (tarv::render::Point{1680, 945}));
    // Back to level 1: the whole picture again.
    renderer.ZoomLevel = 1;
    EXPECT_EQ(renderer.UpdateSourceWindow(1920, 1080), (tarv::render::Rect{0, 0, 1920, 1080}));
}

TEST(CDecoderInterfaceTest, LayoutFollowsClientAndAspectSwitch) {
    FakeOwner owner;
    owner.window = kSomeWindow;
    CDecoderInterface renderer(&owner);
    renderer.SetClientRect({0, 0, 800, 800});
    renderer.UpdateLayout(true, 1920, 1080);
    EXPECT_EQ(renderer.PictureRect(), (tarv::render::Rect{0, 175, 800, 450}));
    renderer.UpdateLayout(false, 1920, 1080);
    EXPECT_EQ(renderer.PictureRect(), (tarv::render::Rect{0, 0, 800, 800}));
    // A resize lays the stored picture size out again with the keep-aspect switch.
    renderer.SetPictureSize(1080, 1920);
    renderer.KeepAspect = true;
    renderer.Resize();
    EXPECT_EQ(renderer.PictureRect(), (tarv::render::Rect{175, 0, 450, 800}));
    EXPECT_TRUE(renderer.TimerThreadRunning());
}

// The timer thread runs only for a player with a window, ticks the paint timer, and refreshes
// the play time, the image number and the audio tag on each tick.
TEST(CDecoderInterfaceTest, TimerThreadOnlyWithWindow) {
    FakeOwner headless;
    {
        CDecoderInterface renderer(&headless);
        EXPECT_FALSE(renderer.TimerThreadRunning());
        EXPECT_FALSE(renderer.HasPaintTimer());
        renderer.Resize();  // no window: nothing to do
        EXPECT_FALSE(renderer.TimerThreadRunning());
        std::this_thread::sleep_for(60ms);
    }
    EXPECT_EQ(headless.imageIdCalls.load(), 0);

    FakeOwner owner;
    owner.window = kSomeWindow;
    owner.playTime = 1704189600;
    owner.imageId = 7;
    CDecoderInterface renderer(&owner);
    renderer.ShowAudioTag = true;
    EXPECT_TRUE(renderer.TimerThreadRunning());
    EXPECT_TRUE(renderer.HasPaintTimer());
    ASSERT_TRUE(WaitUntil([&] { return owner.imageIdCalls.load() >= 3; }));
    ASSERT_TRUE(WaitUntil([&] { return renderer.GetOsdSettings().audioDecoderTag == "DXS_AAC"; }));
    EXPECT_EQ(renderer.PlayTime(), 1704189600);
    EXPECT_EQ(renderer.ImageID(), 7);

    renderer.ShowAudioTag = false;
    ASSERT_TRUE(WaitUntil([&] { return renderer.GetOsdSettings().audioDecoderTag.empty(); }));

    // Without the paint timer the thread runs on but nothing is painted.
    renderer.StopPaintTimer();
    EXPECT_FALSE(renderer.HasPaintTimer());
    std::this_thread::sleep_for(30ms);
    const int calls = owner.imageIdCalls.load();
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(owner.imageIdCalls.load(), calls);
    renderer.StartPaintTimer();
    renderer.StartPaintTimer();  // one paint timer, not two
    ASSERT_TRUE(WaitUntil([&] { return owner.imageIdCalls.load() > calls; }));
    renderer.StopPaintTimer();
    EXPECT_FALSE(renderer.HasPaintTimer());
}

// The paint timer ticks on deadlines of the clock, a period apart whatever a paint costs; a
// paint that runs past deadlines makes the timer skip them rather than tick them in a burst.
TEST(CDecoderInterfaceTest, PaintTicksLandOnTheirDeadlines) {
    struct Row {
        const char* name;
        uint64_t paintMs;  // what every paint takes
        size_t slowTick;   // the paint that takes slowMs instead
        uint64_t slowMs;
        std::vector<uint64_t> ticks;  // when the ticks come, from the first one
    };
    const Row rows[] = {
        {"paints take no time", 0, 99, 0, {0, 20, 40, 60, 80, 100, 120}},
        {"paints of 7 ms", 7, 99, 0, {0, 20, 40, 60, 80, 100, 120}},
        {"a paint of a whole period", 3, 2, 20, {0, 20, 40, 60, 80, 100, 120}},
        {"a paint of 25 ms", 3, 3, 25, {0, 20, 40, 60, 100, 120, 140}},
        {"a paint of 50 ms", 3, 3, 50, {0, 20, 40, 60, 120, 140, 160}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        tarv::ManualClock clock;
        tarv::ScopedClock scoped(clock);
        FakeOwner owner;
        owner.window = kSomeWindow;
        std::mutex ticksLock;  // guards ticks
        std::vector<uint64_t> ticks;
        // Each tick notes the clock, then takes its paint's time on it.
        owner.SetImageIDHook([&] {
            uint64_t paint = 0;
            {
                std::lock_guard<std::mutex> g(ticksLock);
                paint = ticks.size() == row.slowTick ? row.slowMs : row.paintMs;
                ticks.push_back(clock.NowMs());
            }
            clock.Advance(paint);
        });
        CDecoderInterface renderer(&owner);
        ASSERT_TRUE(WaitUntil([&] {
            std::lock_guard<std::mutex> g(ticksLock);
            return ticks.size() >= row.ticks.size();
        }));
        renderer.StopPaintTimer();
        std::vector<uint64_t> offsets;
        {
            std::lock_guard<std::mutex> g(ticksLock);
            for (size_t i = 0; i < row.ticks.size(); ++i) {
                offsets.push_back(ticks[i] - ticks[0]);
            }
        }
        EXPECT_EQ(offsets, row.ticks);
    }
}

// Player time sources of a tick, by player type and status.
TEST(CDecoderInterfaceTest, TickRefreshesPlayTimeAndImageByPlayerType) {
    struct Case {
        int type;
        bool session;
        int status;
        int64_t expectedTime;
        int32_t expectedImage;
    };
    const Case cases[] = {
        {1, true, 1, 5000, 1},  // live camera: its frame time, image 1
        {3, true, 1, 9000, 7},  // recordings: the play time and the stream's image number
        {3, true, 0, 0, 7},     // status 0: the play time is left alone
        {4, false, 1, 0, 1},    // no session: nothing known
        {0, true, 1, 0, 1},
    };
    for (const Case& c : cases) {
        FakeOwner owner;
        owner.window = kSomeWindow;
        owner.playerType = c.type;
        owner.session = c.session;
        owner.status = c.status;
        owner.liveTime = 5000;
        owner.playTime = 9000;
        owner.imageId = 7;
        CDecoderInterface renderer(&owner);
        ASSERT_TRUE(WaitUntil([&] { return renderer.ImageID() != -1; }));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(renderer.PlayTime(), c.expectedTime) << c.type << " " << c.status;
        EXPECT_EQ(renderer.ImageID(), c.expectedImage) << c.type << " " << c.status;
    }
}

// A timer runs outside the timer-list lock, so work done on a tick may stop the paint timer
// (a tick under the lock would wait for itself here).
TEST(CDecoderInterfaceTest, TickMayStopThePaintTimer) {
    FakeOwner owner;
    CDecoderInterface renderer(&owner);
    std::atomic<bool> stopped{false};
    owner.SetImageIDHook([&] {
        renderer.StopPaintTimer();
        stopped = true;
    });
    // Given a window, a resize starts the timer thread and the paint timer.
    owner.window = kSomeWindow;
    renderer.Resize();
    ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
    EXPECT_FALSE(renderer.HasPaintTimer());
}

// Resizing restarts the timer thread and keeps painting; destruction joins it.
TEST(CDecoderInterfaceTest, ResizeRestartsTheTimerThread) {
    FakeOwner owner;
    owner.window = kSomeWindow;
    auto renderer = std::make_unique<CDecoderInterface>(&owner);
    for (int i = 0; i < 3; ++i) {
        const int before = owner.imageIdCalls.load();
        renderer->Resize();
        EXPECT_TRUE(renderer->TimerThreadRunning());
        ASSERT_TRUE(WaitUntil([&] { return owner.imageIdCalls.load() > before; }));
    }
    renderer.reset();
    const int after = owner.imageIdCalls.load();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(owner.imageIdCalls.load(), after);
}

// Frames arriving, pictures read and paint ticks, all at once on their own threads.
TEST(CDecoderInterfaceTest, FeedReadAndTickAtOnce) {
    const EncodedVideo& clip = H264Clip();
    FakeOwner owner;
    owner.window = kSomeWindow;
    CDecoderInterface renderer(&owner);
    renderer.ShowAudioTag = true;
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        Source source;
        for (int round = 0; round < 3; ++round) {
            source.SendAll(renderer, clip, 0, clip.packets.size());
        }
    });
    std::thread reader([&] {
        CTarvPlayerImageData picture;
        while (!stop.load()) {
            if (renderer.CopyCurrentImage(picture)) {
                EXPECT_EQ(picture.width, 320);
            }
            renderer.GetCurrentImageRGB(32);
        }
    });
    std::thread pauser([&] {
        for (int i = 0; i < 20 && !stop.load(); ++i) {
            renderer.HoldPicture(i % 2 == 0);
            renderer.ZoomIn(1);
            renderer.ReleasePicture();
            renderer.Resize();
            renderer.UpdateSourceWindow(320, 240);
        }
    });
    feeder.join();
    pauser.join();
    stop = true;
    reader.join();
    // A full ring may have dropped frames on the way; a whole picture is there at the end.
    CTarvPlayerImageData last;
    ASSERT_TRUE(WaitUntil([&] { return renderer.CopyCurrentImage(last); }));
    EXPECT_EQ(last.width, 320);
    EXPECT_EQ(last.height, 240);
}

// A file-list stream with one recording: what reaches the renderer through a real receiver
// ends as the recording's last picture, the same as FFmpeg decodes it.
class StreamEnd : public CServerVideoCallback {
  public:
    void OnStreamOpened() override {}
    void OnStreamClosed() override { closed = true; }
    void OnStreamRestarted() override {}
    std::atomic<bool> closed{false};
};

TEST(CDecoderInterfaceTest, FedByAFileListReceiver) {
    tarv::test::TempDir dir;
    tarv::test::RecordingSpec spec;
    spec.video.codec = TestVideoCodec::H264;
    spec.video.width = 320;
    spec.video.height = 240;
    spec.video.fps = 25;
    spec.video.gop = 10;
    spec.video.frames = 20;
    spec.video.first_marker = 60;
    const int64_t zone = tarv::test::ZoneOffsetSeconds(spec.zone_code);
    const std::string path = dir.File(
        tarv::test::RecordingFileName(spec.start_utc + zone, spec.start_utc + zone + 1, "_CH0"));
    const auto written = tarv::test::WriteRecording(path, spec);
    const EncodedVideo video = tarv::test::EncodeVideo(spec.video);
    const auto oracle = tarv::test::OracleDecode(video);
    ASSERT_EQ(oracle.size(), 20u);

    RecordingFileInfo info;
    info.path = path;
    CMediaFile file;
    ASSERT_TRUE(file.Open(path));
    ASSERT_TRUE(ParseRecordingFile(info, file));

    FakeOwner owner;
    CDecoderInterface renderer(&owner);
    StreamEnd end;
    {
        CPlaybackVideo stream;
        stream.SetFileList({&info});
        stream.SetServerCallback(&end);
        stream.AddSink(&renderer);
        ASSERT_TRUE(stream.Open("127.0.0.1", 9, "0"));
        ASSERT_TRUE(WaitUntil([&] { return end.closed.load(); }));
        stream.RemoveSink(&renderer);
    }
    ASSERT_EQ(WaitForMarker(renderer, 79), 79);
    CTarvPlayerImageData* p = renderer.GetCurrentImage();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Md5Of(*p), oracle.back().md5);
    EXPECT_NE(renderer.GetCurrentImageRGB(24), nullptr);
}

}  // namespace
