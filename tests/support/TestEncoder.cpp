/*
 * Makes encoded video and audio for tests with FFmpeg and decodes them again, which gives a stream
 * together with its reference result. EncodeVideo codes pictures that by default carry their own
 * number in the top rows, and OracleDecode returns packed planes, their MD5 and the number read
 * back. EncodeAudio and OracleDecodeAudio do the like for a 1000 Hz tone. The decoders open with
 * the codec id stored while encoding, and for audio the bits per sample as well, so these must
 * travel with the packets. A missing codec or one that does not open fails the running test.
 */
#include "tests/support/TestEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/md5.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

// libx265 keeps a few allocations of every encoder it opened until the process ends, and so does
// fontconfig of the configuration Pango loads for the painter; they are not leaks of ours, so
// LeakSanitizer is told to ignore them in every test that links this file.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    // LeakSanitizer finds this function by its name and nothing here calls it, so the attributes
    // keep the symbol in the program and visible.
    return "leak:libx265.so\nleak:libfontconfig.so\n";
}

namespace tarv::test {

namespace {

struct CodecCtxDeleter {
    // FFmpeg's free calls take the address of a pointer and set it to null. Here that is the
    // deleter's own copy, which is not used again.
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using CodecCtxPtr = std::unique_ptr<AVCodecContext, CodecCtxDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// One bit for each of eight columns, so markers repeat after 256 frames. The two levels are the
// ends of the limited luma range, 219 steps apart.
constexpr int kMarkerBits = 8;
constexpr uint8_t kLow = 16;
constexpr uint8_t kHigh = 235;

int MarkerBandHeight(int height) {
    // The drawing and the reading code both take the band from here and must agree. A height of
    // 240 gives 30 rows, and a height of 16 gives 4 rather than 2, so the middle row stays clear
    // of the edges.
    return std::max(4, height / 8);
}

// Drains every packet the encoder has ready into `out`.
bool DrainEncoder(AVCodecContext* ctx, AVPacket* pkt, std::vector<EncodedPacket>& out) {
    for (;;) {
        int rc = avcodec_receive_packet(ctx, pkt);
        // Neither is an error: EAGAIN means the encoder wants another frame first, and EOF comes
        // once it has been flushed and emptied.
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) {
            return true;
        }
        if (rc < 0) {
            return false;
        }
        EncodedPacket p;
        // Copied, because the packet's own buffer is given back below before the packet object is
        // filled again.
        p.data.assign(pkt->data, pkt->data + pkt->size);
        p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        p.pts = pkt->pts;
        out.push_back(std::move(p));
        av_packet_unref(pkt);
    }
}

const char* EncoderName(TestVideoCodec codec) {
    switch (codec) {
        case TestVideoCodec::H264:
            return "libx264";
        case TestVideoCodec::H265:
            return "libx265";
        case TestVideoCodec::Mpeg4:
            return "mpeg4";
        case TestVideoCodec::Mjpeg420:
        case TestVideoCodec::Mjpeg422:
            return "mjpeg";
        case TestVideoCodec::MxPeg:
            break;
    }
    return nullptr;
}

std::string HexMd5(AVMD5* md5) {
    uint8_t digest[16];
    av_md5_final(md5, digest);
    char hex[33];
    for (int i = 0; i < 16; ++i) {
        // The size of 3 is two digits and the closing zero, which the next round overwrites. The
        // last zero lands in hex[32], hence 33 bytes.
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return std::string(hex, 32);
}

}  // namespace

int VideoCodecType(TestVideoCodec codec) {
    switch (codec) {
        case TestVideoCodec::H264:
            return 2;
        case TestVideoCodec::H265:
            return 3;
        case TestVideoCodec::Mpeg4:
            return 4;
        case TestVideoCodec::Mjpeg420:
        case TestVideoCodec::Mjpeg422:
            return 5;
        case TestVideoCodec::MxPeg:
            return 6;
    }
    return 0;
}

void DrawTestPattern(int width, int height, int marker, bool vertical_chroma_half,
                     std::vector<uint8_t>& y, std::vector<uint8_t>& u, std::vector<uint8_t>& v) {
    // Chroma sizes round up, so a width of 5 has 3 chroma columns. EncodeVideo uses the same
    // rounding when it copies the planes.
    const int cw = (width + 1) / 2;
    const int ch = vertical_chroma_half ? (height + 1) / 2 : height;
    y.assign(static_cast<size_t>(width) * height, 0);
    u.assign(static_cast<size_t>(cw) * ch, 0);
    v.assign(static_cast<size_t>(cw) * ch, 0);

    // Ramp rising to the right and downwards (so neither a mirror nor a flip matches it), with
    // a bright square in the lower-left quadrant.
    const int span = 3 * std::max(width - 1, 1) + std::max(height - 1, 1);
    // At 320x240 the square covers columns 40 to 92 and rows 150 to 189, which lies left of and
    // below the centre.
    const int sq_x = width / 8, sq_w = std::max(width / 6, 2);
    const int sq_y = 5 * height / 8, sq_h = std::max(height / 6, 2);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            // The span is the value of 3 * c + r at the last pixel, so the ramp runs from 16 to
            // 235. At 320x240 it is 957 + 239 = 1196, and the corner gets 16 + 219.
            uint8_t val = static_cast<uint8_t>(kLow + (219 * (3 * c + r)) / span);
            if (c >= sq_x && c < sq_x + sq_w && r >= sq_y && r < sq_y + sq_h) {
                val = kHigh;
            }
            y[static_cast<size_t>(r) * width + c] = val;
        }
    }
    // Marker band: the top band holds the marker bits (most significant first), the band
    // under it an alternating sync pattern that tells a marker from an arbitrary picture.
    const int band = MarkerBandHeight(height);
    // A width of 320 gives columns of 40 pixels. With a width of 100 they are 12 wide, and the
    // last 4 pixels keep the ramp.
    const int bw = std::max(width / kMarkerBits, 1);
    const int value = marker & 0xFF;
    // At a height of 240 rows 0 to 29 hold the marker and rows 30 to 44 the sync pattern.
    for (int r = 0; r < std::min(band + band / 2, height); ++r) {
        for (int c = 0; c < std::min(bw * kMarkerBits, width); ++c) {
            const int k = c / bw;
            bool high;
            if (r < band) {
                // Marker 5 is 00000101 in binary, so columns 5 and 7 are bright and the others
                // dark.
                high = ((value >> (kMarkerBits - 1 - k)) & 1) != 0;
            } else {
                high = (k % 2) == 0;
            }
            y[static_cast<size_t>(r) * width + c] = high ? kHigh : kLow;
        }
    }
    for (int r = 0; r < ch; ++r) {
        for (int c = 0; c < cw; ++c) {
            // U rises to the right and V downwards, both from 64 to below 192, so swapped or
            // turned chroma planes show in a comparison.
            u[static_cast<size_t>(r) * cw + c] = static_cast<uint8_t>(64 + (128 * c) / cw);
            v[static_cast<size_t>(r) * cw + c] = static_cast<uint8_t>(64 + (128 * r) / ch);
        }
    }
}

