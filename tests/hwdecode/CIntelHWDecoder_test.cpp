/*
 * Runs the hardware decoder against an in-memory SDK, VA driver and display device, and in the
 * last test against the real library. Constructing a decoder runs a capability test whose passed
 * answer is kept for the whole process, so tests clear it before they build one. A decoder then
 * gets Reset and a window, its first fed frame supplies the stream header, and later frames go
 * through decode, synchronise and delivery to an output thread. FakeHardware is declared before
 * the decoders that use it, so they are destroyed while the fakes are still active.
 */
#include "hwdecode/CIntelHWDecoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "hwdecode/GpuDetection.h"
#include "hwdecode/HardwareVideo.h"
#include "media/CTarvPlayerImageData.h"
#include "media/CodecType.h"
#include "media/CreateVideoDecoder.h"
#include "media/IPainter.h"
#include "tests/hwdecode/FakeMfx.h"
#include "tests/support/ScopedPlugIn.h"

using namespace hwdecode;
namespace fs = std::filesystem;

namespace {

// FakeDevice only stores the window value it is given, so this number need not name an open
// window.
constexpr TarvWindow kWindow = 0x4400001;

// A decoder on the fakes, reset and given its window as the owner does.
std::unique_ptr<CIntelHWDecoder> MakeDecoder(FakeHardware& hw) {
    // Has to come before the construction below: the constructor itself runs the capability test,
    // and an answer kept from an earlier test would hide this test's fakes.
    CIntelHWDecoder::ResetCapabilityForTest();
    auto decoder = std::make_unique<CIntelHWDecoder>(hw.environment);
    decoder->Reset(true);
    decoder->SetWindow(kWindow);
    return decoder;
}

// Feeds frames until the decoder is running (the first completes the header).
void StartDecoding(CIntelHWDecoder& decoder) {
    // 16 bytes exceed the fake's default headerBytes of 4, so one frame completes the header.
    // These bytes stay buffered and are decoded together with the next frame. The ASSERT lines
    // leave only this helper; the calling test goes on after a failure.
    auto frame = MakeFrame(CODEC_H264, 16);
    decoder.DecodeFrame(frame.get());
    ASSERT_FALSE(decoder.NeedsInitialisation());
    ASSERT_FALSE(decoder.IsResetRequested());
}

// Polls on the calling thread every 5 ms, up to 2000 times, which makes at least 10 seconds before
// it gives up. The condition is checked once more after the last sleep, so a change during that
// sleep still counts.
bool WaitFor(const std::function<bool()>& condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// A sysfs root with one Intel render node, removed again with the object. The process id in the
// path keeps test processes running side by side apart; within one process two trees would share
// the directory, so only one may exist at a time.
struct SysfsTree {
    explicit SysfsTree(const std::string& device) {
        root = fs::temp_directory_path() / ("tarv-hw-sysfs-" + std::to_string(getpid()));
        fs::remove_all(root);
        const fs::path dir = root / "class" / "drm" / "renderD128" / "device";
        fs::create_directories(dir);
        // Each temporary stream is closed at the end of its statement, so the files are complete
        // before a decoder reads them.
        std::ofstream(dir / "vendor") << "0x8086\n";
        std::ofstream(dir / "device") << device << "\n";
    }
    ~SysfsTree() { fs::remove_all(root); }
    fs::path root;
};

}  // namespace

TEST(CIntelHWDecoder, CapabilityTestRunsOncePerProcess) {
    FakeHardware hw;
    auto first = MakeDecoder(hw);
    EXPECT_TRUE(first->IsHardwareDecodeSupported());
    EXPECT_FALSE(first->IsD3D11Used());
    // One session serves both the hardware and the HEVC question; a separate session for the HEVC
    // probe would make this 2.
    ASSERT_EQ(hw.sdk.initImpls.size(), 1u);
    EXPECT_EQ(hw.sdk.initImpls[0], kImplAnyViaVaapi);
    EXPECT_EQ(hw.device.inits, 1);
    // A second instance builds no test session and no device and answers the same.
    CIntelHWDecoder second(hw.environment);
    EXPECT_TRUE(second.IsHardwareDecodeSupported());
    EXPECT_EQ(hw.sdk.initImpls.size(), 1u);
    EXPECT_EQ(hw.device.inits, 1);
    // The first decoder is still alive here, so zero shows that the test session was closed and
    // that Reset and SetWindow opened none.
    EXPECT_EQ(hw.sdk.openSessions, 0);
}

// Each row scripts the session and the device, then checks both answers and whether the result is
// kept. A failed test is repeated by the next instance, while a passed one is not, even when its
// answer is no.
TEST(CIntelHWDecoder, CapabilityAnswersTable) {
    struct Case {
        const char* name;
        const char* device;  // PCI device id of an Intel node; null: no node
        mfxStatus initStatus;
        mfxIMPL impl;
        mfxStatus deviceInit;
        bool hardware;
        bool hevc;
        bool passed;  // a later instance skips the test
    };
    // The two answers are independent: when the device fails, hardware decoding is refused
    // although the HEVC probe for 0x1916 says yes. The software row is the opposite kind of no:
    // the test itself passed, so it is not run again.
    const Case cases[] = {
        {"no implementation", nullptr, MFX_ERR_UNSUPPORTED, 0, MFX_ERR_NONE, false, false, false},
        {"software implementation", nullptr, MFX_ERR_NONE, MFX_IMPL_SOFTWARE, MFX_ERR_NONE, false,
         false, true},
        {"device fails", "0x1916", MFX_ERR_NONE, MFX_IMPL_HARDWARE, MFX_ERR_DEVICE_FAILED, false,
         true, false},
        {"HD 4600: no HEVC", "0x0412", MFX_ERR_NONE, MFX_IMPL_HARDWARE, MFX_ERR_NONE, true, false,
         true},
        {"HD 520: HEVC", "0x1916", MFX_ERR_NONE, MFX_IMPL_HARDWARE, MFX_ERR_NONE, true, true, true},
    };
    for (const Case& c : cases) {
        FakeHardware hw;
        std::unique_ptr<SysfsTree> tree;
        // Without a device id the root stays the nonexistent path set by FakeHardware, so no Intel
        // generation is found.
        if (c.device) {
            tree = std::make_unique<SysfsTree>(c.device);
            hw.environment.sysfsRoot = tree->root.string();
        }
        hw.sdk.initStatus = c.initStatus;
        hw.sdk.impl = c.impl;
        hw.device.initStatus = c.deviceInit;
        auto decoder = MakeDecoder(hw);
        EXPECT_EQ(decoder->IsHardwareDecodeSupported(), c.hardware) << c.name;
        EXPECT_EQ(decoder->IsHEVCHardwareDecodeSupported(), c.hevc) << c.name;
        // The HEVC probe's session is closed with the test.
        EXPECT_EQ(hw.sdk.openSessions, 0) << c.name;
        const size_t sessions = hw.sdk.initImpls.size();
        // Built without clearing the capability first. If the answer was kept, the number of
        // MFXInit calls stays the same; if not, the constructor tests again and the number grows.
        CIntelHWDecoder later(hw.environment);
        EXPECT_EQ(hw.sdk.initImpls.size() == sessions, c.passed) << c.name;
    }
}

// The generation that decides the HEVC probe is the one of the Intel node the session's adapter
// names, which is also the node the test device opens; not that of whichever Intel node is first.
TEST(CIntelHWDecoder, HevcIsJudgedByTheNodeOfTheSessionsAdapter) {
    // Rows two and three hold the same ids in swapped nodes. Code that looked only at renderD128
    // would pass the first row but fail both others: it would answer no for 0x0412 in row two and
    // yes for 0x5912 in row three.
    const struct {
        const char* name;
        const char* first;   // PCI device id of renderD128 (Intel)
        const char* second;  // PCI device id of renderD129 (Intel)
        mfxIMPL impl;
        int adapter;
        bool hevc;
    } cases[] = {
        {"first adapter, HD 4600", "0x0412", "0x5912", MFX_IMPL_HARDWARE, 0, false},
        {"second adapter, HD 630", "0x0412", "0x5912", MFX_IMPL_HARDWARE2, 1, true},
        {"second adapter, HD 4600", "0x5912", "0x0412", MFX_IMPL_HARDWARE2, 1, false},
    };
    for (const auto& c : cases) {
        const fs::path root =
            fs::temp_directory_path() / ("tarv-hw-two-" + std::to_string(getpid()));
        // The cases share one path, so leftovers of an earlier case or run are cleared before the
        // two nodes are written.
        fs::remove_all(root);
        for (const auto& [name, device] :
             {std::pair{"renderD128", c.first}, std::pair{"renderD129", c.second}}) {
            const fs::path dir = root / "class" / "drm" / name / "device";
            fs::create_directories(dir);
            std::ofstream(dir / "vendor") << "0x8086\n";
            std::ofstream(dir / "device") << device << "\n";
        }
        FakeHardware hw;
        hw.environment.sysfsRoot = root.string();
        hw.sdk.impl = c.impl | MFX_IMPL_VIA_VAAPI;
        auto decoder = MakeDecoder(hw);
        // Already set by the capability test inside MakeDecoder. MFX_IMPL_HARDWARE stands for
        // adapter 0 and MFX_IMPL_HARDWARE2 for adapter 1, which maps to renderD129 because render
        // nodes count from 128.
        EXPECT_EQ(hw.device.lastAdapter, c.adapter) << c.name;
        EXPECT_EQ(RenderNodeDevicePath(c.adapter, root.string()),
                  "/dev/dri/renderD" + std::to_string(128 + c.adapter))
            << c.name;
        EXPECT_TRUE(decoder->IsHardwareDecodeSupported()) << c.name;
        EXPECT_EQ(decoder->IsHEVCHardwareDecodeSupported(), c.hevc) << c.name;
        fs::remove_all(root);
    }
}

TEST(CIntelHWDecoder, ThroughTheFactoryAndTheProbe) {
    tarv::test::ScopedHardwareVideo installed(&HardwareVideo::Instance());
    FakeHardware hw;
    // The factory and the probe take no environment argument, so the fakes reach their decoders
    // through this process-wide default.
    CIntelHWDecoder::SetDefaultEnvironmentForTest(&hw.environment);
    CIntelHWDecoder::ResetCapabilityForTest();
    // Each flag starts as the opposite of the expected answer, so a probe that leaves one
    // unwritten fails.
    bool d3d11 = true;
    bool hardware = false;
    bool hevc = true;
    ProbeHardwareDecode(&d3d11, &hardware, &hevc);
    EXPECT_FALSE(d3d11);
    EXPECT_TRUE(hardware);
    EXPECT_FALSE(hevc);  // no Intel generation known
    std::unique_ptr<CDecoderObj> object(CreateVideoDecoder(DECODER_HARDWARE));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetDecoderType(), DECODER_HARDWARE);
    object.reset();

