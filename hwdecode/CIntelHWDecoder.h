// The hardware video decoder: whole compressed frames into the Media SDK (libmfx over VA-API),
// every decoded frame presented in the player's window by the pipeline's device, and, when a
// caller asks for it, the newest frame turned into the current picture for the painter.
//
// Threads:
// - The owner's decode thread (CDecoder, under its decoder-object lock) constructs, resets,
//   decodes, synchronises and presents; Close and destruction run there too.
// - The output thread (started when the pipeline is initialised) takes synchronised frames from
//   the delivered pool: it converts one when a picture was asked for, calls the painter under
//   the painter lock, releases the frame and signals the delivered event. The output semaphore
//   carries one post per synchronised frame.
// - An output-thread error is sticky: decoding stops until the owner rebuilds the decoder.
//   No wait of the decode thread outlives such an error or a stop.
//
// The capability test runs once per process (the first instance whose test device opens); its
// answers are kept in process-wide flags that every later instance reports.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <semaphore>
#include <thread>

#include "hwdecode/CDecodingPipeline.h"
#include "hwdecode/PipelineUtils.h"
#include "media/CDecoderObj.h"

namespace hwdecode {

class CIntelHWDecoder : public CDecoderObj, public CDecodingPipeline {
  public:
    // GPU waits are limited to five minutes.
    static constexpr mfxU32 kGpuWaitMs = 300000;
    // A device that stays busy is asked this many times at most for one frame.
    static constexpr int kMaxBusyRetries = 1000;

    // The environment's null members take the defaults (or what a test set as the defaults).
    explicit CIntelHWDecoder(PipelineEnvironment environment = DefaultEnvironment());
    ~CIntelHWDecoder() override;

    bool IsHardwareDecodeSupported() override { return g_hardwareUsable.load(); }
    bool IsD3D11Used() override { return false; }
    bool IsHEVCHardwareDecodeSupported() override { return g_hevcUsable.load(); }
    int GetDecoderType() override { return DECODER_HARDWARE; }
    void Reset(bool systemSupported) override;
    void Close() override;
    bool DecodeFrame(AssembledFrame* frame) override;
    bool IsResetRequested() override { return resetRequested_.load(); }
    bool IsSystemSupported() override { return true; }
    void RequestReset() override { resetRequested_ = true; }
    void SetWindow(TarvWindow window) override;
    TarvWindow GetWindow() override { return window_.load(); }
    void SetOsdSettings(const OsdSettings& settings) override;
    void GetOsdSettings(OsdSettings& settings) override;

    // Asks the output thread to convert the next delivered frame (and to call the painter).
    void RequestPicture() { pictureWanted_ = true; }
    void RequestPictureAndNotify() {
        notifyPainter_ = true;
        pictureWanted_ = true;
    }

    // Converts a decoded surface into the current picture (planar 4:2:0).
    mfxStatus DeliverOutput(mfxFrameSurface1* surface);
    mfxStatus SyncOutputSurface(mfxU32 wait) override;

    mfxStatus LastStatus() const { return lastStatus_.load(); }
    mfxStatus OutputError() const { return outputError_.load(); }
    bool NeedsInitialisation() const { return needsInit_; }
    const DecodeSetup& Setup() const { return setup_; }
    uint32_t SyncedCount() const { return syncedCount_.load(); }
    uint32_t DeliveredCount() const { return deliveredCount_.load(); }

    // The environment a decoder built without one takes (the real SDK unless a test set one).
    static PipelineEnvironment DefaultEnvironment();
    // Tests only: the environment of decoders built without one (null restores the real one),
    // and a fresh process-wide capability test.
    static void SetDefaultEnvironmentForTest(const PipelineEnvironment* environment);
    static void ResetCapabilityForTest();

  private:
    void RunCapabilityTest();
    void DecodeLoop();
    void Drain();
    bool StartOutputThread();
    void StopOutputThread();
    void RunOutputThread();
    // Waits for the delivered event; false on time-out, an output error or a stop.
    bool WaitDelivered(int64_t ms);
    mfxStatus RenderFrame(mfxFrameSurface1* surface);
    PooledSurface* PooledOf(mfxFrameSurface1* surface);

    static std::atomic<bool> g_hardwareUsable;
    static std::atomic<bool> g_hevcUsable;
    static std::atomic<bool> g_deviceTestPassed;

    DecodeSetup setup_;
    bool needsInit_ = true;
    std::atomic<mfxStatus> lastStatus_{MFX_ERR_NONE};
    std::atomic<bool> resetRequested_{false};
    std::atomic<TarvWindow> window_{0};
    std::atomic<bool> pictureWanted_{false};
    std::atomic<bool> notifyPainter_{false};

    std::mutex osdLock_;  // guards osdCopy_ and osdChanged_
    OsdSettings osdCopy_;
    bool osdChanged_ = false;

    std::atomic<bool> outputStop_{false};
    std::atomic<mfxStatus> outputError_{MFX_ERR_NONE};
    std::counting_semaphore<0x7fffffff> outputPosts_{0};
    AutoEvent delivered_;
    std::thread outputThread_;
};

}  // namespace hwdecode
