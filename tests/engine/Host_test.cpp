// labels: slow
// The engine as an integrator sees it: the shared library loaded with dlopen, every exported
// function looked up by its mangled name, and local recordings of every codec played through
// that interface only (pictures against FFmpeg's own decode, controls, lists, names, display
// settings), plus sixteen players driven at once from several threads.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"

namespace {

using tarv::test::TestVideoCodec;

// Every exported function: the member that holds it, the declaration it must match (the cast
// fails to compile when the header has no such overload) and its mangled name.
#define TARV_HOST_FUNCTIONS(X)                                                                    \
    X(Create, CreateTarvPlayer, void* (*)(char**, TarvWindow), "_Z16CreateTarvPlayerPPcm")        \
    X(Register, RegisterTarvPlayerInfo, int (*)(const char*, TarvPlayerInfo*, int),               \
      "_Z22RegisterTarvPlayerInfoPKcP14TarvPlayerInfoi")                                          \
    X(RegisterCallback, RegisterTarvPlayerCallback, void (*)(const char*, void*),                 \
      "_Z26RegisterTarvPlayerCallbackPKcPv")                                                      \
    X(Destroy, DestoryTarvPlayer, void (*)(const char*), "_Z17DestoryTarvPlayerPKc")              \
    X(DestroyHwnd, DestoryTarvPlayerHwnd, void (*)(const char*), "_Z21DestoryTarvPlayerHwndPKc")  \
    X(ResetHwnd, ResetTarvPlayerHwnd, void (*)(const char*, TarvWindow),                          \
      "_Z19ResetTarvPlayerHwndPKcm")                                                              \
    X(Resize, ResizeTarvPlayer, void (*)(const char*), "_Z16ResizeTarvPlayerPKc")                 \
    X(ResizeP, ResizeTarvPlayer, void (*)(void*), "_Z16ResizeTarvPlayerPv")                       \
    X(Command, SendTarvPlayerCommand, int (*)(const char*, EnumTarvPlayerControlCommand, void*),  \
      "_Z21SendTarvPlayerCommandPKc28EnumTarvPlayerControlCommandPv")                             \
    X(SkipDecode, TarvPlayerSkipDecodeFrame, int (*)(const char*, int),                           \
      "_Z25TarvPlayerSkipDecodeFramePKci")                                                        \
    X(GetMute, GetTarvPlayerMute, int (*)(const char*, int*), "_Z17GetTarvPlayerMutePKcPi")       \
    X(SetMute, SetTarvPlayerMute, int (*)(const char*, int), "_Z17SetTarvPlayerMutePKci")         \
    X(ZoomIn, SetTarvPlayerZoomIn, int (*)(const char*, int), "_Z19SetTarvPlayerZoomInPKci")      \
    X(ZoomOut, SetTarvPlayerZoomOut, int (*)(const char*, int), "_Z20SetTarvPlayerZoomOutPKci")   \
    X(ViewCenter, SetTarvPlayerViewCenter, int (*)(const char*, int, int, int),                   \
      "_Z23SetTarvPlayerViewCenterPKciii")                                                        \
    X(HwDecode, CheckSupportHardwareDecode, int (*)(), "_Z26CheckSupportHardwareDecodev")         \
    X(HevcHwDecode, CheckSupportHEVCHardwareDecode, int (*)(),                                    \
      "_Z30CheckSupportHEVCHardwareDecodev")                                                      \
    X(DirectX, CheckSupportDirectX, int (*)(), "_Z19CheckSupportDirectXv")                        \
    X(Status, GetTarvPlayerStatus, EnumTarvPlayerStatus (*)(const char*),                         \
      "_Z19GetTarvPlayerStatusPKc")                                                               \
    X(Speed, GetTarvPlayerSpeed, EnumTarvPlayerSpeed (*)(const char*),                            \
      "_Z18GetTarvPlayerSpeedPKc")                                                                \
    X(PlayTime, GetTarvPlayerPlayTime, int64_t (*)(const char*), "_Z21GetTarvPlayerPlayTimePKc")  \
    X(FilePlayTime, GetTarvPlayerFilePlayTime, int64_t (*)(const char*),                          \
      "_Z25GetTarvPlayerFilePlayTimePKc")                                                         \
    X(FileLength, GetTarvPlayerFileTimeLength, int64_t (*)(const char*),                          \
      "_Z27GetTarvPlayerFileTimeLengthPKc")                                                       \
    X(StartTime, GetTarvPlayerStartTime, int64_t (*)(const char*),                                \
      "_Z22GetTarvPlayerStartTimePKc")                                                            \
    X(EndTime, GetTarvPlayerEndTime, int64_t (*)(const char*), "_Z20GetTarvPlayerEndTimePKc")     \
    X(TimeZone, GetTarvPlayerServerTimeZone, float (*)(const char*),                              \
      "_Z27GetTarvPlayerServerTimeZonePKc")                                                       \
    X(TimeInfoSize, GetTarvPlayerPlayTimeInfoSize, int64_t (*)(const char*, EnumRecordType),      \
      "_Z29GetTarvPlayerPlayTimeInfoSizePKc14EnumRecordType")                                     \
    X(TimeInfoData, GetTarvPlayerPlayTimeInfoData,                                                \
      int (*)(const char*, int, int64_t*, int64_t*, EnumRecordType),                              \
      "_Z29GetTarvPlayerPlayTimeInfoDataPKciPlS1_14EnumRecordType")                               \
    X(ImageID, GetTarvPlayerImageID, int (*)(const char*, int*), "_Z20GetTarvPlayerImageIDPKcPi") \
    X(IsTarvgTime, GetTarvPlayerIsTarvgFormatFrameTime, int (*)(const char*, int*),               \
      "_Z35GetTarvPlayerIsTarvgFormatFrameTimePKcPi")                                             \
    X(StreamIsConnect, GetTarvPlayerStreamIsConnect, int (*)(const char*, int*),                  \
      "_Z28GetTarvPlayerStreamIsConnectPKcPi")                                                    \
    X(StreamByte, GetTarvPlayerStreamByte, int (*)(const char*, unsigned long*),                  \
      "_Z23GetTarvPlayerStreamBytePKcPm")                                                         \
    X(ViewRatio, GetTarvPlayerViewRatio, EnumViewRatio (*)(const char*),                          \
      "_Z22GetTarvPlayerViewRatioPKc")                                                            \
    X(ServerNameBuf, GetTarvPlayerServerName, int (*)(const char*, char*, int),                   \
      "_Z23GetTarvPlayerServerNamePKcPci")                                                        \
    X(ServerName, GetTarvPlayerServerName, int (*)(const char*, char**),                          \
      "_Z23GetTarvPlayerServerNamePKcPPc")                                                        \
    X(CameraNameBuf, GetTarvPlayerCameraName, int (*)(const char*, char*, int),                   \
      "_Z23GetTarvPlayerCameraNamePKcPci")                                                        \
    X(CameraName, GetTarvPlayerCameraName, int (*)(const char*, char**),                          \
      "_Z23GetTarvPlayerCameraNamePKcPPc")                                                        \
    X(AudioInfo, GetAudioDecoderInfo, int (*)(const char*, char**),                               \
      "_Z19GetAudioDecoderInfoPKcPPc")                                                            \
    X(SubtitlesSize, GetTarvPlayerSubtitlesSize,                                                  \
      int64_t (*)(const char*, EnumTarvPlayerSubtitlesData),                                      \
      "_Z26GetTarvPlayerSubtitlesSizePKc27EnumTarvPlayerSubtitlesData")                           \
    X(SubtitlesData, GetTarvPlayerSubtitlesData,                                                  \
      int (*)(const char*, EnumTarvPlayerSubtitlesData, int, int64_t*, int64_t*, char**),         \
      "_Z26GetTarvPlayerSubtitlesDataPKc27EnumTarvPlayerSubtitlesDataiPlS2_PPc")                  \
    X(MediaPathBuf, GetTarvPlayerFileTimeMediaPath, int (*)(const char*, int64_t, char*, int),    \
      "_Z30GetTarvPlayerFileTimeMediaPathPKclPci")                                                \
    X(MediaPath, GetTarvPlayerFileTimeMediaPath, int (*)(const char*, int64_t, char**),           \
      "_Z30GetTarvPlayerFileTimeMediaPathPKclPPc")                                                \
    X(Image, GetTarvPlayerImageData, CTarvPlayerImageData* (*)(const char*),                      \
      "_Z22GetTarvPlayerImageDataPKc")                                                            \
    X(ImageP, GetTarvPlayerImageData, CTarvPlayerImageData* (*)(void*),                           \
      "_Z22GetTarvPlayerImageDataPv")                                                             \
    X(Rgb, GetTarvPlayerCImageRGBData, CTarvPlayerImageRGBData* (*)(const char*, int),            \
      "_Z26GetTarvPlayerCImageRGBDataPKci")                                                       \
    X(RgbP, GetTarvPlayerCImageRGBData, CTarvPlayerImageRGBData* (*)(void*, int),                 \
      "_Z26GetTarvPlayerCImageRGBDataPvi")                                                        \
    X(Preview, GetTarvPlayerPreviewImage,                                                         \
      int (*)(const char*, int64_t, CTarvPlayerImageRGBData**),                                   \
      "_Z25GetTarvPlayerPreviewImagePKclPP23CTarvPlayerImageRGBData")                             \
    X(PreviewByThread, GetTarvPlayerPreviewImageByThread,                                         \
      int (*)(const char*, int64_t, CTarvPlayerImageRGBData**),                                   \
      "_Z33GetTarvPlayerPreviewImageByThreadPKclPP23CTarvPlayerImageRGBData")                     \
    X(GetOsdSetting, GetTarvPlayerOSDSetting,                                                     \
      int (*)(const char*, int*, int*, int*, int*, int*, int*),                                   \
      "_Z23GetTarvPlayerOSDSettingPKcPiS1_S1_S1_S1_S1_")                                          \
    X(SetOsdSetting, SetTarvPlayerOSDSetting, int (*)(const char*, int, int, int, int, int, int), \
      "_Z23SetTarvPlayerOSDSettingPKciiiiii")                                                     \
    X(GetOsdColor, GetTarvPlayerOSDColor,                                                         \
      int (*)(const char*, int*, int*, int*, int*, int*, int*),                                   \
      "_Z21GetTarvPlayerOSDColorPKcPiS1_S1_S1_S1_S1_")                                            \
    X(SetOsdColor, SetTarvPlayerOSDColor, int (*)(const char*, int, int, int, int, int, int),     \
      "_Z21SetTarvPlayerOSDColorPKciiiiii")                                                       \
    X(GetOsdFontSize, GetTarvPlayerOSDFontSize, int (*)(const char*, int*, int*),                 \
      "_Z24GetTarvPlayerOSDFontSizePKcPiS1_")                                                     \
    X(SetOsdFontSize, SetTarvPlayerOSDFontSize, int (*)(const char*, int, int),                   \
      "_Z24SetTarvPlayerOSDFontSizePKcii")                                                        \
    X(GetOsdPosition, GetTarvPlayerOSDPosition, EnumOSDPosition (*)(const char*),                 \
      "_Z24GetTarvPlayerOSDPositionPKc")                                                          \
    X(SetOsdPosition, SetTarvPlayerOSDPosition, int (*)(const char*, EnumOSDPosition),            \
      "_Z24SetTarvPlayerOSDPositionPKc15EnumOSDPosition")                                         \
    X(Export, ExportPlaybackPlayingVideo, int (*)(const char*, char**, char**),                   \
      "_Z26ExportPlaybackPlayingVideoPKcPPcS2_")

// The library and its functions, resolved once per process.
struct Engine {
#define TARV_HOST_MEMBER(member, function, type, mangled) \
    std::type_identity_t<type> member = nullptr;
    TARV_HOST_FUNCTIONS(TARV_HOST_MEMBER)
#undef TARV_HOST_MEMBER
    void* library = nullptr;
    std::string error;  // why loading failed; empty when every function was found
};

#define TARV_HOST_CHECK(member, function, type, mangled) \
    static_assert(sizeof(static_cast<type>(&function)) == sizeof(void (*)()));
TARV_HOST_FUNCTIONS(TARV_HOST_CHECK)
#undef TARV_HOST_CHECK

const Engine& Api() {
    static const Engine engine = [] {
        Engine e;
        const char* path = std::getenv("TARV_ENGINE_LIB");
        if (path == nullptr || *path == '\0') {
            e.error = "TARV_ENGINE_LIB is not set";
            return e;
        }
        e.library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (e.library == nullptr) {
            e.error = dlerror();
            return e;
        }
#define TARV_HOST_BIND(member, function, type, mangled) \
    if (void* symbol = dlsym(e.library, mangled)) {     \
        e.member = reinterpret_cast<type>(symbol);      \
    } else {                                            \
        e.error += std::string(" missing ") + mangled;  \
    }
        TARV_HOST_FUNCTIONS(TARV_HOST_BIND)
#undef TARV_HOST_BIND
        return e;
    }();
    return engine;
}

// Polls until the condition holds; false after the limit.
bool WaitFor(const std::function<bool()>& condition, int limitMs = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// A player created through the library, destroyed and its handle text freed at the end.
class HostPlayer {
  public:
    HostPlayer() { pointer_ = Api().Create(&handle_, 0); }
    ~HostPlayer() {
        if (handle_ != nullptr) {
            Api().Destroy(handle_);
            std::free(handle_);
        }
    }
    HostPlayer(const HostPlayer&) = delete;
    HostPlayer& operator=(const HostPlayer&) = delete;

    const char* handle() const { return handle_; }
    void* pointer() const { return pointer_; }

    // Registers a local recording (the record a desktop host fills) without auto-play.
    int RegisterPath(const std::string& path, const char* serverName = "",
                     const char* cameraName = "", int32_t startPosition = 0) {
        TarvPlayerInfo info{};
        info.playerKind = 2;
        info.httpPort = 80;
        info.sipPort = 5060;
        info.recordType = -1;
        info.serverName = serverName;
        info.cameraName = cameraName;
        info.mediaPath = path.c_str();
        info.startPosition = startPosition;
        return Api().Register(handle_, &info, 0);
    }
    EnumTarvPlayerStatus Status() const { return Api().Status(handle_); }
    bool WaitStatus(int status, int limitMs = 20000) const {
        return WaitFor([&] { return Status() == status; }, limitMs);
    }
    int Command(EnumTarvPlayerControlCommand command, void* argument = nullptr) const {
        return Api().Command(handle_, command, argument);
    }
    int Speed(int32_t code) const { return Command(TarvPlayerCmdSpeed, &code); }
    int Step(int32_t step) const { return Command(TarvPlayerCmdFrameStep, &step); }
    int Seek(int64_t position) const { return Command(TarvPlayerCmdSeek, &position); }
    // Registers, waits for ready, starts and waits for play.
    void Play(const std::string& path) {
        ASSERT_EQ(RegisterPath(path), 0);
        ASSERT_TRUE(WaitStatus(TarvPlayerStatusReady)) << Status();
        ASSERT_EQ(Command(TarvPlayerCmdStart), 0);
        ASSERT_TRUE(WaitStatus(TarvPlayerStatusPlaying)) << Status();
    }
    // Marker of the current picture; -1 without a readable picture.
    int Marker() const {
        CTarvPlayerImageData* image = Api().Image(handle_);
        if (image == nullptr || image->plane[0] == nullptr || image->width < 64) {
            return -1;
        }
        return tarv::test::ReadFrameMarker(image->plane[0], image->pitch[0], image->width,
                                           image->height);
    }

  private:
    char* handle_ = nullptr;
    void* pointer_ = nullptr;
};

class Host : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(Api().error.empty()) << Api().error; }
    void SetUp() override { ASSERT_TRUE(Api().error.empty()) << Api().error; }