    // A GPU that does not answer: the factory gives the software decoder.
    CIntelHWDecoder::ResetCapabilityForTest();
    // The clearing just above matters: the earlier test passed, so without it the kept yes would
    // be used and this failing status would not be seen.
    hw.sdk.initStatus = MFX_ERR_UNSUPPORTED;
    object.reset(CreateVideoDecoder(DECODER_HARDWARE));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetDecoderType(), DECODER_FFMPEG_SW);
    // The default points at a local object, so it is taken back before hw is destroyed, and the
    // capability learned from the fakes goes with it.
    CIntelHWDecoder::SetDefaultEnvironmentForTest(nullptr);
    CIntelHWDecoder::ResetCapabilityForTest();
}

TEST(CIntelHWDecoder, DecodesPresentsAndHandsFramesToTheOutputThread) {
    FakeHardware hw;
    auto decoder = MakeDecoder(hw);
    StartDecoding(*decoder);
    for (int i = 0; i < 10; ++i) {
        auto frame = MakeFrame(CODEC_H264, 100, static_cast<uint8_t>(i));
        EXPECT_TRUE(decoder->DecodeFrame(frame.get()));
    }
    EXPECT_FALSE(decoder->IsResetRequested());
    // Ten frames and not eleven: the 16 bytes left from the header are joined to the first frame's
    // 100.
    EXPECT_EQ(hw.device.renders, 10);
    EXPECT_EQ(decoder->GetPictureStatus(), 5);
    int area = 0, width = 0, height = 0;
    EXPECT_TRUE(decoder->GetPictureSize(&area, &width, &height));
    EXPECT_EQ(width, 64);
    // The crop height of the fake header, not the surface height of 32.
    EXPECT_EQ(height, 30);
    // At most the asynchronous depth waits to be synchronised; the rest reach the output thread.
    EXPECT_TRUE(WaitFor([&] { return decoder->DeliveredCount() == decoder->SyncedCount(); }));
    // Ten frames were decoded and up to four may wait in the output pool, which leaves at least 10
    // - 4 = 6 synchronised.
    EXPECT_GE(decoder->SyncedCount(), 6u);
    decoder->Close();
    decoder.reset();
    // Checked after the decoder is destroyed but while hw still lives, as the fakes hold the
    // record of what was not released.
    EXPECT_TRUE(hw.va.alive.empty());
    EXPECT_EQ(hw.sdk.openSessions, 0);
}

