/*
 * Runs the decoding pipeline against a fake media SDK, device and VA layer, so that start-up can
 * be steered and its traces counted. Each test arranges a FakeHardware, builds a pipeline on its
 * environment and calls Init, which covers the session, plugin, header, allocator, surfaces and
 * decoder. Afterwards the tests read the status, the diagnostic lines and the numbers of open
 * sessions and living surfaces. The fake has to be arranged before Init and must outlive the
 * pipeline, whose destructor still closes sessions and frees surfaces in it.
 */
#include "hwdecode/CDecodingPipeline.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hwdecode/PluginLoader.h"
#include "media/CodecType.h"
#include "tests/hwdecode/FakeMfx.h"

using namespace hwdecode;

namespace {

DecodeSetup RenderSetup() {
    DecodeSetup setup;
    setup.codec = MFX_CODEC_AVC;
    setup.workMode = 1;
    // Asks for video memory, which the first test sees as VA surfaces and as the video memory I/O
    // pattern.
    setup.memoryType = 1;
    setup.hardwareLibrary = true;
    setup.asyncDepth = 4;
    return setup;
}

// Any value but zero would do: Init fails without a window, and the fake device merely records the
// handle.
constexpr uintptr_t kWindow = 0x4400001;

}  // namespace

TEST(CDecodingPipeline, InitsAndAllocatesAsManySurfacesAsTheAllocatorGave) {
    FakeHardware hw;
    // The number of surfaces the SDK proposes. It comes back as the surface count, the spare entry
    // count and the number of living VA surfaces.
    hw.sdk.suggested = 6;
    CDecodingPipeline pipeline(hw.environment);
    DecodeSetup setup = RenderSetup();
    auto frame = MakeFrame(CODEC_H264, 16);
    ASSERT_EQ(pipeline.Init(&setup, frame.get(), kWindow), MFX_ERR_NONE);
    EXPECT_TRUE(hw.diagnostics.empty());
    EXPECT_EQ(pipeline.SurfaceCount(), 6u);
    EXPECT_EQ(pipeline.SpareEntryCount(), 6u);
    EXPECT_EQ(hw.va.alive.size(), 6u);  // video memory: VA surfaces
    EXPECT_EQ(pipeline.VideoParams().IOPattern, MFX_IOPATTERN_OUT_VIDEO_MEMORY);
    EXPECT_EQ(pipeline.VideoParams().AsyncDepth, 4);
    EXPECT_EQ(setup.headerMark, 1u);
    EXPECT_EQ(hw.device.window, kWindow);
    // Defaults for a header without frame rate or aspect ratio.
    const mfxFrameInfo& info = pipeline.VideoParams().mfx.FrameInfo;
    EXPECT_EQ(info.FrameRateExtN, 30u);
    EXPECT_EQ(info.FrameRateExtD, 1u);
    EXPECT_EQ(info.AspectRatioW, 1);
    EXPECT_EQ(info.AspectRatioH, 1);
    // Every surface carries its memory id; H.264 loads no plugin.
    for (uint32_t i = 0; i < pipeline.SurfaceCount(); ++i) {
        EXPECT_NE(pipeline.Surfaces()[i].frame.Data.MemId, nullptr);
    }
    EXPECT_EQ(hw.sdk.loads, 0);
    // Close is called by hand so that its effect can be checked while the pipeline still exists.
    // The destructor runs afterwards and has to cope with nothing being left to release.
    pipeline.Close();
    EXPECT_TRUE(hw.va.alive.empty());
    EXPECT_EQ(hw.sdk.openSessions, 0);
}

