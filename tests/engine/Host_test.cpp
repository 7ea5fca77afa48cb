// labels: slow
// The engine as an integrator sees it: the shared library loaded with dlopen, every exported
// function looked up by its mangled name, and local recordings of every codec played through
// that interface only (pictures against FFmpeg's own decode, controls, lists, names, display
// settings), plus sixteen players driven at once from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/TarvPlayerLibrary.h"
#include "tests/support/EngineLibrary.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEncoder.h"
#include "tests/support/WaitFor.h"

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

TARV_ENGINE_API(Engine, Api, TARV_HOST_FUNCTIONS)

// Polls until the condition holds; false after the limit.
using tarv::test::WaitFor;

// A player created through the library, destroyed and its handle text freed at the end.
class HostPlayer {
  public:
    HostPlayer() { pointer_ = Api().Create(&handle_, 0); }
    ~HostPlayer() { Destroy(); }
    // Destroys the player now (the destructor then has nothing left to do).
    void Destroy() {
        if (handle_ != nullptr) {
            Api().Destroy(handle_);
            std::free(handle_);
            handle_ = nullptr;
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

    // A recording of `frames` frames at `fps` per second (25 unless given), named with its
    // local times (the zone code puts local time 8 h ahead of the recorder's UTC headers).
    tarv::test::WrittenRecording Write(TestVideoCodec codec, int frames, const std::string& ext,
                                       int firstMarker = 0, int64_t startUtc = kStartUtc,
                                       const std::string& cameraName = "Camera 1", int fps = 25,
                                       int gop = kGop) {
        tarv::test::RecordingSpec spec;
        spec.video.codec = codec;
        spec.video.width = 160;
        spec.video.height = 96;
        spec.video.fps = fps;
        spec.video.gop = gop;
        spec.video.frames = frames;
        spec.video.first_marker = firstMarker;
        spec.extension = ext;
        spec.nvr_password_field = ext == ".nvr";
        spec.start_utc = startUtc;
        spec.camera_name = cameraName;
        const int64_t local = startUtc + kZone;
        const std::string name =
            tarv::test::RecordingFileName(local, local + (frames + fps - 1) / fps, "", ext);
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
    // A frame already on its way may still arrive; then everything stands still.
    int64_t paused = -1;
    int pausedMarker = -1;
    ASSERT_TRUE(WaitFor([&] {
        const int64_t t = Api().FilePlayTime(h);
        const int m = player_.Marker();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        paused = Api().FilePlayTime(h);
        pausedMarker = player_.Marker();
        return t == paused && m == pausedMarker;
    }));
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

    // From the middle of the clip at 1x: backward play below cannot reach the first key frame
    // (where the list ends and the player stops, taking no more codes) while the codes are
    // tried, however slow the machine.
    EXPECT_EQ(player_.Speed(1), 0);
    ASSERT_EQ(player_.Seek(6), 0);
    ASSERT_TRUE(WaitOffset([](int64_t t) { return t >= 6; }));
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

// A seek answers 0 when the position lies on the time line (0 to the length, 10 s here) and
// the stream moves there, and -1 when it lies outside the recordings, where the stream stays.
// Paused, every seek that is taken shows the key frame at or after its position at once.
TEST_F(HostClip, SeekAnswersWhetherThePositionLiesOnTheTimeLine) {
    ASSERT_EQ(player_.Command(TarvPlayerCmdPause), 0);
    const struct {
        int64_t position;
        int answer;
        int marker;  // the picture shown afterwards
    } rows[] = {
        {6, 0, 150},
        {11, -1, 150},
        {-1, -1, 150},
        {(int64_t{1} << 32) + 2, -1, 150},  // the low 32 bits alone would lie on it
        {INT64_MIN, -1, 150},
        {2, 0, 50},
        {10, 0, 240},  // the very end: the last key frame
        {INT64_MAX, -1, 240},
        {0, 0, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(player_.Seek(row.position), row.answer) << row.position;
        if (row.answer != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        EXPECT_TRUE(WaitFor([&] { return player_.Marker() == row.marker; }, 10000))
            << row.position << ": " << player_.Marker();
    }
    EXPECT_EQ(player_.Status(), TarvPlayerStatusPaused);
    // Playing, a seek past the end is refused too and play goes on from where it was.
    ASSERT_EQ(player_.Command(TarvPlayerCmdResume), 0);
    ASSERT_EQ(player_.Seek(7), 0);
    ASSERT_TRUE(WaitOffset([](int64_t t) { return t >= 7; }));
    EXPECT_EQ(player_.Seek(12), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GE(Api().FilePlayTime(player_.handle()), 7);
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

// ------------------------------------------------------------ play time in both directions

struct PlayTimeCase {
    const char* name;
    TestVideoCodec codec;
    const char* ext;
    bool list;  // two recordings of 6 s in a ".da" list instead of one of 12 s
};

void PrintTo(const PlayTimeCase& c, std::ostream* os) {
    *os << c.name;
}

// A time line of 12 s at 4 pictures a second with a key frame every second (every picture is
// one in MJPEG). Markers count the pictures of the whole time line, so a picture's second on
// it is its marker / 4, and so is its recorder time less the start.
class HostPlayTime : public Host, public ::testing::WithParamInterface<PlayTimeCase> {
  protected:
    static constexpr int kFps = 4;
    static constexpr int kFrames = 48;

    void SetUp() override {
        Host::SetUp();
        const PlayTimeCase& c = GetParam();
        const int parts = c.list ? 2 : 1;
        const int frames = kFrames / parts;
        std::vector<std::string> paths;
        for (int r = 0; r < parts; ++r) {
            paths.push_back(Write(c.codec, frames, c.ext, r * frames, kStartUtc + r * frames / kFps,
                                  "Camera 1", kFps, kFps)
                                .path);
        }
        std::string path = paths.front();
        if (c.list) {
            const int64_t local = kStartUtc + kZone;
            path =
                dir_.File(tarv::test::RecordingFileName(local, local + kFrames / kFps, "", ".da"));
            tarv::test::WriteDaList(path, paths);
        }
        ASSERT_NO_FATAL_FAILURE(player_.Play(path));
        ASSERT_EQ(Api().FileLength(player_.handle()), kFrames / kFps);
    }

    struct Sample {
        int marker;
        int64_t offset;  // GetTarvPlayerFilePlayTime
        int64_t time;    // GetTarvPlayerPlayTime less the local start time
    };
    // The picture first, then the times that were published with it or after it.
    Sample Take() const {
        Sample s;
        s.marker = player_.Marker();
        s.offset = Api().FilePlayTime(player_.handle());
        s.time = Api().PlayTime(player_.handle()) - (kStartUtc + kZone);
        return s;
    }
    // Pauses and waits until the picture and the times stand still.
    Sample PauseAndSettle() {
        EXPECT_EQ(player_.Command(TarvPlayerCmdPause), 0);
        Sample settled{};
        EXPECT_TRUE(WaitFor([&] {
            const Sample a = Take();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            settled = Take();
            return a.marker >= 0 && a.marker == settled.marker && a.offset == settled.offset &&
                   a.time == settled.time;
        }));
        return settled;
    }

    HostPlayer player_;
};

// Backward play: both times fall with the pictures. A time is published before its picture
// can be shown, so while playing backward neither may lie above the second of the picture
// seen before it was read, and neither may ever rise.
TEST_P(HostPlayTime, BackwardPlayTimesFallWithThePictures) {
    ASSERT_EQ(player_.Seek(10), 0);
    ASSERT_TRUE(WaitFor([&] { return player_.Marker() >= 40; })) << player_.Marker();
    ASSERT_EQ(player_.Command(TarvPlayerCmdReverse), 0);
    ASSERT_EQ(player_.Status(), TarvPlayerStatusBackward);
    ASSERT_EQ(player_.Speed(3), 0);  // 4x backward: a key frame every 250 ms

    Sample last = Take();
    bool reached = WaitFor(
        [&] {
            const Sample s = Take();
            if (s.marker >= 0 && s.marker < 40) {
                EXPECT_LE(s.offset, s.marker / kFps) << "picture " << s.marker;
                EXPECT_LE(s.time, s.marker / kFps) << "picture " << s.marker;
            }
            EXPECT_LE(s.offset, last.offset) << "picture " << s.marker;
            EXPECT_LE(s.time, last.time) << "picture " << s.marker;
            last = s;
            return s.marker >= 0 && s.marker <= 8;
        },
        40000);
    ASSERT_TRUE(reached) << "picture " << last.marker << ", offset " << last.offset;
    ASSERT_FALSE(HasFailure());

    const Sample settled = PauseAndSettle();
    EXPECT_EQ(settled.offset, settled.marker / kFps) << "picture " << settled.marker;
    EXPECT_EQ(settled.time, settled.marker / kFps) << "picture " << settled.marker;
}

// Forward play: the times never fall, and they keep up with the pictures.
TEST_P(HostPlayTime, ForwardPlayTimesNeverFall) {
    ASSERT_EQ(player_.Speed(2), 0);  // 2x: the end of the list is 6 s away
    Sample last = Take();
    bool reached = WaitFor(
        [&] {
            const Sample s = Take();
            if (s.marker >= 0) {
                EXPECT_GE(s.offset, s.marker / kFps) << "picture " << s.marker;
                EXPECT_GE(s.time, s.marker / kFps) << "picture " << s.marker;
            }
            EXPECT_GE(s.offset, last.offset) << "picture " << s.marker;
            EXPECT_GE(s.time, last.time) << "picture " << s.marker;
            last = s;
            // Well before the end, where the player stops and its times return to 0.
            return s.marker >= 32;
        },
        40000);
    ASSERT_TRUE(reached) << "picture " << last.marker << ", offset " << last.offset;
    ASSERT_FALSE(HasFailure());

    const Sample settled = PauseAndSettle();
    EXPECT_EQ(settled.offset, settled.marker / kFps) << "picture " << settled.marker;
    EXPECT_EQ(settled.time, settled.marker / kFps) << "picture " << settled.marker;
}

// Backward play from the second recording of the list into the first enters the first at its
// end: the play offset goes from the second's first key frame (6 s) straight to the first's
// last (5 s), never by way of the first recording's start. The offset is read without pause,
// as the step from one recording to the other is short; it is crossed three times.
TEST_P(HostPlayTime, BackwardPlayEntersTheEarlierRecordingAtItsEnd) {
    if (!GetParam().list) {
        GTEST_SKIP() << "a list only";
    }
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        if (round > 0) {
            ASSERT_EQ(player_.Command(TarvPlayerCmdStop), 0);
            ASSERT_EQ(player_.Command(TarvPlayerCmdStart), 0);
            ASSERT_TRUE(player_.WaitStatus(TarvPlayerStatusPlaying));
        }
        ASSERT_EQ(player_.Seek(7), 0);
        ASSERT_TRUE(WaitFor([&] { return Api().FilePlayTime(player_.handle()) == 7; }));
        ASSERT_EQ(player_.Command(TarvPlayerCmdReverse), 0);
        ASSERT_EQ(player_.Speed(3), 0);
        std::vector<int64_t> offsets{Api().FilePlayTime(player_.handle())};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (offsets.back() > 4 && std::chrono::steady_clock::now() < end) {
            const int64_t t = Api().FilePlayTime(player_.handle());
            if (t != offsets.back()) {
                offsets.push_back(t);
            }
            std::this_thread::yield();
        }
        std::string text;
        for (int64_t t : offsets) {
            text += " " + std::to_string(t);
        }
        EXPECT_EQ(offsets.back(), 4) << "offsets:" << text;
        EXPECT_TRUE(std::is_sorted(offsets.rbegin(), offsets.rend())) << "offsets:" << text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, HostPlayTime,
    ::testing::Values(PlayTimeCase{"H264", TestVideoCodec::H264, ".avi", false},
                      PlayTimeCase{"H265", TestVideoCodec::H265, ".nvr", false},
                      PlayTimeCase{"Mpeg4", TestVideoCodec::Mpeg4, ".nvr", false},
                      PlayTimeCase{"Mjpeg", TestVideoCodec::Mjpeg420, ".avi", false},
                      PlayTimeCase{"H264List", TestVideoCodec::H264, ".avi", true},
                      PlayTimeCase{"H265List", TestVideoCodec::H265, ".nvr", true},
                      PlayTimeCase{"Mpeg4List", TestVideoCodec::Mpeg4, ".nvr", true},
                      PlayTimeCase{"MjpegList", TestVideoCodec::Mjpeg420, ".avi", true}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ pictures after a seek

// 4 pictures a second with a key frame every 8 (every 2 s), 16 s in all. At 1/8 a picture is
// due every 2 s: each must be shown although the decoder waited long for it, also when the
// frame before it came at once (a seek's) or at a faster pace (before a change of speed).
struct AfterSeekCase {
    const char* name;
    int32_t code;            // speed code set while playing
    bool reverse;            // backward play
    int64_t seek;            // seconds; -1: no seek, the speed changes while playing at 1x
    std::vector<int> shown;  // pictures that must be seen in this order (-1: relative to the
                             // picture at the change of speed, see below)
    int until;               // the check ends when a picture reaches this marker
    bool keysOnly;           // every picture after the seek must be a key frame
};

void PrintTo(const AfterSeekCase& c, std::ostream* os) {
    *os << c.name;
}

class HostAfterSeek : public Host, public ::testing::WithParamInterface<AfterSeekCase> {};

TEST_P(HostAfterSeek, EveryDuePictureIsShown) {
    constexpr int kFps = 4;
    constexpr int kKeyEvery = 8;
    const AfterSeekCase& c = GetParam();
    const auto written =
        Write(TestVideoCodec::H264, 64, ".avi", 0, kStartUtc, "Camera 1", kFps, kKeyEvery);
    HostPlayer player;
    ASSERT_NO_FATAL_FAILURE(player.Play(written.path));
    ASSERT_TRUE(WaitFor([&] { return player.Marker() >= 0; }));
    std::vector<int> shown = c.shown;
    int until = c.until;
    if (c.seek >= 0) {
        // The seek is made at the speed of the row (backward: just before reversing, as
        // backward play from the first pictures would end at once).
        if (c.reverse) {
            ASSERT_EQ(player.Seek(c.seek), 0);
            ASSERT_EQ(player.Command(TarvPlayerCmdReverse), 0);
        } else {
            ASSERT_EQ(player.Speed(c.code), 0);
            ASSERT_EQ(player.Seek(c.seek), 0);
        }
    } else {
        // A few pictures at 1x first, so the decoder has seen the 1x pace.
        ASSERT_TRUE(WaitFor([&] { return player.Marker() >= 2; }));
        ASSERT_EQ(player.Speed(c.code), 0);
        // The two pictures after the one shown when the speed changed.
        const int at = player.Marker();
        ASSERT_GE(at, 0);
        shown = {at + 1, at + 2};
        until = at + 2;
    }

    // Every change of picture from the seek's on (the pictures before it lie below), in order.
    std::vector<int> seen;
    const bool forward = !c.reverse;
    const bool reached = WaitFor(
        [&] {
            const int m = player.Marker();
            if (m < 0 || (seen.empty() && m < shown.front())) {
                return false;
            }
            if (seen.empty() || seen.back() != m) {
                seen.push_back(m);
            }
            return forward ? m >= until : m <= until;
        },
        60000);
    std::string text;
    for (int m : seen) {
        text += " " + std::to_string(m);
    }
    EXPECT_TRUE(reached) << "pictures:" << text;
    // What the check waits for comes in order; a missing picture shows as a later one first.
    size_t next = 0;
    for (int m : seen) {
        if (next < shown.size() && m == shown[next]) {
            ++next;
        }
    }
    EXPECT_EQ(next, shown.size()) << "pictures:" << text;
    if (c.keysOnly) {
        const auto from = std::find(seen.begin(), seen.end(), shown.front());
        for (auto it = from; it != seen.end(); ++it) {
            EXPECT_EQ(*it % kKeyEvery, 0) << "pictures:" << text;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Speeds, HostAfterSeek,
    ::testing::Values(AfterSeekCase{"Sixteenth", -4, false, 2, {8, 9}, 9, false},
                      AfterSeekCase{"Eighth", -3, false, 2, {8, 9, 10}, 10, false},
                      AfterSeekCase{"Quarter", -2, false, 2, {8, 9, 10, 11}, 11, false},
                      AfterSeekCase{"Half", -1, false, 2, {8, 9, 10, 11, 12}, 12, false},
                      AfterSeekCase{"Eighth_AfterNormal", -3, false, -1, {}, 0, false},
                      // Pictures of 250 ms and less: only the key frames the check cannot miss.
                      AfterSeekCase{"Normal", 1, false, 2, {8}, 24, false},
                      AfterSeekCase{"Sixteen", 5, false, 2, {8}, 40, true},
                      // Backward: one key frame a second.
                      AfterSeekCase{"Backward", 1, true, 6, {24, 16, 8}, 8, true}),
    [](const auto& info) { return std::string(info.param.name); });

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

// Command 2 and DestoryTarvPlayer return at once at every speed, also when the stream waits
// long for its next picture. The recording states a tenth of a frame a second, so the next
// picture is due 10 s after the first at 1x and 160 s after it at 1/16 forward; backward at 1/16
// (a 25 fps recording) shows one key frame every 16 s. A stop that sat out the wait would take
// seconds to minutes; one that wakes it takes milliseconds, so a bound of 4 s holds on any
// machine and still catches a stop that waits.
TEST_F(Host, StopAndDestroyReturnAtOnceAtEverySpeed) {
    tarv::test::RecordingSpec slowSpec;
    slowSpec.video.codec = TestVideoCodec::H264;
    slowSpec.video.width = 160;
    slowSpec.video.height = 96;
    slowSpec.video.fps = 1;
    slowSpec.video.gop = 1;
    slowSpec.video.frames = 6;
    slowSpec.rate = 1;
    slowSpec.scale = 10;
    slowSpec.start_utc = kStartUtc;
    const int64_t local = kStartUtc + kZone;
    const auto slow = tarv::test::WriteRecording(
        dir_.File(tarv::test::RecordingFileName(local, local + 60, "", ".avi")), slowSpec);
    const auto backwardRecording = Write(TestVideoCodec::H264, 250, ".avi");
    const auto bound = std::chrono::seconds(4);
    const struct {
        const char* name;
        int32_t code;
        bool backward;
    } rows[] = {{"1/16", -4, false}, {"1x", 1, false}, {"backward 1/16", -4, true}};
    for (const auto& row : rows) {
        for (const bool destroy : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (destroy ? ", destroy" : ", command 2"));
            HostPlayer player;
            ASSERT_NO_FATAL_FAILURE(player.Play(row.backward ? backwardRecording.path : slow.path));
            ASSERT_TRUE(WaitFor([&] { return player.Marker() >= 0; }));
            if (row.backward) {
                ASSERT_EQ(player.Seek(6), 0);
                ASSERT_TRUE(WaitFor([&] { return player.Marker() >= 150; }));
                ASSERT_EQ(player.Command(TarvPlayerCmdReverse), 0);
            }
            ASSERT_EQ(player.Speed(row.code), 0);
            // Let the receive thread get into its wait for the next picture (a stop that comes
            // earlier passes on a sound build all the same).
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            const auto start = std::chrono::steady_clock::now();
            if (destroy) {
                player.Destroy();
            } else {
                EXPECT_EQ(player.Command(TarvPlayerCmdStop), 0);
            }
            const auto took = std::chrono::steady_clock::now() - start;
            EXPECT_LT(took, bound)
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            if (!destroy) {
                EXPECT_EQ(player.Status(), TarvPlayerStatusIdle);
            }
        }
    }
}

// Paused seeks into each recording of a list of three, in any order, each show the picture of
// that recording there, exactly as FFmpeg decodes it. (Each recording numbers its frames from
// 0; a picture must never be taken for a repeat of the one before.)
TEST_F(Host, PausedSeeksShowThePictureOfEachRecordingOfAList) {
    std::vector<tarv::test::WrittenRecording> recordings;
    std::vector<std::string> paths;
    for (int r = 0; r < 3; ++r) {
        recordings.push_back(Write(TestVideoCodec::H264, 50, ".avi", 100 * r, kStartUtc + 2 * r));
        paths.push_back(recordings.back().path);
    }
    const int64_t local = kStartUtc + kZone;
    const std::string list = dir_.File(tarv::test::RecordingFileName(local, local + 6, "", ".da"));
    tarv::test::WriteDaList(list, paths);
    std::vector<std::vector<tarv::test::DecodedPicture>> oracle;
    for (const auto& recording : recordings) {
        oracle.push_back(tarv::test::OracleDecode(recording.video));
        ASSERT_EQ(oracle.back().size(), 50u);
    }

    HostPlayer player;
    ASSERT_NO_FATAL_FAILURE(player.Play(list));
    ASSERT_EQ(Api().FileLength(player.handle()), 6);
    ASSERT_TRUE(WaitFor([&] { return player.Marker() >= 0; }));
    ASSERT_EQ(player.Command(TarvPlayerCmdPause), 0);
    const struct {
        int64_t position;
        int recording;
        int frame;  // the key frame at or after the position
    } seeks[] = {{3, 1, 30}, {5, 2, 30}, {1, 0, 30}, {4, 2, 0}, {2, 1, 0}, {0, 0, 0}};
    for (const auto& seek : seeks) {
        SCOPED_TRACE(seek.position);
        ASSERT_EQ(player.Seek(seek.position), 0);
        const int marker = 100 * seek.recording + seek.frame;
        ASSERT_TRUE(WaitFor([&] { return player.Marker() == marker; }, 10000))
            << "shows " << player.Marker() << " instead of " << marker;
        const CTarvPlayerImageData* image = Api().Image(player.handle());
        ASSERT_NE(image, nullptr);
        const auto& want = oracle[static_cast<size_t>(seek.recording)][seek.frame];
        EXPECT_EQ(
            tarv::test::PlanesMd5(image->plane[0], image->pitch[0], image->plane[1],
                                  image->pitch[1], image->plane[2], image->pitch[2], image->width,
                                  image->height, want.chroma_width, want.chroma_height),
            want.md5);
    }
    EXPECT_EQ(player.Status(), TarvPlayerStatusPaused);
}

// ------------------------------------------------------------ registration and host hooks

// What a host may hand over that cannot play: refused at once, or opened and failed (status 4).
TEST_F(Host, RecordsThatCannotPlay) {
    tarv::test::WriteFile(dir_.File("20240102-180000-180010.avi"), "not a recording at all");
    tarv::test::WriteDaList(dir_.File("empty.da"), {});
    tarv::test::WriteDaList(dir_.File("missing.da"), {dir_.File("20240102-180000-180010x.avi")});
    const struct {
        const char* name;
        int32_t kind;
        std::string path;
        int registerResult;
        int status;  // after the open; 0 when nothing starts
    } rows[] = {
        {"kind 3", 3, dir_.File("any.avi"), -1, TarvPlayerStatusIdle},
        {"kind 0", 0, dir_.File("any.avi"), -1, TarvPlayerStatusIdle},
        {"no such file", 2, dir_.File("20240102-180000-180010.nvr"), 0, TarvPlayerStatusFailed},
        {"not a recording", 2, dir_.File("20240102-180000-180010.avi"), 0, TarvPlayerStatusFailed},
        {"empty list", 2, dir_.File("empty.da"), 0, TarvPlayerStatusFailed},
        {"list of missing files", 2, dir_.File("missing.da"), 0, TarvPlayerStatusFailed},
    };
    for (const auto& row : rows) {
        HostPlayer player;
        TarvPlayerInfo info{};
        info.playerKind = row.kind;
        info.recordType = -1;
        info.mediaPath = row.path.c_str();
        EXPECT_EQ(Api().Register(player.handle(), &info, 1), row.registerResult) << row.name;
        if (row.status != TarvPlayerStatusIdle) {
            EXPECT_TRUE(player.WaitStatus(row.status)) << row.name << ": " << player.Status();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(player.Status(), TarvPlayerStatusIdle) << row.name;
        }
        // Nothing to play: start does not bring it to play, and queries answer their defaults.
        player.Command(TarvPlayerCmdStart);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_NE(player.Status(), TarvPlayerStatusPlaying) << row.name;
        EXPECT_EQ(Api().FileLength(player.handle()), 0) << row.name;
        EXPECT_EQ(Api().Image(player.handle()), nullptr) << row.name;
    }
    EXPECT_EQ(Api().Register("000000", nullptr, 0), -1);
}

TEST_F(Host, StartPositionAndAutoPlay) {
    const auto written = Write(TestVideoCodec::H264, 250, ".avi");
    HostPlayer player;
    TarvPlayerInfo info{};
    info.playerKind = 2;
    info.recordType = -1;
    info.mediaPath = written.path.c_str();
    info.startPosition = 6;
    ASSERT_EQ(Api().Register(player.handle(), &info, 1), 0);  // plays by itself once ready
    ASSERT_TRUE(player.WaitStatus(TarvPlayerStatusPlaying)) << player.Status();
    ASSERT_TRUE(WaitFor([&] { return player.Marker() >= 0; }));
    // The first picture is already at the start position (a key frame at or before it).
    EXPECT_GE(player.Marker(), 6 * 25 - kGop);
    EXPECT_GE(Api().FilePlayTime(player.handle()), 5);
}

TEST_F(Host, NotificationsReachTheHostsList) {
    HostPlayer player;
    NotificationList list;
    Api().RegisterCallback(player.handle(), &list);
    Api().RegisterCallback(player.handle(), nullptr);  // ignored: the list stays
    ASSERT_EQ(player.Command(TarvPlayerCmdNotify), 0);
    ASSERT_EQ(player.Command(TarvPlayerCmdNotify), 0);
    const std::string handle = player.handle();
    const std::wstring want = L"14:" + std::wstring(handle.begin(), handle.end());
    EXPECT_EQ(list, (NotificationList{want, want}));
}

// A local recording with G.711 sound, ten seconds.
std::string WriteRecordingWithSound(const tarv::test::TempDir& dir, int64_t startUtc,
                                    int64_t zone) {
    tarv::test::RecordingSpec spec;
    spec.video.codec = TestVideoCodec::Mjpeg420;
    spec.video.width = 64;
    spec.video.height = 48;
    spec.video.fps = 10;
    spec.video.frames = 100;
    spec.audio.codec = tarv::test::TestAudioCodec::Mulaw;
    spec.audio.duration_ms = 10000;
    spec.start_utc = startUtc;
    const int64_t local = startUtc + zone;
    const std::string path = dir.File(tarv::test::RecordingFileName(local, local + 10));
    tarv::test::WriteRecording(path, spec);
    return path;
}

TEST_F(Host, MuteAndSoundTagWhileSoundIsOff) {
    const std::string path = WriteRecordingWithSound(dir_, kStartUtc, kZone);
    HostPlayer player;
    const char* h = player.handle();
    char* info = nullptr;
    EXPECT_EQ(Api().AudioInfo(h, &info), -1);  // no stream yet
    EXPECT_EQ(info, nullptr);
    ASSERT_NO_FATAL_FAILURE(player.Play(path));
    // Sound is off until the host switches it on; the tag says so.
    ASSERT_EQ(Api().AudioInfo(h, &info), 0);
    EXPECT_STREQ(info, "NULL");
    std::free(info);

    int muted = -1;
    ASSERT_EQ(Api().GetMute(h, &muted), 0);
    EXPECT_EQ(muted, 0);
    ASSERT_EQ(Api().SetMute(h, 1), 0);
    ASSERT_EQ(Api().GetMute(h, &muted), 0);
    EXPECT_EQ(muted, 1);
    ASSERT_EQ(Api().SetMute(h, 2), 0);  // only 1 mutes
    ASSERT_EQ(Api().GetMute(h, &muted), 0);
    EXPECT_EQ(muted, 0);
    uint8_t byte = 1;
    EXPECT_EQ(player.Command(TarvPlayerCmdMute, &byte), 0);
    ASSERT_EQ(Api().GetMute(h, &muted), 0);
    EXPECT_EQ(muted, 1);
    byte = 0;
    EXPECT_EQ(player.Command(TarvPlayerCmdAudio, &byte), 0);  // already off: nothing to do
    EXPECT_EQ(player.Status(), TarvPlayerStatusPlaying);
}

// With sound on, the tag names the codec being decoded.
TEST_F(Host, SoundTagNamesTheCodecOfALocalRecording) {
    const std::string path = WriteRecordingWithSound(dir_, kStartUtc, kZone);
    HostPlayer player;
    const char* h = player.handle();
    ASSERT_NO_FATAL_FAILURE(player.Play(path));
    uint8_t on = 1;
    EXPECT_EQ(player.Command(TarvPlayerCmdAudio, &on), 0);
    char* info = nullptr;
    EXPECT_TRUE(WaitFor(
        [&] { return Api().AudioInfo(h, &info) == 0 && std::string(info) != "NULL"; }, 8000))
        << (info ? info : "(none)");
    ASSERT_NE(info, nullptr);
    const std::string tag = info;
    EXPECT_EQ(tag.substr(tag.find('_') + 1), "G711MU") << tag;
    std::free(info);
}

// ------------------------------------------------------------ lists, names, time line

// Two recordings of a camera with a two-second span without video between them: a ".da" list
// of the first recording, the ".nodata" name of the gap and the second recording.
TEST_F(Host, ListPlaysAcrossRecordingsAndTheGap) {
    const auto first = Write(TestVideoCodec::H264, 50, ".avi", 0, kStartUtc);
    const auto second = Write(TestVideoCodec::H264, 50, ".avi", 100, kStartUtc + 4);
    const int64_t local = kStartUtc + kZone;
    const std::string gap = dir_.File(tarv::test::NodataName(local + 2, local + 4));
    const std::string list = dir_.File(tarv::test::RecordingFileName(local, local + 6, "", ".da"));
    tarv::test::WriteDaList(list, {first.path, gap, second.path});

    HostPlayer player;
    ASSERT_NO_FATAL_FAILURE(player.Play(list));
    const char* h = player.handle();
    EXPECT_EQ(Api().FileLength(h), 6);

    // The recording that holds each position of the time line.
    const struct {
        int64_t position;
        std::string path;
    } paths[] = {{0, first.path}, {1, first.path}, {3, gap}, {4, second.path}, {5, second.path}};
    for (const auto& row : paths) {
        char* out = nullptr;
        ASSERT_EQ(Api().MediaPath(h, row.position, &out), 0) << row.position;
        EXPECT_EQ(std::string(out), row.path) << row.position;
        std::free(out);
        std::vector<char> buffer(row.path.size() + 1, '#');
        ASSERT_EQ(
            Api().MediaPathBuf(h, row.position, buffer.data(), static_cast<int>(buffer.size())), 0);
        EXPECT_EQ(std::string(buffer.data()), row.path);
        EXPECT_EQ(
            Api().MediaPathBuf(h, row.position, buffer.data(), static_cast<int>(row.path.size())),
            -1);
    }

    // At 1x the gap shows as image state 257, then the second recording's pictures follow and
    // the end of the list stops the player.
    bool sawGap = false;
    bool sawSecond = false;
    EXPECT_TRUE(WaitFor([&] {
        int id = -1;
        if (Api().ImageID(h, &id) == 0 && id == 257) {
            sawGap = true;
        }
        if (player.Marker() >= 100) {
            sawSecond = true;
        }
        return sawSecond || player.Status() == TarvPlayerStatusIdle;
    }));
    EXPECT_TRUE(sawGap);
    EXPECT_TRUE(sawSecond);
    int id = -1;
    ASSERT_EQ(Api().ImageID(h, &id), 0);
    EXPECT_EQ(id, 0);
    EXPECT_GE(Api().FilePlayTime(h), 4);
    EXPECT_TRUE(player.WaitStatus(TarvPlayerStatusIdle)) << player.Status();
}

TEST_F(Host, CameraAndServerNames) {
    const auto written = Write(TestVideoCodec::Mjpeg420, 10, ".avi", 0, kStartUtc,
                               "Entr\xC3\xA9"
                               "e 2");
    const struct {
        const char* server;
        const char* camera;
        const char* wantCamera;
    } rows[] = {
        {"NVR Hall", "",
         "Entr\xC3\xA9"
         "e 2"},                       // from the recording
        {"NVR Hall", "Door", "Door"},  // the registered name wins
    };
    for (const auto& row : rows) {
        HostPlayer player;
        ASSERT_EQ(player.RegisterPath(written.path, row.server, row.camera), 0);
        ASSERT_TRUE(player.WaitStatus(TarvPlayerStatusReady));
        char* server = nullptr;
        char* camera = nullptr;
        ASSERT_EQ(Api().ServerName(player.handle(), &server), 0);
        EXPECT_STREQ(server, row.server);
        ASSERT_EQ(Api().CameraName(player.handle(), &camera), 0);
        EXPECT_STREQ(camera, row.wantCamera);
        std::free(server);
        std::free(camera);
        const size_t length = std::strlen(row.wantCamera);
        std::vector<char> buffer(length + 2, '#');
        EXPECT_EQ(Api().CameraNameBuf(player.handle(), buffer.data(), static_cast<int>(length)),
                  -1);
        EXPECT_EQ(buffer[0], '#');
        ASSERT_EQ(Api().CameraNameBuf(player.handle(), buffer.data(), static_cast<int>(length + 1)),
                  0);
        EXPECT_STREQ(buffer.data(), row.wantCamera);
        EXPECT_EQ(buffer[length + 1], '#');
    }
    // An empty server name is no name.
    HostPlayer player;
    ASSERT_EQ(player.RegisterPath(written.path), 0);
    ASSERT_TRUE(player.WaitStatus(TarvPlayerStatusReady));
    char* server = nullptr;
    EXPECT_EQ(Api().ServerName(player.handle(), &server), -1);
    EXPECT_EQ(server, nullptr);
}

TEST_F(Host, OnScreenDisplaySettingsBeforeAndAfterRegistration) {
    const auto written = Write(TestVideoCodec::Mjpeg420, 10, ".avi");
    HostPlayer player;
    const char* h = player.handle();
    ASSERT_EQ(Api().SetOsdSetting(h, 1, 0, 7, 0, 1, 0), 0);
    ASSERT_EQ(Api().SetOsdColor(h, 0x1FF, 2, 3, 4, 5, 6), 0);
    ASSERT_EQ(Api().SetOsdFontSize(h, 18, 30), 0);
    ASSERT_EQ(Api().SetOsdPosition(h, OSDPositionBottomLeft), 0);
    ASSERT_NO_FATAL_FAILURE(player.Play(written.path));

    int v[6] = {-1, -1, -1, -1, -1, -1};
    ASSERT_EQ(Api().GetOsdSetting(h, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
    EXPECT_EQ(std::vector<int>(v, v + 6), (std::vector<int>{1, 0, 1, 0, 1, 0}));
    ASSERT_EQ(Api().GetOsdColor(h, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
    EXPECT_EQ(std::vector<int>(v, v + 6), (std::vector<int>{0xFF, 2, 3, 4, 5, 6}));
    int size1 = 0;
    int size2 = 0;
    ASSERT_EQ(Api().GetOsdFontSize(h, &size1, &size2), 0);
    EXPECT_EQ(size1, 18);
    EXPECT_EQ(size2, 30);
    EXPECT_EQ(Api().GetOsdPosition(h), OSDPositionBottomLeft);

    // Changed while playing.
    ASSERT_EQ(Api().SetOsdSetting(h, 0, 1, 0, 1, 0, 1), 0);
    ASSERT_EQ(Api().GetOsdSetting(h, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
    EXPECT_EQ(std::vector<int>(v, v + 6), (std::vector<int>{0, 1, 0, 1, 0, 1}));
    ASSERT_EQ(Api().SetOsdPosition(h, OSDPositionTopRight), 0);
    EXPECT_EQ(Api().GetOsdPosition(h), OSDPositionTopRight);
}

// Spans of a recording on the player's time line, in the session's zone.
struct TimelineCase {
    const char* name;
    int64_t startLocal;
    int seconds;
    std::vector<std::pair<int64_t, int64_t>> spans;  // local seconds
};

class HostTimeline : public Host, public ::testing::WithParamInterface<TimelineCase> {};

TEST_P(HostTimeline, PlayTimeInformation) {
    const TimelineCase& c = GetParam();
    tarv::test::RecordingSpec spec;
    spec.video.codec = TestVideoCodec::Mjpeg420;
    spec.video.width = 64;
    spec.video.height = 48;
    spec.video.fps = 5;
    spec.video.frames = c.seconds * 5;
    spec.start_utc = c.startLocal - kZone;
    const std::string path =
        dir_.File(tarv::test::RecordingFileName(c.startLocal, c.startLocal + c.seconds));
    tarv::test::WriteRecording(path, spec);

    HostPlayer player;
    ASSERT_EQ(player.RegisterPath(path), 0);
    ASSERT_TRUE(player.WaitStatus(TarvPlayerStatusReady));
    const char* h = player.handle();
    // Times go out shifted by the session's zone (UTC = local + offset, offset = -hours h).
    const int64_t shift = static_cast<int64_t>(std::lround(Api().TimeZone(h) * 3600));
    EXPECT_EQ(Api().StartTime(h), c.spans.front().first + shift);
    EXPECT_EQ(Api().EndTime(h), c.spans.back().second + shift);
    ASSERT_EQ(Api().TimeInfoSize(h, RecordTypeNormal), static_cast<int64_t>(c.spans.size()));
    EXPECT_EQ(Api().TimeInfoSize(h, RecordTypeEvent), 0);
    for (size_t i = 0; i < c.spans.size(); ++i) {
        int64_t start = -7;
        int64_t end = -7;
        ASSERT_EQ(Api().TimeInfoData(h, static_cast<int>(i), &start, &end, RecordTypeNormal), 0);
        EXPECT_EQ(start, c.spans[i].first + shift) << i;
        EXPECT_EQ(end, c.spans[i].second + shift) << i;
    }
    // Outside the list: answered, outputs untouched.
    for (int index : {-1, static_cast<int>(c.spans.size())}) {
        int64_t start = -7;
        int64_t end = -7;
        EXPECT_EQ(Api().TimeInfoData(h, index, &start, &end, RecordTypeNormal), 0);
        EXPECT_EQ(start, -7);
        EXPECT_EQ(end, -7);
    }
}

constexpr int64_t kDay = 1704153600;  // 2024-01-02 00:00:00 (local seconds)
INSTANTIATE_TEST_SUITE_P(
    Spans, HostTimeline,
    ::testing::Values(TimelineCase{"OneDay", kDay + 36000, 3, {{kDay + 36000, kDay + 36003}}},
                      TimelineCase{"OverMidnight",
                                   kDay + 86400 - 2,
                                   4,
                                   {{kDay + 86400 - 2, kDay + 86400 - 1},
                                    {kDay + 86400, kDay + 86400 + 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Values a host passes that the enumerations do not name: -1 for "the registered record type",
// unknown commands and subtitle kinds. Each must be answered as documented. A local player
// registered without a record type (-1) answers -1 with its normal spans, the type its local
// recordings are filed under.
TEST_F(Host, ValuesOutsideTheEnumerations) {
    const auto written = Write(TestVideoCodec::Mjpeg420, 10, ".avi");
    HostPlayer player;
    ASSERT_NO_FATAL_FAILURE(player.Play(written.path));
    const char* h = player.handle();
    for (int command : {0, 19, 99, -1}) {
        EXPECT_EQ(Api().Command(h, static_cast<EnumTarvPlayerControlCommand>(command), nullptr), 0)
            << command;
    }
    EXPECT_EQ(Api().SubtitlesSize(h, static_cast<EnumTarvPlayerSubtitlesData>(8)), 0);
    EXPECT_EQ(Api().SubtitlesSize(h, static_cast<EnumTarvPlayerSubtitlesData>(-1)), 0);
    EXPECT_EQ(Api().TimeInfoSize(h, static_cast<EnumRecordType>(-1)), 1);
    int64_t start = 0;
    int64_t end = 0;
    EXPECT_EQ(Api().TimeInfoData(h, 0, &start, &end, static_cast<EnumRecordType>(-1)), 0);
    EXPECT_NE(start, 0);
    EXPECT_EQ(player.Status(), TarvPlayerStatusPlaying);
}

// ------------------------------------------------------------ preview pictures

TEST_F(Host, PreviewOfAnUnknownPlayerLeavesTheOutputAlone) {
    CTarvPlayerImageRGBData* out = nullptr;
    EXPECT_EQ(Api().Preview("123456", 0, &out), -1);
    EXPECT_EQ(Api().PreviewByThread(nullptr, 0, &out), -1);
    EXPECT_EQ(out, nullptr);
}

// A local player answers previews with the key frame at a position of its time line (the first
// at or after it), as a new picture the host owns, also from several threads beside playback.
TEST_F(Host, PreviewPicturesInFileMode) {
    const auto written = Write(TestVideoCodec::H264, 250, ".avi");
    HostPlayer player;
    ASSERT_EQ(player.RegisterPath(written.path), 0);
    ASSERT_TRUE(player.WaitStatus(TarvPlayerStatusReady));
    auto markerOf = [](const CTarvPlayerImageRGBData& rgb) {
        const int w = rgb.header.biWidth;
        const int hgt = rgb.header.biHeight;
        std::vector<uint8_t> luma(static_cast<size_t>(w) * hgt);
        for (int y = 0; y < hgt; ++y) {
            for (int x = 0; x < w; ++x) {
                const uint8_t* p = &rgb.pixels[(static_cast<size_t>(hgt - 1 - y) * w + x) * 3];
                luma[static_cast<size_t>(y) * w + x] =
                    static_cast<uint8_t>(0.114 * p[0] + 0.587 * p[1] + 0.299 * p[2]);
            }
        }
        return tarv::test::ReadFrameMarker(luma.data(), w, w, hgt);
    };
    // A preview decodes one key frame: the first at or after the position's frame.
    auto firstKeyFrameFrom = [](int frame) { return (frame + kGop - 1) / kGop * kGop; };
    // Ready but not playing: the first function.
    CTarvPlayerImageRGBData* out = nullptr;
    ASSERT_EQ(Api().Preview(player.handle(), 4, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->header.biBitCount, 24);
    EXPECT_EQ(out->header.biWidth, 160);
    EXPECT_EQ(out->header.biHeight, 96);
    EXPECT_EQ(markerOf(*out), 100);
    EXPECT_EQ(player.Status(), TarvPlayerStatusReady);
    delete out;

    ASSERT_EQ(player.Command(TarvPlayerCmdStart), 0);
    ASSERT_TRUE(player.WaitStatus(TarvPlayerStatusPlaying));
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            CTarvPlayerImageRGBData* picture = nullptr;
            for (int i = 0; i < 3; ++i) {  // the previous picture is replaced each time
                if (Api().PreviewByThread(player.handle(), 2 + t, &picture) == 0 &&
                    picture != nullptr && markerOf(*picture) == firstKeyFrameFrom((2 + t) * 25)) {
                    ++good;
                }
            }
            delete picture;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good.load(), 12);
    CTarvPlayerImageRGBData* none = nullptr;
    EXPECT_EQ(Api().PreviewByThread(player.handle(), 60, &none), -1);  // past the end
    EXPECT_EQ(none, nullptr);
}

// ------------------------------------------------------------ many players at once

// Sixteen players, four per thread, created, played, steered and destroyed at once, while one
// more thread queries every handle it has seen (also after its player was destroyed).
TEST_F(Host, SixteenPlayersFromSeveralThreads) {
    const auto h264 = Write(TestVideoCodec::H264, 50, ".avi");
    const auto mjpeg = Write(TestVideoCodec::Mjpeg420, 50, ".avi", 60, kStartUtc, "Cam M");
    std::mutex seenLock;  // guards seen
    std::vector<std::string> seen;
    std::atomic<bool> running{true};
    std::atomic<int> played{0};

    std::thread watcher([&] {
        while (running.load()) {
            std::vector<std::string> handles;
            {
                std::lock_guard<std::mutex> lock(seenLock);
                handles = seen;
            }
            for (const auto& h : handles) {
                Api().Status(h.c_str());
                Api().PlayTime(h.c_str());
                Api().FilePlayTime(h.c_str());
                char* name = nullptr;
                if (Api().CameraName(h.c_str(), &name) == 0) {
                    std::free(name);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> owners;
    for (int t = 0; t < 4; ++t) {
        owners.emplace_back([&, t] {
            std::vector<std::unique_ptr<HostPlayer>> players;
            for (int i = 0; i < 4; ++i) {
                players.push_back(std::make_unique<HostPlayer>());
                const bool useMjpeg = (t + i) % 2 == 1;
                EXPECT_EQ(players.back()->RegisterPath(useMjpeg ? mjpeg.path : h264.path), 0);
                std::lock_guard<std::mutex> lock(seenLock);
                seen.emplace_back(players.back()->handle());
            }
            for (auto& player : players) {
                EXPECT_TRUE(player->WaitStatus(TarvPlayerStatusReady)) << player->Status();
                EXPECT_EQ(player->Command(TarvPlayerCmdStart), 0);
            }
            for (auto& player : players) {
                if (WaitFor([&] { return player->Marker() >= 0; })) {
                    ++played;
                }
                player->Command(TarvPlayerCmdPause);
                player->Speed(4);
                player->Command(TarvPlayerCmdResume);
                EXPECT_NE(Api().Rgb(player->handle(), 32), nullptr);
            }
            // Half are stopped first, half destroyed while they play.
            for (size_t i = 0; i < players.size(); i += 2) {
                EXPECT_EQ(players[i]->Command(TarvPlayerCmdStop), 0);
            }
            players.clear();
        });
    }
    for (auto& owner : owners) {
        owner.join();
    }
    running = false;
    watcher.join();
    EXPECT_EQ(played.load(), 16);
    for (const auto& h : seen) {
        EXPECT_EQ(Api().Status(h.c_str()), TarvPlayerStatusIdle);
        EXPECT_EQ(Api().Command(h.c_str(), TarvPlayerCmdStart, nullptr), -1);
    }
}

}  // namespace
