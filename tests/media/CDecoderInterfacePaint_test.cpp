// The renderer painting a window through an offscreen paint target: layout, marker screens,
// fonts made on the paint thread, window ids taken every tick, and a paint that never holds up
// the frames the receive thread delivers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/AssembledFrame.h"
#include "media/CDecoderInterface.h"
#include "platform/OffscreenPaintTarget.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::OffscreenPaintTarget;
using tarv::test::EncodedVideo;
using tarv::test::TestVideoCodec;
using tarv::test::VideoSpec;
using tarv::test::WaitFor;

constexpr TarvWindow kWindowA = 0x400001;
constexpr TarvWindow kWindowB = 0x400002;

class FakeOwner : public CDecoderInterface::Owner {
  public:
    TarvWindow GetWindow() override { return window.load(); }
    int GetRenderMode() override { return DECODER_FFMPEG_SW; }
    int GetStatus() override { return status.load(); }
    int GetPlayerType() override { return 3; }
    bool HasSession() override { return true; }
    int64_t GetLiveTime() override { return -1; }
    int64_t GetPlayTime() override { return playTime.load(); }
    bool GetImageID(int32_t* id) override {
        *id = imageId.load();
        return true;
    }
    bool GetAudioDecoderInfo(std::string* tag) override {
        *tag = "WAVE_PCM";
        return true;
    }
    std::string GetServerName() override { return "NVR-1"; }
    std::string GetCameraName() override { return "Gate"; }
    bool GetTimeZone(float* hours) override {
        *hours = 5.75f;
        return true;
    }

    std::atomic<TarvWindow> window{0};
    std::atomic<int> status{1};
    std::atomic<int64_t> playTime{3725};
    std::atomic<int32_t> imageId{0};
};

void Send(CDecoderInterface& sink, const EncodedVideo& video, size_t from, size_t to) {
    AssembledFrame record;
    for (size_t i = from; i < to && i < video.packets.size(); ++i) {
        ASSERT_TRUE(record.Assign(video.packets[i].data.data(),
                                  static_cast<uint32_t>(video.packets[i].data.size())));
        record.codec = video.codec_type;
        record.gopIndex = video.packets[i].key ? 0 : 1;
        sink.ReceiveFrame(&record);
        record.length = 0;
    }
}

const EncodedVideo& WideClip() {
    static const EncodedVideo clip = [] {
        VideoSpec spec;
        spec.codec = TestVideoCodec::H264;
        spec.width = 320;
        spec.height = 180;
        spec.frames = 10;
        spec.gop = 10;
        return tarv::test::EncodeVideo(spec);
    }();
    return clip;
}

bool Black(uint32_t p) {
    return p == 0;
}

bool RowHasInk(const OffscreenPaintTarget::Picture& p, int y) {
    for (int x = 0; x < p.width; ++x) {
        if (!Black(p.At(x, y))) {
            return true;
        }
    }
    return false;
}

// A renderer that paints window `window` of the target, attached the way a host attaches a
// window after creating a player without one.
struct Painting {
    explicit Painting(TarvWindow window, std::shared_ptr<OffscreenPaintTarget> t)
        : target(std::move(t)) {
        renderer = std::make_unique<CDecoderInterface>(&owner);
        renderer->SetPaintTargetForTest(target);
        owner.window = window;
        renderer->StartPaintTimer();
        renderer->Resize();
    }
    // Waits for n ticks after now that left the window showing their paint; false when none
    // came.
    bool WaitForPaints(int n) {
        const uint64_t from = renderer->PaintTicks();
        return WaitFor([&] { return renderer->PaintTicks() >= from + n; });
    }
    FakeOwner owner;
    std::shared_ptr<OffscreenPaintTarget> target;
    std::unique_ptr<CDecoderInterface> renderer;
};

