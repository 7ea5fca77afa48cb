// A renderer whose player paints through the pooled renderer of the hardware path reaches the
// pool only through the installed IHardwareVideo: a fake pool sees each paint with the window,
// its size and the picture; a resize empties the pool; a pool that shows nothing, or none
// installed, leaves the window to the renderer's own composition.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "media/AssembledFrame.h"
#include "media/CDecoderInterface.h"
#include "media/CTarvPlayerImageData.h"
#include "media/IHardwareVideo.h"
#include "platform/OffscreenPaintTarget.h"
#include "tests/support/ScopedPlugIn.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"

namespace {

using tarv::OffscreenPaintTarget;
using tarv::test::EncodedVideo;
using tarv::test::ScopedHardwareVideo;
using tarv::test::TestVideoCodec;
using tarv::test::VideoSpec;
using tarv::test::WaitFor;

// Runs a real renderer against a scripted pool and an offscreen window, one round per row of a
// case table. The owner's flag and the installed pool together decide whether paint ticks go to
// the pool, and the pool's fixed answer decides whether the renderer composes the picture itself.
// Frames go in on the test's thread while ticks paint on the renderer's own, so the pool records
// what it is given under a lock and the test waits on counters. Each round resizes before frames
// are sent and again at the end, counting how often the pool is emptied.
constexpr TarvWindow kWindow = 0x400011;

class PoolOwner : public CDecoderInterface::Owner {
  public:
    explicit PoolOwner(bool direct3D) : direct3D_(direct3D) {}
    TarvWindow GetWindow() override { return kWindow; }
    int GetRenderMode() override { return DECODER_FFMPEG_SW; }
    int GetStatus() override { return 1; }
    int GetPlayerType() override { return 3; }
    bool HasSession() override { return true; }
    int64_t GetLiveTime() override { return -1; }
    // Zero keeps the time line off the picture, and image number 0 below asks for the decoded
    // picture, not a marker screen.
    int64_t GetPlayTime() override { return 0; }
    bool GetImageID(int32_t* id) override {
        *id = 0;
        return true;
    }
    bool GetAudioDecoderInfo(std::string* tag) override {
        *tag = "";
        return true;
    }
    bool PaintsWithDirect3D() override { return direct3D_; }

  private:
    const bool direct3D_;
};

// Answers each paint with the value given at construction: 0 claims the picture was shown, -1 that
// nothing was, which sends the renderer to its own composition.
class FakePool : public IHardwareVideo {
  public:
    explicit FakePool(int32_t answer) : answer_(answer) {}
    CDecoderObj* NewHardwareDecoder() override { return nullptr; }
    int32_t PaintThroughPool(uintptr_t window, int clientWidth, int clientHeight,
                             const OsdSettings&, CTarvPlayerImageData& picture) override {
        std::lock_guard<std::mutex> guard(lock_);
        ++paints_;
        window_ = window;
        clientWidth_ = clientWidth;
        clientHeight_ = clientHeight;
        pictureWidth_ = picture.width;
        pictureHeight_ = picture.height;
        return answer_;
    }
    // Atomic and outside the lock, because the test reads the count directly after Resize.
    void ClearPool() override { clears.fetch_add(1); }

    struct Seen {
        int paints = 0;
        uintptr_t window = 0;
        int clientWidth = 0;
        int clientHeight = 0;
        int pictureWidth = 0;
        int pictureHeight = 0;
    };
    // Copies all fields under one lock, so the sizes belong to the same paint as the count.
    Seen Last() {
        std::lock_guard<std::mutex> guard(lock_);
        return {paints_, window_, clientWidth_, clientHeight_, pictureWidth_, pictureHeight_};
    }
    std::atomic<int> clears{0};

  private:
    const int32_t answer_;
    std::mutex lock_;  // guards the fields below
    int paints_ = 0;
    uintptr_t window_ = 0;
    int clientWidth_ = 0;
    int clientHeight_ = 0;
    int pictureWidth_ = 0;
    int pictureHeight_ = 0;
};

const EncodedVideo& Clip() {
    // Encoded on first use and then shared by every case.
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

// A failed ASSERT here returns from this helper only; the calling test carries on.
void SendClip(CDecoderInterface& sink) {
    AssembledFrame record;
    for (const auto& packet : Clip().packets) {
        ASSERT_TRUE(record.Assign(packet.data.data(), static_cast<uint32_t>(packet.data.size())));
        record.codec = Clip().codec_type;
        record.gopIndex = packet.key ? 0 : 1;
        sink.ReceiveFrame(&record);
        // The same record is refilled for the next packet.
        record.length = 0;
    }
}

TEST(CDecoderInterfacePool, PaintsThroughTheInstalledPool) {
    struct Case {
        const char* what;
        bool installed;
        bool direct3D;
        int32_t answer;
        // Both flags hold when the pool is asked but answers -1: it counts the paint and the
        // window still gets the renderer's own.
        bool poolPaints;
        bool composition;  // the renderer's own paint reaches the window
    };
    const Case cases[] = {
        {"the pool shows the picture", true, true, 0, true, false},
        {"the pool shows nothing", true, true, -1, true, true},
        {"no pool installed", false, true, 0, false, true},
        {"a player without the Direct3D probe", true, false, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh pool per case starts its counters at zero.
        FakePool pool(c.answer);
        ScopedHardwareVideo installed(c.installed ? &pool : nullptr);
        auto target = std::make_shared<OffscreenPaintTarget>();
        target->SetWindow(kWindow, 640, 360);
        PoolOwner owner(c.direct3D);
        auto renderer = std::make_unique<CDecoderInterface>(&owner);
        renderer->SetPaintTargetForTest(target);
        renderer->StartPaintTimer();
        renderer->Resize();
        // The check follows without waiting, so the pool must be emptied before Resize returns.
        EXPECT_EQ(pool.clears.load(), c.installed && c.direct3D ? 1 : 0);
        SendClip(*renderer);
        if (c.poolPaints) {
            // Waiting for the second paint also puts any early black present behind, which the
            // count taken further down relies on.
            ASSERT_TRUE(WaitFor([&] { return pool.Last().paints >= 2; }));
            const FakePool::Seen seen = pool.Last();
            EXPECT_EQ(seen.window, kWindow);
            EXPECT_EQ(seen.clientWidth, 640);
            EXPECT_EQ(seen.clientHeight, 360);
            EXPECT_EQ(seen.pictureWidth, 320);
            EXPECT_EQ(seen.pictureHeight, 180);
        }
        if (c.composition) {
            EXPECT_TRUE(WaitFor([&] { return target->Presents(kWindow) >= 1; }));
        } else {
            // Once the pool shows pictures the composition presents nothing more. (A tick that
            // finds the decoder made between the pool's check and its own may present the
            // window black before the first picture.)
            const uint64_t presents = target->Presents(kWindow);
            const int from = pool.Last().paints;
            ASSERT_TRUE(WaitFor([&] { return pool.Last().paints >= from + 3; }));
            EXPECT_EQ(target->Presents(kWindow), presents);
        }
        // These cases have already waited for a composed present, so ticks have painted and a
        // count of 0 means the pool was passed over.
        if (!c.poolPaints) {
            EXPECT_EQ(pool.Last().paints, 0);
        }
        renderer->Resize();
        // The count is cumulative: one from the first resize and one from this.
        EXPECT_EQ(pool.clears.load(), c.installed && c.direct3D ? 2 : 0);
        // Ends the renderer while the owner and pool its ticks use still exist.
        renderer.reset();
    }
}

}  // namespace