// Gets the marker back from a luma plane by looking at one pixel in the middle of each column,
// away from the edges that coding blurs. The positions come from width and height, so the picture
// must have the size it was drawn at. The result is 0 to 255, or -1 when the sizes do not fit or
// the rows do not look like a marker.
int ReadFrameMarker(const uint8_t* y, int pitch, int width, int height) {
    if (y == nullptr || width < kMarkerBits || height < 6 || pitch < width) {
        return -1;
    }
    const int band = MarkerBandHeight(height);
    const int bw = std::max(width / kMarkerBits, 1);
    auto sample = [&](int row, int k) {
        // At a width of 320 column 3 is read at pixel 3 * 40 + 20 = 140.
        return y[static_cast<size_t>(row) * pitch + k * bw + bw / 2];
    };
    // Half-way down the sync rows: with 240 rows this is 30 + 7 = 37, within 30 to 44.
    const int sync_row = band + band / 4;
    if (sync_row >= height) {
        return -1;
    }
    int value = 0;
    for (int k = 0; k < kMarkerBits; ++k) {
        const uint8_t s = sample(sync_row, k);
        const bool want_high = (k % 2) == 0;
        // The drawn levels 16 and 235 may drift in coding, up to 80 and down to 176. Anything
        // between fits neither level, and the picture is then taken to have no marker.
        if (want_high ? s < 176 : s > 80) {
            return -1;
        }
        const uint8_t m = sample(band / 2, k);
        if (m > 80 && m < 176) {
            return -1;
        }
        // The first column ends up as the highest bit, the order in which DrawTestPattern writes
        // them.
        value = (value << 1) | (m >= 176 ? 1 : 0);
    }
    return value;
}

