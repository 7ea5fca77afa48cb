// A Media SDK in memory for the hardware path's tests: a scripted session, header decoder and
// frame decoder behind the same function table as libmfx, a display device that counts what it
// presents, and the environment that builds pipelines on them. One FakeSdk is active at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "hwdecode/CDecodingPipeline.h"
#include "hwdecode/MfxApi.h"
#include "hwdecode/PipelineUtils.h"
#include "media/AssembledFrame.h"
#include "tests/hwdecode/FakeVa.h"

namespace hwdecode {

// Tests set the upper fields to script the answers, and the functions in namespace fake write the
// lower ones as a record. The function table carries no pointer to a fake, so those functions find
// this object through g_sdk.
struct FakeSdk {
    // Session.
    mfxStatus initStatus = MFX_ERR_NONE;  // every MFXInit
    mfxIMPL impl = MFX_IMPL_HARDWARE | MFX_IMPL_VIA_VAAPI;
    mfxU16 major = 1;
    mfxU16 minor = 35;
    mfxStatus queryVersionStatus = MFX_ERR_NONE;
    mfxStatus setHandleStatus = MFX_ERR_NONE;
    mfxStatus setAllocatorStatus = MFX_ERR_NONE;
    mfxStatus userLoadStatus = MFX_ERR_NONE;
    // Header: MFX_ERR_MORE_DATA until the bitstream holds headerBytes.
    size_t headerBytes = 4;
    mfxStatus headerStatus = MFX_ERR_NONE;
    mfxU16 bitstreamPicStruct = 0;
    // The crop height of 30 differs from the surface height of 32, so a test can tell which of the
    // two was used.
    mfxU16 width = 64;
    mfxU16 height = 32;
    mfxU16 cropH = 30;
    mfxStatus queryStatus = MFX_ERR_NONE;
    mfxStatus queryIOSurfStatus = MFX_ERR_NONE;
    mfxU16 suggested = 4;
    mfxStatus decodeInitStatus = MFX_ERR_NONE;
    mfxStatus getVideoParamStatus = MFX_ERR_NONE;
    // Frames: each call takes the next scripted status; an empty script decodes normally (all
    // the bytes give one frame in the work surface; no bytes: MFX_ERR_MORE_DATA).
    std::deque<mfxStatus> decodeScript;
    mfxStatus syncStatus = MFX_ERR_NONE;

