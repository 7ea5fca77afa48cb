/*
 * Encodes small streams on the spot, runs them through CFFmpegSWDecoder and compares the pictures
 * with a libavcodec decode of the same bytes. Coded packets go into an AssembledFrame, DecodeFrame
 * takes that record, and GetPicture hands back planes that are reduced to an MD5, so a single
 * differing pixel fails a test. Where the source is not 8-bit 4:2:0, the expected digest is taken
 * after a libswscale conversion of the reference picture. A decoder keeps codec state between
 * calls, so packets go in stream order and each stream gets an object of its own. The last tests
 * cover the retry around opening a codec and the factory that picks a decoder.
 */
#include "media/CFFmpegSWDecoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "media/AssembledFrame.h"
#include "media/CTarvPlayerImageData.h"
#include "media/CreateVideoDecoder.h"
#include "platform/Clock.h"
#include "tests/support/TestEncoder.h"

namespace {

using tarv::test::DecodedPicture;
using tarv::test::EncodedVideo;
using tarv::test::TestVideoCodec;
using tarv::test::VideoSpec;

// A frame record holding the bytes with the zeroed tail the decoder may read.
std::unique_ptr<AssembledFrame> MakeFrame(const std::vector<uint8_t>& bytes, int codec, bool key,
                                          bool pictureOptional = true) {
    auto frame = std::make_unique<AssembledFrame>();
    const auto n = static_cast<uint32_t>(bytes.size());
    // The reservation covers the padding, while length below counts the coded bytes alone: 300
    // bytes of data reserve 300 plus AV_INPUT_BUFFER_PADDING_SIZE and still give a length of 300.
    frame->Reserve(n + AV_INPUT_BUFFER_PADDING_SIZE);
    // Clearing comes before the copy, so the tail stays zero; libavcodec's bit readers may run
    // past the last coded byte and must find zeros there.
    std::memset(frame->payload, 0, n + AV_INPUT_BUFFER_PADDING_SIZE);
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (n > 0) {
        std::memcpy(frame->payload, bytes.data(), n);
    }
    frame->length = n;
    frame->codec = codec;
    // In these records gopIndex 0 marks a key frame and 1 stands for a frame that depends on
    // earlier ones.
    frame->gopIndex = key ? 0 : 1;
    frame->pictureOptional = pictureOptional ? 1 : 0;
    return frame;
}

// Chroma sizes round up, so an odd width of 175 would give 88 chroma columns. Width and pitch are
// handed over separately because a row in memory may be longer than the visible picture.
std::string PictureMd5(CTarvPlayerImageData& pic) {
    return tarv::test::PlanesMd5(pic.plane[0], pic.pitch[0], pic.plane[1], pic.pitch[1],
                                 pic.plane[2], pic.pitch[2], pic.width, pic.height,
                                 (pic.width + 1) / 2, (pic.height + 1) / 2);
}

// What libswscale makes of a decoded picture in 8-bit 4:2:0 (bicubic), packed, as an MD5.
std::string ConvertedMd5(const AVFrame* f) {
    // Source and target have the same size, so the pixel format is what changes. The result is
    // compared bit for bit, and the bicubic flag affects how chroma is resampled, so another flag
    // here could change the digest.
    SwsContext* sws =
        sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                       f->height, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
    EXPECT_NE(sws, nullptr);
    // Rounding up to 64 turns a width of 96 into a pitch of 128, with 64 for chroma, which holds
    // the 48 chroma columns. Half of a multiple of 64 is never below the rounded-up half width.
    const int lumaPitch = FFALIGN(f->width, 64);
    const int cw = (f->width + 1) / 2;
    const int ch = (f->height + 1) / 2;
    std::vector<uint8_t> y(static_cast<size_t>(lumaPitch) * f->height);
    std::vector<uint8_t> u(static_cast<size_t>(lumaPitch / 2) * ch);
    std::vector<uint8_t> v(u.size());
    // libswscale reads four plane pointers and four pitches; planar 4:2:0 has three planes, so the
    // last entry is null with pitch 0.
    uint8_t* dst[4] = {y.data(), u.data(), v.data(), nullptr};
    const int pitches[4] = {lumaPitch, lumaPitch / 2, lumaPitch / 2, 0};
    // The slice starts at row 0 and spans the full height, so one call converts the whole picture.
    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, pitches);
    sws_freeContext(sws);
    return tarv::test::PlanesMd5(y.data(), lumaPitch, u.data(), lumaPitch / 2, v.data(),
                                 lumaPitch / 2, f->width, f->height, cw, ch);
}

