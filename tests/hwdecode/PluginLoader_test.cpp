/*
 * Checks which plugin is the default for a codec, how plugins are named in text, and that a loaded
 * plugin lives exactly as long as its loader object. The load and unload entries of an MfxApi
 * table are fakes that count their calls, while a trace sink gathers the log lines in a global.
 * The fixture resets the counts and lines before each test and removes the sink afterwards.
 */
#include "hwdecode/PluginLoader.h"

#include <mfx/mfxjpeg.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hwdecode/MfxApi.h"

using namespace hwdecode;

namespace {

std::vector<std::string> g_lines;
int g_loads = 0;
int g_unloads = 0;
// SetUp does not reset this one, so a test that loads a plugin sets it first.
mfxStatus g_loadStatus = MFX_ERR_NONE;

void Capture(const std::string& line) {
    g_lines.push_back(line);
}
// The version is checked here because the loader's caller does not pass one.
mfxStatus Load(mfxSession, const mfxPluginUID*, mfxU32 version) {
    ++g_loads;
    EXPECT_EQ(version, 1u);
    return g_loadStatus;
}
mfxStatus UnLoad(mfxSession, const mfxPluginUID*) {
    ++g_unloads;
    return MFX_ERR_NONE;
}

class PluginLoaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        g_lines.clear();
        g_loads = g_unloads = 0;
        SetPluginTraceSinkForTest(Capture);
        api.UserLoad = Load;
        api.UserUnLoad = UnLoad;
    }
    void TearDown() override { SetPluginTraceSinkForTest(nullptr); }
    MfxApi api{};
    // The fakes do not dereference this handle, but its digits appear in the unload trace, so the
    // expected text below depends on the value.
    mfxSession session = reinterpret_cast<mfxSession>(0x40);
};

}  // namespace

// A codec without a default plugin gets kUidNone, not a null result. AVC and JPEG have none in
// hardware, and VP8 has one in hardware but not in software.
TEST(PluginUids, DefaultsPerImplementationAndCodec) {
    const struct {
        bool software;
        mfxU32 codec;
        const mfxPluginUID* expected;
    } cases[] = {
        {true, MFX_CODEC_HEVC, &kUidHevcDecodeSw},
        {true, MFX_MAKEFOURCC('V', 'P', '8', ' '), &kUidNone},
        {false, MFX_CODEC_HEVC, &kUidHevcDecodeHw},
        {false, MFX_CODEC_AVC, &kUidNone},
        {false, MFX_CODEC_JPEG, &kUidNone},
        {false, MFX_MAKEFOURCC('V', 'P', '8', ' '), &kUidVp8DecodeHw},
        {false, MFX_CODEC_VP9, &kUidVp9DecodeHw},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(SameUid(DefaultDecoderPluginUid(c.software, c.codec), *c.expected))
            << c.software << " " << c.codec;
    }
    EXPECT_EQ(PluginDisplayName(kUidHevcDecodeHw), "Intel (R) Media SDK HW plugin for HEVC DECODE");
    EXPECT_EQ(PluginDisplayName(kUidVp9DecodeHw), "Unknown plugin");  // beyond the named rows
    EXPECT_EQ(UidText(kUidHevcDecodeHw).substr(0, 16), "0x33, 0xa6, 0x1c");
    // Sixteen bytes of four characters each, such as 0x33, with fifteen two-character separators:
    // 64 + 30 = 94.
    EXPECT_EQ(UidText(kUidHevcDecodeHw).size(), 16u * 4 + 15u * 2);
}

TEST_F(PluginLoaderTest, LoadedPluginIsUnloadedWithTheLoader) {
    g_loadStatus = MFX_ERR_NONE;
    {
        // The inner scope ends the loader while the sink is still installed, so the unload line
        // can be captured.
        std::unique_ptr<PluginLoader> loader = LoadDecoderPlugin(api, session, kUidHevcDecodeHw);
        ASSERT_NE(loader, nullptr);
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_NE(g_lines[0].find("[INFO] Plugin was loaded from GUID: { 0x33, 0xa6"),
                  std::string::npos);
        EXPECT_NE(g_lines[0].find("} (Intel (R) Media SDK HW plugin for HEVC DECODE)"),
                  std::string::npos);
    }
    EXPECT_EQ(g_unloads, 1);
    ASSERT_EQ(g_lines.size(), 2u);
    // The handle is printed at full pointer width: with 8-byte pointers, 16 - 2 = 14 zeros
    // followed by 40.
    EXPECT_NE(g_lines[1].find("[INFO] MFXBaseUSER_UnLoad(session=0x" +
                              std::string(2 * sizeof(void*) - 2, '0') + "40), sts=0"),
              std::string::npos)
        << g_lines[1];
}

TEST_F(PluginLoaderTest, AFailedLoadUnloadsNothing) {
    g_loadStatus = MFX_ERR_NOT_FOUND;
    // No loader object comes back, so there is nothing whose end could unload a plugin that was
    // not loaded.
    EXPECT_EQ(LoadDecoderPlugin(api, session, kUidHevcDecodeHw), nullptr);
    EXPECT_EQ(g_loads, 1);
    EXPECT_EQ(g_unloads, 0);
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_NE(g_lines[0].find("[ERROR] Failed to load plugin from GUID, sts=-9: { 0x33"),
              std::string::npos);
}
