// Test material encoded at test time with FFmpeg's own encoders (libavcodec), so that no media
// file is ever stored in the repository or fetched.
//
// Video is a recognisable, asymmetric test pattern (mirror or flip images differ from the
// original) carrying a per-frame marker that a test can read back from a decoded picture.
// Audio is a 1 kHz sine tone. Every call is deterministic for the same arguments (encoders run
// single-threaded), so the same spec always gives the same bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarv::test {

enum class TestVideoCodec {
    H264,      // libx264, Annex B, SPS/PPS in front of every key frame, B-frames as asked
    H265,      // libx265, Annex B, VPS/SPS/PPS in front of every key frame, B-frames as asked
    Mpeg4,     // mpeg4 (MPEG-4 Part 2), VOL header in front of every key frame, B-VOPs as asked
    Mjpeg420,  // mjpeg, full-range 4:2:0 (yuvj420p); every frame is a key frame
    Mjpeg422,  // mjpeg, full-range 4:2:2 (yuvj422p); every frame is a key frame
    MxPeg,     // no encoder exists: dummy payloads (FF D8 .. frame number .. FF D9), all key
};

struct VideoSpec {
    TestVideoCodec codec = TestVideoCodec::H264;
    int width = 320;   // any size >= 16 x 16 (odd sizes allowed for MJPEG/MPEG-4 where the
    int height = 240;  // encoder accepts them; H.264/H.265 need even sizes)
    int fps = 25;
    int gop = 25;          // distance between key frames
    int frames = 25;       // number of frames encoded
    int first_marker = 0;  // marker carried by the first frame; frame i carries first_marker + i
    // H.264, H.265 and MPEG-4: B-frames between reference frames (0: none), in closed GOPs, so
    // decoding from any key frame gives whole pictures. With B-frames the packets come in decode
    // order, and a decoder gives a frame's picture out one or more packets later.
    int b_frames = 0;
    // MJPEG: the standard Huffman tables of the JPEG standard instead of optimised ones (as
    // RTP/JPEG senders need, whose receivers rebuild the standard tables).
    bool mjpeg_standard_huffman = false;
};

// One encoded unit as the encoder produced it.
struct EncodedPacket {
    std::vector<uint8_t> data;
    bool key = false;
    int64_t pts = 0;  // video: frame number; audio: first sample number
};

struct EncodedVideo {
    VideoSpec spec;
    int codec_type = 0;   // engine CodecType: 2 H.264, 3 H.265, 4 MPEG-4, 5 MJPEG, 6 MxPEG
    int av_codec_id = 0;  // AVCodecID of the stream (0 for MxPEG)
    std::vector<EncodedPacket> packets;  // in decode order (== display order without B-frames)
};

// Draws frame i in place of the test pattern: y is width x height, u and v are chroma_w x
// chroma_h each (the codec's subsampling), all already sized.
using FrameDrawer = std::function<void(int frame, std::vector<uint8_t>& y, std::vector<uint8_t>& u,
                                       std::vector<uint8_t>& v)>;

// Encodes spec.frames frames of the test pattern (or of `draw`). Fails the current test (and
// returns what it has) when the encoder cannot be opened.
EncodedVideo EncodeVideo(const VideoSpec& spec, const FrameDrawer& draw = {});

// Planar YUV test pattern of frame `marker`, as fed to the encoder: fills y (width x height)
// and u, v (chroma_w x chroma_h each, chroma size by the codec's subsampling).
// `vertical_chroma_half` false gives 4:2:2 chroma.
void DrawTestPattern(int width, int height, int marker, bool vertical_chroma_half,
                     std::vector<uint8_t>& y, std::vector<uint8_t>& u, std::vector<uint8_t>& v);

// Reads the 8-bit frame marker (marker % 256) back from a decoded luma plane; -1 when the
// marker band does not look like one (e.g. a grey or garbage picture). Reliable for pictures of
// 64 x 32 and larger after lossy coding.
int ReadFrameMarker(const uint8_t* y, int pitch, int width, int height);

// One picture decoded by the reference decoder (libavcodec), planes packed without padding.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    int pix_fmt = -1;  // AVPixelFormat as decoded (yuv420p, yuvj420p, yuvj422p, ...)
    int chroma_width = 0;
    int chroma_height = 0;
    std::vector<uint8_t> y, u, v;  // width x height, chroma_width x chroma_height each
    std::string md5;               // hex MD5 over y, then u, then v (packed rows)
    int marker = -1;               // ReadFrameMarker of y
};

// Decodes the packets in order with libavcodec's decoder for the codec and returns every
// picture produced (flushing at the end). MxPEG gives none.
std::vector<DecodedPicture> OracleDecode(const EncodedVideo& video);

// Hex MD5 over packed planes, the same digest as DecodedPicture::md5; pitches may exceed widths.
std::string PlanesMd5(const uint8_t* y, int y_pitch, const uint8_t* u, int u_pitch,
                      const uint8_t* v, int v_pitch, int width, int height, int chroma_width,
                      int chroma_height);

enum class TestAudioCodec {
    None,
    PcmS16,  // pcm_s16le, mono
    Alaw,    // pcm_alaw (G.711 A-law)
    Mulaw,   // pcm_mulaw (G.711 mu-law)
    G726,    // g726, big-endian packing (code words from the high bits)
    G726le,  // g726le, little-endian packing
    Aac,     // aac (LC), each packet wrapped in a 7-byte ADTS header
};

struct AudioSpec {
    TestAudioCodec codec = TestAudioCodec::None;
    int sample_rate = 8000;  // G.711: 8000 or 16000; G.726: 8000; AAC: 16000 or 48000
    int g726_kbps = 32;      // 40, 32, 24 or 16
    int duration_ms = 1000;  // length of the tone
    int packet_ms = 40;      // packet length for PCM, G.711 and G.726 (AAC: 1024 samples)
};

struct EncodedAudio {
    AudioSpec spec;
    // Engine CodecType of this kind: 8 PCM, 9/10 mu-law/A-law at 8 kHz, 11/12 at 16 kHz,
    // 13-16 G.726 at 40/32/24/16, 17-19 little-endian G.726 at 32/24/16, 20 AAC;
    // 0 when the engine has no code for it (e.g. little-endian G.726 at 40 kbit/s).
    int codec_type = 0;
    int av_codec_id = 0;
    int bits_per_sample = 0;  // 16 PCM, 8 G.711, 2-5 G.726, 16 AAC
    std::vector<EncodedPacket> packets;
    std::vector<int16_t> source;  // the sine samples fed to the encoder
};

EncodedAudio EncodeAudio(const AudioSpec& spec);

// Decodes the packets in order with libavcodec's decoder and returns the mono samples as 16-bit
// values (AAC's float output is scaled and clipped). AAC packets are read through their ADTS
// headers, as a receiver hands them on.
std::vector<int16_t> OracleDecodeAudio(const EncodedAudio& audio);

// Engine CodecType for an audio spec (see EncodedAudio::codec_type).
int AudioCodecType(const AudioSpec& spec);
// Engine CodecType for a video codec (2-6).
int VideoCodecType(TestVideoCodec codec);

}  // namespace tarv::test
