/*
 * Decodes a coded video packet by packet with libavcodec and reduces each picture to its size,
 * plane MD5 and marker. The decoder is drained after every packet and the frame released once
 * digested, so the planes are never gathered up. A null packet at the end brings out what the
 * decoder still holds. Setup and packet failures are reported to gtest without throwing, and the
 * digests made so far are returned.
 */
#include "tests/support/OracleDigest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace tarv::test {

namespace {

// FFmpeg's free functions take the pointer's address and null it, so these deleters pass the
// address of their own copy.
struct CodecCtxDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

std::vector<PictureDigest> OracleDigests(const EncodedVideo& video) {
    std::vector<PictureDigest> digests;
    // Id 0 is AV_CODEC_ID_NONE: no digests and no test failure, unlike an id without a decoder
    // below.
    if (video.av_codec_id == 0) {
        return digests;
    }
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(video.av_codec_id));
    if (codec == nullptr) {
        ADD_FAILURE() << "no decoder for codec id " << video.av_codec_id;
        return digests;
    }
    std::unique_ptr<AVCodecContext, CodecCtxDeleter> ctx(avcodec_alloc_context3(codec));
    // Must be set before avcodec_open2; one thread avoids the output delay that frame threading
    // adds.
    ctx->thread_count = 1;
    if (avcodec_open2(ctx.get(), codec, nullptr) < 0) {
        ADD_FAILURE() << "cannot open decoder " << codec->name;
        return digests;
    }
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketDeleter> pkt(av_packet_alloc());
    auto drain = [&]() {
        while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
            PictureDigest d;
            d.width = frame->width;
            d.height = frame->height;
            const AVPixFmtDescriptor* fmt =
                av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->format));
            // Rounds up so an odd size keeps its last chroma column: with a shift of 1, width 35
            // gives 18.
            d.chroma_width = AV_CEIL_RSHIFT(frame->width, fmt->log2_chroma_w);
            d.chroma_height = AV_CEIL_RSHIFT(frame->height, fmt->log2_chroma_h);
            d.md5 = PlanesMd5(frame->data[0], frame->linesize[0], frame->data[1],
                              frame->linesize[1], frame->data[2], frame->linesize[2], d.width,
                              d.height, d.chroma_width, d.chroma_height);
            d.marker = ReadFrameMarker(frame->data[0], frame->linesize[0], d.width, d.height);
            digests.push_back(std::move(d));
            av_frame_unref(frame.get());
        }
    };
    for (const EncodedPacket& p : video.packets) {
        // av_new_packet takes an int and adds padding, so the size is bounded before the cast.
        if (p.data.size() > static_cast<size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE) ||
            av_new_packet(pkt.get(), static_cast<int>(p.data.size())) < 0) {
            ADD_FAILURE() << "packet of " << p.data.size() << " bytes";
            break;
        }
        std::memcpy(pkt->data, p.data.data(), p.data.size());
        pkt->pts = p.pts;
        avcodec_send_packet(ctx.get(), pkt.get());
        av_packet_unref(pkt.get());
        drain();
    }
    // A null packet starts the flush, which releases pictures held for reordering; the context
    // takes no further packets after it.
    avcodec_send_packet(ctx.get(), nullptr);
    drain();
    return digests;
}

}  // namespace tarv::test
