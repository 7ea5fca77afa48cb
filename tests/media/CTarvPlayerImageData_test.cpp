/*
 * Checks the conversion of YUV 4:2:0 pictures into bottom-up BGR and BGRA images, along with the
 * plane and pixel buffers behind it. Real pictures are made by encoding and decoding one frame,
 * laid out with chosen pitches, converted, and compared byte for byte with what libswscale makes
 * of the same packed planes. The converted image lives in a companion object that belongs to the
 * picture and is refilled by later conversions, so several tests look at one companion across
 * calls. The remaining tests cover sizes and planes that must be refused, the bare conversion
 * functions, and how buffers are kept, grown or dropped.
 */
#include "media/CTarvPlayerImageData.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/support/TestEncoder.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace {

using tarv::test::DecodedPicture;

// A decoded test picture laid out with the given pitches (padding bytes are 0x5A, so a reader
// that uses the wrong pitch picks them up). chroma_rows lets a test give U and V fewer rows.
void FillPicture(CTarvPlayerImageData& pic, const DecodedPicture& src, int y_pitch, int c_pitch,
                 int chroma_rows = -1) {
    // A negative count stands for all the chroma rows the source has.
    if (chroma_rows < 0) {
        chroma_rows = src.chroma_height;
    }
    auto lay = [](const std::vector<uint8_t>& packed, int w, int rows, int pitch) {
        // The pitch must be at least the row width, or the last copy would run past the end of the
        // buffer. With a width of 352 and a pitch of 384, each row ends in 32 padding bytes.
        std::vector<uint8_t> out(static_cast<size_t>(pitch) * rows, 0x5A);
        for (int r = 0; r < rows; ++r) {
            std::memcpy(&out[static_cast<size_t>(r) * pitch], &packed[static_cast<size_t>(r) * w],
                        w);
        }
        return out;
    };
    const auto y = lay(src.y, src.width, src.height, y_pitch);
    const auto u = lay(src.u, src.chroma_width, chroma_rows, c_pitch);
    const auto v = lay(src.v, src.chroma_width, chroma_rows, c_pitch);
    pic.format = 3;
    pic.width = src.width;
    pic.height = src.height;
    pic.SetPlane(0, y.data(), static_cast<uint32_t>(y.size()));
    pic.SetPlane(1, u.data(), static_cast<uint32_t>(u.size()));
    pic.SetPlane(2, v.data(), static_cast<uint32_t>(v.size()));
    // SetPlane is told only the bytes and their count, so the pitches have to be set separately;
    // without them the rows cannot be found.
    pic.pitch[0] = y_pitch;
    pic.pitch[1] = c_pitch;
    pic.pitch[2] = c_pitch;
}