TEST(CDecoderInterfacePaintTest, PictureLetterboxedAndTheWindowTakenEveryTick) {
    auto target = std::make_shared<OffscreenPaintTarget>();
    target->SetWindow(kWindowA, 800, 800);
    target->SetWindow(kWindowB, 400, 200);
    Painting p(kWindowA, target);
    p.owner.playTime = 0;  // no time line over the picture
    p.renderer->ModifyOsdSettings([](OsdSettings& osd) {
        osd.showServerName = osd.showCameraName = osd.showTimeZone = false;
    });
    Send(*p.renderer, WideClip(), 0, WideClip().packets.size());
    ASSERT_TRUE(WaitFor([&] { return p.renderer->PictureRect().height == 450; }));
    ASSERT_TRUE(p.WaitForPaints(2));
    const auto shown = target->Last(kWindowA);
    ASSERT_EQ(shown.width, 800);
    for (int y = 0; y < 800; ++y) {
        EXPECT_EQ(RowHasInk(shown, y), y >= 175 && y < 625) << "row " << y;
    }
    // The window id is read every tick: a new window is painted from the next tick on, laid
    // out again after the host says it changed.
    p.owner.window = kWindowB;
    p.renderer->Resize();
    ASSERT_TRUE(WaitFor([&] { return target->Presents(kWindowB) >= 2; }));
    const uint64_t presentsA = target->Presents(kWindowA);
    ASSERT_TRUE(p.WaitForPaints(3));
    EXPECT_EQ(target->Presents(kWindowA), presentsA);
    EXPECT_EQ(p.renderer->PictureRect(), (tarv::render::Rect{22, 0, 355, 200}));
}

// Ticks that would paint what the window shows already send nothing; whatever changes what it
// should show, or takes its paint away, is painted at the next tick.
TEST(CDecoderInterfacePaintTest, OnlyTicksThatChangeTheWindowPresent) {
    struct Case {
        const char* what;
        std::function<void(Painting&)> change;
        // What the new paint shows at a pixel of the line area (x, y), if it is to be checked.
        int x = -1, y = -1;
        uint32_t colour = 0;
    };
    const Case cases[] = {
        {"new frames after quiet ticks",
         [](Painting& p) { Send(*p.renderer, WideClip(), 2, WideClip().packets.size()); }},
        {"the line colour, with no new frame",
         [](Painting& p) {
             p.renderer->ModifyOsdSettings([](OsdSettings& osd) { osd.font1Colour = 0x0000FF; });
         }},
        {"the time line, with no new frame", [](Painting& p) { p.owner.playTime = 3726; }},
        {"the active border, with no new frame", [](Painting& p) { p.renderer->ActiveView = true; },
         1, 100, 0x004EB1u},
        {"an expose of the window", [](Painting& p) { p.target->Expose(kWindowA); }},
        {"a resize of the window", [](Painting& p) {
             p.target->SetWindow(kWindowA, 300, 200);
             p.renderer->Resize();
         }}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto target = std::make_shared<OffscreenPaintTarget>();
        target->SetWindow(kWindowA, 320, 240);
        Painting p(kWindowA, target);
        Send(*p.renderer, WideClip(), 0, 2);
        ASSERT_TRUE(WaitFor([&] { return p.renderer->GetCurrentImage() != nullptr; }));
        // Settled: the pictures sent are decoded and shown.
        for (int i = 0; i < 20; ++i) {
            const uint64_t shown = p.renderer->Paints();
            ASSERT_TRUE(p.WaitForPaints(5));
            if (p.renderer->Paints() == shown) {
                break;
            }
        }
        // Quiet: nothing new for several ticks presents nothing (or the one periodic present).
        const uint64_t quiet = p.renderer->Paints();
        ASSERT_TRUE(p.WaitForPaints(10));
        EXPECT_LE(p.renderer->Paints(), quiet + 1);
        const OffscreenPaintTarget::Picture before = target->Last(kWindowA);
        const uint64_t presents = target->Presents(kWindowA);
        c.change(p);
        ASSERT_TRUE(WaitFor([&] { return target->Presents(kWindowA) > presents; }));
        ASSERT_TRUE(p.WaitForPaints(2));
        const OffscreenPaintTarget::Picture after = target->Last(kWindowA);
        if (c.x >= 0) {
            EXPECT_EQ(after.At(c.x, c.y), c.colour);
        }
        if (std::string(c.what).find("expose") == std::string::npos) {
            EXPECT_TRUE(after.width != before.width || after.pixels != before.pixels);
        } else {
            EXPECT_EQ(after.pixels, before.pixels);
        }
    }
}