    // A recording of `frames` frames at 25 per second, named with its local times (the zone
    // code puts local time 8 h ahead of the recorder's UTC headers).
    tarv::test::WrittenRecording Write(TestVideoCodec codec, int frames, const std::string& ext,
                                       int firstMarker = 0, int64_t startUtc = kStartUtc,
                                       const std::string& cameraName = "Camera 1") {
        tarv::test::RecordingSpec spec;
        spec.video.codec = codec;
        spec.video.width = 160;
        spec.video.height = 96;
        spec.video.fps = 25;
        spec.video.gop = kGop;
        spec.video.frames = frames;
        spec.video.first_marker = firstMarker;
        spec.extension = ext;
        spec.nvr_password_field = ext == ".nvr";
        spec.start_utc = startUtc;
        spec.camera_name = cameraName;
        const int64_t local = startUtc + kZone;
        const std::string name =
            tarv::test::RecordingFileName(local, local + (frames + 24) / 25, "", ext);
        return tarv::test::WriteRecording(dir_.File(name), spec);
    }

    static constexpr int kGop = 10;                   // a key frame every 0.4 s
    static constexpr int64_t kStartUtc = 1704189600;  // 2024-01-02 10:00:00
    static constexpr int64_t kZone = 8 * 3600;        // zone code 68
    tarv::test::TempDir dir_;
};