// FFmpeg's own conversion of the packed planes, top-down, rows of width x bpp bytes. libswscale
// writes into rows of an aligned stride with room behind the last one (its vector code writes
// whole blocks of pixels), and the rows are packed afterwards.
std::vector<uint8_t> SwsReference(const DecodedPicture& src, int bytes_per_pixel) {
    // Any value other than 3 is taken as four bytes per pixel.
    const AVPixelFormat out = bytes_per_pixel == 3 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGRA;
    // Source and destination have the same size, so only the pixel format changes. The results are
    // compared exactly, so another scaler flag here could shift the expected values.
    SwsContext* sws = sws_getContext(src.width, src.height, AV_PIX_FMT_YUV420P, src.width,
                                     src.height, out, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    const int row = src.width * bytes_per_pixel;
    // Rounds the row up to a multiple of 64: 175 pixels of 3 bytes make 525, which becomes 576.
    const int stride = (row + 63) / 64 * 64;
    std::vector<uint8_t> wide(static_cast<size_t>(stride) * src.height + 256);
    const uint8_t* const in[4] = {src.y.data(), src.u.data(), src.v.data(), nullptr};
    const int in_stride[4] = {src.width, src.chroma_width, src.chroma_width, 0};
    uint8_t* const o[4] = {wide.data(), nullptr, nullptr, nullptr};
    const int o_stride[4] = {stride, 0, 0, 0};
    sws_scale(sws, in, in_stride, 0, src.height, o, o_stride);
    sws_freeContext(sws);
    std::vector<uint8_t> dst(static_cast<size_t>(row) * src.height);
    // Drops the padding at the end of each row, since the images compared with this one have
    // packed rows.
    for (int r = 0; r < src.height; ++r) {
        std::memcpy(&dst[static_cast<size_t>(r) * row], &wide[static_cast<size_t>(r) * stride],
                    row);
    }
    return dst;
}

// Counts rows of the bottom-up companion that differ from the top-down reference.
int RowsDiffering(const CTarvPlayerImageRGBData& rgb, const std::vector<uint8_t>& ref, int width,
                  int height, int bytes_per_pixel) {
    // Rows are packed without the four-byte alignment common in bitmaps, so a row of 175 pixels at
    // 24 bits takes exactly 525 bytes.
    const size_t row = static_cast<size_t>(width) * bytes_per_pixel;
    int bad = 0;
    for (int r = 0; r < height; ++r) {
        // The first stored row is the bottom of the picture: at height 48, reference row 0 is
        // compared with stored row 47.
        const uint8_t* ours = rgb.pixels + static_cast<size_t>(height - 1 - r) * row;
        bad += std::memcmp(ours, &ref[static_cast<size_t>(r) * row], row) != 0 ? 1 : 0;
    }
    return bad;
}

DecodedPicture Decoded(tarv::test::TestVideoCodec codec, int width, int height) {
    tarv::test::VideoSpec spec;
    spec.codec = codec;
    spec.width = width;
    spec.height = height;
    spec.frames = 1;
    auto pics = tarv::test::OracleDecode(tarv::test::EncodeVideo(spec));
    // An ASSERT cannot be used in a function that returns a value, so a wrong count is only
    // recorded here. The empty picture returned below keeps front() from being called on an empty
    // list.
    EXPECT_EQ(pics.size(), 1u);
    return pics.empty() ? DecodedPicture{} : pics.front();
}

struct ConvertCase {
    // Becomes the end of the test's name, so it must be unique and made of letters, digits and
    // underscores only.
    const char* name;
    tarv::test::TestVideoCodec codec;
    int width, height;
    int y_pitch, c_pitch;  // c_pitch != y_pitch / 2 shows planes read at the wrong pitch
};

class ImageConvert : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ImageConvert, MatchesFfmpegConversionBottomUp) {
    const ConvertCase& c = GetParam();
    const DecodedPicture src = Decoded(c.codec, c.width, c.height);
    // Stops here if the decoder gave no picture or one of another size; the planes would not fit
    // the pitches of the case.
    ASSERT_EQ(src.width, c.width);
    CTarvPlayerImageData pic;
    FillPicture(pic, src, c.y_pitch, c.c_pitch);

    // The same picture is converted twice, so the 32-bit pass also shows that a companion already
    // filled with 24-bit pixels is set up anew.
    for (int bpp : {3, 4}) {
        SCOPED_TRACE(bpp * 8);
        CTarvPlayerImageRGBData* rgb = bpp == 3 ? pic.ToRGB24() : pic.ToRGB32();
        ASSERT_NE(rgb, nullptr);
        ASSERT_NE(rgb->pixels, nullptr);
        EXPECT_EQ(rgb->header.biSize, 40u);
        EXPECT_EQ(rgb->header.biWidth, c.width);
        // A positive height is how a Windows bitmap header says that its rows run bottom-up.
        EXPECT_EQ(rgb->header.biHeight, c.height);
        EXPECT_EQ(rgb->header.biPlanes, 1);
        EXPECT_EQ(rgb->header.biBitCount, bpp * 8);
        EXPECT_EQ(rgb->header.biCompression, 0u);
        // The image size counts visible pixels while the capacity below counts the pitch. For 175
        // x 99 with pitch 176 at 24 bits, that is 51975 bytes against at least 52272.
        EXPECT_EQ(rgb->header.biSizeImage, static_cast<uint32_t>(c.width * c.height * bpp));
        EXPECT_GE(rgb->capacity, c.height * c.y_pitch * bpp);
        EXPECT_EQ(RowsDiffering(*rgb, SwsReference(src, bpp), c.width, c.height, bpp), 0);
        if (bpp == 4) {
            EXPECT_EQ(rgb->pixels[3], 255);  // alpha
        }
    }
}

