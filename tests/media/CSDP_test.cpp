// The session description reader: what it keeps of ordinary descriptions, and hostile ones
// (words past every limit, broken Base64 and hex, bare line feeds, NUL bytes, huge numbers).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Base64.h"
#include "media/CSDP.h"
#include "media/CodecType.h"

namespace {

// Copying by length rather than up to a terminator keeps zero bytes, so a parameter set survives
// whole when it is compared with what the reader returns.
std::vector<uint8_t> Bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

struct Parsed {
    CSDP sdp;
    size_t tracks = 0;
};

// The reading order of a DESCRIBE reply: sections, then the lines, then the choice of track.
void Read(CSDP& sdp, const std::string& text, int32_t make = 26) {
    // The section count is taken first because it decides whether a choice of track follows. With
    // one audio section or none, what Parse found stands as it is.
    const size_t tracks = sdp.ParseAudioTracks(text);
    sdp.Parse(text, make);
    if (tracks > 1) {
        sdp.SelectAudioTrack();
    }
}

TEST(CSDP, WhatADescriptionGives) {
    // The video and audio numbers are codec codes, with 0 for nothing recognised. The table itself
    // pins them: 2 is H.264, 3 H.265, 4 MPEG-4 and 5 JPEG, while 9 and 10 are PCMU and PCMA at 8
    // kHz, 11 and 12 the same at 16 kHz, and 14 is G.726-32.
    struct Case {
        const char* name;
        std::string text;
        int32_t video;
        int32_t audio;
        std::string videoControl;
        std::string audioControl;
    };
    // Static types 0, 8 and 26 need no rtpmap, but one that is present still counts: PCMU/16000
    // turns code 9 into 11. The text with NUL bytes is glued from pieces, and its expected control
    // is given a length of 3, because a string built from a plain literal would end at the first
    // NUL.
    const Case cases[] = {
        {"H.264 with control",
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n", 2, 0,
         "trackID=1", ""},
        {"JPEG by static type", "m=video 0 RTP/AVP 26\r\n", 5, 0, "", ""},
        {"PCMU", "m=audio 0 RTP/AVP 0\r\n", 0, 9, "", ""},
        {"PCMU at 16 kHz", "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/16000\r\n", 0, 11, "", ""},
        {"PCMA", "m=audio 0 RTP/AVP 8\r\n", 0, 10, "", ""},
        {"PCMA at 16 kHz", "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/16000\r\n", 0, 12, "", ""},
        {"G.726-32 without channels", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 G726-32/8000\r\n", 0, 14,
         "", ""},
        {"g726-32 in lower case", "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 g726-32/8000/1\r\n", 0, 14,
         "", ""},
        {"GStreamer's AAL2 G.726-32", "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 AAL2-G726-32/8000\r\n",
         0, 14, "", ""},
        {"h264 in lower case is no video codec",
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 h264/90000\r\n", 0, 0, "", ""},
        {"H.265", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n", 3, 0, "", ""},
        {"MPEG-4", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 MP4V-ES/90000\r\n", 4, 0, "", ""},
        {"rtpmap before any m= line does nothing",
         "a=rtpmap:96 H264/90000\r\nm=video 0 RTP/AVP 96\r\n", 0, 0, "", ""},
        {"rtpmap of another payload type does nothing",
         "m=video 0 RTP/AVP 96\r\na=rtpmap:97 H264/90000\r\n", 0, 0, "", ""},
        {"text after the last line end is not read",
         "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000", 0, 0, "", ""},
        {"lines ending in a bare line feed",
         "m=video 0 RTP/AVP 96\na=rtpmap:96 H264/90000\na=control:v\nm=audio 0 RTP/AVP "
         "8\na=control:a\n",
         2, 10, "v", "a"},
        {"two audio sections, the second sendonly: the first is taken",
         "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:in\r\n"
         "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:back\r\na=sendonly\r\n",
         0, 9, "", "in"},
        {"an rtpmap on the media line itself", "m=video 0 RTP/AVP 96 a=rtpmap:96 H264/90000\r\n", 2,
         0, "", ""},
        {"NUL bytes inside lines",
         std::string("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H2") + '\0' + "64/90000\r\na=control:x" +
             '\0' + "y\r\n",
         0, 0, std::string("x\0y", 3), ""},
        {"huge numbers on the media line", "m=video 99999999999 RTP/AVP 96\r\na=control:v\r\n", 0,
         0, "", ""},
        {"a media line that lacks its format", "m=video 0 RTP/AVP\r\na=control:v\r\n", 0, 0, "",
         ""},
    };
    for (const auto& c : cases) {
        // The name is printed with any failure inside this scope; without it a failed row could
        // not be told from its neighbours, as they all share the same lines.
        SCOPED_TRACE(c.name);
        CSDP sdp;
        // Each row gets a fresh reader, so no codec or control can leak in from the row before.
        Read(sdp, c.text);
        EXPECT_EQ(sdp.SdpVideoCodec(), c.video);
        EXPECT_EQ(sdp.SdpAudioCodec(), c.audio);
        EXPECT_EQ(sdp.VideoControl(), c.videoControl);
        EXPECT_EQ(sdp.AudioControl(), c.audioControl);
    }
}

// The payload types of the video track: every format its media line lists, from the section
// whose control the video SETUP takes.
TEST(CSDP, TheVideoTypesAreThoseItsMediaLineLists) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<int32_t> types;
    };
    // The list goes with the control. When a second video section brings its own control, {98, 99}
    // replaces {96} rather than joining it, and a section without a control leaves the list empty
    // although its media line names 96.
    const Case cases[] = {
        {"one format", "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n", {96}},
        {"a type outside the dynamic range", "m=video 0 RTP/AVP 77\r\na=control:v\r\n", {77}},
        {"several formats", "m=video 0 RTP/AVP 96 97 127\r\na=control:v\r\n", {96, 97, 127}},
        {"an rtpmap on the media line itself",
         "m=video 0 RTP/AVP 96 a=rtpmap:96 H264/90000\r\na=control:v\r\n",
         {96}},
        {"the section of the video control",
         "m=video 0 RTP/AVP 96\r\na=control:v1\r\nm=video 0 RTP/AVP 98 99\r\na=control:v2\r\n",
         {98, 99}},
        {"an audio section after it",
         "m=video 0 RTP/AVP 96\r\na=control:v\r\nm=audio 0 RTP/AVP 0 8\r\na=control:a\r\n",
         {96}},
        {"a video section without a control", "m=video 0 RTP/AVP 96\r\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSDP sdp;
        Read(sdp, c.text);
        EXPECT_EQ(sdp.VideoPayloadTypes(), c.types);
        // Reset has to drop the list too, or a reader used again would still accept the payload
        // types of the previous description.
        sdp.Reset();
        EXPECT_TRUE(sdp.VideoPayloadTypes().empty());
    }
}

TEST(CSDP, H264ParameterSets) {
    // In H.264 the low five bits of the first byte give the unit type: 0x67 gives 7, a sequence
    // set, and 0x68 gives 8, a picture set. Neither string holds a zero byte, which would cut it
    // short here.
    const std::string sps = "\x67\x42\xC0\x1E\xD9";
    const std::string pps = "\x68\xCE\x3C\x80";
    auto b64 = [](const std::string& s) {
        // Every three bytes, or part of three, become four characters, and one byte is kept spare.
        // The 5-byte SPS gets 4 * 2 + 1 = 9 bytes of room, and the resize then trims the string to
        // the length the encoder reports.
        std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
        out.resize(static_cast<size_t>(Base64Encode(
            out.data(), reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()))));
        return out;
    };
    // This binds payload type 96 to H.264, so an fmtp line for 97 belongs to no known format and
    // its sets are ignored.
    const std::string head = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    struct Case {
        const char* name;
        std::string fmtp;
        std::string sps;
        std::string pps;
    };
    // Each set stands on its own: 600 characters would decode to 450 bytes and leave the SPS
    // empty, yet the PPS behind the comma is still read.
    const Case cases[] = {
        {"the usual line",
         "a=fmtp:96 packetization-mode=1; profile-level-id=42C01E; sprop-parameter-sets=" +
             b64(sps) + "," + b64(pps) + "\r\n",
         sps, pps},
        {"only the sets (the other keys are optional)",
         "a=fmtp:96 sprop-parameter-sets=" + b64(sps) + "," + b64(pps) + "\r\n", sps, pps},
        {"without a comma both copies hold the whole",
         "a=fmtp:96 sprop-parameter-sets=" + b64(sps) + "\r\n", sps, sps},
        {"a third set is not glued to the PPS",
         "a=fmtp:96 sprop-parameter-sets=" + b64(sps) + "," + b64(pps) + "," + b64(sps) + "\r\n",
         sps, pps},
        {"another payload type", "a=fmtp:97 sprop-parameter-sets=" + b64(sps) + "\r\n", "", ""},
        // A set longer than the copy holds is left out rather than cut or overrun.
        {"600 characters of Base64",
         "a=fmtp:96 sprop-parameter-sets=" + std::string(600, 'Q') + "," + b64(pps) + "\r\n", "",
         pps},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSDP sdp;
        Read(sdp, head + c.fmtp);
        EXPECT_EQ(sdp.H264Sps(), Bytes(c.sps));
        EXPECT_EQ(sdp.H264Pps(), Bytes(c.pps));
    }
}

TEST(CSDP, H265SetsAndTheDecodingOrderFlag) {
    struct Case {
        const char* name;
        std::string fmtp;
        // Expected to be 1 as soon as either key, sprop-max-don-diff or sprop-depack-buf-nalus,
        // carries a number above 0. A missing key or one without a number counts as 0.
        int32_t donl;
        // Size in decoded bytes: the four characters QAEM carry 24 bits and so give 3. A lone Q
        // carries only six bits, too few for one byte, which makes that set invalid.
        size_t vps;
    };
    const std::string head = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n";
    const Case cases[] = {
        {"sets and no DONL", "a=fmtp:96 sprop-vps=QAEM;sprop-sps=QgEB;sprop-pps=RAHA\r\n", 0, 3},
        {"max-don-diff 0", "a=fmtp:96 sprop-max-don-diff=0\r\n", 0, 0},
        {"max-don-diff 2", "a=fmtp:96 sprop-max-don-diff=2\r\n", 1, 0},
        {"depack-buf-nalus 1", "a=fmtp:96 sprop-depack-buf-nalus=1\r\n", 1, 0},
        {"a key without a number", "a=fmtp:96 sprop-max-don-diff=x\r\n", 0, 0},
        {"broken Base64 leaves the set empty",
         "a=fmtp:96 sprop-vps=Q;sprop-sps=QgEB;sprop-pps=RAHA\r\n", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSDP sdp;
        Read(sdp, head + c.fmtp);
        // The codec comes from the rtpmap line in the shared head, so it must hold even in the
        // rows whose fmtp line is broken.
        EXPECT_EQ(sdp.SdpVideoCodec(), 3);
        EXPECT_EQ(sdp.Donl(), c.donl);
        EXPECT_EQ(sdp.H265Vps().size(), c.vps);
    }
}

TEST(CSDP, AacConfiguration) {
    struct Case {
        const char* name;
        std::string text;
        int objectType;
        int frequencyIndex;
        int channels;
        int sampleRate;
        int clockRate;
    };
    // The clock rate and the channel count come from this rtpmap line, the other expected fields
    // from the config digits. The two may disagree: config 1208 gives a sample rate of 44100
    // beside a clock rate of 16000.
    const std::string map = "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 mpeg4-generic/16000/1\r\n";
    // The config bits split into 5 for the object type, 4 for the frequency index and 4 for the
    // channels. 1408 is 00010 1000 0001 000, hence 2, 8 and 1, and index 8 means 16000 Hz. At
    // least 13 bits are needed, so the 8 bits of "14" are not enough. Index 13 has no rate
    // assigned and gives 0.
    const Case cases[] = {
        {"the usual line",
         map + "a=fmtp:97 streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1408; "
               "sizeLength=13; indexLength=3; indexDeltaLength=3\r\n",
         2, 8, 1, 16000, 16000},
        {"GStreamer's line",
         map + "a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1208;"
               "sizelength=13;indexlength=3;indexdeltalength=3\r\n",
         2, 4, 1, 44100, 16000},
        // Too few hex digits: the fields stay 0 rather than read from unwritten bytes.
        {"config of one digit", map + "a=fmtp:97 profile-level-id=1;config=1\r\n", 0, 0, 0, 0,
         16000},
        {"config of two digits", map + "a=fmtp:97 profile-level-id=1;config=14\r\n", 0, 0, 0, 0,
         16000},
        {"config that is not hex", map + "a=fmtp:97 profile-level-id=1;config=14zz\r\n", 0, 0, 0, 0,
         16000},
        {"frequency index 12", map + "a=fmtp:97 profile-level-id=1;config=1608\r\n", 2, 12, 1, 7350,
         16000},
        {"frequency index 13", map + "a=fmtp:97 profile-level-id=1;config=1688\r\n", 2, 13, 1, 0,
         16000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CSDP sdp;
        Read(sdp, c.text);
        EXPECT_EQ(sdp.SdpAudioCodec(), CODEC_AAC);
        const AudioStreamConfig& a = sdp.AudioConfig();
        EXPECT_EQ(a.audioObjectType, c.objectType);
        EXPECT_EQ(a.samplingFrequencyIndex, c.frequencyIndex);
        EXPECT_EQ(a.channelConfiguration, c.channels);
        EXPECT_EQ(a.sampleRate, c.sampleRate);
        EXPECT_EQ(a.clockRate, c.clockRate);
        // This is the count from the rtpmap line, so it stays 1 even where a bad config leaves
        // channelConfiguration at 0.
        EXPECT_EQ(a.channels, 1);
    }
    CSDP sdp;
    // The row is picked by position, so the usual line must stay first in the table: the values
    // below appear only in its text.
    Read(sdp, cases[0].text);
    EXPECT_EQ(sdp.AudioConfig().payloadType, 97);
    EXPECT_EQ(sdp.AudioConfig().streamType, 5);
    EXPECT_EQ(sdp.AudioConfig().profileLevelId, 15);
    // The mode is a C string, and EXPECT_EQ would compare addresses instead of characters.
    EXPECT_STREQ(sdp.AudioConfig().mode, "AAC-hbr");
    EXPECT_EQ(sdp.AudioConfig().sizeLength, 13);
    EXPECT_EQ(sdp.AudioConfig().indexLength, 3);
}

TEST(CSDP, WordsPastEveryLimitAreKeptWholeOrIgnoredButNeverOverrun) {
    const std::string longWord(5000, 'w');
    // The long word takes the place of the session name, a media type, a transport, an encoding
    // name, a control, a mode and a config. The second media line still says video and still lists
    // 96, so the lines after it have a section to belong to.
    const std::string text =
        "s=" + longWord + "\r\nm=" + longWord + " 0 RTP/AVP 96\r\n" + "m=video 0 " + longWord +
        " 96\r\na=rtpmap:96 " + longWord + "\r\na=control:" + longWord +
        "\r\na=fmtp:96 profile-level-id=1;mode=" + longWord + ";config=" + longWord + "\r\n";
    CSDP sdp;
    Read(sdp, text);
    EXPECT_EQ(sdp.SessionName(), longWord);
    EXPECT_EQ(sdp.VideoControl(), longWord);
    // An encoding name of 5000 letters matches no codec, so the track stays unrecognised although
    // its control was kept.
    EXPECT_EQ(sdp.SdpVideoCodec(), 0);
}

TEST(CSDP, ResetKeepsTheSessionNameAndAudioConfiguration) {
    CSDP sdp;
    Read(sdp,
         "s=Cam\r\nm=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=control:a\r\n"
         "a=fmtp:97 profile-level-id=1;config=1408\r\n");
    // The codec, control and track list are cleared while the audio configuration stays. A filled
    // configuration is therefore no sign that the current description has an audio track.
    sdp.Reset();
    EXPECT_EQ(sdp.SessionName(), "Cam");
    EXPECT_EQ(sdp.AudioConfig().sampleRate, 16000);
    EXPECT_EQ(sdp.SdpAudioCodec(), 0);
    EXPECT_EQ(sdp.AudioControl(), "");
    EXPECT_TRUE(sdp.AudioTracks().empty());
}

TEST(HexTextToBytes, DigitsPairsAndFailures) {
    // One vector serves all the calls, which shows that a failed call also clears what an earlier
    // one stored.
    std::vector<uint8_t> out;
    EXPECT_EQ(HexTextToBytes("1408", &out), 2);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x14, 0x08}));
    // Only whole pairs count: three digits make one byte, and the odd last digit adds nothing.
    EXPECT_EQ(HexTextToBytes("abC", &out), 1);
    // A single character that is not a hex digit fails the whole text with -1, which sets it apart
    // from a count of 0.
    EXPECT_EQ(HexTextToBytes("1g", &out), -1);
    EXPECT_TRUE(out.empty());
}

}  // namespace