// Each row runs on a fresh decoder and counts the calls to the fake frame decoder. A normally
// decoded frame costs two calls, one that takes all the bytes and one that answers
// MFX_ERR_MORE_DATA. The frame that completes the header costs none.
TEST(CIntelHWDecoder, DecodeEdgeTable) {
    struct Case {
        const char* name;
        std::function<void(FakeHardware&, CIntelHWDecoder&)> act;
        bool resetRequested;
        int decodeCalls;
    };
    const Case cases[] = {
        {"a partial header waits for more",
         [](FakeHardware& hw, CIntelHWDecoder& d) {
             // The first 16 bytes fall short of 24, the next 16 make 32. The 32 checked below
             // proves that the parts are appended and not replaced.
             hw.sdk.headerBytes = 24;
             auto part = MakeFrame(CODEC_H264, 16);
             d.DecodeFrame(part.get());
             EXPECT_TRUE(d.NeedsInitialisation());
             d.DecodeFrame(part.get());
             EXPECT_FALSE(d.NeedsInitialisation());
             EXPECT_EQ(hw.sdk.lastHeaderBytes, 32u);
         },
         false, 0},
        {"an oversize frame requests a reset",
         [](FakeHardware&, CIntelHWDecoder& d) {
             StartDecoding(d);
             // With the 16 bytes kept from StartDecoding, this frame goes beyond
             // kBitstreamInitialBytes by exactly 16.
             auto big = MakeFrame(CODEC_H264, kBitstreamInitialBytes);
             d.DecodeFrame(big.get());
         },
         true, 0},
        {"MxPEG is kept but never decoded",
         [](FakeHardware&, CIntelHWDecoder& d) {
             StartDecoding(d);
             // Three frames make 900 KiB and still fit; the fourth would bring 1200 KiB plus the
             // 16 header bytes. The row therefore depends on the buffer limit lying between these
             // sizes.
             auto mxpeg = MakeFrame(CODEC_MXPEG, 300 * 1024);
             for (int i = 0; i < 3; ++i) {
                 d.DecodeFrame(mxpeg.get());
                 EXPECT_FALSE(d.IsResetRequested());
             }
             d.DecodeFrame(mxpeg.get());  // the buffer is full
         },
         true, 0},
        {"MPEG-4 Part 2 is not taken for H.264",
         [](FakeHardware& hw, CIntelHWDecoder& d) {
             auto mpeg4 = MakeFrame(CODEC_MPEG4, 64);
             d.DecodeFrame(mpeg4.get());
             EXPECT_TRUE(d.NeedsInitialisation());
             EXPECT_EQ(hw.sdk.headerCalls, 0);
         },
         false, 0},
        {"a busy device is asked again",
         [](FakeHardware& hw, CIntelHWDecoder& d) {
             StartDecoding(d);
             // Four calls follow: two busy answers, one that decodes the joined 80 bytes, and one
             // that finds no more data.
             hw.sdk.decodeScript = {MFX_WRN_DEVICE_BUSY, MFX_WRN_DEVICE_BUSY};
             auto frame = MakeFrame(CODEC_H264, 64);
             d.DecodeFrame(frame.get());
             EXPECT_EQ(hw.device.renders, 1);  // the joined bytes give one frame here
         },
         false, 4},
        {"a device that stays busy gives up",
         [](FakeHardware& hw, CIntelHWDecoder& d) {
             StartDecoding(d);
             // Ten more busy answers than the retry limit, so the decoder gives up before the
             // script runs out. It makes the first try and kMaxBusyRetries more, which leaves nine
             // entries to clear before the decoder is destroyed.
             hw.sdk.decodeScript.assign(CIntelHWDecoder::kMaxBusyRetries + 10, MFX_WRN_DEVICE_BUSY);
             auto frame = MakeFrame(CODEC_H264, 64);
             d.DecodeFrame(frame.get());
             hw.sdk.decodeScript.clear();
         },
         false, CIntelHWDecoder::kMaxBusyRetries + 1},
        {"a new header drains and requests a reset",
         [](FakeHardware& hw, CIntelHWDecoder& d) {
             StartDecoding(d);
             auto frame = MakeFrame(CODEC_H264, 64);
             d.DecodeFrame(frame.get());
             d.DecodeFrame(frame.get());
             // Set only after two frames, which used four calls. The scripted status is the fifth
             // and the drain, which gets MFX_ERR_MORE_DATA at once, is the sixth.
             hw.sdk.decodeScript = {MFX_ERR_INCOMPATIBLE_VIDEO_PARAM};
             d.DecodeFrame(frame.get());
             EXPECT_EQ(hw.sdk.drainCalls, 1);
             EXPECT_EQ(d.DeliveredCount(), d.SyncedCount());
             EXPECT_EQ(d.SyncedCount(), 2u);  // everything queued was synchronised
         },
         true, 6},
        {"a reset request stops decoding",
         [](FakeHardware&, CIntelHWDecoder& d) {
             StartDecoding(d);
             d.RequestReset();
             auto frame = MakeFrame(CODEC_H264, 64);
             d.DecodeFrame(frame.get());
         },
         true, 0},
    };
    for (const Case& c : cases) {
        FakeHardware hw;
        auto decoder = MakeDecoder(hw);
        c.act(hw, *decoder);
        EXPECT_EQ(decoder->IsResetRequested(), c.resetRequested) << c.name;
        // Read before the decoder is destroyed, so that calls made during teardown cannot enter
        // the count.
        EXPECT_EQ(hw.sdk.decodeCalls, c.decodeCalls) << c.name;
        decoder.reset();
        EXPECT_TRUE(hw.va.alive.empty()) << c.name;
    }
}