// Every generated stream decodes, frame by frame, into pictures equal to libavcodec's own
// decode of the same packets.
TEST(CFFmpegSWDecoder, EveryCodecMatchesReferenceDecodeFrameByFrame) {
    const TestVideoCodec codecs[] = {TestVideoCodec::H264, TestVideoCodec::H265,
                                     TestVideoCodec::Mpeg4, TestVideoCodec::Mjpeg420};
    for (TestVideoCodec codec : codecs) {
        VideoSpec spec;
        spec.codec = codec;
        spec.width = 176;
        spec.height = 144;
        // Nine frames at a group length of 4 reach into a third group (4 + 4 + 1), so the codecs
        // with inter prediction also meet key frames in mid-stream.
        spec.gop = 4;
        spec.frames = 9;
        const EncodedVideo video = tarv::test::EncodeVideo(spec);
        const std::vector<DecodedPicture> oracle = tarv::test::OracleDecode(video);
        // Packet i is compared with oracle picture i below, which needs exactly one picture per
        // packet; the check also keeps that index in range.
        ASSERT_EQ(oracle.size(), video.packets.size()) << video.codec_type;

        CFFmpegSWDecoder decoder;
        int area = 0;
        // Before the first frame there is no picture to measure, so the answer is false. The call
        // also shows that width and height may be passed as null.
        EXPECT_FALSE(decoder.GetPictureSize(&area, nullptr, nullptr));
        for (size_t i = 0; i < video.packets.size(); ++i) {
            auto frame = MakeFrame(video.packets[i].data, video.codec_type, video.packets[i].key);
            EXPECT_TRUE(decoder.DecodeFrame(frame.get()));
            // The picture is fetched after each frame; left unread, it would be replaced by the
            // next one and its digest would go unchecked.
            CTarvPlayerImageData* pic = decoder.GetPicture();
            ASSERT_NE(pic, nullptr) << video.codec_type;
            EXPECT_EQ(pic->format, 3);
            EXPECT_EQ(pic->width, spec.width);
            EXPECT_EQ(pic->height, spec.height);
            EXPECT_EQ(PictureMd5(*pic), oracle[i].md5)
                << "codec " << video.codec_type << " frame " << i;
        }
        EXPECT_EQ(decoder.OpenCodecType(), video.codec_type);
        EXPECT_EQ(decoder.GetPictureStatus(), 5);
        int w = 0;
        int h = 0;
        ASSERT_TRUE(decoder.GetPictureSize(&area, &w, &h));
        EXPECT_EQ(w, spec.width);
        EXPECT_EQ(h, spec.height);
        // The area is the pixel count of the luma plane, here 176 * 144 = 25344.
        EXPECT_EQ(area, spec.width * spec.height);
    }
}