TEST(CDecodingPipeline, EveryFailingStepWritesItsLineAndAnswersItsStatus) {
    // One row for each way start-up can fail. The fake is changed in one place, or the window is
    // left out, and everything else stays at values that would succeed.
    struct Case {
        const char* name;
        // Runs on a fresh fake before the pipeline is built, so the changed status is in place for
        // the whole of Init.
        std::function<void(FakeHardware&)> arrange;
        int codec;
        uintptr_t window;
        mfxStatus expected;
        // Expected in the order written, innermost step first: a failing device gives a line from
        // CreateHWDevice, then CreateAllocator, then Init.
        std::vector<std::string> lines;
    };
    const std::string init = "\n[ERROR], sts=";
    // The answer is not always the status the fake gave: a plugin that is not found is answered as
    // MFX_ERR_UNSUPPORTED. That row uses H.265, since H.264 loads no plugin and would never reach
    // the failure. A failing decoder query writes just the line from Init, whereas a failing
    // QueryIOSurf writes one from AllocFrames first. With no surfaces suggested, the allocation
    // fails with MFX_ERR_MEMORY_ALLOC.
    const Case cases[] = {
        {"session",
         [](FakeHardware& h) { h.sdk.initStatus = MFX_ERR_UNSUPPORTED; },
         CODEC_H264,
         kWindow,
         MFX_ERR_UNSUPPORTED,
         {init + "MFX_ERR_UNSUPPORTED(-3), CDecodingPipeline::Init, m_mfxSession.Init failed"}},
        {"version",
         [](FakeHardware& h) { h.sdk.queryVersionStatus = MFX_ERR_UNKNOWN; },
         CODEC_H264,
         kWindow,
         MFX_ERR_UNKNOWN,
         {init + "MFX_ERR_UNKNOWN(-1), CDecodingPipeline::Init, m_mfxSession.QueryVersion failed"}},
        {"plugin",
         [](FakeHardware& h) { h.sdk.userLoadStatus = MFX_ERR_NOT_FOUND; },
         CODEC_H265,
         kWindow,
         MFX_ERR_UNSUPPORTED,
         {init + "MFX_ERR_UNSUPPORTED(-3), CDecodingPipeline::Init, Plugin load failed"}},
        {"header",
         [](FakeHardware& h) { h.sdk.headerStatus = MFX_ERR_INVALID_VIDEO_PARAM; },
         CODEC_H264,
         kWindow,
         MFX_ERR_INVALID_VIDEO_PARAM,
         {init + "MFX_ERR_INVALID_VIDEO_PARAM(-15), CDecodingPipeline::InitMfxParams, "
                 "m_pmfxDEC->DecodeHeader failed",
          init +
              "MFX_ERR_INVALID_VIDEO_PARAM(-15), CDecodingPipeline::Init, InitMfxParams failed"}},
        {"device",
         [](FakeHardware& h) { h.device.initStatus = MFX_ERR_DEVICE_FAILED; },
         CODEC_H264,
         kWindow,
         MFX_ERR_DEVICE_FAILED,
         {init +
              "MFX_ERR_DEVICE_FAILED(-17), CDecodingPipeline::CreateHWDevice, m_hwdev->Init failed",
          init + "MFX_ERR_DEVICE_FAILED(-17), CDecodingPipeline::CreateAllocator, CreateHWDevice "
                 "failed",
          init + "MFX_ERR_DEVICE_FAILED(-17), CDecodingPipeline::Init, CreateAllocator failed"}},
        {"handle",
         [](FakeHardware& h) { h.device.getHandleStatus = MFX_ERR_UNSUPPORTED; },
         CODEC_H264,
         kWindow,
         MFX_ERR_UNSUPPORTED,
         {init + "MFX_ERR_UNSUPPORTED(-3), CDecodingPipeline::CreateAllocator, m_hwdev->GetHandle "
                 "failed",
          init + "MFX_ERR_UNSUPPORTED(-3), CDecodingPipeline::Init, CreateAllocator failed"}},
        {"set handle",
         [](FakeHardware& h) { h.sdk.setHandleStatus = MFX_ERR_INVALID_HANDLE; },
         CODEC_H264,
         kWindow,
         MFX_ERR_INVALID_HANDLE,
         {init + "MFX_ERR_INVALID_HANDLE(-6), CDecodingPipeline::CreateAllocator, "
                 "m_mfxSession.SetHandle failed",
          init + "MFX_ERR_INVALID_HANDLE(-6), CDecodingPipeline::Init, CreateAllocator failed"}},
        {"set allocator",
         [](FakeHardware& h) { h.sdk.setAllocatorStatus = MFX_ERR_UNKNOWN; },
         CODEC_H264,
         kWindow,
         MFX_ERR_UNKNOWN,
         {init + "MFX_ERR_UNKNOWN(-1), CDecodingPipeline::CreateAllocator, "
                 "m_mfxSession.SetFrameAllocator failed",
          init + "MFX_ERR_UNKNOWN(-1), CDecodingPipeline::Init, CreateAllocator failed"}},
        {"query",
         [](FakeHardware& h) { h.sdk.queryStatus = MFX_ERR_UNSUPPORTED; },
         CODEC_H264,
         kWindow,
         MFX_ERR_UNSUPPORTED,
         {init + "MFX_ERR_UNSUPPORTED(-3), CDecodingPipeline::Init, AllocFrames failed"}},
        {"io surfaces",
         [](FakeHardware& h) { h.sdk.queryIOSurfStatus = MFX_ERR_INVALID_VIDEO_PARAM; },
         CODEC_H264,
         kWindow,
         MFX_ERR_INVALID_VIDEO_PARAM,
         {init + "MFX_ERR_INVALID_VIDEO_PARAM(-15), CDecodingPipeline::AllocFrames, "
                 "m_pmfxDEC->QueryIOSurf failed",
          init + "MFX_ERR_INVALID_VIDEO_PARAM(-15), CDecodingPipeline::Init, AllocFrames failed"}},
        {"no surfaces",
         [](FakeHardware& h) { h.sdk.suggested = 0; },
         CODEC_H264,
         kWindow,
         MFX_ERR_MEMORY_ALLOC,
         {init + "MFX_ERR_MEMORY_ALLOC(-4), CDecodingPipeline::AllocFrames, "
                 "m_pGeneralAllocator->Alloc failed",
          init + "MFX_ERR_MEMORY_ALLOC(-4), CDecodingPipeline::Init, AllocFrames failed"}},
        {"decoder init",
         [](FakeHardware& h) { h.sdk.decodeInitStatus = MFX_ERR_INVALID_VIDEO_PARAM; },
         CODEC_H264,
         kWindow,
         MFX_ERR_INVALID_VIDEO_PARAM,
         {init +
          "MFX_ERR_INVALID_VIDEO_PARAM(-15), CDecodingPipeline::Init, m_pmfxDEC->Init failed"}},
        {"video params",
         [](FakeHardware& h) { h.sdk.getVideoParamStatus = MFX_ERR_NOT_INITIALIZED; },
         CODEC_H264,
         kWindow,
         MFX_ERR_NOT_INITIALIZED,
         {init +
          "MFX_ERR_NOT_INITIALIZED(-8), CDecodingPipeline::Init, m_pmfxDEC->GetVideoParam failed"}},
        {"no window",
         [](FakeHardware&) {},
         CODEC_H264,
         0,
         MFX_ERR_UNKNOWN,
         {init + "MFX_ERR_UNKNOWN(-1), CDecodingPipeline::Init, Initial D3D device failed"}},
    };
    for (const Case& c : cases) {
        FakeHardware hw;
        c.arrange(hw);
        {
            // The block destroys the pipeline before the checks below, which look at what its
            // destructor left behind. The fake stays outside the block because the destructor
            // still calls into it.
            CDecodingPipeline pipeline(hw.environment);
            DecodeSetup setup = RenderSetup();
            auto frame = MakeFrame(c.codec, 16);
            EXPECT_EQ(pipeline.Init(&setup, frame.get(), c.window), c.expected) << c.name;
        }
        // Comparing the whole list also catches a line too many, including one written while the
        // pipeline is being destroyed.
        EXPECT_EQ(hw.diagnostics, c.lines) << c.name;
        EXPECT_EQ(hw.sdk.openSessions, 0) << c.name;  // the destructor closes what exists
        EXPECT_TRUE(hw.va.alive.empty()) << c.name;
    }
}

