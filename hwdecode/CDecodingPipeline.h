// Everything the hardware decoder needs around one Media SDK session: the session, the SDK
// decoder, the compressed-data buffer, the video parameters, an optional decoder plugin, the
// frame allocator and the display device, plus the surface pools (CBuffering) and the synced and
// delivered counts.
//
// The pipeline goes from constructed (no session) through header pending (session and bitstream
// made, header incomplete) to initialised (allocator, device, surfaces, SDK decoder, window).
// A failing step writes its diagnostic line and answers its status; nothing is undone, the
// destructor frees whatever exists.
//
// Threads: every operation here runs on the owning decoder's decode thread (or the constructing
// thread for SupportHevcDecode); the pools and counters shared with the output thread guard
// themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <mfx/mfxplugin.h>
#include <mfx/mfxvideo.h>

#include "hwdecode/CBuffering.h"
#include "hwdecode/CHWDevice.h"

struct AssembledFrame;

namespace hwdecode {

struct MfxApi;
struct VaApi;
class CDecodeD3DRender;
class GeneralAllocator;
class PluginLoader;
struct VaAllocatorParams;

// The parameters the decoder fills and Init reads.
struct DecodeSetup {
    mfxU32 codec = 0;       // MFX_CODEC_AVC, MFX_CODEC_HEVC or MFX_CODEC_JPEG
    mfxU32 workMode = 0;    // 1: render (frames go through the output thread)
    mfxU32 memoryType = 0;  // 1: video memory
    bool hardwareLibrary = false;
    mfxU16 rateWord = 0;    // a third of it is added to the suggested surface count
    mfxU32 headerMark = 0;  // 1 once the header was decoded
    mfxU16 asyncDepth = 0;
    mfxPluginUID pluginUid{};  // all zero: the codec's default
    mfxU8 decodedOrder = 0;
};

// What the pipeline is built with: the SDK calls, the VA calls, the device.
struct PipelineEnvironment {
    const MfxApi* mfx = nullptr;  // null: ActiveMfxApi()
    const VaApi* va = nullptr;    // null: libva
    // Makes the display device; empty: a VaDevice on the render nodes under sysfsRoot.
    std::function<std::unique_ptr<CHWDevice>()> makeDevice;
    std::string sysfsRoot = "/sys";
};

class CDecodingPipeline : public CBuffering {
  public:
    // The most the bitstream may hold while the header is incomplete; beyond it Init fails, so
    // the owner starts over instead of buffering a stream that never gives a header.
    static constexpr uint32_t kMaxHeaderBytes = 4u << 20;

    explicit CDecodingPipeline(PipelineEnvironment environment = {});
    ~CDecodingPipeline() override;

    // 0 when the HEVC decoder plugin could be loaded (or the library needs none). Leaves the
    // session open with the plugin loaded; writes the default plugin into setup.
    mfxStatus SupportHevcDecode(DecodeSetup* setup);
    // Called with the first frames of a stream until it answers anything but
    // MFX_ERR_MORE_DATA; every call appends the frame's payload.
    mfxStatus Init(DecodeSetup* setup, const AssembledFrame* frame, uintptr_t window);
    void Close();

    // Presents a decoded surface in the attached window through the window renderer: -1 without
    // a window or while it has no area.
    mfxStatus RenderSurface(mfxFrameSurface1* surface);

    // Synchronises the head of the output pool (the decoder replaces it).
    virtual mfxStatus SyncOutputSurface(mfxU32 wait);

    // For the decoder and tests.
    const MfxApi& Api() const { return *api_; }
    mfxSession Session() const { return session_; }
    mfxBitstream& Bitstream() { return bitstream_; }
    const mfxVideoParam& VideoParams() const { return videoParams_; }
    mfxFrameAllocator* FrameAllocator();
    CHWDevice* Device() { return device_.get(); }
    bool HeaderPending() const { return headerPending_; }
    bool SystemMemoryOutput() const { return systemMemoryOutput_; }
    bool PluginLoaded() const { return plugin_ != nullptr; }
    mfxU32 WorkMode() const { return workMode_; }
    const mfxFrameAllocRequest& AllocRequest() const { return request_; }

  protected:
    mfxStatus OpenSession(bool hardwareLibrary, mfxU16 memoryType, const char* function);
    mfxStatus ChoosePlugin(DecodeSetup* setup, const char* function);
    mfxStatus InitMfxParams(DecodeSetup* setup, const AssembledFrame* frame);
    mfxStatus CreateAllocator();
    mfxStatus CreateHWDevice();
    mfxStatus AllocFrames();
    void FreeFrames();
    void FreeAllocator();
    void CloseSession();
    mfxStatus AttachWindow(uintptr_t window);

    const MfxApi* api_;
    PipelineEnvironment environment_;
    mfxSession session_ = nullptr;
    bool decoderOpen_ = false;  // MFXVideoDECODE_Init succeeded
    bool decoderMade_ = false;  // the SDK decoder of the session exists
    mfxBitstream bitstream_{};
    mfxVideoParam videoParams_{};
    mfxVersion version_{};
    std::unique_ptr<PluginLoader> plugin_;
    std::unique_ptr<GeneralAllocator> allocator_;
    std::unique_ptr<VaAllocatorParams> allocatorParams_;
    mfxFrameAllocRequest request_{};
    mfxFrameAllocResponse response_{};
    bool responseHeld_ = false;
    bool externalAllocation_ = false;
    bool systemMemoryOutput_ = false;
    mfxU32 memoryType_ = 0;
    mfxU32 workMode_ = 0;
    mfxU16 rateWord_ = 0;
    mfxU32 outputFourcc_ = MFX_FOURCC_NV12;
    std::unique_ptr<CHWDevice> device_;
    // The window renderer over device_, made when a window is attached; it frees its surface
    // through the allocator, so it goes before the allocator and the device.
    std::unique_ptr<CDecodeD3DRender> render_;
    uintptr_t window_ = 0;
    bool headerPending_ = false;

    // Held between passes of the decode loop.
    PooledSurface* currentSurface_ = nullptr;
    OutputEntry* currentOutput_ = nullptr;  // the entry being synchronised
    OutputEntry* heldEntry_ = nullptr;      // the entry the next decoded frame goes into

    // Frames synchronised and frames released by the output thread.
    std::atomic<uint32_t> syncedCount_{0};
    std::atomic<uint32_t> deliveredCount_{0};
};

}  // namespace hwdecode