TEST(CDecoderInterfacePaintTest, NoWindowNoDecoderOrAWindowThatIsGonePaintsNothing) {
    auto target = std::make_shared<OffscreenPaintTarget>();
    target->SetWindow(kWindowA, 320, 240);
    {
        // A window, but nothing decodes into the player yet.
        Painting p(kWindowA, target);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(target->Presents(kWindowA), 0u);
    }
    {
        // A window id the target does not know: ticks run and draw nothing.
        Painting p(kWindowB, target);
        Send(*p.renderer, WideClip(), 0, 3);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(p.renderer->Paints(), 0u);
        // It appears: painting starts.
        target->SetWindow(kWindowB, 320, 240);
        EXPECT_TRUE(p.WaitForPaints(1));
        // It goes: painting stops, nothing fails.
        target->SetWindow(kWindowB, 0, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        const uint64_t paints = p.renderer->Paints();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(p.renderer->Paints(), paints);
    }
}

TEST(CDecoderInterfacePaintTest, MarkerScreenIsBlackWithLinesAndBorderButNoDot) {
    auto target = std::make_shared<OffscreenPaintTarget>();
    target->SetWindow(kWindowA, 400, 300);
    Painting p(kWindowA, target);
    p.renderer->ModifyOsdSettings([](OsdSettings& osd) { osd.recordingDot = true; });
    p.renderer->ActiveView = true;
    p.owner.imageId = 257;
    // No decoder is needed for a marker screen.
    ASSERT_TRUE(p.WaitForPaints(2));
    const auto shown = target->Last(kWindowA);
    EXPECT_EQ(shown.At(1, 150), 0x004EB1u);           // border
    EXPECT_TRUE(Black(shown.At(400 - 24 + 10, 15)));  // no dot
    EXPECT_TRUE(Black(shown.At(200, 200)));           // no picture
    const OsdSettings osd = p.renderer->GetOsdSettings();
    EXPECT_EQ(osd.nameLine, "NVR-1/Gate/GMT+05:45");
    EXPECT_EQ(osd.timeLine, "01:02:05");
    // Ink of the lines: two lines at the top left, 20 px each in a 300 px window (the picture
    // rectangle of an unknown picture starts at (5, 3)).
    bool inked = false;
    for (int y = 6; y < 6 + 40 && !inked; ++y) {
        for (int x = 8; x < 200 && !inked; ++x) {
            inked = shown.At(x, y) != 0 && shown.At(x, y) != 0x004EB1u;
        }
    }
    EXPECT_TRUE(inked);
}

TEST(CDecoderInterfacePaintTest, FontsFollowTheStoredSizesAndTheWindow) {
    auto target = std::make_shared<OffscreenPaintTarget>();
    target->SetWindow(kWindowA, 640, 600);
    Painting p(kWindowA, target);
    p.owner.imageId = 256;
    auto heights = [&] {
        const OsdSettings osd = p.renderer->GetOsdSettings();
        return std::make_pair(osd.font1LineHeight, osd.font2LineHeight);
    };
    ASSERT_TRUE(WaitFor([&] { return heights() == std::make_pair(30, 30); }));
    // Sizes set from several host threads while the paint thread draws: they are only stored,
    // and the paint thread makes the fonts.
    std::vector<std::thread> setters;
    for (int t = 0; t < 3; ++t) {
        setters.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                p.renderer->ModifyOsdSettings([&](OsdSettings& osd) {
                    osd.font1Size = 22 + (i + t) % 30;
                    osd.font2Size = 12 + i % 20;
                });
            }
        });
    }
    for (auto& s : setters) {
        s.join();
    }
    p.renderer->ModifyOsdSettings([](OsdSettings& osd) {
        osd.font1Size = 40;
        osd.font2Size = 25;
    });
    EXPECT_TRUE(WaitFor([&] { return heights() == std::make_pair(40, 25); }));
    p.renderer->ModifyOsdSettings([](OsdSettings& osd) { osd.font1Size = osd.font2Size = 0; });
    target->SetWindow(kWindowA, 640, 300);
    p.renderer->Resize();
    EXPECT_TRUE(WaitFor([&] { return heights() == std::make_pair(20, 15); }));
}