TEST(CDecodingPipeline, NullSetupIsReported) {
    FakeHardware hw;
    CDecodingPipeline pipeline(hw.environment);
    // Setup and frame are both null, and the line names the setup, so that check comes first.
    EXPECT_EQ(pipeline.Init(nullptr, nullptr, kWindow), MFX_ERR_NULL_PTR);
    // An ASSERT rather than an EXPECT, because the next check reads element 0.
    ASSERT_EQ(hw.diagnostics.size(), 1u);
    EXPECT_EQ(
        hw.diagnostics[0],
        "\n[ERROR], sts=MFX_ERR_NULL_PTR(-2), CDecodingPipeline::Init, pParams pointer is NULL");
}

TEST(CDecodingPipeline, APartialHeaderCompletesWithTheNextFrameInTheSameSession) {
    FakeHardware hw;
    // The header needs 12 bytes and each frame brings 8, so the first falls short and the joined
    // 16 are enough.
    hw.sdk.headerBytes = 12;
    CDecodingPipeline pipeline(hw.environment);
    DecodeSetup setup = RenderSetup();
    auto first = MakeFrame(CODEC_H264, 8);
    // Wanting more data is not a failure: no line is written, and the session and the bytes are
    // kept for the next call.
    EXPECT_EQ(pipeline.Init(&setup, first.get(), kWindow), MFX_ERR_MORE_DATA);
    EXPECT_TRUE(pipeline.HeaderPending());
    auto second = MakeFrame(CODEC_H264, 8);
    EXPECT_EQ(pipeline.Init(&setup, second.get(), kWindow), MFX_ERR_NONE);
    EXPECT_EQ(hw.sdk.initImpls.size(), 1u);  // one session
    EXPECT_EQ(hw.sdk.lastHeaderBytes, 16u);  // the joined bytes
    EXPECT_TRUE(hw.diagnostics.empty());
}