// Full-range 4:2:2 MJPEG comes out as 4:2:0 of the same size: libswscale's conversion of the
// reference decode, with the frame marker intact and chroma at half the luma pitch.
TEST(CFFmpegSWDecoder, Mjpeg422IsConvertedTo420) {
    VideoSpec spec;
    spec.codec = TestVideoCodec::Mjpeg422;
    spec.width = 320;
    spec.height = 240;
    spec.frames = 3;
    // Numbering starts at 40, so the three frames carry 40, 41 and 42; the marker check at the end
    // of the loop expects 40 + i.
    spec.first_marker = 40;
    const EncodedVideo video = tarv::test::EncodeVideo(spec);
    ASSERT_EQ(video.packets.size(), 3u);

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    // The reference is decoded by hand here because ConvertedMd5 needs the AVFrame itself, not a
    // finished digest.
    AVCodecContext* ref = avcodec_alloc_context3(codec);
    ASSERT_EQ(avcodec_open2(ref, codec, nullptr), 0);
    AVFrame* refFrame = av_frame_alloc();
    CFFmpegSWDecoder decoder;
    for (size_t i = 0; i < video.packets.size(); ++i) {
        // Each MJPEG picture is coded without reference to another, so every record is marked as a
        // key frame.
        auto frame = MakeFrame(video.packets[i].data, video.codec_type, true);
        ASSERT_TRUE(decoder.DecodeFrame(frame.get()));
        CTarvPlayerImageData* pic = decoder.GetPicture();
        ASSERT_NE(pic, nullptr);

        AVPacket* pkt = av_packet_alloc();
        // av_new_packet allocates the padding behind the payload and zeroes it, so copying the
        // coded bytes is enough.
        av_new_packet(pkt, static_cast<int>(video.packets[i].data.size()));
        std::memcpy(pkt->data, video.packets[i].data.data(), video.packets[i].data.size());
        ASSERT_EQ(avcodec_send_packet(ref, pkt), 0);
        ASSERT_EQ(avcodec_receive_frame(ref, refFrame), 0);
        av_packet_free(&pkt);
        // This pins the input as full-range 4:2:2; with a 4:2:0 source the test would pass without
        // any conversion taking place.
        ASSERT_EQ(refFrame->format, AV_PIX_FMT_YUVJ422P);

        EXPECT_EQ(pic->width, 320);
        EXPECT_EQ(pic->height, 240);
        EXPECT_EQ(pic->pitch[1] * 2, pic->pitch[0]);
        EXPECT_EQ(pic->pitch[2], pic->pitch[1]);
        // A height of 240 leaves 120 chroma rows, so the U plane must hold at least 120 full
        // pitches.
        EXPECT_GE(pic->length[1], static_cast<uint32_t>(pic->pitch[1] * 120));
        EXPECT_EQ(PictureMd5(*pic), ConvertedMd5(refFrame)) << "frame " << i;
        EXPECT_EQ(tarv::test::ReadFrameMarker(pic->plane[0], pic->pitch[0], 320, 240),
                  static_cast<int>(40 + i));
        av_frame_unref(refFrame);
    }
    av_frame_free(&refFrame);
    avcodec_free_context(&ref);
}