    // What happened.
    mfxFrameAllocator* allocator = nullptr;
    // Also holds the requests that failed, so its size counts tries while openSessions counts
    // successes.
    std::vector<mfxIMPL> initImpls;
    // Zero means that opens and closes balance; a surplus Close makes it negative.
    int openSessions = 0;
    int loads = 0;
    int unloads = 0;
    int headerCalls = 0;
    size_t lastHeaderBytes = 0;
    int decodeCalls = 0;
    int drainCalls = 0;
    int syncCalls = 0;
    uint32_t nextFrameOrder = 0;
    uintptr_t nextSync = 0;
};

// Set only while a FakeHardware lives. Apart from DecodeClose, the fake functions dereference it
// unchecked, so SDK calls must end before that object does.
inline FakeSdk* g_sdk = nullptr;

namespace fake {

// The request is recorded before the status is looked at, so the first successful handle is at
// least 0x5001 and later ones differ. On failure the session is left unwritten and not counted as
// open.
inline mfxStatus Init(mfxIMPL impl, mfxVersion*, mfxSession* session) {
    g_sdk->initImpls.push_back(impl);
    if (g_sdk->initStatus != MFX_ERR_NONE) {
        return g_sdk->initStatus;
    }
    ++g_sdk->openSessions;
    *session = reinterpret_cast<mfxSession>(0x5000 + g_sdk->initImpls.size());
    return MFX_ERR_NONE;
}
inline mfxStatus Close(mfxSession) {
    --g_sdk->openSessions;
    return MFX_ERR_NONE;
}
inline mfxStatus QueryIMPL(mfxSession, mfxIMPL* impl) {
    *impl = g_sdk->impl;
    return MFX_ERR_NONE;
}
inline mfxStatus QueryVersion(mfxSession, mfxVersion* v) {
    v->Major = g_sdk->major;
    v->Minor = g_sdk->minor;
    return g_sdk->queryVersionStatus;
}
inline mfxStatus SetHandle(mfxSession, mfxHandleType, mfxHDL) {
    return g_sdk->setHandleStatus;
}
inline mfxStatus SetFrameAllocator(mfxSession, mfxFrameAllocator* allocator) {
    g_sdk->allocator = allocator;
    return g_sdk->setAllocatorStatus;
}
inline mfxStatus SyncOperation(mfxSession, mfxSyncPoint, mfxU32) {
    ++g_sdk->syncCalls;
    return g_sdk->syncStatus;
}
inline mfxStatus Query(mfxSession, mfxVideoParam*, mfxVideoParam*) {
    return g_sdk->queryStatus;
}
// Leaves the bitstream's offset and length alone, so the header bytes are still there for the
// first decode call. With headerBytes at 24, a buffer of 16 gets MFX_ERR_MORE_DATA and one of 32
// fills in the frame info, even when headerStatus is an error.
inline mfxStatus DecodeHeader(mfxSession, mfxBitstream* bs, mfxVideoParam* par) {
    ++g_sdk->headerCalls;
    g_sdk->lastHeaderBytes = bs->DataLength;
    if (bs->DataLength < g_sdk->headerBytes) {
        return MFX_ERR_MORE_DATA;
    }
    mfxFrameInfo& info = par->mfx.FrameInfo;
    info.FourCC = MFX_FOURCC_NV12;
    info.ChromaFormat = MFX_CHROMAFORMAT_YUV420;
    info.Width = g_sdk->width;
    info.Height = g_sdk->height;
    info.CropW = g_sdk->width;
    info.CropH = g_sdk->cropH;
    // Zero here and in the aspect ratio below leaves both unstated, so the caller has to cope with
    // a stream that gives neither.
    info.FrameRateExtN = 0;
    info.AspectRatioW = 0;
    bs->PicStruct = g_sdk->bitstreamPicStruct;
    return g_sdk->headerStatus;
}
inline mfxStatus QueryIOSurf(mfxSession, mfxVideoParam* par, mfxFrameAllocRequest* request) {
    request->Info = par->mfx.FrameInfo;
    // The minimum equals the suggestion, so a test sets the surface count with one number.
    request->NumFrameMin = g_sdk->suggested;
    request->NumFrameSuggested = g_sdk->suggested;
    request->Type = MFX_MEMTYPE_FROM_DECODE | MFX_MEMTYPE_EXTERNAL_FRAME;
    return g_sdk->queryIOSurfStatus;
}
inline mfxStatus DecodeInit(mfxSession, mfxVideoParam*) {
    return g_sdk->decodeInitStatus;
}
inline mfxStatus DecodeClose(mfxSession) {
    return MFX_ERR_NONE;
}
inline mfxStatus GetVideoParam(mfxSession, mfxVideoParam*) {
    return g_sdk->getVideoParamStatus;
}
// A drain is a call without a bitstream; it is counted, takes a script entry like other calls, and
// never yields a frame. A scripted error or warning returns before the bitstream or the outputs
// are touched, so the same bytes can be offered again. A scripted MFX_ERR_NONE falls through to
// normal decoding, which lets a script place a status on a later call.
inline mfxStatus DecodeFrameAsync(mfxSession, mfxBitstream* bs, mfxFrameSurface1* work,
                                  mfxFrameSurface1** out, mfxSyncPoint* sync) {
    ++g_sdk->decodeCalls;
    if (bs == nullptr) {
        ++g_sdk->drainCalls;
    }
    mfxStatus scripted = MFX_ERR_NONE;
    bool hasScript = !g_sdk->decodeScript.empty();
    if (hasScript) {
        scripted = g_sdk->decodeScript.front();
        g_sdk->decodeScript.pop_front();
        if (scripted != MFX_ERR_NONE) {
            return scripted;
        }
    }
    if (bs == nullptr || bs->DataLength == 0) {
        return MFX_ERR_MORE_DATA;
    }
    // Takes everything at once, however many frames were appended, so the next call with the same
    // bitstream reports that it needs more data.
    bs->DataOffset += bs->DataLength;
    bs->DataLength = 0;
    // Numbering starts at 0 with the first frame decoded under this FakeSdk.
    work->Data.FrameOrder = g_sdk->nextFrameOrder++;
    *out = work;
    *sync = reinterpret_cast<mfxSyncPoint>(++g_sdk->nextSync);
    return MFX_ERR_NONE;
}
inline mfxStatus UserLoad(mfxSession, const mfxPluginUID*, mfxU32) {
    ++g_sdk->loads;
    return g_sdk->userLoadStatus;
}
inline mfxStatus UserUnLoad(mfxSession, const mfxPluginUID*) {
    ++g_sdk->unloads;
    return MFX_ERR_NONE;
}

}  // namespace fake

// The entries are matched by position, so their order must follow the members of MfxApi. Close and
// DecodeClose have the same signature, and swapping them would still compile.
inline const MfxApi kFakeMfx = {
    fake::Init,          fake::Close,
    fake::QueryIMPL,     fake::QueryVersion,
    fake::SetHandle,     fake::SetFrameAllocator,
    fake::SyncOperation, fake::Query,
    fake::DecodeHeader,  fake::QueryIOSurf,
    fake::DecodeInit,    fake::DecodeClose,
    fake::GetVideoParam, fake::DecodeFrameAsync,
    fake::UserLoad,      fake::UserUnLoad,
};

// A display device that presents nothing and counts.
struct FakeDeviceState {
    mfxStatus initStatus = MFX_ERR_NONE;
    mfxStatus getHandleStatus = MFX_ERR_NONE;
    bool windowHasArea = true;
    int inits = 0;
    // Starts at -2, so an Init with adapter 0 or -1 can be told from no Init.
    int lastAdapter = -2;  // the adapter number of the last Init
    int renders = 0;
    uintptr_t window = 0;
};

// Writes into a state it does not own, so the counts can still be read after the pipeline has
// destroyed the device. The state must outlive the device.
class FakeDevice : public CHWDevice {
  public:
    explicit FakeDevice(FakeDeviceState* state) : state_(state) {}
    mfxStatus Init(uintptr_t, int, int adapter) override {
        ++state_->inits;
        state_->lastAdapter = adapter;
        return state_->initStatus;
    }
    mfxStatus Reset() override { return MFX_ERR_NONE; }
    mfxStatus GetHandle(mfxHandleType, mfxHDL* handle) override {
        *handle = reinterpret_cast<mfxHDL>(0x77);
        return state_->getHandleStatus;
    }
    mfxStatus SetHandle(int, uintptr_t window) override {
        state_->window = window;
        return MFX_ERR_NONE;
    }
    mfxStatus RenderFrame(mfxFrameSurface1*, mfxFrameAllocator*) override {
        ++state_->renders;
        return MFX_ERR_NONE;
    }
    bool WindowHasArea() override { return state_->windowHasArea; }