TEST(CDecodingPipeline, AHeaderThatNeverCompletesIsCappedAndFails) {
    FakeHardware hw;
    // No amount of data completes this header, so only the cap can end the loop.
    hw.sdk.headerBytes = SIZE_MAX;
    CDecodingPipeline pipeline(hw.environment);
    DecodeSetup setup = RenderSetup();
    auto chunk = MakeFrame(CODEC_H264, 512 * 1024);
    mfxStatus sts = MFX_ERR_MORE_DATA;
    int calls = 0;
    // The limit of 100 calls keeps the test from running forever should the cap ever stop working.
    while (sts == MFX_ERR_MORE_DATA && calls < 100) {
        sts = pipeline.Init(&setup, chunk.get(), kWindow);
        ++calls;
    }
    EXPECT_EQ(sts, MFX_ERR_NOT_ENOUGH_BUFFER);
    EXPECT_EQ(calls, 9);  // 8 chunks fill the 4 MiB cap; the ninth does not fit
    // The buffer itself stays within the cap too, so the refused ninth chunk did not make it grow
    // first.
    EXPECT_LE(pipeline.Bitstream().MaxLength, CDecodingPipeline::kMaxHeaderBytes);
}

// A field holds half the lines of a frame, so 540 becomes 1080, and the next multiple of 16 is 68
// * 16 = 1088. In the same way 244 becomes 488 and then 496. A progressive 30 is not doubled, only
// its height is rounded up to 32.
TEST(CDecodingPipeline, FieldPicturesDoubleTheCropHeightAndRoundTheHeightTo16) {
    const struct {
        mfxU16 picStruct;
        mfxU16 cropH;
        mfxU16 expectedCrop;
        mfxU16 expectedHeight;
    } cases[] = {
        {MFX_PICSTRUCT_FIELD_TFF, 540, 1080, 1088},
        {MFX_PICSTRUCT_FIELD_BFF, 244, 488, 496},
        {MFX_PICSTRUCT_PROGRESSIVE, 30, 30, 32},
    };
    for (const auto& c : cases) {
        FakeHardware hw;
        // Both values stand for what the stream's header reports. The pipeline adjusts them on its
        // way to the video parameters.
        hw.sdk.bitstreamPicStruct = c.picStruct;
        hw.sdk.cropH = c.cropH;
        CDecodingPipeline pipeline(hw.environment);
        DecodeSetup setup = RenderSetup();
        auto frame = MakeFrame(CODEC_H264, 16);
        ASSERT_EQ(pipeline.Init(&setup, frame.get(), kWindow), MFX_ERR_NONE);
        const mfxFrameInfo& info = pipeline.VideoParams().mfx.FrameInfo;
        EXPECT_EQ(info.CropH, c.expectedCrop) << c.picStruct;
        EXPECT_EQ(info.Height, c.expectedHeight) << c.picStruct;
    }
}