TEST(CIntelHWDecoder, AStickyOutputErrorNeverHangsTheDrain) {
    FakeHardware hw;
    auto decoder = MakeDecoder(hw);
    StartDecoding(*decoder);
    // The next delivered frame is to be converted, and reading the surface fails.
    hw.va.mapFails = true;
    // Asks for a picture, so the output thread has to read the surface; a frame that nobody asked
    // for would not meet the failing map.
    decoder->RequestPicture();
    auto frame = MakeFrame(CODEC_H264, 64);
    decoder->DecodeFrame(frame.get());
    decoder->DecodeFrame(frame.get());
    hw.sdk.syncStatus = MFX_ERR_NONE;
    // Until the future is ready the test thread leaves hw and the decoder alone, because the
    // lambda changes the script and feeds a frame without a lock.
    auto done = std::async(std::launch::async, [&] {
        hw.sdk.decodeScript = {MFX_ERR_INCOMPATIBLE_VIDEO_PARAM};
        decoder->DecodeFrame(frame.get());
    });
    // Frames wait in the output pool (depth 4), so force synchronisation by the drain.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(decoder->OutputError(), MFX_ERR_NONE);
    EXPECT_TRUE(decoder->IsResetRequested());
    // Later frames append and return at once.
    decoder->DecodeFrame(frame.get());
}