// Codes spec.frames pictures, from draw when one is given and otherwise from the test pattern with
// the marker counting up from first_marker. Packets are kept in the order the encoder gives them,
// which with B-frames is not the order of their pts. After an error the result holds whatever was
// made up to then.
EncodedVideo EncodeVideo(const VideoSpec& spec, const FrameDrawer& draw) {
    EncodedVideo out;
    out.spec = spec;
    out.codec_type = VideoCodecType(spec.codec);

    // No encoder runs for this codec. Each packet is ten bytes with the marker in the middle, high
    // byte first, so marker 258 is stored as 0, 0, 1, 2.
    if (spec.codec == TestVideoCodec::MxPeg) {
        for (int i = 0; i < spec.frames; ++i) {
            EncodedPacket p;
            const int m = spec.first_marker + i;
            p.data = {0xFF,
                      0xD8,
                      'M',
                      'X',
                      static_cast<uint8_t>(m >> 24),
                      static_cast<uint8_t>(m >> 16),
                      static_cast<uint8_t>(m >> 8),
                      static_cast<uint8_t>(m),
                      0xFF,
                      0xD9};
            p.key = true;
            p.pts = i;
            out.packets.push_back(std::move(p));
        }
        return out;
    }

    const AVCodec* codec = avcodec_find_encoder_by_name(EncoderName(spec.codec));
    if (codec == nullptr) {
        ADD_FAILURE() << "no encoder " << EncoderName(spec.codec);
        return out;
    }
    out.av_codec_id = codec->id;
    CodecCtxPtr ctx(avcodec_alloc_context3(codec));
    ctx->width = spec.width;
    ctx->height = spec.height;
    // One tick is one frame, which lets the frame's index serve as its pts.
    ctx->time_base = AVRational{1, spec.fps};
    ctx->framerate = AVRational{spec.fps, 1};
    ctx->gop_size = spec.gop;
    ctx->keyint_min = spec.gop;
    // B-frames where the codec has them (H.264, H.265, MPEG-4 Part 2); MJPEG has none.
    const bool hasBFrames = spec.codec == TestVideoCodec::H264 ||
                            spec.codec == TestVideoCodec::H265 ||
                            spec.codec == TestVideoCodec::Mpeg4;
    ctx->max_b_frames = hasBFrames ? spec.b_frames : 0;
    ctx->thread_count = 1;
    const bool is422 = spec.codec == TestVideoCodec::Mjpeg422;
    switch (spec.codec) {
        case TestVideoCodec::H264: {
            ctx->pix_fmt = AV_PIX_FMT_YUV420P;
            av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
            // Scene cut detection is off and both key frame distances equal the GOP, so key frames
            // fall at a fixed spacing whatever the pictures show.
            const std::string params = "scenecut=0:keyint=" + std::to_string(spec.gop) +
                                       ":min-keyint=" + std::to_string(spec.gop) +
                                       ":bframes=" + std::to_string(spec.b_frames) + ":log=-1";
            av_opt_set(ctx->priv_data, "x264-params", params.c_str(), 0);
            break;
        }
        case TestVideoCodec::H265: {
            ctx->pix_fmt = AV_PIX_FMT_YUV420P;
            av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
            // Repeated headers put the parameter sets before every key frame, so decoding can
            // start at any of them. Closed GOPs keep pictures after a key frame from referring to
            // ones before it, and b-adapt=0 keeps the B-frame pattern fixed.
            const std::string params =
                "log-level=error:scenecut=0:open-gop=0:b-adapt=0:bframes=" +
                std::to_string(spec.b_frames) +
                ":repeat-headers=1:pools=none:frame-threads=1:keyint=" + std::to_string(spec.gop) +
                ":min-keyint=" + std::to_string(spec.gop);
            av_opt_set(ctx->priv_data, "x265-params", params.c_str(), 0);
            break;
        }
        case TestVideoCodec::Mpeg4:
            ctx->pix_fmt = AV_PIX_FMT_YUV420P;
            // Closed GOPs: no B-VOP after a key frame refers to the picture before it.
            ctx->flags |= AV_CODEC_FLAG_QSCALE | AV_CODEC_FLAG_CLOSED_GOP;
            // A threshold this high keeps a change of picture from being taken as a scene cut,
            // which would add a key frame.
            av_opt_set_int(ctx->priv_data, "sc_threshold", 1000000000, 0);
            // With the QSCALE flag this fixes the quantiser at 3, given in FFmpeg's lambda units,
            // instead of aiming at a bit rate.
            ctx->global_quality = FF_QP2LAMBDA * 3;
            break;
        case TestVideoCodec::Mjpeg420:
        case TestVideoCodec::Mjpeg422:
            ctx->pix_fmt = is422 ? AV_PIX_FMT_YUVJ422P : AV_PIX_FMT_YUVJ420P;
            ctx->flags |= AV_CODEC_FLAG_QSCALE;
            ctx->global_quality = FF_QP2LAMBDA * 3;
            if (spec.mjpeg_standard_huffman) {
                // Uses the standard Huffman tables in place of ones fitted to each picture, for
                // receivers that assume the standard ones.
                av_opt_set(ctx->priv_data, "huffman", "default", 0);
            }
            break;
        case TestVideoCodec::MxPeg:
            break;
    }
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        ADD_FAILURE() << "cannot open encoder " << codec->name << " for " << spec.width << "x"
                      << spec.height;
        return out;
    }
    FramePtr frame(av_frame_alloc());
    frame->format = ctx->pix_fmt;
    frame->width = spec.width;
    frame->height = spec.height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) {
        ADD_FAILURE() << "frame buffer";
        return out;
    }
    PacketPtr pkt(av_packet_alloc());
    std::vector<uint8_t> y, u, v;
    const int cw = (spec.width + 1) / 2;
    const int ch = is422 ? spec.height : (spec.height + 1) / 2;
    for (int i = 0; i < spec.frames; ++i) {
        if (draw) {
            // The planes are sized before each call, so draw can write by index; it must leave the
            // sizes as they are, since the copies below rely on them.
            y.resize(static_cast<size_t>(spec.width) * spec.height);
            u.resize(static_cast<size_t>(cw) * ch);
            v.resize(static_cast<size_t>(cw) * ch);
            draw(i, y, u, v);
        } else {
            DrawTestPattern(spec.width, spec.height, spec.first_marker + i, !is422, y, u, v);
        }
        // The encoder may still hold the buffer of an earlier picture, for instance while it
        // reorders B-frames. This gives the frame a new buffer in that case, so that the picture
        // is not overwritten.
        av_frame_make_writable(frame.get());
        for (int r = 0; r < spec.height; ++r) {
            // Copied row by row, because FFmpeg pads its rows and linesize can be larger than the
            // width.
            std::memcpy(frame->data[0] + static_cast<size_t>(r) * frame->linesize[0],
                        &y[static_cast<size_t>(r) * spec.width], spec.width);
        }
        for (int r = 0; r < ch; ++r) {
            std::memcpy(frame->data[1] + static_cast<size_t>(r) * frame->linesize[1],
                        &u[static_cast<size_t>(r) * cw], cw);
            std::memcpy(frame->data[2] + static_cast<size_t>(r) * frame->linesize[2],
                        &v[static_cast<size_t>(r) * cw], cw);
        }
        frame->pts = i;
        // Asks for a key frame at every multiple of the GOP: with a GOP of 12, at frames 0, 12 and
        // 24. The other frames are left to the encoder, and the max keeps a GOP of 0 from dividing
        // by zero.
        frame->pict_type =
            (i % std::max(spec.gop, 1) == 0) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        if (avcodec_send_frame(ctx.get(), frame.get()) < 0 ||
            !DrainEncoder(ctx.get(), pkt.get(), out.packets)) {
            ADD_FAILURE() << "encoding frame " << i;
            return out;
        }
    }
    // A null frame tells the encoder that the input has ended, so it gives out the pictures it
    // held back; without it the last packets would be missing.
    avcodec_send_frame(ctx.get(), nullptr);
    DrainEncoder(ctx.get(), pkt.get(), out.packets);
    for (auto& p : out.packets) {
        if (spec.codec == TestVideoCodec::Mjpeg420 || spec.codec == TestVideoCodec::Mjpeg422) {
            // Every MJPEG picture is coded on its own, so decoding can start at any of them.
            p.key = true;
        }
    }
    return out;
}

