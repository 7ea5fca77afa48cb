/*
 * Brings up one Media SDK decode session step by step and takes it down again. Init is called with
 * frame after frame until the header parses: the first call opens the session and loads a plugin,
 * and every call adds its payload to bitstream_ and tries the header. The call that completes
 * videoParams_ goes on to build the allocator and device, the surfaces, the SDK decoder and the
 * window renderer, in that order. SyncOutputSurface later moves finished frames from the output
 * pool to the delivered list. Close works from the state flags, so it can follow a failure at any
 * step.
 */
#include "hwdecode/CDecodingPipeline.h"

#include <mfx/mfxjpeg.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "hwdecode/CDecodeD3DRender.h"
#include "hwdecode/GeneralAllocator.h"
#include "hwdecode/MfxApi.h"
#include "hwdecode/PipelineUtils.h"
#include "hwdecode/PluginLoader.h"
#include "hwdecode/SoftDisplayDevice.h"
#include "media/AssembledFrame.h"
#include "media/CodecType.h"

namespace hwdecode {
namespace {

// Function names for the diagnostic lines. OpenSession and ChoosePlugin receive one as an
// argument, so their failures are reported under the operation that called them.
constexpr const char* kInit = "CDecodingPipeline::Init";
constexpr const char* kInitParams = "CDecodingPipeline::InitMfxParams";
constexpr const char* kCreateAllocator = "CDecodingPipeline::CreateAllocator";
constexpr const char* kCreateDevice = "CDecodingPipeline::CreateHWDevice";
constexpr const char* kAllocFrames = "CDecodingPipeline::AllocFrames";
constexpr const char* kHevc = "CDecodingPipeline::bSupportHEVCDecode";

// Returns from the function that uses it, so nothing after it runs. The do/while form makes it a
// single statement, and __LINE__ gives the line of the use, not of this definition.
#define PIPELINE_FAIL(status, function, message)                                     \
    do {                                                                             \
        WriteDiagnostic((status), (function), (message), kSourcePipeline, __LINE__); \
        return (status);                                                             \
    } while (0)

}  // namespace

// api_ is declared before environment_ and so is set first, while the argument has not yet been
// moved from.
CDecodingPipeline::CDecodingPipeline(PipelineEnvironment environment)
    : api_(environment.mfx ? environment.mfx : &ActiveMfxApi()),
      environment_(std::move(environment)) {}

// A derived class with a thread working on the pools must stop it in its own destructor, because
// this one runs after the derived members are gone.
CDecodingPipeline::~CDecodingPipeline() {
    Close();
}

mfxFrameAllocator* CDecodingPipeline::FrameAllocator() {
    return allocator_.get();
}

// Releases the plugin first, since it was loaded into this session, then the decoder, then the
// session. Does no harm without a session, and decoderOpen_ keeps DecodeClose from running twice
// when Close has already called it.
void CDecodingPipeline::CloseSession() {
    plugin_.reset();
    if (session_ != nullptr) {
        if (decoderOpen_) {
            api_->DecodeClose(session_);
            decoderOpen_ = false;
        }
        api_->Close(session_);
        session_ = nullptr;
    }
    decoderMade_ = false;
}

// Hardware gets two tries: any adapter through VA-API, then the plain hardware implementation
// through VA-API. The status of the last try is the one reported.
mfxStatus CDecodingPipeline::OpenSession(bool hardwareLibrary, mfxU16 memoryType,
                                         const char* function) {
    // A session left open (by the HEVC test) is closed first: one pipeline, one session.
    CloseSession();
    // The lowest API version accepted; the version really obtained is read into version_ below,
    // and ChoosePlugin decides by it.
    mfxVersion requested{};
    requested.Major = 1;
    requested.Minor = 0;
    mfxStatus sts;
    if (hardwareLibrary) {
        (void)memoryType;  // every hardware implementation goes through VA-API here
        sts = api_->Init(kImplHardwareAnyViaVaapi, &requested, &session_);
        if (sts != MFX_ERR_NONE) {
            if (session_ != nullptr) {
                api_->Close(session_);
                session_ = nullptr;
            }
            sts = api_->Init(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_VAAPI, &requested, &session_);
        }
    } else {
        sts = api_->Init(MFX_IMPL_SOFTWARE, &requested, &session_);
    }
    // A handle handed back together with an error is closed and cleared, so a non-null session_
    // stands for a session that opened.
    if (sts != MFX_ERR_NONE) {
        if (session_ != nullptr) {
            api_->Close(session_);
            session_ = nullptr;
        }
        PIPELINE_FAIL(sts, function, "m_mfxSession.Init failed");
    }
    sts = api_->QueryVersion(session_, &version_);
    if (sts != MFX_ERR_NONE) {
        PIPELINE_FAIL(sts, function, "m_mfxSession.QueryVersion failed");
    }
    return MFX_ERR_NONE;
}

// Success does not mean that a plugin is loaded: it is also the answer when the API version has no
// plugin support or the codec has no default plugin. The caller must have opened the session and
// set videoParams_.mfx.CodecId.
mfxStatus CDecodingPipeline::ChoosePlugin(DecodeSetup* setup, const char* function) {
    if (!SupportsPlugins(version_)) {
        return MFX_ERR_NONE;
    }
    bool defaultTaken = false;
    if (IsNoUid(setup->pluginUid)) {
        // The default is written back into setup, so a later call with the same setup treats it as
        // an explicit choice and prints the other message on failure.
        setup->pluginUid =
            DefaultDecoderPluginUid(!setup->hardwareLibrary, videoParams_.mfx.CodecId);
        defaultTaken = true;
    }
    if (IsNoUid(setup->pluginUid)) {
        return MFX_ERR_NONE;
    }
    // Unloads the old plugin before the new one loads; the assignment alone would load first and
    // release the old one afterwards.
    plugin_.reset();
    plugin_ = LoadDecoderPlugin(*api_, session_, setup->pluginUid);
    if (!plugin_) {
        std::printf("%s", defaultTaken ? "Default plugin cannot be loaded (possibly you have to "
                                         "define plugin explicitly)\n"
                                       : "Explicitly specified plugin cannot be loaded.\n");
        PIPELINE_FAIL(MFX_ERR_UNSUPPORTED, function, "Plugin load failed");
    }
    return MFX_ERR_NONE;
}

mfxStatus CDecodingPipeline::SupportHevcDecode(DecodeSetup* setup) {
    if (setup == nullptr) {
        PIPELINE_FAIL(MFX_ERR_NULL_PTR, kHevc, NullPointerMessage("pParams"));
    }
    if (setup->hardwareLibrary) {
        const mfxStatus sts = OpenSession(true, static_cast<mfxU16>(setup->memoryType), kHevc);
        if (sts != MFX_ERR_NONE) {
            return sts;
        }
    }
    // Set before ChoosePlugin, which looks up the default plugin by codec. Init overwrites it with
    // the codec of the stream.
    videoParams_.mfx.CodecId = MFX_CODEC_HEVC;
    return ChoosePlugin(setup, kHevc);
}

mfxStatus CDecodingPipeline::Init(DecodeSetup* setup, const AssembledFrame* frame,
                                  uintptr_t window) {
    if (setup == nullptr) {
        PIPELINE_FAIL(MFX_ERR_NULL_PTR, kInit, NullPointerMessage("pParams"));
    }
    // Runs for the first frame only. Repeating it while the header is pending would reopen the
    // session and empty the bitstream, losing the payloads collected so far.
    if (!headerPending_) {
        memoryType_ = setup->memoryType;
        rateWord_ = setup->rateWord;
        systemMemoryOutput_ = !setup->hardwareLibrary;
        mfxStatus sts =
            OpenSession(setup->hardwareLibrary, static_cast<mfxU16>(setup->memoryType), kInit);
        if (sts != MFX_ERR_NONE) {
            return sts;
        }
        // Lets InitMfxParams and AllocFrames pass their checks. CloseSession clears it, so it has
        // to be set after OpenSession.
        decoderMade_ = true;
        // H.265 forces the hardware HEVC plugin, so no default is looked up for it. With any other
        // codec than these two, or without a frame, setup->codec stays as the caller set it.
        const int32_t codec = frame ? frame->codec : CODEC_NONE;
        if (codec == CODEC_H265) {
            setup->codec = MFX_CODEC_HEVC;
            setup->pluginUid = kUidHevcDecodeHw;
        } else if (codec == CODEC_MJPEG) {
            setup->codec = MFX_CODEC_JPEG;
        }
        videoParams_.mfx.CodecId = setup->codec;
        sts = InitMfxBitstream(&bitstream_);
        if (sts != MFX_ERR_NONE) {
            PIPELINE_FAIL(sts, kInit, "InitMfxBitstream failed");
        }
        bitstream_.DataOffset = 0;
        bitstream_.DataLength = 0;
        sts = ChoosePlugin(setup, kInit);
        if (sts != MFX_ERR_NONE) {
            return sts;
        }
    }
    mfxStatus sts = InitMfxParams(setup, frame);
    // Not a failure, so no diagnostic is written; the next call skips the block above and goes
    // straight to the header.
    if (sts == MFX_ERR_MORE_DATA) {
        headerPending_ = true;
        return sts;
    }
    // Cleared before the status is checked, so that after a failed header the next Init starts
    // with a new session and an empty buffer.
    headerPending_ = false;
    if (sts != MFX_ERR_NONE) {
        PIPELINE_FAIL(sts, kInit, "InitMfxParams failed");
    }
    // Both values must be in place before CreateAllocator, because CreateHWDevice reads them to
    // decide whether the device gets the window.
    workMode_ = setup->workMode;
    window_ = window;
    sts = CreateAllocator();
    if (sts != MFX_ERR_NONE) {
        PIPELINE_FAIL(sts, kInit, "CreateAllocator failed");
    }
    sts = AllocFrames();
    if (sts != MFX_ERR_NONE) {
        PIPELINE_FAIL(sts, kInit, "AllocFrames failed");
    }
    // Comes after CreateAllocator and AllocFrames: the session must already have its display
    // handle and frame allocator when the decoder initialises.
    sts = api_->DecodeInit(session_, &videoParams_);
    if (sts == MFX_WRN_PARTIAL_ACCELERATION) {
        std::printf("WARNING: partial acceleration\n");
        sts = MFX_ERR_NONE;
    }
    if (sts != MFX_ERR_NONE) {
        PIPELINE_FAIL(sts, kInit, "m_pmfxDEC->Init failed");
    }
    // Set as soon as the decoder is open, so that Close also closes it when one of the remaining
    // steps fails.
    decoderOpen_ = true;
    // Reads back the parameters the decoder really works with, replacing those that were asked
    // for.
    sts = api_->DecodeGetVideoParam(session_, &videoParams_);
    if (sts != MFX_ERR_NONE) {
        PIPELINE_FAIL(sts, kInit, "m_pmfxDEC->GetVideoParam failed");
    }
    // A zero window makes Init fail here, in every work mode, with the decoder already open; Close
    // then has to release it.
    sts = AttachWindow(window);
    if (sts != MFX_ERR_NONE) {
        PIPELINE_FAIL(sts, kInit, "Initial D3D device failed");
    }
    return sts;
}

// Appends the payload and parses everything buffered so far. With a null frame or payload nothing
// is added and the old bytes are simply parsed again.
mfxStatus CDecodingPipeline::InitMfxParams(DecodeSetup* setup, const AssembledFrame* frame) {
    if (!decoderMade_) {
        PIPELINE_FAIL(MFX_ERR_NULL_PTR, kInitParams, NullPointerMessage("m_pmfxDEC"));
    }
    const uint8_t* payload = frame ? frame->payload : nullptr;
    const uint64_t length = (frame && payload) ? frame->length : 0;
    // Summed in 64 bits, so a huge length cannot wrap round and slip under the limit.
    const uint64_t needed = static_cast<uint64_t>(bitstream_.DataLength) + length;
    if (needed > kMaxHeaderBytes) {
        // A header that does not come within this many bytes never will: fail so the owner
        // starts over, rather than buffering without bound.
        PIPELINE_FAIL(MFX_ERR_NOT_ENOUGH_BUFFER, kInitParams,
                      FailedConditionMessage("true", "nSize <= kMaxHeaderBytes"));
    }
    // With MaxLength 65536, a need of 70000 grows the buffer to 131072 and a need of 200000 to
    // exactly 200000. The cap cannot make it too small, since needed has already passed the limit
    // check.
    if (needed > bitstream_.MaxLength) {
        // Doubling keeps the copies linear in the bytes buffered.
        const uint64_t grown = std::min<uint64_t>(
            kMaxHeaderBytes, std::max<uint64_t>(needed, uint64_t{bitstream_.MaxLength} * 2));
        const mfxStatus sts = ExtendMfxBitstream(&bitstream_, grown);
        if (sts != MFX_ERR_NONE) {
            TraceReturnOnError(sts, kSourcePipeline, __LINE__);
            return sts;
        }
    }
    if (!AppendToMfxBitstream(&bitstream_, payload, length)) {
        PIPELINE_FAIL(MFX_ERR_NOT_ENOUGH_BUFFER, kInitParams,
                      FailedConditionMessage("true", "AppendToMfxBitstream"));
    }
    // Tells the SDK that it may work on the buffer without waiting for the start of a following
    // frame.
    bitstream_.DataFlag = MFX_BITSTREAM_COMPLETE_FRAME;
    mfxStatus sts = api_->DecodeHeader(session_, &bitstream_, &videoParams_);
    if (sts == MFX_ERR_MORE_DATA) {
        return sts;
    }
    mfxFrameInfo& info = videoParams_.mfx.FrameInfo;
    // Each coded picture is a single field here, so the frame is twice as high. A CropH of 540
    // becomes 1080, and Height is rounded up to a multiple of 16: (1080 + 15) & ~15 = 1088. The
    // cap 0xFFF0 is the largest multiple of 16 that fits in 16 bits.
    if (bitstream_.PicStruct == MFX_PICSTRUCT_FIELD_TFF ||
        bitstream_.PicStruct == MFX_PICSTRUCT_FIELD_BFF) {
        info.PicStruct = bitstream_.PicStruct;
        const uint32_t crop = uint32_t{info.CropH} * 2;
        info.CropH = static_cast<mfxU16>(std::min<uint32_t>(crop, 0xFFF0));
        info.Height = static_cast<mfxU16>(std::min<uint32_t>((crop + 15) & ~15u, 0xFFF0));
    }
    // The word after the decoded-order field (the rotation for JPEG).
    videoParams_.mfx.ExtendedPicStruct = 0;
    // Negative codes are errors; positive ones are warnings, and the header counts as decoded.
    if (sts != MFX_ERR_NONE && sts != MFX_WRN_PARTIAL_ACCELERATION && sts < 0) {
        PIPELINE_FAIL(sts, kInitParams, "m_pmfxDEC->DecodeHeader failed");
    }
    // One zero half spoils the whole fraction, so both are replaced: 25/0 becomes 30/1, not 25/1.
    // The aspect ratio below is treated the same way.
    if (info.FrameRateExtN == 0 || info.FrameRateExtD == 0) {
        info.FrameRateExtN = 30;
        info.FrameRateExtD = 1;
    }
    if (info.AspectRatioW == 0 || info.AspectRatioH == 0) {
        info.AspectRatioW = 1;
        info.AspectRatioH = 1;
    }
    setup->headerMark = 1;
    videoParams_.IOPattern =
        systemMemoryOutput_ ? MFX_IOPATTERN_OUT_SYSTEM_MEMORY : MFX_IOPATTERN_OUT_VIDEO_MEMORY;
    videoParams_.AsyncDepth = setup->asyncDepth;
    videoParams_.mfx.DecodedOrder = setup->decodedOrder;
    return MFX_ERR_NONE;
}

// The device must exist before the session can be given its VA display, and allocatorParams_
// carries that same display, so that surfaces are created where the SDK decodes.
mfxStatus CDecodingPipeline::CreateAllocator() {
    allocator_.reset(new (std::nothrow) GeneralAllocator(environment_.va));
    if (!allocator_) {
        PIPELINE_FAIL(MFX_ERR_MEMORY_ALLOC, kCreateAllocator,
                      NullPointerMessage("m_pGeneralAllocator"));
    }
    mfxStatus sts = CreateHWDevice();
    if (sts != MFX_ERR_NONE) {
        PIPELINE_FAIL(sts, kCreateAllocator, "CreateHWDevice failed");
    }
    mfxHDL display = nullptr;
    sts = device_->GetHandle(MFX_HANDLE_VA_DISPLAY, &display);
    if (sts != MFX_ERR_NONE) {
        PIPELINE_FAIL(sts, kCreateAllocator, "m_hwdev->GetHandle failed");
    }
    sts = api_->SetHandle(session_, MFX_HANDLE_VA_DISPLAY, display);
    if (sts != MFX_ERR_NONE) {
        PIPELINE_FAIL(sts, kCreateAllocator, "m_mfxSession.SetHandle failed");
    }
    allocatorParams_.reset(new (std::nothrow) VaAllocatorParams());
    if (!allocatorParams_) {
        PIPELINE_FAIL(MFX_ERR_MEMORY_ALLOC, kCreateAllocator,
                      NullPointerMessage("allocatorParams"));
    }
    allocatorParams_->display = static_cast<VADisplay>(display);
    // The session now holds a raw pointer to allocator_, which is why Close ends the session
    // before FreeAllocator.
    sts = api_->SetFrameAllocator(session_, allocator_.get());
    if (sts != MFX_ERR_NONE) {
        PIPELINE_FAIL(sts, kCreateAllocator, "m_mfxSession.SetFrameAllocator failed");
    }
    // Makes AllocFrames hand out memory identifiers instead of locking every surface for good.
    externalAllocation_ = true;
    sts = allocator_->Init(allocatorParams_.get());
    if (sts != MFX_ERR_NONE) {
        PIPELINE_FAIL(sts, kCreateAllocator, "m_pGeneralAllocator->Init failed");
    }
    return MFX_ERR_NONE;
}

// Only work mode 1 passes the window and one view; any other mode opens the device without a
// window and with zero views.
mfxStatus CDecodingPipeline::CreateHWDevice() {
    const uintptr_t renderWindow = workMode_ == 1 ? window_ : 0;
    if (environment_.makeDevice) {
        device_ = environment_.makeDevice();
    } else {
        // Decoding on the VA display, presenting in the Direct3D 9 device's layout (the pipeline
        // never decodes through Direct3D 11 here).
        device_.reset(new (std::nothrow) SoftDisplayDevice(
            SoftDisplayDevice::Variant::kDevice9, nullptr, nullptr, environment_.sysfsRoot));
    }
    if (!device_) {
        PIPELINE_FAIL(MFX_ERR_MEMORY_ALLOC, kCreateDevice, NullPointerMessage("m_hwdev"));
    }
    device_->SetTenBit(outputFourcc_ == MFX_FOURCC_A2RGB10);
    const int adapter = AdapterNumberForSession(*api_, session_, 0);
    const mfxStatus sts = device_->Init(renderWindow, workMode_ == 1 ? 1 : 0, adapter);
    if (sts != MFX_ERR_NONE) {
        PIPELINE_FAIL(sts, kCreateDevice, "m_hwdev->Init failed");
    }
    return MFX_ERR_NONE;
}

mfxStatus CDecodingPipeline::AllocFrames() {
    if (!decoderMade_) {
        PIPELINE_FAIL(MFX_ERR_NULL_PTR, kAllocFrames, NullPointerMessage("m_pmfxDEC"));
    }
    // Input and output are the same structure, so the SDK corrects the parameters in place.
    // Warnings pass, as only negative codes stop here.
    mfxStatus sts = api_->DecodeQuery(session_, &videoParams_, &videoParams_);
    if (sts < MFX_ERR_NONE) {
        TraceReturnOnError(sts, kSourcePipeline, __LINE__);
        return sts;
    }
    request_ = {};
    sts = api_->DecodeQueryIOSurf(session_, &videoParams_, &request_);
    if (sts == MFX_WRN_PARTIAL_ACCELERATION) {
        std::printf("WARNING: partial acceleration\n");
        systemMemoryOutput_ = true;
    } else if (sts < MFX_ERR_NONE) {
        PIPELINE_FAIL(sts, kAllocFrames, "m_pmfxDEC->QueryIOSurf failed");
    }
    // Integer division: rateWord_ 30 raises a suggestion of 8 to 18, while 2 adds nothing. The sum
    // is held at 65535 so the 16-bit count cannot wrap to a small one.
    if (rateWord_ != 0) {
        request_.NumFrameSuggested = static_cast<mfxU16>(
            std::min<uint32_t>(0xFFFF, request_.NumFrameSuggested + rateWord_ / 3u));
    }
    // Added to the type bits that QueryIOSurf filled in, which must survive.
    request_.Type |=
        systemMemoryOutput_ ? MFX_MEMTYPE_SYSTEM_MEMORY : MFX_MEMTYPE_VIDEO_MEMORY_DECODER_TARGET;
    sts = allocator_->Alloc(allocator_->pthis, &request_, &response_);
    if (sts != MFX_ERR_NONE) {
        PIPELINE_FAIL(sts, kAllocFrames, "m_pGeneralAllocator->Alloc failed");
    }
    // Recorded before AllocBuffers, so FreeFrames returns the memory even if that step fails.
    responseHeld_ = true;
    // The count really allocated, not the suggested one, sizes the pool; surface i then pairs with
    // mids[i].
    const mfxU16 n = response_.NumFrameActual;
    sts = AllocBuffers(n);
    if (sts != MFX_ERR_NONE) {
        PIPELINE_FAIL(sts, kAllocFrames, "AllocBuffers failed");
    }
    for (mfxU16 i = 0; i < n; ++i) {
        mfxFrameSurface1& frame = Surfaces()[i].frame;
        frame.Info = request_.Info;
        // With only a MemId the surface has no plane pointers; whoever reads the pixels must lock
        // it through the allocator first.
        if (externalAllocation_) {
            frame.Data.MemId = response_.mids[i];
        } else {
            sts = allocator_->Lock(allocator_->pthis, response_.mids[i], &frame.Data);
            if (sts != MFX_ERR_NONE) {
                PIPELINE_FAIL(sts, kAllocFrames, "m_pGeneralAllocator->Lock failed");
            }
        }
    }
    return MFX_ERR_NONE;
}

// A zero window is refused before render_ is touched, so an existing renderer stays. The renderer
// keeps a raw pointer to the device and must be dropped before it.
mfxStatus CDecodingPipeline::AttachWindow(uintptr_t window) {
    if (window == 0) {
        return MFX_ERR_UNKNOWN;
    }
    render_.reset(new (std::nothrow) CDecodeD3DRender(device_.get()));
    if (!render_) {
        return MFX_ERR_MEMORY_ALLOC;
    }
    return render_->AttachWindow(window);
}

mfxStatus CDecodingPipeline::RenderSurface(mfxFrameSurface1* surface) {
    if (!device_) {
        return MFX_ERR_NOT_INITIALIZED;
    }
    if (!render_) {
        return MFX_ERR_UNKNOWN;
    }
    return render_->RenderFrame(surface, FrameAllocator());
}

// currentSurface_ is only forgotten because the surface belongs to the pool, whereas the two
// entries were taken out of their pools and are owned here, so they are deleted.
void CDecodingPipeline::FreeFrames() {
    ReleaseBuffers();
    currentSurface_ = nullptr;
    delete currentOutput_;
    currentOutput_ = nullptr;
    delete heldEntry_;
    heldEntry_ = nullptr;
    if (allocator_ && responseHeld_) {
        allocator_->Free(allocator_->pthis, &response_);
    }
    responseHeld_ = false;
    response_ = {};
}

// The device goes last because the display the allocator works on came from it.
void CDecodingPipeline::FreeAllocator() {
    render_.reset();
    allocator_.reset();
    allocatorParams_.reset();
    device_.reset();
}

// The decoder is closed before the surfaces it writes to are freed, and the session before the
// allocator it points to. Every step tolerates having nothing to do, so calling it twice is fine.
void CDecodingPipeline::Close() {
    window_ = 0;
    WipeMfxBitstream(&bitstream_);
    if (decoderOpen_ && session_ != nullptr) {
        api_->DecodeClose(session_);
    }
    decoderOpen_ = false;
    decoderMade_ = false;
    FreeFrames();
    CloseSession();
    FreeAllocator();
    headerPending_ = false;
}

// Answers MFX_ERR_MORE_DATA when nothing is queued, MFX_WRN_IN_EXECUTION when the wait ran out,
// and MFX_ERR_UNKNOWN for any other failure, whatever the SDK reported.
mfxStatus CDecodingPipeline::SyncOutputSurface(mfxU32 wait) {
    if (currentOutput_ == nullptr) {
        currentOutput_ = TakeOutput();
        if (currentOutput_ == nullptr) {
            return MFX_ERR_MORE_DATA;
        }
    }
    const mfxStatus sts = api_->SyncOperation(session_, currentOutput_->syncPoint, wait);
    // currentOutput_ stays set, so the next call waits for this same frame and the order is kept.
    if (sts == MFX_WRN_IN_EXECUTION) {
        return sts;
    }
    OutputEntry* entry = currentOutput_;
    currentOutput_ = nullptr;
    if (sts == MFX_ERR_NONE) {
        // Counted before the entry is handed over, so deliveredCount_ cannot run ahead of
        // syncedCount_.
        ++syncedCount_;
        AppendDelivered(entry);
        return MFX_ERR_NONE;
    }
    // A frame that could not be synchronised goes back with its entry.
    ReleaseOutputEntry(entry);
    return MFX_ERR_UNKNOWN;
}

}  // namespace hwdecode