// The odd sizes check the rounding of chroma: a width of 97 needs 49 chroma bytes per row, and
// halving the pitch of 97 downwards would give 48 and slant the colours.
INSTANTIATE_TEST_SUITE_P(
    Pictures, ImageConvert,
    ::testing::Values(
        ConvertCase{"Cif_YPitch384", tarv::test::TestVideoCodec::H264, 352, 288, 384, 192},
        ConvertCase{"ChromaPitchNotHalfOfY", tarv::test::TestVideoCodec::H264, 352, 288, 384, 208},
        ConvertCase{"Width350", tarv::test::TestVideoCodec::H264, 350, 240, 352, 176},
        // Converted in many bands of rows, the last one shorter than the others.
        ConvertCase{"Hd720", tarv::test::TestVideoCodec::H264, 1280, 720, 1280, 640},
        ConvertCase{"OddWidthAndHeight", tarv::test::TestVideoCodec::Mjpeg420, 175, 99, 176, 96},
        ConvertCase{"TightOddPitches", tarv::test::TestVideoCodec::Mpeg4, 97, 61, 97, 49}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageConvert, CifWithPitch384SizesItsBufferByThePitch) {
    const DecodedPicture src = Decoded(tarv::test::TestVideoCodec::H264, 352, 288);
    CTarvPlayerImageData pic;
    FillPicture(pic, src, 384, 192);
    CTarvPlayerImageRGBData* rgb = pic.ToRGB24();
    EXPECT_EQ(rgb->header.biSizeImage, 352u * 288u * 3u);
    // The room is 288 * 384 * 3 = 331776 bytes although the image fills only 304128 of them, so
    // capacity must not be taken for the image size.
    EXPECT_EQ(rgb->capacity, 288 * 384 * 3);
    // The same companion comes back, refilled, and a 32-bit call grows it.
    EXPECT_EQ(pic.ToRGB24(), rgb);
    // The object stays the same while its capacity grows, so pointers to the companion remain
    // good, but its pixels pointer should be read again after each call.
    EXPECT_EQ(pic.ToRGB32(), rgb);
    EXPECT_EQ(rgb->capacity, 288 * 384 * 4);
}

TEST(ImageConvert, OddHeightWithChromaShortOfItsLastRowRepeatsThatRow) {
    const DecodedPicture src = Decoded(tarv::test::TestVideoCodec::Mjpeg420, 64, 47);
    ASSERT_EQ(src.chroma_height, 24);
    CTarvPlayerImageData pic;
    FillPicture(pic, src, 64, 32, 23);  // pitch x height / 2 bytes: one chroma row short
    DecodedPicture expected = src;
    // Row 23 is the chroma row the picture lacks, so the reference gets a copy of row 22 in its
    // place. Only the bottom luma row, 46, depends on it.
    std::memcpy(&expected.u[23 * 32], &expected.u[22 * 32], 32);
    std::memcpy(&expected.v[23 * 32], &expected.v[22 * 32], 32);
    CTarvPlayerImageRGBData* rgb = pic.ToRGB24();
    ASSERT_NE(rgb->pixels, nullptr);
    EXPECT_EQ(RowsDiffering(*rgb, SwsReference(expected, 3), 64, 47, 3), 0);
}

// Pictures that cannot be converted: the header is filled, the pixels stay as they were.
struct RefusedCase {
    const char* name;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*spoil)(CTarvPlayerImageData&);
};

class ImageRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(ImageRefused, LeavesPixelsAndFillsHeader) {
    const DecodedPicture src = Decoded(tarv::test::TestVideoCodec::H264, 64, 48);
    CTarvPlayerImageData pic;
    FillPicture(pic, src, 64, 32);
    CTarvPlayerImageRGBData* rgb = pic.ToRGB24();
    // Overwrites the good first result. Without this, a second conversion that wrongly ran could
    // leave the very same bytes and go unnoticed.
    std::memset(rgb->pixels, 0xAB, static_cast<size_t>(rgb->capacity));
    const std::vector<uint8_t> before(rgb->pixels, rgb->pixels + rgb->capacity);

    GetParam().spoil(pic);
    // The refusal shows neither as null nor as a new object, so the companion's address tells a
    // caller nothing about success.
    ASSERT_EQ(pic.ToRGB24(), rgb);
    EXPECT_EQ(rgb->header.biSize, 40u);
    // The header repeats even an impossible size such as a height of -48, so a filled header does
    // not prove that the pixels are new.
    EXPECT_EQ(rgb->header.biWidth, pic.width);
    EXPECT_EQ(rgb->header.biHeight, pic.height);
    EXPECT_EQ(rgb->header.biBitCount, 24);
    ASSERT_NE(rgb->pixels, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(rgb->pixels, rgb->pixels + before.size()), before);
}

