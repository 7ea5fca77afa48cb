/*
 * Loads a Media SDK decoder plugin into a session, unloads it when the owning object goes away,
 * and traces both steps. LoadDecoderPlugin builds a PluginLoader, whose constructor calls UserLoad
 * and keeps the session only on success. That stored session is the one sign of a loaded plugin:
 * LoadDecoderPlugin tests it to drop a failed loader, and the destructor tests it before calling
 * UserUnLoad. The session and the MfxApi must therefore outlive the loader. Trace lines go through
 * one process-wide sink pointer.
 */
#include "hwdecode/PluginLoader.h"

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "hwdecode/MfxApi.h"

namespace hwdecode {

const mfxPluginUID kUidHevcDecodeSw = {{0x15, 0xdd, 0x93, 0x68, 0x25, 0xad, 0x47, 0x5e, 0xa3, 0x4e,
                                        0x35, 0xf3, 0xf5, 0x42, 0x17, 0xa6}};
const mfxPluginUID kUidHevcDecodeHw = {{0x33, 0xa6, 0x1c, 0x0b, 0x4c, 0x27, 0x45, 0x4c, 0xa8, 0xd8,
                                        0x5d, 0xde, 0x75, 0x7c, 0x6f, 0x8e}};
const mfxPluginUID kUidVp8DecodeHw = {{0xf6, 0x22, 0x39, 0x4d, 0x8d, 0x87, 0x45, 0x2f, 0x87, 0x8c,
                                       0x51, 0xf2, 0xfc, 0x9b, 0x41, 0x31}};
const mfxPluginUID kUidVp9DecodeHw = {{0xa9, 0x22, 0x39, 0x4d, 0x8d, 0x87, 0x45, 0x2f, 0x87, 0x8c,
                                       0x51, 0xf2, 0xfc, 0x9b, 0x41, 0x31}};
const mfxPluginUID kUidNone = {};

namespace {

// These UIDs serve only the name table of PluginDisplayName; DefaultDecoderPluginUid does not
// return them.
const mfxPluginUID kUidHevcEncodeSw = {{0x2f, 0xca, 0x99, 0x74, 0x9f, 0xdb, 0x49, 0xae, 0xb1, 0x21,
                                        0xa5, 0xb6, 0x3e, 0xf5, 0x68, 0xf7}};
const mfxPluginUID kUidHevcEncodeHw = {{0x6f, 0xad, 0xc7, 0x91, 0xa0, 0xc2, 0xeb, 0x47, 0x9a, 0xb6,
                                        0xdc, 0xd5, 0xea, 0x9d, 0xa3, 0x47}};
const mfxPluginUID kUidLaEnc = {{0x58, 0x8f, 0x11, 0x85, 0xd4, 0x7b, 0x42, 0x96, 0x8d, 0xea, 0x37,
                                 0x7b, 0xb5, 0xd0, 0xdc, 0xb4}};
const mfxPluginUID kUidPtirHw = {{0xe7, 0x44, 0x75, 0x3a, 0xcd, 0x74, 0x40, 0x2e, 0x89, 0xa2, 0xee,
                                  0x06, 0x35, 0x49, 0x61, 0x79}};
const mfxPluginUID kUidHevcEncodeGacc = {{0xe5, 0x40, 0x0a, 0x06, 0xc7, 0x4d, 0x41, 0xf5, 0xb1,
                                          0x2d, 0x43, 0x0b, 0xba, 0xa2, 0x3d, 0x0b}};

// Atomic, so a test can swap the sink while another thread is tracing.
std::atomic<void (*)(const std::string&)> g_traceSink{nullptr};

// The line number is __LINE__ at the calling statement, so moving a Trace call changes the text it
// prints.
void Trace(int line, const char* level, const std::string& message) {
    const std::string text =
        std::string("PluginLoader.h :") + std::to_string(line) + " [" + level + "] " + message;
    // The pointer is loaded once, so the null test and the call see the same sink even if it is
    // replaced in between.
    if (auto* sink = g_traceSink.load()) {
        sink(text);
        return;
    }
    std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

bool SameUid(const mfxPluginUID& a, const mfxPluginUID& b) {
    return std::memcmp(a.Data, b.Data, sizeof a.Data) == 0;
}

bool IsNoUid(const mfxPluginUID& uid) {
    return SameUid(uid, kUidNone);
}

// In software only HEVC has a plugin here; in hardware VP8, VP9 and HEVC do. Every other codec
// gets kUidNone, which a caller can detect with IsNoUid.
mfxPluginUID DefaultDecoderPluginUid(bool software, mfxU32 codec) {
    if (software) {
        return codec == MFX_CODEC_HEVC ? kUidHevcDecodeSw : kUidNone;
    }
    switch (codec) {
        case MFX_MAKEFOURCC('V', 'P', '8', ' '):
            return kUidVp8DecodeHw;
        case MFX_CODEC_VP9:
            return kUidVp9DecodeHw;
        case MFX_CODEC_HEVC:
            return kUidHevcDecodeHw;
        default:
            return kUidNone;
    }
}

// The name is only descriptive: loading goes by the UID alone, so a UID outside the table, such as
// kUidVp9DecodeHw, loads the same way and is merely reported as "Unknown plugin".
std::string PluginDisplayName(const mfxPluginUID& uid) {
    struct Named {
        const mfxPluginUID* uid;
        const char* name;
    };
    static const Named kNames[] = {
        {&kUidHevcDecodeSw, "Intel (R) Media SDK plugin for HEVC DECODE"},
        {&kUidHevcDecodeHw, "Intel (R) Media SDK HW plugin for HEVC DECODE"},
        {&kUidHevcEncodeSw, "Intel (R) Media SDK plugin for HEVC ENCODE"},
        {&kUidHevcEncodeHw, "Intel (R) Media SDK HW plugin for HEVC ENCODE"},
        {&kUidLaEnc, "Intel (R) Media SDK plugin for LA ENC"},
        {&kUidPtirHw, "Intel (R) Media SDK PTIR plugin (HW)"},
        {&kUidHevcEncodeGacc, "Intel (R) Media SDK GPU-Accelerated plugin for HEVC ENCODE"},
    };
    for (const Named& named : kNames) {
        if (SameUid(*named.uid, uid)) {
            return named.name;
        }
    }
    return "Unknown plugin";
}

std::string UidText(const mfxPluginUID& uid) {
    std::string text;
    char byte[8];
    for (size_t i = 0; i < sizeof uid.Data; ++i) {
        // Two figures per byte with a leading zero: 11 becomes "0x0b". That is four characters and
        // the terminator, within the eight of the buffer.
        std::snprintf(byte, sizeof byte, "0x%02x", uid.Data[i]);
        if (i > 0) {
            text += ", ";
        }
        text += byte;
    }
    return text;
}

PluginLoader::PluginLoader(const MfxApi& api, mfxSession session, const mfxPluginUID& uid)
    : api_(api), uid_(uid) {
    const std::string described = ": { " + UidText(uid) + " } (" + PluginDisplayName(uid) + ")";
    // The SDK is given the address of the member copy, not of the caller's argument. Any status
    // other than MFX_ERR_NONE counts as a failed load.
    const mfxStatus sts = api_.UserLoad(session, &uid_, 1);
    if (sts != MFX_ERR_NONE) {
        Trace(__LINE__, "ERROR",
              "Failed to load plugin from GUID, sts=" + std::to_string(sts) + described);
        return;
    }
    Trace(__LINE__, "INFO", "Plugin was loaded from GUID" + described);
    // Set last and only on success, because the destructor unloads whenever this is not null.
    session_ = session;
}

PluginLoader::~PluginLoader() {
    if (session_ == nullptr) {
        return;
    }
    // Must run while the session is still open. A failure can only be traced, as a destructor has
    // no way to return it.
    const mfxStatus sts = api_.UserUnLoad(session_, &uid_);
    if (sts != MFX_ERR_NONE) {
        Trace(__LINE__, "ERROR", "Failed to unload plugin from GUID, sts=" + std::to_string(sts));
        return;
    }
    // The handle as hexadecimal figures of the pointer's full width, after the "0x" of the text.
    char address[32];
    // On a 64-bit system the width is 16, so a handle of 0x1A2B prints as 0000000000001A2B.
    std::snprintf(address, sizeof address, "%0*" PRIXPTR, static_cast<int>(2 * sizeof(void*)),
                  reinterpret_cast<uintptr_t>(session_));
    Trace(__LINE__, "INFO",
          std::string("MFXBaseUSER_UnLoad(session=0x") + address + "), sts=" + std::to_string(sts));
}

std::unique_ptr<PluginLoader> LoadDecoderPlugin(const MfxApi& api, mfxSession session,
                                                const mfxPluginUID& uid) {
    auto loader = std::make_unique<PluginLoader>(api, session, uid);
    // The failed loader is destroyed on return; its session is null, so nothing is unloaded.
    if (loader->Session() == nullptr) {
        return nullptr;
    }
    return loader;
}

void SetPluginTraceSinkForTest(void (*sink)(const std::string& line)) {
    g_traceSink.store(sink);
}

}  // namespace hwdecode