// A target whose window copy stalls until the test lets it go.
class StallingTarget : public OffscreenPaintTarget {
  public:
    bool Present(uintptr_t window, cairo_surface_t* image) override {
        {
            std::unique_lock<std::mutex> lock(stallLock_);
            inside_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !stall_; });
        }
        return OffscreenPaintTarget::Present(window, image);
    }
    bool WaitInside() {
        std::unique_lock<std::mutex> lock(stallLock_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_; });
    }
    void Release() {
        std::lock_guard<std::mutex> lock(stallLock_);
        stall_ = false;
        changed_.notify_all();
    }

  private:
    std::mutex stallLock_;  // guards inside_, stall_
    std::condition_variable changed_;
    bool inside_ = false;
    bool stall_ = true;
};

TEST(CDecoderInterfacePaintTest, AStalledPaintDoesNotHoldUpFrameDelivery) {
    auto target = std::make_shared<StallingTarget>();
    target->SetWindow(kWindowA, 320, 180);
    Painting p(kWindowA, target);
    Send(*p.renderer, WideClip(), 0, 2);
    ASSERT_TRUE(target->WaitInside());
    // The paint thread is inside the window copy. Frames still go in, pictures still come out.
    std::atomic<bool> delivered{false};
    std::thread receive([&] {
        Send(*p.renderer, WideClip(), 2, WideClip().packets.size());
        delivered = true;
    });
    EXPECT_TRUE(WaitFor([&] { return delivered.load(); }));
    EXPECT_TRUE(WaitFor([&] { return p.renderer->GetCurrentImageRGB(24) != nullptr; }));
    target->Release();
    receive.join();
}

TEST(CDecoderInterfacePaintTest, TimedTextsReplacedWhileThePaintThreadReadsThem) {
    auto target = std::make_shared<OffscreenPaintTarget>();
    target->SetWindow(kWindowA, 320, 240);
    Painting p(kWindowA, target);
    Send(*p.renderer, WideClip(), 0, 2);
    p.renderer->ModifyOsdSettings([](OsdSettings& osd) { osd.showSubtitles = true; });
    std::atomic<bool> stop{false};
    std::thread replacer([&] {
        for (int i = 0; !stop.load(); ++i) {
            std::vector<PosTextEntry> pos;
            for (int k = 0; k < 50; ++k) {
                pos.push_back({"1", 3700 + k, "pos" + std::to_string(k) + " "});
            }
            auto gps = std::make_shared<TimedTextList>();
            gps->Append(3725, 3725, "gps " + std::to_string(i));
            p.renderer->SetTimedTexts(
                std::make_shared<const std::vector<PosTextEntry>>(std::move(pos)), gps, nullptr);
        }
    });
    // Paints keep reading the lists; moving the play time makes them build the texts again.
    for (int64_t t = 3720; t < 3730; ++t) {
        p.owner.playTime = t;
        ASSERT_TRUE(p.WaitForPaints(2));
    }
    stop = true;
    replacer.join();
    p.owner.playTime = 3725;
    ASSERT_TRUE(
        WaitFor([&] { return p.renderer->GetOsdSettings().subtitleText == "pos23 pos24 pos25 "; }));
    EXPECT_EQ(p.renderer->GetOsdSettings().recordTextLine.rfind("gps ", 0), 0u);
}

}  // namespace