// Calls the conversion directly with a hand-made surface, so the result does not depend on the
// output thread or on frames being fed.
TEST(CIntelHWDecoder, DeliverOutputSplitsNv12IntoExactI420Planes) {
    FakeHardware hw;
    auto decoder = MakeDecoder(hw);
    // 4 x 2 NV12 with pitch 8: Y rows then one interleaved chroma row.
    uint8_t y[16] = {1, 2, 3, 4, 90, 91, 92, 93, 5, 6, 7, 8, 94, 95, 96, 97};
    // U and V alternate. With width 4 only 10, 20, 11, 21 belong to the picture; the other four
    // bytes are padding up to the pitch, and they are copied too.
    uint8_t uv[8] = {10, 20, 11, 21, 12, 22, 13, 23};
    mfxFrameSurface1 surface{};
    surface.Info.FourCC = MFX_FOURCC_NV12;
    surface.Info.Width = 4;
    surface.Info.Height = 2;
    surface.Info.CropW = 4;
    surface.Info.CropH = 2;
    surface.Data.Pitch = 8;
    surface.Data.Y = y;
    surface.Data.UV = uv;
    surface.Data.FrameOrder = 7;
    ASSERT_EQ(decoder->DeliverOutput(&surface), MFX_ERR_NONE);
    CTarvPlayerImageData* picture = decoder->GetPicture();
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->format, 3);
    EXPECT_EQ(picture->width, 4);
    EXPECT_EQ(picture->height, 2);
    EXPECT_EQ(picture->frameNumber, 7);
    // The luma plane keeps the source pitch with its padding, 8 x 2 = 16 bytes. Each chroma plane
    // has half the pitch and half the rows, 4 x 1 = 4 bytes.
    EXPECT_EQ(picture->pitch[0], 8);
    EXPECT_EQ(picture->pitch[1], 4);
    EXPECT_EQ(picture->pitch[2], 4);
    ASSERT_EQ(picture->length[0], 16u);
    EXPECT_EQ(std::vector<uint8_t>(picture->plane[0], picture->plane[0] + 16),
              std::vector<uint8_t>(y, y + 16));
    ASSERT_EQ(picture->length[1], 4u);
    ASSERT_EQ(picture->length[2], 4u);
    EXPECT_EQ(std::vector<uint8_t>(picture->plane[1], picture->plane[1] + 4),
              (std::vector<uint8_t>{10, 11, 12, 13}));
    EXPECT_EQ(std::vector<uint8_t>(picture->plane[2], picture->plane[2] + 4),
              (std::vector<uint8_t>{20, 21, 22, 23}));

    // The same frame order again leaves the picture untouched.
    uv[0] = 99;
    // The source byte was changed to 99 while the order stayed 7, so the old 10 shows that a
    // repeated order is not converted again.
    ASSERT_EQ(decoder->DeliverOutput(&surface), MFX_ERR_NONE);
    EXPECT_EQ(picture->plane[1][0], 10);
    // A smaller crop gives the smaller size; the planes stay whole.
    surface.Data.FrameOrder = 8;
    surface.Info.CropW = 3;
    ASSERT_EQ(decoder->DeliverOutput(&surface), MFX_ERR_NONE);
    EXPECT_EQ(picture->width, 3);
    // The pointer fetched earlier is still used: the new order 8 refilled the same picture object,
    // now with the changed byte.
    EXPECT_EQ(picture->plane[1][0], 99);
    EXPECT_EQ(decoder->DeliverOutput(nullptr), MFX_ERR_NULL_PTR);
    // A pitch below the width is refused.
    surface.Data.FrameOrder = 9;
    // The order is new, so this call cannot count as a repeat; the pitch of 2 is less than the
    // surface width of 4.
    surface.Data.Pitch = 2;
    EXPECT_EQ(decoder->DeliverOutput(&surface), MFX_ERR_UNSUPPORTED);
}

