/*
 * Decodes H.264, H.265 and MJPEG frames on the hardware session and turns the pictures asked for
 * into I420 on a second thread. DecodeFrame feeds Init until the header is complete, then appends
 * each payload to the bitstream and runs DecodeLoop. Every decoded frame travels in an output
 * entry: queued by the loop, synchronised, posted through outputPosts_, and released by the output
 * thread, which signals delivered_. The loop compares syncedCount_ with deliveredCount_ to see
 * whether that thread still holds frames. Trouble on the decode side is passed to the owner
 * through resetRequested_, and trouble on the output side to the loop through outputError_.
 */
#include "hwdecode/CIntelHWDecoder.h"

#include <chrono>
#include <new>
#include <system_error>

#include "base/DebugTrace.h"
#include "hwdecode/GpuDetection.h"
#include "hwdecode/MfxApi.h"
#include "hwdecode/Nv12ToI420.h"
#include "hwdecode/VaDevice.h"
#include "media/AssembledFrame.h"
#include "media/CTarvPlayerImageData.h"
#include "media/CodecType.h"
#include "media/IPainter.h"

namespace hwdecode {

std::atomic<bool> CIntelHWDecoder::g_hardwareUsable{false};
std::atomic<bool> CIntelHWDecoder::g_hevcUsable{false};
// Shared by all decoders in the process. Once true, later constructors skip the test; while it is
// false, each new decoder tests again.
std::atomic<bool> CIntelHWDecoder::g_deviceTestPassed{false};

namespace {

std::mutex g_environmentLock;  // guards g_testEnvironment
const PipelineEnvironment* g_testEnvironment = nullptr;

// Codecs the SDK decodes here: H.264, H.265 and MJPEG. MPEG-4 Part 2 and MxPEG have no
// decoder in the SDK; the software decoder serves them.
bool Decodable(int32_t codec) {
    return codec == CODEC_H264 || codec == CODEC_H265 || codec == CODEC_MJPEG;
}

}  // namespace

PipelineEnvironment CIntelHWDecoder::DefaultEnvironment() {
    std::lock_guard<std::mutex> guard(g_environmentLock);
    return g_testEnvironment ? *g_testEnvironment : PipelineEnvironment{};
}

// Keeps the pointer, not a copy, so the environment must live until another call replaces it. Null
// brings back the plain default.
void CIntelHWDecoder::SetDefaultEnvironmentForTest(const PipelineEnvironment* environment) {
    std::lock_guard<std::mutex> guard(g_environmentLock);
    g_testEnvironment = environment;
}

void CIntelHWDecoder::ResetCapabilityForTest() {
    g_hardwareUsable = false;
    g_hevcUsable = false;
    g_deviceTestPassed = false;
}

CIntelHWDecoder::CIntelHWDecoder(PipelineEnvironment environment)
    : CDecodingPipeline(std::move(environment)) {
    RunCapabilityTest();
}

// The output thread uses members of this class, so it has to be stopped here, before they are
// destroyed and the base destructor frees the surfaces.
CIntelHWDecoder::~CIntelHWDecoder() {
    Close();
}

// Opens a trial session and a trial device and sets the static flags from the results. If the
// session does not open, the flags keep their values.
void CIntelHWDecoder::RunCapabilityTest() {
    // Every Intel GPU is reached through VA-API, whatever its generation: one implementation
    // word for all, and the test always runs (there is no operating-system gate here).
    if (g_deviceTestPassed.load()) {
        return;
    }
    const MfxApi& api = Api();
    mfxVersion version{};
    version.Major = 1;
    version.Minor = 1;
    mfxSession test = nullptr;
    if (api.Init(kImplAnyViaVaapi, &version, &test) != MFX_ERR_NONE) {
        if (test != nullptr) {
            api.Close(test);
        }
        return;
    }
    // Starts as software, so a query that writes nothing counts as no hardware.
    mfxIMPL impl = MFX_IMPL_SOFTWARE;
    api.QueryIMPL(test, &impl);
    mfxVersion actual{};
    api.QueryVersion(test, &actual);
    // The base type drops the bits that say how the implementation is reached, leaving software or
    // hardware to compare.
    g_hardwareUsable = MFX_IMPL_BASETYPE(impl) != MFX_IMPL_SOFTWARE;
    // Needs the trial session, which therefore stays open until the end of the test.
    const int adapter = AdapterNumberForSession(api, test, -1);
    // The generation is the one of the node the test device opens: the Intel render node of the
    // session's adapter.
    const int generation = IntelGpuGenerationOfAdapter(adapter, environment_.sysfsRoot);

    std::unique_ptr<CHWDevice> device =
        environment_.makeDevice
            ? environment_.makeDevice()
            : std::unique_ptr<CHWDevice>(new (std::nothrow) VaDevice(environment_.sysfsRoot));
    // Opened without a window or views, since only the ability to open counts. A device that could
    // not be made is treated as a failed Init.
    const mfxStatus deviceStatus = device ? device->Init(0, 0, adapter) : MFX_ERR_MEMORY_ALLOC;

    g_hevcUsable = false;
    if (generation >= 5) {
        // The probe works on the decoder's own setup_, and ChoosePlugin may write a plugin
        // identifier into it as well; Reset wipes all of this.
        setup_.codec = MFX_CODEC_HEVC;
        setup_.hardwareLibrary = true;
        g_hevcUsable = SupportHevcDecode(&setup_) == MFX_ERR_NONE;
        // The probe's session is not the decoder's: it closes with the test.
        CloseSession();
    }
    api.Close(test);
    device.reset();
    // A failed device overrules what the session reported. The pass flag says only that the device
    // opened; g_hardwareUsable can still be false beside it.
    if (deviceStatus != MFX_ERR_NONE) {
        g_hardwareUsable = false;
    } else {
        g_deviceTestPassed = true;
    }
}

void CIntelHWDecoder::Reset(bool) {
    outputStop_ = false;
    // Starting from a fresh record also clears the plugin identifier and header mark that an
    // earlier Init left behind.
    setup_ = DecodeSetup{};
    setup_.codec = MFX_CODEC_AVC;
    setup_.workMode = 1;
    setup_.memoryType = 1;
    setup_.hardwareLibrary = true;
    // Used twice: as the SDK's own depth, and in DecodeLoop as the number of queued outputs at
    // which it synchronises one before submitting more.
    setup_.asyncDepth = 4;
}

// Before Init there is no device, so the window is only stored and DecodeFrame passes it on. This
// window_ is the decoder's own atomic and hides the pipeline's member of the same name.
void CIntelHWDecoder::SetWindow(TarvWindow window) {
    window_ = window;
    if (CHWDevice* device = Device()) {
        device->SetHandle(kDeviceWindowHandle, window);
    }
}

// Touches only the copy; RenderFrame gives it to the device on the decode thread, just before the
// next presentation.
void CIntelHWDecoder::SetOsdSettings(const OsdSettings& settings) {
    std::lock_guard<std::mutex> guard(osdLock_);
    osdCopy_ = settings;
    osdChanged_ = true;
}

void CIntelHWDecoder::GetOsdSettings(OsdSettings& settings) {
    std::lock_guard<std::mutex> guard(osdLock_);
    settings = osdCopy_;
}

// The stop flag is cleared before the thread starts, or its loop would end at once. An earlier
// thread must have been joined, because assigning to a joinable std::thread terminates the
// process.
bool CIntelHWDecoder::StartOutputThread() {
    outputStop_ = false;
    outputError_ = MFX_ERR_NONE;
    try {
        outputThread_ = std::thread([this] { RunOutputThread(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CIntelHWDecoder::StopOutputThread() {
    // Set before the post, so that the thread, woken from its wait without an entry, sees the flag
    // and leaves.
    outputStop_ = true;
    outputPosts_.release();
    if (outputThread_.joinable()) {
        outputThread_.join();
    }
}

// Hides the pipeline's Close and does not call it: session and surfaces stay until the base
// destructor. The thread is joined first, so it can no longer write to picture_ when that is
// dropped.
void CIntelHWDecoder::Close() {
    StopOutputThread();
    needsInit_ = true;
    QOVA::ZoneGuard guard(pictureLock_);
    picture_.reset();
    pictureStatus_ = 0;
}

// Returns true on every path, so the result says nothing about success; the owner has to look at
// resetRequested_ and lastStatus_. Once a reset is requested, frames are dropped here.
bool CIntelHWDecoder::DecodeFrame(AssembledFrame* frame) {
    if (resetRequested_.load()) {
        return true;
    }
    if (frame == nullptr || frame->payload == nullptr || frame->length == 0) {
        return true;
    }
    if (needsInit_) {
        if (!Decodable(frame->codec)) {
            return true;
        }
        // The payload is buffered even when the header is still incomplete, so the same frame must
        // not be sent again after MFX_ERR_MORE_DATA.
        const mfxStatus sts = Init(&setup_, frame, window_.load());
        lastStatus_ = sts;
        if (sts == MFX_ERR_MORE_DATA) {
            return true;
        }
        if (sts != MFX_ERR_NONE) {
            resetRequested_ = true;
            return true;
        }
        if (WorkMode() != 1) {
            needsInit_ = false;
            return true;
        }
        if (!StartOutputThread()) {
            resetRequested_ = true;
            return true;
        }
        // The frame that completed the header stays in the bitstream and is decoded with the
        // next one.
        needsInit_ = false;
        return true;
    }
    mfxBitstream& bs = Bitstream();
    // The buffer keeps the size it reached in Init. If the unread bytes and this frame do not fit
    // together, a reset is requested instead of growing it.
    if (static_cast<uint64_t>(bs.DataLength) + frame->length > bs.MaxLength) {
        resetRequested_ = true;
        return true;
    }
    bs.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
    if (!AppendToMfxBitstream(&bs, frame->payload, frame->length)) {
        resetRequested_ = true;
        return true;
    }
    if (!Decodable(frame->codec)) {
        return true;
    }
    DecodeLoop();
    return true;
}

// Finds the pool record by address, which works because the SDK hands back the very surface
// pointers it was given. Null means the surface is not from this pool.
PooledSurface* CIntelHWDecoder::PooledOf(mfxFrameSurface1* surface) {
    for (uint32_t i = 0; i < SurfaceCount(); ++i) {
        if (&Surfaces()[i].frame == surface) {
            return &Surfaces()[i];
        }
    }
    return nullptr;
}

// Waits in slices so that a stop or an output error is noticed within about 20 ms. The limit is
// checked after each slice: 50 ms gives up after the third, at about 60. A negative limit waits
// without end.
bool CIntelHWDecoder::WaitDelivered(int64_t ms) {
    constexpr int64_t kSliceMs = 20;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (outputError_.load() != MFX_ERR_NONE || outputStop_.load()) {
            return false;
        }
        if (delivered_.TimedWait(kSliceMs) == MFX_ERR_NONE) {
            return true;
        }
        if (ms >= 0 && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(ms)) {
            return false;
        }
    }
}

mfxStatus CIntelHWDecoder::RenderFrame(mfxFrameSurface1* surface) {
    CHWDevice* device = Device();
    if (device == nullptr) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    {
        // The record and its flag change under one lock, so settings arriving meanwhile are either
        // taken now or still marked for the next frame.
        std::lock_guard<std::mutex> guard(osdLock_);
        if (osdChanged_) {
            device->SetOsdSettings(osdCopy_);
            osdChanged_ = false;
        }
    }
    return RenderSurface(surface);
}

void CIntelHWDecoder::DecodeLoop() {
    const MfxApi& api = Api();
    mfxBitstream& bs = Bitstream();
    mfxStatus sts = MFX_ERR_NONE;
    bool useBitstream = true;  // false: drain mode
    // Any status but these three ends the loop, including a wait in SyncOutputSurface that ran
    // out; currentOutput_ then keeps its entry for the next DecodeFrame.
    while (sts == MFX_ERR_NONE || sts == MFX_ERR_MORE_DATA || sts == MFX_ERR_MORE_SURFACE) {
        if (outputError_.load() != MFX_ERR_NONE) {
            return;
        }
        // The normal way out: the SDK wants more input and the buffer is used up. In drain mode
        // the bitstream no longer matters, so the test is skipped.
        if (useBitstream && sts == MFX_ERR_MORE_DATA && bs.DataLength == 0) {
            return;
        }
        ReclaimSurface();
        if (currentSurface_ == nullptr) {
            currentSurface_ = TakeSurface();
        }
        // Without a free surface, or with the output queue full, the oldest output must be
        // finished before anything new is submitted.
        if (currentSurface_ == nullptr || OutputCount() >= setup_.asyncDepth) {
            sts = SyncOutputSurface(kGpuWaitMs);
            if (sts == MFX_ERR_MORE_DATA) {
                // Nothing is queued here and the output thread holds nothing, so waiting could not
                // free a surface. If the counts differ, one is still on its way back.
                if (syncedCount_.load() == deliveredCount_.load()) {
                    return;
                }
                if (!WaitDelivered(kGpuWaitMs)) {
                    return;
                }
                sts = MFX_ERR_NONE;
            }
            continue;
        }
        // An entry left over from a pass that produced no frame is used again.
        if (heldEntry_ == nullptr) {
            heldEntry_ = TakeOutputEntry();
            if (heldEntry_ == nullptr) {
                return;
            }
        }
        mfxFrameSurface1* out = nullptr;
        // A lambda because a busy device needs the identical call repeated. A null bitstream asks
        // the SDK for the frames it still holds.
        auto decode = [&] {
            return api.DecodeFrameAsync(Session(), useBitstream ? &bs : nullptr,
                                        &currentSurface_->frame, &out, &heldEntry_->syncPoint);
        };
        sts = decode();
        for (int retry = 0; sts == MFX_WRN_DEVICE_BUSY; ++retry) {
            if (retry >= kMaxBusyRetries || outputStop_.load()) {
                return;
            }
            // Finishing a queued frame gives the device room, which helps more than sleeping; the
            // sleep is only for an empty queue.
            const mfxStatus synced = SyncOutputSurface(kGpuWaitMs);
            if (synced == MFX_ERR_MORE_DATA) {
                // Nothing of ours to wait for: give the device a moment.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (synced == MFX_ERR_NONE || synced == MFX_ERR_MORE_DATA ||
                synced == MFX_WRN_DEVICE_BUSY) {
                sts = decode();
            } else {
                sts = synced;
            }
        }
        // A warning can still come with a frame, and a sync point shows that it did. Without one,
        // the surface counts as used and the loop goes on with another.
        if (sts > MFX_ERR_NONE) {
            sts = heldEntry_->syncPoint != nullptr ? MFX_ERR_NONE : MFX_ERR_MORE_SURFACE;
        } else if (sts == MFX_ERR_MORE_DATA) {
            if (useBitstream) {
                // Leftover bytes stay in the bitstream and are joined by the next payload. With
                // none left, the loop comes round once more and returns at its top.
                if (bs.DataLength != 0) {
                    DebugTrace(
                        "CDecoder::DecodeFrameAsync() Bitstream length is not equal to 0 "
                        "after decoding\n");
                    return;
                }
            } else {
                // In drain mode this status means the SDK has given up its last frame, so what
                // remains is to wait for the output side.
                Drain();
                return;
            }
        } else if (sts == MFX_ERR_INCOMPATIBLE_VIDEO_PARAM) {
            // A new stream header: present what is queued, then the owner starts over.
            useBitstream = false;
            resetRequested_ = true;
            sts = MFX_ERR_NONE;
            continue;
        }
        if (sts == MFX_ERR_NONE || sts == MFX_ERR_MORE_SURFACE) {
            // The SDK has taken the surface, so the next pass needs a different one. After
            // MFX_ERR_MORE_DATA it is kept and offered again.
            AppendSurface(currentSurface_);
            currentSurface_ = nullptr;
        }
        if (sts == MFX_ERR_NONE) {
            // Frames can come out in a different order than they went in, so this need not be the
            // surface just submitted.
            PooledSurface* pooled = PooledOf(out);
            if (pooled == nullptr) {
                // Not one of our surfaces: nothing can be presented or released for it.
                heldEntry_->syncPoint = nullptr;
                return;
            }
            pictureStatus_ = 5;
            if (renderToWindow_) {
                pictureWidth_ = out->Info.CropW;
                pictureHeight_ = out->Info.CropH;
                // A failed presentation is only noted in lastStatus_; the frame still goes to the
                // output thread.
                lastStatus_ = RenderFrame(out);
            }
            // Raised before the entry is queued, so no surface sits in the output pool without its
            // hold.
            pooled->renderLock.fetch_add(1);
            heldEntry_->surface = pooled;
            AppendOutput(heldEntry_);
            // The pool owns the entry now. Leaving the pointer set would make the next pass
            // overwrite it and FreeFrames delete it.
            heldEntry_ = nullptr;
        }
    }
}

// First synchronises queued outputs until none is left or one fails, then waits until the output
// thread has released them all. That wait has no time limit; only a stop or an output error cuts
// it short.
void CIntelHWDecoder::Drain() {
    while (SyncOutputSurface(kGpuWaitMs) == MFX_ERR_NONE) {
    }
    while (deliveredCount_.load() != syncedCount_.load()) {
        if (!WaitDelivered(-1)) {
            return;
        }
    }
}

mfxStatus CIntelHWDecoder::SyncOutputSurface(mfxU32 wait) {
    const mfxStatus sts = CDecodingPipeline::SyncOutputSurface(wait);
    if (sts == MFX_ERR_NONE) {
        // The event is reset before the post. The other way round, the output thread could finish
        // and signal first, and the reset would wipe out that signal.
        delivered_.Reset();
        outputPosts_.release();
    }
    return sts;
}

void CIntelHWDecoder::RunOutputThread() {
    while (!outputStop_.load()) {
        outputPosts_.acquire();
        // Checked again after the wait, because StopOutputThread posts once without an entry
        // behind it.
        if (outputStop_.load()) {
            break;
        }
        // After an error, posts are used up without taking entries, and the decode side stops as
        // soon as it reads outputError_.
        if (outputError_.load() != MFX_ERR_NONE) {
            continue;
        }
        OutputEntry* entry = TakeDelivered();
        if (entry == nullptr) {
            outputError_ = MFX_ERR_NULL_PTR;
            continue;
        }
        // Conversion happens only on request; other frames just pass through and are released.
        // After a failure the request stays set.
        if (pictureWanted_.load()) {
            const mfxStatus sts = DeliverOutput(entry->surface ? &entry->surface->frame : nullptr);
            if (sts != MFX_ERR_NONE) {
                outputError_ = sts;
            } else {
                if (notifyPainter_.load()) {
                    QOVA::ZoneGuard guard(painterLock_);
                    if (painter_ != nullptr) {
                        painter_->OnPicture(picture_.get());
                    }
                    notifyPainter_ = false;
                }
                pictureWanted_ = false;
            }
        }
        // Release, count, signal, in this order: a decode thread woken by the signal finds the
        // count raised and the entry already given back. This also runs when delivery failed.
        ReleaseOutputEntry(entry);
        ++deliveredCount_;
        delivered_.Signal();
    }
}

mfxStatus CIntelHWDecoder::DeliverOutput(mfxFrameSurface1* surface) {
    if (surface == nullptr) {
        return MFX_ERR_NULL_PTR;
    }
    {
        QOVA::ZoneGuard guard(pictureLock_);
        // The stored picture already shows this frame, so it is not locked and converted a second
        // time.
        if (picture_ && picture_->frameNumber == static_cast<int32_t>(surface->Data.FrameOrder)) {
            return MFX_ERR_NONE;
        }
    }
    mfxFrameAllocator* allocator = FrameAllocator();
    // A local copy receives the plane pointers from Lock, so the surface's own record stays
    // unchanged.
    mfxFrameData data = surface->Data;
    if (allocator != nullptr) {
        const mfxStatus sts = allocator->Lock(allocator->pthis, surface->Data.MemId, &data);
        if (sts != MFX_ERR_NONE) {
            return sts;
        }
    }
    mfxStatus sts = MFX_ERR_NONE;
    {
        QOVA::ZoneGuard guard(pictureLock_);
        // An exception escaping here would skip the Unlock below and end the process, as it would
        // leave the thread function.
        try {
            if (!picture_) {
                picture_ = std::make_unique<CTarvPlayerImageData>();
            }
            sts = Nv12ToI420(surface->Info, data, *picture_);
        } catch (const std::bad_alloc&) {
            sts = MFX_ERR_MEMORY_ALLOC;
        }
    }
    if (allocator != nullptr) {
        // Runs after a failed conversion too, so the surface never stays locked by this path. Its
        // own failure takes precedence over the conversion's status.
        const mfxStatus unlocked = allocator->Unlock(allocator->pthis, surface->Data.MemId, &data);
        if (unlocked != MFX_ERR_NONE) {
            return unlocked;
        }
    }
    return sts;
}

}  // namespace hwdecode