// ------------------------------------------------------------ pictures of every codec

struct CodecCase {
    const char* name;
    TestVideoCodec codec;
    const char* ext;
};

class HostCodec : public Host, public ::testing::WithParamInterface<CodecCase> {};

// Mean absolute difference between the picture's luma and a luma estimate of the bitmap's
// rows, read bottom-up (as promised) or top-down (as a wrong orientation would give).
double LumaDistance(const CTarvPlayerImageData& image, const std::vector<uint8_t>& bgr, int bpp,
                    bool bottomUp) {
    double sum = 0;
    for (int y = 0; y < image.height; ++y) {
        const int row = bottomUp ? image.height - 1 - y : y;
        for (int x = 0; x < image.width; ++x) {
            const uint8_t* p = &bgr[(static_cast<size_t>(row) * image.width + x) * bpp];
            const double luma = 0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2];
            sum += std::abs(luma - image.plane[0][y * image.pitch[0] + x]);
        }
    }
    return sum / (static_cast<double>(image.width) * image.height);
}

TEST_P(HostCodec, PausedFrameStepsShowFFmpegsPictures) {
    const auto written = Write(GetParam().codec, 75, GetParam().ext);
    const auto oracle = tarv::test::OracleDecode(written.video);
    ASSERT_EQ(oracle.size(), 75u);

    HostPlayer player;
    ASSERT_NE(player.handle(), nullptr);
    ASSERT_NO_FATAL_FAILURE(player.Play(written.path));
    ASSERT_TRUE(WaitFor([&] { return player.Marker() >= 0; })) << "no picture while playing";

    ASSERT_EQ(player.Command(TarvPlayerCmdPause), 0);
    ASSERT_TRUE(player.WaitStatus(TarvPlayerStatusPaused));
    // The held picture settles on one frame.
    int m0 = -1;
    ASSERT_TRUE(WaitFor([&] {
        const int a = player.Marker();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        m0 = player.Marker();
        return a >= 0 && a == m0;
    }));
    ASSERT_LT(m0, 75 - 2 * kGop) << "the recording ended before the pause";

    // Steps forward go from key frame to key frame; each shows its frame exactly as FFmpeg
    // decodes it. (The receiver may have read ahead of the picture shown, so the first step
    // lands on some later key frame; the second lands on the one after it.)
    std::vector<bool> key;
    for (const auto* chunk : written.VideoChunks()) {
        key.push_back(chunk->key);
    }
    auto nextKey = [&](int after) {
        int k = after + 1;
        while (k < static_cast<int>(key.size()) && !key[k]) {
            ++k;
        }
        return k;
    };
    int shown = m0;
    for (int step = 0; step < 2; ++step) {
        const int before = shown;
        ASSERT_EQ(player.Step(+1), 0);
        ASSERT_TRUE(WaitFor(
            [&] {
                shown = player.Marker();
                return shown > before;
            },
            10000))
            << "still at " << shown;
        ASSERT_LT(shown, static_cast<int>(oracle.size()));
        EXPECT_TRUE(key[shown]) << "not a key frame: " << shown;
        if (step == 1) {
            EXPECT_EQ(shown, nextKey(before));
        }
        const CTarvPlayerImageData* image = Api().Image(player.handle());
        ASSERT_NE(image, nullptr);
        ASSERT_EQ(image->width, 160);
        ASSERT_EQ(image->height, 96);
        ASSERT_LT(shown, static_cast<int>(oracle.size()));
        const auto& want = oracle[shown];
        EXPECT_EQ(
            tarv::test::PlanesMd5(image->plane[0], image->pitch[0], image->plane[1],
                                  image->pitch[1], image->plane[2], image->pitch[2], image->width,
                                  image->height, want.chroma_width, want.chroma_height),
            want.md5)
            << "frame " << shown;
    }
    EXPECT_EQ(player.Status(), TarvPlayerStatusPaused);

    // The pointer form reaches the same picture.
    const CTarvPlayerImageData* image = Api().ImageP(player.pointer());
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(
        tarv::test::ReadFrameMarker(image->plane[0], image->pitch[0], image->width, image->height),
        shown);

    // Bitmaps of 24 and 32 bits: unpadded bottom-up rows of the same picture.
    const CTarvPlayerImageRGBData* rgb24 = Api().Rgb(player.handle(), 24);
    ASSERT_NE(rgb24, nullptr);
    ASSERT_NE(rgb24->pixels, nullptr);
    EXPECT_EQ(rgb24->header.biBitCount, 24);
    EXPECT_EQ(rgb24->header.biWidth, 160);
    EXPECT_EQ(rgb24->header.biHeight, 96);
    EXPECT_EQ(rgb24->header.biSizeImage, 160u * 96u * 3u);
    ASSERT_GE(rgb24->capacity, 160 * 96 * 3);
    const std::vector<uint8_t> bgr(rgb24->pixels, rgb24->pixels + 160 * 96 * 3);
    const CTarvPlayerImageRGBData* rgb32 = Api().RgbP(player.pointer(), 32);
    ASSERT_NE(rgb32, nullptr);
    EXPECT_EQ(rgb32->header.biBitCount, 32);
    EXPECT_EQ(rgb32->header.biSizeImage, 160u * 96u * 4u);
    ASSERT_GE(rgb32->capacity, 160 * 96 * 4);
    const std::vector<uint8_t> bgra(rgb32->pixels, rgb32->pixels + 160 * 96 * 4);
    for (size_t i = 0; i < 160u * 96u; ++i) {
        ASSERT_EQ(0, std::memcmp(&bgr[i * 3], &bgra[i * 4], 3)) << "pixel " << i;
        ASSERT_EQ(bgra[i * 4 + 3], 255) << "pixel " << i;
    }
    image = Api().Image(player.handle());
    ASSERT_NE(image, nullptr);
    const double upright = LumaDistance(*image, bgr, 3, true);
    EXPECT_LT(upright, 20.0);
    EXPECT_LT(upright * 2, LumaDistance(*image, bgr, 3, false)) << "rows are not bottom-up";
    EXPECT_EQ(Api().Rgb(player.handle(), 16), nullptr);

    EXPECT_EQ(player.Command(TarvPlayerCmdStop), 0);
    EXPECT_EQ(player.Status(), TarvPlayerStatusIdle);
}

