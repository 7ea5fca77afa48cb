/*
 * Decodes a single compressed frame with libavcodec and converts the picture through libswscale
 * into tightly packed, bottom-up BGR24, handing back a default Bgr24Picture when a step before the
 * scaling fails.
 */
#include "tests/support/Bgr24Oracle.h"

#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace tarv::test {

Bgr24Picture OracleBgr24(const std::vector<uint8_t>& frame, int avCodecId) {
    Bgr24Picture out;
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(avCodecId));
    if (codec == nullptr || frame.empty()) {
        return out;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* picture = av_frame_alloc();
    // The decoder may read past the packet's end, so the copy carries the zeroed padding
    // libavcodec requires.
    std::vector<uint8_t> input(frame.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    std::memcpy(input.data(), frame.data(), frame.size());
    bool got = false;
    if (context != nullptr && packet != nullptr && picture != nullptr &&
        avcodec_open2(context, codec, nullptr) == 0) {
        packet->data = input.data();
        packet->size = static_cast<int>(frame.size());
        if (avcodec_send_packet(context, packet) >= 0) {
            got = avcodec_receive_frame(context, picture) == 0;
            // A decoder may hold its picture back awaiting more input; the null packet starts
            // draining, which makes it give the picture up.
            if (!got && avcodec_send_packet(context, nullptr) >= 0) {
                got = avcodec_receive_frame(context, picture) == 0;
            }
        }
    }
    if (got && picture->width > 0 && picture->height > 0) {
        const int w = picture->width;
        const int h = picture->height;
        SwsContext* scaler =
            sws_getContext(w, h, static_cast<AVPixelFormat>(picture->format), w, h,
                           AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
        if (scaler != nullptr) {
            out.width = w;
            out.height = h;
            out.pixels.assign(static_cast<size_t>(w) * h * 3, 0);
            // Bottom-up: the first row goes last.
            uint8_t* dst[4] = {out.pixels.data() + (static_cast<size_t>(h) - 1) * w * 3, nullptr,
                               nullptr, nullptr};
            // The negative stride walks upwards from the last row: for 4x2, dst starts at byte 12
            // and the second row lands at byte 0. Rows have no alignment padding.
            int stride[4] = {-w * 3, 0, 0, 0};
            sws_scale(scaler, picture->data, picture->linesize, 0, h, dst, stride);
            sws_freeContext(scaler);
        }
    }
    // These calls accept null pointers, so a partly failed allocation ends here too.
    av_frame_free(&picture);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return out;
}

}  // namespace tarv::test