// Two conditions must both hold for a load: the codec is H.265 and the API minor version is at
// least 8. The first two rows sit on either side of that version, and the others show that a new
// API alone loads nothing.
TEST(CDecodingPipeline, PluginChoiceByApiVersionAndCodec) {
    const struct {
        const char* name;
        mfxU16 minor;
        int codec;
        int loads;
    } cases[] = {
        {"API 1.7 loads no plugin", 7, CODEC_H265, 0},
        {"API 1.8 loads the HEVC plugin", 8, CODEC_H265, 1},
        {"H.264 needs none", 35, CODEC_H264, 0},
        {"MJPEG needs none", 35, CODEC_MJPEG, 0},
    };
    for (const auto& c : cases) {
        FakeHardware hw;
        hw.sdk.minor = c.minor;
        {
            CDecodingPipeline pipeline(hw.environment);
            DecodeSetup setup = RenderSetup();
            auto frame = MakeFrame(c.codec, 16);
            ASSERT_EQ(pipeline.Init(&setup, frame.get(), kWindow), MFX_ERR_NONE) << c.name;
            EXPECT_EQ(hw.sdk.loads, c.loads) << c.name;
            EXPECT_EQ(pipeline.PluginLoaded(), c.loads == 1) << c.name;
        }
        // Checked after the block, since the destructor does the unloading. Loads and unloads must
        // match, so a row without a load must not unload either.
        EXPECT_EQ(hw.sdk.unloads, c.loads) << c.name;
    }
}

TEST(CDecodingPipeline, HevcSupportAnswersAndClosesTheSessionItLeavesWithTheNextOpen) {
    // One version below the plugin limit and one above it. Both answer that HEVC is supported, but
    // only the newer one gets the plugin's id written into the setup.
    for (mfxU16 minor : {7, 35}) {
        FakeHardware hw;
        hw.sdk.minor = minor;
        CDecodingPipeline pipeline(hw.environment);
        DecodeSetup setup = RenderSetup();
        EXPECT_EQ(pipeline.SupportHevcDecode(&setup), MFX_ERR_NONE) << minor;
        // The question leaves its session open on return, which is why Init has to deal with it
        // below.
        EXPECT_EQ(hw.sdk.openSessions, 1);
        EXPECT_EQ(SameUid(setup.pluginUid, kUidHevcDecodeHw), minor >= 8);
        // A later Init of the same pipeline opens its own session and closes the one left.
        auto frame = MakeFrame(CODEC_H265, 16);
        ASSERT_EQ(pipeline.Init(&setup, frame.get(), kWindow), MFX_ERR_NONE);
        // Still one: Init opened its own and closed the earlier one. A forgotten session would
        // make this two.
        EXPECT_EQ(hw.sdk.openSessions, 1) << minor;
    }
}

TEST(CDecodingPipeline, PartialAccelerationTurnsTheSurfacesToSystemMemory) {
    FakeHardware hw;
    // This is a warning and not an error, so Init carries on and succeeds, but with surfaces in
    // system memory.
    hw.sdk.queryIOSurfStatus = MFX_WRN_PARTIAL_ACCELERATION;
    CDecodingPipeline pipeline(hw.environment);
    DecodeSetup setup = RenderSetup();
    auto frame = MakeFrame(CODEC_H264, 16);
    ASSERT_EQ(pipeline.Init(&setup, frame.get(), kWindow), MFX_ERR_NONE);
    EXPECT_TRUE(pipeline.SystemMemoryOutput());
    // The type is a set of flags, so the system memory bit is tested alone and the others may be
    // anything.
    EXPECT_TRUE(pipeline.AllocRequest().Type & MFX_MEMTYPE_SYSTEM_MEMORY);
    EXPECT_TRUE(hw.va.alive.empty());  // no VA surfaces
    // The I/O pattern of the header step stays as it was.
    EXPECT_EQ(pipeline.VideoParams().IOPattern, MFX_IOPATTERN_OUT_VIDEO_MEMORY);
}

TEST(CDecodingPipeline, OpensAnyHardwareImplementationThroughVaapi) {
    FakeHardware hw;
    CDecodingPipeline pipeline(hw.environment);
    DecodeSetup setup = RenderSetup();
    auto frame = MakeFrame(CODEC_H264, 16);
    ASSERT_EQ(pipeline.Init(&setup, frame.get(), kWindow), MFX_ERR_NONE);
    // A single entry means the first implementation asked for was accepted and no other was tried.
    // It is an ASSERT because element 0 is read next.
    ASSERT_EQ(hw.sdk.initImpls.size(), 1u);
    EXPECT_EQ(hw.sdk.initImpls[0], kImplHardwareAnyViaVaapi);
}