INSTANTIATE_TEST_SUITE_P(Codecs, HostCodec,
                         ::testing::Values(CodecCase{"H264", TestVideoCodec::H264, ".avi"},
                                           CodecCase{"H265", TestVideoCodec::H265, ".nvr"},
                                           CodecCase{"Mpeg4", TestVideoCodec::Mpeg4, ".nvr"},
                                           CodecCase{"Mjpeg", TestVideoCodec::Mjpeg420, ".avi"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ controls of one recording

// A ten-second H.264 recording (250 frames, markers 0-249) playing through the library.
class HostClip : public Host {
  protected:
    void SetUp() override {
        Host::SetUp();
        written_ = Write(TestVideoCodec::H264, 250, ".avi");
        ASSERT_NO_FATAL_FAILURE(player_.Play(written_.path));
    }
    // Waits until the time line position passes (forward) or falls below (backward) a value.
    bool WaitOffset(const std::function<bool(int64_t)>& condition, int limitMs = 20000) {
        return WaitFor([&] { return condition(Api().FilePlayTime(player_.handle())); }, limitMs);
    }
    tarv::test::WrittenRecording written_;
    HostPlayer player_;
};

TEST_F(HostClip, PlayTimeAdvancesStopsWhilePausedAndResumes) {
    const char* h = player_.handle();
    EXPECT_EQ(Api().FileLength(h), 10);
    EXPECT_EQ(Api().Speed(h), TarvPlayerSpeedX1);
    ASSERT_TRUE(WaitOffset([](int64_t t) { return t >= 1; })) << "the position does not move";
    int tarvg = -1;
    ASSERT_EQ(Api().IsTarvgTime(h, &tarvg), 0);
    EXPECT_EQ(tarvg, 1);  // the recording carries recorder headers: calendar times
    const int64_t t1 = Api().PlayTime(h);
    EXPECT_GE(t1, kStartUtc + kZone);
    EXPECT_LE(t1, kStartUtc + kZone + 10);
    ASSERT_TRUE(WaitFor([&] { return Api().PlayTime(h) > t1; })) << "play time stands still";

    ASSERT_EQ(player_.Command(TarvPlayerCmdPause), 0);
    EXPECT_EQ(player_.Status(), TarvPlayerStatusPaused);
    EXPECT_EQ(Api().Speed(h), TarvPlayerSpeedX1);
    const int64_t paused = Api().FilePlayTime(h);
    const int pausedMarker = player_.Marker();
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(Api().FilePlayTime(h), paused);
    EXPECT_EQ(player_.Marker(), pausedMarker);
    // A second pause changes nothing; resume goes on forward.
    EXPECT_EQ(player_.Command(TarvPlayerCmdPause), 0);
    EXPECT_EQ(player_.Status(), TarvPlayerStatusPaused);
    ASSERT_EQ(player_.Command(TarvPlayerCmdResume), 0);
    EXPECT_EQ(player_.Status(), TarvPlayerStatusPlaying);
    EXPECT_TRUE(WaitOffset([&](int64_t t) { return t > paused; }));
    EXPECT_TRUE(WaitFor([&] { return player_.Marker() > pausedMarker; }));
}

TEST_F(HostClip, EverySpeedCodeOfTheTable) {
    const char* h = player_.handle();
    // Slow codes first, then every fast one, each accepted while playing forward.
    for (int32_t code : {-4, -3, -2, -1, 1, 2, 3, 4, 5, 6, 7, 8}) {
        EXPECT_EQ(player_.Speed(code), 0) << code;
        EXPECT_EQ(Api().Speed(h), code) << code;
        if (code == 8) {
            break;
        }
        // Come back to 1x between the codes so the recording does not end meanwhile.
        EXPECT_EQ(player_.Speed(1), 0);
    }
    EXPECT_EQ(player_.Speed(1), 0);
    // Codes outside the table are answered but change nothing.
    for (int32_t code : {0, 9, -5, 1000}) {
        EXPECT_EQ(player_.Speed(code), 0) << code;
        EXPECT_EQ(Api().Speed(h), TarvPlayerSpeedX1) << code;
    }
    // Speed steps skip 0 in both directions.
    int32_t down = -1;
    int32_t up = +1;
    EXPECT_EQ(player_.Command(TarvPlayerCmdSpeedStep, &down), 0);
    EXPECT_EQ(Api().Speed(h), TarvPlayerSpeedHalf);
    EXPECT_EQ(player_.Command(TarvPlayerCmdSpeedStep, &up), 0);
    EXPECT_EQ(Api().Speed(h), TarvPlayerSpeedX1);
    EXPECT_EQ(player_.Command(TarvPlayerCmdSpeedStep, &up), 0);
    EXPECT_EQ(Api().Speed(h), TarvPlayerSpeedX2);

    // Paused: speed codes are not taken.
    ASSERT_EQ(player_.Command(TarvPlayerCmdPause), 0);
    EXPECT_EQ(player_.Speed(4), 0);
    EXPECT_EQ(Api().Speed(h), TarvPlayerSpeedX1);
    // Backward: up to 16x only.
    ASSERT_EQ(player_.Command(TarvPlayerCmdReverse), 0);
    EXPECT_EQ(player_.Status(), TarvPlayerStatusBackward);
    EXPECT_EQ(player_.Speed(6), 0);
    EXPECT_EQ(Api().Speed(h), TarvPlayerSpeedX1);
    EXPECT_EQ(player_.Speed(5), 0);
    EXPECT_EQ(Api().Speed(h), TarvPlayerSpeedX16);
    EXPECT_EQ(player_.Command(TarvPlayerCmdSpeedStep, &up), 0);
    EXPECT_EQ(Api().Speed(h), TarvPlayerSpeedX16);
    // Reverse while backward plays forward again.
    ASSERT_EQ(player_.Command(TarvPlayerCmdReverse), 0);
    EXPECT_EQ(player_.Status(), TarvPlayerStatusPlaying);
}

TEST_F(HostClip, BackwardPlayThenPauseAndResumeGoesForward) {
    const char* h = player_.handle();
    ASSERT_EQ(player_.Seek(8), 0);
    ASSERT_TRUE(WaitOffset([](int64_t t) { return t >= 8; }));
    ASSERT_EQ(player_.Command(TarvPlayerCmdReverse), 0);
    EXPECT_EQ(player_.Status(), TarvPlayerStatusBackward);
    EXPECT_EQ(player_.Speed(3), 0);  // 4x backward
    EXPECT_TRUE(WaitOffset([](int64_t t) { return t <= 5; })) << Api().FilePlayTime(h);
    const int back = player_.Marker();
    EXPECT_GE(back, 0);
    EXPECT_LT(back, 200);

    ASSERT_EQ(player_.Command(TarvPlayerCmdPause), 0);
    EXPECT_EQ(player_.Status(), TarvPlayerStatusPaused);
    ASSERT_EQ(player_.Command(TarvPlayerCmdResume), 0);
    EXPECT_EQ(player_.Status(), TarvPlayerStatusPlaying);
    EXPECT_EQ(Api().Speed(h), TarvPlayerSpeedX1);
    const int64_t from = Api().FilePlayTime(h);
    EXPECT_TRUE(WaitOffset([&](int64_t t) { return t > from; })) << "resumed backward";
}

TEST_F(HostClip, StepsBackwardWhilePaused) {
    ASSERT_EQ(player_.Seek(6), 0);
    ASSERT_TRUE(WaitFor([&] { return player_.Marker() >= 150; }));
    ASSERT_EQ(player_.Command(TarvPlayerCmdPause), 0);
    int shown = -1;
    ASSERT_TRUE(WaitFor([&] {
        const int a = player_.Marker();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        shown = player_.Marker();
        return a == shown;
    }));
    for (int step = 0; step < 2; ++step) {
        const int before = shown;
        ASSERT_EQ(player_.Step(-1), 0);
        ASSERT_TRUE(WaitFor(
            [&] {
                shown = player_.Marker();
                return shown >= 0 && shown < before;
            },
            10000))
            << "still at " << shown;
        EXPECT_EQ(shown % kGop, 0) << "not a key frame: " << shown;
    }
    // Steps of other sizes are refused without effect (answered, nothing moves).
    const int kept = shown;
    EXPECT_EQ(player_.Step(2), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(player_.Marker(), kept);
    EXPECT_EQ(player_.Status(), TarvPlayerStatusPaused);
}

TEST_F(HostClip, SeeksOnTheTimeLineWhilePlayingAndPaused) {
    ASSERT_EQ(player_.Seek(7), 0);
    EXPECT_TRUE(WaitOffset([](int64_t t) { return t >= 7; }));
    EXPECT_TRUE(WaitFor([&] { return player_.Marker() >= 170; })) << player_.Marker();
    ASSERT_EQ(player_.Seek(1), 0);
    EXPECT_TRUE(WaitOffset([](int64_t t) { return t <= 2; }));
    EXPECT_TRUE(WaitFor([&] { return player_.Marker() >= 20 && player_.Marker() < 75; }))
        << player_.Marker();
    // Paused: the seek is taken and shows the picture there without playing on.
    ASSERT_EQ(player_.Command(TarvPlayerCmdPause), 0);
    ASSERT_EQ(player_.Seek(5), 0);
    EXPECT_TRUE(WaitFor([&] { return player_.Marker() >= 120 && player_.Marker() <= 135; }))
        << player_.Marker();
    EXPECT_EQ(player_.Status(), TarvPlayerStatusPaused);
}

TEST_F(HostClip, CommandsOfAStoppedPlayerAreRefused) {
    ASSERT_EQ(player_.Command(TarvPlayerCmdStop), 0);
    EXPECT_EQ(player_.Status(), TarvPlayerStatusIdle);
    EXPECT_EQ(Api().Speed(player_.handle()), 0);
    EXPECT_EQ(Api().PlayTime(player_.handle()), 0);
    // (Resume of a player without session only releases the picture, so it is answered.)
    EXPECT_EQ(player_.Command(TarvPlayerCmdPause), -1);
    EXPECT_EQ(player_.Seek(3), -1);
    EXPECT_EQ(player_.Speed(2), -1);
    EXPECT_EQ(player_.Command(TarvPlayerCmdReverse), -1);
    EXPECT_EQ(player_.Step(1), -1);
    // Start opens the recording again and plays it.
    ASSERT_EQ(player_.Command(TarvPlayerCmdStart), 0);
    EXPECT_TRUE(player_.WaitStatus(TarvPlayerStatusPlaying)) << player_.Status();
}

// Fast forward play reaches the end of the recording; the player stops by itself, and a start
// command opens and plays it again.
class HostEnd : public Host, public ::testing::WithParamInterface<int32_t> {};

TEST_P(HostEnd, EndOfTheRecordingStopsThePlayer) {
    const auto written = Write(TestVideoCodec::H264, 50, ".avi");
    HostPlayer player;
    ASSERT_NO_FATAL_FAILURE(player.Play(written.path));
    ASSERT_EQ(player.Speed(GetParam()), 0);
    EXPECT_TRUE(player.WaitStatus(TarvPlayerStatusIdle, 30000))
        << "still " << player.Status() << " at " << Api().FilePlayTime(player.handle());
    EXPECT_EQ(Api().Speed(player.handle()), 0);
    ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
    EXPECT_TRUE(player.WaitStatus(TarvPlayerStatusPlaying)) << player.Status();
}

INSTANTIATE_TEST_SUITE_P(Speeds, HostEnd, ::testing::Values(1, 4, 5, 8),
                         [](const auto& info) { return "Code" + std::to_string(info.param); });

}  // namespace