// Hashes the visible bytes of each row, first all of Y, then U, then V. Padding is left out, so
// the same picture gives the same digest whatever the pitch of its planes.
std::string PlanesMd5(const uint8_t* y, int y_pitch, const uint8_t* u, int u_pitch,
                      const uint8_t* v, int v_pitch, int width, int height, int chroma_width,
                      int chroma_height) {
    AVMD5* md5 = av_md5_alloc();
    av_md5_init(md5);
    for (int r = 0; r < height; ++r) {
        av_md5_update(md5, y + static_cast<size_t>(r) * y_pitch, width);
    }
    for (int r = 0; r < chroma_height; ++r) {
        av_md5_update(md5, u + static_cast<size_t>(r) * u_pitch, chroma_width);
    }
    for (int r = 0; r < chroma_height; ++r) {
        av_md5_update(md5, v + static_cast<size_t>(r) * v_pitch, chroma_width);
    }
    std::string hex = HexMd5(md5);
    av_free(md5);
    return hex;
}

// Decodes the packets on one thread and returns the pictures in display order, which with B-frames
// differs from packet order. An id of 0 names no codec and gives an empty result without failing
// the test.
std::vector<DecodedPicture> OracleDecode(const EncodedVideo& video) {
    std::vector<DecodedPicture> pictures;
    if (video.av_codec_id == 0) {
        return pictures;
    }
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(video.av_codec_id));
    if (codec == nullptr) {
        ADD_FAILURE() << "no decoder for codec id " << video.av_codec_id;
        return pictures;
    }
    CodecCtxPtr ctx(avcodec_alloc_context3(codec));
    ctx->thread_count = 1;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        ADD_FAILURE() << "cannot open decoder " << codec->name;
        return pictures;
    }
    FramePtr frame(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    auto drain = [&]() {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            DecodedPicture pic;
            pic.width = frame->width;
            pic.height = frame->height;
            pic.pix_fmt = frame->format;
            const AVPixFmtDescriptor* d =
                av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
            // Rounds up as the encoding side does: a width of 5 with a shift of 1 gives 3. A
            // format without subsampling in a direction has a shift of 0 there and keeps the full
            // size.
            pic.chroma_width = AV_CEIL_RSHIFT(frame->width, d->log2_chroma_w);
            pic.chroma_height = AV_CEIL_RSHIFT(frame->height, d->log2_chroma_h);
            // Drops the row padding and copies the plane, as the frame's buffers are released
            // before the next picture.
            auto pack = [&](std::vector<uint8_t>& dst, int plane, int w, int h) {
                dst.resize(static_cast<size_t>(w) * h);
                for (int r = 0; r < h; ++r) {
                    std::memcpy(
                        &dst[static_cast<size_t>(r) * w],
                        frame->data[plane] + static_cast<size_t>(r) * frame->linesize[plane], w);
                }
            };
            pack(pic.y, 0, pic.width, pic.height);
            pack(pic.u, 1, pic.chroma_width, pic.chroma_height);
            pack(pic.v, 2, pic.chroma_width, pic.chroma_height);
            pic.md5 = PlanesMd5(pic.y.data(), pic.width, pic.u.data(), pic.chroma_width,
                                pic.v.data(), pic.chroma_width, pic.width, pic.height,
                                pic.chroma_width, pic.chroma_height);
            pic.marker = ReadFrameMarker(pic.y.data(), pic.width, pic.width, pic.height);
            pictures.push_back(std::move(pic));
            av_frame_unref(frame.get());
        }
    };
    for (const auto& p : video.packets) {
        // av_new_packet adds zeroed padding behind the data, which FFmpeg's decoders need because
        // they may read past the end; the vector has none.
        if (av_new_packet(pkt.get(), static_cast<int>(p.data.size())) < 0) {
            break;
        }
        std::memcpy(pkt->data, p.data.data(), p.data.size());
        pkt->pts = p.pts;
        avcodec_send_packet(ctx.get(), pkt.get());
        av_packet_unref(pkt.get());
        // Emptied after each packet, so finished pictures do not pile up and make the decoder
        // refuse the next packet.
        drain();
    }
    // The null packet ends the stream and frees the pictures still held for reordering.
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    return pictures;
}