  private:
    FakeDeviceState* state_;
};

// Makes the fakes active for a test: the SDK, the VA driver, the device, the diagnostic sink.
class FakeHardware {
  public:
    // The device factory and the diagnostic sink capture this object's address, so it must not be
    // copied or moved while in use. Devices made by the factory share one state, and their counts
    // add up.
    FakeHardware() {
        g_sdk = &sdk;
        SetFakeVa(&va);
        environment.mfx = &kFakeMfx;
        environment.va = &kFakeVa;
        environment.makeDevice = [this] { return std::make_unique<FakeDevice>(&device); };
        // No sysfs is found by default, which keeps the host's real GPU out of the results; tests
        // that need a node put their own root here.
        environment.sysfsRoot = "/nonexistent-sysfs";
        SetDiagnosticSinkForTest([this](const std::string& line) {
            // The line without its source position.
            diagnostics.push_back(line.substr(0, line.find(" at ")));
        });
    }
    ~FakeHardware() {
        // The hooks are removed before the members they point to are destroyed, since a
        // destructor's body runs before its members go.
        SetDiagnosticSinkForTest(nullptr);
        SetFakeVa(nullptr);
        g_sdk = nullptr;
    }
    FakeSdk sdk;
    FakeVa va;
    FakeDeviceState device;
    PipelineEnvironment environment;
    std::vector<std::string> diagnostics;
};

// A frame record of the codec holding the bytes.
inline std::unique_ptr<AssembledFrame> MakeFrame(int32_t codec, size_t bytes, uint8_t fill = 0) {
    // Reserve has to come first, as the memset writes through the payload it provides. The fake
    // decoder looks only at lengths, so the fill value does not affect its result.
    auto frame = std::make_unique<AssembledFrame>();
    EXPECT_TRUE(frame->Reserve(static_cast<uint32_t>(bytes)));
    std::memset(frame->payload, fill, bytes);
    frame->length = static_cast<uint32_t>(bytes);
    frame->codec = codec;
    return frame;
}

}  // namespace hwdecode
