// Loading a Media SDK decoder plugin into a session by its UID, with the UIDs the pipeline knows.
//
// A PluginLoader loads in its constructor and unloads in its destructor; load and unload are
// reported in trace lines on standard error. Plugins exist only in API 1.x sessions. The loader
// has the shape of an SDK plugin (MFXPlugin) but is never registered as one, so the SDK never
// calls its plugin operations: they are stubs.
#pragma once

#include <memory>
#include <string>

#include <mfx/mfxplugin++.h>

namespace hwdecode {

struct MfxApi;

extern const mfxPluginUID kUidHevcDecodeSw;
extern const mfxPluginUID kUidHevcDecodeHw;
extern const mfxPluginUID kUidVp8DecodeHw;
extern const mfxPluginUID kUidVp9DecodeHw;
extern const mfxPluginUID kUidNone;

bool SameUid(const mfxPluginUID& a, const mfxPluginUID& b);
bool IsNoUid(const mfxPluginUID& uid);
// software: the software implementation; codec: the FourCC of the stream.
mfxPluginUID DefaultDecoderPluginUid(bool software, mfxU32 codec);
std::string PluginDisplayName(const mfxPluginUID& uid);
// "0x33, 0xa6, ..." for the 16 bytes.
std::string UidText(const mfxPluginUID& uid);

class PluginLoader : public MFXPlugin {
  public:
    PluginLoader(const MfxApi& api, mfxSession session, const mfxPluginUID& uid);
    ~PluginLoader() override;
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    // The session the plugin was loaded into; null when loading failed.
    mfxSession Session() const { return session_; }
    const mfxPluginUID& Uid() const { return uid_; }
    // Always the video-decode plugin type.
    mfxU32 PluginType() const { return pluginType_; }

    // The plugin operations: Release does nothing, the others answer MFX_ERR_NULL_PTR.
    mfxStatus PluginInit(mfxCoreInterface*) override { return MFX_ERR_NULL_PTR; }
    mfxStatus PluginClose() override { return MFX_ERR_NULL_PTR; }
    mfxStatus GetPluginParam(mfxPluginParam*) override { return MFX_ERR_NULL_PTR; }
    mfxStatus Execute(mfxThreadTask, mfxU32, mfxU32) override { return MFX_ERR_NULL_PTR; }
    mfxStatus FreeResources(mfxThreadTask, mfxStatus) override { return MFX_ERR_NULL_PTR; }
    void Release() override {}
    mfxStatus Close() override { return MFX_ERR_NULL_PTR; }
    mfxStatus SetAuxParams(void*, int) override { return MFX_ERR_NULL_PTR; }

  private:
    const MfxApi& api_;
    mfxU32 pluginType_ = MFX_PLUGINTYPE_VIDEO_DECODE;
    mfxSession session_ = nullptr;
    mfxPluginUID uid_;
};

// A loader with the plugin loaded, or null when the load failed.
std::unique_ptr<PluginLoader> LoadDecoderPlugin(const MfxApi& api, mfxSession session,
                                                const mfxPluginUID& uid);

// Tests only: trace lines go to sink instead of standard error (null restores it).
void SetPluginTraceSinkForTest(void (*sink)(const std::string& line));

}  // namespace hwdecode