// The number depends on more than the codec: the two companded codecs have one for 16000 Hz and
// another for any other rate, and G.726 has one per bit rate. A bit rate not listed gives 0, which
// for the le form includes 40.
int AudioCodecType(const AudioSpec& spec) {
    switch (spec.codec) {
        case TestAudioCodec::None:
            return 0;
        case TestAudioCodec::PcmS16:
            return 8;
        case TestAudioCodec::Mulaw:
            return spec.sample_rate == 16000 ? 11 : 9;
        case TestAudioCodec::Alaw:
            return spec.sample_rate == 16000 ? 12 : 10;
        case TestAudioCodec::G726:
            switch (spec.g726_kbps) {
                case 40:
                    return 13;
                case 32:
                    return 14;
                case 24:
                    return 15;
                case 16:
                    return 16;
            }
            return 0;
        case TestAudioCodec::G726le:
            switch (spec.g726_kbps) {
                case 32:
                    return 17;
                case 24:
                    return 18;
                case 16:
                    return 19;
            }
            return 0;
        case TestAudioCodec::Aac:
            return 20;
    }
    return 0;
}

namespace {

int SamplingFrequencyIndex(int rate) {
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < 13; ++i) {
        if (kRates[i] == rate) {
            return i;
        }
    }
    // ADTS stores the place in this table, not the rate, so 44100 becomes 4. The 15 given for a
    // rate not listed lies outside the table.
    return 15;
}

