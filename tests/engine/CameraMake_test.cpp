/*
 * Checks how the texts of a camera record become the values a connection needs: make text to make
 * code, port text to a 16-bit port, and a whole record to a stream path, a stream profile or a
 * two-way audio endpoint. The two free functions are checked from tables; the helper tests share a
 * fixture record that is filled anew for each test and handed to the helper by address. The helper
 * also writes into that record, upper-casing texts and storing the chosen stream and source kind,
 * so the tests read the record back as well as the outputs.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/CameraMake.h"

namespace {

TEST(CameraMake, CodeFromMakeText) {
    struct Row {
        const char* make;
        CameraMakeCode code;
    };
    // 8 is the answer when no known prefix fits, the empty text included. The rows with a leading
    // blank and with MyAXIS show that the match is anchored at the start of the text, and D-LINK
    // against DLINK that punctuation counts.
    const Row rows[] = {
        {"AXIS", 9},
        {"axis M3045", 9},  // compared upper-cased
        {"Panasonic", 11},
        {"LGE", 50},  // a prefix is enough
        {"3SVision", 46},
        {"TOA camera", 66},
        {" AXIS", 8},  // a leading blank is no prefix
        {"MyAXIS", 8},
        {"", 8},
        {"D-LINK DCS", 56},
        {"DLINK", 8},
        {"ARECONT VISION", 57},
        {"ARECONTVISION", 8},
        {"ACTi", 10},
        {"ONLY", 62},
        {"ONVIF", 13},  // tested before ONLY and ONCAM
        {"ONCAM", 55},
        {"QNVR", 29},
        {"HERTONE", 67},
        {"GENERIC_RTSP", 26},
        {"Unknown maker", 8},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(CameraMakeCodeFromText(row.make), row.code) << row.make;
    }
}

TEST(CameraMake, PortFromText) {
    struct Row {
        const char* text;
        uint16_t port;
    };
    // Digits are read up to the first other character, so 80x gives 80 and abc gives 0. Larger
    // numbers wrap at 65536: 65537 - 65536 = 1. As 10^20 is a multiple of 65536, one less than it
    // leaves 65535.
    const Row rows[] = {
        {"554", 554},
        {"", 0},
        {"abc", 0},
        {"65535", 65535},
        {"65537", 1},
        {"80x", 80},
        // 10^20 - 1 keeps its low 16 bits without overflowing on the way.
        {"99999999999999999999", 65535},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PortFromText(row.text), row.port) << row.text;
    }
}

class CameraRecordHelperTest : public ::testing::Test {
  protected:
    // Both hosts and all the ports differ, so a helper that takes the wrong field shows up in the
    // compared values.
    void SetUp() override {
        record.serverHost = "nvr.local";
        record.serverPort = "8000";
        record.serverPort2 = "9000";
        record.cameraHost = "cam.local";
        record.cameraUser = "user";
        record.cameraPassword = "p&w";
        record.serverName = "Server";
        record.cameraName = "Camera";
        record.cameraMake = "axis";
        record.cameraModel = "m3045";
        record.streamProtocol[0] = "RTSP";
        record.streamPort[0] = "554";
        record.streamPath[0] = "axis-media/media.amp";
        record.streamProtocol[1] = "HTTP";
        record.streamPort[1] = "80";
        record.streamPath[1] = "mjpg/video.cgi";
        // A URL kind of 0 marks a stream as absent even though its protocol, port and path are
        // filled in. The refusal test relies on this for stream 1, and the source kind test sets
        // the kind to 2 to make that stream usable.
        record.urlKind[0] = 1;
        record.urlKind[1] = 0;
        record.streamParam[0] = 11;
        record.sipPort = "5060";
        record.channel = 5;
        record.sourceKind = 1;
    }
    TarvPlayerCameraRecord record;
};

TEST_F(CameraRecordHelperTest, StreamPathsBySourceKind) {
    CameraRecordHelper helper(&record);
    struct Row {
        int32_t index;
        int32_t kind;
        const char* path;
    };
    // Kind 1 returns the record's own path. Kinds 2, 4 and 5 build one from channel 5 and the
    // index plus one, so index 1 becomes stream_2, while kind 3 gives stream_0 even for index 1.
    // Kinds outside 1 to 5 give an empty text.
    const Row rows[] = {
        {0, 1, "axis-media/media.amp"},
        {1, 1, "mjpg/video.cgi"},
        {1, 2, "NVR_streaming_request/from_nvr_proxy/ch_5/stream_2"},
        {1, 3, "NVR_streaming_request/from_nvr_record/ch_5/stream_0"},
        {0, 4, "NVR_streaming_request/from_nvr_relay/ch_5/stream_1"},
        {0, 5, "ss-Tunnel/media?stream=1&channel=5"},
        {0, 0, ""},
        {0, 6, ""},
        {2, 1, ""},  // no third stream
    };
    for (const Row& row : rows) {
        EXPECT_EQ(helper.BuildNvrStreamPath(row.index, row.kind), row.path)
            << row.index << " " << row.kind;
    }
    EXPECT_EQ(helper.GetServerName(), "Server");
    EXPECT_EQ(helper.GetCameraName(), "Camera");
}

TEST_F(CameraRecordHelperTest, FillStreamProfile) {
    CameraRecordHelper helper(&record);
    CameraStreamProfile profile;
    ASSERT_TRUE(helper.FillStreamProfile(0, &profile));
    EXPECT_EQ(profile.host, "cam.local");
    EXPECT_EQ(profile.port, 554);
    EXPECT_EQ(profile.protocol, "RTSP");
    EXPECT_EQ(profile.path, "axis-media/media.amp");
    EXPECT_EQ(profile.user, "user");
    EXPECT_EQ(profile.password, "p&w");
    EXPECT_EQ(profile.urlKind, 1);
    EXPECT_EQ(profile.streamValue, 11);
    // The make is upper-cased in the profile and in the record alike, while the model reaches the
    // profile as it was written.
    EXPECT_EQ(profile.make, "AXIS");
    EXPECT_EQ(record.cameraMake, "AXIS");
    EXPECT_EQ(profile.model, "m3045");
    EXPECT_EQ(profile.makeCode, kCameraMakeDefault);  // written by the session's connect
    EXPECT_EQ(record.selectedStream, 0);
}

TEST_F(CameraRecordHelperTest, FillStreamProfileRefusals) {
    CameraRecordHelper helper(&record);
    CameraStreamProfile profile;
    // A marker that any write to the profile would replace; a refusal has to leave the output
    // alone.
    profile.host = "untouched";
    EXPECT_FALSE(helper.FillStreamProfile(1, &profile));  // no second stream
    EXPECT_FALSE(helper.FillStreamProfile(2, &profile));
    EXPECT_FALSE(helper.FillStreamProfile(-1, &profile));
    EXPECT_FALSE(helper.FillStreamProfile(0, nullptr));
    EXPECT_EQ(profile.host, "untouched");
    EXPECT_EQ(record.selectedStream, 0);
}

TEST_F(CameraRecordHelperTest, SourceKindsChooseHostAndPort) {
    struct Row {
        int32_t kind;
        const char* host;
        uint16_t port;
        int32_t storedKind;
    };
    // Kinds 2 and 3 take the server's first port, 4 and 5 its second. An unknown kind such as 9 is
    // not refused: the call succeeds with an empty host and port 0.
    const Row rows[] = {
        {0, "nvr.local", 8000, 2},  // 0 becomes the NVR proxy and stays so
        {2, "nvr.local", 8000, 2},
        {3, "nvr.local", 8000, 3},
        {4, "nvr.local", 9000, 4},
        {5, "nvr.local", 9000, 5},
        {9, "", 0, 9},
    };
    for (const Row& row : rows) {
        // The record is shared by all rows and the first row's 0 is rewritten to 2, so the kind
        // must be set again for each row.
        record.sourceKind = row.kind;
        record.urlKind[1] = 2;
        CameraRecordHelper helper(&record);
        CameraStreamProfile profile;
        ASSERT_TRUE(helper.FillStreamProfile(1, &profile)) << row.kind;
        EXPECT_EQ(profile.host, row.host) << row.kind;
        EXPECT_EQ(profile.port, row.port) << row.kind;
        EXPECT_EQ(record.sourceKind, row.storedKind);
        EXPECT_EQ(record.selectedStream, 1);
    }
}

TEST_F(CameraRecordHelperTest, TwoWayAudioEndpoint) {
    struct Row {
        const char* make;
        const char* model;
        int32_t kind;
        const char* path;
    };
    // A make word counts anywhere in the text here, so MyAxis is taken as Axis, unlike in the make
    // code table. Canon is tested before Axis, and the speed dome needs its exact model: one
    // trailing blank turns the row into the path kind.
    const Row rows[] = {
        {"Tarv", "spd-200-s 30x", kTwoWayAudioTarvSpeedDome, ""},
        {"Tarv", "spd-200-s 30x ", kTwoWayAudioPath, "/cgi-bin/instream.cgi"},
        {"canon axis", "", kTwoWayAudioPath, "/-wvaudio-01-/info"},
        {"MyAxis", "", kTwoWayAudioPath, "/axis-cgi/audio/transmit.cgi"},
        {"Only", "", kTwoWayAudioPath, "/cgi-bin/audio.fcgi"},
        {"SUNELL", "", kTwoWayAudioPath,
         "/cgi-bin/audio.cgi?userName=user&password=p&w&action=send&cameraID=1&EncoderType="
         "G711_ULAW"},
        {"Sony", "", kTwoWayAudioPath, "/audio-out/g711_64.cgi"},
        {"Vivotek", "", kTwoWayAudioVivotek, "keep"},
        {"Hertone", "", kTwoWayAudioHertone, ""},
        {"STOAX", "", kTwoWayAudioPath, "/unicast/codec1"},
        {"onvif", "", kTwoWayAudioOnvif, ""},
        {"Bosch", "", kTwoWayAudioNone, "keep"},
    };
    for (const Row& row : rows) {
        record.cameraMake = row.make;
        record.cameraModel = row.model;
        CameraRecordHelper helper(&record);
        int32_t kind = -1;
        // The marker tells a path left alone from one that was emptied: Vivotek chooses a kind and
        // keeps the caller's text, while Hertone and ONVIF clear it.
        std::string path = "keep";
        bool chosen = helper.SelectTwoWayAudioEndpoint(&kind, &path);
        EXPECT_EQ(kind, row.kind) << row.make;
        EXPECT_EQ(path, row.path) << row.make;
        EXPECT_EQ(chosen, row.kind != kTwoWayAudioNone) << row.make;
        // Both texts are upper-cased in the record even when no endpoint is found, as in the Bosch
        // row.
        EXPECT_EQ(record.cameraMake, UpperCaseText(row.make));
        EXPECT_EQ(record.cameraModel, UpperCaseText(row.model));
    }
}

TEST_F(CameraRecordHelperTest, NoSipPortChoosesNothingAndKeepsTheTexts) {
    // Without a SIP port the choice ends before the texts are upper-cased, so the make stays in
    // lower case. The kind is still written, the path is not.
    record.sipPort.clear();
    record.cameraMake = "axis";
    CameraRecordHelper helper(&record);
    int32_t kind = 3;
    std::string path = "keep";
    EXPECT_FALSE(helper.SelectTwoWayAudioEndpoint(&kind, &path));
    EXPECT_EQ(kind, kTwoWayAudioNone);
    EXPECT_EQ(path, "keep");
    EXPECT_EQ(record.cameraMake, "axis");
}

}  // namespace