// Each case breaks one rule of a 64 x 48 picture: 480 rows of 64 bytes need 30720 where Y holds
// 3072, and a chroma row of 32 bytes does not fit a pitch of 16. Half of U leaves 12 of 24 rows,
// unlike the single missing row that is accepted for an odd height.
INSTANTIATE_TEST_SUITE_P(
    Pictures, ImageRefused,
    ::testing::Values(
        RefusedCase{"ZeroWidth", [](CTarvPlayerImageData& p) { p.width = 0; }},
        RefusedCase{"NegativeHeight", [](CTarvPlayerImageData& p) { p.height = -48; }},
        RefusedCase{"TallerThanPlanes", [](CTarvPlayerImageData& p) { p.height = 480; }},
        RefusedCase{"WiderThanPitch", [](CTarvPlayerImageData& p) { p.width = 100; }},
        RefusedCase{"ChromaPitchTooSmall", [](CTarvPlayerImageData& p) { p.pitch[2] = 16; }},
        RefusedCase{"ChromaHalfMissing",
                    [](CTarvPlayerImageData& p) { p.length[1] = p.length[1] / 2; }},
        RefusedCase{"HugeSize",
                    [](CTarvPlayerImageData& p) {
                        // The product of the two sides is close to 2 to the power of 62, so a size
                        // check done in 32 bits would wrap and might let the picture through.
                        p.width = 0x7FFFFFFF;
                        p.height = 0x7FFFFFFF;
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ImageConvert, PictureWithoutPlanesGivesHeaderOnly) {
    CTarvPlayerImageData pic;
    pic.width = 352;
    pic.height = 288;
    CTarvPlayerImageRGBData* rgb = pic.ToRGB32();
    ASSERT_NE(rgb, nullptr);
    // With no planes to convert no pixel buffer is made, so callers have to check pixels even when
    // the companion itself is not null.
    EXPECT_EQ(rgb->pixels, nullptr);
    EXPECT_EQ(rgb->header.biSize, 40u);
    EXPECT_EQ(rgb->header.biBitCount, 32);
    EXPECT_EQ(rgb->header.biSizeImage, 352u * 288u * 4u);
}

TEST(ImageConvert, ConvertersRefuseBadArgumentsWithoutTouchingTheDestination) {
    std::vector<uint8_t> y(64 * 48, 100), u(32 * 24, 128), v(32 * 24, 128);
    // Sized for four bytes per pixel so that it serves both converters, and filled with a marker
    // that shows any write.
    std::vector<uint8_t> dst(64 * 48 * 4, 0xCD);
    const std::vector<uint8_t> untouched = dst;
    EXPECT_FALSE(ConvertYUV420ToBGR24(y.data(), u.data(), v.data(), dst.data(), 64, 0, 48));
    EXPECT_FALSE(ConvertYUV420ToBGRA(y.data(), u.data(), v.data(), dst.data(), 64, 64, -1));
    EXPECT_FALSE(ConvertYUV420ToBGR24(y.data(), nullptr, v.data(), dst.data(), 64, 64, 48));
    EXPECT_FALSE(ConvertYUV420ToBGRA(y.data(), u.data(), v.data(), nullptr, 64, 64, 48));
    // The form with a pitch for each plane: a Y pitch of 32 cannot hold rows of 64 pixels.
    EXPECT_FALSE(
        ConvertYUV420ToBGR24(y.data(), 32, u.data(), 32, v.data(), 32, dst.data(), 64, 48));
    EXPECT_EQ(dst, untouched);
    // The half-pitch form reads chroma at (64 + 1) / 2 = 32 and converts.
    EXPECT_TRUE(ConvertYUV420ToBGRA(y.data(), u.data(), v.data(), dst.data(), 64, 64, 48));
    EXPECT_NE(dst, untouched);
}

// libswscale writes whole blocks of pixels; the destination holds exactly the picture, so
// nothing may land behind it (the guard) or between rows.
TEST(ImageConvert, WritesNothingBehindThePicture) {
    // None of these widths gives a row that is a multiple of 16 bytes in either format; 97 pixels
    // make 291 or 388. Whole-block writes would therefore run over the end of the last row.
    for (int width : {350, 175, 97}) {
        SCOPED_TRACE(width);
        const int height = 31;
        const int cw = (width + 1) / 2;
        // The 16 chroma rows are (31 + 1) / 2, so they have to change along with the height.
        std::vector<uint8_t> y(static_cast<size_t>(width) * height), u(cw * 16), v(cw * 16);
        for (size_t i = 0; i < y.size(); ++i) {
            y[i] = static_cast<uint8_t>(i * 7);
        }
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = static_cast<uint8_t>(i * 3);
            v[i] = static_cast<uint8_t>(i * 5);
        }
        for (int bpp : {3, 4}) {
            const size_t image = static_cast<size_t>(width) * height * bpp;
            // The converter is told only the picture's size, so the 512 bytes behind it must still
            // hold the marker afterwards.
            std::vector<uint8_t> dst(image + 512, 0xEE);
            const bool ok = bpp == 3 ? ConvertYUV420ToBGR24(y.data(), width, u.data(), cw, v.data(),
                                                            cw, dst.data(), width, height)
                                     : ConvertYUV420ToBGRA(y.data(), width, u.data(), cw, v.data(),
                                                           cw, dst.data(), width, height);
            ASSERT_TRUE(ok);
            EXPECT_EQ(std::vector<uint8_t>(dst.begin() + image, dst.end()),
                      std::vector<uint8_t>(512, 0xEE));
        }
    }
}

TEST(ImagePlanes, ReserveKeepsOrDropsContents) {
    CTarvPlayerImageData pic;
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    pic.SetPlane(1, bytes, 8);
    // Remembered so that an unchanged address can prove that the two calls below did not
    // reallocate.
    uint8_t* const buffer = pic.plane[1];
    pic.ReservePlane(1, 8);  // at the capacity: nothing changes
    pic.ReservePlane(1, 4);  // below it: nothing changes
    EXPECT_EQ(pic.plane[1], buffer);
    EXPECT_EQ(pic.length[1], 8u);
    EXPECT_EQ(pic.capacity[1], 8u);
    EXPECT_EQ(std::memcmp(pic.plane[1], bytes, 8), 0);
    // Growing by a single byte already discards the eight stored ones, so a plane has to be
    // reserved before it is filled, not after.
    pic.ReservePlane(1, 9);  // above it: a new buffer, length 0
    EXPECT_EQ(pic.length[1], 0u);
    EXPECT_EQ(pic.capacity[1], 9u);
    // Planes are numbered 0 to 2, and 3 is the first index refused. A null source with a length
    // above zero is refused as well.
    EXPECT_THROW(pic.ReservePlane(3, 1), std::out_of_range);
    EXPECT_THROW(pic.SetPlane(0, nullptr, 4), std::invalid_argument);
}

TEST(ImagePlanes, CopyFromKeepsLargerBuffersAndCopiesThePicture) {
    const DecodedPicture src = Decoded(tarv::test::TestVideoCodec::H264, 64, 48);
    CTarvPlayerImageData from;
    // Pitches wider than the rows make Y 80 * 48 = 3840 bytes long, so a copy that lost the pitch
    // or packed the rows would show.
    FillPicture(from, src, 80, 40);
    from.crop[0] = 1;
    from.crop[3] = 4;
    // This and the frame number are set away from their starting values so that the checks below
    // can tell that neither travels with the picture.
    from.fill = 1;
    from.frameNumber = 7;

    CTarvPlayerImageData to;
    for (int p = 0; p < 3; ++p) {
        // Far more room than the source needs, so a copy that reallocated to fit would change both
        // the address and the capacity.
        to.ReservePlane(p, 100000);
    }
    uint8_t* const buffers[3] = {to.plane[0], to.plane[1], to.plane[2]};
    to.CopyFrom(from);
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(to.plane[p], buffers[p]);
        EXPECT_EQ(to.capacity[p], 100000u);
        EXPECT_EQ(to.length[p], from.length[p]);
        EXPECT_EQ(to.pitch[p], from.pitch[p]);
        EXPECT_EQ(std::memcmp(to.plane[p], from.plane[p], from.length[p]), 0);
    }
    EXPECT_EQ(to.format, 3);
    EXPECT_EQ(to.width, 64);
    EXPECT_EQ(to.height, 48);
    EXPECT_EQ(to.crop[0], 1);
    EXPECT_EQ(to.crop[3], 4);
    EXPECT_EQ(to.fill, 0);
    EXPECT_EQ(to.frameNumber, -1);
    // Copying the planes brings no companion along; the conversion below makes one for this
    // picture.
    EXPECT_EQ(to.rgb, nullptr);
    // The copy converts like the original.
    EXPECT_EQ(RowsDiffering(*to.ToRGB24(), SwsReference(src, 3), 64, 48, 3), 0);
}

TEST(ImageRgb, ReserveGrowsAndFailsCleanly) {
    CTarvPlayerImageRGBData rgb;
    EXPECT_TRUE(rgb.Reserve(100));
    EXPECT_EQ(rgb.capacity, 100);
    // Set by hand as a marker: it survives a call that finds enough room and drops to 0 when the
    // buffer is replaced.
    rgb.length = 50;
    EXPECT_TRUE(rgb.Reserve(60));  // enough room: nothing changes
    EXPECT_EQ(rgb.length, 50);
    EXPECT_TRUE(rgb.Reserve(200));
    EXPECT_EQ(rgb.capacity, 200);
    EXPECT_EQ(rgb.length, 0);
    // The request is 2147483648, one more than a signed 32-bit field can hold. The failure also
    // gives up the 200 bytes held before, so a pixels pointer taken earlier must not be used after
    // it.
    EXPECT_FALSE(rgb.Reserve(0x80000000u));  // beyond what the 32-bit fields describe
    EXPECT_EQ(rgb.pixels, nullptr);
    EXPECT_EQ(rgb.capacity, 0);
    EXPECT_EQ(rgb.length, 0);
}

}  // namespace