namespace {
// Counts the notifications and keeps the last frame number: -1 means not called yet, -2 means
// called without a picture. The fields are atomic because the test polls them while another thread
// may deliver.
class RecordingPainter : public IPainter {
  public:
    void OnPicture(CTarvPlayerImageData* picture) override {
        ++calls;
        frame = picture ? picture->frameNumber : -2;
    }
    std::atomic<int> calls{0};
    std::atomic<int> frame{-1};
};
}  // namespace

TEST(CIntelHWDecoder, ARequestedPictureReachesThePainterOnce) {
    FakeHardware hw;
    auto decoder = MakeDecoder(hw);
    RecordingPainter painter;
    decoder->SetPainter(&painter);
    StartDecoding(*decoder);
    decoder->RequestPictureAndNotify();
    // With up to four frames waiting in the pool, eight fed frames make at least four reach the
    // output. One request must still give only one notification.
    for (int i = 0; i < 8; ++i) {
        auto frame = MakeFrame(CODEC_H264, 64);
        decoder->DecodeFrame(frame.get());
    }
    EXPECT_TRUE(WaitFor([&] { return painter.calls.load() == 1; }));
    EXPECT_EQ(painter.frame.load(), 0);  // the first frame delivered
    // The painter is declared after the decoder and so is destroyed first; the decoder must drop
    // its pointer before that.
    decoder->ClearPainter();
    decoder->Close();
    EXPECT_EQ(painter.calls.load(), 1);
}

