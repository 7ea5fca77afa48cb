// The exported interface as a host sees it: failure values for null and unknown handles, the
// registration check, the two text forms, destroying, and players created, used and destroyed
// from several threads at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/PlayerRegistry.h"
#include "engine/TarvPlayer.h"
#include "engine/TarvPlayerLibrary.h"
#include "engine/TarvPlayerRecords.h"
#include "tests/support/RecordingWriter.h"
#include "tests/support/TempDir.h"

namespace {

// A record as hosts construct it: every field zero except the two ports and the record type.
TarvPlayerInfo HostRecord() {
    // The braces zero the whole record, so a text that is not set is a null pointer. The record
    // check tells null from an empty text, which is why the difference matters in the tables
    // below.
    TarvPlayerInfo info{};
    info.httpPort = 80;
    info.sipPort = 5060;
    // NVR playback is refused with a record type of -1, so NvrRecord has to set another one; a
    // record with a local path is accepted with it.
    info.recordType = -1;
    return info;
}

// The record keeps only the pointer, so the path must stay valid for as long as the record is
// used.
TarvPlayerInfo LocalRecord(const char* path) {
    TarvPlayerInfo info = HostRecord();
    info.playerKind = 2;
    info.mediaPath = path;
    return info;
}

// The player kind is 2, as for a local file; the null media path is what makes the check ask for
// the server fields, the channel and the times.
TarvPlayerInfo NvrRecord() {
    TarvPlayerInfo info = HostRecord();
    info.playerKind = 2;
    info.serverHost = "127.0.0.1";
    info.serverUser = "admin";
    info.serverPassword = "pw";
    info.serverName = "NVR";
    info.serverPort = 8080;
    info.channel = 3;
    info.recordType = 0;
    info.startTime = 1704189600;
    info.endTime = 1704189600 + 600;
    return info;
}

// A camera record that passes the check. The extra text is set to empty because null would be
// refused, and the second stream is left at zero, which counts as absent.
TarvPlayerInfo CameraRecord() {
    TarvPlayerInfo info = HostRecord();
    info.playerKind = 1;
    info.serverHost = "127.0.0.1";
    info.serverUser = "admin";
    info.serverPassword = "pw";
    info.serverExtra = "";
    info.serverName = "NVR";
    info.serverPort = 8080;
    info.serverPort2 = 8081;
    info.channel = 1;
    info.cameraHost = "127.0.0.1";
    info.cameraUser = "user";
    info.cameraPassword = "secret";
    info.cameraName = "Gate";
    info.cameraMake = "tarv";
    info.cameraModel = "M1";
    info.stream1Path = "/live1";
    info.stream1Port = "554";
    info.stream1Protocol = "RTSP";
    info.stream1UrlKind = 1;
    info.sourceKind = 1;
    return info;
}

// Waits (politely) until the player's status is one of the two; false after 20 s.
bool WaitForStatus(const char* handle, EnumTarvPlayerStatus a, EnumTarvPlayerStatus b) {
    // 2000 rounds of 10 ms make up the 20 seconds.
    for (int i = 0; i < 2000; ++i) {
        const EnumTarvPlayerStatus s = GetTarvPlayerStatus(handle);
        // Passing the failure status as the second choice ends the wait as soon as the player
        // gives up, instead of using up the whole time. The caller then has to check which of the
        // two was reached.
        if (s == a || s == b) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// One player without a window, destroyed and its handle text freed at the end.
class PlayerFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        pointer_ = CreateTarvPlayer(&handle_, 0);
        // A fatal failure here skips the test body but still runs TearDown, which therefore has to
        // cope with a null handle; the exported destroy and free both accept one.
        ASSERT_NE(pointer_, nullptr);
        ASSERT_NE(handle_, nullptr);
    }
    void TearDown() override {
        // Destroying reads the handle text but does not free it: the text belongs to the host. So
        // the destroy comes first and the free after it.
        DestoryTarvPlayer(handle_);
        std::free(handle_);
    }
    char* handle_ = nullptr;
    void* pointer_ = nullptr;
};

// ------------------------------------------------------------ null and unknown handles

// Each row calls one exported function with the handle and answers whether it gave the
// function's failure value and left every output as it was.
struct HandleRow {
    const char* name;
    // Answers true when the call failed in the expected way. For functions without a result it
    // returns true after the call, so such rows only show that the call comes back.
    std::function<bool(const char*)> fails;
};

// Differs from 0 and from -1, so an output that was overwritten with either of them is noticed.
constexpr int kSentinel = 0x5A5A;

// Serves the getters with a single int output: the call must return -1 and must not even clear the
// output.
bool IntOutFails(const std::function<int(const char*, int*)>& call, const char* handle) {
    int out = kSentinel;
    return call(handle, &out) == -1 && out == kSentinel;
}

// The list is kept by hand, so a newly exported function that takes a handle needs a row of its
// own. The two forms of a text getter are separate overloads and have one row each.
std::vector<HandleRow> HandleRows() {
    using I64 = int64_t;
    return {
        {"RegisterTarvPlayerInfo",
         [](const char* h) {
             // The record is valid, since the check does not ask whether the file exists; the
             // refusal can therefore only come from the handle.
             TarvPlayerInfo info = LocalRecord("/nonexistent.avi");
             return RegisterTarvPlayerInfo(h, &info, 1) == -1;
         }},
        {"RegisterTarvPlayerCallback",
         [](const char* h) {
             NotificationList list;
             RegisterTarvPlayerCallback(h, &list);
             // The list must stay empty, as registering it under an unknown handle delivers no
             // notification.
             return list.empty();
         }},
        {"DestoryTarvPlayer",
         [](const char* h) {
             DestoryTarvPlayer(h);
             return true;
         }},
        {"DestoryTarvPlayerHwnd",
         [](const char* h) {
             DestoryTarvPlayerHwnd(h);
             return true;
         }},
        {"ResetTarvPlayerHwnd",
         [](const char* h) {
             ResetTarvPlayerHwnd(h, 42);
             return true;
         }},
        {"ResizeTarvPlayer",
         [](const char* h) {
             ResizeTarvPlayer(h);
             return true;
         }},
        {"SendTarvPlayerCommand",
         [](const char* h) {
             // Notify succeeds on a live player that has no session, as the destroy test further
             // down shows, so -1 here is due to the handle and not to the player's state.
             return SendTarvPlayerCommand(h, TarvPlayerCmdStart, nullptr) == -1 &&
                    SendTarvPlayerCommand(h, TarvPlayerCmdNotify, nullptr) == -1;
         }},
        {"TarvPlayerSkipDecodeFrame",
         [](const char* h) { return TarvPlayerSkipDecodeFrame(h, 1) == -1; }},
        {"GetTarvPlayerMute", [](const char* h) { return IntOutFails(GetTarvPlayerMute, h); }},
        {"SetTarvPlayerMute", [](const char* h) { return SetTarvPlayerMute(h, 1) == -1; }},
        {"SetTarvPlayerZoomIn", [](const char* h) { return SetTarvPlayerZoomIn(h, 0) == -1; }},
        {"SetTarvPlayerZoomOut", [](const char* h) { return SetTarvPlayerZoomOut(h, 0) == -1; }},
        {"SetTarvPlayerViewCenter",
         [](const char* h) { return SetTarvPlayerViewCenter(h, 1, 1, 0) == -1; }},
        {"GetTarvPlayerStatus", [](const char* h) { return GetTarvPlayerStatus(h) == 0; }},
        {"GetTarvPlayerSpeed", [](const char* h) { return GetTarvPlayerSpeed(h) == 0; }},
        {"GetTarvPlayerPlayTime", [](const char* h) { return GetTarvPlayerPlayTime(h) == 0; }},
        {"GetTarvPlayerFilePlayTime",
         [](const char* h) { return GetTarvPlayerFilePlayTime(h) == 0; }},
        {"GetTarvPlayerFileTimeLength",
         [](const char* h) { return GetTarvPlayerFileTimeLength(h) == 0; }},
        {"GetTarvPlayerStartTime", [](const char* h) { return GetTarvPlayerStartTime(h) == 0; }},
        {"GetTarvPlayerEndTime", [](const char* h) { return GetTarvPlayerEndTime(h) == 0; }},
        {"GetTarvPlayerServerTimeZone",
         [](const char* h) { return GetTarvPlayerServerTimeZone(h) == 0.0f; }},
        {"GetTarvPlayerPlayTimeInfoSize",
         [](const char* h) {
             return GetTarvPlayerPlayTimeInfoSize(h, static_cast<EnumRecordType>(-1)) == 0;
         }},
        {"GetTarvPlayerPlayTimeInfoData",
         [](const char* h) {
             I64 start = kSentinel, end = kSentinel;
             return GetTarvPlayerPlayTimeInfoData(h, 0, &start, &end, RecordTypeNormal) == -1 &&
                    start == kSentinel && end == kSentinel;
         }},
        {"GetTarvPlayerImageID",
         [](const char* h) { return IntOutFails(GetTarvPlayerImageID, h); }},
        {"GetTarvPlayerIsTarvgFormatFrameTime",
         [](const char* h) { return IntOutFails(GetTarvPlayerIsTarvgFormatFrameTime, h); }},
        {"GetTarvPlayerStreamIsConnect",
         [](const char* h) { return IntOutFails(GetTarvPlayerStreamIsConnect, h); }},
        {"GetTarvPlayerStreamByte",
         [](const char* h) {
             unsigned long out = kSentinel;
             return GetTarvPlayerStreamByte(h, &out) == -1 && out == kSentinel;
         }},
        {"GetTarvPlayerViewRatio", [](const char* h) { return GetTarvPlayerViewRatio(h) == 0; }},
        {"GetTarvPlayerServerName(buffer)",
         [](const char* h) {
             char buffer[8] = "keep";
             // The buffer would be large enough for its old text and more, so the only reason to
             // leave it unchanged is the refused handle.
             return GetTarvPlayerServerName(h, buffer, 8) == -1 && std::strcmp(buffer, "keep") == 0;
         }},
        {"GetTarvPlayerServerName(char**)",
         [](const char* h) {
             char* out = nullptr;
             return GetTarvPlayerServerName(h, &out) == -1 && out == nullptr;
         }},
        {"GetTarvPlayerCameraName(buffer)",
         [](const char* h) {
             char buffer[8] = "keep";
             return GetTarvPlayerCameraName(h, buffer, 8) == -1 && std::strcmp(buffer, "keep") == 0;
         }},
        {"GetTarvPlayerCameraName(char**)",
         [](const char* h) {
             char* out = nullptr;
             return GetTarvPlayerCameraName(h, &out) == -1 && out == nullptr;
         }},
        {"GetAudioDecoderInfo",
         [](const char* h) {
             char* out = nullptr;
             return GetAudioDecoderInfo(h, &out) == -1 && out == nullptr;
         }},
        {"GetTarvPlayerSubtitlesSize",
         [](const char* h) { return GetTarvPlayerSubtitlesSize(h, SubtitlesPos) == 0; }},
        {"GetTarvPlayerSubtitlesData",
         [](const char* h) {
             I64 t1 = kSentinel, t2 = kSentinel;
             char* text = nullptr;
             return GetTarvPlayerSubtitlesData(h, SubtitlesGps, 0, &t1, &t2, &text) == -1 &&
                    t1 == kSentinel && t2 == kSentinel && text == nullptr;
         }},
        {"GetTarvPlayerFileTimeMediaPath(buffer)",
         [](const char* h) {
             char buffer[8] = "keep";
             return GetTarvPlayerFileTimeMediaPath(h, 0, buffer, 8) == -1 &&
                    std::strcmp(buffer, "keep") == 0;
         }},
        {"GetTarvPlayerFileTimeMediaPath(char**)",
         [](const char* h) {
             char* out = nullptr;
             return GetTarvPlayerFileTimeMediaPath(h, 0, &out) == -1 && out == nullptr;
         }},
        {"GetTarvPlayerImageData", [](const char* h) { return !GetTarvPlayerImageData(h); }},
        {"GetTarvPlayerCImageRGBData",
         [](const char* h) { return !GetTarvPlayerCImageRGBData(h, 24); }},
        {"GetTarvPlayerPreviewImage",
         [](const char* h) {
             CTarvPlayerImageRGBData* out = nullptr;
             return GetTarvPlayerPreviewImage(h, 0, &out) == -1 && out == nullptr;
         }},
        {"GetTarvPlayerPreviewImageByThread",
         [](const char* h) {
             CTarvPlayerImageRGBData* out = nullptr;
             return GetTarvPlayerPreviewImageByThread(h, 0, &out) == -1 && out == nullptr;
         }},
        {"GetTarvPlayerOSDSetting",
         [](const char* h) {
             int v[6] = {7, 7, 7, 7, 7, 7};
             // Six equal markers go in, and the first and the last are looked at afterwards.
             return GetTarvPlayerOSDSetting(h, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == -1 &&
                    v[0] == 7 && v[5] == 7;
         }},
        {"SetTarvPlayerOSDSetting",
         [](const char* h) { return SetTarvPlayerOSDSetting(h, 1, 1, 1, 1, 1, 1) == -1; }},
        {"GetTarvPlayerOSDColor",
         [](const char* h) {
             int v[6] = {7, 7, 7, 7, 7, 7};
             return GetTarvPlayerOSDColor(h, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == -1 &&
                    v[0] == 7 && v[5] == 7;
         }},
        {"SetTarvPlayerOSDColor",
         [](const char* h) { return SetTarvPlayerOSDColor(h, 1, 2, 3, 4, 5, 6) == -1; }},
        {"GetTarvPlayerOSDFontSize",
         [](const char* h) {
             int a = 7, b = 7;
             return GetTarvPlayerOSDFontSize(h, &a, &b) == -1 && a == 7 && b == 7;
         }},
        {"SetTarvPlayerOSDFontSize",
         [](const char* h) { return SetTarvPlayerOSDFontSize(h, 12, 14) == -1; }},
        {"GetTarvPlayerOSDPosition",
         [](const char* h) { return GetTarvPlayerOSDPosition(h) == 0; }},
        {"SetTarvPlayerOSDPosition",
         [](const char* h) { return SetTarvPlayerOSDPosition(h, OSDPositionBottomRight) == -1; }},
        {"ExportPlaybackPlayingVideo",
         [](const char* h) {
             char* address = nullptr;
             char* name = nullptr;
             return ExportPlaybackPlayingVideo(h, &address, &name) == -1 && address == nullptr &&
                    name == nullptr;
         }},
    };
}

// A live player stays registered, so unknown handles are looked for in a non-empty registry,
// and it must come through every call untouched.
class UnknownHandle : public PlayerFixture {};

TEST_F(UnknownHandle, EveryFunctionAnswersItsFailureValue) {
    char* gone = nullptr;
    ASSERT_NE(CreateTarvPlayer(&gone, 0), nullptr);
    // The text is copied before it is freed, so a handle that was really in use once can be tried
    // after its player is gone.
    std::string destroyed = gone;
    DestoryTarvPlayer(gone);
    std::free(gone);

    // A handle differing from the live one only in letter case is unknown too.
    std::string lower = handle_;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Lower-casing changes nothing in a handle made of digits only, for instance 102030, which
    // would then still name the live player. The added x is no hexadecimal digit, so the text can
    // match no handle.
    lower += "x";

    const std::vector<std::pair<const char*, const char*>> handles = {
        {"null", nullptr},
        {"empty", ""},
        {"never made", "ZZZZZZ"},
        {"destroyed", destroyed.c_str()},
        {"other case", lower.c_str()}};
    for (const auto& [what, handle] : handles) {
        for (const HandleRow& row : HandleRows()) {
            EXPECT_TRUE(row.fails(handle)) << row.name << " with a " << what << " handle";
        }
    }
    // The rows include start, pause-free commands, setters and destroys, so a lookup that fell
    // back to some other player would have changed or removed this one.
    EXPECT_EQ(PlayerRegistry::Instance().FindByPointer(pointer_).get(), pointer_);
    EXPECT_EQ(GetTarvPlayerStatus(handle_), TarvPlayerStatusIdle);
    EXPECT_EQ(FindTarvPlayerByText(handle_).get(), pointer_);
}

TEST_F(UnknownHandle, PointerFormsRefuseAnythingButALivePlayer) {
    char* gone = nullptr;
    void* destroyed = CreateTarvPlayer(&gone, 0);
    ASSERT_NE(destroyed, nullptr);
    DestoryTarvPlayer(gone);
    std::free(gone);
    int notAPlayer = 0;

    // None of the three is a live player: a null pointer, the address of an int and the address of
    // a destroyed player. The call must find the pointer in the registry before using it as a
    // player.
    for (void* p : {static_cast<void*>(nullptr), static_cast<void*>(&notAPlayer), destroyed}) {
        if (p == pointer_)
            continue;  // the allocator may hand the old address out again
        ResizeTarvPlayer(p);
        EXPECT_EQ(GetTarvPlayerImageData(p), nullptr);
        EXPECT_EQ(GetTarvPlayerCImageRGBData(p, 24), nullptr);
        EXPECT_EQ(GetTarvPlayerCImageRGBData(p, 32), nullptr);
    }
    // The live player answers through its pointer: no picture yet, but no refusal of the call.
    ResizeTarvPlayer(pointer_);
    EXPECT_EQ(GetTarvPlayerImageData(pointer_), nullptr);
}

TEST(Capabilities, NothingIsProbedSoEveryQueryAnswersNotFound) {
    char* handle = nullptr;
    ASSERT_NE(CreateTarvPlayer(&handle, 0), nullptr);
    EXPECT_EQ(CheckSupportHardwareDecode(), -1);
    EXPECT_EQ(CheckSupportHEVCHardwareDecode(), -1);
    EXPECT_EQ(CheckSupportDirectX(), -1);
    // Creating a player must leave both probe switches at 0 as well, not just the answers of the
    // queries at -1.
    EXPECT_EQ(PlayerRegistry::Instance().HardwareProbeSwitch.load(), 0);
    EXPECT_EQ(PlayerRegistry::Instance().Direct3DProbeSwitch.load(), 0);
    DestoryTarvPlayer(handle);
    std::free(handle);
}

// ------------------------------------------------------------ records

struct RecordRow {
    const char* name;
    TarvPlayerInfo (*base)();
    // Each row starts from a fresh base record and applies its own change, so the verdict can be
    // put down to that change.
    std::function<void(TarvPlayerInfo&)> change;
    bool valid;
};

// Gives LocalRecord the shape without parameters that the function pointer in RecordRow needs.
TarvPlayerInfo LocalBase() {
    return LocalRecord("/media/a.avi");
}

const std::vector<RecordRow>& RecordRows() {
    // Built once and shared by two tests: one asks the check itself, the other passes the refused
    // rows through the exported registration, so both have to agree.
    static const std::vector<RecordRow> rows = {
        {"local path alone", LocalBase, [](TarvPlayerInfo&) {}, true},
        {"local path with record type -1", LocalBase, [](TarvPlayerInfo& i) { i.recordType = -1; },
         true},
        {"local path, kind 1", LocalBase, [](TarvPlayerInfo& i) { i.playerKind = 1; }, false},
        {"kind 0", LocalBase, [](TarvPlayerInfo& i) { i.playerKind = 0; }, false},
        {"kind 3", LocalBase, [](TarvPlayerInfo& i) { i.playerKind = 3; }, false},
        {"kind -1", NvrRecord, [](TarvPlayerInfo& i) { i.playerKind = -1; }, false},
        // A path decides alone, even an empty one (which then opens NVR playback and fails
        // its login for want of a server).
        {"empty path without server", LocalBase, [](TarvPlayerInfo& i) { i.mediaPath = ""; }, true},
        {"no path without server", LocalBase, [](TarvPlayerInfo& i) { i.mediaPath = nullptr; },
         false},
        {"empty path with a full NVR record", NvrRecord,
         [](TarvPlayerInfo& i) { i.mediaPath = ""; }, true},
        {"NVR", NvrRecord, [](TarvPlayerInfo&) {}, true},
        {"NVR record type -1", NvrRecord, [](TarvPlayerInfo& i) { i.recordType = -1; }, false},
        {"NVR start equals end", NvrRecord, [](TarvPlayerInfo& i) { i.endTime = i.startTime; },
         false},
        {"NVR start after end", NvrRecord, [](TarvPlayerInfo& i) { i.endTime = i.startTime - 1; },
         false},
        {"NVR times beyond 32 bits", NvrRecord,
         [](TarvPlayerInfo& i) {
             // The start is 2^32, the first value that 32 bits cannot hold, and the end is one
             // more. That is the smallest gap accepted, since equal times are refused.
             i.startTime = INT64_C(0x100000000);
             i.endTime = INT64_C(0x100000001);
         },
         true},
        {"NVR without host", NvrRecord, [](TarvPlayerInfo& i) { i.serverHost = nullptr; }, false},
        {"NVR without user", NvrRecord, [](TarvPlayerInfo& i) { i.serverUser = nullptr; }, false},
        {"NVR without password", NvrRecord, [](TarvPlayerInfo& i) { i.serverPassword = nullptr; },
         false},
        {"NVR without name", NvrRecord, [](TarvPlayerInfo& i) { i.serverName = nullptr; }, false},
        {"NVR port 0", NvrRecord, [](TarvPlayerInfo& i) { i.serverPort = 0; }, false},
        {"NVR channel 0", NvrRecord, [](TarvPlayerInfo& i) { i.channel = 0; }, false},
        {"camera", CameraRecord, [](TarvPlayerInfo&) {}, true},
        {"camera without second stream", CameraRecord,
         [](TarvPlayerInfo& i) { i.stream2UrlKind = 0; }, true},
        {"camera without extra", CameraRecord, [](TarvPlayerInfo& i) { i.serverExtra = nullptr; },
         false},
        {"camera without camera host", CameraRecord,
         [](TarvPlayerInfo& i) { i.cameraHost = nullptr; }, false},
        {"camera without camera name", CameraRecord,
         [](TarvPlayerInfo& i) { i.cameraName = nullptr; }, false},
        {"camera without stream path", CameraRecord,
         [](TarvPlayerInfo& i) { i.stream1Path = nullptr; }, false},
        {"camera without stream port", CameraRecord,
         [](TarvPlayerInfo& i) { i.stream1Port = nullptr; }, false},
        {"camera without stream protocol", CameraRecord,
         [](TarvPlayerInfo& i) { i.stream1Protocol = nullptr; }, false},
        {"camera without server host", CameraRecord,
         [](TarvPlayerInfo& i) { i.serverHost = nullptr; }, false},
        {"camera channel 0", CameraRecord, [](TarvPlayerInfo& i) { i.channel = 0; }, false},
    };
    return rows;
}

TEST(Records, CheckTable) {
    for (const RecordRow& row : RecordRows()) {
        TarvPlayerInfo info = row.base();
        row.change(info);
        EXPECT_EQ(IsValidTarvPlayerInfo(info), row.valid) << row.name;
    }
}

TEST_F(PlayerFixture, RefusedRecordsRegisterNothing) {
    // A null record is refused by the exported function itself, before there is anything for the
    // check to look at.
    EXPECT_EQ(RegisterTarvPlayerInfo(handle_, nullptr, 1), -1);
    for (const RecordRow& row : RecordRows()) {
        if (row.valid)
            continue;
        TarvPlayerInfo info = row.base();
        row.change(info);
        EXPECT_EQ(RegisterTarvPlayerInfo(handle_, &info, 1), -1) << row.name;
    }
    // Nothing was started: the player is still idle after the refusals.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(GetTarvPlayerStatus(handle_), TarvPlayerStatusIdle);
}

TEST(Records, CameraConversionCopiesTextsAndFormatsPorts) {
    TarvPlayerInfo info = CameraRecord();
    info.decoderType = 2;
    info.options = 7;
    // Ports are formatted as signed numbers without a range check, so -5 becomes the text "-5".
    info.serverPort2 = -5;
    // A null text becomes an empty one. The port, protocol and kind of the same stream are still
    // copied, so leaving out the path does not blank the rest.
    info.stream2Path = nullptr;  // stream 2 absent
    info.stream2Port = "8554";
    info.stream2Protocol = "HTTP";
    info.stream2UrlKind = 4;
    info.stream1Param = 11;
    info.stream2Param = 12;
    // The conversion does not judge its input: the negative source kind comes out unchanged, and
    // refusing records is left to the separate check.
    info.sourceKind = -3;
    const TarvPlayerCameraRecord r = MakeCameraRecord(info);
    EXPECT_EQ(r.serverHost, "127.0.0.1");
    EXPECT_EQ(r.serverPort, "8080");
    EXPECT_EQ(r.serverPort2, "-5");
    EXPECT_EQ(r.httpPort, "80");
    EXPECT_EQ(r.sipPort, "5060");
    EXPECT_EQ(r.serverExtra, "");
    EXPECT_EQ(r.cameraName, "Gate");
    EXPECT_EQ(r.cameraMake, "tarv");
    EXPECT_EQ(r.cameraModel, "M1");
    EXPECT_EQ(r.streamPath[0], "/live1");
    EXPECT_EQ(r.streamPort[0], "554");
    EXPECT_EQ(r.streamProtocol[0], "RTSP");
    EXPECT_EQ(r.streamPath[1], "");
    EXPECT_EQ(r.streamPort[1], "8554");
    EXPECT_EQ(r.streamProtocol[1], "HTTP");
    EXPECT_EQ(r.urlKind[0], 1);
    EXPECT_EQ(r.urlKind[1], 4);
    EXPECT_EQ(r.streamParam[1], 12);
    EXPECT_EQ(r.options, 7);
    EXPECT_EQ(r.channel, 1);
    EXPECT_EQ(r.decoderType, 2);
    EXPECT_EQ(r.viewRatio, 0);
    // The conversion starts with stream 0; FillStreamProfile stores another index here when it
    // fills a profile for that stream.
    EXPECT_EQ(r.selectedStream, 0);
    EXPECT_EQ(r.sourceKind, -3);
}

TEST(Records, PlaybackConversionTakesOnlyItsFields) {
    TarvPlayerInfo info = NvrRecord();
    info.decoderType = 1;  // not taken for recordings
    info.options = 5;
    info.wholeDays = 1;
    // Larger than 4294967295, so a conversion that went through 32 bits would give a different
    // time.
    info.startTime = INT64_C(5000000000);
    info.endTime = INT64_C(5000000600);
    info.startPosition = 42;
    // The bytes outside ASCII must arrive exactly as they are, with no change of encoding on the
    // way.
    info.cameraName = "Lobby \xE2\x82\xAC";
    info.mediaPath = nullptr;
    const TarvPlayerPlaybackRecord r = MakePlaybackRecord(info);
    EXPECT_EQ(r.serverHost, "127.0.0.1");
    EXPECT_EQ(r.serverPort, "8080");
    EXPECT_EQ(r.serverUser, "admin");
    EXPECT_EQ(r.serverPassword, "pw");
    EXPECT_EQ(r.serverName, "NVR");
    EXPECT_EQ(r.cameraName, "Lobby \xE2\x82\xAC");
    EXPECT_EQ(r.mediaPath, "");
    EXPECT_EQ(r.device, "");
    EXPECT_EQ(r.firmware, "");
    EXPECT_EQ(r.serverType, 1);
    EXPECT_EQ(r.options, 5);
    EXPECT_EQ(r.channel, 3);
    EXPECT_EQ(r.recordType, 0);
    EXPECT_EQ(r.startTime, INT64_C(5000000000));
    EXPECT_EQ(r.endTime, INT64_C(5000000600));
    EXPECT_EQ(r.startPosition, 42);
    EXPECT_EQ(r.wholeDays, 1);
    // The record asked for decoder type 1, and the result keeps 0: a recordings player does not
    // take this field from the host.
    EXPECT_EQ(r.decoderType, 0);
    EXPECT_EQ(r.viewRatio, 0);
}

// ------------------------------------------------------------ life

TEST(Create, SameOutputPointerTwiceReplacesTheText) {
    // Must start as null. The create call frees whatever text the pointer already holds, so an
    // uninitialised pointer would be passed to free.
    char* handle = nullptr;
    void* first = CreateTarvPlayer(&handle, 0);
    ASSERT_NE(first, nullptr);
    // Copied now, because the second create call frees this text and the first player could then
    // no longer be named or destroyed.
    const std::string firstHandle = handle;
    void* second = CreateTarvPlayer(&handle, 0);
    ASSERT_NE(second, nullptr);
    // The first text was freed (the leak checker reports it otherwise) and replaced.
    ASSERT_NE(handle, nullptr);
    const std::string secondHandle = handle;
    EXPECT_NE(first, second);
    // Both players stay registered under their own handles.
    EXPECT_EQ(FindTarvPlayerByText(firstHandle.c_str()).get(), first);
    EXPECT_EQ(FindTarvPlayerByText(secondHandle.c_str()).get(), second);
    // Handles are 6 to 8 upper-case hexadecimal characters.
    for (const std::string& h : {firstHandle, secondHandle}) {
        EXPECT_GE(h.size(), 6u);
        EXPECT_LE(h.size(), 8u);
        // Not finding a character outside the set means that the whole handle is made of
        // upper-case hexadecimal digits.
        EXPECT_EQ(h.find_first_not_of("0123456789ABCDEF"), std::string::npos) << h;
    }
    DestoryTarvPlayer(firstHandle.c_str());
    DestoryTarvPlayer(secondHandle.c_str());
    // One free is enough for two create calls, as the first text went when the second one replaced
    // it.
    std::free(handle);
}

TEST(Create, NullOutputPointerCreatesNothing) {
    // The registry is shared by the whole process, so the size is compared with its earlier value
    // and not with zero.
    const size_t before = PlayerRegistry::Instance().Size();
    EXPECT_EQ(CreateTarvPlayer(nullptr, 0), nullptr);
    EXPECT_EQ(PlayerRegistry::Instance().Size(), before);
}

TEST(Destroy, TwiceFindsNothingTheSecondTimeAndKeepsTheOthersInOrder) {
    char* a = nullptr;
    char* b = nullptr;
    char* c = nullptr;
    void* pa = CreateTarvPlayer(&a, 0);
    void* pb = CreateTarvPlayer(&b, 0);
    void* pc = CreateTarvPlayer(&c, 0);
    ASSERT_TRUE(pa && pb && pc);
    // The middle player goes, so a removal that disturbed the entries before or after it would
    // show up in a or c.
    DestoryTarvPlayer(b);
    EXPECT_EQ(FindTarvPlayerByText(b), nullptr);
    DestoryTarvPlayer(b);  // nothing left to do
    EXPECT_EQ(FindTarvPlayerByText(a).get(), pa);
    EXPECT_EQ(FindTarvPlayerByText(c).get(), pc);
    // The text of b is still the host's memory after the destroy and may be passed on; it just no
    // longer names a player. The same command to c succeeds, so the refusal is not about the
    // command.
    EXPECT_EQ(SendTarvPlayerCommand(b, TarvPlayerCmdNotify, nullptr), -1);
    EXPECT_EQ(SendTarvPlayerCommand(c, TarvPlayerCmdNotify, nullptr), 0);
    DestoryTarvPlayer(a);
    DestoryTarvPlayer(c);
    for (char* h : {a, b, c})
        std::free(h);
}

TEST_F(PlayerFixture, NotifyAppendsToTheRegisteredListAndANullListIsIgnored) {
    NotificationList list;
    RegisterTarvPlayerCallback(handle_, &list);
    RegisterTarvPlayerCallback(handle_, nullptr);  // does not remove the list
    ASSERT_EQ(SendTarvPlayerCommand(handle_, TarvPlayerCmdNotify, nullptr), 0);
    ASSERT_EQ(list.size(), 1u);
    // For a handle A1B2C3 the entry would read 14:A1B2C3. Handles are plain ASCII, so widening
    // them character by character is enough.
    std::wstring expected = L"14:";
    for (const char* p = handle_; *p; ++p)
        expected += static_cast<wchar_t>(*p);
    EXPECT_EQ(list[0], expected);
}

// The library's end: the registry's destructor deletes the players still listed, also ones
// whose threads run; a reference that a call still holds keeps its player until released.
TEST(LibraryEnd, RegistryDestructorDeletesRemainingPlayers) {
    std::weak_ptr<TarvPlayer> first;
    std::weak_ptr<TarvPlayer> second;
    std::shared_ptr<TarvPlayer> held;
    {
        // A registry of its own, so that its destructor can be watched at the end of the block
        // without touching the one the exports use.
        PlayerRegistry registry;
        EXPECT_EQ(registry.Find("ZZZZZZ"), nullptr);  // empty registry
        auto a = registry.Create(0);
        auto b = registry.Create(0);
        ASSERT_TRUE(a && b);
        TarvPlayerInfo info = LocalRecord("/nonexistent/none.avi");
        // This player gets a record with a missing file and starts its threads, so the registry
        // has to delete a player that is at work and not just an idle one.
        EXPECT_TRUE(a->RegisterInfo(kPlayerTypePlayback, MakePlaybackRecord(info), true));
        // Weak pointers watch the players without keeping them alive. The strong locals a and b
        // are declared after the registry and so are released before its destructor runs; from
        // then on only the registry and held own a player.
        first = a;
        second = b;
        // Stands for an export that has looked up its player and is still using it when the
        // library ends.
        held = registry.Find(b->GetHandle());
        EXPECT_EQ(registry.Size(), 2u);
        // The registry is not the global one: its players are unknown to the exports.
        EXPECT_EQ(FindTarvPlayerByText(a->GetHandle().c_str()), nullptr);
    }
    // The first player had no other owner and is gone with the registry, while the second lives on
    // through held until the reset below.
    EXPECT_TRUE(first.expired());
    EXPECT_FALSE(second.expired());
    held.reset();
    EXPECT_TRUE(second.expired());
}

// ------------------------------------------------------------ controls without a window

TEST_F(PlayerFixture, ControlsOfAPlayerWithoutWindow) {
    // Zoom and view centre need a window; the step range is checked before that matters.
    for (int step : {-1, 0, 1, 100, 101}) {
        EXPECT_EQ(SetTarvPlayerZoomIn(handle_, step), -1) << step;
        EXPECT_EQ(SetTarvPlayerZoomOut(handle_, step), -1) << step;
    }
    EXPECT_EQ(SetTarvPlayerViewCenter(handle_, 10, 10, 0), -1);
    EXPECT_EQ(SetTarvPlayerViewCenter(handle_, -1, 10, 0), -1);

    // Mute: only 1 mutes.
    struct {
        int value;
        int expected;
    } mutes[] = {{1, 1}, {2, 0}, {1, 1}, {0, 0}, {-1, 0}};
    // The setter reports success for any value and stores 0 for everything but 1. Muting again
    // between the rows for 2 and 0 makes both of them a real change from 1 to 0.
    for (const auto& m : mutes) {
        EXPECT_EQ(SetTarvPlayerMute(handle_, m.value), 0);
        int out = kSentinel;
        EXPECT_EQ(GetTarvPlayerMute(handle_, &out), 0);
        EXPECT_EQ(out, m.expected) << "after " << m.value;
    }
    EXPECT_EQ(GetTarvPlayerMute(handle_, nullptr), -1);

    EXPECT_EQ(TarvPlayerSkipDecodeFrame(handle_, 5), 0);
    EXPECT_EQ(TarvPlayerSkipDecodeFrame(handle_, 0), 0);

    // A player that has no session: idle, no speed, no image number of a recordings player.
    EXPECT_EQ(GetTarvPlayerStatus(handle_), TarvPlayerStatusIdle);
    EXPECT_EQ(GetTarvPlayerSpeed(handle_), 0);
    int id = kSentinel;
    EXPECT_EQ(GetTarvPlayerImageID(handle_, &id), 0);
    // The call succeeds although there is no picture: -1 is the answer of a player that has no
    // recording, where a ready recordings player gives 0.
    EXPECT_EQ(id, -1);
    char buffer[16] = "keep";
    // Nothing has been registered yet, so there is no name to give, and the failure leaves the
    // buffer as it was.
    EXPECT_EQ(GetTarvPlayerServerName(handle_, buffer, sizeof buffer), -1);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(GetTarvPlayerCImageRGBData(handle_, 24), nullptr);
    EXPECT_EQ(GetTarvPlayerCImageRGBData(handle_, 16), nullptr);
}

TEST_F(PlayerFixture, OnScreenDisplaySettersRoundTrip) {
    // Any nonzero value is stored as 1, so the 5 reads back as 1, as does the 7 in the second
    // round.
    EXPECT_EQ(SetTarvPlayerOSDSetting(handle_, 0, 5, 0, 1, 1, 0), 0);
    int v[6] = {9, 9, 9, 9, 9, 9};
    ASSERT_EQ(GetTarvPlayerOSDSetting(handle_, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
    EXPECT_EQ((std::vector<int>(v, v + 6)), (std::vector<int>{0, 1, 0, 1, 1, 0}));
    // The exact reverse of the first pattern, so each of the six switches is seen both on and off.
    EXPECT_EQ(SetTarvPlayerOSDSetting(handle_, 1, 0, 1, 0, 0, 7), 0);
    ASSERT_EQ(GetTarvPlayerOSDSetting(handle_, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
    EXPECT_EQ((std::vector<int>(v, v + 6)), (std::vector<int>{1, 0, 1, 0, 0, 1}));
    // One null output is enough to refuse the whole call.
    EXPECT_EQ(GetTarvPlayerOSDSetting(handle_, &v[0], nullptr, &v[2], &v[3], &v[4], &v[5]), -1);

    // Only the low byte of each component counts.
    EXPECT_EQ(SetTarvPlayerOSDColor(handle_, 0x101, 2, 3, 250, 251, 0x1FC), 0);
    int c[6] = {};
    ASSERT_EQ(GetTarvPlayerOSDColor(handle_, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5]), 0);
    EXPECT_EQ((std::vector<int>(c, c + 6)), (std::vector<int>{1, 2, 3, 250, 251, 252}));
    // Font 1 changed, font 2 as stored: font 1 changes.
    EXPECT_EQ(SetTarvPlayerOSDColor(handle_, 9, 8, 7, 250, 251, 252), 0);
    ASSERT_EQ(GetTarvPlayerOSDColor(handle_, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5]), 0);
    EXPECT_EQ((std::vector<int>(c, c + 6)), (std::vector<int>{9, 8, 7, 250, 251, 252}));

    // Three different positions in a row, so a setter that only worked once or a getter with a
    // fixed answer would fail.
    for (EnumOSDPosition p : {OSDPositionBottomRight, OSDPositionTopRight, OSDPositionTopLeft}) {
        EXPECT_EQ(SetTarvPlayerOSDPosition(handle_, p), 0);
        EXPECT_EQ(GetTarvPlayerOSDPosition(handle_), p);
    }

    EXPECT_EQ(SetTarvPlayerOSDFontSize(handle_, 18, 24), 0);
    int s1 = 0, s2 = 0;
    ASSERT_EQ(GetTarvPlayerOSDFontSize(handle_, &s1, &s2), 0);
    EXPECT_EQ(s1, 18);
    EXPECT_EQ(s2, 24);
}

// A player created with a window id (no display is needed: nothing paints yet).
class WindowedPlayer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(CreateTarvPlayer(&handle_, kWindow), nullptr);
        // The exports offer no way to read the zoom level or the paint timer, so the fixture holds
        // the player itself and asks its renderer.
        player_ = FindTarvPlayerByText(handle_);
        ASSERT_TRUE(player_ && player_->Renderer());
    }
    void TearDown() override {
        // Released before the destroy; this reference would otherwise keep the player alive past
        // the call that is meant to end it.
        player_.reset();
        DestoryTarvPlayer(handle_);
        std::free(handle_);
    }
    int Zoom() { return player_->Renderer()->ZoomLevel.load(); }
    static constexpr TarvWindow kWindow = 0x2A;
    char* handle_ = nullptr;
    std::shared_ptr<TarvPlayer> player_;
};

TEST_F(WindowedPlayer, ZoomStepsWithinTheirRange) {
    struct {
        bool in;
        int step;
        int result;
        int level;  // zoom level afterwards
    } steps[] = {
        {true, 1, 0, 2},   {true, 0, 0, 2},  {true, 100, 0, 3}, {true, 101, -1, 3},
        {true, -1, -1, 3}, {false, 1, 0, 2}, {false, 0, 0, 2},  {false, 101, -1, 2},
        {false, 1, 0, 1},  {false, 1, 0, 1}, {true, 5, 0, 2},
    };
    // The level starts at 1, and a step from 1 to 100 moves it by exactly one level whatever its
    // size: in by 1 gives 2, in by 100 gives 3. Step 0 succeeds without a move, and -1 and 101 are
    // refused. Zooming out at level 1 still succeeds but stays at 1.
    ASSERT_EQ(Zoom(), 1);
    for (const auto& s : steps) {
        const int result =
            s.in ? SetTarvPlayerZoomIn(handle_, s.step) : SetTarvPlayerZoomOut(handle_, s.step);
        EXPECT_EQ(result, s.result) << (s.in ? "in " : "out ") << s.step;
        EXPECT_EQ(Zoom(), s.level) << (s.in ? "in " : "out ") << s.step;
    }
    // From level 2, ten more steps would lead to 12; the level stops at 7.
    for (int i = 0; i < 10; ++i)
        SetTarvPlayerZoomIn(handle_, 1);
    EXPECT_EQ(Zoom(), 7);
}

TEST_F(WindowedPlayer, ViewCentreAndWindowChanges) {
    EXPECT_EQ(SetTarvPlayerViewCenter(handle_, 10, 20, 0), 0);
    // A negative coordinate is refused on either axis, here with two different values of the last
    // argument.
    EXPECT_EQ(SetTarvPlayerViewCenter(handle_, -1, 20, 0), -1);
    EXPECT_EQ(SetTarvPlayerViewCenter(handle_, 10, -1, 1), -1);

    // A null window only resizes; the old window stays.
    ResetTarvPlayerHwnd(handle_, 0);
    EXPECT_EQ(player_->GetWindow(), kWindow);
    EXPECT_EQ(SetTarvPlayerZoomIn(handle_, 1), 0);

    // Without its window the player keeps working but cannot zoom.
    DestoryTarvPlayerHwnd(handle_);
    // The renderer stays in place without a window, so its timer can still be asked about; the
    // player remains registered and idle.
    EXPECT_EQ(player_->GetWindow(), 0u);
    EXPECT_FALSE(player_->Renderer()->HasPaintTimer());
    EXPECT_EQ(SetTarvPlayerZoomIn(handle_, 1), -1);
    EXPECT_EQ(SetTarvPlayerViewCenter(handle_, 1, 1, 0), -1);
    EXPECT_EQ(GetTarvPlayerStatus(handle_), TarvPlayerStatusIdle);

    // A new window: painting starts again.
    ResetTarvPlayerHwnd(handle_, 0x2B);
    // The new window differs from the first one, so this shows that the number was really
    // replaced.
    EXPECT_EQ(player_->GetWindow(), 0x2Bu);
    EXPECT_TRUE(player_->Renderer()->HasPaintTimer());
    EXPECT_EQ(SetTarvPlayerZoomIn(handle_, 1), 0);
    ResizeTarvPlayer(handle_);
}

// ------------------------------------------------------------ text forms

// A player playing one local recording; its path is a text of known length that the exports
// hand out in both forms.
class LocalPlayer : public PlayerFixture {
  protected:
    void SetUp() override {
        // The base class creates the player first, as the registration below needs its handle.
        PlayerFixture::SetUp();
        tarv::test::RecordingSpec spec;
        spec.video.codec = tarv::test::TestVideoCodec::Mjpeg420;
        spec.video.width = 64;
        spec.video.height = 48;
        // Ten frames at five per second last two seconds, the same span as between the two times
        // in the file name.
        spec.video.frames = 10;
        spec.video.fps = 5;
        // The path is kept in a member, because the record only points at its text and the tests
        // compare against it. The folder is a member too and so outlives the player, which
        // TearDown destroys earlier.
        path_ = dir_.File(tarv::test::RecordingFileName(1704218400, 1704218402));
        tarv::test::WriteRecording(path_, spec);
        TarvPlayerInfo info = LocalRecord(path_.c_str());
        info.serverName = "Site";
        ASSERT_EQ(RegisterTarvPlayerInfo(handle_, &info, 0), 0);
        // The wait also ends on failure, so the next line has to make sure that the player is
        // ready.
        ASSERT_TRUE(WaitForStatus(handle_, TarvPlayerStatusReady, TarvPlayerStatusFailed));
        ASSERT_EQ(GetTarvPlayerStatus(handle_), TarvPlayerStatusReady);
    }
    tarv::test::TempDir dir_;
    std::string path_;
};

TEST_F(LocalPlayer, BufferFormNeedsRoomForTheTerminator) {
    const int length = static_cast<int>(path_.size());
    // Eight bytes more than the text, all filled with a marker, so that a write past the stated
    // size can be seen.
    std::vector<char> buffer(length + 8, '#');

    // Length + 1: the whole buffer of that size is zeroed and receives the text.
    ASSERT_EQ(GetTarvPlayerFileTimeMediaPath(handle_, 0, buffer.data(), length + 1), 0);
    EXPECT_EQ(std::string(buffer.data()), path_);
    // Index length holds the terminator, the last byte the call may use, so length + 1 is the
    // first byte outside the stated size.
    EXPECT_EQ(buffer[length + 1], '#');  // nothing past the size is touched

    // Exactly the length, or less: refused, buffer untouched.
    for (int size : {length, length - 1, 1, 0, -1}) {
        // Filled again for each size, so every refusal is judged alone. Counting as many markers
        // as there are bytes means that nothing was written, not even a terminator.
        std::fill(buffer.begin(), buffer.end(), '#');
        EXPECT_EQ(GetTarvPlayerFileTimeMediaPath(handle_, 0, buffer.data(), size), -1) << size;
        EXPECT_EQ(std::count(buffer.begin(), buffer.end(), '#'), static_cast<long>(buffer.size()))
            << size;
    }
    EXPECT_EQ(GetTarvPlayerFileTimeMediaPath(handle_, 0, nullptr, length + 1), -1);
}

TEST_F(LocalPlayer, AllocatingFormReplacesAndFreesThePreviousText) {
    // As with the create call, the pointer must be null or hold a text from an earlier call,
    // because that text is freed before the new one is stored.
    char* out = nullptr;
    ASSERT_EQ(GetTarvPlayerFileTimeMediaPath(handle_, 0, &out), 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), path_);
    // Passing the same pointer again frees the first text (a leak or double free would be
    // reported by the sanitizers) and hands out a new copy.
    ASSERT_EQ(GetTarvPlayerFileTimeMediaPath(handle_, 0, &out), 0);
    EXPECT_EQ(std::string(out), path_);
    // A failure leaves the pointer and its text alone.
    char* const kept = out;
    // Z is no hexadecimal digit, so this text can never be the handle of a real player.
    EXPECT_EQ(GetTarvPlayerFileTimeMediaPath("ZZZZZZ", 0, &out), -1);
    EXPECT_EQ(out, kept);
    EXPECT_EQ(GetTarvPlayerFileTimeMediaPath(handle_, 0, nullptr), -1);
    // The failed calls left the text valid and owned by the caller, so it is freed here once.
    std::free(out);
}

TEST_F(LocalPlayer, QueriesOfAReadyRecordingsPlayer) {
    // No stream before play: the image number reads 0, not the -1 of other players.
    int id = kSentinel;
    EXPECT_EQ(GetTarvPlayerImageID(handle_, &id), 0);
    EXPECT_EQ(id, 0);
    char* server = nullptr;
    char* camera = nullptr;
    // The server name comes from the registration, the camera name from the recording.
    ASSERT_EQ(GetTarvPlayerServerName(handle_, &server), 0);
    EXPECT_STREQ(server, "Site");
    ASSERT_EQ(GetTarvPlayerCameraName(handle_, &camera), 0);
    EXPECT_STREQ(camera, "Camera 1");
    char buffer[5] = "keep";
    // Four letters and the terminator fill the five bytes exactly; with a size of 4 the call below
    // is refused.
    EXPECT_EQ(GetTarvPlayerServerName(handle_, buffer, 5), 0);
    EXPECT_STREQ(buffer, "Site");
    EXPECT_EQ(GetTarvPlayerServerName(handle_, buffer, 4), -1);
    std::free(server);
    std::free(camera);
}

// ------------------------------------------------------------ threads

// Creators, users and destroyers race over one pool of handles: calls that found a player keep
// it alive while another thread destroys it, pointer forms refuse destroyed players, and two
// destroys of one handle stop it once.
TEST(Threads, CreateUseAndDestroyFromSeveralThreads) {
    // The handle is a copy, so an entry outlives the host's text. The pointer may belong to a
    // player that is already gone and is only ever passed to the exports, never followed here.
    struct Entry {
        std::string handle;
        void* pointer;
    };
    std::mutex poolLock;  // guards pool
    std::vector<Entry> pool;
    // Tells the users and destroyers that an empty pool may still fill up. It turns false only
    // after both creators have finished.
    std::atomic<bool> creating{true};
    constexpr int kCreators = 2;
    constexpr int kPlayersEach = 25;

    auto creator = [&](int seed) {
        for (int i = 0; i < kPlayersEach; ++i) {
            char* handle = nullptr;
            void* p = CreateTarvPlayer(&handle, 0);
            ASSERT_NE(p, nullptr);
            // With seeds 0 and 1 this takes i = 0, 5, 10, 15, 20 and i = 4, 9, 14, 19, 24. Ten of
            // the fifty players therefore have a record and running threads when they are
            // destroyed.
            if ((i + seed) % 5 == 0) {
                TarvPlayerInfo info = LocalRecord("/nonexistent/none.avi");
                EXPECT_EQ(RegisterTarvPlayerInfo(handle, &info, 1), 0);
            }
            // The player enters the pool only after its registration, so no destroyer can remove
            // it while the registration above still expects success.
            std::lock_guard<std::mutex> guard(poolLock);
            pool.push_back({handle, p});
            std::free(handle);
        }
    };
    // Copies the entry out under the lock, since another thread may erase it or move the vector's
    // storage right after. The exports are then called without the lock, which is what lets them
    // race with a destroy.
    auto pick = [&](unsigned& state, Entry* out) {
        std::lock_guard<std::mutex> guard(poolLock);
        if (pool.empty())
            return false;
        // A linear congruential step; unsigned arithmetic wraps by definition. Each thread has its
        // own state, so no lock is needed for it, and the shift drops the low bits, which repeat
        // after a short period.
        state = state * 1103515245u + 12345u;
        *out = pool[(state >> 8) % pool.size()];
        return true;
    };
    auto user = [&](unsigned state) {
        // Runs on after the creators are done until the pool is empty. From then on the pool can
        // only shrink, so the loop comes to an end.
        while (creating.load() || [&] {
            std::lock_guard<std::mutex> guard(poolLock);
            return !pool.empty();
        }()) {
            Entry e;
            // An empty pool is normal while the creators are still at work, so the thread gives
            // way and tries again.
            if (!pick(state, &e)) {
                std::this_thread::yield();
                continue;
            }
            const char* h = e.handle.c_str();
            (void)GetTarvPlayerStatus(h);
            SetTarvPlayerOSDSetting(h, 1, 0, 1, 0, 1, 0);
            int v[6];
            (void)GetTarvPlayerOSDSetting(h, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
            SetTarvPlayerOSDColor(h, 1, 2, 3, 4, 5, 6);
            // Starts as null in each round and stays so when the player is already gone or has no
            // name; freeing null does nothing.
            char* name = nullptr;
            (void)GetTarvPlayerCameraName(h, &name);
            std::free(name);
            (void)SendTarvPlayerCommand(h, TarvPlayerCmdPause, nullptr);
            (void)GetTarvPlayerImageData(h);
            (void)GetTarvPlayerImageData(e.pointer);
            // The address may by now belong to no player or to a newer one. Both are fine, so no
            // result is checked here.
            ResizeTarvPlayer(e.pointer);
            (void)GetTarvPlayerFileTimeLength(h);
        }
    };
    auto destroyer = [&](unsigned state) {
        while (creating.load() || [&] {
            std::lock_guard<std::mutex> guard(poolLock);
            return !pool.empty();
        }()) {
            Entry e;
            if (!pick(state, &e)) {
                std::this_thread::yield();
                continue;
            }
            // Both destroyers may pick the same handle: one stops it, the other finds nothing.
            DestoryTarvPlayer(e.handle.c_str());
            // Locked only after the destroy. Until then the entry stays in the pool, so users and
            // the other destroyer keep picking a handle that is just being taken down.
            std::lock_guard<std::mutex> guard(poolLock);
            // Searched by handle, because positions have shifted since the pick and the other
            // destroyer may have erased the entry already, in which case nothing is removed.
            for (auto it = pool.begin(); it != pool.end(); ++it) {
                if (it->handle == e.handle) {
                    pool.erase(it);
                    // Erasing makes the iterator invalid, so the loop must not go on; an entry
                    // occurs only once anyway.
                    break;
                }
            }
        }
    };

    const size_t before = PlayerRegistry::Instance().Size();
    std::vector<std::thread> threads;
    // The creators come first in the vector, because they are joined by position before all the
    // others.
    for (int i = 0; i < kCreators; ++i)
        threads.emplace_back(creator, i);
    for (unsigned i = 0; i < 3; ++i)
        threads.emplace_back(user, 17u + i);
    for (unsigned i = 0; i < 2; ++i)
        threads.emplace_back(destroyer, 91u + i);
    // These two joins stand for kCreators = 2; another number of creators needs the joins changed
    // with it.
    threads[0].join();
    threads[1].join();
    // Cleared only after the creators have ended. If it came earlier, the destroyers could meet an
    // empty pool and leave while players are still being added, and those would stay registered.
    creating.store(false);
    for (size_t i = kCreators; i < threads.size(); ++i)
        threads[i].join();
    // Fifty players were added and each must have been removed once, so the registry is back at
    // its earlier size.
    EXPECT_EQ(PlayerRegistry::Instance().Size(), before);
}

// A destroy while another thread is inside a call for the same player: the call finishes on a
// live player, and the player is gone for every later call.
TEST(Threads, DestroyDuringACallOnAnotherThread) {
    // How the two threads overlap is up to the scheduler, so the race is run twenty times with a
    // new player each time.
    for (int round = 0; round < 20; ++round) {
        char* handle = nullptr;
        void* pointer = CreateTarvPlayer(&handle, 0);
        ASSERT_NE(pointer, nullptr);
        std::atomic<bool> go{false};
        std::thread caller([&] {
            // The caller waits for the flag, so that starting the thread does not take up the time
            // in which the destroy happens.
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < 50; ++i) {
                int v[6];
                (void)GetTarvPlayerOSDSetting(handle, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
                (void)GetTarvPlayerCImageRGBData(pointer, 24);
                (void)SetTarvPlayerOSDFontSize(handle, 10 + i % 3, 12);
            }
        });
        go.store(true);
        DestoryTarvPlayer(handle);
        // The caller reads the handle text until it ends, so the text may be freed only after this
        // join. The lookups that follow also need it, as they expect no call to be under way.
        caller.join();
        EXPECT_EQ(FindTarvPlayerByText(handle), nullptr);
        // The player must be gone from the lookup by address as well as from the one by handle.
        EXPECT_EQ(PlayerRegistry::Instance().FindByPointer(pointer), nullptr);
        std::free(handle);
    }
}

}  // namespace