// 7-byte ADTS header (MPEG-4, no CRC, AAC LC, mono) for a raw AAC frame of `len` bytes.
std::vector<uint8_t> AdtsHeader(int rate, int channels, size_t len) {
    // The length field counts the header too and has 13 bits, spread over three bytes. A frame of
    // 200 bytes gives 207, so at 16000 Hz in mono the header is FF F1 60 40 19 FF FC.
    const size_t total = len + 7;
    const int sf = SamplingFrequencyIndex(rate);
    const int profile = 1;  // object type 2 (LC) - 1
    return {0xFF,
            0xF1,
            static_cast<uint8_t>((profile << 6) | (sf << 2) | ((channels >> 2) & 1)),
            static_cast<uint8_t>(((channels & 3) << 6) | ((total >> 11) & 3)),
            static_cast<uint8_t>((total >> 3) & 0xFF),
            static_cast<uint8_t>(((total & 7) << 5) | 0x1F),
            0xFC};
}

}  // namespace

// Codes a sine tone of spec.duration_ms and keeps its samples in source. AAC frames become one
// packet each with an ADTS header, while the other codecs are joined into one stream and cut anew
// by packet_ms.
EncodedAudio EncodeAudio(const AudioSpec& spec) {
    EncodedAudio out;
    out.spec = spec;
    out.codec_type = AudioCodecType(spec);
    if (spec.codec == TestAudioCodec::None) {
        return out;
    }
    // The product is taken in 64 bits: 48000 Hz over 60000 ms is 2880000000, too much for an int.
    const int n =
        static_cast<int>(static_cast<int64_t>(spec.sample_rate) * spec.duration_ms / 1000);
    out.source.resize(n);
    for (int i = 0; i < n; ++i) {
        // The peak of 16000 is about half of full scale, which leaves room for coding error
        // without clipping. At 8000 Hz one cycle is 8 samples.
        out.source[i] = static_cast<int16_t>(
            std::lround(16000.0 * std::sin(2.0 * M_PI * 1000.0 * i / spec.sample_rate)));
    }

    const char* name = nullptr;
    switch (spec.codec) {
        case TestAudioCodec::PcmS16:
            name = "pcm_s16le";
            out.bits_per_sample = 16;
            break;
        case TestAudioCodec::Alaw:
            name = "pcm_alaw";
            out.bits_per_sample = 8;
            break;
        case TestAudioCodec::Mulaw:
            name = "pcm_mulaw";
            out.bits_per_sample = 8;
            break;
        case TestAudioCodec::G726:
            name = "g726";
            // G.726 runs at 8000 samples a second, so 32 kbit/s is 4 bits a sample.
            out.bits_per_sample = spec.g726_kbps / 8;
            break;
        case TestAudioCodec::G726le:
            name = "g726le";
            out.bits_per_sample = spec.g726_kbps / 8;
            break;
        case TestAudioCodec::Aac:
            name = "aac";
            out.bits_per_sample = 16;
            break;
        case TestAudioCodec::None:
            break;
    }
    const AVCodec* codec = avcodec_find_encoder_by_name(name);
    if (codec == nullptr) {
        ADD_FAILURE() << "no encoder " << name;
        return out;
    }
    out.av_codec_id = codec->id;
    CodecCtxPtr ctx(avcodec_alloc_context3(codec));
    ctx->sample_rate = spec.sample_rate;
    av_channel_layout_default(&ctx->ch_layout, 1);
    ctx->time_base = AVRational{1, spec.sample_rate};
    ctx->thread_count = 1;
    const bool aac = spec.codec == TestAudioCodec::Aac;
    // FFmpeg's AAC encoder takes planar floats, the sample codecs here 16-bit integers; the
    // filling loop below must follow this choice.
    ctx->sample_fmt = aac ? AV_SAMPLE_FMT_FLTP : AV_SAMPLE_FMT_S16;
    if (aac) {
        ctx->bit_rate = 48000;
    } else if (spec.codec == TestAudioCodec::G726 || spec.codec == TestAudioCodec::G726le) {
        ctx->bit_rate = spec.g726_kbps * 1000;
    }
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        ADD_FAILURE() << "cannot open encoder " << name << " at " << spec.sample_rate;
        return out;
    }
    // Encoders that take any number of samples report 0, and 1024 is used for them.
    const int frame_size = ctx->frame_size > 0 ? ctx->frame_size : 1024;
    FramePtr frame(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    std::vector<EncodedPacket> raw;
    for (int at = 0; at < n || (at == 0 && n == 0); at += frame_size) {
        if (n == 0) {
            break;
        }
        // Each round gets a new buffer, so one the encoder still refers to is not written over.
        av_frame_unref(frame.get());
        frame->format = ctx->sample_fmt;
        frame->nb_samples = frame_size;
        frame->sample_rate = spec.sample_rate;
        av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
        if (av_frame_get_buffer(frame.get(), 0) < 0) {
            ADD_FAILURE() << "audio frame";
            return out;
        }
        for (int i = 0; i < frame_size; ++i) {
            // The last frame is filled up with silence: 8000 samples in frames of 1024 need 8
            // frames, with 192 zeros at the end.
            const int16_t s = at + i < n ? out.source[at + i] : 0;
            if (aac) {
                reinterpret_cast<float*>(frame->data[0])[i] = s / 32768.0f;
            } else {
                reinterpret_cast<int16_t*>(frame->data[0])[i] = s;
            }
        }
        frame->pts = at;
        if (avcodec_send_frame(ctx.get(), frame.get()) < 0 ||
            !DrainEncoder(ctx.get(), pkt.get(), raw)) {
            ADD_FAILURE() << "audio encoding at " << at;
            return out;
        }
    }
    avcodec_send_frame(ctx.get(), nullptr);
    DrainEncoder(ctx.get(), pkt.get(), raw);

    if (aac) {
        for (auto& p : raw) {
            // The encoder gives bare AAC frames. With the header in front each one tells its own
            // rate and channel count, which OracleDecodeAudio needs as it sets no extradata.
            std::vector<uint8_t> framed = AdtsHeader(spec.sample_rate, 1, p.data.size());
            framed.insert(framed.end(), p.data.begin(), p.data.end());
            p.data = std::move(framed);
            p.key = true;
        }
        out.packets = std::move(raw);
        return out;
    }
    // Sample codecs: one continuous bit stream, cut into packets of packet_ms at sample
    // boundaries that fall on whole bytes (multiples of 8 samples).
    std::vector<uint8_t> stream;
    for (const auto& p : raw) {
        stream.insert(stream.end(), p.data.begin(), p.data.end());
    }
    // Cuts off the silence added to the last frame: 8000 samples at 4 bits are 4000 bytes, while
    // 8192 coded samples fill 4096.
    const size_t total = static_cast<size_t>(n) * out.bits_per_sample / 8;
    stream.resize(std::min(stream.size(), total));
    int per_packet = spec.sample_rate * spec.packet_ms / 1000;
    // Eight samples fill whole bytes at any number of bits. At 11025 Hz 20 ms are 220 samples, cut
    // to 216, which at 3 bits take 81 bytes. The minimum of 8 keeps the loop below moving for very
    // short packets.
    per_packet = std::max(8, per_packet - per_packet % 8);
    const size_t bytes_per_packet = static_cast<size_t>(per_packet) * out.bits_per_sample / 8;
    int64_t sample = 0;
    for (size_t at = 0; at < stream.size(); at += bytes_per_packet) {
        EncodedPacket p;
        const size_t len = std::min(bytes_per_packet, stream.size() - at);
        p.data.assign(stream.begin() + at, stream.begin() + at + len);
        p.key = true;
        // Counted in samples from the start, unlike the video packets, whose pts counts frames.
        p.pts = sample;
        sample += per_packet;
        out.packets.push_back(std::move(p));
    }
    return out;
}