TEST(CIntelHWDecoder, RealLibmfxWithoutAnIntelGpuAnswersNoAndTheFactoryFallsBack) {
    tarv::test::ScopedHardwareVideo installed(&HardwareVideo::Instance());
    CIntelHWDecoder::ResetCapabilityForTest();
    {
        CIntelHWDecoder decoder;  // the real dispatcher, the real sysfs
        if (IntelAdapterIndex() >= 0) {
            GTEST_SKIP() << "an Intel GPU is present";
        }
        EXPECT_FALSE(decoder.IsHardwareDecodeSupported());
        EXPECT_FALSE(decoder.IsHEVCHardwareDecodeSupported());
    }
    mfxVersion version{};
    version.Major = 1;
    version.Minor = 1;
    mfxSession session = nullptr;
    // SDK errors are negative and warnings positive, so this accepts whichever error the machine
    // gives but not a warning.
    EXPECT_LT(RealMfxApi().Init(kImplAnyViaVaapi, &version, &session), MFX_ERR_NONE);
    if (session != nullptr) {
        RealMfxApi().Close(session);
    }
    std::unique_ptr<CDecoderObj> object(CreateVideoDecoder(DECODER_HARDWARE));
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->GetDecoderType(), DECODER_FFMPEG_SW);
    // Drops the answer found on the real machine, so that it does not carry over into a later test
    // in this process.
    CIntelHWDecoder::ResetCapabilityForTest();
}