// One key frame of a gradient with a bright square, in the given pixel format.
std::vector<uint8_t> EncodeStill(const char* encoder, AVPixelFormat format, int width, int height) {
    // Takes the encoder by name because the cases depend on what libx264 or libx265 accepts as
    // input. The picture is drawn plane by plane, sent as the single frame, and the packets that
    // come out are joined into one buffer.
    const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
    EXPECT_NE(codec, nullptr);
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    enc->width = width;
    enc->height = height;
    enc->pix_fmt = format;
    enc->time_base = AVRational{1, 25};
    enc->thread_count = 1;
    av_opt_set(enc->priv_data, "preset", "ultrafast", 0);
    av_opt_set(enc->priv_data, "tune", "zerolatency", 0);
    // av_opt_set just returns an error for an option the encoder lacks, and the result is not
    // used, so the same three lines serve both encoders: libx264 has no x265-params.
    av_opt_set(enc->priv_data, "x265-params", "log-level=none", 0);
    EXPECT_EQ(avcodec_open2(enc, codec, nullptr), 0);
    AVFrame* f = av_frame_alloc();
    f->width = width;
    f->height = height;
    f->format = format;
    // Format, width and height must be set before this call, since the plane sizes are worked out
    // from them; 0 lets libavutil choose the alignment.
    av_frame_get_buffer(f, 0);
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(format);
    const bool wide = d->comp[0].depth > 8;
    // Gray has one component, so its loop stops after luma; the bound of 3 would leave out an
    // alpha plane.
    for (int p = 0; p < d->nb_components && p < 3; ++p) {
        // The shifts come from the format: at 96x64, chroma is 48x64 for 4:2:2, 96x64 for 4:4:4
        // and 48x32 for 4:2:0.
        const int pw = p == 0 ? width : AV_CEIL_RSHIFT(width, d->log2_chroma_w);
        const int ph = p == 0 ? height : AV_CEIL_RSHIFT(height, d->log2_chroma_h);
        for (int yy = 0; yy < ph; ++yy) {
            for (int xx = 0; xx < pw; ++xx) {
                // At 96x64 luma climbs from 16 in column 0 to 213 in column 95 (19000 / 96 = 197,
                // plus 16), and chroma runs from 64 downwards through the rows.
                int value = p == 0 ? 16 + (xx * 200) / pw : 64 + (yy * 128) / ph;
                // Both bounds are strict: at 96x64 the square covers columns 25 to 47 and rows 17
                // to 31.
                if (p == 0 && xx > pw / 4 && xx < pw / 2 && yy > ph / 4 && yy < ph / 2) {
                    value = 235;
                }
                if (wide) {
                    // linesize counts bytes, so the row offset is added before the cast to 16-bit
                    // samples. Shifting by 2 scales 8-bit levels to 10 bits: 235 becomes 940.
                    reinterpret_cast<uint16_t*>(f->data[p] + yy * f->linesize[p])[xx] =
                        static_cast<uint16_t>(value << 2);
                } else {
                    f->data[p][yy * f->linesize[p] + xx] = static_cast<uint8_t>(value);
                }
            }
        }
    }
    f->pts = 0;
    std::vector<uint8_t> out;
    avcodec_send_frame(enc, f);
    // The null frame switches the encoder to draining, so the loop below receives what is still
    // inside it and then ends on the end-of-stream code.
    avcodec_send_frame(enc, nullptr);
    AVPacket* pkt = av_packet_alloc();
    while (avcodec_receive_packet(enc, pkt) == 0) {
        out.insert(out.end(), pkt->data, pkt->data + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&enc);
    return out;
}

// Pictures that are not 8-bit 4:2:0 are converted, not copied as if they were: the planes equal
// libswscale's 4:2:0 conversion of the reference decode and the luma keeps the drawn square.
TEST(CFFmpegSWDecoder, OtherPixelFormatsAreConvertedNotGarbled) {
    struct Case {
        AVPixelFormat format;
        const char* encoder;
        AVCodecID id;
        int codecType;
    };
    // The H.264 decoder gives 4:2:0 for gray streams; the HEVC decoder gives gray.
    const Case cases[] = {
        {AV_PIX_FMT_YUV422P, "libx264", AV_CODEC_ID_H264, CODEC_H264},
        {AV_PIX_FMT_YUV444P, "libx264", AV_CODEC_ID_H264, CODEC_H264},
        {AV_PIX_FMT_YUV420P10LE, "libx264", AV_CODEC_ID_H264, CODEC_H264},
        {AV_PIX_FMT_GRAY8, "libx265", AV_CODEC_ID_HEVC, CODEC_H265},
        {AV_PIX_FMT_YUV422P10LE, "libx265", AV_CODEC_ID_HEVC, CODEC_H265},
    };
    constexpr int kW = 96;
    constexpr int kH = 64;
    for (const Case& c : cases) {
        const AVPixelFormat format = c.format;
        const char* name = av_get_pix_fmt_name(format);
        const std::vector<uint8_t> bytes = EncodeStill(c.encoder, format, kW, kH);
        ASSERT_FALSE(bytes.empty()) << name;

        const AVCodec* codec = avcodec_find_decoder(c.id);
        AVCodecContext* ref = avcodec_alloc_context3(codec);
        ASSERT_EQ(avcodec_open2(ref, codec, nullptr), 0);
        AVPacket* pkt = av_packet_alloc();
        av_new_packet(pkt, static_cast<int>(bytes.size()));
        std::memcpy(pkt->data, bytes.data(), bytes.size());
        avcodec_send_packet(ref, pkt);
        // The null packet drains the reference decoder, which then gives out its one picture
        // without waiting for further input.
        avcodec_send_packet(ref, nullptr);
        AVFrame* refFrame = av_frame_alloc();
        ASSERT_EQ(avcodec_receive_frame(ref, refFrame), 0) << name;
        // A reference decoder that already put out another format would leave the conversion under
        // test unexercised, so the format is checked before comparing.
        ASSERT_EQ(refFrame->format, format) << name;

        CFFmpegSWDecoder decoder;
        auto frame = MakeFrame(bytes, c.codecType, true);
        ASSERT_TRUE(decoder.DecodeFrame(frame.get())) << name;
        CTarvPlayerImageData* pic = decoder.GetPicture();
        ASSERT_NE(pic, nullptr) << name;
        EXPECT_EQ(pic->width, kW);
        EXPECT_EQ(pic->height, kH);
        EXPECT_EQ(PictureMd5(*pic), ConvertedMd5(refFrame)) << name;
        // Inside the square the luma is bright, left of it the gradient is dark.
        const uint8_t* y = pic->plane[0];
        // The sample lies at row 24, column 36, inside the square drawn with 235. The bare
        // gradient would give 16 + 7200 / 96 = 91 there, so a value above 200 proves the square is
        // in place.
        EXPECT_GT(y[(kH * 3 / 8) * pic->pitch[0] + kW * 3 / 8], 200) << name;
        // Column 4 has gradient value 16 + 800 / 96 = 24, well under the limit of 60 that leaves
        // room for coding loss.
        EXPECT_LT(y[(kH * 3 / 8) * pic->pitch[0] + 4], 60) << name;

        av_frame_free(&refFrame);
        av_packet_free(&pkt);
        avcodec_free_context(&ref);
    }
}

// A frame the codec took is finished with, whether or not a picture came, also one whose
// picture must show: given again it would be a frame the codec already has. A type without a
// decoder leaves the object unopened and finished with.
TEST(CFFmpegSWDecoder, AFrameTheCodecTookIsFinishedWithPictureOrNot) {
    const std::vector<uint8_t> garbage(300, 0x5A);
    for (bool optional : {true, false}) {
        CFFmpegSWDecoder decoder;
        auto frame = MakeFrame(garbage, CODEC_H264, true, optional);
        // True means that the caller may let go of the record, not that a picture exists, which
        // the next line shows.
        EXPECT_TRUE(decoder.DecodeFrame(frame.get())) << optional;
        EXPECT_EQ(decoder.GetPicture(), nullptr);
        // The codec was opened for this frame and stays open although it produced nothing.
        EXPECT_FALSE(decoder.NeedsOpen());
    }
    for (int codec : {0, 7, 8, 20}) {
        CFFmpegSWDecoder decoder;
        auto frame = MakeFrame(garbage, codec, true, false);
        EXPECT_TRUE(decoder.DecodeFrame(frame.get())) << codec;
        EXPECT_TRUE(decoder.NeedsOpen()) << codec;
    }
}

// With B-frames the codec holds a key frame's picture back for the frames after it. Handed
// alone, the key frame shows once the codec is drained (its picture, exact), and the drained
// codec takes the next key frame like a new one; each picture names its frame.
TEST(CFFmpegSWDecoder, DrainGivesOutTheHeldPictureAndTakesAKeyFrameAfter) {
    for (TestVideoCodec codec :
         {TestVideoCodec::H264, TestVideoCodec::H265, TestVideoCodec::Mpeg4}) {
        VideoSpec spec;
        spec.codec = codec;
        spec.width = 160;
        spec.height = 96;
        spec.gop = 6;
        spec.frames = 12;
        spec.b_frames = 2;
        const EncodedVideo video = tarv::test::EncodeVideo(spec);
        const std::vector<DecodedPicture> oracle = tarv::test::OracleDecode(video);
        ASSERT_EQ(oracle.size(), 12u);
        CFFmpegSWDecoder decoder;
        // Key frame 6 goes first and key frame 0 after it, so the second round hands a drained
        // codec a frame from earlier in the stream.
        for (size_t key : {6u, 0u}) {
            ASSERT_TRUE(video.packets[key].key);
            auto frame = MakeFrame(video.packets[key].data, video.codec_type, true);
            // The numbers 106 and then 100 tell the rounds apart: a picture left over from the
            // first round would fail the FrameNumber check in the second.
            frame->sequence = static_cast<int64_t>(100 + key);
            ASSERT_TRUE(decoder.DecodeFrame(frame.get()));
            decoder.DrainCodec();
            const auto picture = decoder.LatestPicture();
            ASSERT_NE(picture, nullptr) << video.codec_type << " key frame " << key;
            EXPECT_EQ(picture->FrameNumber(), static_cast<int64_t>(100 + key));
            CTarvPlayerImageData* pic = decoder.GetPicture();
            ASSERT_NE(pic, nullptr);
            // The oracle is indexed by packet number, which works here because a group starts at 0
            // and at 6; inside a group with B-frames, packet order and display order can differ.
            EXPECT_EQ(PictureMd5(*pic), oracle[key].md5) << video.codec_type << " " << key;
        }
    }
}

// A reader holding the picture lock neither stalls the decoder nor sees its picture change;
// the next read shows the newest picture.
TEST(CFFmpegSWDecoder, ReaderHoldingThePictureNeverStallsDecoding) {
    VideoSpec spec;
    spec.codec = TestVideoCodec::Mjpeg420;
    spec.width = 64;
    spec.height = 32;
    spec.frames = 2;
    const EncodedVideo video = tarv::test::EncodeVideo(spec);
    const std::vector<DecodedPicture> oracle = tarv::test::OracleDecode(video);
    ASSERT_EQ(oracle.size(), 2u);
    CFFmpegSWDecoder decoder;
    auto first = MakeFrame(video.packets[0].data, video.codec_type, true);
    ASSERT_TRUE(decoder.DecodeFrame(first.get()));

    // The lock is held across the second decode, so the planes behind the held pointer must keep
    // the first picture.
    decoder.PictureLock().Lock();
    CTarvPlayerImageData* held = decoder.GetPicture();
    ASSERT_NE(held, nullptr);
    auto second = MakeFrame(video.packets[1].data, video.codec_type, true, false);
    bool result = false;
    // Decoding runs on a second thread, as it would against a real reader. If DecodeFrame waited
    // for the picture lock, join would never return; join also makes result readable here without
    // further synchronisation.
    std::thread other([&] { result = decoder.DecodeFrame(second.get()); });
    other.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(PictureMd5(*held), oracle[0].md5);  // unchanged while held
    decoder.PictureLock().Unlock();

    decoder.PictureLock().Lock();
    // Fetching again under a new lock is what brings in the second picture; the pointer from the
    // first read is not used any more.
    EXPECT_EQ(PictureMd5(*decoder.GetPicture()), oracle[1].md5);
    decoder.PictureLock().Unlock();
}

// Only the newest of several undisplayed pictures is turned into the current picture.
TEST(CFFmpegSWDecoder, UnreadPicturesAreSkippedForTheNewest) {
    VideoSpec spec;
    spec.codec = TestVideoCodec::H264;
    spec.width = 96;
    spec.height = 64;
    spec.frames = 6;
    const EncodedVideo video = tarv::test::EncodeVideo(spec);
    const std::vector<DecodedPicture> oracle = tarv::test::OracleDecode(video);
    ASSERT_EQ(oracle.size(), 6u);
    CFFmpegSWDecoder decoder;
    // GetPicture is not called inside this loop, so six pictures pass unread before the first
    // fetch.
    for (const auto& packet : video.packets) {
        auto frame = MakeFrame(packet.data, video.codec_type, packet.key);
        ASSERT_TRUE(decoder.DecodeFrame(frame.get()));
    }
    int w = 0;
    int h = 0;
    // The size is already known before a picture has been fetched, and the area pointer may be
    // null.
    EXPECT_TRUE(decoder.GetPictureSize(nullptr, &w, &h));
    EXPECT_EQ(w, 96);
    ASSERT_NE(decoder.GetPicture(), nullptr);
    EXPECT_EQ(PictureMd5(*decoder.GetPicture()), oracle.back().md5);
}

// Reset(true) drops both the open codec and the current picture, and the decoder then opens again
// by itself on the next frame. The second half writes OSD settings in and reads them back
// unchanged.
TEST(CFFmpegSWDecoder, CloseForgetsCodecAndPictureAndOsdCopyRoundTrips) {
    VideoSpec spec;
    spec.codec = TestVideoCodec::Mjpeg420;
    spec.width = 64;
    spec.height = 32;
    spec.frames = 1;
    const EncodedVideo video = tarv::test::EncodeVideo(spec);
    CFFmpegSWDecoder decoder;
    auto frame = MakeFrame(video.packets[0].data, video.codec_type, true);
    ASSERT_TRUE(decoder.DecodeFrame(frame.get()));
    ASSERT_NE(decoder.GetPicture(), nullptr);
    decoder.Reset(true);
    EXPECT_TRUE(decoder.NeedsOpen());
    EXPECT_EQ(decoder.GetPicture(), nullptr);
    // The same record is handed in twice: decoding left it usable, and an MJPEG picture needs
    // nothing from before the reset.
    ASSERT_TRUE(decoder.DecodeFrame(frame.get()));
    EXPECT_NE(decoder.GetPicture(), nullptr);

    OsdSettings in;
    in.nameLine = "NVR - Door";
    in.position = OSD_POSITION_BOTTOM_LEFT;
    decoder.SetOsdSettings(in);
    OsdSettings out;
    decoder.GetOsdSettings(out);
    EXPECT_FALSE(out.DiffersFrom(in));
}

// Four attempts 200 ms apart for a codec that will not open; an open context answers 1.
TEST(OpenCodecWithRetry, RetriesThreeTimesThenReportsTheFailure) {
    // The manual clock stands in for the real one while scoped lives and records the sleeps asked
    // for, so the pauses can be compared as a list.
    tarv::ManualClock clock;
    tarv::ScopedClock scoped(clock);
    const AVCodec* g726 = avcodec_find_decoder(AV_CODEC_ID_ADPCM_G726);
    AVCodecContext* bad = avcodec_alloc_context3(nullptr);
    bad->sample_rate = 8000;
    av_channel_layout_default(&bad->ch_layout, 1);
    bad->bits_per_coded_sample = 9;  // no such code size
    EXPECT_LT(OpenCodecWithRetry(bad, g726), 0);
    // Four attempts have three gaps between them, 600 ms in all; there is no sleep after the last
    // failure.
    EXPECT_EQ(clock.Sleeps(), (std::vector<uint32_t>{200, 200, 200}));
    avcodec_free_context(&bad);

    // The list is emptied so that the check at the end sees just the sleeps of the context that
    // opens.
    clock.ClearSleeps();
    AVCodecContext* good = avcodec_alloc_context3(nullptr);
    good->sample_rate = 8000;
    av_channel_layout_default(&good->ch_layout, 1);
    // Four bits per sample at 8000 Hz is the 32 kbit/s rate of G.726, which the decoder accepts.
    good->bits_per_coded_sample = 4;
    EXPECT_EQ(OpenCodecWithRetry(good, g726), 0);
    // The context is still open from the call before, so the order of these two lines matters: 0
    // reports a fresh open, 1 one that was already there.
    EXPECT_EQ(OpenCodecWithRetry(good, g726), 1);
    EXPECT_TRUE(clock.Sleeps().empty());
    avcodec_free_context(&good);
}

// Type 3 is the hardware decoder where an Intel GPU answers; this machine has none, so the
// factory falls back to software.
TEST(CreateVideoDecoder, SoftwareForEveryTypeButNoDecoder) {
    struct Case {
        int type;
        bool object;
    };
    // Type 2 is the one that yields a null pointer; 7 shows that a number beyond the others still
    // gets the software decoder.
    const Case cases[] = {{0, true}, {1, true}, {2, false}, {3, true}, {7, true}};
    for (const Case& c : cases) {
        std::unique_ptr<CDecoderObj> object(CreateVideoDecoder(c.type));
        EXPECT_EQ(object != nullptr, c.object) << c.type;
        if (object) {
            EXPECT_EQ(object->GetDecoderType(), DECODER_FFMPEG_SW);
            EXPECT_FALSE(object->IsHardwareDecodeSupported());
        }
    }
    // The flags start as true, so the check below passes only if the probe itself has written
    // false to all three.
    bool d3d11 = true;
    bool hw = true;
    bool hevc = true;
    ProbeHardwareDecode(&d3d11, &hw, &hevc);
    EXPECT_FALSE(d3d11 || hw || hevc);
}

}  // namespace