// Decodes the packets into one run of 16-bit mono samples, whatever sample format the decoder
// gives. The lossy codecs do not give back the source exactly, so a player's output is to be
// compared with this result.
std::vector<int16_t> OracleDecodeAudio(const EncodedAudio& audio) {
    std::vector<int16_t> samples;
    if (audio.av_codec_id == 0) {
        return samples;
    }
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(audio.av_codec_id));
    if (codec == nullptr) {
        ADD_FAILURE() << "no decoder for codec id " << audio.av_codec_id;
        return samples;
    }
    CodecCtxPtr ctx(avcodec_alloc_context3(codec));
    ctx->sample_rate = audio.spec.sample_rate;
    av_channel_layout_default(&ctx->ch_layout, 1);
    // G.726 data does not say how many bits a sample has, so the decoder must be told before it
    // opens.
    ctx->bits_per_coded_sample = audio.bits_per_sample;
    ctx->thread_count = 1;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        ADD_FAILURE() << "cannot open decoder " << codec->name;
        return samples;
    }
    FramePtr frame(av_frame_alloc());
    PacketPtr pkt(av_packet_alloc());
    auto drain = [&]() {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            const int n = frame->nb_samples;
            switch (frame->format) {
                case AV_SAMPLE_FMT_S16:
                case AV_SAMPLE_FMT_S16P: {
                    // With one channel the planar and interleaved layouts are the same, so the
                    // first plane holds all samples.
                    const auto* in = reinterpret_cast<const int16_t*>(frame->data[0]);
                    samples.insert(samples.end(), in, in + n);
                    break;
                }
                case AV_SAMPLE_FMT_FLT:
                case AV_SAMPLE_FMT_FLTP: {
                    const auto* in = reinterpret_cast<const float*>(frame->data[0]);
                    for (int i = 0; i < n; ++i) {
                        // A float of 1.0 scales to 32768, one more than an int16_t can hold, so
                        // the value is limited before it is rounded.
                        const float v = std::clamp(in[i] * 32768.0f, -32768.0f, 32767.0f);
                        samples.push_back(static_cast<int16_t>(std::lround(v)));
                    }
                    break;
                }
                default:
                    ADD_FAILURE() << "unexpected sample format " << frame->format;
                    break;
            }
            av_frame_unref(frame.get());
        }
    };
    for (const auto& p : audio.packets) {
        if (av_new_packet(pkt.get(), static_cast<int>(p.data.size())) < 0) {
            break;
        }
        std::memcpy(pkt->data, p.data.data(), p.data.size());
        avcodec_send_packet(ctx.get(), pkt.get());
        av_packet_unref(pkt.get());
        drain();
    }
    // Ends the stream, so that samples the decoder still holds are added as well.
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    return samples;
}

}  // namespace tarv::test
