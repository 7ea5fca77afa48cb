// The session description (SDP) a camera returns to DESCRIBE, read for what the RTSP client
// needs: the track controls, the video and audio CodecType, the H.264 and H.265 parameter sets
// in binary form, the MPEG-4 configuration, the AAC configuration, the decoding-order flag of
// H.265 streams and the audio sections with their direction.
//
// Contract:
// - The parser is line-oriented and tolerant: it never rejects a description, it only fills
//   what it recognises. Lines end at "\n" (a "\r" before it ends the last word); text after
//   the last "\n" is not read.
// - Every word is read by bounds over the text: no length in the text can overrun anything.
//   A parameter set whose Base64 does not decode, or decodes to more than kMaxParameterSet
//   bytes, is left empty; an AAC "config=" shorter than four hex digits leaves the AAC fields
//   0.
// - Reset keeps the session name and the audio configuration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/AudioStreamConfig.h"

class CSDP {
  public:
    static constexpr size_t kMaxParameterSet = 512;

    struct AudioTrack {
        int32_t codec = 0;
        std::string control;
        bool sendOnly = false;
    };

    CSDP() { Reset(); }
    virtual ~CSDP() = default;

    void Reset();
    // Appends one track per audio section; answers the number of tracks in the list.
    size_t ParseAudioTracks(std::string_view text);
    void Parse(std::string_view text, int32_t cameraMake);
    // Audio codec and control from the last receiving (not sendonly) track.
    void SelectAudioTrack();

    const std::string& SessionName() const { return sessionName_; }
    const std::string& VideoControl() const { return videoControl_; }
    const std::string& AudioControl() const { return audioControl_; }
    // The control of a SETUP that joins an existing session; nothing fills it yet.
    const std::string& ThirdControl() const { return thirdControl_; }
    // The control of the first sendonly audio track (a camera's audio back channel); empty
    // when the description offers none.
    std::string BackChannelControl() const;
    int32_t SdpVideoCodec() const { return sdpVideoCodec_; }
    int32_t SdpAudioCodec() const { return sdpAudioCodec_; }
    const std::vector<uint8_t>& H264Sps() const { return h264Sps_; }
    const std::vector<uint8_t>& H264Pps() const { return h264Pps_; }
    const std::vector<uint8_t>& H265Vps() const { return h265Vps_; }
    const std::vector<uint8_t>& H265Sps() const { return h265Sps_; }
    const std::vector<uint8_t>& H265Pps() const { return h265Pps_; }
    // The MPEG-4 configuration (VOS, VO, VOL) of the video fmtp "config=".
    const std::vector<uint8_t>& Mpeg4Config() const { return mpeg4Config_; }
    int32_t Donl() const { return donl_; }
    // The payload types the "m=video" line of the video track lists (the section whose control
    // is the video control): the types the stream's video comes in. Empty without one.
    const std::vector<int32_t>& VideoPayloadTypes() const { return videoPayloadTypes_; }
    const AudioStreamConfig& AudioConfig() const { return sdpAudioConfig_; }
    const std::vector<AudioTrack>& AudioTracks() const { return audioTracks_; }

  protected:
    std::string sessionName_;
    std::string videoControl_;
    std::string audioControl_;
    std::string thirdControl_;
    int32_t sdpVideoCodec_ = 0;
    int32_t sdpAudioCodec_ = 0;
    std::vector<uint8_t> h264Sps_;
    std::vector<uint8_t> h264Pps_;
    std::vector<uint8_t> h265Vps_;
    std::vector<uint8_t> h265Sps_;
    std::vector<uint8_t> h265Pps_;
    std::vector<uint8_t> mpeg4Config_;
    int32_t donl_ = 0;
    std::vector<int32_t> videoPayloadTypes_;
    AudioStreamConfig sdpAudioConfig_;
    std::vector<AudioTrack> audioTracks_;

  private:
    void ParseLine(std::string_view line, int32_t cameraMake);
    // The media word, format and every listed payload type of the last "m=" line.
    std::string media_;
    int32_t format_ = -1;
    std::vector<int32_t> formats_;
    bool haveMedia_ = false;
};

// Reads hex digit pairs into bytes; answers the byte count, or -1 when a character is not a
// hex digit (a lone last digit is ignored).
int32_t HexTextToBytes(std::string_view text, std::vector<uint8_t>* out);

// The audio CodecType of an rtpmap encoding (upper-cased by the caller) at a payload type;
// fills clock rate and channels of an MPEG4-GENERIC encoding; 0 when not recognised.
int32_t AudioCodecFromEncoding(int32_t payloadType, const std::string& upperEncoding,
                               AudioStreamConfig* config);
