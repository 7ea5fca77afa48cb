// Loading a Media SDK decoder plugin into a session by its UID, with the UIDs the pipeline knows.
//
// A PluginLoader loads in its constructor and unloads in its destructor; load and unload are
// reported in trace lines on standard error. Plugins exist only in API 1.x sessions.
#pragma once

#include <memory>
#include <string>

#include <mfx/mfxplugin.h>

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

class PluginLoader {
  public:
    PluginLoader(const MfxApi& api, mfxSession session, const mfxPluginUID& uid);
    ~PluginLoader();
    PluginLoader(const PluginLoader&) = delete;
    PluginLoader& operator=(const PluginLoader&) = delete;

    // The session the plugin was loaded into; null when loading failed.
    mfxSession Session() const { return session_; }
    const mfxPluginUID& Uid() const { return uid_; }

  private:
    const MfxApi& api_;
    mfxSession session_ = nullptr;
    mfxPluginUID uid_;
};

// A loader with the plugin loaded, or null when the load failed.
std::unique_ptr<PluginLoader> LoadDecoderPlugin(const MfxApi& api, mfxSession session,
                                                const mfxPluginUID& uid);

// Tests only: trace lines go to sink instead of standard error (null restores it).
void SetPluginTraceSinkForTest(void (*sink)(const std::string& line));

}  // namespace hwdecode
